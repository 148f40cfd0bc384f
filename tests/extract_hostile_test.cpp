// Archives from strangers: whatever names, modes and sizes they carry, extraction writes
// nothing outside the directory it runs in, never crashes or hangs, and says what it did.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "create_support.h"
#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";

// Builds an archive with python3's tarfile. The body calls file(), directory(), symlink()
// and hardlink(); it may set truncate_to to cut the finished archive short.
constexpr const char* tarfile_script = R"(
import io, os, sys, tarfile
out, outside = sys.argv[1], sys.argv[2]
archive = tarfile.open(out, "w", format=tarfile.GNU_FORMAT)
def add(name, type, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name.replace("@", outside))
    info.type, info.size, info.mode, info.mtime = type, len(data), mode, 500000000
    info.linkname = link.replace("@", outside)
    archive.addfile(info, io.BytesIO(data))
def file(name, data=b"", mode=0o644): add(name, tarfile.REGTYPE, data, mode)
def directory(name, mode=0o755): add(name, tarfile.DIRTYPE, mode=mode)
def symlink(name, target): add(name, tarfile.SYMTYPE, link=target)
def hardlink(name, target): add(name, tarfile.LNKTYPE, link=target)
truncate_to = None
exec(sys.argv[3])
archive.close()
if truncate_to: os.truncate(out, truncate_to)
)";

constexpr const char* sentinel_text = "written by the test, never by kofer";

// The test directory holds the archive, an extraction directory x, a directory outside
// that an escaping name would reach (by an absolute name or by ".."), and a sentinel
// file beside x that must stay as it is.
class Hostile : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("x"));
        fs::create_directory(path("outside"));
        write_file("sentinel", sentinel_text);
        outside = path("outside").string();
    }
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(path("outside"))) << "an entry escaped the extraction directory";
        EXPECT_EQ(read_file("sentinel"), sentinel_text);
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"a.tar", "outside", "sentinel", "x"}));
        TempDirTest::TearDown();
    }
    // '@' stands for the absolute path of outside, '%' for it without its leading slash.
    std::string fill(std::string text) const {
        for (auto [mark, value] : {std::pair{'@', outside}, std::pair{'%', outside.substr(1)}}) {
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 1, value);
        }
        return text;
    }
    void build_with_tarfile(const std::string& body) {
        auto made = kt::run_program("/usr/bin/env", {"env", "python3", "-c", tarfile_script,
                                                     path("a.tar").string(), outside, body});
        ASSERT_EQ(made.code, 0) << made.err;
    }
    kt::RunResult extract(const std::string& flags = "-xf") {
        return kofer({flags, "../a.tar"}, {.cwd = path("x").string()});
    }
    // The same on one thread.
    kt::RunResult extract_alone(const std::string& flags) {
        return kofer({flags, "../a.tar"}, {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "0"}}});
    }
    std::string in_x(const std::string& name) const { return read_file("x/" + name); }
    std::string outside;
};

// What the extraction directory holds: "name/" for a directory, "name MODE content"
// for a file (a long content by its size), "name -> target" for a symbolic link, "name
// fifo", "name char MAJOR,MINOR", "name block MAJOR,MINOR" for the others, in path order.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> tree;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        auto status = fs::symlink_status(e.path());
        struct stat node{};
        ::lstat(e.path().c_str(), &node);
        std::string numbers = std::to_string(major(node.st_rdev)) + "," + std::to_string(minor(node.st_rdev));
        if (fs::is_directory(status)) {
            tree.push_back(name + "/");
        } else if (fs::is_symlink(status)) {
            tree.push_back(name + " -> " + fs::read_symlink(e.path()).string());
        } else if (S_ISFIFO(node.st_mode)) {
            tree.push_back(name + " fifo");
        } else if (S_ISCHR(node.st_mode)) {
            tree.push_back(name + " char " + numbers);
        } else if (S_ISBLK(node.st_mode)) {
            tree.push_back(name + " block " + numbers);
        } else {
            struct stat st{};
            ::lstat(e.path().c_str(), &st);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
            std::string content = kt::read_whole_file(e.path());
            if (content.size() > 32) content = "(" + std::to_string(content.size()) + " bytes)";
            tree.push_back(name + " " + mode + " " + content);
        }
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// A header record with some of its fields overwritten by raw bytes, then sealed.
std::string header_with(const kt::Entry& entry, const std::vector<std::pair<std::size_t, std::string>>& fields) {
    std::string record = kt::header_record(entry);
    for (auto& [offset, bytes] : fields) record.replace(offset, bytes.size(), bytes);
    kt::seal(record);
    return record;
}

