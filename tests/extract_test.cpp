// Extraction (-x) on real files: data, directories, options, entry types, time stamps
// and the per-entry failures with their messages and exit codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kt::Entry;
namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";

// Archives go in the test directory, extraction happens in its subdirectory x.
class Extract : public kt::ExtractDirTest {
protected:
    kt::RunResult extract(const std::vector<Entry>& entries, const std::string& flags = "-xf",
                          const std::vector<std::string>& names = {}) {
        write_file("a.tar", kt::archive_of(entries));
        std::vector<std::string> args{flags, "../a.tar"};
        args.insert(args.end(), names.begin(), names.end());
        return kofer(args, {.cwd = path("x").string()});
    }
    std::string in_x(const std::string& name) const { return read_file("x/" + name); }
    struct stat stat_of(const std::string& name) const { return status_in_x(name); }
};

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 131 + i / 512) & 0xFF);
    return s;
}

TEST_F(Extract, FilesGetExactlyTheirBytes) {
    const std::size_t sizes[] = {0, 1, 511, 512, 513, 700, 10240, 10241, 25000};
    std::vector<Entry> entries;
    for (std::size_t size : sizes) entries.push_back({.name = "f" + std::to_string(size), .data = pattern(size)});
    auto r = extract(entries);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    for (std::size_t size : sizes) EXPECT_EQ(in_x("f" + std::to_string(size)), pattern(size)) << size;
}

TEST_F(Extract, VerboseShowsTheParentsItMakes) {
    auto r = extract({{.name = "a/b/c.txt", .data = "hello"}}, "-xvf");
    const std::string listing = "-rw-r--r-- 0/0" + std::string(8, ' ') + "5 Nov 05 00:53 1985 a/b/c.txt\n";
    const std::string made = "drwxrwxrwx " + std::string(11, ' ') + "Creating directory: ";
    EXPECT_EQ(r.out, listing + made + "a\n" + made + "a/b\n");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x("a/b/c.txt"), "hello");
}

TEST_F(Extract, KeepLeavesAnExistingFileAndGoesOn) {
    write_file("x/f", "old contents");
    auto r = extract({{.name = "f", .data = "new"}, {.name = "g", .data = "next"}}, "-xkf");
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Could not make file f: File exists\n");
    EXPECT_EQ(r.code, 4);  // a file kept is an error, as in GNU tar (--skip-old-files keeps silently)
    EXPECT_EQ(in_x("f"), "old contents");
    EXPECT_EQ(in_x("g"), "next");
}

