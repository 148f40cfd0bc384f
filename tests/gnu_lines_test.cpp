// The command lines a GNU/Linux user already types, each run by kofer and by GNU tar on the
// same tree: options among the names, -C between names, -T beside names and with --null,
// dates, an archive through a pipe that gives it in small pieces, terminals, and errors
// met on the way to an extracted file. Where GNU tar has the line, the two must archive,
// list and extract the same names and end in the same class of exit code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/date_argument.h"
#include "create_support.h"
#include "harness.h"
#include "pipes.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using kt::RunResult;

// 2024-06-01 12:00:00 UTC.
constexpr std::int64_t june = 1717243200;

using kt::same_class;
using kt::shell_word;

class GnuLines : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("tar");
        kt::make_file(path("t/sub/f"), "f\n", 0644, june);
        kt::make_file(path("t/old"), "old\n", 0644, june - 86400 * 400);
        kt::make_file(path("other/own/g"), "g\n", 0644, june - 86400 * 400);
        kt::make_file(path("u/h"), "h\n", 0644, june + 60);
        kt::make_file(path("a b/new\nline"), "n\n", 0644, june);
        kt::make_file(path("end\\"), "backslash\n", 0644, june);
        kt::make_file(path("-odd"), "odd\n", 0644, june);
        kt::make_file(path("ref"), "", 0644, june);
        for (const char* directory : {"t/sub", "t", "other/own", "other", "u", "a b"})
            kt::set_mtime(path(directory), june - 86400 * 800);
        write_file("list", "t\nu\n");
        write_file("list2", "other\n");
        write_file("nul.list", std::string("a b/new\nline\0u\0", 16));
        write_file("nul-plain.list", std::string("t\0u\0", 4));
        write_file("backslash.list", "end\\\n");
    }
    // The sorted names of an archive.
    std::vector<std::string> names_in(const std::string& archive) const {
        std::vector<std::string> names = kt::member_names(kt::members_of(read_file(archive)));
        std::sort(names.begin(), names.end());
        return names;
    }
    // `args` with every "ARCHIVE" replaced by `archive`.
    static std::vector<std::string> with_archive(std::vector<std::string> args, const std::string& archive) {
        for (std::string& word : args)
            if (word == "ARCHIVE") word = archive;
        return args;
    }
    RunResult gnu(const std::vector<std::string>& args, const std::string& input = "") const {
        std::string command = "tar";
        for (const std::string& word : args) command += " " + shell_word(word);
        return shell(command, {.input = input});
    }
};

// ---- Options among the names, -C where it stands, -T beside names ----

TEST_F(GnuLines, CreationLinesArchiveTheNamesGnuTarArchives) {
    const std::string other = path("other").string();
    const std::vector<std::vector<std::string>> lines = {
        {"-cf", "ARCHIVE", "t", "-v"},                              // an option after a name
        {"cf", "ARCHIVE", "t", "-v", "u"},                          // after the key letters too
        {"-cf", "ARCHIVE", "-C", "t", "sub", "-C", other, "own"},   // -C between names
        {"-cf", "ARCHIVE", "-C", "t", "sub", "-C", "../u", "h"},    // a relative -C after another
        {"-cf", "ARCHIVE", "t", "-C", "other", "own", "-C", "own", "g"},
        {"-cf", "ARCHIVE", "other", "-T", "list"},                  // -T beside names
        {"-cf", "ARCHIVE", "-T", "list", "-T", "list2"},            // -T twice
        {"-cf", "ARCHIVE", "-C", "t", "-T", "list"},                // names of -T after -C, the file from here
        {"-cf", "ARCHIVE", "--null", "-T", "nul.list"},             // names with a newline and a blank
        {"-cf", "ARCHIVE", "-T", "backslash.list"},                 // a name that ends in '\'
        {"-cf", "ARCHIVE", "--", "-odd", "t"},
        {"--create", "--file", "ARCHIVE", "t", "--verbose", "--directory=u", "h"},
    };
    for (const std::vector<std::string>& line : lines) {
        std::string shown;
        for (const std::string& word : line) shown += " " + word;
        RunResult k = kofer(with_archive(line, "k.tar"));
        RunResult g = gnu(with_archive(line, "g.tar"));
        EXPECT_TRUE(same_class(k.code, g.code)) << shown << ": " << k.code << " " << k.err << " / " << g.code << g.err;
        EXPECT_EQ(names_in("k.tar"), names_in("g.tar")) << shown;
        fs::remove(path("k.tar"));
        fs::remove(path("g.tar"));
    }
}

