// Compressed archives as users meet them: made by the system's compressors, GNU tar and
// bsdtar, read from files and pipes; written by kofer and read back by those tools; and
// damaged, cut or followed by garbage.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/codec.h"
#include "create_support.h"
#include "harness.h"
#include "pipes.h"

namespace {

using kt::RunOptions;
using kt::TempDirTest;
namespace fs = std::filesystem;

struct Format {
    const char* tool;     // the system's compressor: TOOL -dc decompresses
    const char* option;   // kofer's and bsdtar's option for it
    const char* gnu;      // GNU tar's: none for lz4, and its --lzma writes xz: the tool through -I
    const char* name;     // as kofer's messages name it
    const char* test;     // the tool's quiet check of the file named after it
    bool checked = true;  // the format checks its data and knows its end (compress does neither)
    const char* make = nullptr;  // how the tool compresses, when not TOOL -c: lz4 in blocks
                                 // smaller than this archive, so that a cut keeps some
};

// The tool's compression of standard input, or whether it succeeded: compress exits with 2
// when its output is no smaller, as this archive's random file makes it.
std::string tool_compress(const Format& f) { return f.make ? f.make : std::string(f.tool) + " -c"; }
bool tool_made(const Format& f, int code) { return code == 0 || (!f.checked && code == 2); }

const Format formats[] = {
    {"gzip", "-z", "-z", "gzip", "gzip -tq"},
    {"bzip2", "-j", "-j", "bzip2", "bzip2 -tq"},
    {"xz", "-J", "-J", "xz", "xz -tq"},
    {"zstd", "--zstd", "--zstd", "zstd", "zstd -tq"},
    {"lzma", "--lzma", "-I lzma", "lzma", "lzma -tq"},
    {"lzip", "--lzip", "--lzip", "lzip", "lzip -tq"},
    {"lzop", "--lzop", "--lzop", "lzop", "lzop -tq"},
    {"lz4", "--lz4", "-I lz4", "lz4", "lz4 -tq", true, "lz4 -B5 -c"},
    {"compress", "-Z", "-Z", "compress", "compress -dc > /dev/null <", false},
};

class CompressedTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Small files, a directory, a file of many blocks that compresses, one that does not.
        kt::make_file(path("tree/a.txt"), "first file\n", 0644, 1000000000);
        kt::make_file(path("tree/sub/b.txt"), std::string(3000, 'b'), 0644, 1000000000);
        std::string text;
        for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
        kt::make_file(path("tree/sub/text"), text, 0644, 1000000000);
        // Larger than two blocks of bzip2, so that damage in the middle leaves whole blocks before it.
        kt::make_file(path("tree/noise"), kt::random_bytes(2000000, 5), 0600, 1000000000);
        kt::make_file(path("tree/z.txt"), "last file\n", 0644, 1000000000);
        kt::set_mtime(path("tree/sub"), 1000000000);
        kt::set_mtime(path("tree"), 1000000000);
        ASSERT_EQ(kofer({"-cf", "plain.tar", "tree"}).code, 0);
        plain_listing = kofer({"-tvf", "plain.tar"}).out;
    }

    // The listing and extracted tree of `archive`, read from the file or through a pipe.
    struct Read {
        kt::RunResult list;
        std::vector<std::string> tree;
        int extract_code;
    };
    Read read(const std::string& archive, bool pipe, const std::vector<std::string>& extra = {}) {
        Read r;
        std::vector<std::string> list{"-tvf", pipe ? "-" : archive}, extract{"-xf", pipe ? "../" + archive : archive};
        list.insert(list.end(), extra.begin(), extra.end());
        RunOptions o;
        if (pipe) o.input = read_file(archive);
        r.list = kofer(list, o);
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        RunOptions x;
        x.cwd = path("out").string();
        if (pipe) {
            x.input = read_file(archive);
            extract[1] = "-";
        } else {
            extract[1] = path(archive).string();
        }
        r.extract_code = kofer(extract, x).code;
        r.tree = kt::tree_lines(path("out"), 64);
        return r;
    }

    std::vector<std::string> plain_tree() {
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        RunOptions x;
        x.cwd = path("out").string();
        EXPECT_EQ(kofer({"-xf", path("plain.tar").string()}, x).code, 0);
        return kt::tree_lines(path("out"), 64);
    }

    std::string plain_listing;
};

