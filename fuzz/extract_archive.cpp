// Extracts a byte string as an archive into a fresh directory, then checks that nothing
// was written outside it: the sentinel beside it is unchanged, the scratch directory holds
// nothing new, and every path made inside resolves to a place inside.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"

namespace {

constexpr char sentinel_text[] = "sentinel: must never change\n";
std::string target_dir;  // where the current run extracts

std::string read_small(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n < 0 ? "<error>" : std::string(buffer, std::size_t(n));
}

int check_inside(const char* path, const struct stat*, int, FTW*) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return 0;  // a dangling name points nowhere
    std::string resolved(real);
    if (resolved != target_dir && resolved.compare(0, target_dir.size() + 1, target_dir + "/") != 0) std::abort();
    return 0;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) {
    ::chmod(path, 0700);
    ::remove(path);
    return 0;
}

std::set<std::string> scratch_listing() {
    std::set<std::string> names;
    if (DIR* d = ::opendir(fuzz::scratch().c_str())) {
        while (dirent* e = ::readdir(d)) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::init();
    const std::string sentinel = fuzz::scratch() + "/sentinel";
    if (read_small(sentinel) != sentinel_text) {
        int fd = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, sentinel_text, sizeof sentinel_text - 1) < 0) std::abort();
        ::close(fd);
    }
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
    auto before = scratch_listing();
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || ::chdir(target_dir.c_str()) != 0) std::abort();
    int code = fuzz::run_kofer({letters, "-f", archive});
    if (::chdir(cwd) != 0) std::abort();

    if (code != 0 && code != 3 && code != 4) std::abort();
    if (read_small(sentinel) != sentinel_text) std::abort();
    if (scratch_listing() != before) std::abort();
    nftw(target_dir.c_str(), check_inside, 16, FTW_PHYS);
    nftw(target_dir.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
    return 0;
}
