// Extracts a byte string as an archive into a fresh directory that already holds links
// (leading out, inside, dangling, looping), a hard link to a file outside and a FIFO, then
// checks that nothing was written outside it: the sentinel beside it and the file outside
// are unchanged, the scratch and outside directories hold nothing new, and every path
// that is no link resolves to a place inside.
// Opening the FIFO would hang the run, which the fuzzer reports as a timeout. The options
// byte picks the letters, the attributes, and the workers forced on.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "fuzz_support.h"

namespace {

constexpr char sentinel_text[] = "sentinel: must never change\n";
constexpr char outside_text[] = "outside: must never change\n";
std::string target_dir;  // where the current run extracts

std::string read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n < 0 ? "<error>" : std::string(buffer, std::size_t(n));
}

int check_inside(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_SL || type == FTW_SLN) {
        // A link is planted, or one that kofer made from an entry, possibly in place of a
        // planted one: it may lead anywhere, as a link from an archive may. What matters is
        // that nothing was written through one, which the checks outside the directory see.
        return 0;
    }
    char real[PATH_MAX];
    if (!realpath(path, real)) return 0;  // a dangling name points nowhere
    std::string resolved(real);
    if (resolved != target_dir && resolved.compare(0, target_dir.size() + 1, target_dir + "/") != 0) std::abort();
    return 0;
}

// Removes what the directory `at` holds, through handles rather than paths: names from
// the archive may nest deeper than a path can be spelt. Links are removed, not followed.
void empty_directory(int at) {
    DIR* directory = ::fdopendir(at);
    if (!directory) {
        ::close(at);
        return;
    }
    std::set<std::string> names;
    while (dirent* e = ::readdir(directory)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            ::fchmodat(at, name.c_str(), 0700, 0);
            int inner = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) empty_directory(inner);
            ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(at, name.c_str(), 0);
        }
    }
    ::closedir(directory);
}

void remove_tree(const std::string& path) {
    int at = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at >= 0) empty_directory(at);
    ::rmdir(path.c_str());
}

std::set<std::string> listing(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(directory.c_str())) {
        while (dirent* e = ::readdir(d)) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

void write_small(const std::string& path, const char* text, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text, size) < 0) std::abort();
    ::close(fd);
}

// What a run may meet in its directory: links of every kind, a hard link to the file
// outside, a FIFO.
void plant(const std::string& outside) {
    for (auto [name, target] : {std::pair<std::string, std::string>{"up", ".."}, {"out", "../outside"},
                                {"abs", outside}, {"target", "../outside/target"},
                                {"dangling", "../outside/missing"}, {"inner", "sub"}, {"sub/back", "../../x"},
                                {"loop", "loop"}, {"nowhere", "missing"}}) {
        std::string path = target_dir + "/" + name;
        if (::symlink(target.c_str(), path.c_str()) != 0) std::abort();
    }
    if (::link((outside + "/target").c_str(), (target_dir + "/hard").c_str()) != 0) std::abort();
    if (::mkfifo((target_dir + "/fifo").c_str(), 0644) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string sentinel = fuzz::scratch() + "/sentinel";
    if (read_small(sentinel) != sentinel_text) write_small(sentinel, sentinel_text, sizeof sentinel_text - 1);
    const std::string outside = fuzz::scratch() + "/outside";
    ::mkdir(outside.c_str(), 0755);
    const std::string outside_file = outside + "/target";
    if (read_small(outside_file) != outside_text) write_small(outside_file, outside_text, sizeof outside_text - 1);
    struct stat outside_before{};
    if (::stat(outside_file.c_str(), &outside_before) != 0) std::abort();
    std::uint8_t choice = size > 0 ? data[0] : 0;
    std::string letters = "-x";
    if (choice & 1) letters += 'v';
    if (choice & 2) letters += 'i';
    if (choice & 4) letters += 'q';
    if (choice & 8) letters += 'k';
    if (choice & 16) letters += 'm';
    if (choice & 32) letters += 'p';
    std::string archive = fuzz::write_archive(data + (size > 0), size - (size > 0));

    char real[PATH_MAX];
    target_dir = fuzz::scratch() + "/x";
    ::mkdir(target_dir.c_str(), 0755);
    if (!realpath(target_dir.c_str(), real)) std::abort();
    target_dir = real;
    if (::mkdir((target_dir + "/sub").c_str(), 0755) != 0) std::abort();
    plant(outside);
    auto before = listing(fuzz::scratch());
    auto outside_names = listing(outside);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || ::chdir(target_dir.c_str()) != 0) std::abort();
    std::vector<std::string> words{letters, "-f", archive};
    // The attributes an archive holds, every namespace of them, restored too.
    if (choice & 64) words.insert(words.end(), {"--xattrs", "--xattrs-include=*", "--acls", "--selinux"});
    // Files written by workers from the first one on, each held to the same rules.
    if (choice & 128)
        ::setenv("KOFER_THREADS", "4", 1);
    else
        ::unsetenv("KOFER_THREADS");
    int code = fuzz::run_kofer(words);
    if (::chdir(cwd) != 0) std::abort();
    if (::llistxattr(outside_file.c_str(), nullptr, 0) > 0 || ::llistxattr(sentinel.c_str(), nullptr, 0) > 0) std::abort();

    if (code != 0 && code != 3 && code != 4) std::abort();
    if (read_small(sentinel) != sentinel_text) std::abort();
    if (listing(fuzz::scratch()) != before || listing(outside) != outside_names) std::abort();
    struct stat outside_after{};
    if (read_small(outside_file) != outside_text || ::stat(outside_file.c_str(), &outside_after) != 0 ||
        outside_after.st_mtim.tv_sec != outside_before.st_mtim.tv_sec ||
        outside_after.st_mtim.tv_nsec != outside_before.st_mtim.tv_nsec ||
        (outside_after.st_mode & 07777) != (outside_before.st_mode & 07777))
        std::abort();
    nftw(target_dir.c_str(), check_inside, 16, FTW_PHYS);
    remove_tree(target_dir);
    return 0;
}
