// A system backup restored whole: as root, kofer -cf then kofer -xf give back every bit
// (set-user-ID, set-group-ID and sticky bits, modes the file-creation mask would cut,
// FIFOs and devices of odd modes, owners by name and unknown owners by number, hard links
// to set-id files), and GNU tar and bsdtar restore kofer's archive the same; times to the
// nanosecond where the archive holds them; the system's own /usr/bin, /usr/sbin and /etc.
// Another user gets nothing granted: set-id bits dropped, the mask applied, owners its own.
// The options of owners and permissions, --one-file-system, and the listing's mode and
// owner columns beside GNU tar's.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "create_support.h"
#include "harness.h"

// Entries are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";

class SystemTree : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "only root makes devices and gives files to others";
        KT_REQUIRE_TOOL("python3");
        fs::create_directories(path("src"));
        fs::create_directories(path("x"));
        write_file("tree.py", kt::system_tree_script);
        auto made = shell("python3 -B tree.py src");
        ASSERT_EQ(made.code, 0) << made.err;
        auto r = kofer({"-cf", "../a.tar", "tree"}, {.cwd = path("src").string()});
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }
    // Extracts `archive` into x with `command`, under the mask 022 the restore must not
    // apply.
    kt::RunResult extract(const std::string& command, const std::string& archive = "a.tar") {
        return shell("umask 022; exec " + command + " '" + path(archive).string() + "'", {.cwd = path("x").string()});
    }
};

TEST_F(SystemTree, KoferGivesBackEveryBitAsRoot) {
    auto r = extract("'" KOFER_BINARY "' -xf");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), true, {"tree"}));
    struct stat st{};
    ASSERT_EQ(::lstat(path("x/tree/hard-su").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "the hard link is the set-user-ID file";
    EXPECT_EQ(st.st_nlink, 2u);
}

// With the workers forced many, and on one thread, kofer says the same and makes the same
// tree, every bit, owner and time of it; of GNU tar's pax archive too, to the nanosecond.
TEST_F(SystemTree, WorkersGiveBackTheSameTree) {
    KT_REQUIRE_TOOL("tar");
    auto made = shell("tar --format=pax -cf ../pax.tar tree", {.cwd = path("src").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const char* archive : {"a.tar", "pax.tar"}) {
        SCOPED_TRACE(archive);
        fs::remove_all(path("x"));
        fs::create_directories(path("x"));
        std::vector<std::string> args{"-xvf", path(archive).string()};
        std::int64_t started = kt::clock_now_ns();
        auto alone = kofer(args, {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "0"}}});
        EXPECT_EQ(alone.code, 0) << alone.err;
        EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), true, {"tree"}));
        EXPECT_TRUE(kt::same_with_workers(dir, "x", alone, started, args, {}, true));
        EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), true, {"tree"}));
    }
}

// GNU tar and bsdtar, as root, restore kofer's archive as it was on disk too.
TEST_F(SystemTree, PeersRestoreKofersArchiveTheSame) {
    for (const char* peer : {"tar", "bsdtar"}) {
        SCOPED_TRACE(peer);
        KT_REQUIRE_TOOL(peer);
        fs::remove_all(path("x"));
        fs::create_directories(path("x"));
        auto r = extract(std::string(peer) + " -xf");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), true, {"tree"}));
    }
}

// A pax archive holds times to the nanosecond (GNU tar's --format=pax): kofer restores
// them exactly, the directories' that wait for the end included, and every bit with them.
TEST_F(SystemTree, PaxTimesAreRestoredToTheNanosecond) {
    KT_REQUIRE_TOOL("tar");
    auto made = shell("tar --format=pax -cf ../pax.tar tree", {.cwd = path("src").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto r = extract("'" KOFER_BINARY "' -xf", "pax.tar");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), true, {"tree"}, true));
}

