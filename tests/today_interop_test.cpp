// The archives today's tars write, read by kofer: one tree of long, deep and UTF-8 names,
// hard links, an empty and a large file, archived at test time by GNU tar, bsdtar and
// python3's tarfile in each of their formats. kofer lists exactly what the writer itself
// lists and extracts the same tree as GNU tar extracting the same archive. Then the
// headers of today's writers that the old reading got wrong, one archive each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "create_support.h"
#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

// The peers' listers print UTF-8 names as they are only in a UTF-8 locale; in the C
// locale GNU tar escapes them as octal and bsdtar as '?'. That is presentation, so the
// peers run in C.UTF-8 (and GNU tar with its quoting turned off).
const std::map<std::string, std::string> utf8_locale{{"LC_ALL", "C.UTF-8"}};

// Archives the tree with tarfile one entry at a time, in a sorted walk. A member the
// format cannot hold (a name or link name too long for ustar) is left out, as the other
// writers leave it out, and a hard link is made only to a name that was stored.
constexpr const char* python_maker = R"(
import os, sys, tarfile
form = getattr(tarfile, sys.argv[1])
stored = {}
with tarfile.open(sys.argv[2], "w", format=form) as archive:
    for top, dirs, files in os.walk(sys.argv[3]):
        dirs.sort()
        for path in [top] + [os.path.join(top, f) for f in sorted(files)]:
            info = archive.gettarinfo(path)
            inode = os.lstat(path).st_ino
            if info.isreg() or info.islnk():
                if inode in stored:
                    info.type, info.linkname, info.size = tarfile.LNKTYPE, stored[inode], 0
                else:
                    info.type = tarfile.REGTYPE
            try:
                info.tobuf(form, archive.encoding, archive.errors)
            except ValueError:
                continue
            if info.isreg():
                stored[inode] = info.name
                with open(path, "rb") as data:
                    archive.addfile(info, data)
            else:
                archive.addfile(info)
)";

struct Writer {
    const char* label;
    const char* tool;
    const char* create;  // run in src, makes ../a.tar from the tree t
    const char* list;    // the writer's own listing of a.tar, one name a line
    bool ustar;          // the format holds names of 256 bytes at most and link names of 100
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.label; }

constexpr const char* gnu_list = "tar --quoting-style=literal -tf a.tar";
constexpr const char* bsdtar_list = "bsdtar -tf a.tar";
constexpr const char* python_list = "python3 -m tarfile -l a.tar";

const Writer writers[] = {
    {"gnu_gnu", "tar", "tar --format=gnu -cf ../a.tar t", gnu_list, false},
    {"gnu_oldgnu", "tar", "tar --format=oldgnu -cf ../a.tar t", gnu_list, false},
    {"gnu_ustar", "tar", "tar --format=ustar -cf ../a.tar t", gnu_list, true},
    {"gnu_posix", "tar", "tar --format=posix -cf ../a.tar t", gnu_list, false},
    {"bsdtar_default", "bsdtar", "bsdtar -cf ../a.tar t", bsdtar_list, false},
    {"bsdtar_pax", "bsdtar", "bsdtar --format pax -cf ../a.tar t", bsdtar_list, false},
    {"bsdtar_ustar", "bsdtar", "bsdtar --format ustar -cf ../a.tar t", bsdtar_list, true},
    {"python_gnu", "python3", "python3 ../maker.py GNU_FORMAT ../a.tar t", python_list, false},
    {"python_pax", "python3", "python3 ../maker.py PAX_FORMAT ../a.tar t", python_list, false},
    {"python_ustar", "python3", "python3 ../maker.py USTAR_FORMAT ../a.tar t", python_list, true},
};

// The names of the tree, as paths from the archive's root. The lengths are those of the
// whole path: around the 100 bytes of the name field, the 155 of the ustar prefix and
// the 256 of both, and far beyond.
std::string flat(std::size_t length) { return "t/" + std::string(length - 2, 'f'); }
const std::string split_dir = "t/" + std::string(58, 'm');  // a ustar writer splits after it
std::string split(std::size_t length) { return split_dir + "/" + std::string(length - split_dir.size() - 1, 'x'); }
const std::string hundred_component = "t/" + std::string(100, 'q') + "/" + std::string(51, 'q');
const std::string hundred_dir = "t/" + std::string(98, 'k');  // a directory name of 100 bytes
const std::string thousand = "t/" + std::string(250, 'g') + "/" + std::string(250, 'g') + "/" +
                             std::string(250, 'g') + "/" + std::string(245, 'g');
