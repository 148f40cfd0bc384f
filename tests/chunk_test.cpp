// Chunked creation (-X) as a user runs it: transfer programs written by the tests into
// the temporary directory and found along PATH, real files, and the shipped handoff
// script with its chunks read back by kofer and by GNU tar.
#include "harness.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

namespace fs = kt::fs;

constexpr std::size_t record = 512;

// n records of data that differ from record to record.
std::string records_of_data(std::size_t n) {
    std::string data(n * record, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i / record + i % 7) % 26);
    return data;
}

std::string sequence_text(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "N%07d", n);
    return text;
}

class Chunked : public kt::TempDirTest {
protected:
    // A transfer program named `name` in the directory `where` (made when missing).
    void program(const std::string& where, const std::string& name, const std::string& body) const {
        fs::create_directories(path(where));
        write_file(where + "/" + name, "#!/bin/sh\n" + body);
        fs::permissions(path(where + "/" + name), fs::perms(0755));
    }
    // One that logs its arguments and the chunk's size, and keeps a copy of the chunk.
    void recording_program() const {
        fs::create_directories(path("chunks"));
        program("bin", "handoff",
                "printf '%s %s %s\\n' \"$1\" \"$2\" \"$(wc -c < \"$1\")\" >> '" + path("log").string() + "'\n"
                "cp \"$1\" '" + path("chunks").string() + "/'\"$2\"\n");
    }
    kt::RunOptions with_path(const std::string& first) const {
        kt::RunOptions opts;
        opts.env["PATH"] = path(first).string() + ":" + std::getenv("PATH");
        return opts;
    }
    // The log line of a chunk of `blocks` blocks of `factor` records.
    static std::string logged(const std::string& archive, int sequence, std::size_t blocks, std::size_t factor) {
        return archive + " " + sequence_text(sequence) + " " + std::to_string(blocks * factor * record) + "\n";
    }
    std::string joined_chunks(int count) const {
        std::string all;
        for (int i = 0; i < count; ++i) all += read_file("chunks/" + sequence_text(i));
        return all;
    }
};