TEST_F(CompressedTest, ArchivesOfTheSystemsToolsAreReadByThemselvesFromFilesAndPipes) {
    std::vector<std::string> tree = plain_tree();
    for (const Format& f : formats) {
        KT_REQUIRE_TOOL(f.tool);
        KT_REQUIRE_TOOL("bsdtar");
        std::string t = f.tool, o = f.option;
        // The compressor over kofer's archive, GNU tar's and bsdtar's own.
        ASSERT_TRUE(tool_made(f, shell(tool_compress(f) + " < plain.tar > tool.c").code));
        ASSERT_TRUE(tool_made(f, shell("tar " + std::string(f.gnu) + " -cf gnu.c tree").code));
        ASSERT_EQ(shell("bsdtar " + o + " -cf bsd.c tree").code, 0);
        ASSERT_EQ(shell(t + " -dc < gnu.c > gnu.tar && " + t + " -dc < bsd.c > bsd.tar").code, 0);
        const std::pair<const char*, const char*> archives[] = {{"tool.c", "plain.tar"}, {"gnu.c", "gnu.tar"},
                                                                {"bsd.c", "bsd.tar"}};
        for (auto [compressed, uncompressed] : archives) {
            kt::RunResult want = kofer({"-tvf", uncompressed});
            for (bool pipe : {false, true}) {
                SCOPED_TRACE(t + " " + compressed + (pipe ? " from a pipe" : " from a file"));
                Read r = read(compressed, pipe);
                EXPECT_EQ(r.list.code, 0) << r.list.err;
                EXPECT_EQ(r.list.out, want.out);
                EXPECT_EQ(r.list.err, "kofer: blocksize = 20\n");
                EXPECT_EQ(r.extract_code, 0);
                EXPECT_EQ(r.tree, tree);
            }
        }
        // The option, when given, matches.
        EXPECT_EQ(kofer({o, "-tf", "tool.c"}).out, kofer({"-tf", "plain.tar"}).out);
    }
}

TEST_F(CompressedTest, WrittenStreamsAreStandardAndHoldExactlyThePlainArchive) {
    std::string plain = read_file("plain.tar");
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        KT_REQUIRE_TOOL(f.tool);
        KT_REQUIRE_TOOL("bsdtar");
        std::string t = f.tool, o = f.option;
        kt::RunResult made = kofer({o, "-cf", "k.c", "tree"});
        ASSERT_EQ(made.code, 0) << made.err;
        EXPECT_EQ(made.err, "");
        EXPECT_EQ(shell(std::string(f.test) + " k.c").code, 0);
        ASSERT_EQ(shell(t + " -dc < k.c > k.tar").code, 0);
        EXPECT_TRUE(read_file("k.tar") == plain);
        // To standard output too.
        kt::RunResult out = kofer({o, "-cf", "-", "tree"});
        ASSERT_EQ(out.code, 0);
        write_file("stdout.c", out.out);
        ASSERT_EQ(shell(t + " -dc < stdout.c > stdout.tar").code, 0);
        EXPECT_TRUE(read_file("stdout.tar") == plain);
        // Both peers read it, by its option and (bsdtar) by itself.
        kt::RunResult gnu = shell("tar " + std::string(f.gnu) + " -tvf k.c"), bsd = shell("bsdtar -tf k.c");
        EXPECT_EQ(gnu.code, 0) << gnu.err;
        EXPECT_EQ(bsd.code, 0) << bsd.err;
        EXPECT_EQ(bsd.out, shell("bsdtar -tf plain.tar").out);
        EXPECT_EQ(shell("rm -rf g && mkdir g && tar " + std::string(f.gnu) + " -xf k.c -C g && diff -r tree g/tree").code, 0);
    }
    // The key-letter form takes the letter too.
    ASSERT_EQ(kofer({"czf", "key.tgz", "tree"}).code, 0);
    EXPECT_EQ(shell("gzip -dc < key.tgz | cmp - plain.tar").code, 0);
    ASSERT_EQ(kofer({"cJf", "key.txz", "tree"}).code, 0);
    EXPECT_EQ(shell("xz -dc < key.txz | cmp - plain.tar").code, 0);
    // And the long names.
    ASSERT_EQ(kofer({"--bzip2", "-cf", "long.tbz", "tree"}).code, 0);
    EXPECT_EQ(shell("bzip2 -dc < long.tbz | cmp - plain.tar").code, 0);
}

