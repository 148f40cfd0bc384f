#include "pipes.h"

namespace kt {

namespace {

// Writes each chunk, then waits until the pipe is empty again (FIONREAD) before the
// next. It stops when kofer stops reading (the end mark, or a fatal error): the pipe
// then reports an error condition, or refuses the write.
constexpr const char chunk_writer[] = R"(
import fcntl, os, select, struct, sys, termios
data = open(sys.argv[1], 'rb').read()
sizes = [int(s) for s in sys.argv[2:]]
out = sys.stdout.fileno()
reader_gone = select.poll()
reader_gone.register(out, select.POLLERR)
def unread():
    return struct.unpack('i', fcntl.ioctl(out, termios.FIONREAD, b'\0\0\0\0'))[0]
pos, i = 0, 0
try:
    while pos < len(data):
        n = sizes[min(i, len(sizes) - 1)]
        os.write(out, data[pos:pos + n])
        pos, i = pos + n, i + 1
        while unread() > 0:
            if reader_gone.poll(1):
                os._exit(0)
except BrokenPipeError:
    pass
os._exit(0)
)";

// Fills a pipe with the file, then becomes kofer reading it.
constexpr const char prefill[] = R"(
import os, sys
data = open(sys.argv[1], 'rb').read()
keep_open = sys.argv[2] == '1'
r, w = os.pipe()
assert os.write(w, data) == len(data)
if keep_open:
    os.set_blocking(r, False)
    os.set_inheritable(w, True)
else:
    os.close(w)
os.dup2(r, 0)
os.execv(sys.argv[3], sys.argv[4:])
)";

// Sets the limit, gives SIGXFSZ back its default action (Python ignores it, and an
// ignored signal stays ignored across exec), fills the pipe if asked, then becomes kofer.
constexpr const char size_limited[] = R"(
import os, resource, signal, sys
limit, file = int(sys.argv[1]), sys.argv[2]
if file:
    data = open(file, 'rb').read()
    r, w = os.pipe()
    assert os.write(w, data) == len(data)
    os.close(w)
    os.dup2(r, 0)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
os.execvp(sys.argv[3], sys.argv[4:])
)";

std::string words(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += " " + shell_word(a);
    return out;
}

}  // namespace

RunResult kofer_chunked(const fs::path& dir, const std::string& file, const std::vector<int>& sizes,
                        const std::vector<std::string>& args, RunOptions opts) {
    write_whole_file(dir / "chunk_writer.py", chunk_writer);
    std::string command = "python3 chunk_writer.py " + shell_word(file);
    for (int size : sizes) command += " " + std::to_string(size);
    command += " | " + shell_word(KOFER_BINARY) + words(args);
    if (opts.cwd.empty()) opts.cwd = dir.string();
    return run_shell(command, opts);
}

RunResult kofer_prefilled(const fs::path& dir, const std::string& file, const std::vector<std::string>& args,
                          bool keep_open, RunOptions opts) {
    write_whole_file(dir / "prefill.py", prefill);
    std::string command = "exec python3 prefill.py " + shell_word(file) + (keep_open ? " 1 " : " 0 ") +
                          shell_word(KOFER_BINARY) + " kofer" + words(args);
    if (opts.cwd.empty()) opts.cwd = dir.string();
    return run_shell(command, opts);
}

RunResult kofer_size_limited(const fs::path& dir, long long limit, const std::string& file,
                             const std::vector<std::string>& args, const std::vector<std::string>& runner,
                             RunOptions opts) {
    write_whole_file(dir / "size_limited.py", size_limited);
    std::string command = "exec python3 size_limited.py " + std::to_string(limit) + " " + shell_word(file);
    if (runner.empty())
        command += " " + shell_word(KOFER_BINARY) + " kofer";
    else
        command += " " + shell_word(runner[0]) + words(runner) + " " + shell_word(kofer_for_other_users());
    command += words(args);
    if (opts.cwd.empty()) opts.cwd = dir.string();
    return run_shell(command, opts);
}

}  // namespace kt
