// A POSIX tree as kofer archives it, read back by the common tars: names as spelt (case
// siblings, capitals, bytes 0x80-0xFF, a backslash, a newline), symbolic links of every
// kind, FIFOs, devices, paths of 100 to 3,000 bytes, a 255-byte file name, a 200-byte link
// target, owners beyond 2097151 and a time before 1970. GNU tar, bsdtar and python's
// tarfile must each list every entry with the name, link target, size, owner and time of
// the file on disk; busybox tar, whose listing cannot show every name, those of the
// newer forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "create_support.h"
#include "harness.h"

namespace {

// Compares what a peer lists with the tree on disk. Arguments: the tree's parent, the
// top directory, the archive, the peer, and "all" or "magic" (only the entries whose
// headers carry the magic are expected). Prints every difference; exits 1 on any.
const char* const compare_script = R"PY(
import os, re, stat, subprocess, sys, tarfile, io, calendar, time, pwd, grp

root, top, archive, peer, which = sys.argv[1:6]
fs = sys.getfilesystemencoding()

def expected():
    want = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top).encode(fs)):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root.encode(fs))
            st = os.lstat(full)
            if stat.S_ISSOCK(st.st_mode):
                continue
            kind = ("d" if stat.S_ISDIR(st.st_mode) else "l" if stat.S_ISLNK(st.st_mode) else
                    "p" if stat.S_ISFIFO(st.st_mode) else "c" if stat.S_ISCHR(st.st_mode) else
                    "b" if stat.S_ISBLK(st.st_mode) else "-")
            target = os.readlink(full) if kind == "l" else b""
            size = st.st_size if kind == "-" else 0
            dev = (os.major(st.st_rdev), os.minor(st.st_rdev)) if kind in "cb" else (0, 0)
            want[rel] = (kind, target, size, st.st_uid, st.st_gid, int(st.st_mtime), dev)
    top_st = os.lstat(os.path.join(root, top))
    want[top.encode(fs)] = ("d", b"", 0, top_st.st_uid, top_st.st_gid, int(top_st.st_mtime), (0, 0))
    return want

def from_tarfile(data):
    got = {}
    for m in tarfile.open(fileobj=io.BytesIO(data), encoding=fs, errors="surrogateescape"):
        kind = {tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l", tarfile.FIFOTYPE: "p", tarfile.CHRTYPE: "c",
                tarfile.BLKTYPE: "b", tarfile.LNKTYPE: "h"}.get(m.type, "-")
        name = m.name.encode(fs, "surrogateescape").rstrip(b"/")
        target = m.linkname.encode(fs, "surrogateescape")
        dev = (m.devmajor, m.devminor) if kind in "cb" else (0, 0)
        got[name] = (kind, target, m.size, m.uid, m.gid, int(m.mtime), dev)
    return got

def unescape(text):
    # GNU tar's C quoting: \\, \", \n, \t and octal escapes; the rest as it is.
    out, i = bytearray(), 0
    raw = text.encode(fs, "surrogateescape")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C:
            n = raw[i + 1]
            if 0x30 <= n <= 0x37:
                out.append(int(raw[i + 1:i + 4], 8)); i += 4; continue
            out += {ord("n"): b"\n", ord("t"): b"\t", ord("a"): b"\a", ord("b"): b"\b", ord("f"): b"\f",
                    ord("r"): b"\r", ord("v"): b"\v"}.get(n, bytes([n]))
            i += 2
            continue
        out.append(c); i += 1
    return bytes(out)

def from_gnu_listing(text):
    got = {}
    pattern = re.compile(r'^(\S)\S+ (\d+)/(\d+) +(\S+) (-?\d+-\d\d-\d\d \d\d:\d\d:\d\d) "((?:[^"\\]|\\.)*)"'
                         r'(?: (->|link to) "((?:[^"\\]|\\.)*)")?$')
    for line in text.split("\n"):
        if not line:
            continue
        m = pattern.match(line)
        if not m:
            print("unparsed line:", line); continue
        kind, uid, gid, size, when, name, how, target = m.groups()
        if how == "link to": kind = "h"
        dev = tuple(int(x) for x in size.split(",")) if "," in size else (0, 0)
        size = 0 if "," in size else int(size)
        mtime = calendar.timegm(time.strptime(when, "%Y-%m-%d %H:%M:%S"))
        got[unescape(name).rstrip(b"/")] = (kind if kind != "-" else "-", unescape(target or ""), size,
                                              int(uid), int(gid), mtime, dev)
    return got

