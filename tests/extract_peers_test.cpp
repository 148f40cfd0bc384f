// Extraction of archives that other tars make at test time from a tree of real files:
// every byte, every directory and every modification time (to the even second) comes back.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "harness.h"

// Run options are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

struct Peer {
    const char* label;
    const char* tool;
    const char* command;  // run in the test directory; makes a.tar from the tree in src
};

void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.label; }

const Peer peers[] = {
    {"gnu_v7", "tar", "cd src && tar --format=v7 -cf ../a.tar tree"},
    {"gnu_ustar", "tar", "cd src && tar --format=ustar -cf ../a.tar tree"},
    {"gnu_gnu", "tar", "cd src && tar --format=gnu -cf ../a.tar tree"},
    {"bsdtar_ustar", "bsdtar", "cd src && bsdtar --format ustar -cf ../a.tar tree"},
    {"busybox", "busybox", "cd src && busybox tar -cf ../a.tar tree"},
    {"python_ustar", "python3",
     "cd src && python3 -c 'import tarfile; t = tarfile.open(\"../a.tar\", \"w\", format=tarfile.USTAR_FORMAT); "
     "t.add(\"tree\"); t.close()'"},
    {"python_gnu", "python3",
     "cd src && python3 -c 'import tarfile; t = tarfile.open(\"../a.tar\", \"w\", format=tarfile.GNU_FORMAT); "
     "t.add(\"tree\"); t.close()'"},
};

struct TreeFile {
    std::string name;
    std::size_t size;
};

const TreeFile tree_files[] = {
    {"s0", 0}, {"s1", 1}, {"s511", 511}, {"s512", 512}, {"s513", 513}, {"s10240", 10240},
    {"s10241", 10241}, {"big.bin", 3 * 1024 * 1024 + 5}, {"with space.txt", 40},
    {"many.dots.in.this.name", 77}, {".hidden", 3}, {"caf\xc3\xa9.txt", 12}, {"\xff\xfe-raw", 9},
    {"sub/deeper/Mixed Case.DAT", 600}, {"sub/f", 2000},
};
const char* const tree_directories[] = {"sub", "sub/deeper", "empty", "sub/empty"};

// A zone with daylight saving time, given by rule so that no zone files are needed.
constexpr const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Binary content of every byte value, different for each file.
std::string content(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    return s;
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
    timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

class TreeTest : public kt::TempDirTest {
protected:
    // Files dated by turns in winter and summer, on odd and even seconds.
    void make_tree() {
        fs::path tree = path("src/tree");
        for (const char* d : tree_directories) fs::create_directories(tree / d);
        std::uint32_t seed = 0;
        for (const TreeFile& f : tree_files) {
            kt::write_whole_file(tree / f.name, content(f.size, ++seed));
            set_mtime(tree / f.name, 1690000000 + std::int64_t(seed) * 7654321 + seed % 2);
        }
    }
    void expect_same_tree(const fs::path& original, const fs::path& copy) {
        for (auto& e : fs::recursive_directory_iterator(original)) {
            fs::path there = copy / fs::relative(e.path(), original);
            if (e.is_directory()) {
                EXPECT_TRUE(fs::is_directory(there)) << there;
                continue;
            }
            ASSERT_TRUE(fs::is_regular_file(there)) << there;
            EXPECT_TRUE(kt::read_whole_file(there) == kt::read_whole_file(e.path())) << there;
            EXPECT_EQ(mtime_of(there), mtime_of(e.path()) & ~std::int64_t(1)) << there;
        }
        std::size_t count = 0, expected = 0;
        for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(copy)) ++count;
        for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(original)) ++expected;
        EXPECT_EQ(count, expected) << "extraction made entries the tree does not have";
    }
};

class PeerArchive : public TreeTest, public ::testing::WithParamInterface<Peer> {};

TEST_P(PeerArchive, ExtractionRestoresTheTree) {
    KT_REQUIRE_TOOL(GetParam().tool);
    make_tree();
    auto made = shell(GetParam().command);
    ASSERT_EQ(made.code, 0) << made.err;
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"TZ", zone}}});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(kofer: blocksize = [0-9]+\n)?"))) << r.err;
    EXPECT_EQ(r.code, 0);
    expect_same_tree(path("src/tree"), path("x/tree"));
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerArchive, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<Peer>& row) { return std::string(row.param.label); });

TEST_F(TreeTest, ExtractionFromStandardInput) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    fs::create_directory(path("x"));
    // kofer stops reading at the end mark, so tar may fail to write the rest of its last
    // block into the pipe; what it says about that is not kofer's output.
    auto r = shell("tar -C ../src --format=gnu -cf - tree 2>/dev/null | exec '" KOFER_BINARY "' -xBf -",
                   {.cwd = path("x").string(), .env = {{"TZ", zone}}});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(kofer: blocksize = [0-9]+\n)?"))) << r.err;
    EXPECT_EQ(r.code, 0);
    expect_same_tree(path("src/tree"), path("x/tree"));
}

}  // namespace
