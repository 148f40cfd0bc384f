// What extraction restores beside the data: owners and groups when run by root (by name
// where this system knows it, else by number, never through a link), nothing of the kind
// for another user, who is refused devices but gets FIFOs; and times to the second, a
// directory's once everything inside it is extracted, a link's its own.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>

#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

constexpr const char* block_line = "kofer: blocksize = 20\n";

class Restore : public kt::ExtractDirTest {
protected:
    kt::RunResult extract(const std::vector<Entry>& entries, const std::string& flags = "-xf",
                          const std::string& runner = "") {
        write_file("a.tar", kt::archive_of(entries));
        // A runner is another user, who runs the copy in its reach.
        const std::string binary = runner.empty() ? KOFER_BINARY : kt::kofer_for_other_users();
        return shell(runner + "'" + binary + "' " + flags + " ../a.tar", {.cwd = path("x").string()});
    }
    struct stat status(const std::string& name) const { return status_in_x(name); }
};

struct OwnerRow {
    Entry entry;
    const char* name;  // on disk
    std::int64_t uid, gid;
};

TEST_F(Restore, OwnersAsRootByNameElseByNumber) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to others";
    const OwnerRow rows[] = {
        // A name this system knows wins over the number; an unknown one leaves the number.
        {{.name = "byname", .data = "n", .uid = 1234, .gid = 5678, .ustar = true, .uname = "root", .gname = "root"},
         "byname", 0, 0},
        {{.name = "bynumber", .data = "u", .uid = 1234, .gid = 5678, .ustar = true, .uname = "no-such-user-kofer",
          .gname = "no-such-group-kofer"},
         "bynumber", 1234, 5678},
        {{.name = "old", .data = "o", .uid = 4321, .gid = 8765}, "old", 4321, 8765},
        // Beyond the seven octal digits, in base 256.
        {{.name = "big", .data = "b", .uid = 3000000, .gid = 3000001}, "big", 3000000, 3000001},
        // Set-user-ID and set-group-ID bits are kept, given after the owner.
        {{.name = "suid", .data = "s", .mode = 06755, .uid = 777, .gid = 888}, "suid", 777, 888},
        {{.name = "dir/", .type = '5', .mode = 0755, .uid = 111, .gid = 222}, "dir", 111, 222},
        // A link gets its own owner; its target keeps the one it was given.
        {{.name = "dir/link", .type = '2', .uid = 333, .gid = 444, .linkname = "../byname"}, "dir/link", 333, 444},
        {{.name = "fifo", .type = '6', .uid = 555, .gid = 666}, "fifo", 555, 666},
        {{.name = "dev", .type = '3', .uid = 12, .gid = 34, .ustar = true, .devmajor = 1, .devminor = 3}, "dev", 12,
         34},
        {{.name = "rootfile", .data = "r", .uid = 0, .gid = 0}, "rootfile", 0, 0},
    };
    std::vector<Entry> entries;
    for (const OwnerRow& row : rows) entries.push_back(row.entry);
    auto r = extract(entries);
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    for (const OwnerRow& row : rows) {
        struct stat st = status(row.name);
        EXPECT_EQ(st.st_uid, uid_t(row.uid)) << row.name;
        EXPECT_EQ(st.st_gid, gid_t(row.gid)) << row.name;
    }
    EXPECT_EQ(status("suid").st_mode & 07777, 06755u);
    EXPECT_TRUE(S_ISLNK(status("dir/link").st_mode));
    EXPECT_TRUE(S_ISCHR(status("dev").st_mode));
}

// The POSIX ustar header (python's tarfile writes it by default, as bsdtar and GNU tar's
// pax and ustar formats do) holds owner names and device numbers too.
TEST_F(Restore, OwnerNamesAndDeviceNumbersOfPosixHeaders) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes devices and gives files to others";
    KT_REQUIRE_TOOL("python3");
    auto made = shell(R"(python3 -B -c '
import io, tarfile
with tarfile.open("a.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for name, kind, uname, major, minor in [("zero", tarfile.CHRTYPE, "root", 1, 5),
                                            ("loop", tarfile.BLKTYPE, "no-such-user-kofer", 7, 200),
                                            ("file", tarfile.REGTYPE, "root", 0, 0)]:
        i = tarfile.TarInfo(name)
        i.type, i.uid, i.gid, i.uname, i.gname = kind, 4321, 8765, uname, uname
        i.devmajor, i.devminor, i.size = major, minor, 1 if kind == tarfile.REGTYPE else 0
        t.addfile(i, io.BytesIO(b"f"))
')");
    ASSERT_EQ(made.code, 0) << made.err;
    auto r = shell("'" KOFER_BINARY "' -xf ../a.tar", {.cwd = path("x").string()});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    struct stat zero = status("zero"), loop = status("loop"), file = status("file");
    EXPECT_TRUE(S_ISCHR(zero.st_mode));
    EXPECT_EQ(major(zero.st_rdev), 1u);
    EXPECT_EQ(minor(zero.st_rdev), 5u);
    EXPECT_TRUE(S_ISBLK(loop.st_mode));
    EXPECT_EQ(major(loop.st_rdev), 7u);
    EXPECT_EQ(minor(loop.st_rdev), 200u);
    EXPECT_EQ(zero.st_uid, 0u);
    EXPECT_EQ(zero.st_gid, 0u);
    EXPECT_EQ(loop.st_uid, 4321u);
    EXPECT_EQ(loop.st_gid, 8765u);
    EXPECT_EQ(file.st_uid, 0u);
}

