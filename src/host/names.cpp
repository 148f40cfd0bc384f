// Existing names, looked up exactly as they are spelt, and directories searched entry by
// entry. Both meet here, because a look-up of a name in a search (the entry it is at) goes
// relative to the search's open directory, so that the system resolves one component, not
// the path.
#include "host/host.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// One directory search: the directory kept open and read entry by entry through the
// stream's own buffer; nothing of the directory is held beyond the current entry.
struct FindRecord {
    std::string name;          // the current match, as the directory gives it
    DIR* directory = nullptr;  // kept open: look-ups of the current match go relative to it
};

namespace {

// Runs `operation(directory, name)`: on the current match of the search `in`, relative to
// its open directory, when the name is in a search; else on the path as given.
template <typename Operation>
auto at_search(const FindRecord* in, const char* path, Operation operation) -> decltype(operation(AT_FDCWD, path)) {
    if (in) return operation(dirfd(in->directory), in->name.c_str());
    return operation(AT_FDCWD, path);
}

std::uint16_t program_type(unsigned host_type) {
    switch (host_type) {
    case S_IFREG: return type_regular;
    case S_IFDIR: return type_directory;
    case S_IFCHR: return type_char_device;
    case S_IFBLK: return type_block_device;
    case S_IFIFO: return type_fifo;
    case S_IFLNK: return type_symlink;
    case S_IFSOCK: return type_socket;
    default: return std::uint16_t(host_type);
    }
}

int status_of(const FindRecord* in, const char* path, FileStatus& status, int flags) {
    struct stat st;
    if (at_search(in, path, [&](int at, const char* p) { return ::fstatat(at, p, &st, flags); }) != 0) return -1;
    status = FileStatus{};
    status.dev = st.st_dev;
    status.ino = st.st_ino;
    status.mode = static_cast<std::uint16_t>(program_type(st.st_mode & S_IFMT) | (st.st_mode & 07777));
    status.nlink = st.st_nlink;
    status.uid = st.st_uid;
    status.gid = st.st_gid;
    status.rdev = static_cast<std::uint32_t>(st.st_rdev);
    status.rdev_major = major(st.st_rdev);
    status.rdev_minor = minor(st.st_rdev);
    status.size = st.st_size;
    status.allocated = std::int64_t(st.st_blocks) * 512;
    status.atime = st.st_atime;
    status.mtime = st.st_mtime;
    status.ctime = st.st_ctime;
    return 0;
}

}  // namespace

int host_status(const FindRecord* in, const char* path, FileStatus& status) {
    return status_of(in, path, status, AT_SYMLINK_NOFOLLOW);
}

int host_status_followed(const FindRecord* in, const char* path, FileStatus& status) { return status_of(in, path, status, 0); }

int host_read_link(const FindRecord* in, const char* path, std::string& target) {
    // A link's target is at most as long as its status says; a link that grows between the
    // two calls is read again with more room.
    std::size_t room = 256;
    for (;;) {
        target.resize(room);
        ssize_t n = at_search(in, path, [&](int at, const char* p) { return ::readlinkat(at, p, target.data(), room); });
        if (n < 0) return -1;
        if (std::size_t(n) < room) {
            target.resize(std::size_t(n));
            return 0;
        }
        room *= 2;
    }
}

AttributePlace host_attribute_place(const FindRecord* in, const char* path, int handle, bool follow) {
    AttributePlace place;
    place.follow = follow;
    if (handle >= 0) {
        place.handle = handle;
        return place;
    }
    place.at = in ? dirfd(in->directory) : AT_FDCWD;
    place.name = in ? in->name.c_str() : path;
    return place;
}

int host_open_read(const FindRecord* in, const char* path) {
    return at_search(in, path, [](int at, const char* p) { return ::openat(at, p, O_RDONLY | O_CLOEXEC); });
}

FindRecord* host_find_first(const FindRecord* in, const char* pattern) {
    // The pattern is a directory followed by "/*.*"; "*.*" matches every name.
    std::string_view text(pattern);
    std::size_t slash = text.rfind('/');
    std::string_view directory = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
    auto search = new FindRecord;
    std::string whole(directory);
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    if (whole.empty()) whole = ".";
    // A subdirectory in its parent's search is opened relative to the parent, so a tree
    // deeper than a path can be spelt is searched as well.
    int handle = at_search(in, whole.c_str(), [](int at, const char* p) {
        return ::openat(at, p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    DIR* dir = handle >= 0 ? ::fdopendir(handle) : nullptr;
    dirent* first = dir ? ::readdir(dir) : nullptr;
    if (!first) {
        int saved = dir ? ENOENT : errno;
        if (dir) ::closedir(dir);
        else if (handle >= 0) ::close(handle);
        delete search;
        errno = saved;
        return nullptr;
    }
    search->directory = dir;
    search->name = first->d_name;
    return search;
}

int host_find_next(FindRecord* search) {
    dirent* d = ::readdir(search->directory);
    if (!d) {
        errno = ENOENT;
        return -1;
    }
    search->name = d->d_name;
    return 0;
}

const char* host_find_name(const FindRecord* search) { return search->name.c_str(); }

std::size_t host_find_name_length(const FindRecord* search) { return search->name.size(); }

void host_find_close(FindRecord* search) {
    if (!search) return;
    if (search->directory) ::closedir(search->directory);
    delete search;
}