TEST_F(Extract, WithoutKeepAnExistingFileIsRewritten) {
    write_file("x/f", "old contents, longer than the new");
    auto r = extract({{.name = "f", .data = "new"}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x("f"), "new");
}

TEST_F(Extract, DirectoryEntries) {
    fs::create_directory(path("x/old"));
    write_file("x/plain", "");
    auto r = extract({{.name = "a/b/", .type = '5'},
                      {.name = "old/", .type = '5'},
                      {.name = "v7dir/", .type = '\0', .size_field = 1},  // old-style, size ignored
                      {.name = "after", .data = "ok"}});
    EXPECT_EQ(r.err, block_line);  // an existing directory is what the entry asks for
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(fs::is_directory(path("x/a/b")));
    EXPECT_TRUE(fs::is_directory(path("x/v7dir")));
    EXPECT_EQ(in_x("after"), "ok");
}

// A directory entry named "" or "." is the extraction directory: its bits and time stay
// the user's, with -p too, and nothing is left to be done at the end. Any other entry
// with no name is refused and counted; the listing shows them all as stored.
TEST_F(Extract, EmptyNamesChangeNothing) {
    ::chmod(path("x").c_str(), 0750);
    struct timespec times[2] = {{.tv_sec = 1000000000, .tv_nsec = 0}, {.tv_sec = 1000000000, .tv_nsec = 0}};
    const std::vector<Entry> directories = {{.name = "", .type = '5', .mode = 0500},
                                            {.name = ".", .type = '5', .mode = 0777},
                                            {.name = "./", .type = '5', .mode = 0},
                                            {.name = "./.", .type = 'D', .mode = 0555}};
    for (const char* flags : {"-xf", "-xpf", "-xkf"}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path("x").c_str(), times, 0), 0);
        auto r = extract(directories, flags);
        EXPECT_EQ(r.err, block_line) << flags;
        EXPECT_EQ(r.code, 0) << flags;
        struct stat st{};
        ASSERT_EQ(::stat(path("x").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << flags;
        EXPECT_EQ(st.st_mtime, 1000000000) << flags;
        EXPECT_TRUE(fs::is_empty(path("x"))) << flags;
    }
    const std::vector<Entry> others = {{.name = "", .data = "lost"},
                                       {.name = "", .type = '1', .linkname = "after"},
                                       {.name = "", .type = '6'},
                                       {.name = "after", .data = "ok"}};
    auto r = extract(others);
    const std::string refused = "kofer: entry with an empty name, not extracted\n";
    EXPECT_EQ(r.err, block_line + refused + refused + refused);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("after"), "ok");
    EXPECT_EQ(std::distance(fs::directory_iterator(path("x")), fs::directory_iterator()), 1);
    auto listed = kofer({"-tf", "a.tar"});
    EXPECT_EQ(listed.out, "\n\n\nafter\n");
    EXPECT_EQ(listed.code, 0);
}

TEST_F(Extract, FailuresToMakeCount) {
    write_file("x/plain", "");
    auto r = extract({{.name = "plain/sub/", .type = '5'},
                      {.name = "plain/file", .data = "lost"},
                      {.name = "after", .data = "ok"}});
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer: Could not make directory plain/sub: Not a directory\n"
                         "kofer: Could not make file plain/file: Not a directory\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Extract, TypesItRestores) {
    auto r = extract({{.name = "sym", .data = "", .type = '2', .linkname = "target"},
                      {.name = "contig", .data = "c-data", .type = '7'},
                      {.name = "cdev", .type = '3', .mode = 0644, .ustar = true, .devmajor = 4, .devminor = 64},
                      {.name = "bdev", .type = '4', .mode = 0644},
                      {.name = "hard", .type = '1', .linkname = "contig", .size_field = 321},
                      {.name = "fifo", .data = std::string(600, 'p'), .type = '6', .mode = 0644},
                      {.name = "after", .data = "ok"}});
    // Only root may make devices; others are told the system's refusal, and the run counts it.
    bool root = ::geteuid() == 0;
    std::string refused = root ? "" : "kofer: cdev: cannot make device: Operation not permitted\n"
                                      "kofer: bdev: cannot make device: Operation not permitted\n";
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Unknown file type 55 for contig\n" + refused);
    EXPECT_EQ(r.code, root ? 0 : 4);
    EXPECT_TRUE(fs::is_symlink(path("x/sym")));
    EXPECT_EQ(fs::read_symlink(path("x/sym")), "target");
    EXPECT_EQ(in_x("contig"), "c-data");
    struct stat st{};
    ASSERT_EQ(::lstat(path("x/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (root) {
        ASSERT_EQ(::lstat(path("x/cdev").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(major(st.st_rdev), 4u);
        EXPECT_EQ(minor(st.st_rdev), 64u);
        ASSERT_EQ(::lstat(path("x/bdev").c_str(), &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
    } else {
        for (const char* absent : {"cdev", "bdev"}) EXPECT_FALSE(fs::exists(path(std::string("x/") + absent)));
    }
    EXPECT_TRUE(fs::equivalent(path("x/hard"), path("x/contig"))) << "a hard link is restored";
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Extract, ModificationTimes) {
    struct Row {
        std::int64_t stored;
        std::string zone;
        std::int64_t expected;  // on disk
    };
    const std::string cet = "CET-1CEST,M3.5.0,M10.5.0/3";  // by rule: no zone files needed
    const Row rows[] = {
        {500000000, "UTC", 500000000},
        {1700000001, "UTC", 1700000001},             // odd seconds stay
        {1700000001, "JST-9", 1700000001},           // the zone plays no part
        // 02:30:01 on the night summer time ends in CET comes twice; each keeps its moment.
        {1698539401, cet, 1698539401},
        {1698543001, cet, 1698543001},
        {0, "UTC", 0},                               // before 1980
        {0, "JST-9", 0},
        {-86400 * 365 * 10 - 1, "UTC", -86400 * 365 * 10 - 1},  // before 1970
        {8589934591, "UTC", 8589934591},             // after 2107 and beyond 32 bits
    };
    for (const Row& row : rows) {
        write_file("a.tar", kt::archive_of({{.name = "t", .data = "x", .mtime = row.stored}}));
        auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"TZ", row.zone}}});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(stat_of("t").st_mtime, row.expected) << row.stored << " in " << row.zone;
    }
}

TEST_F(Extract, NoTimeStampWithM) {
    std::int64_t before = std::int64_t(::time(nullptr));
    auto r = extract({{.name = "t", .data = "x", .mtime = 500000001}}, "-xmf");
    EXPECT_EQ(r.code, 0);
    EXPECT_GE(stat_of("t").st_mtime, before);
}

TEST_F(Extract, RequestedNamesOnly) {
    auto r = extract({{.name = "a/1", .data = "a1"},
                      {.name = "ab", .data = "ab"},
                      {.name = "a/2", .data = "a2"},
                      {.name = "b/1", .data = "b1"}},
                     "-xf", {"a"});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x("a/1"), "a1");
    EXPECT_EQ(in_x("a/2"), "a2");
    EXPECT_FALSE(fs::exists(path("x/ab")));
    EXPECT_FALSE(fs::exists(path("x/b")));
}

TEST_F(Extract, CharacterDeviceIsNotWritten) {
    // The DOS device names have no POSIX counterpart; a name that leads to a device does,
    // and it is replaced by the file, never opened.
    fs::create_symlink("/dev/null", path("x/nul"));
    auto r = extract({{.name = "nul", .data = std::string(1000, 'n')}, {.name = "after", .data = "ok"}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("x/nul"))));
    EXPECT_EQ(in_x("nul"), std::string(1000, 'n'));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(in_x("after"), "ok");
}

