// Open files: reading and writing, positions and lengths, the copies the system makes
// between files and pipes, and the device word of a handle.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Thin wrappers over Linux descriptor calls, which report failure by a negative result or, in the
// bulk copies, by a short count. Reads, writes, copies and seeks work at the handle's own file
// position, so their order matters: reading back and dropping a tail both count backwards from
// wherever the last call left it. Pipes are made and widened here, then filled or emptied by the
// splicing copy. The archive is opened write-only, which is why reading back may need a second
// descriptor.
int host_create_archive(const char* path, bool create) {
    return ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
}

int host_open_in_place(const char* path, bool create) {
    return ::open(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
}

int host_reopen_read(int handle) { return ::open(HandleName(handle).text, O_RDONLY | O_CLOEXEC); }

namespace {

FileKind kind_of(const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: return FileKind::regular;
    case S_IFDIR: return FileKind::directory;
    case S_IFBLK: return FileKind::block_device;
    case S_IFCHR: return FileKind::character_device;
    case S_IFIFO: return FileKind::pipe;
    default: return FileKind::socket;
    }
}

// Whether a read that was told to wait (EAGAIN) is worth again with the handle made
// blocking: only for a regular file. A pipe or terminal made non-blocking by whoever handed
// it over is left as it was given.
bool made_blocking(int handle) {
    struct stat st;
    int flags = ::fstat(handle, &st) == 0 && S_ISREG(st.st_mode) ? ::fcntl(handle, F_GETFL) : -1;
    if (flags >= 0 && (flags & O_NONBLOCK) != 0 && ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK) == 0) return true;
    errno = EAGAIN;
    return false;
}

}  // namespace

FileKind host_handle_kind(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 ? kind_of(st) : FileKind::none;
}

FileKind host_path_kind(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? kind_of(st) : FileKind::none;
}

ssize_t host_read(int handle, void* buffer, std::size_t count) {
    ssize_t n;
    do n = ::read(handle, buffer, count);
    while (n < 0 && (errno == EINTR || (errno == EAGAIN && made_blocking(handle))));
    return n;
}

