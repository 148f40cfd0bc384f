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

// A pax time with a fraction of a second is restored to the nanosecond, rounded toward
// minus infinity: -1.5 is 2 seconds before 1970 and half a second, not 1 second before.
TEST_F(Restore, FractionsOfPaxTimesRoundDown) {
    struct Row {
        const char* value;
        std::int64_t seconds;
        long nanoseconds;
    };
    const Row rows[] = {{"-1.5", -2, 500000000}, {"1.25", 1, 250000000}, {"-0.000000001", -1, 999999999},
                        {"-7", -7, 0}, {"12.1234567891", 12, 123456789}, {"9223372036854775807", INT64_MAX, 0}};
    std::vector<Entry> entries;
    for (const Row& row : rows) {
        entries.push_back({.name = "PaxHeaders/f", .data = kt::pax_record("mtime", row.value), .type = 'x'});
        entries.push_back({.name = std::string("f") + row.value, .data = "f"});
        entries.push_back({.name = "PaxHeaders/d", .data = kt::pax_record("mtime", row.value), .type = 'x'});
        entries.push_back({.name = std::string("d") + row.value + "/", .type = '5', .mode = 0755});
    }
    auto r = extract(entries);
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    for (const Row& row : rows) {
        for (const char* kind : {"f", "d"}) {
            struct stat st = status(kind + std::string(row.value));
            if (row.seconds == INT64_MAX) continue;  // beyond what the file system holds; read whole all the same
            EXPECT_EQ(std::int64_t(st.st_mtim.tv_sec), row.seconds) << kind << row.value;
            EXPECT_EQ(st.st_mtim.tv_nsec, row.nanoseconds) << kind << row.value;
        }
    }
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

// A directory gets its time once the archive has left it, and gets it again at the end when
// the archive comes back into it after that (Debian's packages put their links last):
// by another spelling, by a link on the way, by a directory made on the way, or by a
// directory's own entry (bsdtar puts a directory's subdirectories after all its names).
TEST_F(Restore, DirectoriesTheArchiveComesBackIntoKeepTheirTimes) {
    auto r = extract({{.name = "./", .type = '5', .mode = 0755, .mtime = 50000},
                      {.name = "./d/", .type = '5', .mode = 0755, .mtime = 100000},
                      {.name = "./d/f", .data = "f", .mtime = 110000},
                      {.name = "./d/sub/", .type = '5', .mode = 0755, .mtime = 200000},
                      {.name = "./d/sub/g", .data = "g", .mtime = 210000},
                      {.name = "./e/", .type = '5', .mode = 0755, .mtime = 300000},
                      {.name = "./e/h", .data = "h", .mtime = 310000},
                      {.name = "./g/", .type = '5', .mode = 0755, .mtime = 315000},
                      {.name = "./bin", .type = '2', .mtime = 320000, .linkname = "d/sub"},
                      // Back into d, d/sub and e, the way Debian's links come.
                      {.name = "./d/link", .type = '2', .mtime = 400000, .linkname = "f"},
                      {.name = "d//sub/./link", .type = '2', .mtime = 410000, .linkname = "g"},
                      {.name = "./bin/other", .data = "o", .mtime = 420000},
                      {.name = "./e/new/deeper/i", .data = "i", .mtime = 430000},
                      {.name = "./d/sub/later/", .type = '5', .mode = 0755, .mtime = 440000},
                      {.name = "./g/sub/", .type = '5', .mode = 0755, .mtime = 450000}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    const std::pair<const char*, std::int64_t> times[] = {
        {"d", 100000}, {"d/sub", 200000}, {"e", 300000}, {"d/link", 400000}, {"d/sub/link", 410000},
        {"d/sub/other", 420000}, {"e/new/deeper/i", 430000}, {"d/sub/later", 440000}, {"g", 315000},
        {"g/sub", 450000},
    };
    for (auto [name, mtime] : times) EXPECT_EQ(std::int64_t(status(name).st_mtime), mtime) << name;
}

// A directory named again after the archive has left it gets the later entry's time.
TEST_F(Restore, ADirectoryNamedAgainLaterTakesTheLaterTime) {
    auto r = extract({{.name = "d/", .type = '5', .mode = 0755, .mtime = 100000},
                      {.name = "e/", .type = '5', .mode = 0755, .mtime = 200000},
                      {.name = "d/f", .data = "f"},
                      {.name = "d/", .type = '5', .mode = 0755, .mtime = 300000},
                      {.name = "e/g", .data = "g"},
                      {.name = "f/", .type = '5', .mode = 0755, .mtime = 400000}});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(std::int64_t(status("d").st_mtime), 300000);
    EXPECT_EQ(std::int64_t(status("e").st_mtime), 200000);
    EXPECT_EQ(std::int64_t(status("f").st_mtime), 400000);
}

// A run that stops on the archive (cut inside a file's data, damaged compressed data)
// leaves a whole tree: its directories get their times and bits all the same, as GNU tar
// leaves a directory archived 0555 at 0555.
TEST_F(Restore, DirectoriesGetTheirBitsAndTimesWhenTheArchiveStopsTheRun) {
    KT_REQUIRE_TOOL("tar");
    KT_REQUIRE_TOOL("gzip");
    const std::string archive = kt::archive_of({{.name = "ro/", .type = '5', .mode = 0555, .mtime = 100000},
                                                {.name = "ro/f", .data = "f", .mtime = 110000},
                                                {.name = "t/", .type = '5', .mode = 0755, .mtime = 200000},
                                                {.name = "t/big", .data = std::string(30000, 'b')}});
    struct Stop {
        const char* label;
        std::string bytes;
        const char* flags;
        const char* message;
    };
    write_file("whole.tar", archive);
    ASSERT_EQ(shell("gzip -c whole.tar > whole.tgz").code, 0);
    std::string compressed = read_file("whole.tgz");
    compressed[compressed.size() - 12] ^= 0x55;  // in the last deflate block: all but its end is whole
    const Stop stops[] = {
        {"cut inside a file", archive.substr(0, 4 * 512 + 20 * 512), "-xf", "kofer: Unexpected EOF on archive file\n"},
        {"damaged gzip data", compressed, "-xzf", nullptr},
    };
    for (const Stop& stop : stops) {
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        write_file("a.tar", stop.bytes);
        auto r = shell("umask 022; '" KOFER_BINARY "' " + std::string(stop.flags) + " ../a.tar",
                       {.cwd = path("x").string()});
        EXPECT_EQ(r.code, 3) << stop.label << r.err;
        if (stop.message) {
            EXPECT_EQ(r.err, std::string(block_line) + stop.message) << stop.label;
        }
        EXPECT_EQ(status("ro").st_mode & 07777, 0555u) << stop.label;
        EXPECT_EQ(std::int64_t(status("ro").st_mtime), 100000) << stop.label;
        EXPECT_EQ(std::int64_t(status("t").st_mtime), 200000) << stop.label;
        fs::permissions(path("x/ro"), fs::perms::owner_all);
    }
    // GNU tar on the cut archive leaves the directory as archived too.
    fs::remove_all(path("x"));
    fs::create_directory(path("x"));
    write_file("a.tar", stops[0].bytes);
    auto theirs = shell("umask 022; tar -xf ../a.tar", {.cwd = path("x").string()});
    EXPECT_NE(theirs.code, 0);
    EXPECT_EQ(status("ro").st_mode & 07777, 0555u);
    fs::permissions(path("x/ro"), fs::perms::owner_all);
}

// What extraction keeps for later grows with the directories the archive is in, not with
// all it holds: three times the directories take no more memory.
TEST_F(Restore, MemoryDoesNotGrowWithTheDirectories) {
    if (kt::sanitized) GTEST_SKIP() << "the sanitizers' memory is the binary's too; not compared";
    auto peak = [&](int tops) {
        std::vector<Entry> entries;
        for (int top = 0; top < tops; ++top) {
            std::string name = "t" + std::to_string(top) + "/";
            entries.push_back({.name = name, .type = '5', .mode = 0755});
            for (int i = 0; i < 1000; ++i)
                entries.push_back({.name = name + "d" + std::to_string(i) + "/", .type = '5', .mode = 0755});
        }
        write_file("a.tar", kt::archive_of(entries));
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .peak = true});
        EXPECT_EQ(r.err, block_line);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(std::int64_t(status("t0/d999").st_mtime), 500000000);
        return r.peak_kib;
    };
    long fewer = peak(10), more = peak(30);
    EXPECT_LT(more - fewer, 512) << fewer << " KiB for 10,000 directories, " << more << " KiB for 30,000";
}

}  // namespace