// A file-size limit (in 512-byte blocks) makes the writes short for real.
class ShortWrite : public Extract {
protected:
    kt::RunResult extract_limited(int blocks) {
        // Header records 0 to 2: "small" with its data, then "big", whose data fills the
        // rest of the first block (17 records) and goes on over two more blocks.
        write_file("a.tar", kt::archive_of({{.name = "small", .data = "s"},
                                            {.name = "big", .data = pattern(20480)},
                                            {.name = "after", .data = "ok"}}));
        std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec '" KOFER_BINARY
                              "' -xDf ../a.tar";
        return shell(command, {.cwd = path("x").string()});
    }
};

TEST_F(ShortWrite, PartWrittenIsKeptAndReadingGoesOn) {
    auto r = extract_limited(20);
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer rec 2:       Tried to write 10240 bytes to file, could only write 1536:\n"
                         "big: File too large\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("big"), pattern(10240));
    EXPECT_EQ(in_x("small"), "s");
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(ShortWrite, FailedWriteReportsTheError) {
    auto r = extract_limited(17);
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer rec 2:       Tried to write 10240 bytes to file, could only write -1:\n"
                         "big: File too large\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("big"), pattern(8704));
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Extract, TimeThatCannotBeSetCounts) {
    // Every file is made anew and so belongs to the user, who may always set its times:
    // the system's refusal is injected. Said in GNU tar's words, on the same line.
    KT_REQUIRE_TOOL("strace");
    KT_REQUIRE_TOOL("tar");
    write_file("a.tar", kt::archive_of({{.name = "f", .data = "data"}, {.name = "g", .data = "ok"}}));
    const std::string strace = "exec strace -f -o /dev/null -e trace=utimensat -e inject=utimensat:error=EPERM:when=1 ";
    auto r = shell(strace + "'" KOFER_BINARY "' -xf ../a.tar",
                   // The leak checker cannot run under ptrace.
                   {.cwd = path("x").string(), .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: f: Cannot utime: Operation not permitted\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("f"), "data");
    EXPECT_EQ(in_x("g"), "ok");
    fs::create_directory(path("g"));
    auto g = shell(strace + "tar -xf ../a.tar", {.cwd = path("g").string()});
    EXPECT_NE(g.err.find("tar: f: Cannot utime: Operation not permitted\n"), std::string::npos) << g.err;
}

// Owners that another user may not give (--same-owner) are said in GNU tar's words, on the
// same line, and counted; the file is made all the same.
TEST_F(Extract, OwnersThatCannotBeGivenAreSaidAsGnuTarSaysThem) {
    KT_REQUIRE_TOOL("tar");
    if (::geteuid() == 0) KT_REQUIRE_OTHER_USERS();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
    write_file("a.tar", kt::archive_of({{.name = "f", .data = "data", .uid = 1234, .gid = 5678}}));
    fs::permissions(path("a.tar"), fs::perms::owner_all | fs::perms::others_read);
    for (const char* who : {"x", "g"}) {
        fs::create_directories(path(who));
        fs::permissions(path(who), fs::perms::all);
    }
    const std::string as_user =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : std::string();
    const std::string binary = ::geteuid() == 0 ? kt::kofer_for_other_users() : std::string(KOFER_BINARY);
    auto r = shell(as_user + "'" + binary + "' --same-owner -xf ../a.tar", {.cwd = path("x").string()});
    auto g = shell(as_user + "tar --same-owner -xf ../a.tar", {.cwd = path("g").string()});
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer: f: Cannot change ownership to uid 1234, gid 5678: Operation not permitted\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("f"), "data");
    EXPECT_NE(g.err.find("tar: f: Cannot change ownership to uid 1234, gid 5678: Operation not permitted\n"),
              std::string::npos)
        << g.err;
}

}  // namespace