std::string deep_path() {
    std::string path = "t/";
    for (int i = 0; i < 48; ++i) path += "d" + std::to_string(10 + i) + "/";
    return path + "leaf";  // 50 components
}

class TodaysWriters : public kt::TempDirTest, public ::testing::WithParamInterface<Writer> {
protected:
    // Files dated by turns on odd and even seconds; directories keep their own times.
    void make_tree(bool ustar) {
        std::int64_t when = 1400000000;
        auto file = [&](const std::string& name, const std::string& data, unsigned mode = 0644) {
            kt::make_file(path("src/" + name), data, mode, when += 3);
        };
        auto link = [&](const std::string& target, const std::string& name) {
            ASSERT_EQ(::link(path("src/" + target).c_str(), path("src/" + name).c_str()), 0) << name;
        };
        for (std::size_t length : {99, 100, 101, 155, 156, 255}) file(flat(length), "flat " + std::to_string(length));
        for (std::size_t length : {101, 155, 156}) file(split(length), "split " + std::to_string(length));
        file(hundred_component + "/" + std::string(100, 'z'), "255, split at 154");
        file(hundred_dir + "/inside", "in a directory of 100 bytes", 0600);
        file(thousand, "a thousand");
        file(deep_path(), "deep");
        file("t/utf8/caf\xc3\xa9.txt", "caf\xc3\xa9");
        file("t/utf8/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", "jp");
        std::string accents;
        for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";  // 120 bytes, 60 characters
        file("t/utf8/" + accents, "long UTF-8");
        file("t/link/orig", "linked", 0600);
        link("t/link/orig", "t/link/hard");
        // Whichever of two names comes first becomes the target, so both are long.
        link(flat(100), "t/" + std::string(98, 'F'));
        if (!ustar) {
            file(split_dir + "/" + std::string(70, 'L'), "linked by a long name", 0640);
            link(split_dir + "/" + std::string(70, 'L'), split_dir + "/" + std::string(70, 'M'));
        }
        file("t/empty", "");
        file("t/big", kt::random_bytes(1 << 20, 7), 0755);
        file("t/readonly", "r", 0444);
    }
    kt::RunResult peer(const std::string& command, const std::string& cwd = "") {
        return shell(command, {.cwd = cwd.empty() ? dir.string() : path(cwd).string(), .env = utf8_locale});
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // python's lister ends each name with a blank; no name of the tree ends in one.
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// One line per path: its kind, and for a file its permission bits, size, bytes, time and
// the first name of its inode, so a hard link shows as a second name of one file.
// kofer makes every directory with the default mode (a directory's stored mode is not
// applied), so directories are compared by name alone.
std::vector<std::string> tree_lines(const fs::path& root) {
    kt::Tree tree = kt::snapshot(root);
    std::map<ino_t, std::string> first_name;
    for (auto& [name, node] : tree)
        if (node.kind == 'f' && !first_name.count(node.ino)) first_name[node.ino] = name;
    std::vector<std::string> lines;
    for (auto& [name, node] : tree) {
        std::string line = name + " " + node.kind;
        if (node.kind == 'f') {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", node.mode);
            line += std::string(" ") + mode;
            std::uint64_t hash = 14695981039346656037u;
            for (unsigned char c : node.data) hash = (hash ^ c) * 1099511628211u;
            line += " " + std::to_string(node.data.size()) + " " + std::to_string(hash) + " " +
                    std::to_string(node.mtime) + " inode of " + first_name[node.ino];
        }
        lines.push_back(line);
    }
    return lines;
}

// The lines that only one side has, each marked by its side.
std::string differences(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
    std::string out;
    for (const std::string& line : ours)
        if (std::find(theirs.begin(), theirs.end(), line) == theirs.end()) out += "only kofer's: " + line + "\n";
    for (const std::string& line : theirs)
        if (std::find(ours.begin(), ours.end(), line) == ours.end()) out += "only GNU tar's: " + line + "\n";
    return out;
}

TEST_P(TodaysWriters, KoferListsWhatTheWriterListsAndExtractsWhatGnuTarExtracts) {
    const Writer& writer = GetParam();
    KT_REQUIRE_TOOL(writer.tool);
    KT_REQUIRE_TOOL("tar");  // the extraction kofer's is compared with
    make_tree(writer.ustar);
    if (HasFatalFailure()) return;
    write_file("maker.py", python_maker);
    auto made = peer(writer.create, "src");
    // A ustar writer refuses the names it cannot hold, and says so in its exit code.
    if (!writer.ustar) {
        EXPECT_EQ(made.code, 0) << made.err;
    }
    ASSERT_TRUE(fs::exists(path("a.tar"))) << made.err;

    auto theirs = peer(writer.list);
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    // In the peers' UTF-8 locale, whose characters are shown as they are.
    auto ours = kofer({"-tf", "a.tar"}, {.env = utf8_locale});
    EXPECT_EQ(lines_of(ours.out), lines_of(theirs.out));
    EXPECT_TRUE(std::regex_match(ours.err, std::regex("kofer: blocksize = [0-9]+\n"))) << ours.err;
    EXPECT_EQ(ours.code, 0);
    // The writer stored the whole tree, or at least what a ustar prefix is for.
    std::size_t in_tree = kt::snapshot(path("src")).size();
    auto listed = lines_of(theirs.out);
    if (!writer.ustar) {
        EXPECT_EQ(listed.size(), in_tree);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), split(155)), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), deep_path()), listed.end());

    fs::create_directory(path("gnu"));
    fs::create_directory(path("kofer"));
    auto reference = peer("umask 022 && tar -xf ../a.tar", "gnu");
    ASSERT_EQ(reference.code, 0) << reference.err;
    auto extracted = shell("umask 022 && exec '" KOFER_BINARY "' -xf ../a.tar", {.cwd = path("kofer").string()});
    EXPECT_TRUE(std::regex_match(extracted.err, std::regex("kofer: blocksize = [0-9]+\n"))) << extracted.err;
    EXPECT_EQ(extracted.out, "");
    EXPECT_EQ(extracted.code, 0);
    EXPECT_EQ(differences(tree_lines(path("kofer")), tree_lines(path("gnu"))), "");
    // With the workers forced many, and on one thread, the same said and made.
    std::int64_t started = kt::clock_now_ns();
    fs::create_directory(path("alone"));
    auto alone = kofer({"-xf", "../a.tar"}, {.cwd = path("alone").string(), .env = {{"KOFER_THREADS", "0"}}});
    EXPECT_TRUE(kt::same_with_workers(dir, "alone", alone, started, {"-xf", "../a.tar"}, {}, true));
}

