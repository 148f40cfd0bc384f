// The archive buffer as a user meets it: block reads from files and pipes, short
// blocks, -B, the blocksize line, read errors and the "strange" stops, record numbers
// across blocks and the -D prefixes.
#include <fstream>

#include "archive/buffer.h"
#include "archive/header.h"
#include "read/meta.h"
#include "cli/options.h"
#include "inprocess.h"
#include "pipes.h"
#include "run/state.h"

namespace {

using kt::Entry;

// `count` entries e0, e1, ... each of one data record, without an end mark.
std::string small_entries(int count, const std::string& prefix = "e") {
    std::string out;
    for (int i = 0; i < count; ++i) out += kt::entry_records({.name = prefix + std::to_string(i), .data = "x"});
    return out;
}

std::string names(int count, const std::string& prefix = "e") {
    std::string out;
    for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

const std::string end_mark(1024, '\0');

class ArchiveBuffer : public kt::TempDirTest {};

TEST_F(ArchiveBuffer, AnEmptyFileIsAnEmptyArchive) {
    write_file("a.tar", "");
    auto r = kofer({"-tvf", "a.tar"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kofer: blocksize = 0\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(ArchiveBuffer, ShortBlocksOfWholeRecordsAreReadSilently) {
    struct Case {
        std::string bytes;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        // 25 records: a full block, then a short one of five; no end mark.
        {small_entries(12) + kt::header_record({.name = "last"}), names(12) + "last\n", "kofer: blocksize = 20\n"},
        // Seven records, the end mark among them: the first read is short.
        {small_entries(2) + kt::header_record({.name = "x"}) + end_mark,
         names(2) + "x\n", "kofer: blocksize = 7\n"},
        // One record: a first read of exactly 512 bytes gives no blocksize line.
        {kt::header_record({.name = "only"}), "only\n", ""},
    };
    for (const Case& c : cases) {
        write_file("a.tar", c.bytes);
        auto r = kofer({"-tf", "a.tar"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, 0);
    }
}

// A read that ends inside a record is reported and ends the run with 3, but the whole
// records it brought are handled first: a cut-off archive keeps its intact entries.
TEST_F(ArchiveBuffer, ABlockOfPartRecordsStopsTheReadAfterItsWholeRecords) {
    struct Case {
        std::string bytes;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string partial(1000, 'z');
    // A full block of ten entries, then a read of 1324 bytes: one more entry and 300 bytes.
    const std::string cut = small_entries(10) + small_entries(1, "tail") + std::string(300, 'z');
    const Case cases[] = {
        {partial, {"-tf", "a.tar"}, "",
         "kofer: blocksize = 1\nkofer: a.tar: read 1000 bytes, strange...\nkofer: Skipping to next file header...\n"},
        {partial, {"-tBf", "a.tar"}, "",
         "kofer: blocksize = 1\nkofer: a.tar: eof not on block boundary, strange...\n"
         "kofer: Skipping to next file header...\n"},
        {cut, {"-tf", "a.tar"}, names(10) + "tail0\n",
         "kofer: blocksize = 20\nkofer: a.tar: read 1324 bytes, strange...\n"},
        {cut, {"-tDf", "a.tar"}, "",
         "kofer: blocksize = 20\nkofer rec 20:      a.tar: read 1324 bytes, strange...\n"},
        {cut, {"-tBf", "a.tar"}, names(10) + "tail0\n",
         "kofer: blocksize = 20\nkofer: a.tar: eof not on block boundary, strange...\n"},
    };
    for (const Case& c : cases) {
        write_file("a.tar", c.bytes);
        auto r = kofer(c.args);
        if (c.args[0] != "-tDf") {
            EXPECT_EQ(r.out, c.out) << c.args[0];
        }
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.code, 3) << c.args[0];
    }
}

TEST_F(ArchiveBuffer, ACutOffArchiveStillGivesUpItsLastIntactEntry) {
    write_file("a.tar", small_entries(10) + small_entries(1, "tail") + std::string(300, 'z'));
    kt::fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer: ../a.tar: read 1324 bytes, strange...\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(read_file("x/tail0"), "x");
    EXPECT_EQ(read_file("x/e9"), "x");
}

class PipedArchive : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("python3");  // writes the pipes
        // Two blocks: five entries of two records each, the end mark, zeros.
        write_file("a.tar", kt::archive_of({{.name = "e0", .data = "x"}, {.name = "e1", .data = "x"},
                                             {.name = "e2", .data = "x"}, {.name = "e3", .data = "x"},
                                             {.name = "e4", .data = std::string(10000, 'y')}}));
    }
    const std::string listing = names(5);
};

TEST_F(PipedArchive, ReadsOfWholeRecordsAreShortBlocks) {
    auto r = kt::kofer_chunked(dir, "a.tar", {1536}, {"-tDf", "-"});
    EXPECT_EQ(r.out, "rec 0:       e0\nrec 2:       e1\nrec 4:       e2\nrec 6:       e3\nrec 8:       e4\n")
        << "record numbers count across blocks of three records";
    EXPECT_EQ(r.err, "kofer: blocksize = 3\n");
    EXPECT_EQ(r.code, 0);
}

// A pipe gives what has come so far: its reads of part records are gathered into whole
// ones without -B (as GNU tar reads a pipe), and with it, as before.
TEST_F(PipedArchive, ReadsOfPartRecordsAreGathered) {
    std::vector<int> byte_by_byte(1030, 1);  // two records and a little, one byte a read
    byte_by_byte.push_back(700);
    for (const std::vector<int>& sizes :
         {std::vector<int>{1000}, {700}, {700, 3000, 396, 4096}, {10, 4096}, byte_by_byte}) {
        for (const char* args : {"-tf", "-tBf"}) {
            auto r = kt::kofer_chunked(dir, "a.tar", sizes, {args, "-"});
            EXPECT_EQ(r.out, listing) << sizes[0] << args;
            EXPECT_EQ(r.err, "kofer: blocksize = " + std::to_string(sizes[0] / 512) + "\n") << sizes[0] << args;
            EXPECT_EQ(r.code, 0) << sizes[0] << args;
        }
    }
}

TEST_F(PipedArchive, APipeThatEndsInsideARecordIsStillReported) {
    write_file("cut.tar", small_entries(2) + std::string(100, 'z'));
    auto r = kt::kofer_chunked(dir, "cut.tar", {1000}, {"-tf", "-"});
    EXPECT_EQ(r.out, "e0\ne1\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 1\nkofer: -: eof not on block boundary, strange...\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(PipedArchive, ReblockingStopsAtAnEndOffARecordBoundary) {
    write_file("cut.tar", small_entries(2) + std::string(100, 'z'));
    auto r = kt::kofer_chunked(dir, "cut.tar", {1000}, {"-tBf", "-"});
    EXPECT_EQ(r.out, "e0\ne1\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 1\nkofer: -: eof not on block boundary, strange...\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(PipedArchive, DashIsTheStandardInput) {
    auto r = kt::kofer_prefilled(dir, "a.tar", {"-tvf", "-", "e4"});
    EXPECT_EQ(r.out, "-rw-r--r-- 0/0    10000 Nov 05 00:53 1985 e4\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(ArchiveBuffer, AFailedFirstReadEndsTheProgram) {
    std::filesystem::create_directory(path("d"));
    auto r = kofer({"-tf", "d"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kofer: Read error on d: Is a directory\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(ArchiveBuffer, LaterReadErrorsAreRetriedElevenTimes) {
    KT_REQUIRE_TOOL("python3");
    write_file("a.tar", small_entries(10));  // one block, and then a pipe that never ends
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string prefix;
    };
    const Case cases[] = {
        {{"-tf", "-"}, names(10), "kofer: "},
        {{"-tDf", "-"}, "", "kofer rec 20:      "},
    };
    for (const Case& c : cases) {
        auto r = kt::kofer_prefilled(dir, "a.tar", c.args, true);
        std::string expected = "kofer: blocksize = 20\n";
        for (int i = 0; i < 12; ++i) expected += c.prefix + "Read error on -: Resource temporarily unavailable\n";
        expected += c.prefix + "Too many errors, quitting.\n";
        EXPECT_EQ(r.err, expected);
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.code, 3);
    }
}

TEST_F(ArchiveBuffer, RecordNumbersCountAcrossBlocksOfFilesAndPipes) {
    KT_REQUIRE_TOOL("python3");
    // a: header 0, data 1-60; b: header 61; c: header 62, data 63-82; d: header 83.
    write_file("a.tar", kt::archive_of({{.name = "a", .data = std::string(60 * 512, 'a')},
                                        {.name = "b"},
                                        {.name = "c", .data = std::string(20 * 512 - 1, 'c')},
                                        {.name = "d"}}));
    const std::string expected = "rec 0:       a\nrec 61:      b\nrec 62:      c\nrec 83:      d\n";
    auto file = kofer({"-tDf", "a.tar"});
    EXPECT_EQ(file.out, expected);
    EXPECT_EQ(file.code, 0);
    auto pipe = kt::kofer_chunked(dir, "a.tar", {4096}, {"-tDf", "-"});
    EXPECT_EQ(pipe.out, expected);
    EXPECT_EQ(pipe.err, "kofer: blocksize = 8\n");
}

// Writes bytes at an offset of a (sparse) file.
void write_at(const std::filesystem::path& file, std::int64_t offset, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(offset);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(ArchiveBuffer, RecordNumbersOfSevenAndEightDigitsKeepTheirColumns) {
    // Headers at records 0, 1234567 and 12345678 of a sparse file; the data between is
    // skipped, not read, and sizes beyond 32 bits are listed whole.
    const std::int64_t second = 1234567, third = 12345678;
    const std::int64_t size_a = (second - 1) * 512, size_b = (third - second - 1) * 512;
    write_file("big.tar", "");
    std::filesystem::resize_file(path("big.tar"), (third + 2) * 512);
    write_at(path("big.tar"), 0, kt::header_record({.name = "a", .size_field = size_a}));
    write_at(path("big.tar"), second * 512, kt::header_record({.name = "b", .size_field = size_b}));
    write_at(path("big.tar"), third * 512, kt::header_record({.name = "c"}));
    write_at(path("big.tar"), (third + 1) * 512, "damaged");
    auto r = kofer({"-tvDf", "big.tar"});
    EXPECT_EQ(r.out,
              "rec 0:       -rw-r--r-- 0/0 632097792 Nov 05 00:53 1985 a\n"
              "rec 1234567: -rw-r--r-- 0/0 5688888320 Nov 05 00:53 1985 b\n"
              "rec 12345678: -rw-r--r-- 0/0          0 Nov 05 00:53 1985 c\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer rec 12345680: Skipping to next file header...\n");
    EXPECT_EQ(r.code, 4);
}

// In process: releasing addresses inside records, and the consistency stop.
class RecordRelease : public kt::InProcessTest {};

TEST_F(RecordRelease, AnAddressInsideARecordReleasesThatWholeRecord) {
    open_for_reading(small_entries(2), 4);
    char* first = record_next(archive());
    ASSERT_EQ(block_limit(archive()) - first, 4 * 512);
    record_release(archive(), first + 100);
    EXPECT_EQ(record_next(archive()), first + 512);
    record_release(archive(), first);  // before the current record: nothing changes
    EXPECT_EQ(record_next(archive()), first + 512);
    EXPECT_EQ(current_record_number(archive()), 1);
    record_release(archive(), first + 3 * 512 + 511);
    EXPECT_EQ(record_next(archive()), nullptr) << "the file ended with the block";
    EXPECT_EQ(current_record_number(archive()), 4);
}

TEST_F(RecordRelease, ReleasingBeyondTheBlockIsTheAbnormalTermination) {
    testing::internal::CaptureStderr();
    open_for_reading(small_entries(1) + end_mark, 2);
    char* first = record_next(archive());
    try {
        record_release(archive(), first + 2 * 512);
        ADD_FAILURE() << "record_release went past the block";
    } catch (const kt::ExitCalled& exit) {
        EXPECT_EQ(exit.code, 3);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kofer: blocksize = 2\nAbnormal program termination\n");
}

TEST_F(RecordRelease, AnEntryOutlivesTheBlockItsHeaderCameIn) {
    // The entry owns what its header said, so the block read for its data replaces the
    // header's block freely; the entry keeps its header's record number.
    testing::internal::CaptureStderr();
    open_for_reading(small_entries(3, "keep") + end_mark, 2);
    ::Entry entry;
    Report report;
    EntryReader reader{archive(), report};
    ASSERT_EQ(entry_fetch(reader, entry), Fetched::valid);
    record_release(archive(), record_next(archive()));  // its data record
    ASSERT_EQ(entry_fetch(reader, entry), Fetched::valid);   // the first record of the second block
    EXPECT_EQ(entry.record, 2);
    record_release(archive(), record_next(archive()));
    record_next(archive());  // the next block
    EXPECT_EQ(current_record_number(archive()), 4);
    EXPECT_EQ(entry.name, "keep1");
    EXPECT_EQ(entry.record, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kofer: blocksize = 2\n");
}

}  // namespace
