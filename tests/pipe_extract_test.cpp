// Extraction from real pipes, where the whole blocks a pipe holds are read many at a time,
// and those of a file's data go into the file without passing through kofer: whatever way the
// pipe delivers the archive, the messages, record numbers, exit codes and extracted bytes are
// those of the same archive read from a file, except where the pipe's own reads make a
// difference a file cannot (a read that ends inside a record, without -B).
#include <unistd.h>

#include <map>

#include "harness.h"
#include "pipes.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using kt::Entry;
namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 131 + i / 512) & 0xFF);
    return s;
}

// Header records 0, 2, 3 and 63: "a" with one data record, "e" with none, "big" with 59
// (the last one in part), "c" with one. In blocks of four records big's data begins a block,
// right after the first one, which is read alone: from a pipe that holds the rest, its whole
// blocks are moved into the file by the system.
const std::vector<Entry> entries = {{.name = "a", .data = pattern(100)},
                                    {.name = "e"},
                                    {.name = "big", .data = pattern(30000)},
                                    {.name = "c", .data = "c"}};

// What a run left: its result and the bytes of each entry's file ("-" when missing).
struct Outcome {
    kt::RunResult run;
    std::map<std::string, std::string> files;
};

// Messages name the archive: "-" for the pipe.
std::string as_piped(std::string text, const std::string& archive) {
    for (std::size_t at; (at = text.find(archive)) != std::string::npos;) text.replace(at, archive.size(), "-");
    return text;
}

// Files are compared by their bytes, and told apart by their lengths.
void expect_bytes(const std::string& got, const std::string& want, const std::string& what) {
    EXPECT_TRUE(got == want) << what << ": " << got.size() << " bytes where " << want.size() << " were expected";
}

void expect_same(const Outcome& pipe, const Outcome& file, const std::string& archive, const std::string& what) {
    EXPECT_EQ(pipe.run.out, file.run.out) << what;
    EXPECT_EQ(pipe.run.err, as_piped(file.run.err, archive)) << what;
    EXPECT_EQ(pipe.run.code, file.run.code) << what;
    for (const auto& [name, bytes] : file.files) expect_bytes(pipe.files.at(name), bytes, what + ", " + name);
}

std::string sizes_text(const std::vector<int>& sizes) {
    std::string out;
    for (int size : sizes) out += " " + std::to_string(size);
    return out;
}

class PipeExtract : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("python3");  // writes the pipes
    }

    // As the runs from a file name it, from their own directories: kofer lower-cases its
    // arguments, and the temporary directory's name may have capitals.
    static std::string archive() { return "../a.tar"; }

    // A fresh extraction directory for each run.
    fs::path fresh(const std::string& name) {
        fs::remove_all(path(name));
        fs::create_directory(path(name));
        return path(name);
    }

    std::map<std::string, std::string> files_in(const fs::path& where) const {
        std::map<std::string, std::string> files;
        for (const Entry& e : entries) files[e.name] = fs::exists(where / e.name) ? kt::read_whole_file(where / e.name) : "-";
        return files;
    }

    // The archive a.tar read as a file, with the flags (ending in f) and the options after them.
    Outcome from_file(const std::string& flags, const std::vector<std::string>& options = {}) {
        fs::path x = fresh("from-file");
        std::vector<std::string> args{flags, archive()};
        args.insert(args.end(), options.begin(), options.end());
        Outcome o{kofer(args, {.cwd = x.string()}), {}};
        o.files = files_in(x);
        return o;
    }

    // The same archive through a pipe that a writer fills one chunk at a time.
    Outcome from_chunks(const std::vector<int>& sizes, const std::string& flags,
                        const std::vector<std::string>& options = {}) {
        fs::path x = fresh("from-pipe");
        std::vector<std::string> args{flags, "-"};
        args.insert(args.end(), options.begin(), options.end());
        Outcome o{kt::kofer_chunked(x, path("a.tar").string(), sizes, args), {}};
        o.files = files_in(x);
        return o;
    }

    // The same archive through a pipe that holds all of it before kofer starts: after the
    // first block the blocks it holds are read many at a time, or moved into a file.
    Outcome from_full_pipe(const std::string& flags, const std::vector<std::string>& options = {}) {
        fs::path x = fresh("from-pipe");
        std::vector<std::string> args{flags, "-"};
        args.insert(args.end(), options.begin(), options.end());
        Outcome o{kt::kofer_prefilled(x, path("a.tar").string(), args), {}};
        o.files = files_in(x);
        return o;
    }
};

