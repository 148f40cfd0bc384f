// Hostile surroundings and faults of the machine, one row each: closed standard streams,
// file-size limits, a full file system, a transfer program planted in the tree being
// archived, the archive inside that tree, the hour repeated when summer time ends, names
// files with CR LF line ends split anywhere by the 100-character read, memory that runs
// out. Every row runs in x; whatever lies outside x, the sentinel among it, is the same
// afterwards.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <tuple>

#include "create_support.h"
#include "harness.h"

// Rows are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";
constexpr const char* sentinel_text = "written by the test, never by kofer";

using kt::sanitized;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 7 + i / 4096) & 0xFF);
    return s;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// One object on disk, by its path from the test's directory (kofer runs in x).
struct Thing {
    std::string path;
    std::optional<std::string> bytes{};       // a file's content
    // Before: 'f' file, 'x' executable file, 'd' directory, 'l' hard link to `bytes`.
    // Afterwards: 'f' a file (with `bytes`, `size`, `mtime` where given), '-' nothing.
    char kind = 'f';
    std::optional<std::uintmax_t> size{};
    std::optional<std::int64_t> mtime{};
};

enum class Need {
    nothing,
    small_tmpfs,  // x is a tmpfs of 64 KiB: root and a working mount
    unsanitized,  // address-space limits: the sanitizers reserve more than any limit leaves
};