INSTANTIATE_TEST_SUITE_P(Writers, TodaysWriters, ::testing::ValuesIn(writers),
                         [](const ::testing::TestParamInfo<Writer>& row) { return std::string(row.param.label); });

// A POSIX ustar header ("ustar\0" "00"), whose name is the prefix, a '/' and the name.
std::string posix_header(const kt::Entry& entry, const std::string& prefix) {
    std::string record = kt::header_record(entry);
    record.replace(257, 8, std::string("ustar\0" "00", 8));
    record.replace(345, prefix.size(), prefix);
    kt::seal(record);
    return record;
}

// A header record with some of its bytes overwritten, then sealed.
std::string header_with(const kt::Entry& entry, std::size_t offset, const std::string& bytes) {
    std::string record = kt::header_record(entry);
    record.replace(offset, bytes.size(), bytes);
    kt::seal(record);
    return record;
}

// A header whose checksum was summed over signed bytes, as some old writers did.
std::string signed_sum_header(const kt::Entry& entry) {
    std::string record = kt::header_record(entry);
    kt::seal_signed(record);
    return record;
}

std::string data_records(const std::string& data) {
    std::string out = data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

const std::string end_mark(1024, '\0');
constexpr std::size_t size_at = 124, mtime_at = 136;
constexpr std::int64_t eight_gib = std::int64_t(8) << 30;

// The test directory's x after extraction: "name/" for a directory, "name content" for
// a file, in path order.
std::vector<std::string> extracted(const fs::path& root) { return kt::tree_lines(root, 32); }

// One header of today's writers: the archive (made by a peer from a file f, or given
// record by record, with `gap` zero bytes after its first record, kept as a hole), what
// the long listing prints and ends with, and what extraction says, ends with and makes.
struct ReadRow {
    std::string label;
    std::string peer{};           // shell command making a.tar in the test directory
    std::string archive{};
    std::int64_t gap = 0;
    std::string listed{};         // -tvf, standard output
    std::string err{};            // both runs, after the blocksize line
    int code = 0;
    std::vector<std::string> tree{};
    bool extract = true;          // whether extraction runs at all
    const char* tool = "tar";
};

void PrintTo(const ReadRow& row, std::ostream* out) { *out << row.label; }

const std::string skipping = "kofer: Skipping to next file header...\n";

std::vector<ReadRow> read_rows() {
    const std::string prefix_a = std::string(60, 'a') + "/" + std::string(60, 'a');
    const std::string prefix_b = std::string(60, 'b') + "/" + std::string(60, 'b');
    const kt::Entry after{.name = "after", .data = "ok"};
    const std::string after_line = "-rw-r--r-- 0/0        2 Nov 05 00:53 1985 after\n";
    const std::string smuggled = kt::header_record({.name = "smuggled"});
    std::string huge_size(12, '\0');
    huge_size[0] = '\x80';
    huge_size[7] = '\x02';  // 2 << 32: 8 GiB, beyond the eleven octal digits
    return {
        {.label = "NamesThatDifferOnlyInThePrefix",
         .archive = posix_header({.name = "readme.txt", .data = "first"}, prefix_a) + data_records("first") +
                    posix_header({.name = "readme.txt", .data = "second"}, prefix_b) + data_records("second") +
                    end_mark,
         .listed = "-rw-r--r-- 0/0        5 Nov 05 00:53 1985 " + prefix_a + "/readme.txt\n"
                   "-rw-r--r-- 0/0        6 Nov 05 00:53 1985 " + prefix_b + "/readme.txt\n",
         .tree = {std::string(60, 'a') + "/", prefix_a + "/", prefix_a + "/readme.txt first",
                  std::string(60, 'b') + "/", prefix_b + "/", prefix_b + "/readme.txt second"}},
        // 8 GiB of data as a hole in the archive file: listed, and passed by seeking.
        {.label = "SizeOfEightGibInBase256",
         .archive = header_with({.name = "huge"}, size_at, huge_size) + kt::entry_records(after) + end_mark,
         .gap = eight_gib,
         .listed = "-rw-r--r-- 0/0 8589934592 Nov 05 00:53 1985 huge\n"
                   "-rw-r--r-- 0/0          2 Nov 05 00:53 1985 after\n",
         .extract = false},
        // GNU tar writes owners above 2097151 and times before 1970 in base-256, and in
        // pax records in its POSIX format. The time is restored as the earliest one a
        // DOS time stamp holds.
        {.label = "GnuOwnersAndTimeBeyondOctal",
         .peer = "printf 'hi\\n' > f && touch -d @-31536001 f && "
                 "tar --format=gnu --owner=5000000 --group=4000000 -cf a.tar f",
         .listed = "-rw-r--r-- 5000000/4000000 3 Dec 31 23:59 1968 f\n", .tree = {"f hi\n"}},
        {.label = "PaxOwnersAndTimeBeyondOctal",
         .peer = "printf 'hi\\n' > f && touch -d @-31536001 f && "
                 "tar --format=posix --owner=5000000 --group=4000000 -cf a.tar f",
         .listed = "-rw-r--r-- 5000000/4000000 3 Dec 31 23:59 1968 f\n", .tree = {"f hi\n"}},
        {.label = "TwelveDigitSizeWithoutTerminator",
         .archive = header_with({.name = "twelve", .data = std::string(1000, 'd')}, size_at, "000000001750") +
                    data_records(std::string(1000, 'd')) + kt::entry_records(after) + end_mark,
         .listed = "-rw-r--r-- 0/0     1000 Nov 05 00:53 1985 twelve\n" + after_line,
         .tree = {"after ok", "twelve 1000 bytes"}},
        // The header is damage: the records after it are read as candidate headers, as
        // after any damage, since where its data would end is unknown.
        {.label = "SizeThatIsNoNumber",
         .archive = header_with({.name = "bad"}, size_at, "12x         ") + data_records("not a header") +
                    kt::entry_records(after) + end_mark,
         .listed = after_line, .err = skipping, .code = 4, .tree = {"after ok"}},
        // Where the size is known, the data goes with the damaged header and is never
        // read as headers, even where a record of it would pass as one.
        {.label = "TimeThatIsNoNumberPassesItsData",
         .archive = header_with({.name = "bad", .data = smuggled}, mtime_at, "yesterday   ") + smuggled +
                    kt::entry_records(after) + end_mark,
         .listed = after_line, .err = skipping, .code = 4, .tree = {"after ok"}},
        // A long name of 100 MiB (a hole in the archive file) is passed unread, and the
        // entry it names is passed with it as damage.
        {.label = "LongNameOfAHundredMibIsPassed",
         .archive = kt::header_record({.name = "././@LongLink", .type = 'L', .size_field = std::int64_t(100) << 20}) +
                    kt::entry_records({.name = "described", .data = "d"}) + kt::entry_records(after) + end_mark,
         .gap = std::int64_t(100) << 20,
         .listed = after_line, .err = skipping, .code = 4, .tree = {"after ok"}},
        {.label = "ChecksumOfSignedBytes",
         .archive = signed_sum_header({.name = "caf\xe9", .data = "old"}) + data_records("old") + end_mark,
         .listed = "-rw-r--r-- 0/0        3 Nov 05 00:53 1985 caf\\351\n", .tree = {"caf\xe9 old"}},
    };
}

class TodaysHeaders : public kt::TempDirTest, public ::testing::WithParamInterface<ReadRow> {
protected:
    void write_archive(const ReadRow& row) {
        if (!row.peer.empty()) {
            auto made = shell(row.peer);
            ASSERT_EQ(made.code, 0) << made.err;
            fs::remove(path("f"));
            return;
        }
        std::string bytes = kt::pad_to_blocks(row.archive);
        std::ofstream out(path("a.tar"), std::ios::binary);
        out.write(bytes.data(), 512);
        out.seekp(512 + row.gap);
        out.write(bytes.data() + 512, std::streamsize(bytes.size() - 512));
    }
};

TEST_P(TodaysHeaders, AreListedAndExtractedAsTheirWritersMeantThem) {
    const ReadRow& row = GetParam();
    if (!row.peer.empty()) KT_REQUIRE_TOOL(row.tool);
    write_archive(row);
    if (HasFatalFailure()) return;
    auto listed = kofer({"-tvf", "a.tar"});
    EXPECT_EQ(listed.out, row.listed);
    EXPECT_EQ(listed.err, "kofer: blocksize = 20\n" + row.err);
    EXPECT_EQ(listed.code, row.code);
    if (!row.extract) return;
    fs::create_directory(path("x"));
    std::int64_t started = kt::clock_now_ns();
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "0"}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n" + row.err);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(extracted(path("x")), row.tree);
    // With the workers forced many, the same said and made.
    EXPECT_TRUE(kt::same_with_workers(dir, "x", r, started, {"-xf", "../a.tar"}, {}, true));
}