TEST_F(PipeExtract, OddChunksGatheredByReblockingGiveWhatTheFileGives) {
    // Factor 1: the first read takes 512 of the 700 bytes, so no blocksize line either way.
    // Otherwise the first chunk is a whole block, as the file's first read is.
    for (int factor : {1, 4, 20}) {
        write_file("a.tar", kt::archive_of(entries, factor));
        std::vector<int> sizes{700, 512, 10000};
        if (factor != 1) sizes.insert(sizes.begin(), factor * 512);
        std::vector<std::string> blocking{"-b", std::to_string(factor)};
        Outcome file = from_file("-xvBDf", blocking);
        EXPECT_EQ(file.run.code, 0);
        expect_bytes(file.files.at("big"), pattern(30000), "big");
        expect_same(from_chunks(sizes, "-xvBDf", blocking), file, archive(),
                    "factor " + std::to_string(factor) + sizes_text(sizes));
        expect_same(from_full_pipe("-xvBDf", blocking), file, archive(), "full pipe, factor " + std::to_string(factor));
    }
}

TEST_F(PipeExtract, ChunksOfWholeRecordsNeedNoReblocking) {
    for (int factor : {1, 4, 20}) {
        write_file("a.tar", kt::archive_of(entries, factor));
        std::vector<std::string> blocking{"-b", std::to_string(factor)};
        const std::vector<int> sizes{factor * 512, 1536, 512, 10240};
        Outcome file = from_file("-xvDf", blocking);
        EXPECT_EQ(file.run.code, 0);
        expect_same(from_chunks(sizes, "-xvDf", blocking), file, archive(),
                    "factor " + std::to_string(factor) + sizes_text(sizes));
        expect_same(from_full_pipe("-xvDf", blocking), file, archive(), "full pipe, factor " + std::to_string(factor));
    }
}

TEST_F(PipeExtract, AReadInsideARecordIsGatheredAfterTheBlocksMovedBeforeIt) {
    // Blocks of four records: records 0-3, then 4-23 and 24-43 in two chunks of whole blocks
    // of big's data, then a read of 700 bytes: a pipe gives what has come so far, so the
    // record is completed by the reads after it, as with -B, and all is extracted.
    write_file("a.tar", kt::archive_of(entries, 4));
    Outcome file = from_file("-xDf", {"-b", "4"});
    for (const std::string flags : {"-xDf", "-xBDf"}) {
        Outcome pipe = from_chunks({2048, 10240, 10240, 700, 10000}, flags, {"-b", "4"});
        EXPECT_EQ(pipe.run.err, "kofer: blocksize = 4\n") << flags;
        EXPECT_EQ(pipe.run.code, 0) << flags;
        expect_same(pipe, file, archive(), flags);
        expect_bytes(pipe.files.at("big"), pattern(30000), "big");
    }
}

TEST_F(PipeExtract, AnArchiveCutInsideTheDataEndsAsTheFileDoes) {
    // Cut inside big's data: after its record 31, at a record boundary and 100 bytes into the
    // next record; with blocks of four records. A pipe is read as -B reads a file.
    const std::string whole = kt::archive_of(entries, 4);
    for (std::size_t cut : {std::size_t(32 * 512), std::size_t(32 * 512 + 100)}) {
        write_file("a.tar", whole.substr(0, cut));
        Outcome gathered = from_file("-xvBDf", {"-b", "4"});
        for (const std::string flags : {"-xvDf", "-xvBDf"}) {
            Outcome file = from_file(flags, {"-b", "4"});
            EXPECT_EQ(file.run.code, 3) << flags << " " << cut;
            std::string what = flags + " cut at " + std::to_string(cut);
            Outcome full_pipe = from_full_pipe(flags, {"-b", "4"});
            expect_same(full_pipe, gathered, archive(), what);
            expect_same(from_chunks({2048, 700, 512, 10000}, flags, {"-b", "4"}), gathered, archive(), what);
        }
    }
}