struct Row {
    const char* name;
    std::vector<Thing> before;                 // on disk before the run, besides x and the sentinel
    std::vector<kt::Entry> archive{};          // a.tar beside x, when given
    std::string command;                       // sh command line run in x; `kofer` runs the binary
    std::map<std::string, std::string> env{};  // '@' stands for the test's directory
    std::map<int, std::uint64_t> limits{};     // resource limits of the run
    std::string out{};                         // expected standard output and standard error:
    std::string err{};                         // '#' stands for any whole number
    int code = 0;
    std::vector<Thing> after{};                // what exists afterwards
    std::optional<std::vector<std::string>> members{};  // names in x/out.tar, in any order
    Need need = Need::nothing;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The zone of the repeated-hour rows: by its zone file when the system has it, else by
// the same rule written out.
std::string new_york() {
    return fs::exists("/usr/share/zoneinfo/America/New_York") ? "America/New_York" : "EST5EDT,M3.2.0,M11.1.0";
}

std::vector<Row> rows() {
    const std::vector<Thing> tree{{"x/d/f", "data"}};
    const std::vector<kt::Entry> one_file{{.name = "f", .data = "data"}};
    const std::string big = pattern(30000);
    const std::vector<kt::Entry> big_then_small{{.name = "big", .data = big}, {.name = "after", .data = "ok"}};
    const std::vector<Thing> big_cut{{"x/big", big.substr(0, 25000)}, {"x/after", "ok"}};
    const std::map<int, std::uint64_t> limit_25000{{RLIMIT_FSIZE, 25000}};
    const std::vector<Thing> handoffs{{"x/d/f", "data"},
                                      {"x/handoff", "#!/bin/sh\necho tree >> log\n", 'x'},
                                      {"bin/handoff", "#!/bin/sh\necho \"path $1 $2\" >> log\n", 'x'}};
    const std::vector<kt::Entry> long_names{{.name = repeat('p', 98)}, {.name = repeat('p', 99)}, {.name = "q"}};
    const std::string zone = new_york();
    auto stamped = [&](const char* name, std::int64_t stored, std::int64_t on_disk) {
        return Row{.name = name,
                   .before = {},
                   .archive = {{.name = "t", .data = "x", .mtime = stored}},
                   .command = "kofer -xf ../a.tar",
                   .env = {{"TZ", zone}},
                   .err = block_line,
                   .after = {{"x/t", "x", 'f', {}, on_disk}}};
    };
    auto names_file = [&](const char* name, const std::string& lines, const std::string& command,
                          const std::string& out, const std::string& err, int code) {
        return Row{.name = name,
                   .before = {{"names", lines}},
                   .archive = long_names,
                   .command = command,
                   .out = out,
                   .err = block_line + err,
                   .code = code};
    };
    const std::string not_found_100 = "kofer: " + repeat('p', 100) + " not found in the archive\n";

    return {
        // Closed standard streams: a file opened later must not become one of them.
        {.name = "create_with_standard_error_closed",
         .before = tree,
         .command = "kofer -cf out.tar d missing 2>&-",
         .code = 4,
         .members = {{"d/", "d/f"}}},
        {.name = "create_with_standard_output_closed",
         .before = tree,
         .command = "kofer -cvf out.tar d >&-",
         .members = {{"d/", "d/f"}}},
        {.name = "create_with_standard_input_closed",
         .before = tree,
         .command = "kofer -cf out.tar -T - <&-",
         .after = {{"x/out.tar", {}, 'f', 10240}},
         .members = std::vector<std::string>{}},
        {.name = "list_with_standard_output_closed",
         .before = {},
         .archive = one_file,
         .command = "kofer -tvf ../a.tar >&-",
         .err = block_line},
        {.name = "list_with_standard_error_closed",
         .before = {},
         .archive = one_file,
         .command = "kofer -tf ../a.tar 2>&-",
         .out = "f\n"},
        {.name = "list_with_standard_input_closed",
         .before = {},
         .command = "kofer -tf - <&-",
         .err = "kofer: blocksize = 0\n"},
        {.name = "extract_from_standard_input_with_standard_output_closed",
         .before = {},
         .archive = one_file,
         .command = "kofer -xvf - <../a.tar >&-",
         .err = block_line,
         .after = {{"x/f", "data"}}},
        {.name = "extract_with_standard_error_closed",
         .before = {},
         .archive = {{.name = "f", .data = "data"}, {.name = "../up", .data = "u"}},
         .command = "kofer -xf ../a.tar 2>&-",
         .code = 4,
         .after = {{"x/f", "data"}, {"up", {}, '-'}}},
        {.name = "extract_with_standard_input_closed",
         .before = {},
         .archive = one_file,
         .command = "kofer -xf ../a.tar -T - <&-",
         .err = block_line,
         .after = {{"x/f", "data"}}},

        // File-size limits: the write that crosses the limit stores what fits, the next
        // one fails with EFBIG; both are reported, and extraction goes on.
        {.name = "create_past_a_file_size_limit",
         .before = {{"x/d/big", big}},
         .command = "kofer -cf out.tar d",
         .limits = limit_25000,
         .err = "kofer: out.tar: write failed, short 5720 bytes\n",
         .code = 3,
         .after = {{"x/out.tar", {}, 'f', 25000}}},
        {.name = "create_past_a_file_size_limit_in_blocks_of_one_record",
         .before = {{"x/d/big", big}},
         .command = "kofer -c -b 1 -f out.tar d",
         .limits = limit_25000,
         .err = "kofer: out.tar: write failed, short 88 bytes\n",
         .code = 3,
         .after = {{"x/out.tar", {}, 'f', 25000}}},
        {.name = "create_up_to_a_file_size_limit_at_a_block_boundary",
         .before = {{"x/d/big", big}},
         .command = "kofer -cf out.tar d",
         .limits = {{RLIMIT_FSIZE, 20480}},
         .err = "out.tar: File too large\n",
         .code = 3,
         .after = {{"x/out.tar", {}, 'f', 20480}}},
        {.name = "extract_past_a_file_size_limit",
         .before = {},
         .archive = big_then_small,
         .command = "kofer -xf ../a.tar",
         .limits = limit_25000,
         .err = std::string(block_line) +
                "kofer: Tried to write 10032 bytes to file, could only write 5032:\nbig: File too large\n",
         .code = 4,
         .after = big_cut},
        {.name = "extract_past_a_file_size_limit_in_blocks_of_one_record",
         .before = {},
         .archive = big_then_small,
         .command = "kofer -x -b 1 -f ../a.tar",
         .limits = limit_25000,
         .err = "kofer: Tried to write 512 bytes to file, could only write 424:\nbig: File too large\n",
         .code = 4,
         .after = big_cut},
        {.name = "extract_past_a_file_size_limit_reblocking_from_a_pipe",
         .before = {},
         .archive = big_then_small,
         .command = "cat ../a.tar | kofer -xBf -",
         .limits = limit_25000,
         .err = "kofer: blocksize = #\nkofer: Tried to write # bytes to file, could only write #:\nbig: File too large\n",
         .code = 4,
         .after = big_cut},
        {.name = "extract_past_a_file_size_limit_reblocking_from_a_pipe_in_blocks_of_one_record",
         .before = {},
         .archive = big_then_small,
         .command = "cat ../a.tar | kofer -xB -b 1 -f -",
         .limits = limit_25000,
         .err = "kofer: Tried to write 512 bytes to file, could only write 424:\nbig: File too large\n",
         .code = 4,
         .after = big_cut},

        // A full file system: the short write gives its cause, and later files are tried.
        {.name = "extract_into_a_full_file_system",
         .before = {},
         .archive = {{.name = "big", .data = pattern(200000)}, {.name = "after", .data = "ok"}},
         .command = "kofer -xf ../a.tar",
         .err = std::string(block_line) +
                "kofer: Tried to write # bytes to file, could only write #:\nbig: No space left on device\n"
                "kofer: Tried to write 2 bytes to file, could only write -1:\nafter: No space left on device\n",
         .code = 4,
         .after = {{"x/after", ""}},
         .need = Need::small_tmpfs},
        {.name = "create_into_a_full_file_system",
         .before = {{"src/big", pattern(200000)}},
         .command = "kofer -c -b 1 -f out.tar ../src",
         .err = "kofer: Removing leading `../' from member names\nout.tar: No space left on device\n",
         .code = 3,
         .need = Need::small_tmpfs},

        // The transfer program is looked for along PATH only.
        {.name = "handoff_in_the_tree_is_not_run",
         .before = handoffs,
         .command = "kofer -cXf backup.tar .",
         .env = {{"PATH", "@/bin:/usr/bin:/bin"}},
         .after = {{"x/log", "path backup.tar N0000000\n"}, {"x/backup.tar", ""}}},
        {.name = "handoff_in_the_tree_runs_when_path_names_dot",
         .before = handoffs,
         .command = "kofer -cXf backup.tar .",
         .env = {{"PATH", ".:@/bin:/usr/bin:/bin"}},
         .after = {{"x/log", "tree\n"}}},
        {.name = "handoff_in_the_tree_runs_for_an_empty_path_entry",
         .before = handoffs,
         .command = "kofer -cXf backup.tar .",
         .env = {{"PATH", ":@/bin"}},
         .after = {{"x/log", "tree\n"}}},
        {.name = "handoff_only_in_the_tree_is_not_found",
         .before = handoffs,
         .command = "kofer -cXf backup.tar .",
         .env = {{"PATH", "@/empty"}},
         .err = "File transfer failed.\n",
         .code = 3,
         .after = {{"x/log", {}, '-'}}},
        {.name = "handoff_exe_along_path",
         .before = {{"x/d/f", "data"}, {"bin/handoff.EXE", "#!/bin/sh\necho \"exe $1 $2\" >> log\n", 'x'}},
         .command = "kofer -cXf backup.tar d",
         .env = {{"PATH", "@/bin"}},
         .after = {{"x/log", "exe backup.tar N0000000\n"}}},

        // The archive inside the tree it archives is left out, whatever its name there.
        {.name = "archive_inside_the_tree",
         .before = tree,
         .command = "kofer -cf out.tar .",
         .err = "kofer: out.tar: is the archive; not archived\n",
         .members = {{"./", "d/", "d/f"}}},
        {.name = "archive_inside_the_tree_named_another_way",
         .before = tree,
         .command = "kofer -cf ../x/out.tar . d/../out.tar",
         .err = "kofer: out.tar: is the archive; not archived\n"
                "kofer: d/../out.tar: is the archive; not archived\n",
         .members = {{"./", "d/", "d/f"}}},
        {.name = "archive_hard_linked_into_the_tree",
         .before = {{"x/out.tar", "old"}, {"x/d/link", "x/out.tar", 'l'}},
         .command = "kofer -cf out.tar d",
         .err = "kofer: d/link: is the archive; not archived\n",
         .members = {{"d/"}}},
        {.name = "archive_on_standard_output_inside_the_tree",
         .before = tree,
         .command = "kofer -cf - . >out.tar",
         .err = "kofer: out.tar: is the archive; not archived\n",
         .members = {{"./", "d/", "d/f"}}},

        // Times are stamped as archived, to the second, whatever the zone and the year.
        stamped("time_in_the_repeated_hour_first_pass", 1636263001, 1636263001),
        stamped("time_in_the_repeated_hour_second_pass", 1636266600, 1636266600),
        stamped("time_before_1980", 0, 0),
        stamped("time_after_2107", 8589934591, 8589934591),

        // Names files with CR LF: the CR goes wherever the 100-character read splits.
        names_file("names_crlf_within_one_read", repeat('p', 98) + "\r\nq\r\n", "kofer -tf ../a.tar -T ../names",
                   repeat('p', 98) + "\nq\n", "", 0),
        names_file("names_crlf_split_between_cr_and_lf", repeat('p', 99) + "\r\nq\r\n",
                   "kofer -tf ../a.tar -T ../names", repeat('p', 99) + "\nq\n", "", 0),
        names_file("names_crlf_split_before_cr", repeat('p', 100) + "\r\nq\r\n", "kofer -tf ../a.tar -T ../names",
                   "q\n", not_found_100, 4),
        names_file("names_crlf_second_piece_split_between_cr_and_lf", repeat('p', 199) + "\r\nq\r\n",
                   "kofer -tf ../a.tar -T ../names", repeat('p', 99) + "\nq\n", not_found_100, 4),
        names_file("names_crlf_from_a_pipe", repeat('p', 99) + "\r\nq\r\n", "cat ../names | kofer -tf ../a.tar -T -",
                   repeat('p', 99) + "\nq\n", "", 0),
        names_file("names_crlf_in_archive_order", repeat('p', 99) + "\r\nq\r\n", "kofer -tsf ../a.tar -T ../names",
                   repeat('p', 99) + "\nq\n", "", 0),
        names_file("names_crlf_empty_line_is_an_empty_name", "q\r\n\r\n", "kofer -tf ../a.tar -T ../names", "q\n",
                   "kofer:  not found in the archive\n", 4),

        // Memory that runs out, in a container or in a plain allocation.
        {.name = "out_of_memory_for_the_name_list",
         .before = {},
         .archive = one_file,
         .command = "seq -f n%07.0f 1000000 >names && kofer -tf ../a.tar -T names",
         .limits = {{RLIMIT_AS, 32u << 20}},
         .err = "Out of core\n",
         .code = 1,
         .need = Need::unsanitized},
        {.name = "out_of_memory_for_the_block",
         .before = {},
         .archive = one_file,
         .command = "kofer -t -b 32767 -f ../a.tar",
         .limits = {{RLIMIT_AS, 16u << 20}},
         .err = "Out of core\n",
         .code = 1,
         .need = Need::unsanitized},
    };
}

// Whether the text is the expected one, where '#' stands for any whole number.
bool matches(std::string_view expected, std::string_view text) {
    std::size_t at = 0;
    for (char c : expected) {
        if (c != '#') {
            if (at >= text.size() || text[at] != c) return false;
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == '-') ++at;
        std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == digits) return false;
    }
    return at == text.size();
}

