// The size of what creation will archive, told ahead for the progress line: a walk of the
// named trees that takes their status only, relative to handles of its own (the creation
// beside it changes the working directory).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "host/host.h"

namespace {

constexpr std::int64_t header_bytes = 512;

std::int64_t entry_bytes(const struct stat& st) {
    std::int64_t bytes = header_bytes;
    if (S_ISREG(st.st_mode)) bytes += (std::int64_t(st.st_size) + 511) / 512 * 512;
    return bytes;
}

std::int64_t directory_bytes(int handle, const std::atomic<bool>& stop) {
    DIR* directory = ::fdopendir(handle);
    if (!directory) {
        ::close(handle);
        return 0;
    }
    std::int64_t bytes = 0;
    while (dirent* entry = ::readdir(directory)) {
        if (stop.load(std::memory_order_relaxed)) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bytes += host_tree_bytes(::dirfd(directory), name, stop);
    }
    ::closedir(directory);
    return bytes;
}

}  // namespace

std::int64_t host_tree_bytes(int at, const char* path, const std::atomic<bool>& stop) {
    struct stat st;
    if (::fstatat(at, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    std::int64_t bytes = entry_bytes(st);
    if (!S_ISDIR(st.st_mode)) return bytes;
    int handle = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return bytes;
    return bytes + directory_bytes(handle, stop);
}
