/*
 * Runs programs under controlled conditions, gives tests scratch directories, and builds tar
 * archives byte by byte. The run helpers funnel into run_program, which forks, feeds standard
 * input, collects both output streams through one poll loop and turns the exit status into a code;
 * start_kofer_piped instead hands back a live process and its output pipe. The fixtures create a
 * fresh directory in SetUp, run commands inside it by default, and delete it in TearDown. On the
 * archive side, header_record fills a 512-byte header and seals its checksum last, entry_records
 * adds the padded data, and archive_of joins entries and the end marker.
 */
#include "harness.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <poll.h>
#include <spawn.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace kt {

// Inside single quotes the shell treats everything literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty word gives '', which still counts as an argument.
std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

namespace {

std::vector<std::string> base_environment(const RunOptions& opts) {
    // A raw environment replaces everything, including the kept variables and the fixed time zone
    // and locale below.
    if (opts.raw_env) return *opts.raw_env;
    std::map<std::string, std::string> env;
    // KOFER_THREADS set for the whole suite runs every creation and extraction with its
    // workers forced on (KOFER_THREADS=16 make check).
    for (const char* keep : {"PATH", "HOME", "KOFER_THREADS"})
        if (const char* v = std::getenv(keep)) env[keep] = v;
    env["TZ"] = "UTC";
    env["LC_ALL"] = "C";
    // Applied last, so a test's own values override the kept and fixed ones; the map leaves one
    // value per name.
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> out;
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// A seccomp filter under which each of the calls fails with ENOSYS and every other call
// goes through (x86-64's numbering; new calls are numbered alike on every architecture).
std::vector<sock_filter> refusing_filter(const std::vector<long>& calls) {
    // The architecture is checked first because call numbers mean something only within one. On a
    // match the jump skips the early ALLOW and loads the call number; on any other architecture
    // everything is allowed.
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long call : calls) {
        // On a match control falls into the ERRNO return that follows; otherwise it skips that one
        // instruction and reaches the next comparison. Two calls thus give 4 + 2 * 2 + 1 = 9
        // instructions.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// Sets the filter on the calling process, for the programs it runs too. False when it
// cannot be set.
bool filter_set(std::vector<sock_filter>& program) {
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without no-new-privileges the kernel refuses a filter from an unprivileged process, so it
    // has to be set first. Both settings survive execve.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

// Blocks until the program has ended and its output pipes have closed. Setup failures in the child
// show up as exit code 126 and a failed execve as 127, so those codes may not come from the
// program itself.
RunResult run_program(const std::string& path, const std::vector<std::string>& argv, const RunOptions& opts) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
    std::vector<std::string> env_strings = base_environment(opts);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    // The program is started by a small one that counts its peak: a child of this process
    // would count the pages of the test too.
    std::string program = path, peak_file;
    if (opts.peak) {
        peak_file = (fs::temp_directory_path() / ("kofer-peak-" + std::to_string(getpid()))).string();
        // The wrapper gets its own name, the file to report into and the real program's path,
        // followed by the original argv starting at its zeroth word.
        args.insert(args.begin(), {"kofer_test_peak", peak_file, path});
        program = KOFER_PEAK_BINARY;
    }
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    std::vector<sock_filter> filter = refusing_filter(opts.missing_calls);  // made before the fork, which allocates nothing
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Opened before the chdir below, so a relative input path is resolved against the
        // harness's directory and not against opts.cwd.
        if (opts.input_file) {
            int fd = open(opts.input_file->c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            close(fd);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(opts.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
        // The originals must go once they are duplicated: a child still holding the write end of
        // its own input pipe would never see end of file on standard input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        for (auto [resource, value] : opts.limits) {
            // Soft and hard limits are set alike, so an unprivileged program cannot raise them
            // again. They also hold for the peak wrapper when there is one.
            const rlimit limit{rlim_t(value), rlim_t(value)};
            if (setrlimit(resource, &limit) != 0) _exit(126);
        }
        // Installed after the other setup steps, so those still run unfiltered; execve itself
        // already passes through the filter.
        if (!opts.missing_calls.empty() && !filter_set(filter)) _exit(126);
        signal(SIGPIPE, SIG_DFL);  // the harness ignores it; the program must not inherit that
        execve(program.c_str(), argp.data(), envp.data());
        _exit(127);
    }
    // The parent drops the child's ends. Were it to keep the write ends of the output pipes, the
    // reads below would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With nothing to send, closing at once gives the program an immediate end of file.
    if (opts.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // POLLOUT promises only some room. A blocking write of a large input could wait for a
        // program that is itself stuck on a full output pipe, and neither would move again.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // A program may exit without reading all its input; the write then fails with EPIPE and the
    // loop closes the pipe, where the signal would have ended the test process. The setting stays
    // in force after the return.
    signal(SIGPIPE, SIG_IGN);
    // Closed descriptors are set to -1 and drop out of the poll set. The loop waits for end of
    // file and not for the program's exit, so a background process that inherited the output keeps
    // it running.
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Hang-ups and errors count as events too: the read or write that follows then reports
            // the end and closes the descriptor.
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(fd, opts.input.data() + written, opts.input.size() - written);
                if (w > 0) written += std::size_t(w);
                // Writes may be partial, so the input is closed only when all of it has gone or a
                // write fails.
                if (w < 0 || written == opts.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) {
                close(fd);
                if (fd == out_fd) out_fd = -1; else err_fd = -1;
                continue;
            }
            (fd == out_fd ? result.out : result.err).append(buf, std::size_t(r));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (opts.peak) {
        // The leading zero makes an empty or missing report read as 0 instead of throwing; the
        // number is still parsed as decimal.
        result.peak_kib = std::stol("0" + read_whole_file(peak_file));
        fs::remove(peak_file);
    }
    return result;
}

RunResult run_kofer(const std::vector<std::string>& args, const RunOptions& opts) {
    std::vector<std::string> argv{"kofer"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(KOFER_BINARY, argv, opts);
}

RunResult run_shell(const std::string& command, const RunOptions& opts) {
    return run_program("/bin/sh", {"sh", "-c", command}, opts);
}

// Returns while the program is still running. The caller owns both the process, which it must wait
// for, and the read end stored in output. The parent closes its write end, so reading ends once
// the program's side is closed. A small pipe_size limits how far the program can write ahead of
// its reader.
pid_t start_kofer_piped(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& error_file,
                        const std::string& threads, int& output, int pipe_size) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::fcntl(ends[0], F_SETPIPE_SZ, pipe_size);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    // File actions run in the order added, so a relative error_file is opened in the caller's
    // directory, before the change to cwd.
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> words{"kofer"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment{"KOFER_THREADS=" + threads};
    // The inherited setting is left out so that the value passed in threads is the sole one.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("KOFER_THREADS=")) environment.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, KOFER_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    output = ends[0];
    return pid;
}

bool have_tool(const std::string& name) {
    return run_shell("command -v " + name + " >/dev/null 2>&1").code == 0;
}

// Needs the execute bit for others on the path itself and on every directory up to the root, as
// one closed directory blocks everything below it. A failed stat counts as unreachable.
bool reachable_by_other_users(const fs::path& path) {
    fs::path whole = fs::absolute(path);
    for (fs::path at = whole;; at = at.parent_path()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        // The root is its own parent, which ends the walk.
        if (at == at.parent_path()) return true;
    }
}

namespace {

// A fresh directory under `parent`, open to its owner only (as mkdtemp makes it).
fs::path fresh_directory(const fs::path& parent, const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the pattern afterwards holds the real
    // name.
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// The copy of kofer for other users, and its directory, which go at exit.
struct BinaryCopy {
    fs::path directory;
    std::string binary;
    BinaryCopy() {
        directory = fresh_directory("/tmp", "kofer-binary");
        // Mode 0711 lets other users pass through to the binary without listing the directory.
        fs::permissions(directory, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        binary = (directory / "kofer").string();
        fs::copy_file(KOFER_BINARY, binary);
        fs::permissions(binary, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);
    }
    ~BinaryCopy() {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
};

}  // namespace

const std::string& kofer_for_other_users() {
    // Made on the first call and shared by later ones; the destructor removes it when the process
    // exits normally.
    static const BinaryCopy copy;
    return copy.binary;
}

// Forks a child that calls step as another user until it is killed or its alarm fires. Only the
// parent returns from the constructor.
OtherUserLoop::OtherUserLoop(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const fs::path& where,
                             long (*step)(), unsigned seconds) {
    // A shared mapping survives the fork as the same memory, so the parent sees the child's
    // additions; an ordinary member would be copied.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap");
    changes = new (shared) std::atomic<long>(0);
    process = ::fork();
    if (process < 0) throw std::runtime_error("fork");
    if (process > 0) return;
    ::alarm(seconds);
    // Groups and group id go first, because giving up the user id also gives up the right to
    // change them. On failure _exit skips the destructors inherited from the parent, which would
    // otherwise delete its files.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::chdir(where.c_str()) != 0)
        ::_exit(1);
    for (;;) changes->fetch_add(step(), std::memory_order_relaxed);
}

// The count is read after the child has been reaped, so it is final, and before the mapping goes.
// A second call finds no process and returns the saved count.
long OtherUserLoop::stop() {
    if (process > 0) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
        process = -1;
        counted = changes->load();
        ::munmap(changes, sizeof(std::atomic<long>));
    }
    return counted;
}

void TempDirTest::SetUp() {
    fs::path parent = fs::temp_directory_path();
    // Tests that act as another user need a path open to them, which a private temporary directory
    // would not give.
    if (!reachable_by_other_users(parent)) parent = "/tmp";
    dir = fresh_directory(parent, "kofer-test");
}

void ExtractDirTest::SetUp() {
    TempDirTest::SetUp();
    fs::create_directory(path("x"));
}

struct stat ExtractDirTest::status_in_x(const std::string& name) const {
    struct stat st{};
    EXPECT_EQ(::lstat(path("x/" + name).c_str(), &st), 0) << name;
    return st;
}

// Removal errors are ignored, so leftovers do not fail a test.
void TempDirTest::TearDown() {
    std::error_code ec;
    // Make everything removable (tests may leave unreadable or unwritable entries).
    run_shell("chmod -R u+rwx '" + dir.string() + "' 2>/dev/null");
    fs::remove_all(dir, ec);
}

void TempDirTest::write_file(const std::string& relative, const std::string& bytes) const {
    fs::create_directories(path(relative).parent_path());
    write_whole_file(path(relative), bytes);
}

std::string TempDirTest::read_file(const std::string& relative) const { return read_whole_file(path(relative)); }

RunResult TempDirTest::kofer(const std::vector<std::string>& args, RunOptions opts) const {
    if (opts.cwd.empty()) opts.cwd = dir.string();
    return run_kofer(args, opts);
}

RunResult TempDirTest::shell(const std::string& command, RunOptions opts) const {
    if (opts.cwd.empty()) opts.cwd = dir.string();
    return run_shell(command, opts);
}

// A file that cannot be opened reads as an empty string, which the peak report in run_program
// relies on.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_whole_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

namespace {

void put_octal(std::string& record, std::size_t offset, std::size_t width, std::int64_t value) {
    // A number the digits cannot hold (negative, or too large) in base 256, two's
    // complement with the top bit set, as GNU tar writes it.
    if (value < 0 || (width - 1 < 21 && value >= (std::int64_t(1) << (3 * (width - 1))))) {
        for (std::size_t i = width; i-- > 0;) {
            record[offset + i] = char(value & 0xFF);
            value >>= 8;  // arithmetic: a negative number fills with 0xFF
        }
        record[offset] = char(record[offset] | 0x80);
        return;
    }
    // Zero-padded digits and a NUL, as most tars write them.
    std::string digits(width - 1, '0');
    // Fills from the right, three bits a digit: 420 in a field of width 8 becomes 0000644.
    for (std::size_t i = width - 1; i-- > 0 && value > 0;) {
        digits[i] = char('0' + (value & 7));
        value >>= 3;
    }
    record.replace(offset, width - 1, digits);
    record[offset + width - 1] = '\0';
}

void put_text(std::string& record, std::size_t offset, std::size_t width, const std::string& text) {
    // Longer text is cut to the field; text that fills it exactly has no closing NUL. Replacing
    // equal lengths keeps the record's size.
    record.replace(offset, std::min(width, text.size()), text.substr(0, width));
}

}  // namespace

// Works like seal but adds bytes as signed, so each byte above 127 counts 256 less: 0xE9 adds -23
// instead of 233. Headers of plain ASCII get the same sum either way.
void seal_signed(std::string& record) {
    record.replace(148, 8, "        ");
    int sum = 0;
    for (char c : record.substr(0, 512)) sum += static_cast<signed char>(c);
    char text[9];
    std::snprintf(text, sizeof text, "%06o", sum);
    record.replace(148, 6, text);
    record[154] = '\0';
}

// Picks the calls and errors columns from the total row of an strace -c summary. The errors column
// is blank when no call failed, in which case the fifth word is the label itself. Too few words
// give -1 for both.
std::pair<long, long> strace_totals(const std::string& summary) {
    std::size_t total = summary.rfind(" total");
    std::size_t line = summary.rfind('\n', total);
    std::istringstream fields(summary.substr(line + 1, total - line - 1));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (words.size() < 4) return {-1, -1};
    // "100.00 0.001 2 45 3 total" has six words and gives 45 and 3; without the 3 there are five,
    // and the label total would be words[4].
    return {std::stol(words[3]), words.size() > 4 ? std::stol(words[4]) : 0};
}

std::string pax_record(const std::string& keyword, const std::string& value) {
    std::string body = " " + keyword + "=" + value + "\n";
    // The length counts its own digits, so it is searched for upwards. A body of 8 bytes gives 9
    // at once; one of 9 bytes starts at 10, needs two digits and settles on 11.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

void seal(std::string& record) {
    // The checksum is defined with its own field read as eight spaces, so they must be in place
    // before summing. They alone add 256, which is 000400 in octal.
    record.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : record.substr(0, 512)) sum += c;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    record.replace(148, 6, text);
    record[154] = '\0';
    record[155] = ' ';
}

// Starts from zero bytes, so unset fields and unused tails are NULs.
std::string header_record(const Entry& e) {
    std::string r(512, '\0');
    put_text(r, 0, 100, e.name);
    put_octal(r, 100, 8, e.mode);
    put_octal(r, 108, 8, e.uid);
    put_octal(r, 116, 8, e.gid);
    // An explicit size_field lets a header claim a size that differs from the data that follows.
    put_octal(r, 124, 12, e.size_field ? *e.size_field : std::int64_t(e.data.size()));
    put_octal(r, 136, 12, e.mtime);
    r[156] = e.type;
    put_text(r, 157, 100, e.linkname);
    if (e.ustar) {
        // The length is given explicitly because the closing NUL belongs to the eight bytes of GNU
        // magic and version.
        r.replace(257, 8, std::string("ustar  \0", 8));
        put_text(r, 265, 32, e.uname);
        put_text(r, 297, 32, e.gname);
        put_octal(r, 329, 8, e.devmajor);
        put_octal(r, 337, 8, e.devminor);
    }
    // Must come last, as any later change to the record would invalidate the sum.
    seal(r);
    return r;
}

std::string entry_records(const Entry& e) {
    std::string out = header_record(e) + e.data;
    // Rounds up to whole records: one byte of data makes 513 bytes and grows to 1024, while an
    // entry without data stays at 512.
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// The factor counts 512-byte records per block and must be at least 1. With 20, 1536 bytes grow to
// 10240; a size that already fits is unchanged.
std::string pad_to_blocks(std::string bytes, int factor) {
    std::size_t block = std::size_t(factor) * 512;
    bytes.resize((bytes.size() + block - 1) / block * block, '\0');
    return bytes;
}

std::string archive_of(const std::vector<Entry>& entries, int factor) {
    std::string out;
    for (const Entry& e : entries) out += entry_records(e);
    // Two zero records mark the end of a tar archive; the padding to the blocking factor comes
    // after them.
    out += std::string(1024, '\0');
    return pad_to_blocks(out, factor);
}

}  // namespace kt
