// Archives from strangers: whatever names, modes and sizes they carry, extraction writes
// nothing outside the directory it runs in, never crashes or hangs, and says what it did.
#include <sys/stat.h>

#include <algorithm>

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

// The test directory holds the archive, an extraction directory x and a directory
// outside that an escaping name would reach: by an absolute name or by "..".
class Hostile : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("x"));
        fs::create_directory(path("outside"));
        outside = path("outside").string();
    }
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(path("outside"))) << "an entry escaped the extraction directory";
        std::vector<std::string> top;
        for (auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::string>{"a.tar", "outside", "x"}));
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
    std::string in_x(const std::string& name) const { return read_file("x/" + name); }
    std::string outside;
};

TEST_F(Hostile, AbsoluteNamesAreExtractedBelow) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("@/abs", b"a")
file("///", b"only slashes")
directory("/")
file("\\back\\slash", b"b")
file("after", b"ok")
)");
    auto r = extract();
    EXPECT_EQ(r.err, fill(std::string(block_line) +
                          "kofer: @/abs: absolute name, extracted as %/abs\n"
                          "kofer: ///: absolute name, extracted as .\n"
                          "kofer: /: absolute name, extracted as .\n"
                          "kofer: \\back\\slash: absolute name, extracted as back\\slash\n"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x(fill("%/abs")), "a");
    EXPECT_EQ(in_x("back\\slash"), "b");
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Hostile, DrivePrefixesAreRemoved) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("c:@/drive", b"d")
file("D:relative", b"r")
file("c:..\\outside\\up", b"u")
file("after", b"ok")
)");
    auto r = extract();
    EXPECT_EQ(r.err, fill(std::string(block_line) +
                          "kofer: c:@/drive: absolute name, extracted as %/drive\n"
                          "kofer: D:relative: absolute name, extracted as relative\n"
                          "kofer: c:..\\outside\\up: name contains '..', not extracted\n"));
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x(fill("%/drive")), "d");
    EXPECT_EQ(in_x("relative"), "r");
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Hostile, ParentComponentsAreRefused) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("../outside/up", b"u" * 700)
file("a/../../outside/middle", b"m")
directory("a/b/..")
directory("..")
file("..\\outside\\backslash", b"b")
file("@/../escaped", b"a")
file("after", b"ok")
)");
    auto r = extract();
    EXPECT_EQ(r.err, fill(std::string(block_line) +
                          "kofer: ../outside/up: name contains '..', not extracted\n"
                          "kofer: a/../../outside/middle: name contains '..', not extracted\n"
                          "kofer: a/b/../: name contains '..', not extracted\n"
                          "kofer: ../: name contains '..', not extracted\n"
                          "kofer: ..\\outside\\backslash: name contains '..', not extracted\n"
                          "kofer: @/../escaped: name contains '..', not extracted\n"));
    EXPECT_EQ(r.code, 4);
    std::vector<std::string> made;
    for (auto& e : fs::directory_iterator(path("x"))) made.push_back(e.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"after"});
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Hostile, PrivilegeBitsAreDropped) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("setuid", b"#!/bin/sh\n", mode=0o4755)
file("setgid", b"", mode=0o2777)
directory("sticky", mode=0o1777)
)");
    auto r = extract("-xpf");  // no file-creation mask: the modes are applied as they are
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    struct Row {
        const char* name;
        unsigned mode;
    };
    for (Row row : {Row{"setuid", 0755}, Row{"setgid", 0777}, Row{"sticky", 0777}}) {
        struct stat st{};
        ASSERT_EQ(::stat(path(std::string("x/") + row.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << row.name;
    }
}

TEST_F(Hostile, LinkThenFileBeneathItStaysInside) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
symlink("etc", "@")
file("etc/passwd", b"root::0:0::/:/bin/sh\n")
hardlink("hard", "@")
file("hard/x", b"x")
)");
    auto r = extract();
    EXPECT_EQ(r.err, fill(std::string(block_line) +
                          "kofer: Unknown file type 50 for etc\n"
                          "kofer: Could not make file etc/passwd: Not a directory\n"
                          "Link @ to hard ignored\n"));
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("x/etc"))));
    EXPECT_EQ(in_x("etc"), "");
    EXPECT_EQ(in_x("hard/x"), "x");  // an ignored link leaves no name to follow
}

TEST_F(Hostile, NameOfHundredBytesWithoutNul) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("n" * 100, b"long")
hardlink("hard", "t" * 100)
)");
    auto r = extract();
    EXPECT_EQ(r.err, std::string(block_line) + "Link " + std::string(100, 't') + " to hard ignored\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x(std::string(99, 'n')), "long");
}

TEST_F(Hostile, TruncatedLastEntry) {
    KT_REQUIRE_TOOL("python3");
    build_with_tarfile(R"(
file("first", b"1")
file("cut", bytes(range(256)) * 20)
truncate_to = 5 * 512  # both headers, the first's data and two records of the second's
)");
    auto r = extract();
    EXPECT_EQ(r.err, "kofer: blocksize = 5\nkofer: Unexpected EOF on archive file\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(in_x("first"), "1");
    std::string data;
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 256; ++c) data += char(c);
    EXPECT_EQ(in_x("cut"), data);
}

// Size fields no tar writes, built record by record.
TEST_F(Hostile, HugeSizeRunsIntoTheEnd) {
    write_file("a.tar", kt::archive_of({{.name = "huge", .data = std::string(1000, 'h'),
                                         .size_field = 077777777777}}));
    auto r = extract();
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Unexpected EOF on archive file\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(in_x("huge"), std::string(1000, 'h') + std::string(10240 - 1512, '\0'));
}

TEST_F(Hostile, NegativeSizeIsAnEmptyFile) {
    std::string negative = kt::header_record({.name = "negative"});
    negative.replace(124, 12, std::string(12, '\xff'));  // base-256 -1
    kt::seal(negative);
    write_file("a.tar", kt::pad_to_blocks(negative + kt::entry_records({.name = "after", .data = "ok"}) +
                                          std::string(1024, '\0')));
    auto r = extract();
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(in_x("negative"), "");
    EXPECT_EQ(in_x("after"), "ok");
}

TEST_F(Hostile, RecordsOfOnesAreSkipped) {
    write_file("a.tar", kt::pad_to_blocks(kt::entry_records({.name = "before", .data = "b"}) +
                                          std::string(3 * 512, '\xff') +
                                          kt::entry_records({.name = "after", .data = "a"}) + std::string(1024, '\0')));
    auto r = extract();
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Skipping to next file header...\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("before"), "b");
    EXPECT_EQ(in_x("after"), "a");
}

}  // namespace