INSTANTIATE_TEST_SUITE_P(Rows, TodaysHeaders, ::testing::ValuesIn(read_rows()),
                         [](const ::testing::TestParamInfo<ReadRow>& row) { return row.param.label; });

// Under -D an entry shows the record of its own header, not of the meta entries before it.
TEST_F(TodaysHeaders, UnderDashDAnEntryShowsItsOwnHeaderRecord) {
    const std::string long_name(150, 'l');
    write_file("a.tar", kt::archive_of({{.name = "././@LongLink", .data = long_name + '\0', .type = 'L'},  // 0-1
                                        {.name = long_name.substr(0, 100), .data = "abc"},             // 2-3
                                        {.name = "PaxHeaders/p", .data = "12 path=pax\n", .type = 'x'},  // 4-5
                                        {.name = "p"}}));                                              // 6
    auto r = kofer({"-tDf", "a.tar"});
    EXPECT_EQ(r.out, "rec 2:       " + long_name + "\nrec 6:       pax\n");
    EXPECT_EQ(r.code, 0);
}

// kofer's own archive of a tree with hard links, restored by kofer: every name of a
// linked file comes back as a name of one file.
TEST_F(TodaysHeaders, KofersOwnHardLinksAreRestored) {
    kt::make_file(path("src/tree/first"), "linked data", 0644, 1000000000);
    fs::create_directories(path("src/tree/sub"));
    for (const char* name : {"src/tree/second", "src/tree/sub/third"})
        ASSERT_EQ(::link(path("src/tree/first").c_str(), path(name).c_str()), 0) << name;
    auto made = kofer({"-cf", "../a.tar", "tree"}, {.cwd = path("src").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file("x/tree/first"), "linked data");
    EXPECT_TRUE(fs::equivalent(path("x/tree/first"), path("x/tree/second")));
    EXPECT_TRUE(fs::equivalent(path("x/tree/first"), path("x/tree/sub/third")));
    EXPECT_EQ(fs::hard_link_count(path("x/tree/first")), 3u);
}

}  // namespace
