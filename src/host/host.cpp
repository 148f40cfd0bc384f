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
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

// One directory search. The directory is read twice: once at find-first for a hash of every
// entry's lower-case name, which answers the case-blind questions about its entries while they
// are archived, then entry by entry as the search goes on, through the stream's own buffer.
// Names are kept only where lower-case forms share a hash, so a directory costs 8 bytes an entry.
struct FindRecord {
    std::string key;                     // the directory as the caller names it, ending in '/'
    std::string real;                    // the directory as it is on disk, ending in '/' (or empty for ".")
    std::vector<std::uint64_t> hashes;   // hash of each entry's lower-case name, sorted
    // The entries whose hash another entry shares, with that hash, sorted by it: two spellings
    // of one lower-case name, or (rarely) two names whose hashes meet.
    std::vector<std::pair<std::uint64_t, std::string>> shared;
    std::string name;                    // the current match, as the directory gives it
    mutable std::string found;           // the entry found by the last look-up of another name
    DIR* directory = nullptr;            // kept open: lookups inside go relative to it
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

// Hash of a name's lower-case form (FNV-1a, then mixed so that the high bits vary too).
std::uint64_t lower_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

using SharedName = std::pair<std::uint64_t, std::string>;

// Orders shared names by their hash alone, so that a hash finds all the names that share it.
struct ByHash {
    bool operator()(const SharedName& a, std::uint64_t b) const { return a.first < b; }
    bool operator()(std::uint64_t a, const SharedName& b) const { return a < b.first; }
};

// Find-first's reading of the directory: the sorted hashes, the names whose hash is repeated
// (one more reading, only when some are), then the first entry. False, with errno ENOENT, when
// the directory gives no entry at all.
bool search_take_names(FindRecord& search) {
    while (dirent* d = ::readdir(search.directory)) search.hashes.push_back(lower_hash(d->d_name));
    std::sort(search.hashes.begin(), search.hashes.end());
    std::vector<std::uint64_t> repeated;
    for (std::size_t i = 1; i < search.hashes.size(); ++i) {
        if (search.hashes[i] == search.hashes[i - 1] && (repeated.empty() || repeated.back() != search.hashes[i]))
            repeated.push_back(search.hashes[i]);
    }
    if (!repeated.empty()) {
        ::rewinddir(search.directory);
        while (dirent* d = ::readdir(search.directory)) {
            std::uint64_t hash = lower_hash(d->d_name);
            if (std::binary_search(repeated.begin(), repeated.end(), hash)) search.shared.emplace_back(hash, d->d_name);
        }
        std::sort(search.shared.begin(), search.shared.end());
    }
    ::rewinddir(search.directory);
    dirent* first = search.hashes.empty() ? nullptr : ::readdir(search.directory);
    if (!first) {
        errno = ENOENT;
        return false;
    }
    search.name = first->d_name;
    return true;
}

// Reads the directory again, through a stream of its own, for the one entry equal to `base`
// ignoring case. Taken only for a name that is not the current match, which creation never
// asks for; the search's own stream keeps its place.
const std::string* search_reread(const FindRecord& search, std::string_view base) {
    int handle = ::openat(dirfd(search.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* again = handle >= 0 ? ::fdopendir(handle) : nullptr;
    if (!again) {
        if (handle >= 0) ::close(handle);
        return nullptr;
    }
    bool found = false;
    while (dirent* d = ::readdir(again)) {
        if (equal_ignoring_case(d->d_name, base)) {
            search.found = d->d_name;
            found = true;
            break;
        }
    }
    ::closedir(again);
    return found ? &search.found : nullptr;
}

// Which entry of a search the name `base` reaches: the entry spelt exactly so, else the only
// entry equal to it ignoring case. None when none or several (and none exact). The real
// name given stays valid until the search moves on or is asked again.
const std::string* search_resolve(const FindRecord& search, std::string_view base) {
    if (base == search.name) return &search.name;
    std::uint64_t hash = lower_hash(base);
    auto [first, last] = std::equal_range(search.shared.begin(), search.shared.end(), hash, ByHash{});
    if (first != last) {
        const std::string* match = nullptr;
        int matches = 0;
        for (auto it = first; it != last; ++it) {
            if (it->second == base) return &it->second;
            if (equal_ignoring_case(it->second, base)) {
                match = &it->second;
                ++matches;
            }
        }
        return matches == 1 ? match : nullptr;
    }
    // No other entry shares this hash: the current match, when it equals base, is the only one.
    if (equal_ignoring_case(search.name, base)) return &search.name;
    if (!std::binary_search(search.hashes.begin(), search.hashes.end(), hash)) return nullptr;
    return search_reread(search, base);
}

// A directory being archived knows its entries: when an open search covers the
// directory of `whole`, its last component is looked up there, with no system call.
// 1: found (`search` and `name` give the entry); -1: the search has no such entry;
// 0: no search covers it. A bare name is an entry of the search of "." (the current
// directory).
int open_search_find(std::string_view whole, const FindRecord*& search, const std::string*& name) {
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
        name = search_resolve(*search, base);
        return name ? 1 : -1;
    }
    return 0;
}

// The same, giving the real spelling of the whole path.
int open_search_lookup(std::string_view whole, std::string& real) {
    const FindRecord* search = nullptr;
    const std::string* name = nullptr;
    int found = open_search_find(whole, search, name);
    if (found > 0) real = search->real + *name;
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
    const std::string* name = nullptr;
    if (open_search_find(path, search, name) > 0) return operation(dirfd(search->directory), name->c_str());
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

std::int64_t host_widen_pipe(int handle) {
    // As much as an unprivileged process may ask for; a refusal leaves the pipe as it was.
    constexpr int widest = 1 << 20;
    ::fcntl(handle, F_SETPIPE_SZ, widest);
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
    static const bool privileged = ::geteuid() == 0;
    static const bool descriptors_named = ::access("/proc/self/fd", X_OK) == 0;
    if (!descriptors_named) return false;
    if (privileged) return true;
    std::string name = "/proc/self/fd/" + std::to_string(handle);
    return ::faccessat(AT_FDCWD, name.c_str(), R_OK, AT_EACCESS) == 0;
}

int host_read_back(int handle, char* into, std::int64_t bytes) {
    off_t end = ::lseek(handle, 0, SEEK_CUR);
    if (end < bytes) return -1;
    int reader = handle;
    std::int64_t got = 0;
    while (got < bytes) {
        ssize_t n = ::pread(reader, into + got, std::size_t(bytes - got), end - bytes + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EBADF && reader == handle) {
            // Open for writing only: the same file again, for reading.
            std::string name = "/proc/self/fd/" + std::to_string(handle);
            reader = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (reader < 0) return -1;
            continue;
        }
        if (n <= 0) break;
        got += n;
    }
    int error = errno;
    if (reader != handle) ::close(reader);
    errno = error;
    return got == bytes ? 0 : -1;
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
    search->directory = dir;
    if (!search_take_names(*search)) {
        int saved = errno;
        ::closedir(dir);
        delete search;
        errno = saved;
        return nullptr;
    }
    open_searches.push_back(search);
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

bool host_find_reachable(const FindRecord* search) {
    // A look-up by the lower-case name must come back to this entry.
    std::string lower = search->name;
    for (char& c : lower) c = ascii_lower(c);
    const std::string* reached = search_resolve(*search, lower);
    return reached && *reached == search->name;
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