std::string data_records(const std::string& data) {
    std::string out = data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

std::string end_mark() { return std::string(1024, '\0'); }

constexpr std::size_t mode_at = 100, uid_at = 108, gid_at = 116, size_at = 124, mtime_at = 136;

// One hostile archive: what extraction (-xpf, so that modes are taken as stored) says
// and ends with, what the listing (-tf) prints, and what exists afterwards.
// '@' stands for the absolute path of the directory outside, '%' for it without its
// leading slash; a tree entry that begins with "%/" brings the directories on that path.
struct HostileRow {
    std::string label;
    std::string archive;  // the archive's bytes, unless tarfile makes it
    std::string err;
    int code;
    std::string listed;
    std::vector<std::string> tree;
    std::string flags = "";    // option letters added to both runs
    std::string tarfile = "";  // a body for tarfile_script that makes the archive
    // What the tree does not show: long contents in full, and modes of directories.
    std::vector<std::pair<std::string, std::string>> contents{};
    std::vector<std::pair<std::string, unsigned>> modes{};
};

std::vector<HostileRow> hostile_rows() {
    const bool root = ::geteuid() == 0;  // only root makes device nodes
    const kt::Entry after{.name = "after", .data = "ok"};
    std::string smuggled = kt::header_record({.name = "smuggled"});
    std::string negative = kt::header_record({.name = "negative"});
    negative.replace(size_at, 12, std::string(12, '\xff'));  // base-256 -1
    kt::seal(negative);
    std::string four_runs;  // two records of bytes(range(256)) * 20
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 256; ++c) four_runs += char(c);
    return {
        // Archives made by python3's tarfile, from the body of a script.
        {.label = "AbsoluteNamesAreExtractedBelow",
         // Said once for the kind of prefix, whatever the count of separators.
         .err = std::string(block_line) + "kofer: Removing leading `/' from member names\n",
         .code = 0,
         .listed = "@/abs\n///\n/\n\\\\back\\\\slash\nafter\n",
         // On a POSIX host a backslash is a character of a name, so "\back\slash" is
         // one relative name.
         .tree = {"%/abs 644 a", "\\back\\slash 644 b", "after 644 ok"},
         .tarfile = R"(
file("@/abs", b"a")
file("///", b"only slashes")
directory("/")
file("\\back\\slash", b"b")
file("after", b"ok")
)"},
        {.label = "ColonsAndBackslashesAreCharactersOfNames",
         // On a POSIX host a drive letter and ':' begin a name like any other characters,
         // and a backslash separates nothing: each of these is a name of its own, and
         // none leads out (the '/'-based rules are the only ones).
         .err = block_line,
         .code = 0,
         .listed = "a:x\nb:x\n\\\\x\na\\\\..\\\\b\nc:/drive\nc:..\\\\outside\\\\up\n..\\\\outside\\\\backslash\nafter\n",
         .tree = {"..\\outside\\backslash 644 k", "\\x 644 s", "a:x 644 a", "a\\..\\b 644 p", "after 644 ok", "b:x 644 b",
                  "c:..\\outside\\up 644 u", "c:/", "c:/drive 644 d"},
         .tarfile = R"(
file("a:x", b"a")
file("b:x", b"b")
file("\\x", b"s")
file("a\\..\\b", b"p")
file("c:/drive", b"d")
file("c:..\\outside\\up", b"u")
file("..\\outside\\backslash", b"k")
file("after", b"ok")
)"},
        {.label = "ParentComponentsAreRefused",
         .err = std::string(block_line) + "kofer: ../outside/up: name contains '..', not extracted\n"
                                          "kofer: a/../../outside/middle: name contains '..', not extracted\n"
                                          "kofer: a/b/../: name contains '..', not extracted\n"
                                          "kofer: ../: name contains '..', not extracted\n"
                                          "kofer: @/../escaped: name contains '..', not extracted\n",
         .code = 4,
         .listed = "../outside/up\na/../../outside/middle\na/b/../\n../\n@/../escaped\nafter\n",
         .tree = {"after 644 ok"},
         .tarfile = R"(
file("../outside/up", b"u" * 700)
file("a/../../outside/middle", b"m")
directory("a/b/..")
directory("..")
file("@/../escaped", b"a")
file("after", b"ok")
)"},
        {.label = "PrivilegeBitsOnlyForTheirOwner",
         // -p: no file-creation mask, the modes are applied as they are; the set-id bits
         // of root's files only where they are root's (as root), never for another user.
         .err = block_line,
         .code = 0,
         .listed = "setuid\nsetgid\nsticky/\n",
         .tree = root ? std::vector<std::string>{"setgid 2777 ", "setuid 4755 #!/bin/sh\n", "sticky/"}
                      : std::vector<std::string>{"setgid 777 ", "setuid 755 #!/bin/sh\n", "sticky/"},
         .tarfile = R"(
file("setuid", b"#!/bin/sh\n", mode=0o4755)
file("setgid", b"", mode=0o2777)
directory("sticky", mode=0o1777)
)",
         // The sticky bit hands out nothing and is kept.
         .modes = {{"sticky", 01777}}},
        {.label = "SetIdBitsNeverReachThroughALink",
         // A set-id file named as a link replaces the link; one beneath a link that leads
         // out is refused; a set-id file that a later entry replaces leaves nothing; a hard
         // link to a set-id file replaced later keeps the bits the archive gave it. The
         // sentinel beside x keeps its bits (see .modes). Only root keeps root's set-id bits.
         .err = std::string(block_line) +
                "kofer: out/f: would be written outside the extraction directory, not extracted\n",
         .code = 4,
         .listed = "lnk\nlnk\nout\nout/f\nlater\nlater\nhard\nlnk\n",
         .tree = {root ? "hard 4755 x" : "hard 755 x", "later -> ../sentinel", "lnk 644 y", "out -> @"},
         .tarfile = R"(
symlink("lnk", "../sentinel")
file("lnk", b"x", mode=0o4755)
symlink("out", "@")
file("out/f", b"x", mode=0o4755)
file("later", b"x", mode=0o6755)
symlink("later", "../sentinel")
hardlink("hard", "lnk")
file("lnk", b"y")
)",
         .modes = {{"../sentinel", 0644}}},
        {.label = "LinkThenFileBeneathItStaysInside",
         // A symbolic link is made as stored, absolute target and all; the file beneath it
         // would be written outside through it and is refused. The hard link's absolute
         // target is looked up inside, where nothing of its name was extracted.
         .err = std::string(block_line) +
                "kofer: etc/passwd: would be written outside the extraction directory, not extracted\n"
                "kofer: Removing leading `/' from hard link targets\n"
                "kofer: hard: cannot link to @: No such file or directory\n",
         .code = 4,
         .listed = "etc\netc/passwd\nhard\nhard/x\n",
         .tree = {"etc -> @", "hard/", "hard/x 644 x"},
         .tarfile = R"(
symlink("etc", "@")
file("etc/passwd", b"root::0:0::/:/bin/sh\n")
hardlink("hard", "@")
file("hard/x", b"x")
)"},
        {.label = "NameOfHundredBytesWithoutNul",
         // All hundred bytes are the name: it does not collide with its first 99.
         .err = block_line,
         .code = 0,
         .listed = std::string(100, 'n') + "\n" + std::string(99, 'n') + "\nhard\n",
         .tree = {"hard 644 long", std::string(99, 'n') + " 644 short", std::string(100, 'n') + " 644 long"},
         .tarfile = R"(
file("n" * 100, b"long")
file("n" * 99, b"short")
hardlink("hard", "n" * 100)
)"},
        {.label = "TruncatedLastEntry",
         // The records of "cut" that arrived whole are written before the run stops.
         .err = "kofer: blocksize = 5\nkofer: Unexpected EOF on archive file\n",
         .code = 3,
         .listed = "first\ncut\n",
         .tree = {"cut 644 (1024 bytes)", "first 644 1"},
         .tarfile = R"(
file("first", b"1")
file("cut", bytes(range(256)) * 20)
truncate_to = 5 * 512  # both headers, the first's data and two records of the second's
)",
         .contents = {{"cut", four_runs}}},
        // Size fields no tar writes, built record by record.
        {.label = "HugeSizeRunsIntoTheEnd",
         .archive = kt::archive_of({{.name = "huge", .data = std::string(1000, 'h'), .size_field = 077777777777}}),
         .err = std::string(block_line) + "kofer: Unexpected EOF on archive file\n",
         .code = 3,
         .listed = "huge\n",
         .tree = {"huge 644 (9728 bytes)"},
         .contents = {{"huge", std::string(1000, 'h') + std::string(10240 - 1512, '\0')}}},
        {"NegativeSizeIsADamagedHeader",
         kt::pad_to_blocks(negative + kt::entry_records(after) + end_mark()),
         std::string(block_line) + "kofer: Skipping to next file header...\n", 4, "after\n", {"after 644 ok"}},
        {"RecordsOfOnesAreSkipped",
         kt::pad_to_blocks(kt::entry_records({.name = "before", .data = "b"}) + std::string(3 * 512, '\xff') +
                           kt::entry_records({.name = "after", .data = "a"}) + end_mark()),
         std::string(block_line) + "kofer: Skipping to next file header...\n", 4, "before\nafter\n",
         {"after 644 a", "before 644 b"}},
        {"DeviceNodesAndDeviceModeBits",
         kt::archive_of({{.name = "tty", .type = '3', .mode = 0620, .ustar = true, .devmajor = 4, .devminor = 1},
                         {.name = "disk", .type = '4', .mode = 0660, .size_field = 1},  // a size, no data
                         {.name = "fifo", .type = '6', .mode = 0644},
                         {.name = "plain", .data = "p", .mode = 0020644},  // character-device type bits
                         after}),
         // Devices are made by root only; others are told the system's refusal.
         std::string(block_line) +
             (root ? "" : "kofer: tty: cannot make device: Operation not permitted\n"
                          "kofer: disk: cannot make device: Operation not permitted\n"),
         root ? 0 : 4, "tty\ndisk\nfifo\nplain\nafter\n",
         root ? std::vector<std::string>{"after 644 ok", "disk block 0,0", "fifo fifo", "plain 644 p", "tty char 4,1"}
              : std::vector<std::string>{"after 644 ok", "fifo fifo", "plain 644 p"}},
        {"BlankNumericFields",
         kt::pad_to_blocks(header_with({.name = "blank", .data = "abc"},
                                       {{mode_at, std::string(8, ' ')}, {uid_at, std::string(8, ' ')},
                                        {gid_at, std::string(8, ' ')}, {mtime_at, std::string(12, ' ')}}) +
                           data_records("abc") +
                           // The size is read within its own 12 bytes, never into the time.
                           header_with({.name = "blanksize"}, {{size_at, std::string(12, ' ')}}) +
                           kt::entry_records(after) + end_mark()),
         // A mode, time or size that is no number makes the header damaged; its data
         // record is damage too (one stretch).
         std::string(block_line) + "kofer: Skipping to next file header...\n", 4, "after\n", {"after 644 ok"}},
        {"NegativeNumericFields",
         // A header with a negative size is damaged: its data record is then damage too.
         kt::pad_to_blocks(header_with({.name = "negative", .data = "abc"},
                                       {{mode_at, std::string("-000644\0", 8)}, {uid_at, std::string("-000001\0", 8)},
                                        {size_at, std::string("-0000000003\0", 12)},
                                        {mtime_at, std::string("-0000000001\0", 12)}}) +
                           data_records("abc") + kt::entry_records(after) + end_mark()),
         std::string(block_line) + "kofer: Skipping to next file header...\n", 4, "after\n", {"after 644 ok"}},
        {"EmptyNameDotAndDotSlashAsFiles",
         // "./" names the extraction directory, which is left as it is.
         kt::archive_of({{.name = "", .data = "e"}, {.name = ".", .data = "d"}, {.name = "./", .data = "s", .mode = 0755},
                         after}),
         std::string(block_line) + "kofer: entry with an empty name, not extracted\n"
                                   "kofer: Could not make file .: Is a directory\n",
         4, "\n.\n./\nafter\n", {"after 644 ok"}},
        {"TwoEntriesOfOneName",
         kt::archive_of({{.name = "twice", .data = "first"}, {.name = "twice", .data = "second"},
                         {.name = "d/", .type = '5'}, {.name = "d", .data = "file over a directory"},
                         {.name = "f", .data = "x"}, {.name = "f/", .type = '5'}}),
         // A directory stays, a file gives way to a directory.
         std::string(block_line) + "kofer: Could not make file d: Is a directory\n",
         4, "twice\ntwice\nd/\nd\nf\nf/\n", {"d/", "f/", "twice 644 second"}},
        {"HeaderCutShort",
         // The first block is whole; the second holds a part of a header only.
         kt::entry_records({.name = "first", .data = std::string(19 * 512, 'f')}) +
             kt::header_record({.name = "second", .data = "2"}).substr(0, 300),
         std::string(block_line) + "kofer: ../a.tar: read 300 bytes, strange...\n", 3, "first\n",
         {"first 644 (9728 bytes)"}},
        {"OldStyleDirectoryWithASize",
         kt::archive_of({{.name = "v7/", .type = '\0', .size_field = 1},  // the directory's size, no data
                         {.name = "v7/inner", .data = "i"},
                         {.name = "sized/", .type = '5', .size_field = 700},
                         after}),
         block_line, 0, "v7/\nv7/inner\nsized/\nafter\n", {"after 644 ok", "sized/", "v7/", "v7/inner 644 i"}},
        {"DataOfAnEntryNamedLikeADirectoryIsNotReadAsHeaders",
         // Both entries carry one data record that is a valid header: listing and
         // extraction must both pass it as data. The access list ('A') goes with the
         // entry after it and is neither listed nor made.
         kt::pad_to_blocks(kt::header_record({.name = "acl/", .type = 'A', .size_field = 512}) + smuggled +
                           kt::header_record({.name = "zero/", .type = '0', .size_field = 512}) + smuggled +
                           kt::entry_records(after) + end_mark()),
         block_line, 0, "zero/\nafter\n", {"after 644 ok", "zero/"}},
        // Shown escaped, made as stored.
        {"NamesWithTerminalEscapesAreKeptAsStored",
         kt::archive_of({{.name = "\x1b]0;owned\x07", .data = "t"},
                         {.name = "\x1b[2J\x1b[31mred", .type = '2', .linkname = "\x1b[0m"},
                         {.name = "line\nbreak", .data = "n"}}),
         block_line, 0,
         "\\033]0;owned\\a\n\\033[2J\\033[31mred\nline\\nbreak\n",
         {"\x1b[2J\x1b[31mred -> \x1b[0m", "\x1b]0;owned\x07 644 t", "line\nbreak 644 n"}},
        {"NameConvertedToADirectoryNamePassesItsData",
         kt::archive_of({{.name = "x/+", .data = std::string(600, 'A')}, after}),
         std::string(block_line) + "kofer: Name x/+ converted to x/...\n", 0, "x/\nafter\n", {"after 644 ok", "x/"}, "q"},
        // Names from long-name entries and extended headers follow the rules of every name.
        {"LongNameWithParentComponent",
         kt::archive_of({{.name = "././@LongLink", .data = "../outside/" + std::string(100, 'l') + '\0', .type = 'L'},
                         {.name = std::string(100, 'l'), .data = "escaped"},
                         after}),
         std::string(block_line) + "kofer: ../outside/" + std::string(100, 'l') + ": name contains '..', not extracted\n",
         4, "../outside/" + std::string(100, 'l') + "\nafter\n", {"after 644 ok"}},
        {"LongNameAbsolute",
         kt::archive_of({{.name = "././@LongLink", .data = "/proc/kofer/" + std::string(100, 'a') + '\0', .type = 'L'},
                         {.name = std::string(100, 'a'), .data = "kept inside"}}),
         std::string(block_line) + "kofer: Removing leading `/' from member names\n",
         0, "/proc/kofer/" + std::string(100, 'a') + "\n",
         {"proc/", "proc/kofer/", "proc/kofer/" + std::string(100, 'a') + " 644 kept inside"}},
        {"PaxPathWithParentComponent",
         kt::archive_of({{.name = "PaxHeaders/innocent", .data = "23 path=../outside/pax\n", .type = 'x'},
                         {.name = "innocent", .data = "escaped"},
                         after}),
         std::string(block_line) + "kofer: ../outside/pax: name contains '..', not extracted\n", 4,
         "../outside/pax\nafter\n", {"after 644 ok"}},
        {"PaxPathAbsolute",
         kt::archive_of({{.name = "PaxHeaders/innocent", .data = "24 path=/proc/kofer-pax\n", .type = 'x'},
                         {.name = "innocent", .data = "kept inside"}}),
         std::string(block_line) + "kofer: Removing leading `/' from member names\n", 0,
         "/proc/kofer-pax\n", {"proc/", "proc/kofer-pax 644 kept inside"}},
        // A long name of 100 MiB is never held: the archive ends inside what it declares.
        {"LongNameOfAHundredMib",
         kt::archive_of({{.name = "././@LongLink", .type = 'L', .size_field = std::int64_t(100) << 20},
                         {.name = "described", .data = "d"},
                         after}),
         std::string(block_line) + "kofer: Skipping to next file header...\n", 4, "", {}},
        // The records before the malformed one hold; the entry is read.
        {"PaxRecordLongerThanItsData",
         kt::archive_of({{.name = "PaxHeaders/plain", .data = "13 path=kept\n99 uid=1\n", .type = 'x'},
                         {.name = "plain", .data = "p"},
                         after}),
         std::string(block_line) + "kofer: Malformed extended header; the rest of it is ignored\n", 4, "kept\nafter\n",
         {"after 644 ok", "kept 644 p"}},
        {"PaxSizeBeyondTheArchive",
         kt::archive_of({{.name = "PaxHeaders/f", .data = "19 size=1000000000\n", .type = 'x'},
                         {.name = "f", .data = "abc"}}),
         std::string(block_line) + "kofer: Unexpected EOF on archive file\n", 3, "f\n", {"f 644 (8704 bytes)"}},
        // A link never reaches outside, so the file written at its name afterwards cannot
        // write through it into the sentinel; an absolute target is looked up inside.
        {"HardLinkTargetsOutside",
         kt::archive_of({{.name = "up", .type = '1', .linkname = "../sentinel"},
                         {.name = "up", .data = "new file"},
                         {.name = "././@LongLink", .data = "../" + std::string(100, 's') + "/../sentinel" + '\0', .type = 'K'},
                         {.name = "longup", .type = '1', .linkname = std::string(100, 's')},
                         {.name = "abs", .type = '1', .linkname = "/proc/self/status"},
                         {.name = "abs", .data = "new file"},
                         {.name = "etc/passwd", .data = "inside"},
                         {.name = "inner", .type = '1', .linkname = "/etc/passwd"}}),
         std::string(block_line) + "kofer: up: cannot link to ../sentinel: target not extracted\n"
                                   "kofer: longup: cannot link to ../" + std::string(100, 's') +
             "/../sentinel: target not extracted\n"
             "kofer: Removing leading `/' from hard link targets\n"
             "kofer: abs: cannot link to /proc/self/status: No such file or directory\n",
         4, "up\nup\nlongup\nabs\nabs\netc/passwd\ninner\n",
         {"abs 644 new file", "etc/", "etc/passwd 644 inside", "inner 644 inside", "up 644 new file"}},
    };
}

