// Sparse files on creation (-S): a file with holes is stored as its stretches of data, in
// the old GNU form ('S') or, for an entry with an extended header, in the pax form (GNU's
// 1.0), and GNU tar, bsdtar and kofer itself give back the same bytes with the holes as
// holes. A file without holes is stored as before, at no cost beyond its status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <iterator>
#include <regex>
#include <sstream>

#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

const std::string kofer_binary = "'" KOFER_BINARY "'";

struct Piece {
    std::int64_t offset;
    std::string data;
};

struct SparseRow {
    const char* name;
    std::int64_t size;
    std::vector<Piece> pieces;
    bool has_holes = true;
};

std::vector<SparseRow> rows() {
    std::vector<Piece> many;
    // More stretches than the header's 4 slots and an extension record's 21.
    for (int i = 0; i < 40; ++i) many.push_back({std::int64_t(i) * 65536 + 8192, std::string(700, char('a' + i % 26))});
    return {
        {"ends", std::int64_t(256) << 20, {{0, "begin"}, {std::int64_t(128) << 20, "middle"}, {(std::int64_t(256) << 20) - 3, "end"}}},
        {"hole-last", 10 << 20, {{5000, "x"}}},
        {"all-hole", 1 << 20, {}},
        {"many", 40 * 65536 + 100000, many},
        {"dense", 100000, {{0, std::string(100000, 'd')}}, false},
    };
}

class SparseCreate : public kt::TempDirTest {
protected:
    void make(const std::string& relative, const SparseRow& row) {
        int handle = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(handle, 0);
        for (const Piece& piece : row.pieces)
            ASSERT_EQ(::pwrite(handle, piece.data.data(), piece.data.size(), piece.offset), ssize_t(piece.data.size()));
        ASSERT_EQ(::ftruncate(handle, row.size), 0);
        ::close(handle);
    }
    std::int64_t blocks(const std::string& relative) {
        struct stat st{};
        EXPECT_EQ(::stat(path(relative).c_str(), &st), 0) << relative;
        return std::int64_t(st.st_blocks);
    }
};

TEST_F(SparseCreate, PeersAndKoferGiveBackTheHoles) {
    KT_REQUIRE_TOOL("tar");
    KT_REQUIRE_TOOL("bsdtar");
    fs::create_directories(path("t"));
    for (const SparseRow& row : rows()) make(std::string("t/") + row.name, row);
    // The pax form for an entry with an extended header: here an attribute of its own.
    bool attributes = shell("cd t && for f in *; do setfattr -n user.form -v pax \"$f\" || exit 1; done").code == 0;
    struct Form {
        const char* flags;
        const char* archive;
    } forms[] = {{"-S -cf", "old.tar"}, {"--xattrs -S -cf", "pax.tar"}};
    for (const Form& form : forms) {
        if (std::string(form.archive) == "pax.tar" && !attributes) continue;
        auto made = shell(kofer_binary + " " + form.flags + " " + form.archive + " -C t .");
        ASSERT_EQ(made.code, 0) << made.err;
        std::string archive = read_file(form.archive);
        EXPECT_LT(archive.size(), std::size_t(1) << 20) << form.archive;
        // Each form as GNU tar writes it in that layout.
        if (std::string(form.archive) == "old.tar")
            EXPECT_EQ(archive.find("GNU.sparse"), std::string::npos);
        else
            EXPECT_NE(archive.find("GNU.sparse.major=1\n"), std::string::npos);
        const std::string readers[] = {kofer_binary + " -xf", "tar -xf", "bsdtar -xf"};
        for (const std::string& reader : readers) {
            fs::remove_all(path("x"));
            fs::create_directories(path("x"));
            auto r = shell("cd x && " + reader + " ../" + form.archive);
            EXPECT_EQ(r.code, 0) << reader << " " << form.archive << "\n" << r.err;
            for (const SparseRow& row : rows()) {
                std::string name = row.name;
                EXPECT_EQ(shell("cmp t/" + name + " x/" + name).code, 0) << reader << " " << form.archive << " " << name;
                EXPECT_LE(blocks("x/" + name), 2 * blocks("t/" + name) + 8) << reader << " " << form.archive << " " << name;
            }
        }
        // The listing shows each file's own size.
        auto listed = shell("tar -tvf " + std::string(form.archive) + " && " + kofer_binary + " -tvf " + form.archive);
        EXPECT_EQ(listed.code, 0);
        EXPECT_EQ(listed.out.find("GNUSparseFile"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find(std::to_string(std::int64_t(256) << 20)), std::string::npos) << listed.out;
    }
}

// A file without holes: no 'S' header, and not one system call more than without -S;
// only a file with holes is asked where its data lies.
TEST_F(SparseCreate, AFileWithoutHolesCostsNothingMore) {
    KT_REQUIRE_TOOL("strace");
    fs::create_directories(path("dense"));
    for (int i = 0; i < 20; ++i) write_file("dense/f" + std::to_string(i), std::string(10000 + i, 'x'));
    make("holes", rows()[0]);
    auto lseeks = [&](const std::string& line) {
        // The leak checker cannot run under ptrace.
        auto r = shell("strace -f -qq -c -o calls.txt -e trace=lseek " + kofer_binary + " " + line + " && cat calls.txt",
                       {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_EQ(r.code, 0) << r.err;
        // "% time  seconds  usecs/call  calls  [errors]  syscall": the calls are the fourth.
        std::istringstream lines(r.out);
        for (std::string text; std::getline(lines, text);) {
            std::istringstream fields(text);
            std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
            if (words.size() >= 5 && words.back() == "lseek") return std::stol(words[3]);
        }
        return 0L;
    };
    EXPECT_EQ(lseeks("-S -cf a.tar dense"), lseeks("-cf b.tar dense"));
    EXPECT_EQ(read_file("a.tar"), read_file("b.tar"));
    EXPECT_GT(lseeks("-S -cf c.tar holes"), lseeks("-cf /dev/null dense"));
}

}  // namespace
