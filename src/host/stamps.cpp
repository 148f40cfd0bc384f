// The file-creation mask that the files and directories extraction makes get their modes
// through. (Their times and owners are set by marks.cpp.)
#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// The process's own file-creation mask, which the system holds for the whole process: what
// is known of it is kept beside it, for the process too. Every change goes through
// host_set_mask, so the two stay true of the system's.
int mask_at_start = -1;             // the file-creation mask before kofer first set it, once known
int mask_in_force = -1;             // the mask now, once known

}  // namespace

unsigned host_set_mask(unsigned mask) {
    unsigned old = ::umask(mask);
    if (mask_at_start < 0) mask_at_start = int(old);
    mask_in_force = int(mask & 0777);
    return old;
}

unsigned host_mask() {
    if (mask_in_force < 0) host_set_mask(host_set_mask(0));  // the system tells it only by a change
    return unsigned(mask_in_force);
}

unsigned host_lifted_mask() {
    return mask_at_start < 0 ? 0 : unsigned(mask_at_start) & ~unsigned(mask_in_force);
}
