#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/driver.h"
#include "host/host.h"

namespace fuzz {

namespace {

struct Exit {
    int code;
};

std::string scratch_dir;  // per-process directory for the archive file and extractions

[[noreturn]] void throw_exit(int code) { throw Exit{code}; }

// The file-creation mask a run may have cleared (-p), given back.
void mask_restore() { host_set_mask(022); }

}  // namespace

void init() {
    static bool done = false;
    if (done) return;
    done = true;
    host_set_exit_hook(throw_exit);
    unsetenv("TAPE");
    setenv("TZ", "UTC", 1);
    char pattern[] = "/tmp/kofer-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    scratch_dir = pattern;
}

const std::string& scratch() { return scratch_dir; }

std::string write_archive(const std::uint8_t* data, std::size_t size) {
    std::string path = scratch_dir + "/input.tar";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += std::size_t(n);
    }
    ::close(fd);
    return path;
}

// The descriptors the process holds.
std::set<int> open_descriptors() {
    std::set<int> held;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') held.insert(std::atoi(e->d_name));
        held.erase(::dirfd(d));
        ::closedir(d);
    }
    return held;
}

int run_kofer(const std::vector<std::string>& args) {
    mask_restore();
    const std::set<int> held_before = open_descriptors();
    std::vector<std::string> words{"kofer"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char* environment[] = {nullptr};
    int code = -1;
    try {
        kofer_main(int(words.size()), argv.data(), environment);
    } catch (const Exit& e) {
        code = e.code;
    }
    std::fflush(stdout);
    mask_restore();
    // Every run gives back every descriptor it took, one that ended the program too: the
    // values that opened them close them as the run unwinds.
    for (int fd : open_descriptors())
        if (!held_before.count(fd)) std::abort();
    return code;
}

}  // namespace fuzz