// -v tells of a compression library that refuses threads; here none may, written or read.
TEST_F(CompressedTest, NoLibraryRefusesTheThreadsOfEveryCore) {
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        kt::RunResult made = kofer({f.option, "-cvf", "k.c", "tree"});
        ASSERT_EQ(made.code, 0) << made.err;
        EXPECT_EQ(made.err.find("thread"), std::string::npos) << made.err;
        kt::RunResult listed = kofer({"-tvf", "k.c"});
        EXPECT_EQ(listed.code, 0) << listed.err;
        EXPECT_EQ(listed.err.find("thread"), std::string::npos) << listed.err;
    }
}

// bzip2 is decoded on every core: archives of the bzip2 tool, of lbzip2 and of kofer, one of
// them holding a file whose every block carries a false block magic, and one followed by
// padding, extract whole, from a file and from a pipe.
TEST_F(CompressedTest, Bzip2ArchivesOfEveryMakerExtractWholeOnEveryCore) {
    KT_REQUIRE_TOOL("bzip2");
    KT_REQUIRE_TOOL("lbzip2");
    kt::make_file(path("tree/false"), kt::spelling_bzip2_magic("b", 2500000), 0644, 1000000000);
    kt::set_mtime(path("tree"), 1000000000);
    ASSERT_EQ(kofer({"-cf", "plain.tar", "tree"}).code, 0);
    ASSERT_EQ(shell("bzip2 < plain.tar > tool.tbz && lbzip2 < plain.tar > lbzip2.tbz && "
                    "(cat tool.tbz; head -c 10240 /dev/zero) > padded.tbz").code, 0);
    ASSERT_EQ(kofer({"-cjf", "kofer.tbz", "tree"}).code, 0);
    std::vector<std::string> plain = plain_tree();
    for (const char* archive : {"tool.tbz", "lbzip2.tbz", "kofer.tbz", "padded.tbz"}) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(archive) + (pipe ? " from a pipe" : ""));
            Read r = read(archive, pipe);
            EXPECT_EQ(r.list.code, 0) << r.list.err;
            EXPECT_EQ(r.extract_code, 0);
            EXPECT_EQ(r.tree, plain);
            EXPECT_EQ(shell("diff -r tree out/tree").code, 0);
        }
    }
}

// A bzip2 archive whose blocks hold false magics, cut where one thread finds a cut after whole
// blocks (in a block's magic, in a block's header after its false magic, in the stream's end),
// read from a pipe on every core, ends with the message and the exit code of one core, the
// same entries listed.
TEST_F(CompressedTest, Bzip2CutAmongFalseMagicsEndsOnEveryCoreAsOnOne) {
    KT_REQUIRE_TOOL("bzip2");
    KT_REQUIRE_TOOL("taskset");
    if (codec_threads() < 2) GTEST_SKIP() << "one core: nothing to compare";
    kt::make_file(path("tree/false"), kt::spelling_bzip2_magic("b", 2500000), 0644, 1000000000);
    ASSERT_EQ(kofer({"-cf", "plain.tar", "tree"}).code, 0);
    ASSERT_EQ(shell("bzip2 -9 < plain.tar > good.tbz").code, 0);
    std::string good = read_file("good.tbz");
    std::vector<std::uint64_t> blocks = kt::bzip2_magics(good), ends = kt::bzip2_magics(good, 0x177245385090);
    ASSERT_GE(blocks.size(), 6u);
    ASSERT_EQ(ends.size(), 1u);
    // The last block's false magic lies 121 bits after its own, in its presence map.
    const std::pair<const char*, std::uint64_t> cuts[] = {
        {"in a block's magic", blocks[blocks.size() - 2] + 24},
        {"after the false magic of the last block's header", blocks.back() + 121 + 48 + 16},
        {"in the stream's end magic", ends[0] + 24},
        {"in the stream's CRC", ends[0] + 48 + 16},
    };
    for (const auto& [where, bit] : cuts) {
        SCOPED_TRACE(where);
        write_file("cut.tbz", good.substr(0, std::size_t(bit / 8)));
        kt::RunResult one = shell("cat cut.tbz | taskset -c 0 '" KOFER_BINARY "' -tjf -");
        kt::RunResult every = shell("cat cut.tbz | '" KOFER_BINARY "' -tjf -");
        EXPECT_NE(one.err.find("Unexpected EOF"), std::string::npos) << one.err;
        EXPECT_EQ(every.err, one.err);
        EXPECT_EQ(every.code, one.code);
        EXPECT_EQ(every.out, one.out);
    }
}