ssize_t host_read_at(int handle, void* buffer, std::size_t count, std::int64_t offset) {
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(handle, static_cast<char*>(buffer) + got, count - got, off_t(offset) + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

ssize_t host_write(int handle, const void* buffer, std::size_t count) {
    // A write is one request, as DOS made it; only interruption is retried.
    ssize_t n;
    do n = ::write(handle, buffer, count); while (n < 0 && errno == EINTR);
    return n;
}

// Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
// one newly opened under the same number.
int host_close(int handle) { return ::close(handle); }

std::int64_t host_skip(int handle, std::int64_t bytes) {
    return ::lseek(handle, static_cast<off_t>(bytes), SEEK_CUR);
}

std::int64_t host_seek(int handle, std::int64_t offset) {
    return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET);
}

std::int64_t host_seek_data(int handle, std::int64_t from) { return ::lseek(handle, off_t(from), SEEK_DATA); }

std::int64_t host_seek_hole(int handle, std::int64_t from) { return ::lseek(handle, off_t(from), SEEK_HOLE); }

int host_truncate(int handle, std::int64_t length) {
    int result;
    do result = ::ftruncate(handle, static_cast<off_t>(length)); while (result != 0 && errno == EINTR);
    return result;
}

void host_read_soon(int handle, std::int64_t bytes) { ::posix_fadvise(handle, 0, off_t(bytes), POSIX_FADV_WILLNEED); }

// With no offset given, the position of `in` advances by what was sent. The count returned may
// fall short at end of input or on an error, and a caller can carry on from there.
std::int64_t host_send(int out, int in, std::int64_t bytes) {
    constexpr std::int64_t largest_request = 1 << 30;
    std::int64_t done = 0;
    while (done < bytes) {
        ssize_t n = ::sendfile(out, in, nullptr, std::size_t(std::min(bytes - done, largest_request)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

std::int64_t host_widen_pipe(int handle) {
    // As much as an unprivileged process may ask for; a refusal leaves the pipe as it was.
    constexpr int widest = 1 << 20;
    ::fcntl(handle, F_SETPIPE_SZ, widest);
    // Asked afresh, since the system may round the size or refuse it; the result is the capacity
    // in force.
    return ::fcntl(handle, F_GETPIPE_SZ);
}

std::int64_t host_make_pipe(int& read_end, int& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    read_end = ends[0];
    write_end = ends[1];
    return host_widen_pipe(write_end);
}

std::int64_t host_pipe_ready(int handle) {
    int ready = 0;
    return ::ioctl(handle, FIONREAD, &ready) == 0 ? ready : 0;
}

// One of the two handles must be a pipe, otherwise the first request fails and the result is 0.
std::int64_t host_splice(int out, int in, std::int64_t bytes) {
    constexpr std::int64_t largest_request = 1 << 30;
    std::int64_t done = 0;
    while (done < bytes) {
        ssize_t n = ::splice(in, nullptr, out, nullptr, std::size_t(std::min(bytes - done, largest_request)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

bool host_readable_back(int handle) {
    // Through the handle itself or, for a handle open for writing only, through its name
    // under /proc, which takes read permission.
    static const bool descriptors_named = ::access("/proc/self/fd", X_OK) == 0;
    if (!descriptors_named) return false;
    if (host_superuser()) return true;
    // AT_EACCESS tests the effective ids, the ones a later open is judged by.
    return ::faccessat(AT_FDCWD, HandleName(handle).text, R_OK, AT_EACCESS) == 0;
}

int host_read_back(int handle, char* into, std::int64_t bytes) {
    off_t end = ::lseek(handle, 0, SEEK_CUR);
    if (end < bytes) return -1;
    int reader = handle;
    std::int64_t got = 0;
    while (got < bytes) {
        // Leaves the file position alone, so writing can continue at `end`. With end 1000, bytes
        // 100 and got 40, it asks for 60 bytes at offset 940.
        ssize_t n = ::pread(reader, into + got, std::size_t(bytes - got), end - bytes + got);
        if (n < 0 && errno == EINTR) continue;
        // Tried once only: after the switch `reader` differs from `handle`, so another EBADF ends
        // the loop.
        if (n < 0 && errno == EBADF && reader == handle) {
            // Open for writing only: the same file again, for reading.
            reader = ::open(HandleName(handle).text, O_RDONLY | O_CLOEXEC);
            if (reader < 0) return -1;
            continue;
        }
        if (n <= 0) break;
        got += n;
    }
    // Closing the second descriptor could overwrite the errno of the read.
    int error = errno;
    if (reader != handle) ::close(reader);
    errno = error;
    return got == bytes ? 0 : -1;
}

int host_drop_tail(int handle, std::int64_t bytes) {
    off_t end = ::lseek(handle, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(handle, end - bytes) != 0) return -1;
    // Truncation does not move the position; without this seek the next write would leave a gap of
    // zeros.
    return ::lseek(handle, end - bytes, SEEK_SET) < 0 ? -1 : 0;
}

bool host_is_stream(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool host_file_identity(int handle, dev_t& dev, ino_t& ino) {
    struct stat st;
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

std::int64_t host_file_length(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

int host_device_info(int handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0) return -1;
    if (!S_ISCHR(st.st_mode)) return 0;
    // A terminal gives 0x83, another character device such as /dev/null 0x80.
    return 0x80 | (::isatty(handle) ? 0x03 : 0);
}

bool host_is_device(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

int host_read_key() {
    termios saved;
    bool terminal = ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        // Without ISIG, Ctrl-C arrives as byte 3 rather than as a signal, so the saved settings
        // still get restored below.
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char key = 0;
    ssize_t n = host_read(0, &key, 1);
    if (terminal) ::tcsetattr(0, TCSANOW, &saved);
    // The key is unsigned, so byte 0xFF returns 255 and stays distinct from -1.
    return n == 1 ? key : -1;
}

int host_current_drive() { return 2; }