TEST_F(GnuLines, NamesFromStandardInputEndedByNulWithAndWithoutNull) {
    // find ... -print0 | tar -cf a.tar -T -: without --null a NUL is reported, and ends the
    // name as GNU tar takes it, never a silent cut after the first.
    const std::string print0("t\0u\0", 4);
    RunResult k = kofer({"-cf", "k.tar", "-T", "-"}, {.input = print0});
    RunResult g = gnu({"-cf", "g.tar", "-T", "-"}, print0);
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_TRUE(same_class(k.code, g.code)) << g.err;
    EXPECT_EQ(k.err, "kofer: -: file name read contains nul character\n"
                     "kofer: -: file name read contains nul character\n");
    EXPECT_NE(g.err.find("file name read contains nul character"), std::string::npos) << g.err;
    EXPECT_EQ(names_in("k.tar"), names_in("g.tar"));
    EXPECT_EQ(names_in("k.tar").size(), 6u) << "t/ and all of it, u/ and all of it";

    const std::string names("a b/new\nline\0t/sub\0", 19);
    k = kofer({"-cf", "k.tar", "--null", "-T", "-"}, {.input = names});
    g = gnu({"-cf", "g.tar", "--null", "-T", "-"}, names);
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(k.err, "");
    EXPECT_EQ(names_in("k.tar"), names_in("g.tar"));
    EXPECT_EQ(names_in("k.tar"), (std::vector<std::string>{"a b/new\nline", "t/sub/", "t/sub/f"}));
}

