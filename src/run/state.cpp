// The state of the run as a whole.
#include "run/state.h"

#include "host/host.h"

void out_of_core() {
    host_diag("Out of core\n");
    host_exit(exit_usage);
}