// Blocks of four records; big's data from record 4 on is moved as one. The limit stops the
// move inside its first block, at the end of its fourth (then the next block's ordinary write
// meets it), and inside its fifth. A move that stops inside a block is undone to its last
// whole block, and that block's ordinary write meets the limit again.
TEST_F(PipeExtract, AFileSizeLimitMetByAMoveIsReportedAsForTheFile) {
    write_file("a.tar", kt::archive_of(entries, 4));
    struct Case {
        long long limit;
        std::string report;
    };
    const Case cases[] = {
        {300, "kofer rec 3:       Tried to write 2048 bytes to file, could only write 300:\nbig: File too large\n"},
        {4 * 2048, "kofer rec 3:       Tried to write 2048 bytes to file, could only write -1:\nbig: File too large\n"},
        {10000, "kofer rec 3:       Tried to write 2048 bytes to file, could only write 1808:\nbig: File too large\n"},
    };
    for (const Case& c : cases) {
        for (const std::string flags : {"-xDf", "-xBDf"}) {
            std::string what = flags + " limit " + std::to_string(c.limit);
            fs::path xf = fresh("from-file");
            Outcome file{kt::kofer_size_limited(xf, c.limit, "", {flags, archive(), "-b", "4"}), {}};
            file.files = files_in(xf);
            EXPECT_EQ(file.run.err, "kofer: blocksize = 4\n" + c.report) << what;
            EXPECT_EQ(file.run.code, 4) << what;
            expect_bytes(file.files.at("big"), pattern(30000).substr(0, std::size_t(std::min(c.limit, 30000LL))), what);
            EXPECT_EQ(file.files.at("c"), "c") << what;
            fs::path xp = fresh("from-pipe");
            Outcome pipe{kt::kofer_size_limited(xp, c.limit, path("a.tar").string(), {flags, "-", "-b", "4"}), {}};
            pipe.files = files_in(xp);
            expect_same(pipe, file, archive(), what);
        }
    }
}

// A move that stops part way reads the part back from the file, through its name under /proc
// for a handle open for writing only. So a user moves data only into a file that user may
// read: into one it may not, the data takes the ordinary way. Either way the report is the
// file archive's.
TEST_F(PipeExtract, AsAnotherUserTheLimitIsReportedAsForTheFileToo) {
    KT_REQUIRE_OTHER_USERS();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (unsigned mode : {0644u, 0200u}) {
        std::vector<Entry> these = entries;
        these[2].mode = mode;
        write_file("a.tar", kt::archive_of(these, 4));
        std::string what = "mode " + std::to_string(mode);
        fs::path xf = fresh("from-file");
        fs::permissions(xf, fs::perms::all);
        Outcome file{kt::kofer_size_limited(xf, 10000, "", {"-xDf", archive(), "-b", "4"}, as_nobody), {}};
        file.files = files_in(xf);
        EXPECT_EQ(file.run.err, "kofer: blocksize = 4\n"
                                "kofer rec 3:       Tried to write 2048 bytes to file, could only write 1808:\n"
                                "big: File too large\n")
            << what;
        EXPECT_EQ(file.run.code, 4) << what;
        expect_bytes(file.files.at("big"), pattern(10000), what);
        fs::path xp = fresh("from-pipe");
        fs::permissions(xp, fs::perms::all);
        Outcome pipe{kt::kofer_size_limited(xp, 10000, path("a.tar").string(), {"-xDf", "-", "-b", "4"}, as_nobody),
                     {}};
        pipe.files = files_in(xp);
        expect_same(pipe, file, archive(), what);
    }
}

}  // namespace
