// Extraction (-x). Not available in this build yet.
#include "read/extract.h"

#include "host/host.h"

void extract_reset() {}

void extract_entry() {
    host_diag("kofer: extraction is not available in this build\n");
    host_exit(1);
}