TEST_F(GnuLines, ListingAndExtractionTakeOptionsAmongTheNamesAndTheirDirectories) {
    ASSERT_EQ(kofer({"-cf", "a.tar", "t", "u"}).code, 0);
    // Listing: -v after a name, and the names of -T beside another.
    for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
             {"-tf", "a.tar", "t/sub", "-v"}, {"tf", "a.tar", "u", "-T", "list2", "--", "t/old"}}) {
        RunResult k = kofer(line);
        RunResult g = gnu(line);
        EXPECT_EQ(std::count(k.out.begin(), k.out.end(), '\n'), std::count(g.out.begin(), g.out.end(), '\n'))
            << line[3] << k.out << g.out;
        EXPECT_TRUE(same_class(k.code, g.code)) << line[3] << k.err << g.err;
    }
    // Extraction: a relative -C after another is below it.
    fs::create_directories(path("xk/in"));
    fs::create_directories(path("xg/in"));
    RunResult k = kofer({"-xf", "a.tar", "-C", "xk", "t", "-C", "in"});
    RunResult g = gnu({"-xf", "a.tar", "-C", "xg", "-C", "in", "t"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(g.code, 0) << g.err;
    EXPECT_EQ(kt::tree_lines(path("xk"), 100), kt::tree_lines(path("xg"), 100));
}

TEST_F(GnuLines, ADirectoryOfMinusCThatCannotBeEnteredMakesNoArchive) {
    // GNU tar stops at it after part of the archive is written; kofer looks at every -C first.
    RunResult k = kofer({"-cf", "k.tar", "t", "-C", "missing", "h"});
    RunResult g = gnu({"-cf", "g.tar", "t", "-C", "missing", "h"});
    EXPECT_EQ(k.err, "kofer: missing: No such file or directory\n");
    EXPECT_EQ(k.code, 2);
    EXPECT_EQ(g.code, 2);
    EXPECT_FALSE(fs::exists(path("k.tar")));
}

// ---- Dates ----

TEST_F(GnuLines, DatesSelectTheFilesGnuTarSelects) {
    const std::vector<std::vector<std::string>> lines = {
        {"--newer-mtime=2024-06-01"},
        {"--newer-mtime", "2024-06-01 12:00"},
        {"--newer-mtime=2024-06-01 12:00:01"},
        {"--newer-mtime=@1717243200"},
        {"--newer-mtime=2024-06-01T10:00:00Z"},
        {"--newer-mtime=2024-06-01T14:00+02:00"},
        {"--newer-mtime=2024-06-01 12:00:30 UTC"},
        {"--newer-mtime=./ref"},
        {"--newer-mtime=" + path("u/h").string()},
        // -N counts a status change since the date too: every file here changed just now.
        {"-N", "2024-06-01"},
        {"--newer=2030-01-01"},
        {"--after-date=2024-06-01"},
    };
    for (const std::vector<std::string>& dated : lines) {
        std::vector<std::string> line{"-cf", "ARCHIVE"};
        line.insert(line.end(), dated.begin(), dated.end());
        line.insert(line.end(), {"t", "u", "other"});
        RunResult k = kofer(with_archive(line, "k.tar"), {.env = {{"TZ", "UTC"}}});
        RunResult g = shell("TZ=UTC tar -cf g.tar " + [&] {
            std::string words;
            for (std::size_t i = 2; i < line.size(); ++i) words += " " + shell_word(line[i]);
            return words;
        }());
        EXPECT_EQ(k.code, 0) << dated[0] << k.err;
        EXPECT_EQ(g.code, 0) << dated[0] << g.err;
        EXPECT_EQ(names_in("k.tar"), names_in("g.tar")) << dated[0];
    }
    // --newer is no longer a beginning of --newer-days.
    ASSERT_EQ(kofer({"-cf", "k.tar", "--newer=2024-06-01", "t"}, {.env = {{"TZ", "UTC"}}}).code, 0);
    EXPECT_EQ(names_in("k.tar"), (std::vector<std::string>{"t/", "t/old", "t/sub/", "t/sub/f"}));
}

TEST_F(GnuLines, MalformedDatesAndNumbersAreUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string first;
        int code;
    };
    const Row rows[] = {
        {{"-a", "xyz"}, "kofer: invalid number of days: xyz\n", 1},
        {{"--newer-days=abc"}, "kofer: invalid number of days: abc\n", 1},
        {{"-a", "3x"}, "kofer: invalid number of days: 3x\n", 1},
        {{"-a", "-1"}, "kofer: invalid number of days: -1\n", 1},
        {{"-N", "xyz"}, "kofer: unknown date format 'xyz'\n", 1},
        {{"--newer=2024-13-01"}, "kofer: unknown date format '2024-13-01'\n", 1},
        {{"--newer=2024-02-30"}, "kofer: unknown date format '2024-02-30'\n", 1},
        {{"--newer=2024-01-01 25:00"}, "kofer: unknown date format '2024-01-01 25:00'\n", 1},
        {{"--newer-mtime=someday"}, "kofer: unknown date format 'someday'\n", 1},
        {{"--newer-mtime=@12x"}, "kofer: unknown date format '@12x'\n", 1},
        {{"--newer-mtime=2024-01-01 +25"}, "kofer: unknown date format '2024-01-01 +25'\n", 1},
        {{"-N", "2024-01-01", "--newer-mtime=2024-01-02"}, "kofer: More than one threshold date\n", 1},
        {{"-a", "1", "-N", "2024-01-01"}, "kofer: More than one threshold date\n", 1},
        {{"--strip-components=1x"}, "kofer: invalid number of components to strip: 1x\n", 1},
        {{"-N", "./missing"}, "kofer: ./missing: No such file or directory\n", 2},
    };
    std::string usage = kofer({}).err;
    usage = usage.substr(usage.find('\n') + 1);
    for (const Row& row : rows) {
        std::vector<std::string> line{"-cf", "k.tar"};
        line.insert(line.end(), row.args.begin(), row.args.end());
        line.push_back("t");
        RunResult r = kofer(line);
        EXPECT_EQ(r.err, row.code == 1 ? row.first + usage : row.first) << row.args[0];
        EXPECT_EQ(r.code, row.code) << row.args[0];
        EXPECT_FALSE(fs::exists(path("k.tar"))) << row.args[0];
    }
    // The threshold GNU tar refuses the same way.
    EXPECT_EQ(gnu({"-cf", "g.tar", "-N", "2024-01-01", "--newer-mtime=2024-01-02", "t"}).code, 2);
}

