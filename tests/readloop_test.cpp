// The read loop: damaged stretches, zero records with and without -i, the end of
// the archive inside an entry's data, and the exit code of a listing that met damage.
#include <cstdint>
#include <set>

#include "harness.h"
#include "pipes.h"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

const std::string zero_record(512, '\0');
const std::string blocksize_line = "kofer: blocksize = 20\n";
const std::string skipping = "kofer: Skipping to next file header...\n";

// A record that is not a header: text where the fields should be.
std::string damaged_record(char fill = 'g') { return std::string(512, fill); }

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

class ReadLoop : public kt::TempDirTest {
protected:
    kt::RunResult list(const std::string& bytes, std::vector<std::string> args = {"-tf", "a.tar"}) {
        write_file("a.tar", kt::pad_to_blocks(bytes));
        return kofer(args);
    }
};

TEST_F(ReadLoop, ADamagedStretchIsSkippedWithOneMessageAndCountsAsAFailure) {
    const std::string a = kt::entry_records({.name = "a", .data = "1"});
    const std::string b = kt::entry_records({.name = "b"});
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"ten damaged records first", repeat(damaged_record(), 10) + a + b + zero_record, {"-tf", "a.tar"}, "a\nb\n",
         blocksize_line + skipping},
        {"two stretches", a + damaged_record() + b + damaged_record('x') + damaged_record() + a, {"-tf", "a.tar"},
         "a\nb\na\n", blocksize_line + skipping + skipping},
        // The prefix names the record after the first damaged one: a at 0-1, damage at 2-4, b at 5.
        {"record numbers", a + repeat(damaged_record(), 3) + b, {"-tDf", "a.tar"}, "rec 0:       a\nrec 5:       b\n",
         blocksize_line + "kofer rec 3:       Skipping to next file header...\n"},
        {"a damaged stretch under -i", a + damaged_record() + zero_record + b, {"-tif", "a.tar"}, "a\nb\n",
         blocksize_line + skipping + skipping},
    };
    for (const Case& c : cases) {
        auto r = list(c.bytes, c.args);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.code, 4) << c.what;
    }
}

TEST_F(ReadLoop, AZeroRecordEndsTheArchiveUnlessDashI) {
    const std::string bytes = kt::entry_records({.name = "a"}) + zero_record + kt::entry_records({.name = "b"});
    auto plain = list(bytes);
    EXPECT_EQ(plain.out, "a\n") << "entries after a zero record are never seen";
    EXPECT_EQ(plain.err, blocksize_line);
    EXPECT_EQ(plain.code, 0);
    // Each zero record that follows a header gives the message; the zeros read past are no failure.
    auto ignoring = list(bytes, {"-tif", "a.tar"});
    EXPECT_EQ(ignoring.out, "a\nb\n");
    EXPECT_EQ(ignoring.err, blocksize_line + skipping + skipping);
    EXPECT_EQ(ignoring.code, 0);
}

TEST_F(ReadLoop, DashIReadsConcatenatedArchivesToTheirPhysicalEnd) {
    const std::string file = std::string(KOFER_CORPUS_DIR) + "/libarchive/test_read_format_tar_concatenated.tar";
    auto plain = kofer({"-tf", file});
    EXPECT_EQ(plain.out, "file1\n");
    EXPECT_EQ(plain.code, 0);
    auto ignoring = kofer({"-tif", file});
    EXPECT_EQ(ignoring.out, "file1\nfile2\n");
    EXPECT_EQ(ignoring.err, "kofer: blocksize = 6\n" + skipping + skipping);
    EXPECT_EQ(ignoring.code, 0);
}

TEST_F(ReadLoop, SkippedDataIsNeverReadAsHeaders) {
    // The data of "a" holds what looks like a header; it must be passed over as data.
    const std::string inner = kt::header_record({.name = "inside"});
    const std::string bytes =
        kt::entry_records({.name = "a", .data = inner + inner}) + kt::entry_records({.name = "b", .data = "2"});
    EXPECT_EQ(list(bytes).out, "a\nb\n");
    EXPECT_EQ(list(bytes, {"-tf", "a.tar", "b"}).out, "b\n") << "an entry that is not selected is skipped too";
    // A link's size field is no data: the next header follows it at once.
    const std::string link = kt::entry_records({.name = "l", .type = '1', .linkname = "b", .size_field = 1024});
    EXPECT_EQ(list(link + kt::entry_records({.name = "c"})).out, "l\nc\n");
}

