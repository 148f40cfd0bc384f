// Test harness: runs the built kofer binary as a user would, in temporary
// directories, and builds archives in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kt {

namespace fs = std::filesystem;

struct RunResult {
    std::string out;   // standard output, byte for byte
    std::string err;   // standard error, byte for byte
    int code = -1;     // exit code, or 128 + signal
    long peak_kib = 0; // with RunOptions::peak: the most memory the program (or its largest child) held at once
};

// Whether the binary under test is built with the sanitizers, as the tests are: its
// memory is then theirs too, and address-space limits do not fit it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

struct RunOptions {
    std::string cwd{};                         // working directory (default: the test's own)
    std::string input{};                       // bytes fed to standard input
    std::optional<std::string> input_file{};   // or a file opened as standard input
    std::map<std::string, std::string> env{};  // added to (or replacing in) a clean environment
    std::optional<std::vector<std::string>> raw_env{};  // the whole environment, exactly
    bool merge_stderr = false;                 // both streams to one pipe (order of events)
    std::map<int, std::uint64_t> limits{};     // resource limits set in the child (RLIMIT_FSIZE: bytes)
    // System calls the child's kernel is made to lack: each fails with ENOSYS, as on a kernel
    // older than the call (a seccomp filter, kept by every program the child runs).
    std::vector<long> missing_calls{};
    bool peak = false;  // measure the program's peak memory (RunResult::peak_kib), its own pages only
};

// Runs an executable with the arguments (argv[0] given explicitly) and collects its output.
RunResult run_program(const std::string& path, const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs build/kofer; argv[0] is "kofer".
RunResult run_kofer(const std::vector<std::string>& args, const RunOptions& opts = {});
// A word quoted for the shell, whatever it holds.
std::string shell_word(const std::string& word);
// Exit codes by class: success, or a failure of some kind.
constexpr bool same_class(int a, int b) { return (a == 0) == (b == 0); }
// Runs a shell command line (for peers); gives its result.
RunResult run_shell(const std::string& command, const RunOptions& opts = {});
// Starts build/kofer with the arguments (after "kofer") in `cwd`, its standard error written to
// the file `error_file`, its standard output into a pipe of `pipe_size` bytes whose reading end
// is given in `output`, for a test that reads the archive as kofer writes it; the environment
// is the test's own with KOFER_THREADS set to `threads`. The child's id.
pid_t start_kofer_piped(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& error_file,
                        const std::string& threads, int& output, int pipe_size = 4096);

// Whether a peer tool is on PATH. In CI a missing peer is a failure; elsewhere a skip.
bool have_tool(const std::string& name);
#define KT_REQUIRE_TOOL(name)                                                         \
    do {                                                                              \
        if (!::kt::have_tool(name)) {                                                 \
            if (std::getenv("CI")) FAIL() << "peer " << (name) << " is missing in CI"; \
            GTEST_SKIP() << "peer " << (name) << " not installed; skipping";          \
        }                                                                             \
    } while (0)

// Tests that act as another user (setpriv, or a forked child that drops to another id).
// Whether every user may reach `path`: each directory from the root down to it lets others
// search it.
bool reachable_by_other_users(const fs::path& path);
// The kofer such a test runs: the built binary lies in the checkout, which may be out of other
// users' reach (a clone under /root, mode 0700), so a copy of it, made once for the test program
// in a fresh directory of its own under /tmp that every user may search, removed at exit.
const std::string& kofer_for_other_users();
// Root is needed to act as another user, and setpriv; and the test's directory must lie in
// that user's reach (TempDirTest makes it under /tmp when TMPDIR is not; the test opens the
// directory itself as far as it needs).
#define KT_REQUIRE_OTHER_USERS()                                                                       \
    do {                                                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";                      \
        KT_REQUIRE_TOOL("setpriv");                                                                    \
        if (!::kt::reachable_by_other_users(dir.parent_path()))                                        \
            GTEST_SKIP() << "the test's directory " << dir << " lies out of other users' reach; skipping"; \
    } while (0)

// Another user's process, forked from the test: it takes the user and group ids and the
// supplementary groups given, goes to `where`, and runs `step` over and over until it is
// stopped (or after `seconds` at the most), each step giving the changes it made, which are
// counted in memory both processes see.
class OtherUserLoop {
public:
    OtherUserLoop(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const fs::path& where, long (*step)(),
                  unsigned seconds = 600);
    OtherUserLoop(const OtherUserLoop&) = delete;
    OtherUserLoop& operator=(const OtherUserLoop&) = delete;
    ~OtherUserLoop() { stop(); }
    // Ends the process; the changes it made.
    long stop();

private:
    pid_t process = -1;
    std::atomic<long>* changes = nullptr;
    long counted = 0;
};

// A fresh temporary directory, removed when the fixture ends: under TMPDIR, or under /tmp
// where TMPDIR is out of other users' reach.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path dir;  // the test's own directory; runs default to it as working directory
    fs::path path(const std::string& relative) const { return dir / relative; }
    void write_file(const std::string& relative, const std::string& bytes) const;
    std::string read_file(const std::string& relative) const;
    RunResult kofer(const std::vector<std::string>& args, RunOptions opts = {}) const;
    RunResult shell(const std::string& command, RunOptions opts = {}) const;
};

// A test directory with an extraction directory x in it, where the runs extract; the
// archive stays beside x.
class ExtractDirTest : public TempDirTest {
protected:
    void SetUp() override;
    // The status of a name under x, not following a link (a failed look-up fails the test).
    struct stat status_in_x(const std::string& name) const;
};

std::string read_whole_file(const fs::path& path);
void write_whole_file(const fs::path& path, const std::string& bytes);

// Header records and archives built in memory.
struct Entry {
    // Every member has a default so tables can name only the fields they need.
    std::string name{};
    std::string data{};
    char type = '0';
    unsigned mode = 0644;
    std::int64_t uid = 0, gid = 0;
    std::int64_t mtime = 500000000;
    std::string linkname{};
    bool ustar = false;        // "ustar  " magic with names and device numbers
    std::string uname{}, gname{};
    unsigned devmajor = 0, devminor = 0;
    std::optional<std::int64_t> size_field{};  // size stored in the header, if not data.size()
};
// One sealed header record (512 bytes).
std::string header_record(const Entry& entry);
// Header plus data padded to whole records.
std::string entry_records(const Entry& entry);
// The entries, two zero records, padded to whole blocks of `factor` records.
std::string archive_of(const std::vector<Entry>& entries, int factor = 20);
std::string pad_to_blocks(std::string bytes, int factor = 20);
// One pax extended-header record, "LENGTH KEYWORD=VALUE\n": its length counts itself.
std::string pax_record(const std::string& keyword, const std::string& value);
// Seals (recomputes the checksum of) a 512-byte header in place.
void seal(std::string& record);
// The same with the sum over signed bytes, as some old writers made it.
void seal_signed(std::string& record);

// The total system calls and failed ones of an `strace -c` summary; -1, -1 when it has none.
std::pair<long, long> strace_totals(const std::string& summary);

}  // namespace kt
