// Names looked up and removed from a directory handle of their own: what --remove-files
// takes away at the end of a creation, whose working directory has moved on since.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

int host_status_in(int directory, const char* path, FileStatus& status) {
    struct stat st;
    if (::fstatat(directory, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    status.dev = st.st_dev;
    status.ino = st.st_ino;
    status.mode = std::uint16_t(st.st_mode);
    status.size = st.st_size;
    status.mtime = st.st_mtim.tv_sec;
    return 0;
}

int host_remove_in(int directory, const char* path, bool is_directory) {
    return ::unlinkat(directory, path, is_directory ? AT_REMOVEDIR : 0);
}

int host_sync(int handle) {
    if (::fsync(handle) == 0) return 0;
    // A pipe, a socket or a terminal holds nothing to make safe.
    return errno == EINVAL || errno == EROFS ? 0 : -1;
}
