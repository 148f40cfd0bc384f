// The progress line. The archive buffer's watch counts the bytes (run/watch.cpp); a thread
// of this file reads the count and redraws. Standard error, and standard output when it is
// a terminal, are replaced by streams that clear the line before they write, so that no
// message or listing line is drawn over it.
#include "run/progress.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"
#include "run/watch.h"

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);  // ten times a second at most
constexpr char clear_line[] = "\r\033[K";

// The progress at work, for the end of the process: a run ended by host_exit clears it too.
Progress* active = nullptr;

void write_all(int handle, const char* data, std::size_t count) {
    while (count > 0) {
        ssize_t n = host_write(handle, data, count);
        if (n <= 0) return;
        data += n;
        count -= std::size_t(n);
    }
}

// A standard stream that takes the line away before it writes.
struct Clearing {
    Progress* progress;
    int handle;
};

ssize_t clearing_write(void* cookie, const char* data, std::size_t count) {
    auto& c = *static_cast<Clearing*>(cookie);
    std::lock_guard guard(c.progress->lock);
    if (c.progress->shown) {
        write_all(2, clear_line, sizeof clear_line - 1);
        c.progress->shown = false;
    }
    ssize_t written = 0;
    while (std::size_t(written) < count) {
        ssize_t n = host_write(c.handle, data + written, count - std::size_t(written));
        if (n <= 0) return written > 0 ? written : -1;
        written += n;
    }
    if (count > 0) c.progress->mid_line = data[count - 1] != '\n';
    return written;
}

std::FILE* clearing_stream(Progress& p, int handle) {
    static Clearing cookies[3];  // one per standard stream, for the life of the process
    cookies[handle] = Clearing{&p, handle};
    cookie_io_functions_t functions{nullptr, clearing_write, nullptr, nullptr};
    std::FILE* stream = fopencookie(&cookies[handle], "w", functions);
    if (stream) std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    return stream;
}

int screen_columns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void duration_text(double seconds, char (&text)[32]) {
    long s = long(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
}

// "12MiB  45MiB/s", and with a known whole "  37%  0:12 left".
std::string line_text(Progress& p) {
    std::int64_t done = p.watch->shown_bytes.load(std::memory_order_relaxed);
    double seconds = std::max(double(watch_clock() - p.watch->started) / 1e9, 1e-3);
    char size[32], rate[32];
    human_size(double(done), size);
    human_size(double(done) / seconds, rate);
    std::string text = std::string(size) + "  " + rate + "/s";
    // How far, of how much: the archive file's offset of its length, or the bytes written of
    // the trees' size.
    std::int64_t at = done, whole = p.total.load();
    if (int file = p.file.load(); file >= 0) {
        at = host_skip(file, 0);
        whole = p.file_length;
    }
    if (whole > 0 && at > 0) {
        double fraction = std::min(double(at) / double(whole), 0.99);
        char left[32], percent[48];
        duration_text(seconds * (1 - fraction) / fraction, left);
        std::snprintf(percent, sizeof percent, "  %d%%  %s left", int(fraction * 100), left);
        text += percent;
    }
    std::size_t room = std::size_t(std::max(screen_columns() - 1, 10));
    if (text.size() > room) text.resize(room);
    return text;
}

void draw(Progress& p) {
    std::string text = std::string("\r") + line_text(p) + "\033[K";
    std::lock_guard guard(p.lock);
    if (p.mid_line) return;
    write_all(2, text.data(), text.size());
    p.shown = true;
}

void drawer_run(Progress& p) {
    std::unique_lock guard(p.lock);
    for (;;) {
        if (p.wake.wait_for(guard, redraw_interval, [&] { return p.stopping; })) return;
        guard.unlock();
        draw(p);
        guard.lock();
    }
}

void sizer_run(Progress& p) {
    std::int64_t bytes = 1024;  // the end mark, about
    for (const auto& [handle, name] : p.trees) {
        if (p.sizing_stopped.load()) return;
        bytes += host_tree_bytes(handle, name.c_str(), p.sizing_stopped);
    }
    if (!p.sizing_stopped.load()) p.total.store(bytes);
}

void progress_at_exit() {
    if (active) progress_stop(*active);
}

}  // namespace

void progress_start(Progress& p, RunWatch& watch, std::vector<std::pair<int, std::string>> trees) {
    p.trees = std::move(trees);
    if (!::isatty(2)) {
        for (auto& tree : p.trees) host_close(tree.first);
        p.trees.clear();
        return;
    }
    p.watch = &watch;
    watch.progress = &p;
    std::fflush(stdout);
    std::fflush(stderr);
    p.plain_err = stderr;
    if (std::FILE* stream = clearing_stream(p, 2)) stderr = stream;
    if (::isatty(1)) {
        p.plain_out = stdout;
        if (std::FILE* stream = clearing_stream(p, 1)) stdout = stream;
    }
    static bool registered = false;
    if (!registered) registered = std::atexit(progress_at_exit) == 0;
    active = &p;
    if (!p.trees.empty()) p.sizer = std::thread(sizer_run, std::ref(p));
    p.drawer = std::thread(drawer_run, std::ref(p));
}

void progress_archive_file(Progress& p, int handle) {
    if (!p.watch) return;
    struct stat st;
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    // A handle of its own, on the same open file: its offset moves with the archive's.
    int own = ::dup(handle);
    if (own < 0) return;
    p.file_length = st.st_size;
    p.file.store(own);
}

void progress_stop(Progress& p) {
    if (!p.watch) return;
    active = nullptr;
    {
        std::lock_guard guard(p.lock);
        p.stopping = true;
        p.wake.notify_all();
    }
    if (p.drawer.joinable()) p.drawer.join();
    p.sizing_stopped.store(true);
    if (p.sizer.joinable()) p.sizer.join();
    for (auto& tree : p.trees) host_close(tree.first);
    p.trees.clear();
    std::fflush(stdout);
    std::fflush(stderr);
    {
        std::lock_guard guard(p.lock);
        if (p.shown) write_all(2, clear_line, sizeof clear_line - 1);
        p.shown = false;
    }
    if (p.plain_out) std::fclose(std::exchange(stdout, p.plain_out));
    if (p.plain_err) std::fclose(std::exchange(stderr, p.plain_err));
    p.plain_out = p.plain_err = nullptr;
    if (int file = p.file.exchange(-1); file >= 0) host_close(file);
    p.watch->progress = nullptr;
    p.watch = nullptr;
}
