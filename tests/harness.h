// Test harness: runs the built kofer binary as a user would, in temporary
// directories, and builds archives in memory.
#pragma once

#include <gtest/gtest.h>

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
};

struct RunOptions {
    std::string cwd{};                         // working directory (default: the test's own)
    std::string input{};                       // bytes fed to standard input
    std::optional<std::string> input_file{};   // or a file opened as standard input
    std::map<std::string, std::string> env{};  // added to (or replacing in) a clean environment
    std::optional<std::vector<std::string>> raw_env{};  // the whole environment, exactly
    bool merge_stderr = false;                 // both streams to one pipe (order of events)
    std::map<int, std::uint64_t> limits{};     // resource limits set in the child (RLIMIT_FSIZE: bytes)
};

// Runs an executable with the arguments (argv[0] given explicitly) and collects its output.
RunResult run_program(const std::string& path, const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs build/kofer; argv[0] is "kofer".
RunResult run_kofer(const std::vector<std::string>& args, const RunOptions& opts = {});
// Runs a shell command line (for peers); gives its result.
RunResult run_shell(const std::string& command, const RunOptions& opts = {});

// Whether a peer tool is on PATH. In CI a missing peer is a failure; elsewhere a skip.
bool have_tool(const std::string& name);
#define KT_REQUIRE_TOOL(name)                                                         \
    do {                                                                              \
        if (!::kt::have_tool(name)) {                                                 \
            if (std::getenv("CI")) FAIL() << "peer " << (name) << " is missing in CI"; \
            GTEST_SKIP() << "peer " << (name) << " not installed; skipping";          \
        }                                                                             \
    } while (0)

// A fresh temporary directory, removed when the fixture ends.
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
