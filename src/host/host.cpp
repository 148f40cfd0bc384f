// POSIX provision of the host services.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

extern char** environ;

// One directory search: the whole directory is read at find-first, so that the search
// can also answer case-blind lookups of its entries while they are being archived.
struct FindRecord {
    std::string key;                 // the directory as the caller names it, ending in '/'
    std::string real;                // the directory as it is on disk, ending in '/' (or empty for ".")
    std::vector<std::string> names;  // entries in the order the directory gives them
    std::vector<std::string> lower;  // the names with ASCII letters in lower case
    std::vector<int> by_name;        // indices of names, sorted by their lower-case form
    // Where each lower-case form starts in by_name, and how many names share it.
    std::unordered_map<std::string_view, std::pair<int, int>> by_lower;
    std::size_t current = 0;         // index of the current match
    DIR* directory = nullptr;        // kept open: lookups inside go relative to it
};

namespace {

HostExitHook exit_hook = nullptr;   // called by host_exit before the process ends
std::vector<FindRecord*> open_searches;  // open directory searches, newest last
int mask_at_start = -1;             // the file-creation mask before kofer first set it, once known
int mask_in_force = -1;             // the mask now, once known

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// A run of trailing slashes reduced to one, so that "dir//" and "dir/" name one directory.
std::string_view one_trailing_slash(std::string_view directory) {
    while (directory.size() > 1 && directory.back() == '/' && directory[directory.size() - 2] == '/')
        directory.remove_suffix(1);
    return directory;
}

// The directory part of a path as a search key: everything up to the last '/',
// ending in exactly one '/'. Empty for a bare name.
std::string directory_key(std::string_view directory) {
    std::string key(one_trailing_slash(directory));
    if (!key.empty() && key.back() != '/') key += '/';
    return key;
}

// Which entry of a search the name `base` reaches: the entry spelt exactly so, else
// the only entry equal to it ignoring case. -1 when none or several (and none exact).
int search_resolve(const FindRecord& search, std::string_view base) {
    static std::string key;  // the lower-case form of base; kept to spare an allocation per look-up
    key.assign(base);
    for (char& c : key) c = ascii_lower(c);
    auto it = search.by_lower.find(key);
    if (it == search.by_lower.end()) return -1;
    auto [first, count] = it->second;
    if (count == 1) return search.by_name[first];
    for (int i = first; i < first + count; ++i)
        if (search.names[search.by_name[i]] == base) return search.by_name[i];
    return -1;
}

// A directory being archived knows its entries: when an open search covers the
// directory of `whole`, its last component is looked up there, with no system call.
// 1: found (`search` and `index` name the entry); -1: the search has no such entry;
// 0: no search covers it. A bare name is an entry of the search of "." (the current
// directory).
int open_search_find(std::string_view whole, const FindRecord*& search, int& index) {
    if (open_searches.empty()) return 0;
    std::size_t slash = whole.rfind('/');
    std::string_view key = "./", base = whole;
    if (slash != std::string_view::npos) {
        key = one_trailing_slash(whole.substr(0, slash + 1));
        base = whole.substr(slash + 1);
    }
    for (auto it = open_searches.rbegin(); it != open_searches.rend(); ++it) {
        if ((*it)->key != key) continue;
        search = *it;
        index = search_resolve(*search, base);
        return index < 0 ? -1 : 1;
    }
    return 0;
}

// The same, giving the real spelling of the whole path.
int open_search_lookup(std::string_view whole, std::string& real) {
    const FindRecord* search = nullptr;
    int index = 0;
    int found = open_search_find(whole, search, index);
    if (found > 0) real = search->real + search->names[index];
    return found;
}

// Finds the real spelling of an existing path whose components may differ in case.
// Gives false (errno set) when a component is missing or ambiguous.
bool resolve_case(const char* path, std::string& out) {
    std::string_view whole(path);
    if (open_search_lookup(whole, out) > 0) return true;
    // Component by component: as given when it exists, else the one case-blind match.
    out.clear();
    std::size_t pos = 0;
    while (pos < whole.size() && whole[pos] == '/') out += whole[pos++];
    while (pos < whole.size()) {
        std::size_t end = whole.find('/', pos);
        if (end == std::string_view::npos) end = whole.size();
        std::string_view part = whole.substr(pos, end - pos);
        std::size_t base_length = out.size();
        out.append(part);
        struct stat st;
        if (::lstat(out.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            out.resize(base_length);
            DIR* dir = ::opendir(out.empty() ? "." : out.c_str());
            if (!dir) { errno = ENOENT; return false; }
            std::string match;
            int count = 0;
            while (dirent* d = ::readdir(dir)) {
                if (equal_ignoring_case(d->d_name, part)) { match = d->d_name; ++count; }
            }
            ::closedir(dir);
            if (count != 1) { errno = ENOENT; return false; }
            out += match;
        }
        while (end < whole.size() && whole[end] == '/') out += whole[end++];
        pos = end;
    }
    return true;
}

// A directory named with its trailing slashes dropped (a lone "/" stays), so that
// a subdirectory is found through its parent's open search, not component by component.
std::string directory_itself(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

// Runs `operation(directory, name)` on the path as given; when that finds nothing, on
// its real spelling. An entry of a directory being archived goes relative to that
// directory's open handle, so the system resolves one component, not the whole path.
template <typename Operation>
auto with_case_blind(const char* path, Operation operation) -> decltype(operation(AT_FDCWD, path)) {
    const FindRecord* search = nullptr;
    int index = 0;
    if (open_search_find(path, search, index) > 0)
        return operation(dirfd(search->directory), search->names[index].c_str());
    auto result = operation(AT_FDCWD, path);
    if (result >= 0 || errno != ENOENT) return result;
    std::string real;
    if (!resolve_case(path, real) || real == path) { errno = ENOENT; return result; }
    return operation(AT_FDCWD, real.c_str());
}

const char* const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Local time back to seconds since 1970: of a local time that occurs twice the earlier
// reading, of one that is skipped the reading by the offset before the change. Not
// mktime: with TZ unset it looks at the zone file again on every call, and which of
// two readings it picks depends on its earlier calls.
std::time_t local_to_time(std::tm tm) {
    std::time_t as_utc = timegm(&tm);
    std::time_t by_offset_before = 0, chosen = 0;
    bool found = false;
    for (std::time_t probe_at : {as_utc - 86400, as_utc + 86400}) {
        std::tm probe;
        host_local_time(probe_at, probe);
        std::time_t candidate = as_utc - probe.tm_gmtoff;
        if (probe_at < as_utc) by_offset_before = candidate;
        host_local_time(candidate, probe);
        if (candidate + probe.tm_gmtoff == as_utc && (!found || candidate < chosen)) {
            chosen = candidate;
            found = true;
        }
    }
    return found ? chosen : by_offset_before;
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
    std::fprintf(stderr, "%s: %s\n", text, std::strerror(saved));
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

int host_status(const char* path, FileStatus& status) {
    struct stat st;
    if (with_case_blind(path, [&](int at, const char* p) { return ::fstatat(at, p, &st, AT_SYMLINK_NOFOLLOW); }) != 0) return -1;
    unsigned type = st.st_mode & S_IFMT;
    switch (type) {
    case S_IFREG: type = type_regular; break;
    case S_IFDIR: type = type_directory; break;
    case S_IFCHR: type = type_char_device; break;
    case S_IFBLK: type = type_block_device; break;
    case S_IFIFO: type = type_fifo; break;
    default: break;  // links and sockets keep the host's own type bits
    }
    status = FileStatus{};
    status.dev = st.st_dev;
    status.ino = st.st_ino;
    status.mode = static_cast<std::uint16_t>(type | (st.st_mode & 07777));
    status.nlink = st.st_nlink;
    status.uid = static_cast<std::int32_t>(st.st_uid);
    status.gid = static_cast<std::int32_t>(st.st_gid);
    status.rdev = static_cast<std::uint32_t>(st.st_rdev);
    status.size = st.st_size;
    status.atime = st.st_atime;
    status.mtime = st.st_mtime;
    status.ctime = st.st_ctime;
    return 0;
}

// On POSIX the open that follows is itself the read-access test: it fails with the same
// error, and leaves no window between test and open. So no separate call is made.

int host_open_read(const char* path) {
    return with_case_blind(path, [](int at, const char* p) { return ::openat(at, p, O_RDONLY | O_CLOEXEC); });
}

int host_create_archive(const char* path) {
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

ssize_t host_read(int handle, void* buffer, std::size_t count) {
    ssize_t n;
    do n = ::read(handle, buffer, count); while (n < 0 && errno == EINTR);
    return n;
}

ssize_t host_write(int handle, const void* buffer, std::size_t count) {
    // A write is one request, as DOS made it; only interruption is retried.
    ssize_t n;
    do n = ::write(handle, buffer, count); while (n < 0 && errno == EINTR);
    return n;
}

int host_close(int handle) { return ::close(handle); }

std::int64_t host_skip(int handle, std::int64_t bytes) {
    return ::lseek(handle, static_cast<off_t>(bytes), SEEK_CUR);
}

std::int64_t host_seek(int handle, std::int64_t offset) {
    return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET);
}

int host_truncate(int handle, std::int64_t length) {
    int result;
    do result = ::ftruncate(handle, static_cast<off_t>(length)); while (result != 0 && errno == EINTR);
    return result;
}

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

int host_drop_tail(int handle, std::int64_t bytes) {
    off_t end = ::lseek(handle, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(handle, end - bytes) != 0) return -1;
    return ::lseek(handle, end - bytes, SEEK_SET) < 0 ? -1 : 0;
}

bool host_is_regular(int handle) {
    struct stat st;
    return ::fstat(handle, &st) == 0 && S_ISREG(st.st_mode);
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
    return 0x80 | (::isatty(handle) ? 0x03 : 0);
}


int host_read_key() {
    termios saved;
    bool terminal = ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(0, TCSANOW, &raw);
    }
    unsigned char key = 0;
    ssize_t n = host_read(0, &key, 1);
    if (terminal) ::tcsetattr(0, TCSANOW, &saved);
    return n == 1 ? key : -1;
}

FindRecord* host_find_first(const char* pattern, unsigned) {
    // The pattern is a directory followed by "/*.*"; "*.*" matches every name.
    std::string_view text(pattern);
    std::size_t slash = text.rfind('/');
    std::string directory(slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1));
    auto search = new FindRecord;
    search->key = directory_key(directory);
    if (directory.empty()) {
        search->real.clear();
    } else if (!resolve_case(directory_itself(directory).c_str(), search->real)) {
        delete search;
        return nullptr;
    }
    if (!search->real.empty() && search->real.back() != '/') search->real += '/';
    DIR* dir = ::opendir(search->real.empty() ? "." : search->real.c_str());
    if (!dir) {
        int saved = errno;
        delete search;
        errno = saved;
        return nullptr;
    }
    while (dirent* d = ::readdir(dir)) search->names.emplace_back(d->d_name);
    search->directory = dir;
    if (search->names.empty()) {
        ::closedir(dir);
        delete search;
        errno = ENOENT;
        return nullptr;
    }
    search->by_name.resize(search->names.size());
    search->lower.reserve(search->names.size());
    for (std::size_t i = 0; i < search->names.size(); ++i) {
        search->by_name[i] = int(i);
        search->lower.push_back(search->names[i]);
        for (char& c : search->lower.back()) c = ascii_lower(c);
    }
    std::sort(search->by_name.begin(), search->by_name.end(),
              [&](int a, int b) { return search->lower[a] < search->lower[b]; });
    search->by_lower.reserve(search->names.size());
    for (int i = 0; i < int(search->by_name.size()); ++i) {
        auto [it, added] = search->by_lower.try_emplace(search->lower[search->by_name[i]], i, 0);
        ++it->second.second;
    }
    open_searches.push_back(search);
    return search;
}

int host_find_next(FindRecord* search) {
    if (search->current + 1 >= search->names.size()) {
        errno = ENOENT;
        return -1;
    }
    ++search->current;
    return 0;
}

const char* host_find_name(const FindRecord* search) { return search->names[search->current].c_str(); }

bool host_find_reachable(const FindRecord* search) {
    return search_resolve(*search, search->lower[search->current]) == int(search->current);
}

void host_find_close(FindRecord* search) {
    if (!search) return;
    auto it = std::find(open_searches.begin(), open_searches.end(), search);
    if (it != open_searches.end()) open_searches.erase(it);
    if (search->directory) ::closedir(search->directory);
    delete search;
}

int host_current_drive() { return 2; }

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

std::int64_t host_time_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void host_local_time(std::int64_t seconds, std::tm& out) {
    static bool zone_settled = false;
    if (!zone_settled) {
        tzset();
        zone_settled = true;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    if (!localtime_r(&t, &out)) out = std::tm{};
}

void host_time_text(std::int64_t seconds, char (&text)[26]) {
    std::tm tm;
    host_local_time(seconds, tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s %s %02d %02d:%02d:%02d %04d\n",
                  weekday_names[(tm.tm_wday % 7 + 7) % 7], month_names[(tm.tm_mon % 12 + 12) % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    std::memcpy(text, buffer, 25);
    text[24] = '\n';
    text[25] = '\0';
}

std::int64_t host_local_to_time(const std::tm& local) { return local_to_time(local); }
