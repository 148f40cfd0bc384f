// kofer on a real terminal: a pseudo-terminal is its standard input, output and error,
// unless one of them is redirected to a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kt {

class Terminal {
public:
    // kofer -M.
    explicit Terminal(const char* stdin_file = nullptr, const char* stdout_file = nullptr);
    // kofer with the arguments, run in the directory `cwd`.
    Terminal(const std::vector<std::string>& args, const std::string& cwd, const char* stdin_file = nullptr,
             const char* stdout_file = nullptr);
    // Another program (a peer, found along PATH) the same way.
    Terminal(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             const char* stdin_file = nullptr, const char* stdout_file = nullptr);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Reads until the output not yet taken ends with `text`; false when the program
    // ended first.
    bool read_until(std::string_view text);
    // Everything until the program ends, then its exit code.
    int finish();
    // Types one key once the program waits for it with the terminal in raw mode (a key
    // typed earlier would be echoed, and Ctrl-C would raise a signal).
    void press(char key);
    // Output since the last call.
    std::string take();
    const std::string& output() const { return output_; }

private:
    bool read_some();
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string output_;
    std::size_t taken_ = 0;
};

}  // namespace kt