// Everything in the test's directory but x: kind, permission bits, time and content.
using Outside = std::map<std::string, std::tuple<char, unsigned, std::int64_t, std::string>>;

class Safety : public kt::TempDirTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("x"));
        write_file("sentinel", sentinel_text);
        const Row& row = GetParam();
        if (row.need == Need::unsanitized && sanitized)
            GTEST_SKIP() << "address-space limits do not apply under the sanitizers; skipping";
        if (row.need == Need::small_tmpfs) {
            if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small tmpfs to fill; skipping";
            if (::mount("tmpfs", path("x").c_str(), "tmpfs", 0, "size=64k") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno) << "; skipping";
            mounted = true;
        }
    }
    void TearDown() override {
        if (mounted && ::umount(path("x").c_str()) != 0) ::umount2(path("x").c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }

    void make(const Thing& thing) const {
        if (thing.kind == 'd') {
            fs::create_directories(path(thing.path));
        } else if (thing.kind == 'l') {
            fs::create_directories(path(thing.path).parent_path());
            fs::create_hard_link(path(*thing.bytes), path(thing.path));
        } else {
            write_file(thing.path, thing.bytes.value_or(""));
            if (thing.kind == 'x') fs::permissions(path(thing.path), fs::perms(0755));
        }
    }

    void check(const Thing& thing) const {
        SCOPED_TRACE(thing.path);
        struct stat st;
        bool exists = ::lstat(path(thing.path).c_str(), &st) == 0;
        if (thing.kind == '-') {
            EXPECT_FALSE(exists);
            return;
        }
        ASSERT_TRUE(exists && S_ISREG(st.st_mode));
        if (thing.bytes) {
            EXPECT_TRUE(read_file(thing.path) == *thing.bytes) << "content differs";
        }
        if (thing.size) {
            EXPECT_EQ(std::uintmax_t(st.st_size), *thing.size);
        }
        if (thing.mtime) {
            EXPECT_EQ(std::int64_t(st.st_mtime), *thing.mtime);
        }
    }

    Outside outside() const {
        Outside things;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            std::string relative = fs::relative(it->path(), dir).string();
            if (relative == "x") {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            char kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
            things[relative] = {kind, st.st_mode & 07777, std::int64_t(st.st_mtime),
                                kind == 'f' ? kt::read_whole_file(it->path()) : ""};
        }
        return things;
    }

    void expect_text(const std::string& text, const std::string& expected, const char* stream) const {
        if (expected.find('#') == std::string::npos)
            EXPECT_EQ(text, expected) << stream;
        else
            EXPECT_TRUE(matches(expected, text)) << stream << ":\n" << text << "expected:\n" << expected;
    }

    bool mounted = false;
};