def owner_id(text, by_name):
    # busybox shows the owner's name where the header holds one, else the number.
    return int(text) if text.isdigit() else by_name(text.decode())

def from_busybox_listing(text):
    got = {}
    pattern = re.compile(rb'^(\S)\S+ ([^/ ]+)/(\S+) +(\d+) (\d+-\d\d-\d\d \d\d:\d\d:\d\d) (.*?)(?: -> (.*))?$')
    for line in text.split(b"\n"):
        if not line:
            continue
        m = pattern.match(line)
        if not m:
            print("unparsed line:", line); continue
        kind, uid, gid, size, when, name, target = m.groups()
        mtime = calendar.timegm(time.strptime(when.decode(), "%Y-%m-%d %H:%M:%S"))
        # busybox shows no device numbers; they are taken as they should be.
        got[name.rstrip(b"/")] = (kind.decode(), target or b"", int(size), owner_id(uid, lambda n: pwd.getpwnam(n).pw_uid),
                                  owner_id(gid, lambda n: grp.getgrnam(n).gr_gid), mtime, None)
    return got

want = expected()
if peer == "python3":
    got = from_tarfile(open(archive, "rb").read())
elif peer == "bsdtar":
    # bsdtar reads kofer's archive and writes what it read as pax, which tarfile lists.
    got = from_tarfile(subprocess.run(["bsdtar", "-cf", "-", "--format=pax", "@" + archive],
                                      check=True, capture_output=True).stdout)
elif peer == "tar":
    out = subprocess.run(["tar", "-tvf", archive, "--numeric-owner", "--full-time", "--utc", "--quoting-style=c"],
                         check=True, capture_output=True).stdout.decode(fs, "surrogateescape")
    got = from_gnu_listing(out)
else:
    out = subprocess.run(["busybox", "tar", "-tvf", archive], check=True, capture_output=True,
                         env=dict(os.environ, TZ="UTC")).stdout
    got = from_busybox_listing(out)
    for name, entry in got.items():
        if entry[6] is None and name in want:
            got[name] = entry[:6] + (want[name][6],)
        if entry[0] == "b" or entry[0] == "c":  # busybox shows a device's size as 0
            got[name] = (entry[0], entry[1], 0) + got[name][3:]

# A hard link in the archive stands for a second name of a file.
for name, entry in list(got.items()):
    if entry[0] == "h" and name in want:
        got[name] = want[name]
if which == "magic":
    want = {name: want[name] for name in got if name in want}
bad = 0
for name in sorted(set(want) | set(got)):
    if want.get(name) != got.get(name):
        print(peer, repr(name[:80]), "want", repr(want.get(name))[:200], "got", repr(got.get(name))[:200])
        bad += 1
print(peer, len(got), "entries,", bad, "differ")
sys.exit(1 if bad else 0)
)PY";

