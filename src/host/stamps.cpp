// What extraction sets on the names it makes beside their data: the modification time,
// and the file-creation mask that new files and directories get their modes through.
#include "host/host.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

int mask_at_start = -1;             // the file-creation mask before kofer first set it, once known
int mask_in_force = -1;             // the mask now, once known

}  // namespace

int host_set_path_time(const char* path, std::int64_t mtime) {
    // The access time is left alone.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(mtime), 0}};
    return host_beneath_run(path, [&](int at, const char* name) {
        return ::utimensat(at, name, times, AT_SYMLINK_NOFOLLOW);
    });
}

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

void host_reset() {
    mask_at_start = mask_in_force = -1;
    host_beneath_reset();
}