TEST_F(CompressedTest, ConcatenatedGzipMembersAreOneArchive) {
    KT_REQUIRE_TOOL("gzip");
    ASSERT_EQ(shell("head -c 20480 plain.tar | gzip > two.tgz && tail -c +20481 plain.tar | gzip >> two.tgz").code, 0);
    kt::RunResult r = kofer({"-tvf", "two.tgz"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, plain_listing);
}

// gzip keeps the name of the file it compressed in the member's header; a pipe may hand
// the header over in pieces, the name cut in two, in the first member or a later one.
TEST_F(CompressedTest, GzipHeadersWithANameReadInPiecesFromAPipe) {
    KT_REQUIRE_TOOL("gzip");
    ASSERT_EQ(shell("head -c 20480 plain.tar > first.tar && tail -c +20481 plain.tar > second.tar").code, 0);
    ASSERT_EQ(shell("gzip -c first.tar > named.tgz && gzip -c second.tar >> named.tgz").code, 0);
    const std::vector<std::vector<int>> pieces = {{12, 32768}, {15, 32768}, {10, 1, 1, 32768}, {3, 9, 32768}};
    for (const std::vector<int>& sizes : pieces) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        kt::RunResult r = kt::kofer_chunked(dir, "named.tgz", sizes, {"-tvf", "-"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, plain_listing);
    }
    // The second member's header cut too: the first member's length and a few bytes more.
    ASSERT_EQ(shell("gzip -c first.tar > one.gz").code, 0);
    int one = int(fs::file_size(path("one.gz")));
    kt::RunResult r = kt::kofer_chunked(dir, "named.tgz", {one + 13, 32768}, {"-tvf", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, plain_listing);
}

// A gzip member's header may carry a name, a comment and an extra field as long as the format
// lets them be (the extra field at most 65535 bytes, the others without end), and a check of
// the header: they are read across as many reads of a pipe as they take, in the first member
// and in a later one. A header whose check fails is damaged. Made by python's zlib, each
// member checked by gzip.
TEST_F(CompressedTest, GzipHeaderFieldsLongerThanAReadComeThroughAPipe) {
    KT_REQUIRE_TOOL("gzip");
    KT_REQUIRE_TOOL("python3");
    write_file("member.py", R"(import struct, sys, zlib
source, out, fields = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(source, "rb").read()
flags = sum(bit for letter, bit in (("e", 4), ("n", 8), ("c", 16), ("h", 2)) if letter in fields)
head = bytes([0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3])
if "e" in fields: head += struct.pack("<H", 65535) + b"x" * 65535
if "n" in fields: head += b"n" * (1 << 20) + b"\0"
if "c" in fields: head += b"c" * (1 << 20) + b"\0"
if "h" in fields: head += struct.pack("<H", (zlib.crc32(head) & 0xFFFF) ^ (1 if "!" in fields else 0))
deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
body = deflate.compress(data) + deflate.flush()
open(out, "ab").write(head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))
)");
    ASSERT_EQ(shell("head -c 20480 plain.tar > first.tar && tail -c +20481 plain.tar > second.tar").code, 0);
    for (const char* fields : {"n", "c", "e", "enc", "ench"}) {
        SCOPED_TRACE(fields);
        fs::remove(path("long.tgz"));
        for (const char* part : {"first.tar", "second.tar"})
            ASSERT_EQ(shell(std::string("python3 member.py ") + part + " long.tgz " + fields).code, 0);
        ASSERT_EQ(shell("gzip -t long.tgz").code, 0);
        for (bool pipe : {true, false}) {
            Read r = read("long.tgz", pipe);
            EXPECT_EQ(r.list.err, "kofer: blocksize = 20\n") << pipe;
            EXPECT_EQ(r.list.code, 0) << pipe;
            EXPECT_EQ(r.list.out, plain_listing) << pipe;
            EXPECT_EQ(r.extract_code, 0) << pipe;
            EXPECT_EQ(r.tree, plain_tree()) << pipe;
        }
    }
    fs::remove(path("long.tgz"));
    ASSERT_EQ(shell("python3 member.py plain.tar long.tgz ench!").code, 0);
    Read r = read("long.tgz", true);
    EXPECT_EQ(r.list.err, "kofer: gzip data is damaged: incorrect header check\nkofer: blocksize = 0\n");
    EXPECT_EQ(r.list.code, 3);
}

// What the decompressing thread reads of ISA-L's state is all set: valgrind finds nothing in
// a run over long header fields read through a pipe. The sanitizers' build does not run under
// valgrind.
TEST_F(CompressedTest, LongGzipHeadersReadNothingUnsetUnderValgrind) {
#ifdef KOFER_SANITIZED
    GTEST_SKIP() << "the sanitizers' build does not run under valgrind";
#endif
    KT_REQUIRE_TOOL("valgrind");
    KT_REQUIRE_TOOL("gzip");
    ASSERT_EQ(shell("gzip -c plain.tar > named.tgz").code, 0);
    std::string named = read_file("named.tgz");
    // gzip's own member with its name replaced by one of a mebibyte.
    std::size_t end = named.find('\0', 10);
    ASSERT_NE(end, std::string::npos);
    write_file("long.tgz", named.substr(0, 10) + std::string(1 << 20, 'n') + named.substr(end));
    RunOptions o;
    o.input = read_file("long.tgz");
    auto r = shell("exec valgrind -q --error-exitcode=99 '" KOFER_BINARY "' -tvf -", o);
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, plain_listing);
}