class PosixTree : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        as_root = geteuid() == 0;
        std::int64_t when = 1500000000;
        auto file = [&](const std::string& name, const std::string& data) {
            kt::make_file(path("src/Tree/" + name), data, 0644, when += 7);
        };
        auto link = [&](const std::string& target, const std::string& name) {
            ASSERT_EQ(symlink(target.c_str(), path("src/Tree/" + name).c_str()), 0) << name;
        };
        file("Case/README", "upper");
        file("Case/readme", "lower");
        file("Case/ReadMe", "mixed");
        file("UPPER.TXT", "capitals");
        file("Makefile", "all:\n");
        file("names/high\x80\xC4\xFF", "high bytes");
        file("names/a\\b", "backslash");
        file("names/line\nbreak", "newline");
        file("names/" + std::string(255, 'n'), "255 bytes");
        // Paths of 100 to 3,000 bytes, through directories of 200-byte names.
        std::string deep = "deep";
        for (int i = 0; deep.size() < 2990; ++i) deep += "/" + std::string(std::min<std::size_t>(200, 2990 - deep.size() - 1), char('a' + i));
        file(deep + "/f", "deepest");
        file(std::string(95 - 5, 'p') + "/hundred", "at 100");
        std::filesystem::create_directories(path("src/Tree/links"));
        link("../UPPER.TXT", "links/relative");
        link("/etc/passwd", "links/absolute");
        link("nowhere", "links/dangling");
        link("../Case", "links/to_dir");
        link("README", "Case/inner");
        link(std::string(200, 't'), "links/long_target");
        ASSERT_EQ(linkat(AT_FDCWD, path("src/Tree/links/relative").c_str(), AT_FDCWD,
                         path("src/Tree/links/hard_to_link").c_str(), 0), 0);
        std::filesystem::create_directories(path("src/Tree/special"));
        ASSERT_EQ(mkfifo(path("src/Tree/special/fifo").c_str(), 0640), 0);
        ASSERT_EQ(kt::run_shell("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' '" +
                                path("src/Tree/special/socket").string() + "'").code, 0);
        if (as_root) {
            ASSERT_EQ(mknod(path("src/Tree/special/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
            ASSERT_EQ(mknod(path("src/Tree/special/block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
            file("owners/big", "owned");
            ASSERT_EQ(lchown(path("src/Tree/owners/big").c_str(), 3000000, 2097152), 0);
            file("owners/seven_digits", "owned");
            ASSERT_EQ(lchown(path("src/Tree/owners/seven_digits").c_str(), 300000, 2097151), 0);
            ASSERT_EQ(lchown(path("src/Tree/links/relative").c_str(), 2500000, 2500001), 0);
        }
        file("old/1969", "before 1970");
        kt::set_mtime(path("src/Tree/old/1969"), -86400 * 400);
        file("old/2300", "after 2242");
        kt::set_mtime(path("src/Tree/old/2300"), 10413792000);
        struct timespec link_time[2] = {{0, UTIME_OMIT}, {-12345, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("src/Tree/links/dangling").c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);
        file("plain/small", "fits the old layout");
        // Directories last, so that their times are their own.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path("src/Tree"))) {
            if (entry.is_directory() && !entry.is_symlink()) kt::set_mtime(entry.path(), when += 3);
        }
        kt::set_mtime(path("src/Tree"), when += 3);
        kt::RunOptions in_src;
        in_src.cwd = path("src").string();
        auto r = kofer({"-cf", "../kofer.tar", "Tree"}, in_src);
        EXPECT_EQ(r.err, "kofer: Tree/special/socket: socket ignored\n");
        EXPECT_EQ(r.code, 0);
    }

    void compare(const std::string& peer, const std::string& archive, const std::string& which) {
        write_file("compare.py", compare_script);
        auto r = shell("python3 compare.py src Tree " + archive + " " + peer + " " + which);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }

    bool as_root = false;
};

TEST_F(PosixTree, GnuTarListsEveryEntryAsItIsOnDisk) {
    KT_REQUIRE_TOOL("tar");
    compare("tar", "kofer.tar", "all");
}

TEST_F(PosixTree, BsdtarReadsEveryEntryAsItIsOnDisk) {
    KT_REQUIRE_TOOL("bsdtar");
    compare("bsdtar", "kofer.tar", "all");
}

TEST_F(PosixTree, PythonTarfileReadsEveryEntryAsItIsOnDisk) {
    KT_REQUIRE_TOOL("python3");
    compare("python3", "kofer.tar", "all");
}

// busybox refuses a header without the magic: every header of kofer's carries it, those
// of the newer forms (long names and targets, times before 1970 and after 2242, large
// owners, FIFOs and devices) included, and busybox lists them all as they are on disk.
TEST_F(PosixTree, BusyboxListsTheEntriesOfTheNewerForms) {
    KT_REQUIRE_TOOL("busybox");
    std::vector<std::string> args{"-cf", "../magic.tar", "Tree/names/" + std::string(255, 'n'), "Tree/old/1969", "Tree/old/2300",
                                  "Tree/special/fifo", "Tree/links/long_target"};
    if (as_root) {
        for (const char* name : {"Tree/owners/big", "Tree/owners/seven_digits", "Tree/special/null", "Tree/special/block"})
            args.push_back(name);
    }
    kt::RunOptions in_src;
    in_src.cwd = path("src").string();
    ASSERT_EQ(kofer(args, in_src).code, 0);
    auto members = kt::run_shell("busybox tar -tf magic.tar", {.cwd = dir.string()});
    EXPECT_EQ(members.code, 0) << members.err;
    write_file("compare.py", compare_script);
    auto r = shell("python3 compare.py src Tree magic.tar busybox magic");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("busybox " + std::to_string(args.size() - 2) + " entries, 0 differ"), std::string::npos) << r.out;
}

}  // namespace


namespace {

namespace fs = std::filesystem;

// Extracts `archive` in a new directory `into` with `tool` ("kofer", "tar" or "bsdtar"),
// with no file-creation mask, so that every tool gives the archived bits as they are.
kt::RunResult extract_with(const fs::path& dir, const std::string& tool, const std::string& archive,
                           const std::string& into) {
    fs::create_directory(dir / into);
    std::string program = tool == "kofer" ? "'" KOFER_BINARY "'" : tool;
    kt::RunOptions run{.cwd = (dir / into).string()};
    return kt::run_shell("umask 000 && exec " + program + " -xf '" + (dir / archive).string() + "'", run);
}

// The round trip: what kofer archived, kofer extracts elsewhere as it was on disk (as root
// with its owners), and so do GNU tar and bsdtar.
TEST_F(PosixTree, TheRoundTripGivesBackTheTree) {
    KT_REQUIRE_TOOL("python3");
    auto r = extract_with(dir, "kofer", "kofer.tar", "kofer_x");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(kt::same_tree(dir, path("src/Tree"), path("kofer_x/Tree"), as_root));
    for (const char* peer : {"tar", "bsdtar"}) {
        if (!kt::have_tool(peer)) {
            KT_REQUIRE_TOOL(peer);
            continue;
        }
        std::string into = std::string(peer) + "_x";
        auto p = extract_with(dir, peer, "kofer.tar", into);
        EXPECT_EQ(p.code, 0) << peer << ": " << p.err;
        EXPECT_TRUE(kt::same_tree(dir, path("src/Tree"), path(into + "/Tree"), as_root)) << peer;
    }
}

// A real tree no one wrote for the test: the standard library of the python3 on PATH
// (its third-party packages aside), archived by kofer and extracted by kofer, GNU tar and
// bsdtar, each giving back what is on disk.
class StandardLibrary : public kt::TempDirTest {};

TEST_F(StandardLibrary, RoundTripOfThePythonLibrary) {
    KT_REQUIRE_TOOL("python3");
    auto found = kt::run_shell("python3 -B -c 'import sysconfig; print(sysconfig.get_paths()[\"stdlib\"])'");
    ASSERT_EQ(found.code, 0) << found.err;
    fs::path library = found.out.substr(0, found.out.find('\n'));
    ASSERT_TRUE(fs::is_directory(library)) << library;
    // The library's own entries, in the order of a directory's; its packages from elsewhere
    // are no part of it.
    std::vector<std::string> args{"-cf", path("lib.tar").string()};
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(library)) {
        std::string name = e.path().filename().string();
        if (name != "site-packages" && name != "dist-packages") top.push_back(name);
    }
    std::sort(top.begin(), top.end());
    for (const std::string& name : top) args.push_back(name);
    auto made = kofer(args, {.cwd = library.string(), .env = {{"PYTHONDONTWRITEBYTECODE", "1"}}});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const char* tool : {"kofer", "tar", "bsdtar"}) {
        if (std::string(tool) != "kofer" && !kt::have_tool(tool)) {
            KT_REQUIRE_TOOL(tool);
            continue;
        }
        std::string into = std::string(tool) + "_x";
        auto r = extract_with(dir, tool, "lib.tar", into);
        EXPECT_EQ(r.code, 0) << tool << ": " << r.err;
        EXPECT_TRUE(kt::same_tree(dir, library, path(into), geteuid() == 0, top)) << tool;
    }
}

}  // namespace