// No owner call where a new object has the entry's owner already, as root's files made
// by root do; one for each object that has not.
TEST_F(Restore, OwnerCallsOnlyWhereTheOwnerDiffers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to others";
    KT_REQUIRE_TOOL("strace");
    std::vector<Entry> entries{{.name = "d/", .type = '5', .mode = 0755}};
    for (int i = 0; i < 20; ++i) entries.push_back({.name = "d/root" + std::to_string(i), .data = "r"});
    entries.push_back({.name = "d/other", .data = "o", .uid = 1000});
    entries.push_back({.name = "d/group", .data = "g", .gid = 1000});
    write_file("a.tar", kt::archive_of(entries));
    kt::RunOptions run{.cwd = path("x").string()};
    run.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    auto r = shell("strace -f -qq -e trace=chown,fchown,lchown,fchownat -o ../calls '" KOFER_BINARY "' -xf ../a.tar",
                   run);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string calls = read_file("calls");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
    EXPECT_EQ(status("d/other").st_uid, 1000u);
    EXPECT_EQ(status("d/group").st_gid, 1000u);
}

// In a set-group-ID directory a new object takes the directory's group: an entry of
// another group is given its own all the same.
TEST_F(Restore, GroupGivenInASetGroupIdDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to others";
    ASSERT_EQ(::chown(path("x").c_str(), 0, 4321), 0);
    ASSERT_EQ(::chmod(path("x").c_str(), 02755), 0);
    // The directory is named again after a file in it, and gets another group in between.
    auto r = extract({{.name = "root", .data = "r", .gid = 0},
                      {.name = "d/", .type = '5', .mode = 0755, .gid = 4321},
                      {.name = "d/first", .data = "1", .gid = 4321},
                      {.name = "d/", .type = '5', .mode = 0755, .gid = 0},
                      {.name = "d/own", .data = "o", .gid = 4321}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(status("root").st_gid, 0u);
    EXPECT_EQ(status("d").st_gid, 0u);
    EXPECT_EQ(status("d/first").st_gid, 4321u);
    EXPECT_EQ(status("d/own").st_gid, 4321u);
}

// Another user keeps what it makes: no owner is given, a device is refused with the
// system's words and counted, a FIFO is made.
TEST_F(Restore, AnotherUserOwnsWhatItMakesAndIsRefusedDevices) {
    KT_REQUIRE_OTHER_USERS();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path("x"), fs::perms::all);
    auto r = extract({{.name = "file", .data = "f", .mode = 04755, .uid = 1234, .gid = 5678},
                      {.name = "dev", .type = '3', .mode = 0644, .ustar = true, .devmajor = 1, .devminor = 3},
                      {.name = "fifo", .type = '6', .mode = 0640, .uid = 1234},
                      {.name = "after", .data = "ok"}},
                     "-xf", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: dev: cannot make device: Operation not permitted\n");
    EXPECT_EQ(r.code, 4);
    for (const char* name : {"file", "fifo", "after"}) {
        EXPECT_EQ(status(name).st_uid, 65534u) << name;
        EXPECT_EQ(status(name).st_gid, 65534u) << name;
    }
    EXPECT_EQ(status("file").st_mode & 07777, 0755u);
    EXPECT_TRUE(S_ISFIFO(status("fifo").st_mode));
    EXPECT_EQ(status("fifo").st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("x/dev"))));
}

TEST_F(Restore, TimesOfDirectoriesAfterTheirContentsAndOfLinksTheirOwn) {
    auto r = extract({{.name = "d/", .type = '5', .mode = 0755, .mtime = 100000},
                      {.name = "d/sub/", .type = '5', .mode = 0755, .mtime = -200000},
                      {.name = "d/sub/f", .data = "f", .mtime = 300000},
                      {.name = "d/g", .data = "g", .mtime = 400001},
                      {.name = "d/link", .type = '2', .mtime = 500001, .linkname = "g"},
                      {.name = "d/dangling", .type = '2', .mtime = 600001, .linkname = "missing"},
                      // A directory named again after its contents: the later entry counts.
                      {.name = "e/", .type = '5', .mode = 0755, .mtime = 1},
                      {.name = "e/f", .data = "e"},
                      {.name = "e/", .type = '5', .mode = 0755, .mtime = 7000000001},
                      // A closed directory gets its time and its bits.
                      {.name = "closed/", .type = '5', .mode = 0500, .mtime = 800001},
                      {.name = "closed/f", .data = "c", .mtime = 900001}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    const std::pair<const char*, std::int64_t> times[] = {
        {"d", 100000},         {"d/sub", -200000},     {"d/sub/f", 300000}, {"d/g", 400001},
        {"d/link", 500001},    {"d/dangling", 600001}, {"e", 7000000001},   {"closed", 800001},
        {"closed/f", 900001},
    };
    for (auto [name, mtime] : times) EXPECT_EQ(std::int64_t(status(name).st_mtime), mtime) << name;
    EXPECT_EQ(status("closed").st_mode & 07777, 0500u);
    fs::permissions(path("x/closed"), fs::perms::owner_all);  // so that the test directory can go
}

TEST_F(Restore, NoTimesUnderM) {
    std::int64_t before = std::int64_t(::time(nullptr));
    auto r = extract({{.name = "d/", .type = '5', .mode = 0755, .mtime = 100000},
                      {.name = "d/f", .data = "f", .mtime = 300000},
                      {.name = "d/link", .type = '2', .mtime = 500000, .linkname = "f"},
                      {.name = "d/fifo", .type = '6', .mtime = 500000}},
                     "-xmf");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    for (const char* name : {"d", "d/f", "d/link", "d/fifo"}) EXPECT_GE(std::int64_t(status(name).st_mtime), before) << name;
}

}  // namespace
