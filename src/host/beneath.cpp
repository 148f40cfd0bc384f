// Names that extraction makes: resolved beneath the directory kofer runs in, and made
// anew. The kernel resolves them where it can (openat2 with RESOLVE_BENEATH, Linux 5.6);
// elsewhere a walk component by component does the same with O_NOFOLLOW opens. What is
// at a name already is removed and the object created afresh, so a link, a hard link to
// a file outside, a FIFO or a device there is never opened, and old modes never survive.
#include "host/host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The identity of a directory, taken when first asked for.
using Identity = ObjectIdentity;

// Whether openat2 resolves beneath: false once the kernel is found to lack it. The one
// piece of state kept for the process: it is what the running kernel can do, found out
// once and true of every extraction after.
bool kernel_beneath = true;

constexpr int most_links = 40;  // symbolic links followed in one name, as the kernel allows

// Lets go of the kept handle: closed now, or by the last worker that holds it.
void release_kept(ExtractionDirectory& d) {
    if (d.kept_held)
        d.kept_held.reset();
    else if (d.kept_handle >= 0)
        ::close(d.kept_handle);
}

void forget_directory(ExtractionDirectory& d) {
    release_kept(d);
    d.kept_handle = -1;
    d.kept_directory.clear();
    d.kept_through_links = false;
    d.kept_identity = Identity{};
    d.kept_group = -1;
}

// The kept directory's name may no longer lead to it: no later name is resolved from its
// handle, which stays open while the operation at hand uses it.
void distrust_directory(ExtractionDirectory& d) {
    d.kept_directory.clear();
    ++d.names_changed;
}

// Pushes the components of `path` so that the first comes off the back first.
void push_components(std::vector<std::string>& pending, std::string_view path) {
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > start) pending.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// The walk for kernels without openat2: one O_NOFOLLOW open per component, down from the
// directory `start` (AT_FDCWD: the current one), with one handle open at a time: each
// level's handle is closed once the next is open, so that a deep name costs no handle per
// level. A symbolic link on the way is read and its target walked in its place; a ".."
// goes back to the directory before, found again from `start` by the names that led to
// it. An absolute target, or a ".." above `start`, leads out (EXDEV), as RESOLVE_BENEATH
// has it.
int walk_beneath(int start, std::string_view path, bool& through_links) {
    if (!path.empty() && path.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int current = -1;                  // the directory reached last; -1 while it is `start`
    std::vector<std::string> reached;  // the names that led there from `start`
    auto at = [&] { return current >= 0 ? current : start; };
    auto move_to = [&](int handle) {
        if (current >= 0) ::close(current);
        current = handle;
    };
    auto give_up = [&](int error) {
        move_to(-1);
        errno = error;
        return -1;
    };
    std::vector<std::string> pending;
    push_components(pending, path);
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (reached.empty()) return give_up(EXDEV);
            reached.pop_back();
            move_to(-1);
            for (const std::string& name : reached) {
                int handle = ::openat(at(), name.c_str(), flags);
                if (handle < 0) return give_up(errno);
                move_to(handle);
            }
            continue;
        }
        int handle = ::openat(at(), part.c_str(), flags);
        if (handle >= 0) {
            move_to(handle);
            reached.push_back(std::move(part));
            continue;
        }
        int error = errno;
        if (error != ENOTDIR && error != ELOOP) return give_up(error);
        char target[PATH_MAX];
        ssize_t length = ::readlinkat(at(), part.c_str(), target, sizeof target);
        if (length < 0) return give_up(errno == EINVAL ? ENOTDIR : errno);  // not a link
        if (length == 0) return give_up(ENOENT);
        if (std::size_t(length) == sizeof target) return give_up(ENAMETOOLONG);
        if (++links > most_links) return give_up(ELOOP);
        if (target[0] == '/') return give_up(EXDEV);
        through_links = true;
        push_components(pending, std::string_view(target, std::size_t(length)));
    }
    if (current >= 0) return current;
    return ::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

long kernel_open(int start, const std::string& wanted, std::uint64_t resolve) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
    long handle = -1;
    // EAGAIN: a rename elsewhere raced the resolution, which is then tried again.
    for (int tries = 0; tries < 8; ++tries) {
        handle = ::syscall(SYS_openat2, start, wanted.c_str(), &how, sizeof how);
        if (handle >= 0 || errno != EAGAIN) break;
    }
    return handle;
}