TEST(DateArgument, TheAcceptedFormsGiveTheirSeconds) {
    struct Row {
        const char* text;
        std::int64_t seconds;
    };
    const Row utc[] = {
        {"@0", 0},
        {"@1717243200", june},
        {"@-1", -1},
        {"@-1.5", -2},  // toward the past
        {"@1717243200.9", june},
        {"@-3555555.555555555555500001000", -3555556},
        {"2024-06-01T12:00:00.99999999999999999999999999Z", june},
        {"2024-06-01T12:00:00Z", june},
        {"2024-06-01T12:00Z", june},
        {"2024-06-01 12:00:00 UTC", june},
        {"2024-06-01 12:00 GMT", june},
        {"2024-06-01T14:00:00+02:00", june},
        {"2024-06-01T14:00:00+0200", june},
        {"2024-06-01 14:00 +02", june},
        {"2024-06-01T07:30:00-04:30", june},
        {"2024-06-01T12:00:00.75Z", june},
        {"2024-06-01 Z", june - 12 * 3600},
        {"1969-12-31T23:59:59Z", -1},
        {"2000-02-29T00:00:00Z", 951782400},
    };
    for (const Row& row : utc) {
        std::int64_t seconds = 0;
        ASSERT_EQ(date_argument_read(row.text, seconds), DateReading::read) << row.text;
        EXPECT_EQ(seconds, row.seconds) << row.text;
    }
    // Without a zone the time is local, as the C library's mktime makes it.
    struct Local {
        const char* text;
        int year, month, day, hour, minute, second;
    };
    const Local local[] = {{"2024-06-01", 2024, 6, 1, 0, 0, 0},
                           {"2024-06-01 12:00", 2024, 6, 1, 12, 0, 0},
                           {"2024-06-01T12:00:05", 2024, 6, 1, 12, 0, 5},
                           {"2024-6-1 12:00", 2024, 6, 1, 12, 0, 0},
                           {"2024-01-15 03:04:05.5", 2024, 1, 15, 3, 4, 5}};
    for (const Local& row : local) {
        std::tm fields{};
        fields.tm_year = row.year - 1900;
        fields.tm_mon = row.month - 1;
        fields.tm_mday = row.day;
        fields.tm_hour = row.hour;
        fields.tm_min = row.minute;
        fields.tm_sec = row.second;
        fields.tm_isdst = -1;
        std::int64_t seconds = 0;
        ASSERT_EQ(date_argument_read(row.text, seconds), DateReading::read) << row.text;
        EXPECT_EQ(seconds, std::int64_t(std::mktime(&fields))) << row.text;
    }
    for (const char* text : {"", "xyz", "2024", "2024-06", "2024-06-01x", "2024-06-01 12", "2024-06-01 12:60",
                             "2024-06-01 12:00:60", "2023-02-29", "2024-06-01 12:00 +2", "2024-06-01 12:00 +02:60",
                             "2024-06-01 12:00 EST", "@", "@x", "@1e5", " 2024-06-01", "someday", "2 days ago ago",
                             "1 eon ago", "yesterday 12:00", "999999999 days ago", "nowhere"}) {
        std::int64_t seconds = 0;
        EXPECT_EQ(date_argument_read(text, seconds), DateReading::malformed) << '"' << text << '"';
    }
}

// Relative dates, as GNU tar reads them ("2 days ago"): the second GNU date gives for the
// same text (the same reader as GNU tar's), within the time between the two readings.
TEST(DateArgument, RelativeDatesAreTheSecondsGnuDateGives) {
    KT_REQUIRE_TOOL("date");
    for (const char* text : {"2 days ago", "yesterday", "tomorrow", "now", "today", "1 day 2 hours ago",
                             "1 day ago 2 hours", "last week", "next month", "-3 hours", "+90 minutes", "1 month ago",
                             "2 weeks ago", "1 fortnight ago", "10 mins ago", "5 sec ago", "3 DAYS AGO", "2days ago",
                             "1 year ago", "day ago", "400 days ago"}) {
        std::int64_t seconds = 0;
        ASSERT_EQ(date_argument_read(text, seconds), DateReading::read) << text;
        kt::RunResult gnu = kt::run_shell(std::string("date -d '") + text + "' +%s");
        ASSERT_EQ(gnu.code, 0) << text << ": " << gnu.err;
        EXPECT_LE(std::llabs(seconds - std::stoll(gnu.out)), 2) << text << ": " << seconds << " / " << gnu.out;
    }
}

TEST_F(GnuLines, RelativeDatesSelectTheFilesGnuTarSelects) {
    std::int64_t now = std::int64_t(std::time(nullptr));
    kt::make_file(path("r/week"), "w\n", 0644, now - 86400 * 7 - 3600);
    kt::make_file(path("r/days"), "d\n", 0644, now - 86400 * 3);
    kt::make_file(path("r/hours"), "h\n", 0644, now - 3600 * 5);
    kt::set_mtime(path("r"), now - 86400 * 30);
    for (const char* date : {"2 days ago", "yesterday", "last week", "4 days ago", "1 day 12 hours ago", "3 hours ago"}) {
        RunResult k = kofer({"-cf", "k.tar", std::string("--newer-mtime=") + date, "r"});
        RunResult g = gnu({"-cf", "g.tar", std::string("--newer-mtime=") + date, "r"});
        EXPECT_EQ(k.code, 0) << date << k.err;
        EXPECT_EQ(g.code, 0) << date << g.err;
        EXPECT_EQ(names_in("k.tar"), names_in("g.tar")) << date;
    }
}

