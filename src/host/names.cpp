// Existing names, looked up exactly as they are spelt, and directories searched entry by
// entry. Both meet here, because a look-up of a name in a search (the entry it is at) goes
// relative to the search's open directory, so that the system resolves one component, not
// the path.
#include "host/host.h"

#include <array>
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
    std::uint16_t type = 0;    // its type bits as the directory gives them, 0 when it does not say
    std::uint64_t inode = 0;   // its serial number as the directory gives it
    DIR* directory = nullptr;  // kept open: look-ups of the current match go relative to it
    int handle = -1;           // the directory's handle (the stream's own), in which its names are looked up
};

namespace {

// Runs `operation(directory, name)`: on the current match of the search `in`, relative to
// its open directory, when the name is in a search; else on the path as given.
template <typename Operation>
auto at_search(const FindRecord* in, const char* path, Operation operation) -> decltype(operation(AT_FDCWD, path)) {
    if (in) return operation(in->handle, in->name.c_str());
    return operation(AT_FDCWD, path);
}

constexpr std::uint16_t program_type(unsigned host_type) {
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

// The program's type bits of each d_type (the system's type bits shifted down by 12); 0 for
// DT_UNKNOWN and what is no type.
constexpr auto entry_types = [] {
    std::array<std::uint16_t, 16> types{};
    for (unsigned host_type : {S_IFREG, S_IFDIR, S_IFCHR, S_IFBLK, S_IFIFO, S_IFLNK, S_IFSOCK})
        types[host_type >> 12] = program_type(host_type);
    return types;
}();

static_assert(DT_REG == S_IFREG >> 12 && DT_DIR == S_IFDIR >> 12 && DT_LNK == S_IFLNK >> 12 && DT_BLK == S_IFBLK >> 12);

std::uint16_t entry_type(unsigned char d_type) { return entry_types[d_type & 0xF]; }

void match_take(FindRecord& search, const dirent& d) {
    search.name = d.d_name;
    search.type = entry_type(d.d_type);
    search.inode = d.d_ino;
}

// Every member of the status is set.
void status_from(const struct stat& st, FileStatus& status) {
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
    status.atime_nanoseconds = st.st_atim.tv_nsec;
    status.mtime_nanoseconds = st.st_mtim.tv_nsec;
    status.ctime_nanoseconds = st.st_ctim.tv_nsec;
}

int status_at(int at, const char* path, FileStatus& status, int flags) {
    struct stat st;
    if (::fstatat(at, path, &st, flags) != 0) return -1;
    status_from(st, status);
    return 0;
}

int status_of(const FindRecord* in, const char* path, FileStatus& status, int flags) {
    return at_search(in, path, [&](int at, const char* p) { return status_at(at, p, status, flags); });
}

// Opens `path` in the directory `at` with `flags`, a symbolic link at the name followed
// only when `follow`, and gives the status of what was opened: the handle, or -1 with errno.
int open_status_at(int at, const char* path, int flags, bool follow, FileStatus& opened) {
    flags |= O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    int handle = ::openat(at, path, flags);
    if (handle < 0) return -1;
    struct stat st;
    if (::fstat(handle, &st) != 0) {
        int error = errno;
        ::close(handle);
        errno = error;
        return -1;
    }
    status_from(st, opened);
    return handle;
}

int open_status(const FindRecord* in, const char* path, int flags, bool follow, FileStatus& opened) {
    return at_search(in, path, [&](int at, const char* p) { return open_status_at(at, p, flags, follow, opened); });
}

// Not waiting on a FIFO put at the name: a regular file's reads take no notice of
// O_NONBLOCK, and host_read clears it should one ever be told to wait.
constexpr int file_flags = O_RDONLY | O_NONBLOCK;

int read_link_at(int at, const char* path, std::string& target) {
    // A link's target is at most as long as its status says; a link that grows between the
    // two calls is read again with more room.
    std::size_t room = 256;
    for (;;) {
        target.resize(room);
        ssize_t n = ::readlinkat(at, path, target.data(), room);
        if (n < 0) return -1;
        if (std::size_t(n) < room) {
            target.resize(std::size_t(n));
            return 0;
        }
        room *= 2;
    }
}

}  // namespace

int host_status(const FindRecord* in, const char* path, FileStatus& status) {
    return status_of(in, path, status, AT_SYMLINK_NOFOLLOW);
}

int host_status_followed(const FindRecord* in, const char* path, FileStatus& status) { return status_of(in, path, status, 0); }

int host_read_link(const FindRecord* in, const char* path, std::string& target) {
    return at_search(in, path, [&](int at, const char* p) { return read_link_at(at, p, target); });
}

AttributePlace host_attribute_place(const FindRecord* in, const char* path, int handle, bool follow) {
    AttributePlace place;
    place.follow = follow;
    if (handle >= 0) {
        place.handle = handle;
        return place;
    }
    place.at = in ? in->handle : AT_FDCWD;
    place.name = in ? in->name.c_str() : path;
    return place;
}

int host_open_read(const FindRecord* in, const char* path) {
    return at_search(in, path, [](int at, const char* p) { return ::openat(at, p, O_RDONLY | O_CLOEXEC); });
}

int host_open_file(const FindRecord* in, const char* path, bool follow, FileStatus& opened) {
    return open_status(in, path, file_flags, follow, opened);
}

int host_search_handle(const FindRecord* search) { return search->handle; }

int host_status_entry(int directory, const char* name, FileStatus& status) {
    return status_at(directory, name, status, AT_SYMLINK_NOFOLLOW);
}

int host_open_entry(int directory, const char* name, FileStatus& opened) {
    return open_status_at(directory, name, file_flags, false, opened);
}

int host_read_link_entry(int directory, const char* name, std::string& target) {
    return read_link_at(directory, name, target);
}

FindRecord* host_find_first(const FindRecord* in, const char* pattern, bool follow, FileStatus& opened) {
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
    int handle = open_status(in, whole.c_str(), O_RDONLY | O_DIRECTORY, follow, opened);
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
    search->handle = handle;
    match_take(*search, *first);
    return search;
}

int host_find_next(FindRecord* search) {
    dirent* d = ::readdir(search->directory);
    if (!d) {
        errno = ENOENT;
        return -1;
    }
    match_take(*search, *d);
    return 0;
}

bool host_find_read(FindRecord* search, FoundName& found) {
    dirent* d = ::readdir(search->directory);
    if (!d) return false;
    found = {.name = d->d_name, .type = entry_type(d->d_type), .inode = d->d_ino};
    return true;
}

std::uint16_t host_find_type(const FindRecord* search) { return search->type; }

std::uint64_t host_find_inode(const FindRecord* search) { return search->inode; }

void host_find_select(FindRecord* search, std::string_view name, std::uint16_t type) {
    search->name.assign(name);
    search->type = type;
}

const char* host_find_name(const FindRecord* search) { return search->name.c_str(); }

std::size_t host_find_name_length(const FindRecord* search) { return search->name.size(); }

bool host_search_holds(const FindRecord* search, const char* name, std::string_view signature) {
    int at = search->handle;
    if (signature.empty()) {
        struct stat st;
        return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    int handle = ::openat(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return false;
    std::string start(signature.size(), '\0');
    struct stat st;
    bool holds = ::fstat(handle, &st) == 0 && S_ISREG(st.st_mode) &&
                 ::read(handle, start.data(), start.size()) == ssize_t(start.size()) && start == signature;
    ::close(handle);
    return holds;
}

void host_find_close(FindRecord* search) {
    if (!search) return;
    if (search->directory) ::closedir(search->directory);
    delete search;
}