// A zstd stream may begin with a skippable frame: pzstd writes one before each frame it makes
// (the size of the frame that follows), and other writers put their own data there.
TEST_F(CompressedTest, ZstdStreamsThatBeginWithASkippableFrameAreRead) {
    KT_REQUIRE_TOOL("zstd");
    ASSERT_EQ(shell("zstd -q -c < plain.tar > plain.zst").code, 0);
    std::string frame = read_file("plain.zst");
    const std::string skippable = std::string("\x50\x2a\x4d\x18\x04\0\0\0" "note", 12);
    const std::string last = std::string("\x5f\x2a\x4d\x18\x01\0\0\0" "x", 9);
    write_file("skip.zst", skippable + frame + last);
    std::vector<std::string> archives{"skip.zst"};
    if (kt::have_tool("pzstd")) {
        ASSERT_EQ(shell("pzstd -q -p 2 -c < plain.tar > p.zst").code, 0);
        archives.push_back("p.zst");
    }
    std::vector<std::string> tree = plain_tree();
    for (const std::string& archive : archives) {
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(archive + (pipe ? " from a pipe" : " from a file"));
            Read r = read(archive, pipe);
            EXPECT_EQ(r.list.code, 0) << r.list.err;
            EXPECT_EQ(r.list.out, plain_listing);
            EXPECT_EQ(r.list.err, "kofer: blocksize = 20\n");
            EXPECT_EQ(r.extract_code, 0);
            EXPECT_EQ(r.tree, tree);
        }
        EXPECT_EQ(kofer({"--zstd", "-tf", archive}).out, kofer({"-tf", "plain.tar"}).out);
    }
}

TEST_F(CompressedTest, DamagedCutOrTrailedStreamsStopWithTheReasonKeepingWhatCameBefore) {
    enum class Harm { flipped, cut, garbage };
    struct Row {
        Harm harm;
        bool named;           // the message begins with the format's name
        const char* message;
    };
    const Row rows[] = {
        {Harm::flipped, true, " data is damaged: "},
        {Harm::cut, false, "Unexpected EOF on archive file"},
        {Harm::garbage, true, " data is damaged: trailing garbage after the end of the data"},
    };
    std::vector<std::string> all_lines;
    for (std::size_t at = 0, end; (end = plain_listing.find('\n', at)) != std::string::npos; at = end + 1)
        all_lines.push_back(plain_listing.substr(at, end - at + 1));
    for (const Format& f : formats) {
        KT_REQUIRE_TOOL(f.tool);
        ASSERT_TRUE(tool_made(f, shell(tool_compress(f) + " < plain.tar > good.c").code));
        std::string good = read_file("good.c");
        for (const Row& row : rows) {
            // compress has no end to tell garbage after it by.
            if (!f.checked && row.harm == Harm::garbage) continue;
            std::string bad = good;
            if (row.harm == Harm::flipped) bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x21);
            if (row.harm == Harm::cut) bad.resize(bad.size() / 2);
            if (row.harm == Harm::garbage) bad += "garbage after it";
            write_file("bad.c", bad);
            for (bool pipe : {false, true}) {
                SCOPED_TRACE(std::string(f.tool) + " row " + std::to_string(int(row.harm)) + (pipe ? " pipe" : ""));
                Read r = read("bad.c", pipe);
                if (!f.checked && row.harm == Harm::flipped) {
                    // Nothing checks compress data: what follows the flipped byte decodes wrong,
                    // and the archive's own checks find it.
                    EXPECT_NE(r.list.code, 0);
                    EXPECT_NE(r.extract_code, 0);
                    EXPECT_EQ(r.list.out.substr(0, all_lines[0].size() + all_lines[1].size()), all_lines[0] + all_lines[1]);
                    continue;
                }
                // A cut compress stream is a short archive, as a cut plain one.
                std::string message = !f.checked ? std::string("strange...")
                                                 : std::string("kofer: ") + (row.named ? f.name : "") + row.message;
                EXPECT_NE(r.list.err.find(message), std::string::npos) << r.list.err;
                EXPECT_EQ(r.list.code, 3);
                EXPECT_EQ(r.extract_code, 3);
                // The entries before the damage are listed as in the sound archive, in order.
                EXPECT_EQ(plain_listing.compare(0, r.list.out.size(), r.list.out), 0) << r.list.out;
                EXPECT_GE(r.list.out.size(), all_lines[0].size() + all_lines[1].size());
                if (row.harm == Harm::garbage) {
                    EXPECT_EQ(r.list.out, plain_listing);
                }
                // The files before the last one listed come out whole; but the file the flipped
                // byte lies in (the noise, stored as it is) may come out with it, since the
                // formats check their data at the end of a member or block, and say so then.
                std::size_t listed = std::count(r.list.out.begin(), r.list.out.end(), '\n');
                for (std::size_t i = 0; i + 1 < listed; ++i) {
                    std::string name = all_lines[i].substr(all_lines[i].rfind(' ') + 1);
                    name.pop_back();
                    if (name.back() == '/' || (row.harm == Harm::flipped && name == "tree/noise")) continue;
                    EXPECT_TRUE(read_file("out/" + name) == read_file(name)) << name;
                }
            }
        }
    }
}