// ---- A pipe that gives the archive in small pieces ----

TEST_F(GnuLines, APipeOfSevenHundredBytesAtATimeIsReadAsGnuTarReadsIt) {
    KT_REQUIRE_TOOL("python3");
    ASSERT_EQ(gnu({"-cf", "a.tar", "t", "u", "other"}).code, 0);
    fs::create_directories(path("xk"));
    fs::create_directories(path("xg"));
    // ssh host tar cf - dir | kofer -xf -, as a writer of 700 bytes at a time.
    RunResult k = kt::kofer_chunked(dir, path("a.tar").string(), {700}, {"-xf", "-", "-C", "xk"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(k.err, "kofer: blocksize = 1\n");
    RunResult g = shell("python3 chunk_writer.py a.tar 700 | tar -xf - -C xg");
    EXPECT_EQ(g.code, 0) << g.err;
    EXPECT_EQ(kt::tree_lines(path("xk"), 100), kt::tree_lines(path("xg"), 100));
    // One byte at a time for the first records, then 700.
    std::vector<int> sizes(1100, 1);
    sizes.push_back(700);
    RunResult listed = kt::kofer_chunked(dir, path("a.tar").string(), sizes, {"-tf", "-"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, gnu({"-tf", "a.tar"}).out);
}

TEST_F(GnuLines, ASocketIsReadAsAPipeIs) {
    KT_REQUIRE_TOOL("python3");
    ASSERT_EQ(gnu({"-cf", "a.tar", "t", "u"}).code, 0);
    write_file("feed.py", R"(
import os, socket, sys, time
data = open(sys.argv[1], 'rb').read()
ours, theirs = socket.socketpair()
if os.fork() == 0:
    theirs.close()
    for i in range(0, len(data), 700):
        ours.sendall(data[i:i + 700])
        time.sleep(0.001)
    os._exit(0)
ours.close()
os.dup2(theirs.fileno(), 0)
os.execv(sys.argv[2], sys.argv[2:])
)");
    RunResult r = shell("python3 feed.py a.tar " + shell_word(KOFER_BINARY) + " -tf -");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, gnu({"-tf", "a.tar"}).out);
    EXPECT_EQ(r.err.find("strange"), std::string::npos) << r.err;
}

// ---- Terminals ----

TEST_F(GnuLines, AnArchiveIsNeitherWrittenToNorReadFromATerminal) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const Row rows[] = {
        {{"-cf", "-", "t"}, "Refusing to write archive contents to terminal (missing -f option?)"},
        {{"-czf", "-", "t"}, "Refusing to write archive contents to terminal (missing -f option?)"},
        {{"-xf", "-"}, "Refusing to read archive contents from terminal (missing -f option?)"},
        {{"-tf", "-"}, "Refusing to read archive contents from terminal (missing -f option?)"},
    };
    for (const Row& row : rows) {
        kt::Terminal k(row.args, dir.string());
        EXPECT_EQ(k.finish(), 2) << row.args[0];
        EXPECT_EQ(k.output(), "kofer: " + row.message + "\r\n") << row.args[0];
        kt::Terminal g("tar", row.args, dir.string());
        EXPECT_EQ(g.finish(), 2) << row.args[0];
        EXPECT_NE(g.output().find("tar: " + row.message), std::string::npos) << g.output();
    }
    // With the archive's stream redirected, the other one may be the terminal.
    {
        kt::Terminal created({"-cf", "-", "t"}, dir.string(), nullptr, path("out.tar").c_str());
        EXPECT_EQ(created.finish(), 0) << created.output();
        EXPECT_EQ(names_in("out.tar"), (std::vector<std::string>{"t/", "t/old", "t/sub/", "t/sub/f"}));
    }
    kt::Terminal listed({"-tf", "-"}, dir.string(), path("out.tar").c_str());
    EXPECT_EQ(listed.finish(), 0);
    std::string listing = kofer({"-tf", "out.tar"}).out, on_terminal;
    for (char c : listing) on_terminal += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(listed.output(), "kofer: blocksize = 20\r\n" + on_terminal);
    EXPECT_EQ(kt::tree_lines(dir / "t", 100).size(), 3u) << "nothing extracted or written over";
}

// ---- --help ----

TEST_F(GnuLines, HelpOpensAsGnuTarsDoesAndShowsEveryOptionByGroup) {
    RunResult k = kofer({"--help"});
    RunResult g = gnu({"--help"});
    EXPECT_EQ(k.code, 0);
    EXPECT_TRUE(k.out.starts_with("Usage: kofer [OPTION...] [FILE]...\n")) << k.out;
    EXPECT_TRUE(g.out.starts_with("Usage: tar [OPTION...] [FILE]...\n"));
    EXPECT_NE(k.out.find("\nExamples:\n  kofer -cf archive.tar foo bar  # Create archive.tar from files foo and bar.\n"
                         "  kofer -tvf archive.tar         # List all files in archive.tar verbosely.\n"
                         "  kofer -xf archive.tar          # Extract all files from archive.tar.\n"),
              std::string::npos);
    for (const char* line : {"\n Main operation mode:\n  -A, --catenate, --concatenate\n", "\n  -c, --create  ",
                             "\n  -d, --diff, --compare  ", "\n      --delete  ", "\n  -x, --extract, --get  ",
                             "\n  -N, --newer=DATE, --after-date=DATE\n", "\n      --newer-mtime=DATE  ",
                             "\n      --null  ", "\n Compression options:\n  -z, --gzip  ",
                             "\n  -f, --file=F  "})
        EXPECT_NE(k.out.find(line), std::string::npos) << line;
    for (std::size_t at = 0, end; (end = k.out.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << k.out.substr(at, end - at);
    // kofer alone: the mode error and the usage text, as it always was.
    RunResult alone = kofer({});
    EXPECT_TRUE(alone.err.starts_with("kofer: you must specify exactly one of the M, A, c, d, r, t, u, x, or --delete options\n"
                                      "kofer: valid options:\n"));
    EXPECT_EQ(alone.code, 1);
    // The manual's example of a shortened long name is one.
    EXPECT_EQ(kofer({"--extr", "-f", "missing.tar"}).err, "missing.tar: No such file or directory\n");
    EXPECT_TRUE(kofer({"--ex"}).err.starts_with(
        "kofer: option '--ex' is ambiguous; possibilities: '--exclude' '--exclude-caches' '--exclude-caches-all' "
        "'--exclude-caches-under' '--exclude-from' '--exclude-tag' '--exclude-tag-all' '--exclude-tag-under' "
        "'--exclude-vcs' '--extract'\n"));
}

// ---- Errors on the way to an extracted file ----

// The extracting user may not write the directory above the one to be made: the report
// names that error, as GNU tar's does, not the missing name's.
TEST(GnuLinesAsAnotherUser, ADirectoryThatCannotBeMadeReportsItsOwnError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    KT_REQUIRE_TOOL("setpriv");
    KT_REQUIRE_TOOL("tar");
    // A scratch directory of its own under /tmp, which the other user can reach.
    char scratch[] = "/tmp/kofer-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const fs::path top = scratch;
    ::chmod(scratch, 0755);
    fs::create_directories(top / "src/t/sub");
    kt::write_whole_file(top / "src/t/sub/f", "f\n");
    ASSERT_EQ(kt::run_shell("cd " + shell_word(top.string()) + "/src && tar -cf ../a.tar t/sub/f").code, 0);
    ::chmod((top / "a.tar").c_str(), 0644);
    for (const char* who : {"k", "g"}) {
        fs::create_directories(top / who / "t");  // root's, 0755: the other user may not write it
        ::chmod((top / who).c_str(), 0777);
    }
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    RunResult k = kt::run_shell("cd " + shell_word((top / "k").string()) + " && " + as_nobody + shell_word(kt::kofer_for_other_users()) +
                                " -xf ../a.tar");
    RunResult g = kt::run_shell("cd " + shell_word((top / "g").string()) + " && " + as_nobody + "tar -xf ../a.tar");
    fs::remove_all(top);
    EXPECT_EQ(k.err, "kofer: blocksize = 20\nkofer: Could not make file t/sub/f: Permission denied\n");
    EXPECT_EQ(k.code, 4);
    EXPECT_NE(g.err.find("t/sub: Cannot mkdir: Permission denied"), std::string::npos) << g.err;
    EXPECT_TRUE(same_class(k.code, g.code));
}

}  // namespace
