// How the output reaches the user: standard output fully buffered when it is not a
// terminal, every diagnostic flushing it first, and the archive read in one request
// per block.
#include <sstream>

#include "harness.h"

namespace {

class Output : public kt::TempDirTest {
protected:
    // Lines of the strace log that are calls of `call` on the handle.
    std::vector<std::string> calls(const std::string& log, const std::string& call, int handle) {
        std::vector<std::string> out;
        std::istringstream in(log);
        const std::string start = call + "(" + std::to_string(handle) + ",";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(start, 0) == 0) out.push_back(line);
        return out;
    }
};

TEST_F(Output, DiagnosticsAndListingLinesKeepTheOrderOfEvents) {
    write_file("a.tar", kt::pad_to_blocks(kt::entry_records({.name = "a"}) + kt::entry_records({.name = "b"}) +
                                          std::string(512, 'g') + kt::entry_records({.name = "c"})));
    kt::RunOptions merged;
    merged.merge_stderr = true;
    auto r = kofer({"-tvf", "a.tar", "a", "b", "c", "zz"}, merged);
    EXPECT_EQ(r.out,
              "kofer: blocksize = 20\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 a\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 b\n"
              "kofer: Skipping to next file header...\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 c\n"
              "kofer: zz not found in the archive\n");
    EXPECT_EQ(r.code, 4);
}

// A listing that cannot be written is lost: that must not end as a success.
TEST_F(Output, ListingToAFullDeviceIsAFailure) {
    write_file("a.tar", kt::archive_of({{.name = "a"}}));
    auto r = shell("'" KOFER_BINARY "' -tvf a.tar > /dev/full");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer: error writing standard output: No space left on device\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(Output, ListingLinesAreWrittenInFewRequestsAndTheArchiveInOnePerBlock) {
    KT_REQUIRE_TOOL("strace");
    // 300 entries of one data record each, the end mark: 602 records in 31 blocks.
    std::vector<kt::Entry> entries;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        entries.push_back({.name = "entry" + std::to_string(i), .data = "x"});
        expected += "entry" + std::to_string(i) + "\n";
    }
    write_file("a.tar", kt::archive_of(entries));
    kt::RunOptions from_file;
    from_file.input_file = path("a.tar").string();
    from_file.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    auto r = shell("strace -o trace -e trace=read,write '" KOFER_BINARY "' -tf -", from_file);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    std::string log = read_file("trace");
    auto reads = calls(log, "read", 0);
    EXPECT_EQ(reads.size(), 31u) << log;
    for (const std::string& call : reads) EXPECT_NE(call.find(", 10240) = 10240"), std::string::npos) << call;
    // Standard output is a pipe here: fully buffered, not a write per line.
    auto writes = calls(log, "write", 1);
    EXPECT_LE(writes.size(), 3u) << log;
}

}  // namespace