// On a device (here /dev/zero, whose writes strace shows) the compressed stream goes in whole
// blocks of the blocking factor, one a write, as a plain archive does: a tape may take no
// other. A file gets the stream as it is, which every tool reads without a word.
TEST_F(CompressedTest, ADeviceIsWrittenInWholeBlocksAFileTakesTheStreamAsItIs) {
    KT_REQUIRE_TOOL("strace");
    RunOptions traced;
    traced.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    for (const Format& f : formats) {
        for (const char* factor : {"1", "3", "20"}) {
            SCOPED_TRACE(std::string(f.tool) + " -b " + factor);
            auto r = shell(std::string("strace -o trace -e trace=openat,write '" KOFER_BINARY "' -c ") + f.option +
                               " -b " + factor + " -f /dev/zero tree/sub",
                           traced);
            ASSERT_EQ(r.code, 0) << r.err;
            std::istringstream log(read_file("trace"));
            std::string device_handle, block = std::to_string(std::stoi(factor) * 512);
            std::size_t writes = 0;
            for (std::string line; std::getline(log, line);) {
                if (line.starts_with("openat(AT_FDCWD, \"/dev/zero\""))
                    device_handle = line.substr(line.rfind(' ') + 1);
                if (device_handle.empty() || !line.starts_with("write(" + device_handle + ",")) continue;
                ++writes;
                EXPECT_TRUE(line.ends_with(", " + block + ") = " + block)) << line;
            }
            EXPECT_GT(writes, 0u);
        }
        KT_REQUIRE_TOOL(f.tool);
        ASSERT_EQ(kofer({"-c", f.option, "-f", "a.c", "tree"}).code, 0);
        auto tested = shell(std::string(f.test) + " a.c");
        EXPECT_EQ(tested.code, 0) << f.tool;
        EXPECT_EQ(tested.err, "") << f.tool;
    }
}

TEST_F(CompressedTest, OptionsThatCannotHoldAreRefused) {
    KT_REQUIRE_TOOL("gzip");
    ASSERT_EQ(shell("gzip -c < plain.tar > a.tgz").code, 0);
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string err_begins;
    };
    const Row rows[] = {
        {{"-czXf", "x.tgz", "tree"}, 1, "kofer: -X hands the archive on in plain chunks: it takes no compression\n"},
        {{"-tjf", "a.tgz"}, 3, "kofer: the archive is not compressed with bzip2\n"},
        {{"-xJf", "a.tgz"}, 3, "kofer: the archive is not compressed with xz\n"},
        {{"-tzf", "plain.tar"}, 3, "kofer: the archive is not compressed with gzip\n"},
        // -Z, once accepted and refused with the usage text, is compress.
        {{"-tZf", "plain.tar"}, 3, "kofer: the archive is not compressed with compress\n"},
        {{"-t", "--lz4", "-f", "a.tgz"}, 3, "kofer: the archive is not compressed with lz4\n"},
        {{"-czjf", "x.tgz", "tree"}, 1, "kofer: only one compression may be given\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        kt::RunResult r = kofer(row.args);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.err.substr(0, row.err_begins.size()), row.err_begins);
        EXPECT_FALSE(fs::exists(path("tree/tree")));
    }
}

