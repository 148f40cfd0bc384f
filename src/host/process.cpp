// The process: its end and exit code, its standard streams and diagnostics, its start-up,
// and the transfer program it runs.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

HostExitHook exit_hook = nullptr;   // called by host_exit before the process ends

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether one of the 8 or 16 bytes at `bytes` is a control character: a byte below 0x20,
// or one that equals 0x7F (bytes of 0x80 and above are none).
bool has_control_8(const char* bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    std::uint64_t del = word ^ (0x7F * ones);
    return (((word - 0x20 * ones) & ~word) | ((del - ones) & ~del)) & tops;
}

using Lanes = unsigned char __attribute__((vector_size(16)));
bool has_control_16(const char* bytes) {
    Lanes lanes;
    std::memcpy(&lanes, bytes, sizeof lanes);
    auto hits = (lanes < 0x20) | (lanes == 0x7F);
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The escaped text of a name whose first control character is at `first`.
[[gnu::noinline]] const char* escaped(std::string_view name, std::size_t first, std::string& room) {
    static constexpr char letters[] = "\0\0\0\0\0\0\0abtnvfr";  // by code, 7 to 13
    room.assign(name.substr(0, first));
    for (char byte : name.substr(first)) {
        auto c = static_cast<unsigned char>(byte);
        if (!is_control(c)) {
            room += char(c);
        } else if (c >= 7 && c <= 13) {
            room += '\\';
            room += letters[c];
        } else {
            char octal[5] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), '\0'};
            room += octal;
        }
    }
    return room.c_str();
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void host_set_exit_hook(HostExitHook hook) { exit_hook = hook; }

void host_exit(int code) {
    // Output that could not be written (a full disk, a closed reader) is a failure too.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && (code == 0 || code == 4)) {
        std::fprintf(stderr, "kofer: error writing standard output: %s\n", std::strerror(errno));
        code = 3;
    }
    std::fflush(stderr);
    if (exit_hook) exit_hook(code);
    std::exit(code);
}

unsigned host_usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

long host_open_files_most() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return long(limit.rlim_cur);
}

void host_setup_streams() {
    static char output_buffer[1 << 16];
    static bool done = false;  // a stream's buffering is set before its first use, once
    if (done) return;
    done = true;
    if (::isatty(1))
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    else
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

void host_diag(const char* format, ...) {
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void host_error_report(const char* text) {
    int saved = errno;
    std::fflush(stdout);
    std::string room;
    std::fprintf(stderr, "%s: %s\n", host_shown(text, room), std::strerror(saved));
    errno = saved;
}

const char* host_shown(std::string_view name, std::string& room) {
    if (host_quoting() != HostQuoting::kofer) [[unlikely]]
        return host_quoted(name, room);
    // Every listed name passes here, so a name without control characters is told as such
    // 16 or 8 bytes at a time (the last ones overlapping those before them).
    const char* bytes = name.data();
    std::size_t size = name.size(), first = 0;
    if (size >= 16) {
        while (first + 16 < size && !has_control_16(bytes + first)) first += 16;
        if (first + 16 >= size && !has_control_16(bytes + size - 16)) return bytes;
    } else if (size >= 8) {
        if (!has_control_8(bytes) && !has_control_8(bytes + size - 8)) return bytes;
    }
    while (first < size && !is_control(static_cast<unsigned char>(bytes[first]))) ++first;
    return first == size ? bytes : escaped(name, first, room);
}

void host_start() {
    // A closed standard stream would be the lowest free descriptor: the archive opened
    // next would take its place and receive the diagnostics or the -v lines. The open
    // takes the lowest free one, so the closed streams are filled in order. Should even
    // /dev/null be missing, a handle that neither reads nor writes holds the place.
    for (int handle = 0; handle <= 2; ++handle) {
        if (::fcntl(handle, F_GETFD) >= 0 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) < 0) ::open("/", O_PATH);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

int host_run_program(const char* name, const char* argument1, const char* argument2) {
    // Along PATH only: the current directory (often the tree being archived) is searched
    // only where PATH names it, by "." or an empty entry, as execvp does.
    const char* path = std::getenv("PATH");
    std::vector<std::string> directories;
    std::string_view rest(path ? path : "/bin:/usr/bin");
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        directories.emplace_back(dir.empty() ? "." : dir);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    for (const std::string& dir : directories) {
        for (const char* suffix : {"", ".COM", ".EXE"}) {
            std::string candidate = dir + "/" + name + suffix;
            if (!is_executable_file(candidate)) continue;
            std::fflush(stdout);
            std::fflush(stderr);
            char* argv[] = {candidate.data(), const_cast<char*>(argument1), const_cast<char*>(argument2), nullptr};
            // The program starts with SIGXFSZ as the system gives it, not ignored as here.
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGXFSZ);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            pid_t child;
            int started = ::posix_spawn(&child, candidate.c_str(), nullptr, &attributes, argv, environ);
            posix_spawnattr_destroy(&attributes);
            if (started != 0) return -1;
            int status;
            while (::waitpid(child, &status, 0) < 0) {
                if (errno != EINTR) return -1;
            }
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return (WIFSIGNALED(status) ? (WTERMSIG(status) & 0xFF) : 0xFF) << 8 | 0x100;
        }
    }
    return -1;
}

int host_change_directory(const char* path) { return ::chdir(path); }

int host_open_directory(int at, const char* path) {
    return ::openat(at < 0 ? AT_FDCWD : at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int host_enter_directory(int handle) { return ::fchdir(handle); }

bool host_current_directory(std::string& path) {
    char* here = ::getcwd(nullptr, 0);
    if (!here) return false;
    path.assign(here);
    std::free(here);
    return true;
}

void out_of_core() {
    host_diag("Out of core\n");
    host_exit(exit_usage);
}