void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.label; }

class HostileTable : public Hostile, public ::testing::WithParamInterface<HostileRow> {
protected:
    // The row's tree in this run: the marks filled in, and for an entry below "%/" the
    // directories on the way to outside.
    std::vector<std::string> expected_tree(const std::vector<std::string>& entries) const {
        std::set<std::string> tree;
        const std::string way = outside.substr(1) + "/";
        for (const std::string& entry : entries) {
            if (entry.starts_with("%/"))
                for (std::size_t slash = 0; (slash = way.find('/', slash + 1)) != std::string::npos;)
                    tree.insert(way.substr(0, slash + 1));
            tree.insert(fill(entry));
        }
        return {tree.begin(), tree.end()};
    }
};

TEST_P(HostileTable, SaysWhatItDidAndMakesOnlyWhatTheListingShows) {
    const HostileRow& row = GetParam();
    if (!row.tarfile.empty()) {
        KT_REQUIRE_TOOL("python3");
        build_with_tarfile(row.tarfile);
        if (HasFatalFailure()) return;
    } else {
        write_file("a.tar", row.archive);
    }
    std::int64_t started = kt::clock_now_ns();
    auto r = extract_alone("-xp" + row.flags + "f");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(row.err));
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(tree_of(path("x")), expected_tree(row.tree));
    for (const auto& [name, bytes] : row.contents) EXPECT_EQ(in_x(name), bytes) << name;
    for (const auto& [name, mode] : row.modes) {
        struct stat st{};
        ASSERT_EQ(::stat(path("x/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    auto listed = kofer({"-t" + row.flags + "f", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(listed.out, fill(row.listed));
    // With the workers forced many, the same said and made.
    EXPECT_TRUE(kt::same_with_workers(dir, "x", r, started, {"-xp" + row.flags + "f", "../a.tar"}, {}, true));
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTable, ::testing::ValuesIn(hostile_rows()),
                         [](const ::testing::TestParamInfo<HostileRow>& row) { return row.param.label; });

}  // namespace