// A compressed stream that cannot be written is the archive's write failure, as a plain one's.
TEST_F(CompressedTest, AFailedWriteOfTheStreamIsReported) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        kt::RunResult r = kofer({f.option, "-cf", "/dev/full", "tree"});
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, "/dev/full: No space left on device\n");
    }
}

// The stream is the same bytes on one core as on all of them, whichever the compressor, so
// that a reproducible archive stays so when compressed; gzip's members carry no time or name.
TEST_F(CompressedTest, OneCoreAndEveryCoreWriteTheSameBytes) {
    KT_REQUIRE_TOOL("taskset");
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        std::string option = f.option;
        ASSERT_EQ(shell("taskset -c 0 '" KOFER_BINARY "' " + option + " -cf one.c tree").code, 0);
        ASSERT_EQ(shell("taskset -c 0,1 '" KOFER_BINARY "' " + option + " -cf two.c tree").code, 0);
        ASSERT_EQ(kofer({f.option, "-cf", "all.c", "tree"}).code, 0);
        EXPECT_TRUE(read_file("one.c") == read_file("all.c"));
        EXPECT_TRUE(read_file("two.c") == read_file("all.c"));
    }
    ASSERT_EQ(kofer({"-czf", "a.tgz", "tree"}).code, 0);
    std::string member = read_file("a.tgz").substr(0, 10);
    EXPECT_EQ(member[3], '\0');                             // no name, no comment
    EXPECT_EQ(member.substr(4, 4), std::string(4, '\0'));  // no time
}

// --options=[FORMAT:]compression-level=N: each format's lowest level writes more than its
// highest, the default lies between them, and each is the format, read back whole. On words
// in a random order, as source text is: of random bytes a level may store a few bytes more
// than a lower one, and of a few repeated lines any level makes almost nothing.
TEST_F(CompressedTest, LevelsChangeTheSizeTheWayTheySay) {
    static const char* const words[] = {"int ", "return ", "archive", "(", ")", ";\n", "{\n", "}\n", "record",
                                        " = ", "block_size", "0x1f", ", ", "std::", "header", "if ", "else "};
    std::mt19937 random(3);
    std::string text;
    while (text.size() < 1000000) text += words[random() % std::size(words)];
    kt::make_file(path("words/text"), text, 0644, 1000000000);
    ASSERT_EQ(kofer({"-cf", "text.tar", "words"}).code, 0);
    std::string plain = read_file("text.tar");
    for (const Format& f : formats) {
        CompressionLevels levels = compression_levels(compression_named(f.name));
        if (levels.lowest > levels.highest) continue;
        SCOPED_TRACE(f.tool);
        KT_REQUIRE_TOOL(f.tool);
        // zstd's lowest is a negative level, faster than any other.
        std::size_t sizes[3];
        const std::string spelt[3] = {"compression-level=" + std::to_string(levels.lowest), "",
                                      std::string(f.name) + ":compression-level=" + std::to_string(levels.highest)};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> args{f.option, "-cf", "l.c", "words"};
            if (!spelt[i].empty()) args.insert(args.begin(), "--options=" + spelt[i]);
            kt::RunResult r = kofer(args);
            ASSERT_EQ(r.code, 0) << r.err;
            ASSERT_EQ(shell(std::string(f.tool) + " -dc < l.c > l.tar").code, 0);
            EXPECT_TRUE(read_file("l.tar") == plain) << spelt[i];
            sizes[i] = fs::file_size(path("l.c"));
        }
        EXPECT_GT(sizes[0], sizes[2]);
        EXPECT_GE(sizes[0], sizes[1]);
        // The default and the highest may end a few bytes apart either way (lzip's 6 and 9 on
        // this text; the directory's time in the archive changes from run to run).
        EXPECT_GE(sizes[1] + 64, sizes[2]);
    }
}