// A size in base-256 whose records would not fit a 64-bit count of bytes, or beyond what
// an archive can hold, makes the header damaged like a size that is no number: listing
// and extraction then read the same records after it, and agree on what is there.
TEST_F(ReadLoop, ASizeBeyondWhatAnArchiveHoldsIsADamagedHeader) {
    auto base256 = [](std::uint64_t value) {
        std::string field(12, '\0');
        field[0] = char(0x80);
        for (int i = 11; i >= 4; --i, value >>= 8) field[std::size_t(i)] = char(value & 0xFF);
        return field;
    };
    const std::string hidden = kt::entry_records({.name = "hidden", .data = "inside"});
    for (std::uint64_t size : {std::uint64_t(INT64_MAX) - 100, std::uint64_t(INT64_MAX), (std::uint64_t(1) << 62) + 1}) {
        std::string header = kt::header_record({.name = "big"});
        header.replace(124, 12, base256(size));
        kt::seal(header);
        write_file("a.tar", kt::pad_to_blocks(header + hidden + kt::entry_records({.name = "after", .data = "ok"})));
        auto listed = kofer({"-tf", "a.tar"});
        EXPECT_EQ(listed.out, "hidden\nafter\n") << size;
        EXPECT_EQ(listed.err, blocksize_line + skipping) << size;
        EXPECT_EQ(listed.code, 4) << size;
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        auto extracted = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
        EXPECT_EQ(extracted.err, blocksize_line + skipping) << size;
        EXPECT_EQ(extracted.code, 4) << size;
        std::set<std::string> made;
        for (auto& e : fs::directory_iterator(path("x"))) made.insert(e.path().filename().string());
        EXPECT_EQ(made, (std::set<std::string>{"hidden", "after"})) << size;
    }
    // The largest size allowed is a size like any other: the archive ends inside its data.
    std::string header = kt::header_record({.name = "big"});
    header.replace(124, 12, base256(std::uint64_t(1) << 62));
    kt::seal(header);
    write_file("a.tar", kt::pad_to_blocks(header + hidden));
    auto r = kofer({"-tf", "a.tar"});
    EXPECT_EQ(r.out, "big\n");
    EXPECT_EQ(r.err, blocksize_line + "kofer: Unexpected EOF on archive file\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(ReadLoop, AHardLinkWhoseSizeFieldIsNotZeroCarriesNoData) {
    auto r = kofer({"-tf", std::string(KOFER_CORPUS_DIR) + "/libarchive/test_compat_tar_hardlink_1.tar"});
    EXPECT_EQ(r.out, "xmcd-3.3.2/docs_d/READMf\nxmcd-3.3.2/README\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(ReadLoop, TheArchiveEndingInsideTheDataOfAnEntryIsFatal) {
    KT_REQUIRE_TOOL("python3");
    struct Case {
        std::string bytes;
        std::string blocksize;
    };
    const Case cases[] = {
        {kt::header_record({.name = "a", .size_field = 5000}) + repeat(zero_record, 3), "kofer: blocksize = 4\n"},
        // Far more data promised than the file holds: no seek may pass the end.
        {kt::pad_to_blocks(kt::header_record({.name = "a", .size_field = 30 * 10240})), blocksize_line},
    };
    for (const Case& c : cases) {
        write_file("a.tar", c.bytes);
        auto file = kofer({"-tf", "a.tar"});
        EXPECT_EQ(file.out, "a\n");
        EXPECT_EQ(file.err, c.blocksize + "kofer: Unexpected EOF on archive file\n");
        EXPECT_EQ(file.code, 3);
        auto pipe = kt::kofer_prefilled(dir, "a.tar", {"-tf", "-"});
        EXPECT_EQ(pipe.out, "a\n");
        EXPECT_EQ(pipe.err, c.blocksize + "kofer: Unexpected EOF on archive file\n");
        EXPECT_EQ(pipe.code, 3);
    }
}

TEST_F(ReadLoop, AnArchiveWithoutEndMarkEndsQuietly) {
    auto r = list(kt::entry_records({.name = "a", .data = "1"}));
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(r.err, blocksize_line);
    EXPECT_EQ(r.code, 0);
}

TEST_F(ReadLoop, ANameWithoutNulIsAllHundredBytes) {
    std::string header = kt::header_record({.name = std::string(100, 'n')});
    EXPECT_EQ(header[99], 'n');
    auto r = list(header);
    EXPECT_EQ(r.out, std::string(100, 'n') + "\n");
    EXPECT_EQ(r.code, 0);
}

}  // namespace
