// What extraction sets on an object beside its data: permission bits, owner and times.
// Never by a name that a symbolic link may have taken meanwhile: through a handle of the
// object itself, which for a directory its owner may not read (or a link) is an O_PATH
// handle, and by name only with the last component opened without following it and,
// where the object's identity is known, checked to be that one.
#include "host/host.h"

#include <climits>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// fchmodat2 (Linux 6.6) takes AT_EMPTY_PATH, which sets the bits of an O_PATH handle's own
// object; system headers older than the call lack its number, the same on every
// architecture that has it.
#ifdef SYS_fchmodat2
constexpr long fchmodat2_call = SYS_fchmodat2;
#else
constexpr long fchmodat2_call = 452;
#endif

// Bits of the object of `handle` by the older calls: fchmod, and for an O_PATH handle,
// which fchmod refuses (EBADF), chmod through /proc. A symbolic link has no bits of its
// own to set (EOPNOTSUPP).
int set_bits_before_fchmodat2(int handle, mode_t bits) {
    if (::fchmod(handle, bits) == 0) return 0;
    if (errno != EBADF) return -1;
    struct stat st;
    if (::fstat(handle, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::chmod(HandleName(handle).text, bits);
}

// Bits of the object of `handle`: fchmodat2 on the handle itself, which takes an O_PATH
// handle too; where the kernel lacks it (or a filter refuses it), the older calls, which
// the rest of the run then takes at once: a kernel that says it lacks the call, or whose
// refusal the older calls prove a filter's, answers the same every time.
int set_bits(bool& bits_call_missing, int handle, mode_t bits) {
    if (bits_call_missing) return set_bits_before_fchmodat2(handle, bits);
    if (::syscall(fchmodat2_call, handle, "", bits, AT_EMPTY_PATH) == 0) return 0;
    int refusal = errno;
    if (refusal != ENOSYS && refusal != EPERM && refusal != EINVAL) return -1;
    if (refusal == ENOSYS) bits_call_missing = true;
    int result = set_bits_before_fchmodat2(handle, bits);
    if (result == 0) bits_call_missing = true;
    return result;
}

// Times of the object of `handle`: utimensat on the handle itself (AT_EMPTY_PATH, which
// an O_PATH handle takes too); where the kernel lacks that, futimens, and for an O_PATH
// handle, which futimens refuses, the name under /proc.
int set_times(int handle, const timespec (&times)[2]) {
    if (::utimensat(handle, "", times, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EINVAL && errno != ENOENT) return -1;
    if (::futimens(handle, times) == 0) return 0;
    if (errno != EBADF) return -1;
    return ::utimensat(AT_FDCWD, HandleName(handle).text, times, 0);
}

// The name of the directory of `handle` below the extraction directory, as the system
// tells it (no link on the way); empty when it cannot be told.
void holder_name(ExtractionDirectory& directory, int handle, std::string& name) {
    name.clear();
    if (directory.here_path.empty() && !host_current_directory(directory.here_path)) return;
    char path[PATH_MAX];
    ssize_t length = ::readlink(HandleName(handle).text, path, sizeof path);
    if (length <= 0 || std::size_t(length) == sizeof path) return;
    std::string_view whole(path, std::size_t(length)), here = directory.here_path;
    if (here == "/") here = "";
    if (whole.size() > here.size() + 1 && whole.starts_with(here) && whole[here.size()] == '/')
        name.assign(whole.substr(here.size() + 1));
}

}  // namespace

int host_set_marks(ExtractionDirectory& directory, int handle, const ObjectMarks& marks, MarkStep* failed_step) {
    return host_set_marks_with(directory.bits_call_missing, handle, marks, failed_step);
}

int host_set_marks_with(bool& bits_call_missing, int handle, const ObjectMarks& marks, MarkStep* failed_step) {
    int failed = 0;
    MarkStep step = MarkStep::reach;
    // The owner first: giving a file away clears its set-user-ID bits. The bits, which may
    // hold those, go only with their owner; the times are set all the same.
    if ((marks.uid >= 0 || marks.gid >= 0) &&
        ::fchownat(handle, "", uid_t(marks.uid), gid_t(marks.gid), AT_EMPTY_PATH) != 0) {
        failed = errno;
        step = MarkStep::owner;
    }
    if (failed == 0 && marks.bits >= 0 && set_bits(bits_call_missing, handle, mode_t(marks.bits)) != 0) {
        failed = errno;
        step = MarkStep::bits;
    }
    if (marks.atime.set || marks.mtime.set) {
        auto stamp = [](const ObjectTime& time) {
            return time.set ? timespec{static_cast<std::time_t>(time.seconds), time.nanoseconds} : timespec{0, UTIME_OMIT};
        };
        const timespec times[2] = {stamp(marks.atime), stamp(marks.mtime)};
        if (set_times(handle, times) != 0 && failed == 0) {
            failed = errno;
            step = MarkStep::times;
        }
    }
    if (failed_step) *failed_step = step;
    errno = failed;
    return failed == 0 ? 0 : -1;
}

int host_object_handle(ExtractionDirectory& directory, const char* path, const ObjectIdentity& made) {
    return host_beneath_run(directory, path, [&](int at, const char* last) {
        int handle = ::openat(at, last, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (handle < 0 || !made.known) return handle;
        struct stat st;
        int result = ::fstat(handle, &st);
        if (result == 0 && (st.st_dev == made.dev && st.st_ino == made.ino)) return handle;
        int error = result == 0 ? EXDEV : errno;
        ::close(handle);
        errno = error;
        return -1;
    });
}

int host_set_open_bits(int handle, unsigned bits) { return ::fchmod(handle, mode_t(bits)); }

int host_set_marks_at(ExtractionDirectory& directory, const char* path, const ObjectMarks& marks, const ObjectIdentity& made,
                      MarkStep* failed_step) {
    if (failed_step) *failed_step = MarkStep::reach;
    int handle = host_object_handle(directory, path, made);
    if (handle < 0) return -1;
    int result = host_set_marks(directory, handle, marks, failed_step);
    int error = errno;
    ::close(handle);
    errno = error;
    return result;
}

int host_attribute_place_beneath(ExtractionDirectory& directory, const char* path, AttributePlace& place) {
    BeneathName name;
    if (host_beneath(directory, path, name, false) != 0) return -1;
    place = AttributePlace{};
    place.at = name.at;
    place.name = name.last;
    return 0;
}

int host_directory_identity(ExtractionDirectory& directory, const char* path, ObjectIdentity& identity) {
    identity = ObjectIdentity{};
    return host_beneath_run(directory, path, [&](int at, const char* last) {
        struct stat st;
        if (::fstatat(at, last, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = EXDEV;  // something else has taken the name since
            return -1;
        }
        identity = ObjectIdentity{true, st.st_dev, st.st_ino};
        return 0;
    });
}

int host_holder_state(ExtractionDirectory& directory, const char* path, HolderState& state) {
    state = HolderState{};
    BeneathName name;
    if (host_beneath(directory, path, name, false) != 0) return -1;
    if (name.at == AT_FDCWD) return 0;
    struct stat st;
    if (::fstat(name.at, &st) != 0) return -1;
    state.identity = ObjectIdentity{true, st.st_dev, st.st_ino};
    state.mtime = ObjectTime{true, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    // A name made in a directory sets its modification and change times alike; setting its
    // time or bits sets the change time alone. Only a change since this extraction began
    // is its own.
    auto before = [](const timespec& a, std::int64_t seconds, long nanoseconds) {
        return a.tv_sec < seconds || (a.tv_sec == seconds && a.tv_nsec < nanoseconds);
    };
    bool changed_alone = st.st_ctim.tv_sec != st.st_mtim.tv_sec || st.st_ctim.tv_nsec != st.st_mtim.tv_nsec;
    state.marked = changed_alone && !before(st.st_ctim, directory.started.seconds, directory.started.nanoseconds);
    if (state.marked) holder_name(directory, name.at, state.name);
    return 0;
}
