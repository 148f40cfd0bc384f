// Creation (-c). Not available in this build yet.
#include "create/create.h"

#include "host/host.h"

void create_archive() {
    host_diag("kofer: creation is not available in this build\n");
    host_exit(1);
}