TEST_P(Safety, Row) {
    const Row& row = GetParam();
    for (const Thing& thing : row.before) make(thing);
    if (!row.archive.empty()) write_file("a.tar", kt::archive_of(row.archive));
    const Outside before = outside();

    kt::RunOptions options{.cwd = path("x").string(), .limits = row.limits};
    for (auto [name, value] : row.env) {
        for (std::size_t at; (at = value.find('@')) != std::string::npos;) value.replace(at, 1, dir.string());
        options.env[name] = value;
    }
    options.env["KOFER"] = KOFER_BINARY;
    auto r = shell("kofer() { \"$KOFER\" \"$@\"; }\n" + row.command, options);

    expect_text(r.out, row.out, "standard output");
    expect_text(r.err, row.err, "standard error");
    EXPECT_EQ(r.code, row.code);
    for (const Thing& thing : row.after) check(thing);
    if (row.members) {
        auto names = kt::member_names(kt::members_of(read_file("x/out.tar")));
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, *row.members);
    }
    EXPECT_EQ(read_file("sentinel"), sentinel_text);
    EXPECT_TRUE(outside() == before) << "something outside x changed";
}

std::string row_name(const testing::TestParamInfo<Row>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, Safety, testing::ValuesIn(rows()), row_name);

}  // namespace