// A level that cannot act is refused as a usage error, nothing written: out of its format's
// range, for a format without levels, another format's, no compression, reading, a program.
TEST_F(CompressedTest, LevelsThatCannotActAreRefused) {
    struct Row {
        std::vector<std::string> args;
        std::string err_begins;
    };
    const Row rows[] = {
        {{"-czf", "x.c", "--options=compression-level=10", "tree"}, "kofer: gzip compression level 10 is out of range (1 to 9)\n"},
        {{"-cjf", "x.c", "--options=compression-level=0", "tree"}, "kofer: bzip2 compression level 0 is out of range (1 to 9)\n"},
        {{"-cJf", "x.c", "--options=xz:compression-level=10", "tree"}, "kofer: xz compression level 10 is out of range (0 to 9)\n"},
        {{"-cf", "x.c", "--zstd", "--options=compression-level=23", "tree"}, "kofer: zstd compression level 23 is out of range ("},
        {{"-cf", "x.c", "--lz4", "--options=compression-level=13", "tree"}, "kofer: lz4 compression level 13 is out of range (1 to 12)\n"},
        {{"-cf", "x.c", "--lzop", "--options=compression-level=0", "tree"}, "kofer: lzop compression level 0 is out of range (1 to 9)\n"},
        {{"-cf", "x.c", "--lzip", "--options=compression-level=-1", "tree"}, "kofer: lzip compression level -1 is out of range (0 to 9)\n"},
        {{"-cf", "x.c", "--lzma", "--options=compression-level=10", "tree"}, "kofer: lzma compression level 10 is out of range (0 to 9)\n"},
        {{"-cZf", "x.c", "--options=compression-level=9", "tree"}, "kofer: compress takes no compression level\n"},
        {{"-czf", "x.c", "--options=xz:compression-level=9", "tree"}, "kofer: Unknown module name: `xz'\n"},
        {{"-czf", "x.c", "--options=rar:compression-level=9", "tree"}, "kofer: Unknown module name: `rar'\n"},
        {{"-czf", "x.c", "--options=gzip:timestamp", "tree"}, "kofer: Undefined option: `gzip:timestamp'\n"},
        {{"-czf", "x.c", "--options=compression-level=high", "tree"}, "kofer: invalid compression level: high\n"},
        {{"-czf", "x.c", "--options=compression-level", "tree"}, "kofer: --options: compression-level needs a value"},
        {{"-cf", "x.c", "--options=compression-level=9", "tree"}, "kofer: --options: a compression level needs a compression"},
        {{"-tf", "plain.tar", "--options=compression-level=9"}, "kofer: --options: a compression level is for creating"},
        {{"-cf", "x.c", "-I", "gzip", "--options=compression-level=9", "tree"}, "kofer: --options: the program of -I"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err_begins);
        kt::RunResult r = kofer(row.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.substr(0, row.err_begins.size()), row.err_begins);
        EXPECT_FALSE(fs::exists(path("x.c")));
    }
    // The last level given counts, and a list may hold several.
    ASSERT_EQ(kofer({"-czf", "nine.c", "--options=compression-level=1", "--options=gzip:compression-level=9", "tree"}).code, 0);
    ASSERT_EQ(kofer({"-czf", "list.c", "--options=compression-level=1,gzip:compression-level=9", "tree"}).code, 0);
    ASSERT_EQ(kofer({"-czf", "same.c", "--options=compression-level=9", "tree"}).code, 0);
    EXPECT_TRUE(read_file("nine.c") == read_file("same.c"));
    EXPECT_TRUE(read_file("list.c") == read_file("same.c"));
    // --auto-compress's compression takes the level too.
    ASSERT_EQ(kofer({"--auto-compress", "-cf", "a.tar.gz", "--options=compression-level=9", "tree"}).code, 0);
    EXPECT_TRUE(read_file("a.tar.gz") == read_file("same.c"));
}

// A plain archive whose first name begins like a magic is a plain archive still.
TEST_F(CompressedTest, PlainArchivesWhoseFirstNameLooksLikeAMagicArePlain) {
    for (const char* name : {"BZh91AY", "\x1f\x8b-gzip", "\x28\xb5\x2f\xfd-zstd", "LZIP\x01-lzip", "\x1f\x9d\x90-compress",
                             "\x04\x22\x4d\x18-lz4"}) {
        SCOPED_TRACE(name);
        write_file("odd.tar", kt::archive_of({{.name = name, .data = "x"}}));
        kt::RunResult r = kofer({"-tf", "odd.tar"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // listed with its bytes escaped
        EXPECT_EQ(r.out.substr(r.out.size() - 5), name + std::strlen(name) - 4 + std::string("\n"));
    }
}

}  // namespace
