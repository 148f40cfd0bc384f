// The watch over the archive's blocks: checkpoints and their actions, totals, and the count
// of the progress line. The buffer calls it once a block (or once a stretch passed by a
// seek), so what it does between checkpoints is a sum and a comparison.
#include "run/watch.h"

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/host.h"
#include "run/progress.h"

namespace {

// The signal of --totals=SIGNAL has come: the next block prints the totals. A signal's
// handler can only leave a word, so this one is the program's.
volatile std::sig_atomic_t totals_asked = 0;

void totals_signalled(int) { totals_asked = 1; }

double seconds_since(const RunWatch& w) { return double(watch_clock() - w.started) / 1e9; }

// "W: 10240 (10KiB, 61MiB/s)", or with `words` ("read,wrote") the word of the operation.
std::string totals_text(const RunWatch& w, std::string_view words) {
    char size[32], rate[32];
    human_size(double(w.bytes), size);
    human_size(double(w.bytes) / std::max(seconds_since(w), 1e-6), rate);
    std::string label = w.writing ? "W" : "R";
    if (!words.empty()) {
        std::size_t comma = words.find(',');
        std::string_view read = words.substr(0, comma);
        std::string_view wrote = comma == std::string_view::npos ? read : words.substr(comma + 1);
        label = w.writing ? wrote.substr(0, wrote.find(',')) : read;
    }
    char text[128];
    std::snprintf(text, sizeof text, "%s: %lld (%s, %s/s)", label.c_str(), static_cast<long long>(w.bytes), size, rate);
    return text;
}

int screen_width() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    int width = columns ? std::atoi(columns) : 0;
    return width > 0 ? width : 80;
}

// The text of echo=TEXT and ttyout=TEXT with its escapes: %s the operation, %u the
// checkpoint's number, %T the totals (%{read,wrote}T with words), %d the seconds since the
// start, %{FORMAT}t the time now by strftime, %* blanks to the end of the screen's line,
// %c the line GNU tar makes of them, %% a '%'.
std::string checkpoint_text(const RunWatch& w, std::string_view format) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        std::string_view argument;
        std::size_t percent = i, at = i + 1;
        if (format[at] == '{') {
            std::size_t close = format.find('}', at);
            if (close == std::string_view::npos || close + 1 == format.size()) {
                out += format.substr(i);
                break;
            }
            argument = format.substr(at + 1, close - at - 1);
            at = close + 1;
        }
        char letter = format[at];
        i = at;
        char number[32];
        switch (letter) {
        case 's': out += w.writing ? "write" : "read"; break;
        case 'u':
            std::snprintf(number, sizeof number, "%lld", static_cast<long long>(w.checkpoint_number));
            out += number;
            break;
        case 'T': out += totals_text(w, argument); break;
        case 'd':
            std::snprintf(number, sizeof number, "%.0f", std::floor(seconds_since(w)));
            out += number;
            break;
        case 't': {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            std::string pattern(argument.empty() ? "%c" : argument);
            char text[256];
            // The user's own pattern, as GNU tar takes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::size_t length = std::strftime(text, sizeof text, pattern.c_str(), &local);
#pragma GCC diagnostic pop
            out.append(text, length);
            break;
        }
        case '*': {
            std::size_t line = out.rfind('\n');
            std::size_t column = line == std::string::npos ? out.size() : out.size() - line - 1;
            if (int(column) < screen_width()) out.append(std::size_t(screen_width()) - column, ' ');
            break;
        }
        case 'c': out += checkpoint_text(w, "%{%Y-%m-%d %H:%M:%S}t: %ds, %{read,wrote}T%*\r"); break;
        case '%': out += '%'; break;
        default: out += format.substr(percent, at - percent + 1); break;
        }
    }
    return out;
}

void to_terminal(const std::string& text) {
    int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return;
    host_write(tty, text.data(), text.size());
    ::close(tty);
}

// The command of exec=COMMAND, with the checkpoint told in its environment, as GNU tar tells it.
void checkpoint_exec(const RunWatch& w, const std::string& command) {
    char number[64];
    std::vector<std::string> environment;
    environment.emplace_back(std::string("TAR_VERSION=") + KOFER_VERSION);
    environment.emplace_back(std::string("TAR_ARCHIVE=") + w.options->archive_name);
    std::snprintf(number, sizeof number, "TAR_CHECKPOINT=%lld", static_cast<long long>(w.checkpoint_number));
    environment.emplace_back(number);
    std::snprintf(number, sizeof number, "TAR_BLOCKING_FACTOR=%d", w.options->blocking_factor);
    environment.emplace_back(number);
    environment.emplace_back(std::string("TAR_SUBCOMMAND=") + w.subcommand);
    environment.emplace_back(std::string("TAR_FORMAT=") + (w.options->header_format == HeaderFormat::gnu ? "gnu" : "v7"));
    pid_t child = host_shell_start(command.c_str(), -1, -1, environment);
    int status;
    if (child >= 0) host_child_wait(child, status);
}

