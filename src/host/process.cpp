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
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

HostExitHook exit_hook = nullptr;   // called by host_exit before the process ends
// What a run ended on the spot still does (host_set_stop_work), and for whom.
HostStopWork stop_work = nullptr;
void* stop_context = nullptr;

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void host_set_exit_hook(HostExitHook hook) { exit_hook = hook; }

void host_set_stop_work(HostStopWork work, void* context) {
    stop_work = work;
    stop_context = context;
}

void host_exit(int code) {
    if (stop_work) std::exchange(stop_work, nullptr)(stop_context, code);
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

void host_thread_behind() {
    sched_param none{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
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