// An archive of one file of `data_records` records: a header, the data and the two
// zero records, so 3 + data_records records, in whole blocks.
TEST_F(Chunked, ChunksHoldTwentyTwoBlocksOfAnyFactor) {
    struct Case {
        std::size_t factor;
        std::size_t data_records;
        std::vector<std::size_t> chunk_blocks;
    } cases[] = {
        {20, 1, {1}},                    // fewer than 22 blocks: one hand-off, at the end
        {20, 21 * 20 - 3, {21}},
        {20, 22 * 20 - 3, {22, 0}},      // the 22nd block hands off; the end hands off nothing
        {20, 23 * 20 - 3, {22, 1}},
        {20, 44 * 20 - 3, {22, 22, 0}},
        {1, 23 - 3, {22, 1}},            // 11264 bytes a chunk
        {64, 23 * 64 - 3, {22, 1}},      // 720896 bytes a chunk
        {1, 11 * 22 + 1 - 3, {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 1}},  // N0000011
    };
    recording_program();
    for (const Case& c : cases) {
        SCOPED_TRACE("factor " + std::to_string(c.factor) + ", data records " + std::to_string(c.data_records));
        write_file("data", records_of_data(c.data_records));
        fs::remove(path("log"));
        std::string factor = std::to_string(c.factor);
        kt::RunResult r = kofer({"-cX", "-b", factor, "-f", "a.tar", "data"}, with_path("bin"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
        std::string expected_log;
        for (std::size_t i = 0; i < c.chunk_blocks.size(); ++i)
            expected_log += logged("a.tar", int(i), c.chunk_blocks[i], c.factor);
        EXPECT_EQ(read_file("log"), expected_log);
        EXPECT_EQ(fs::file_size(path("a.tar")), 0u) << "created anew after the last hand-off";
        // The chunks joined are the archive kofer writes without -X.
        ASSERT_EQ(kofer({"-c", "-b", factor, "-f", "whole.tar", "data"}).code, 0);
        EXPECT_TRUE(joined_chunks(int(c.chunk_blocks.size())) == read_file("whole.tar"));
    }
}

TEST_F(Chunked, RecordNumbersGoOnAcrossChunks) {
    recording_program();
    write_file("one", records_of_data(22 * 20 - 1));  // its data ends the first chunk
    write_file("two", records_of_data(3));
    kt::RunResult chunked = kofer({"-cvDXf", "a.tar", "one", "two"}, with_path("bin"));
    kt::RunResult whole = kofer({"-cvDf", "whole.tar", "one", "two"});
    EXPECT_EQ(chunked.out, "rec 440:     one\nrec 444:     two\n");
    EXPECT_EQ(chunked.out, whole.out);
    EXPECT_EQ(chunked.code, 0);
    EXPECT_EQ(read_file("log"), logged("a.tar", 0, 22, 20) + logged("a.tar", 1, 1, 20));
}

TEST_F(Chunked, ATransferThatFailsThreeTimesAndThenWorksGoesOnSilently) {
    recording_program();
    // Fails until its fourth run for each chunk, counting runs in a file per chunk.
    program("bin", "handoff",
            "runs=$(cat \"runs.$2\" 2>/dev/null || echo 0); runs=$((runs + 1)); echo $runs > \"runs.$2\"\n"
            "printf '%s %s run %s\\n' \"$1\" \"$2\" $runs >> log\n"
            "[ $runs -ge 4 ]\n");
    write_file("data", records_of_data(23 * 20 - 3));
    kt::RunResult r = kofer({"-cXf", "a.tar", "data"}, with_path("bin"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    std::string expected;
    for (const char* sequence : {"N0000000", "N0000001"})
        for (int run = 1; run <= 4; ++run)
            expected += std::string("a.tar ") + sequence + " run " + std::to_string(run) + "\n";
    EXPECT_EQ(read_file("log"), expected);
}

TEST_F(Chunked, FourFailedRunsEndTheProgramWithTheChunkLeftOnDisk) {
    struct Case {
        std::string name;
        std::string body;  // empty: no transfer program at all
    } cases[] = {
        {"exit status 1", "echo run >> log; exit 1\n"},
        {"exit status 7", "echo run >> log; exit 7\n"},
        {"killed by a signal", "echo run >> log; kill -9 $$\n"},
        {"not found", ""},
    };
    write_file("data", records_of_data(30 * 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path("bin"));
        fs::remove(path("log"));
        if (!c.body.empty()) program("bin", "handoff", c.body);
        fs::create_directories(path("bin"));
        kt::RunResult r = kofer({"-cXf", "a.tar", "data"}, with_path("bin"));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "File transfer failed.\n");
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(read_file("log"), c.body.empty() ? "" : "run\nrun\nrun\nrun\n");
        // The first chunk as written: a header and the first data records.
        std::string chunk = read_file("a.tar");
        ASSERT_EQ(chunk.size(), 22u * 20 * record);
        EXPECT_EQ(chunk.substr(0, 4), "data");
        EXPECT_TRUE(chunk.substr(record) == records_of_data(30 * 20).substr(0, chunk.size() - record));
    }
}

// The transfer program is looked for in each PATH directory, never in the current one
// unless PATH names it; in each the bare name, then .COM, then .EXE; only executable
// regular files count. It is run without a shell, so its arguments arrive as given.
TEST_F(Chunked, TheTransferProgramIsFoundAsNameThenComThenExe) {
    struct Program {
        std::string where, name;
        bool executable = true;
    };
    struct Case {
        std::vector<Program> programs;
        std::string runs;  // the one that must run
    } cases[] = {
        {{{"work", "handoff"}, {"bin", "handoff"}}, "bin/handoff"},
        {{{"bin", "handoff.EXE"}, {"bin", "handoff.COM"}}, "bin/handoff.COM"},
        {{{"bin", "handoff.EXE"}, {"bin2", "handoff"}}, "bin/handoff.EXE"},
        {{{"bin", "handoff", false}, {"bin", "handoff.EXE"}}, "bin/handoff.EXE"},
        {{{"bin", "handoff.com"}, {"bin2", "handoff"}}, "bin2/handoff"},
    };
    write_file("work/data", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runs);
        for (const char* d : {"work/handoff", "work/handoff.COM", "bin", "bin2"}) fs::remove_all(path(d));
        fs::remove(path("log"));
        for (const Program& p : c.programs) {
            program(p.where, p.name, "printf '%s|%s|%s\\n' '" + p.where + "/" + p.name + "' \"$1\" \"$2\" >> ../log\n");
            if (!p.executable) fs::permissions(path(p.where + "/" + p.name), fs::perms(0644));
        }
        fs::create_directories(path("bin2"));
        kt::RunOptions opts;
        opts.cwd = path("work").string();
        opts.env["PATH"] = path("bin").string() + ":" + path("bin2").string() + ":" + std::getenv("PATH");
        kt::RunResult r = kofer({"-cXf", "my $HOME `x` *.tar", "data"}, opts);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(read_file("log"), c.runs + "|my $HOME `x` *.tar|N0000000\n");
    }
}

// With the standard output as the archive, the first hand-off closes it for good.
TEST_F(Chunked, StandardOutputAsTheArchiveFailsAfterTheFirstHandOff) {
    program("bin", "handoff", "exit 0\n");
    write_file("data", records_of_data(30 * 20));
    kt::RunResult r = kofer({"-cXf", "-", "data"}, with_path("bin"));
    EXPECT_EQ(r.out.size(), 22u * 20 * record);
    EXPECT_EQ(r.err, "-: Bad file descriptor\n");
    EXPECT_EQ(r.code, 3);
}

// ---- The shipped transfer program ----

class ShippedHandoff : public kt::TempDirTest {
protected:
    void SetUp() override {
        kt::TempDirTest::SetUp();
        tools = fs::path(KOFER_SOURCE_DIR) / "tools";
        opts.cwd = path("tree").string();
        opts.env["PATH"] = tools.string() + ":" + std::getenv("PATH");
        opts.env["KOFER_SPOOL"] = path("spool").string();
    }
    // A tree of lower-case names (creation stores names in lower case), over 22 blocks.
    void make_tree() const {
        write_file("tree/docs/big.bin", records_of_data(1000) + "tail");
        write_file("tree/docs/empty", "");
        write_file("tree/docs/sub/notes.txt", "notes\n");
        write_file("tree/docs/sub/deeper/five.txt", std::string(513, '5'));
        write_file("tree/readme", "read me\n");
        fs::create_directories(path("tree/docs/void"));
    }
    std::vector<std::string> spooled() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path("spool"))) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string joined(const std::vector<std::string>& names) const {
        std::string all;
        for (const std::string& name : names) all += read_file("spool/" + name);
        return all;
    }
    fs::path tools;
    kt::RunOptions opts;
};