// What another user extracting kofer's archive gets, checked entry by entry against the
// tree: its own owner and group, the bits through its mask 022, set-id bits dropped; with
// -p the bits without the mask, and a set-id bit only where the archived owner (or group)
// is the user's. Devices are refused; nothing anyone else owns is made.
const char* const user_check_script = R"PY(
import os, stat, sys
source, copy, preserve = sys.argv[1], sys.argv[2], sys.argv[3] == "p"
bad = 0
for dirpath, dirnames, filenames in os.walk(source):
    for name in dirnames + filenames:
        full = os.path.join(dirpath, name)
        rel = os.path.relpath(full, source)
        st = os.lstat(full)
        there = os.path.join(copy, rel)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            if os.path.lexists(there):
                print(rel, "a device was made"); bad += 1
            continue
        got = os.lstat(there)
        if (got.st_uid, got.st_gid) != (65534, 65534):
            print(rel, "owned by", got.st_uid, got.st_gid); bad += 1
        if stat.S_ISLNK(st.st_mode):
            continue
        want = st.st_mode & 0o1777
        if preserve:
            if st.st_mode & stat.S_ISUID and st.st_uid == 65534:
                want |= stat.S_ISUID
            if st.st_mode & stat.S_ISGID and (st.st_gid == 65534 or stat.S_ISDIR(st.st_mode)):
                want |= stat.S_ISGID
        else:
            want &= ~0o022
        if got.st_mode & 0o7777 != want:
            print(rel, "mode", oct(got.st_mode & 0o7777), "want", oct(want)); bad += 1
sys.exit(1 if bad else 0)
)PY";

TEST_F(SystemTree, AnotherUserIsGrantedNothing) {
    KT_REQUIRE_TOOL("setpriv");
    // A scratch directory of the user's own, where it can reach it; the shell it starts runs
    // the copy of kofer in its reach (a private checkout is not).
    std::string scratch = "/tmp/kofer-user-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
    fs::copy_file(path("a.tar"), scratch + "/a.tar");
    ASSERT_EQ(::chmod((scratch + "/a.tar").c_str(), 0644), 0);
    write_file("check.py", user_check_script);
    for (const std::string flags : {"-xf", "-xpf"}) {
        SCOPED_TRACE(flags);
        std::string into = scratch + "/x" + flags;
        auto r = shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"umask 022; mkdir '" + into +
                       "' && cd '" + into + "' && exec '" + kt::kofer_for_other_users() + "' " + flags + " ../a.tar\"");
        // The devices are refused, in the order of the directory.
        std::set<std::string> lines;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) lines.insert(line);
        EXPECT_EQ(lines, (std::set<std::string>{"kofer: blocksize = 20", "kofer: tree/dev/null: cannot make device: Operation not permitted",
                                                "kofer: tree/dev/loop: cannot make device: Operation not permitted"}));
        EXPECT_EQ(r.code, 4);
        auto check = shell("python3 -B check.py src/tree '" + into + "/tree' " + (flags == "-xpf" ? "p" : "-"));
        EXPECT_EQ(check.code, 0) << check.out << check.err;
    }
    shell("chmod -R u+rwx '" + scratch + "'");
    fs::remove_all(scratch);
}

// The system's own programs and settings, archived and restored as root into the test's
// directory through a pipe: identical, set-id programs, owners, times and links included.
class SystemFiles : public kt::TempDirTest {};

