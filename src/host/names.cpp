// Existing names, found as DOS found them: a path is looked up component by component
// without regard to ASCII case, and directories are searched entry by entry. Both meet
// here, because a look-up inside a directory being searched is answered from the search.
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

std::vector<FindRecord*> open_searches;  // open directory searches, newest last

using SharedName = std::pair<std::uint64_t, std::string>;

// Orders shared names by their hash alone, so that a hash finds all the names that share it.
struct ByHash {
    bool operator()(const SharedName& a, std::uint64_t b) const { return a.first < b; }
    bool operator()(std::uint64_t a, const SharedName& b) const { return a < b.first; }
};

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

}  // namespace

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

int host_open_read(const char* path) {
    return with_case_blind(path, [](int at, const char* p) { return ::openat(at, p, O_RDONLY | O_CLOEXEC); });
}

FindRecord* host_find_first(const char* pattern) {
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