// A handle of the directory `path`, resolved beneath the directory `start` (AT_FDCWD: the
// current one), and whether the name led through a symbolic link. The kernel takes a name
// shorter than PATH_MAX in one call (a second where it leads through a link); a longer
// one, which it refuses, is walked, so that both ways refuse the same names: those with a
// component longer than NAME_MAX, whatever the length of the whole. Under -P
// (`anywhere`) the path is resolved as it stands, and may have led through a link.
int open_beneath(const ExtractionDirectory& d, int start, std::string_view path, bool& through_links) {
    through_links = false;
    if (d.anywhere) {
        through_links = true;
        return ::openat(start, std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (kernel_beneath && path.size() < PATH_MAX) {
        std::string wanted(path);
        long handle = kernel_open(start, wanted, RESOLVE_NO_SYMLINKS);
        if (handle < 0 && errno == ELOOP) {
            through_links = true;
            handle = kernel_open(start, wanted, 0);
        }
        // A kernel before 5.6 lacks the call (ENOSYS); a container's system-call filter
        // may refuse it with EPERM, which a lookup of a directory never gives otherwise.
        if (handle >= 0 || (errno != ENOSYS && errno != EPERM)) return int(handle);
        kernel_beneath = false;
        through_links = false;
    }
    return walk_beneath(start, path, through_links);
}

// The same beneath the current directory, from the kept directory when `path` lies below
// it: only the rest is resolved then, so a name one level below the last costs one open
// whatever its depth. A rest that leads above the kept directory (a link with ".."), or
// fails there, is resolved again from the current directory. `from_kept` tells which.
int open_beneath(ExtractionDirectory& d, std::string_view path, bool& from_kept, bool& through_links) {
    std::string_view kept = d.kept_directory;
    bool below = d.kept_handle >= 0 && !kept.empty() && path.size() > kept.size() + 1 && path.starts_with(kept) &&
                 path[kept.size()] == '/' && kept != "/";
    std::size_t rest = below ? path.find_first_not_of('/', kept.size()) : std::string_view::npos;
    if (rest != std::string_view::npos) {
        int handle = open_beneath(d, d.kept_handle, path.substr(rest), through_links);
        from_kept = handle >= 0;
        if (from_kept) {
            through_links = through_links || d.kept_through_links;
            return handle;
        }
    }
    return open_beneath(d, AT_FDCWD, path, through_links);
}

Identity identity_of(int handle) {
    struct stat st;
    if (::fstatat(handle, ".", &st, 0) != 0) return Identity{};
    return Identity{true, st.st_dev, st.st_ino};
}

// Where the archive's one name is: the directory /proc tells for its handle.
void seek_guarded_directory(ExtractionDirectory& d) {
    d.guarded_directory_sought = true;
    char path[PATH_MAX];
    ssize_t length = ::readlink(HandleName(d.guarded_handle).text, path, sizeof path - 1);
    if (length <= 0 || path[0] != '/') return;
    path[length] = '\0';
    *std::strrchr(path, '/') = '\0';
    struct stat st;
    if (::stat(path[0] ? path : "/", &st) == 0) d.guarded_directory = Identity{true, st.st_dev, st.st_ino};
}

// The identity of the directory `at` (the kept one, or the current one), taken once.
const Identity& directory_identity(ExtractionDirectory& d, int at) {
    Identity& directory = at == AT_FDCWD ? d.here_identity : d.kept_identity;
    if (!directory.known) directory = identity_of(at);
    return directory;
}

// Whether a name in the directory `holder` may be the archive, so that it must be looked at
// before it is removed. An archive with one name can only be in its own directory;
// otherwise every name is looked at.
bool may_hold_archive(const GuardedArchive& guard, const Identity& holder) {
    if (!guard.set) return false;
    if (!guard.alone || !guard.holder.known || !holder.known) return true;
    return holder.dev == guard.holder.dev && holder.ino == guard.holder.ino;
}

// What is known of the archive, its directory looked up once a name is to be removed.
GuardedArchive guard_of(ExtractionDirectory& d) {
    if (d.guard_set && d.guarded_alone && !d.guarded_directory_sought) seek_guarded_directory(d);
    return GuardedArchive{d.guard_set, d.guarded_dev, d.guarded_ino, d.guarded_alone, d.guarded_directory};
}

bool may_be_archive(ExtractionDirectory& d, int at) {
    if (!d.guard_set) return false;
    if (!d.guarded_alone) return true;
    return may_hold_archive(guard_of(d), directory_identity(d, at));
}

// Removes what is at the name `last` of the directory `at`, unless it is a directory
// (EISDIR) or the archive being read (EBUSY), which it may be when `maybe_archive`.
int remove_name(const GuardedArchive& guard, bool maybe_archive, int at, const char* last) {
    if (maybe_archive) {
        struct stat st;
        if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (st.st_dev == guard.dev && st.st_ino == guard.ino) {
            errno = EBUSY;
            return -1;
        }
    }
    return ::unlinkat(at, last, 0);
}

// The same for a name the reader resolved itself.
int remove_existing(ExtractionDirectory& d, int at, const char* last) {
    bool maybe_archive = may_be_archive(d, at);
    if (remove_name(guard_of(d), maybe_archive, at, last) != 0) return -1;
    // What was removed may have been a link on the way to the kept directory, however the
    // names spell it (`x/l` where x leads to "."): its handle then no longer says where that
    // name leads. Only a name that led through a link can lead elsewhere now, as
    // directories are never removed.
    if (d.kept_handle >= 0 && d.kept_through_links) distrust_directory(d);
    return 0;
}

// A new regular file at `last`; what is there is removed first (by `remove(at, last)`),
// except under `keep`. Names come a directory at a time, so a taken name makes the next one
// likely taken too: it is then removed first, which spares the failed create.
template <typename Remove>
int create_anew(int at, const char* last, bool keep, unsigned permissions, bool& names_taken, Remove remove) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (!keep && names_taken && remove(at, last) != 0) {
        if (errno != ENOENT) return -1;
        names_taken = false;
    }
    int handle = ::openat(at, last, flags, permissions);
    if (handle >= 0 || keep || errno != EEXIST) return handle;
    names_taken = true;
    if (remove(at, last) != 0 && errno != ENOENT) return -1;
    return ::openat(at, last, flags, permissions);
}

// The regular file at `last` opened as it is, never followed and never made, to be written
// over in place: only a regular file that is not the archive being read, emptied only once
// the handle is known to be of it.
int open_existing(const GuardedArchive& guard, int at, const char* last) {
    struct stat st;
    if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int handle = ::openat(at, last, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (handle < 0) return -1;
    struct stat opened;
    int error = EEXIST;
    if (::fstat(handle, &opened) == 0 && S_ISREG(opened.st_mode)) {
        bool archive = guard.set && opened.st_dev == guard.dev && opened.st_ino == guard.ino;
        error = archive ? EBUSY : 0;
        if (!archive && (::fcntl(handle, F_SETFL, 0) != 0 || ::ftruncate(handle, 0) != 0)) error = errno;
        if (error == 0) return handle;
    }
    ::close(handle);
    errno = error;
    return -1;
}

// Makes an object with `make(at, last)`; what is at the name is removed first (a
// directory is not: EEXIST), unless `keep` (EEXIST).
template <typename Make>
int make_anew(ExtractionDirectory& d, int at, const char* last, bool keep, Make make) {
    if (make(at, last) == 0) return 0;
    if (errno != EEXIST || keep) return -1;
    if (remove_existing(d, at, last) != 0) {
        if (errno == EISDIR) errno = EEXIST;
        if (errno != ENOENT) return -1;
    }
    return make(at, last);
}

// The group that new objects in the directory `at` get: the directory's own when it is
// set-group-ID.
std::int64_t group_given_by(int at) {
    struct stat st;
    if (::fstatat(at, ".", &st, 0) == 0 && (st.st_mode & S_ISGID)) return std::int64_t(st.st_gid);
    return host_own_group();
}

// The handle of a directory just met, kept for the names inside it that come next.
// Its name leads through a link when that of the directory `at` holding it did.
void keep_directory(ExtractionDirectory& d, const char* path, int at, int handle) {
    bool through_links = at != AT_FDCWD && at == d.kept_handle && d.kept_through_links;
    forget_directory(d);
    d.kept_directory = path;
    d.kept_handle = handle;
    d.kept_through_links = through_links;
}

// A directory found at the name stays: it is opened without being followed, as an O_PATH
// handle, which needs no right to read it, and its bits are set through that handle.
// Never through the name: between a look and a change by name, another user who may
// write the directory holding it could put a link there to anything of ours.
int renew_directory(ExtractionDirectory& d, const char* path, int at, const char* last, unsigned mode, bool keep, Identity* found) {
    int handle = ::openat(at, last, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle >= 0) {
        ObjectMarks marks;
        marks.bits = int(mode & 01777 & ~host_mask());
        int result = keep ? 0 : host_set_marks(d, handle, marks);
        if (result == 0 && found) *found = identity_of(handle);
        if (result == 0) {
            keep_directory(d, path, at, handle);  // `at` is not used after this
            errno = EEXIST;
            return 1;
        }
        int error = errno;
        ::close(handle);
        errno = error;
        return -1;
    }
    int error = errno;
    if (error != ENOTDIR && error != ELOOP) return -1;
    if (keep) {
        errno = EEXIST;
        return -1;
    }
    if (remove_existing(d, at, last) != 0 && errno != ENOENT) return -1;
    return ::mkdirat(at, last, mode & 01777);
}

}  // namespace

int host_beneath(ExtractionDirectory& d, const char* path, BeneathName& name, bool anew) {
    std::string_view whole(path);
    std::size_t slash = whole.rfind('/');
    name.kept = false;
    if (slash == std::string_view::npos) {
        name.at = AT_FDCWD;
        name.last = path;
        return 0;
    }
    name.last = path + slash + 1;
    std::string_view directory = whole.substr(0, slash == 0 ? 1 : slash);
    if (!anew && d.kept_handle >= 0 && !d.kept_directory.empty() && d.kept_directory == directory) {
        name.at = d.kept_handle;
        name.kept = true;
        return 0;
    }
    bool from_kept = false, through_links = false;
    int handle = anew ? open_beneath(d, AT_FDCWD, directory, through_links)
                      : open_beneath(d, directory, from_kept, through_links);
    int error = errno;
    forget_directory(d);
    if (handle < 0) {
        errno = error;
        return -1;
    }
    d.kept_directory.assign(directory);
    d.kept_handle = handle;
    d.kept_through_links = through_links;
    name.at = handle;
    // Resolved from the kept directory, the name may lead through one gone since.
    name.kept = from_kept;
    return 0;
}

bool host_beneath_stale(int error) { return error == ENOENT || error == ENOTDIR || error == ESTALE; }

ExtractionDirectory::ExtractionDirectory() {
    // The file system stamps changes by the coarse clock (or, asked, a finer one that
    // never runs behind it): every change this extraction makes is stamped this or later.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    started = ObjectTime{true, std::int64_t(now.tv_sec), now.tv_nsec};
}

ExtractionDirectory::~ExtractionDirectory() { release_kept(*this); }

HeldHandle::~HeldHandle() {
    if (handle >= 0) ::close(handle);
}

void host_guard_file(ExtractionDirectory& d, int handle) {
    struct stat st;
    d.guard_set = ::fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
    d.guarded_handle = handle;
    d.guarded_dev = d.guard_set ? st.st_dev : 0;
    d.guarded_ino = d.guard_set ? st.st_ino : 0;
    d.guarded_alone = d.guard_set && st.st_nlink == 1;
    d.guarded_directory = Identity{};
    d.guarded_directory_sought = false;
}

int host_open_write(ExtractionDirectory& d, const char* path, bool keep, unsigned permissions) {
    return host_beneath_run(d, path, [&](int at, const char* last) {
        return create_anew(at, last, keep, permissions, d.names_taken,
                           [&](int in, const char* name) { return remove_existing(d, in, name); });
    });
}

int host_place_name(ExtractionDirectory& d, const char* path, PlacedName& place) {
    BeneathName name;
    if (host_beneath(d, path, name, false) != 0) return -1;
    place.at = name.at;
    place.last = name.last;
    place.directory = directory_identity(d, name.at);
    // Making a name may replace a link on the way to the kept directory (whichever name led
    // there last): the reader must know of it.
    place.through_links = d.anywhere || (d.kept_handle >= 0 && d.kept_through_links);
    place.held.reset();
    if (name.at != AT_FDCWD) {
        if (!d.kept_held) d.kept_held = std::make_shared<HeldHandle>(d.kept_handle);
        place.held = d.kept_held;
    }
    return 0;
}

GuardedArchive host_guarded_anywhere(const ExtractionDirectory& d) {
    return GuardedArchive{d.guard_set, d.guarded_dev, d.guarded_ino, false, {}};
}

int host_create_placed(const GuardedArchive& guard, const PlacedName& place, bool keep, unsigned permissions,
                       bool& names_taken) {
    bool maybe_archive = may_hold_archive(guard, place.directory);
    return create_anew(place.at, place.last, keep, permissions, names_taken, [&](int at, const char* last) {
        return remove_name(guard, maybe_archive, at, last);
    });
}

int host_open_existing_placed(const GuardedArchive& guard, const PlacedName& place) {
    return open_existing(guard, place.at, place.last);
}

int host_make_directory(ExtractionDirectory& d, const char* path, unsigned mode) {
    return host_beneath_run(d, path, [&](int at, const char* last) { return ::mkdirat(at, last, mode & 01777); });
}

int host_renew_directory(ExtractionDirectory& d, const char* path, unsigned mode, bool keep, ObjectIdentity* found) {
    return host_beneath_run(d, path, [&](int at, const char* last) {
        return renew_directory(d, path, at, last, mode, keep, found);
    });
}

int host_make_link(ExtractionDirectory& d, const char* target, const char* path, bool keep) {
    // The target's directory gets a handle of its own: the kept one serves the link's name.
    std::string_view whole(target);
    std::size_t slash = whole.rfind('/');
    int target_at = AT_FDCWD;
    const char* target_last = target;
    int opened = -1;
    if (slash != std::string_view::npos) {
        bool through_links = false;
        opened = open_beneath(d, AT_FDCWD, whole.substr(0, slash == 0 ? 1 : slash), through_links);
        if (opened < 0) return -1;
        target_at = opened;
        target_last = target + slash + 1;
    }
    int result = host_beneath_run(d, path, [&](int at, const char* last) {
        if (::linkat(target_at, target_last, at, last, 0) == 0) return 0;
        if (errno != EEXIST || keep) return -1;
        struct stat st, target_st;
        if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        // A name that already is the target (restored twice) stays as it is.
        if (::fstatat(target_at, target_last, &target_st, AT_SYMLINK_NOFOLLOW) == 0 &&
            target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino)
            return 0;
        if (remove_existing(d, at, last) != 0 && errno != ENOENT) return -1;
        return ::linkat(target_at, target_last, at, last, 0);
    });
    int error = errno;
    if (opened >= 0) ::close(opened);
    errno = error;
    return result;
}

int host_make_symlink(ExtractionDirectory& d, const char* target, const char* path, bool keep) {
    return host_beneath_run(d, path, [&](int at, const char* last) {
        return make_anew(d, at, last, keep, [&](int in, const char* name) { return ::symlinkat(target, in, name); });
    });
}

int host_make_node(ExtractionDirectory& d, const char* path, std::uint16_t type, unsigned permissions, std::int64_t major,
                   std::int64_t minor, bool keep) {
    mode_t mode = (type == type_fifo ? S_IFIFO : type == type_block_device ? S_IFBLK : S_IFCHR) | (permissions & 01777);
    dev_t device = type == type_fifo ? 0 : ::makedev(unsigned(major), unsigned(minor));
    return host_beneath_run(d, path, [&](int at, const char* last) {
        return make_anew(d, at, last, keep, [&](int in, const char* name) { return ::mknodat(in, name, mode, device); });
    });
}

void host_new_groups_forget(ExtractionDirectory& d) { d.kept_group = d.here_group = -1; }

std::int64_t host_new_group(ExtractionDirectory& d, const char* path) {
    BeneathName name;
    if (host_beneath(d, path, name, false) != 0) return host_own_group();
    std::int64_t& group = name.at == AT_FDCWD ? d.here_group : d.kept_group;
    if (group < 0) group = group_given_by(name.at);
    return group;
}

int host_status_beneath(ExtractionDirectory& d, const char* path, FileStatus& status) {
    return host_beneath_run(d, path, [&](int at, const char* last) { return host_status_in(at, last, status); });
}

int host_open_existing(ExtractionDirectory& d, const char* path) {
    GuardedArchive guard = host_guarded_anywhere(d);
    return host_beneath_run(d, path, [&](int at, const char* last) { return open_existing(guard, at, last); });
}