// Every file under `root` with its bytes, and every directory, by relative name.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? std::string("<dir>") : kt::read_whole_file(entry.path());
    }
    return tree;
}

TEST_F(ShippedHandoff, ChunksJoinedAreReadByKoferAndGnuTar) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    kt::RunResult r = kofer({"-cXf", "backup.tar", "."}, opts);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(fs::file_size(path("tree/backup.tar")), 0u);
    std::vector<std::string> chunks = spooled();
    EXPECT_EQ(chunks, (std::vector<std::string>{"backup.tar.N0000000", "backup.tar.N0000001",
                                                "backup.tar.N0000002"}));
    write_file("whole.tar", joined(chunks));

    kt::RunResult listed = kofer({"-tf", "whole.tar"});
    EXPECT_EQ(listed.code, 0);
    kt::RunResult peer_listed = shell("tar -tf whole.tar");
    EXPECT_EQ(peer_listed.code, 0);
    EXPECT_EQ(listed.out, peer_listed.out);
    EXPECT_EQ(listed.out.find("backup.tar"), std::string::npos) << "the archive's own file is left out";

    // Read back through a real pipe, as the README shows.
    kt::RunResult piped = shell("cat spool/backup.tar.N* | '" + std::string(KOFER_BINARY) + "' -tBf -");
    EXPECT_EQ(piped.out, listed.out);
    EXPECT_EQ(piped.code, 0);

    fs::create_directories(path("by-kofer"));
    fs::create_directories(path("by-tar"));
    kt::RunOptions in_kofer;
    in_kofer.cwd = path("by-kofer").string();
    EXPECT_EQ(kofer({"-xf", "../whole.tar"}, in_kofer).code, 0);
    EXPECT_EQ(shell("tar -xf whole.tar -C by-tar").code, 0);
    fs::remove(path("tree/backup.tar"));
    std::map<std::string, std::string> original = tree_of(path("tree"));
    EXPECT_TRUE(tree_of(path("by-kofer")) == original);
    EXPECT_TRUE(tree_of(path("by-tar")) == original);
}

TEST_F(ShippedHandoff, AChunkAlreadySpooledIsNeverOverwritten) {
    make_tree();
    write_file("spool/backup.tar.N0000000", "older chunk");
    kt::RunResult r = kofer({"-cXf", "backup.tar", "."}, opts);
    std::string refusal = "handoff: " + path("spool/backup.tar.N0000000").string() +
                          ": a chunk of that name is there already; not overwritten\n";
    EXPECT_EQ(r.err, refusal + refusal + refusal + refusal + "File transfer failed.\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(read_file("spool/backup.tar.N0000000"), "older chunk");
    EXPECT_EQ(fs::file_size(path("tree/backup.tar")), 22u * 20 * record) << "the chunk stays where it was";
    EXPECT_EQ(spooled(), std::vector<std::string>{"backup.tar.N0000000"});
}

TEST_F(ShippedHandoff, SpoolsUnderHomeWhenNoSpoolIsNamed) {
    write_file("tree/readme", "read me\n");
    opts.env.erase("KOFER_SPOOL");
    opts.env["HOME"] = path("home").string();
    fs::create_directories(path("out"));
    kt::RunResult r = kofer({"-cXf", "../out/backup.tar", "readme"}, opts);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(fs::is_regular_file(path("home/kofer-spool/backup.tar.N0000000")));
}

TEST_F(ShippedHandoff, RefusesWhatItCannotHandOver) {
    write_file("chunk", "data");
    struct Case {
        std::string command;
        std::string err;
    } cases[] = {
        {"handoff chunk", "handoff: usage: handoff ARCHIVE SEQUENCE\n"},
        {"handoff chunk ../N0000000", "handoff: unusable sequence text: ../N0000000\n"},
        {"handoff missing N0000000", "handoff: missing: not a regular file\n"},
        {"env -u KOFER_SPOOL -u HOME handoff chunk N0000000", "handoff: neither KOFER_SPOOL nor HOME is set\n"},
    };
    kt::RunOptions here = opts;
    here.cwd = dir.string();
    for (const Case& c : cases) {
        kt::RunResult r = shell(c.command, here);
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(r.code, 1) << c.command;
    }
    EXPECT_EQ(read_file("chunk"), "data");
    EXPECT_FALSE(fs::exists(path("spool")));
}

}  // namespace