void checkpoint_act(RunWatch& w) {
    using Kind = CheckpointAction::Kind;
    // Without actions a checkpoint says itself.
    static const std::vector<CheckpointAction> plain_echo{CheckpointAction{}};
    const auto& actions = w.options->checkpoint_actions.empty() ? plain_echo : w.options->checkpoint_actions;
    for (const CheckpointAction& action : actions) {
        switch (action.kind) {
        case Kind::echo:
            if (action.text.empty())
                host_diag("kofer: %s checkpoint %lld\n", w.writing ? "Write" : "Read", static_cast<long long>(w.checkpoint_number));
            else
                host_diag("kofer: %s\n", checkpoint_text(w, action.text).c_str());
            break;
        case Kind::dot:
            std::fputc('.', w.listing);
            std::fflush(w.listing);
            w.dots = true;
            break;
        case Kind::bell: to_terminal("\a"); break;
        case Kind::ttyout: to_terminal(checkpoint_text(w, action.text)); break;
        case Kind::sleep: ::sleep(unsigned(action.seconds)); break;
        case Kind::exec: checkpoint_exec(w, action.text); break;
        case Kind::totals: totals_print(w); break;
        }
    }
}

void totals_if_asked(const RunWatch& w) {
    if (!totals_asked) return;
    totals_asked = 0;
    totals_print(w);
}

void block_passed(void* context, std::int64_t bytes, bool) {
    RunWatch& w = *static_cast<RunWatch*>(context);
    w.bytes += bytes;
    if (w.progress) w.shown_bytes.store(w.bytes, std::memory_order_relaxed);
    totals_if_asked(w);
    if (w.next_checkpoint == 0) return;
    w.blocks += (bytes + w.block_bytes - 1) / w.block_bytes;
    // Blocks moved inside the system several at a time have each their checkpoint, known by
    // its count of blocks as GNU tar numbers it.
    while (w.blocks >= w.next_checkpoint) {
        w.checkpoint_number = w.next_checkpoint;
        w.next_checkpoint += w.options->checkpoint;
        checkpoint_act(w);
        totals_if_asked(w);
    }
}

}  // namespace

std::int64_t watch_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void human_size(double bytes, char (&text)[32]) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 6) {
        bytes /= 1024;
        ++unit;
    }
    // Rounded up, as GNU tar rounds: one decimal below 10, whole numbers from there.
    if (unit > 0 && bytes < 10) {
        double tenths = std::ceil(bytes * 10 - 1e-9) / 10;
        if (tenths < 10) {
            std::snprintf(text, sizeof text, "%.1f%s", tenths, units[unit]);
            return;
        }
        bytes = tenths;
    }
    double whole = std::ceil(bytes - 1e-9);
    if (whole >= 1024 && unit < 6) {
        std::snprintf(text, sizeof text, "1.0%s", units[unit + 1]);
        return;
    }
    std::snprintf(text, sizeof text, "%.0f%s", whole, units[unit]);
}

void watch_start(RunWatch& w, const Options& options, const char* subcommand, bool writing, std::FILE* listing) {
    w.options = &options;
    w.subcommand = subcommand;
    w.writing = writing;
    w.listing = listing;
    w.block_bytes = std::int64_t(options.blocking_factor) * record_size;
    w.next_checkpoint = options.checkpoint;
    w.started = watch_clock();
    if (options.totals_signal) std::signal(options.totals_signal, totals_signalled);
}

BlockWatch watch_of(RunWatch* w) {
    if (!w) return {};
    const Options& o = *w->options;
    if (!o.totals && o.checkpoint == 0 && !w->progress) return {};
    return {block_passed, w};
}

void watch_finish(RunWatch& w) {
    if (w.dots && ::isatty(fileno(w.listing))) std::fputc('\n', w.listing);
    if (w.options->totals) totals_print(w);
}

void totals_print(const RunWatch& w) {
    char size[32], rate[32];
    human_size(double(w.bytes), size);
    human_size(double(w.bytes) / std::max(seconds_since(w), 1e-6), rate);
    host_diag("Total bytes %s: %lld (%s, %s/s)\n", w.writing ? "written" : "read", static_cast<long long>(w.bytes), size, rate);
}