TEST_F(SystemFiles, UsrBinUsrSbinAndEtcComeBackIdentical) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root reads every file and gives files to others";
    KT_REQUIRE_TOOL("python3");
    fs::create_directory(path("x"));
    std::vector<std::string> tops;
    for (const char* top : {"usr/bin", "usr/sbin", "etc"})
        if (fs::is_directory(fs::path("/") / top)) tops.emplace_back(top);
    std::string names;
    for (const std::string& top : tops) names += " " + top;
    auto r = shell("'" KOFER_BINARY "' -C / -cf -" + names + " | (umask 022; exec '" KOFER_BINARY "' -xf -)",
                   {.cwd = path("x").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(kt::same_tree(dir, "/", path("x"), true, tops));
}

// Owners as the options ask: by name (root's default), by number (--numeric-owner), or
// root's own (--no-same-owner, which keeps a set-id bit only where the owner is root);
// --no-same-permissions gives the bits through the mask, without set-id bits.
class OwnerOptions : public kt::TempDirTest {};

TEST_F(OwnerOptions, OwnersAndSetIdBitsAsAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to others";
    write_file("a.tar",
                         kt::archive_of({{.name = "daemons", .data = "d", .mode = 04755, .uid = 4321, .gid = 8765,
                                          .ustar = true, .uname = "daemon", .gname = "daemon"},
                                         {.name = "roots", .data = "r", .mode = 06755, .ustar = true, .uname = "root",
                                          .gname = "root"},
                                         {.name = "shared/", .type = '5', .mode = 02770, .uid = 4321, .gid = 8765,
                                          .ustar = true, .uname = "daemon", .gname = "daemon"}}));
    struct Row {
        std::string options;
        unsigned uid, gid, daemons_mode, roots_mode, shared_mode;
    } rows[] = {
        {"", 1, 1, 04755, 06755, 02770},
        {"--numeric-owner", 4321, 8765, 04755, 06755, 02770},
        {"--no-same-owner", 0, 0, 0755, 06755, 02770},
        {"--no-same-permissions", 1, 1, 0750, 0750, 0750},
        {"--no-same-owner --numeric-owner -p", 0, 0, 0755, 06755, 02770},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        auto r = shell("umask 027; exec '" KOFER_BINARY "' -xf ../a.tar " + row.options, {.cwd = path("x").string()});
        EXPECT_EQ(r.err, block_line);
        EXPECT_EQ(r.code, 0);
        auto status = [&](const std::string& name) {
            struct stat st{};
            EXPECT_EQ(::lstat(path("x/" + name).c_str(), &st), 0) << name;
            return st;
        };
        EXPECT_EQ(status("daemons").st_uid, row.uid);
        EXPECT_EQ(status("daemons").st_gid, row.gid);
        EXPECT_EQ(status("shared").st_uid, row.uid);
        EXPECT_EQ(status("daemons").st_mode & 07777, row.daemons_mode);
        EXPECT_EQ(status("roots").st_mode & 07777, row.roots_mode);
        EXPECT_EQ(status("shared").st_mode & 07777, row.shared_mode);
    }
}

// Only extraction lifts the file-creation mask (root's default, -p): the archive that
// creation makes keeps the user's mask, -p or not.
TEST_F(OwnerOptions, CreationKeepsTheMask) {
    write_file("f", "f");
    for (const char* flags : {"-cf", "-cpf"}) {
        SCOPED_TRACE(flags);
        fs::remove(path("a.tar"));
        auto r = shell(std::string("umask 027; exec '" KOFER_BINARY "' ") + flags + " a.tar f");
        EXPECT_EQ(r.code, 0) << r.err;
        struct stat st{};
        ASSERT_EQ(::stat(path("a.tar").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// Times of pax records to the nanosecond: a fraction as written, a negative time counted
// back from the second before it, digits past the ninth cut toward the earlier time; a
// directory's time, set at the end, too. A fraction that is no number is a malformed
// record, and the header's own time holds.
class PaxTimes : public kt::ExtractDirTest {};

TEST_F(PaxTimes, FractionsAreRestoredToTheNanosecond) {
    struct Row {
        std::string name, value;
        std::int64_t seconds;
        long nanoseconds;
    } rows[] = {
        {"exact", "1700000000.123456789", 1700000000, 123456789},
        {"short", "1700000000.5", 1700000000, 500000000},
        {"whole", "1700000000", 1700000000, 0},
        {"dot", "1700000000.", 1700000000, 0},
        {"negative", "-1.5", -2, 500000000},
        {"before", "-100.000000001", -101, 999999999},
        {"long", "1.0000000019", 1, 1},
        {"long_negative", "-1.0000000011", -2, 999999998},
        {"dir", "1600000000.25", 1600000000, 250000000},
    };
    std::vector<kt::Entry> entries;
    for (const Row& row : rows) {
        entries.push_back({.name = "PaxHeaders/" + row.name, .data = kt::pax_record("mtime", row.value), .type = 'x'});
        if (row.name == "dir")
            entries.push_back({.name = "dir/", .type = '5', .mode = 0755});
        else
            entries.push_back({.name = row.name, .data = row.name});
    }
    entries.push_back({.name = "dir/inside", .data = "i"});
    entries.push_back({.name = "PaxHeaders/bad", .data = kt::pax_record("mtime", "1.5x"), .type = 'x'});
    entries.push_back({.name = "bad", .data = "b", .mtime = 123456789});
    write_file("a.tar", kt::archive_of(entries));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Malformed extended header; the rest of it is ignored\n");
    EXPECT_EQ(r.code, 4);
    auto expect_time = [&](const std::string& name, std::int64_t seconds, long nanoseconds) {
        struct stat st = status_in_x(name);
        EXPECT_EQ(st.st_mtim.tv_sec, seconds) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, nanoseconds) << name;
    };
    for (const Row& row : rows) expect_time(row.name, row.seconds, row.nanoseconds);
    expect_time("bad", 123456789, 0);
}

// The listing shows owners without names as their full numbers, and set-id and sticky
// bits as ls -l does: both columns as GNU tar's -tv shows them.
class ListingColumns : public kt::TempDirTest {};

TEST_F(ListingColumns, ModeAndOwnerAsGnuTarShowsThem) {
    KT_REQUIRE_TOOL("tar");
    write_file("a.tar",
                         kt::archive_of({{.name = "suid", .mode = 04755, .uid = 65534, .gid = 65534},
                                         {.name = "suid-no-x", .mode = 04644, .uid = 4294967294, .gid = 0},
                                         {.name = "sgid", .mode = 02755, .uid = 70000, .gid = 65535},
                                         {.name = "sgid-no-x", .mode = 02644, .uid = 1, .gid = 2},
                                         {.name = "sticky/", .type = '5', .mode = 01777},
                                         {.name = "sticky-no-x/", .type = '5', .mode = 01776},
                                         {.name = "all", .mode = 07777},
                                         {.name = "none", .mode = 07000}}));
    auto columns = [](const std::string& listing) {
        std::vector<std::string> lines;
        std::istringstream in(listing);
        for (std::string mode, owner, rest; in >> mode >> owner && std::getline(in, rest);) lines.push_back(mode + " " + owner);
        return lines;
    };
    auto ours = kofer({"-tvf", "a.tar"});
    auto gnu = shell("tar -tvf a.tar");
    EXPECT_EQ(ours.code, 0);
    EXPECT_EQ(gnu.code, 0) << gnu.err;
    EXPECT_EQ(columns(ours.out), columns(gnu.out));
    EXPECT_EQ(columns(ours.out).size(), 8u);
    EXPECT_EQ(columns(ours.out).front(), "-rwsr-xr-x 65534/65534");
}

// --one-file-system: a directory on another file system (a tmpfs mounted in the tree)
// is archived, not entered, and -v says so as GNU tar's says it; a named mount point is
// walked.
class OneFileSystem : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a tmpfs";
        kt::make_file(path("top/a"), "a", 0644, 1000000000);
        fs::create_directories(path("top/sub"));
        fs::create_directories(path("top/mnt"));
        if (::mount("tmpfs", path("top/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
        kt::make_file(path("top/mnt/b"), "b", 0644, 1000000000);
        fs::create_directories(path("top/mnt/inner"));
    }
    void TearDown() override {
        if (mounted && ::umount(path("top/mnt").c_str()) != 0) ::umount2(path("top/mnt").c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }
    std::set<std::string> names(const std::string& archive) {
        auto members = kt::members_of(read_file(archive));
        auto list = kt::member_names(members);
        return {list.begin(), list.end()};
    }
    bool mounted = false;
};

TEST_F(OneFileSystem, TheMountPointIsArchivedNotEntered) {
    auto r = kofer({"--one-file-system", "-cf", "k.tar", "top"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    auto verbose = kofer({"--one-file-system", "-cvf", "k.tar", "top"});
    EXPECT_EQ(verbose.err, "kofer: top/mnt/: file is on a different filesystem; not dumped\n");
    EXPECT_EQ(verbose.code, 0);
    EXPECT_EQ(names("k.tar"), (std::set<std::string>{"top/", "top/a", "top/mnt/", "top/sub/"}));
    auto named = kofer({"--one-file-system", "-cf", "named.tar", "top/mnt"});
    EXPECT_EQ(named.err, "");
    EXPECT_EQ(names("named.tar"), (std::set<std::string>{"top/mnt/", "top/mnt/b", "top/mnt/inner/"}));
    ASSERT_EQ(kofer({"-cf", "all.tar", "top"}).code, 0);
    EXPECT_EQ(names("all.tar").count("top/mnt/b"), 1u);
    KT_REQUIRE_TOOL("tar");
    auto gnu = shell("tar --one-file-system -cvf g.tar top");
    EXPECT_EQ(gnu.err, "tar: top/mnt/: file is on a different filesystem; not dumped\n");
    EXPECT_EQ(names("g.tar"), names("k.tar"));
}

}  // namespace
