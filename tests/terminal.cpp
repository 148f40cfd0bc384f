/*
 * Runs a program on a new pseudo-terminal of 24 rows by 80 columns and drives it from the parent's
 * side, as a person at the keyboard would. Everything the program prints passes through read_some
 * into one growing buffer, and taken_ marks how much of it take has handed out. finish reaps the
 * child, and the destructor kills and reaps it only if that has not happened.
 */
#include "terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kt {

namespace {

void redirect(const char* file, int fd, int flags) {
    int opened = open(file, flags, 0644);
    if (opened < 0) _exit(126);
    dup2(opened, fd);
    close(opened);
}

}  // namespace

Terminal::Terminal(const char* stdin_file, const char* stdout_file) : Terminal({"-M"}, "", stdin_file, stdout_file) {}

Terminal::Terminal(const std::vector<std::string>& args, const std::string& cwd, const char* stdin_file,
                   const char* stdout_file)
    : Terminal(KOFER_BINARY, args, cwd, stdin_file, stdout_file) {}

Terminal::Terminal(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const char* stdin_file, const char* stdout_file) {
    std::vector<std::string> words{program == KOFER_BINARY ? std::string("kofer") : program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here to the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(125);
        if (stdin_file) redirect(stdin_file, 0, O_RDONLY);
        if (stdout_file) redirect(stdout_file, 1, O_WRONLY | O_CREAT | O_TRUNC);
        // This is the program's whole environment. execvpe still searches the test process's own
        // PATH, not this one.
        char* envp[] = {const_cast<char*>("TZ=UTC"), const_cast<char*>("LC_ALL=C"),
                        const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin"), nullptr};
        execvpe(program.c_str(), argv.data(), envp);
        // Reached only when the exec fails; finish then returns 127, as it returns 126 for a
        // failed redirection and 125 for a failed chdir.
        _exit(127);
    }
}

Terminal::~Terminal() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(master_);
}

bool Terminal::read_until(std::string_view text) {
    // Output already taken cannot match again: after take, the same prompt has to be printed anew.
    while (!std::string_view(output_).substr(taken_).ends_with(text))
        if (!read_some()) return false;
    return true;
}

int Terminal::finish() {
    // Drains before waiting, since a program blocked on a full terminal would never exit.
    while (read_some()) {}
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    // Death by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Terminal::press(char key) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    termios mode;
    while (tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON)) {
        if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("no key awaited");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(write(master_, &key, 1), 1);
}

std::string Terminal::take() {
    std::string out = output_.substr(taken_);
    taken_ = output_.size();
    return out;
}

bool Terminal::read_some() {
    // A program stuck before its prompt is reached (say, the prompt never flushed)
    // would otherwise hang the test; after this long it counts as ended.
    pollfd ready{master_, POLLIN, 0};
    int waited;
    do waited = poll(&ready, 1, 30000); while (waited < 0 && errno == EINTR);
    if (waited == 0) {
        ADD_FAILURE() << "no output for 30 seconds";
        // Killed so that the waitpid in finish returns.
        kill(pid_, SIGKILL);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    do n = read(master_, buffer, sizeof buffer); while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    output_.append(buffer, std::size_t(n));
    return true;
}

}  // namespace kt