namespace {

// A directory whose archived bits deny its owner writing into it still takes the entries
// after it, and gets those bits at the end. Run as a user the permission checks apply to
// (as root, kofer runs as nobody).
TEST_F(Extract, ClosedDirectoriesTakeTheirEntriesAndGetTheirBitsAtTheEnd) {
    std::vector<std::string> command{KOFER_BINARY};
    if (::geteuid() == 0) {
        KT_REQUIRE_OTHER_USERS();
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kt::kofer_for_other_users()};
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec);
        fs::permissions(path("x"), fs::perms::all);
    }
    write_file("a.tar", kt::archive_of({{.name = "ro/", .type = '5', .mode = 0555},
                                        {.name = "ro/f", .data = "inside"},
                                        {.name = "ro/sub/", .type = '5', .mode = 0500},
                                        {.name = "ro/sub/g", .data = "deeper"},
                                        {.name = "open/", .type = '5', .mode = 0755}}));
    std::string line;
    for (const std::string& word : command) line += "'" + word + "' ";
    auto r = shell("umask 022; " + line + "-xf ../a.tar", {.cwd = path("x").string()});
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(stat_of("ro").st_mode & 07777, 0555u);
    EXPECT_EQ(stat_of("ro/sub").st_mode & 07777, 0500u);
    EXPECT_EQ(stat_of("open").st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of("ro/sub/g").st_size, 6);
    EXPECT_EQ(stat_of("ro/f").st_size, 6);
    // Open again, so that the test's directory can be removed by any user.
    fs::permissions(path("x/ro/sub"), fs::perms::owner_all);
    fs::permissions(path("x/ro"), fs::perms::owner_all);
}

}  // namespace
