// The header layouts of --format (-H): each one read back by GNU tar, bsdtar and python's
// tarfile as written, with its magic; ustar refusing what it cannot hold; and kofer's
// archives beside GNU tar's of the same files under the same options: oldgnu, ustar and
// pax byte for byte, v7 and gnu field for field (kofer spells their numbers as it always
// has, and a regular file's type as NUL).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>

#include "create_support.h"
#include "harness.h"

namespace {

bool running_as_root() { return ::geteuid() == 0; }

void set_time(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The names of the tree: a long one that the ustar prefix holds, and one beyond it.
const std::string long_directory = "tree/" + std::string(60, 'd') + "/" + std::string(60, 'e');
const std::string long_file = long_directory + "/" + std::string(40, 'f') + ".txt";
const std::string beyond_prefix = "tree/" + std::string(90, 'g') + "/" + std::string(90, 'h') + "/" +
                                  std::string(90, 'i');

class Formats : public kt::TempDirTest {
protected:
    // The tree below `root`: files (one of them with a time to the nanosecond), an empty
    // directory, a symbolic link, a hard link, a FIFO, a long name and, as root, a device
    // and owners. With `beyond_ustar`, what a ustar header cannot hold too: a link target
    // over 100 bytes, a name over 256, a time before 1970 and, as root, an owner over
    // 2097151. With `v7_only` only what the old layout itself holds.
    void tree_make(const std::string& root, bool beyond_ustar, bool v7_only = false) {
        auto at = [&](const std::string& name) { return path(root + "/" + name); };
        kt::make_file(at("tree/a.txt"), "hello\n", 0644, 1600000000);
        kt::make_file(at("tree/sub/data.bin"), kt::random_bytes(3000, 7), 0600, 1600000100);
        kt::make_file(at("tree/sub/zero"), "", 0444, 1600000200);
        set_time(at("tree/sub/data.bin"), 1600000100, 123456789);
        std::filesystem::create_directories(at("tree/Empty"));
        ASSERT_EQ(symlink("a.txt", at("tree/link").c_str()), 0);
        ASSERT_EQ(link(at("tree/a.txt").c_str(), at("tree/sub/hard").c_str()), 0);
        if (!v7_only) {
            ASSERT_EQ(mkfifo(at("tree/fifo").c_str(), 0640), 0);
            kt::make_file(at(long_file), "long\n", 0644, 1600000300);
            kt::make_file(at("tree/caf\xc3\xa9"), "accent\n", 0644, 1600000400);
            if (running_as_root()) {
                ASSERT_EQ(mknod(at("tree/console").c_str(), S_IFCHR | 0600, makedev(5, 1)), 0);
                ASSERT_EQ(lchown(at("tree/sub/data.bin").c_str(), 1, 2), 0);
            }
        }
        if (beyond_ustar) {
            ASSERT_EQ(symlink(std::string(120, 't').c_str(), at("tree/far").c_str()), 0);
            kt::make_file(at(beyond_prefix), "deep\n", 0644, 1600000500);
            kt::make_file(at("tree/old"), "old\n", 0644, 0);
            set_time(at("tree/old"), -100, 0);
            if (running_as_root()) {
                ASSERT_EQ(chown(at("tree/sub/zero").c_str(), 3000000, 3000001), 0);
            }
        }
        // Directories last, their entries being made.
        for (const std::string& directory :
             {long_directory, long_directory.substr(0, long_directory.rfind('/')), std::string("tree/Empty"),
              std::string("tree/sub"), std::string("tree")})
            if (std::filesystem::exists(at(directory))) {
            set_time(at(directory), 1600000600, 0);
        }
        if (beyond_ustar)
            for (std::string directory = beyond_prefix; (directory = directory.substr(0, directory.rfind('/'))) != "tree";)
                set_time(at(directory), 1600000700, 0);
    }
};

// Checks every member of an archive with python's tarfile against the file it was made
// from: type, mode, owners, size, link target and time (to two microseconds where the
// archive keeps a fraction, else to the second), and that every file of the tree is there.
const char* const tarfile_check = R"PY(
import os, stat, sys, tarfile
archive, root, fraction = sys.argv[1], os.fsencode(sys.argv[2]), sys.argv[3] == "fraction"
bad, seen = [], set()
for m in tarfile.open(archive):
    name = os.fsencode(m.name)
    seen.add(name)
    st = os.lstat(os.path.join(root, name))
    kind = ("dir" if stat.S_ISDIR(st.st_mode) else "sym" if stat.S_ISLNK(st.st_mode) else
            "fifo" if stat.S_ISFIFO(st.st_mode) else "chr" if stat.S_ISCHR(st.st_mode) else "reg")
    got = ("dir" if m.isdir() else "sym" if m.issym() else "fifo" if m.isfifo() else "chr" if m.ischr() else
           "reg" if m.isreg() or m.islnk() else "?")
    checks = [("type", got, kind), ("uid", m.uid, st.st_uid), ("gid", m.gid, st.st_gid)]
    if kind != "sym": checks.append(("mode", m.mode, stat.S_IMODE(st.st_mode)))
    if m.isreg(): checks.append(("size", m.size, st.st_size))
    if m.issym(): checks.append(("target", os.fsencode(m.linkname), os.readlink(os.path.join(root, name))))
    if m.islnk(): checks.append(("inode", os.lstat(os.path.join(root, os.fsencode(m.linkname))).st_ino, st.st_ino))
    if m.ischr(): checks.append(("device", (m.devmajor, m.devminor), (os.major(st.st_rdev), os.minor(st.st_rdev))))
    # tarfile keeps a fraction as a float, which holds a time of today to a fraction of a microsecond.
    if fraction: checks.append(("mtime", abs(m.mtime * 1e9 - st.st_mtime_ns) < 2000, True))
    else: checks.append(("mtime", m.mtime, st.st_mtime_ns // 10**9))
    bad += [(name, what, got, want) for what, got, want in checks if got != want]
for top, dirs, files in os.walk(os.path.join(root, b"tree")):
    for name in [top] + [os.path.join(top, n) for n in dirs + files]:
        if os.path.relpath(name, root) not in seen: bad.append((name, "missing"))
for line in bad: print(line)
print(len(seen), "members,", len(bad), "wrong")
sys.exit(1 if bad else 0)
)PY";

struct FormatRow {
    std::string format;
    std::string magic;      // the 8 bytes at offset 257 of every header
    bool beyond_ustar;      // the tree holds what ustar cannot
    bool fractions;         // the archive keeps times to the nanosecond
};

void PrintTo(const FormatRow& row, std::ostream* out) { *out << row.format; }

class EachFormat : public Formats, public ::testing::WithParamInterface<FormatRow> {};

// Each format's archive of the tree carries its magic in every header of a file, and GNU
// tar and bsdtar extract it as it was (owners as root; times to the nanosecond from pax),
// and tarfile lists every file with its type, mode, owners, size, target and time.
TEST_P(EachFormat, IsReadBackByThePeersAsWritten) {
    const FormatRow& row = GetParam();
    tree_make("src", row.beyond_ustar);
    auto r = kofer({"-H", row.format, "-cf", "a.tar", "-C", "src", "tree"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.err, "");
    if (!row.magic.empty()) {
        for (const kt::Member& m : kt::members_of(read_file("a.tar"))) EXPECT_EQ(m.magic, row.magic) << m.name;
    }
    struct Peer {
        std::string tool, extract;
    } extractors[] = {{"tar", "tar -xpf ../a.tar"},
                      // A path record is UTF-8, which bsdtar turns into the names of the locale.
                      {"bsdtar", "LC_ALL=C.UTF-8 bsdtar -xpf ../a.tar"}};
    for (const Peer& peer : extractors) {
        SCOPED_TRACE(peer.tool);
        KT_REQUIRE_TOOL(peer.tool);
        std::filesystem::create_directory(path(peer.tool));
        auto x = shell("cd " + peer.tool + " && " + peer.extract);
        EXPECT_EQ(x.code, 0) << x.err;
        EXPECT_TRUE(kt::same_tree(dir, path("src"), path(peer.tool), running_as_root(), {"tree"}, row.fractions));
    }
    KT_REQUIRE_TOOL("python3");
    write_file("check.py", tarfile_check);
    auto check = shell(std::string("python3 -B check.py a.tar src ") + (row.fractions ? "fraction" : "seconds"));
    EXPECT_EQ(check.code, 0) << check.out << check.err;
}

// The owner and size columns of a long listing, a device's numbers as "major,minor":
// kofer shows them as "4, 5", GNU tar as "4,5".
std::vector<std::string> owners_and_sizes(const std::string& listing) {
    std::vector<std::string> columns;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string modes, owner, size, minor;
        words >> modes >> owner >> size;
        if (size.back() == ',') words >> minor;
        columns.push_back(owner + " " + size + minor);
    }
    return columns;
}

// kofer lists its own archive with the owners and device numbers GNU tar lists for it:
// the names of either ustar magic, the numbers of a header without one, a device's major
// and minor number.
TEST_P(EachFormat, OwnersAndDevicesAreListedAsGnuTarListsThem) {
    KT_REQUIRE_TOOL("tar");
    tree_make("src", GetParam().beyond_ustar);
    ASSERT_EQ(kofer({"-H", GetParam().format, "-cf", "a.tar", "-C", "src", "tree"}).code, 0);
    auto theirs = shell("tar -tvf a.tar");
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    auto ours = kofer({"-tvf", "a.tar"});
    EXPECT_EQ(ours.code, 0) << ours.err;
    EXPECT_EQ(owners_and_sizes(ours.out), owners_and_sizes(theirs.out)) << ours.out << theirs.out;
    EXPECT_GE(owners_and_sizes(theirs.out).size(), 10u);
}

const std::string gnu_magic("ustar  \0", 8);
const std::string posix_magic("ustar\0" "00", 8);

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat,
                         ::testing::Values(FormatRow{"v7", "", false, false},  // checked below
                                           FormatRow{"gnu", gnu_magic, true, false},
                                           FormatRow{"oldgnu", gnu_magic, true, false},
                                           FormatRow{"ustar", posix_magic, false, false},
                                           FormatRow{"pax", posix_magic, true, true},
                                           FormatRow{"posix", posix_magic, true, true}),
                         [](const auto& row) { return row.param.format; });

// The v7 layout's own entries carry no magic; what it cannot hold takes GNU's forms, which
// the peers read too (the rows above check them with the magic of a GNU header).
TEST_F(Formats, TheV7LayoutMarksOnlyWhatNeedsGnuForms) {
    tree_make("src", true);
    ASSERT_EQ(kofer({"--format=v7", "-cf", "a.tar", "-C", "src", "tree"}).code, 0);
    for (const kt::Member& m : kt::members_of(read_file("a.tar"))) {
        bool needs_gnu = m.long_name || m.long_link || m.type == '6' || m.type == '3' || m.mtime < 0 || m.uid > 262143;
        EXPECT_EQ(m.magic, needs_gnu ? gnu_magic : std::string(8, '\0')) << m.name;
    }
    KT_REQUIRE_TOOL("python3");
    write_file("check.py", tarfile_check);
    auto check = shell("python3 -B check.py a.tar src seconds");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
}

// Where two archives first differ: the byte and the name of the header it falls in.
std::string first_difference(const std::string& ours, const std::string& theirs) {
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    if (at == ours.size() && at == theirs.size()) return "";
    std::size_t record = at / 512 * 512;
    std::string name = record < ours.size() ? ours.substr(record, 100) : "";
    return "first difference at byte " + std::to_string(at) + " (offset " + std::to_string(at - record) +
           " of the record at " + std::to_string(record) + ", \"" + name.substr(0, name.find('\0')) + "\"); sizes " +
           std::to_string(ours.size()) + " and " + std::to_string(theirs.size());
}

struct SameBytesRow {
    std::string name;
    std::vector<std::string> options;
    bool beyond_ustar;
};

void PrintTo(const SameBytesRow& row, std::ostream* out) { *out << row.name; }

class SameBytesAsGnuTar : public Formats, public ::testing::WithParamInterface<SameBytesRow> {};

// Under the same options kofer's oldgnu, ustar and pax archives of a tree are GNU tar's,
// byte for byte: the reproducible recipe, and pax keeping every status change time.
TEST_P(SameBytesAsGnuTar, OnTheSameTree) {
    KT_REQUIRE_TOOL("tar");
    const SameBytesRow& row = GetParam();
    tree_make("src", row.beyond_ustar);
    std::vector<std::string> line = row.options;
    for (const char* word : {"-cf", "../kofer.tar", "tree"}) line.emplace_back(word);
    auto r = kofer(line, {.cwd = path("src").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string command = "cd src && tar";
    for (const std::string& word : row.options) command += " '" + word + "'";
    auto gnu = shell(command + " -cf ../gnu.tar tree");
    ASSERT_EQ(gnu.code, 0) << gnu.err;
    std::string ours = read_file("kofer.tar"), theirs = read_file("gnu.tar");
    EXPECT_TRUE(ours == theirs) << first_difference(ours, theirs);
}

const std::vector<std::string> recipe{"--sort=name", "--mtime=@1700000000", "--owner=0", "--group=0",
                                      "--numeric-owner",
                                      "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime"};

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SameBytesAsGnuTar,
    ::testing::Values(SameBytesRow{"oldgnu", {"--format=oldgnu", "--sort=name"}, true},
                      SameBytesRow{"ustar", {"--format=ustar", "--sort=name"}, false},
                      SameBytesRow{"ustar_reproducible",
                                   {"--format=ustar", "--sort=name", "--mtime=@1700000000", "--owner=0", "--group=0",
                                    "--numeric-owner"},
                                   false},
                      SameBytesRow{"pax_reproducible", with({"--format=pax"}, recipe), true},
                      SameBytesRow{"posix_reproducible", with({"--posix"}, recipe), true},
                      SameBytesRow{"pax_with_change_times", {"--format=pax", "--sort=name", "--pax-option=delete=atime"},
                                   true}),
    [](const auto& row) { return row.param.name; });

// The v7 and gnu layouts say what GNU tar's say of each file: names, types, modes,
// owners and their names, sizes, times, link targets, device numbers and data. They
// differ in spelling only: kofer writes the numbers of the old layout (digits after blanks,
// then a blank) and a regular file's type as NUL, as it always has; GNU tar writes digits
// after zeros, then a NUL, and '0'.
TEST_F(Formats, TheV7AndGnuLayoutsHoldWhatGnuTarsHold) {
    KT_REQUIRE_TOOL("tar");
    for (const std::string format : {"v7", "gnu"}) {
        SCOPED_TRACE(format);
        std::string root = "src-" + format;
        tree_make(root, format == "gnu", format == "v7");
        ASSERT_EQ(kofer({"--format=" + format, "--sort=name", "-cf", "../kofer.tar", "tree"}, {.cwd = path(root).string()})
                      .code,
                  0);
        auto gnu = shell("cd " + root + " && tar --format=" + format + " --sort=name -cf ../gnu.tar tree");
        ASSERT_EQ(gnu.code, 0) << gnu.err;
        auto ours = kt::members_of(read_file("kofer.tar")), theirs = kt::members_of(read_file("gnu.tar"));
        ASSERT_EQ(kt::member_names(ours), kt::member_names(theirs));
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const kt::Member &a = ours[i], &b = theirs[i];
            SCOPED_TRACE(a.name);
            EXPECT_EQ(a.type, b.type == '0' ? '\0' : b.type);
            EXPECT_EQ(a.mode, b.mode);
            EXPECT_EQ(a.uid, b.uid);
            EXPECT_EQ(a.gid, b.gid);
            EXPECT_EQ(a.uname, b.uname);
            EXPECT_EQ(a.gname, b.gname);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.mtime, b.mtime);
            EXPECT_EQ(a.linkname, b.linkname);
            EXPECT_EQ(a.magic, b.magic);
            EXPECT_EQ(a.data, b.data);
            if (a.type == '3') {
                EXPECT_EQ(std::make_pair(a.devmajor, a.devminor), std::make_pair(b.devmajor, b.devminor));
            }
        }
        std::filesystem::remove(path("kofer.tar"));
        std::filesystem::remove(path("gnu.tar"));
    }
}

struct RefusalRow {
    std::string name;
    std::string made;        // the shell lines that make it in `tree`
    std::string refused;     // the entry refused
    std::string reason;      // kofer's words after "kofer: NAME: "
    std::string gnu_reason;  // what GNU tar says of it, in its words
};

void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class UstarRefuses : public Formats, public ::testing::WithParamInterface<RefusalRow> {};

// What a ustar header cannot hold is refused with GNU tar's words, after the entry's name:
// the entry is left out (a directory with everything in it), the rest is archived, and the
// run ends with the failure exit.
TEST_P(UstarRefuses, WhatItCannotHoldWithAMessageAndTheFailureExit) {
    const RefusalRow& row = GetParam();
    if (row.name.starts_with("owner") && !running_as_root()) GTEST_SKIP() << "needs root to give a file another owner";
    auto made = shell("mkdir tree && echo kept > tree/kept && cd tree && " + row.made);
    ASSERT_EQ(made.code, 0) << made.err;
    auto r = kofer({"--format=ustar", "-cf", "a.tar", "tree"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("kofer: tree/" + row.refused + ": " + row.reason + "\n"), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const kt::Member& m : kt::members_of(read_file("a.tar"))) names.push_back(m.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "tree/kept"), names.end());
    for (const std::string& name : names) EXPECT_FALSE(name.starts_with("tree/" + row.refused)) << name;
    KT_REQUIRE_TOOL("tar");
    auto gnu = shell("tar --format=ustar -cf gnu.tar tree");
    EXPECT_EQ(gnu.code, 2);
    EXPECT_NE(gnu.err.find(row.gnu_reason), std::string::npos) << gnu.err;
}

const std::string d200(200, 'd');
const std::string a90_b90 = std::string(90, 'a') + "/" + std::string(90, 'b');

INSTANTIATE_TEST_SUITE_P(
    Formats, UstarRefuses,
    ::testing::Values(
        RefusalRow{"directory_of_200_bytes", "mkdir " + d200 + " && echo in > " + d200 + "/inside", d200 + "/",
                   "file name is too long (cannot be split); not dumped",
                   d200 + "/: file name is too long (cannot be split); not dumped"},
        RefusalRow{"name_beyond_256", "mkdir -p " + a90_b90 + " && echo > " + a90_b90 + "/" + std::string(90, 'c'),
                   a90_b90 + "/" + std::string(90, 'c'), "file name is too long (max 256); not dumped",
                   "file name is too long (max 256); not dumped"},
        RefusalRow{"link_target_beyond_100", "ln -s " + std::string(101, 't') + " far", "far",
                   "link name is too long; not dumped", "link name is too long; not dumped"},
        RefusalRow{"time_before_1970", "echo > old && touch -d @-1 old", "old",
                   "value -1 out of time_t range 0..8589934591; not dumped", "value -1 out of time_t range 0..8589934591"},
        RefusalRow{"owner_beyond_octal", "echo > big && chown 2097152 big", "big",
                   "value 2097152 out of uid_t range 0..2097151; not dumped",
                   "value 2097152 out of uid_t range 0..2097151"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
