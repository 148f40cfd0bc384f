// Sparse files. Archives that GNU tar makes at test time in each of its sparse forms (the
// old 'S' header with its extension records, and the extended-header formats 0.0, 0.1
// and 1.0) are listed with the names and real sizes the peer lists, and extracted as the
// files they describe: the same bytes, the real size, the holes left as holes. A map
// that does not describe its data is refused before any file is made, and the entries
// after it are still extracted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "create_support.h"
#include "harness.h"

// Entries, rows and run options are written with designated initializers; the members
// left out keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";
// A zone with daylight saving time, given by rule so that no zone files are needed.
constexpr const char* zone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Binary content, different for each seed, of odd bytes only: never zero, so a stretch
// cannot pass for a hole.
std::string content(std::size_t size, std::uint32_t seed) {
    std::string s = kt::random_bytes(size, seed);
    for (char& c : s) c = char(c | 1);
    return s;
}

struct Stretch {
    std::int64_t offset;
    std::size_t length;
};

// A file of holes with data in its stretches.
struct SparseFile {
    std::string name;
    std::int64_t size;
    std::vector<Stretch> stretches;
};

std::vector<Stretch> many_stretches() {
    // More than the 4 slots of the header and the 21 of an extension record, and a 1.0
    // map longer than one record.
    std::vector<Stretch> out;
    for (std::int64_t i = 0; i < 60; ++i) out.push_back({i * 8192 + 4096, std::size_t(100 + i)});
    return out;
}

const std::string long_directory = "tree/" + std::string(90, 'd');

const SparseFile sparse_files[] = {
    {"tree/holes", 100000, {{8192, 5000}, {40960, 100}}},  // holes at the start, the middle and the end
    {"tree/many", 60 * 8192 + 4096, many_stretches()},
    {"tree/data_to_the_end", 135536, {{65536, 70000}}},
    {"tree/all_holes", 1000000, {}},
    {"tree/whole_blocks", 2 << 20, {{1 << 20, 200000}}},  // stretches of many whole blocks
    {long_directory + "/holes with a long name", 50000, {{0, 3000}, {20480, 10}}},
};

std::int64_t allocated_bytes(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::int64_t(st.st_blocks) * 512;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

void make_sparse_file(const fs::path& p, const SparseFile& f, std::uint32_t seed, std::int64_t mtime) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << p;
    for (const Stretch& s : f.stretches) {
        std::string data = content(s.length, seed++);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), s.offset), ssize_t(data.size())) << p;
    }
    ASSERT_EQ(::ftruncate(fd, f.size), 0) << p;
    ::close(fd);
    timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Size and name of each long-listing line: the third word and the rest after the date.
std::vector<std::pair<std::string, std::string>> sizes_and_names(const std::string& listing, int words_before_name) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(listing)) {
        std::istringstream in(line);
        std::vector<std::string> words(static_cast<std::size_t>(words_before_name));
        for (std::string& w : words) in >> w;
        std::string name;
        std::getline(in >> std::ws, name);
        out.emplace_back(words[2], name);
    }
    return out;
}

struct Peer {
    const char* label;
    const char* command;  // run in src; makes ../a.tar from tree
};

void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.label; }

const Peer peers[] = {
    {"posix_0_0", "tar --sparse --format=posix --sparse-version=0.0 -cf ../a.tar tree"},
    {"posix_0_1", "tar --sparse --format=posix --sparse-version=0.1 -cf ../a.tar tree"},
    {"posix_1_0", "tar --sparse --format=posix --sparse-version=1.0 -cf ../a.tar tree"},
    {"gnu", "tar --sparse --format=gnu -cf ../a.tar tree"},
    {"oldgnu", "tar --sparse --format=oldgnu -cf ../a.tar tree"},
};

class SparsePeer : public kt::TempDirTest, public ::testing::WithParamInterface<Peer> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("tar");
        fs::create_directories(path("src/" + long_directory));
        std::uint32_t seed = 1;
        for (const SparseFile& f : sparse_files) {
            make_sparse_file(path("src/" + f.name), f, seed, 1690000001 + seed * 7654321);
            seed += 100;
        }
        auto made = shell("cd src && " + std::string(GetParam().command));
        ASSERT_EQ(made.code, 0) << made.err;
    }
    // The file system keeps holes when the test's own sparse file takes less room than
    // its length; elsewhere holes come back as zeros and only the bytes are compared.
    bool holes_kept() { return allocated_bytes(path("src/tree/holes")) < 100000 / 2; }

    void expect_same_files(const fs::path& copy) {
        for (const SparseFile& f : sparse_files) {
            fs::path original = path("src/" + f.name), extracted = copy / f.name;
            ASSERT_TRUE(fs::is_regular_file(extracted)) << extracted;
            EXPECT_EQ(fs::file_size(extracted), std::uintmax_t(f.size)) << extracted;
            EXPECT_TRUE(kt::read_whole_file(extracted) == kt::read_whole_file(original)) << extracted;
            EXPECT_EQ(mtime_of(extracted), mtime_of(original) & ~std::int64_t(1)) << extracted;
            // The room taken is that of the data, give or take the file system's blocks.
            if (holes_kept()) {
                EXPECT_LE(allocated_bytes(extracted), allocated_bytes(original) + 8192) << extracted;
            }
        }
    }
};

TEST_P(SparsePeer, ListingShowsTheNamesAndRealSizesThePeerLists) {
    if (IsSkipped() || HasFatalFailure()) return;
    auto theirs = shell("tar -tf a.tar");
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    auto ours = kofer({"-tf", "a.tar"});
    EXPECT_EQ(lines_of(ours.out), lines_of(theirs.out));
    EXPECT_EQ(ours.code, 0) << ours.err;

    auto theirs_long = shell("tar -tvf a.tar");
    ASSERT_EQ(theirs_long.code, 0) << theirs_long.err;
    auto ours_long = kofer({"-tvf", "a.tar"});
    EXPECT_EQ(ours_long.code, 0) << ours_long.err;
    // GNU tar: modes owner size date time name; kofer: modes owner size month day time year name.
    EXPECT_EQ(sizes_and_names(ours_long.out, 7), sizes_and_names(theirs_long.out, 5)) << ours_long.out;
}

TEST_P(SparsePeer, ExtractionRestoresTheFilesWithTheirHoles) {
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"TZ", zone}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    expect_same_files(path("x"));
    // Nothing beyond the tree's files and directories.
    std::size_t count = 0;
    for ([[maybe_unused]] auto& e : fs::recursive_directory_iterator(path("x"))) ++count;
    EXPECT_EQ(count, std::size(sparse_files) + 2);
}

TEST_P(SparsePeer, ExtractionFromAPipe) {
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directory(path("x"));
    auto r = kofer({"-xBf", "-"}, {.cwd = path("x").string(), .input = read_file("a.tar"), .env = {{"TZ", zone}}});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(kofer: blocksize = [0-9]+\n)?"))) << r.err;
    EXPECT_EQ(r.code, 0);
    expect_same_files(path("x"));
}

INSTANTIATE_TEST_SUITE_P(Peers, SparsePeer, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<Peer>& row) { return std::string(row.param.label); });

class Sparse : public kt::TempDirTest {};

// Offsets and sizes of 8 GiB and more do not fit in the octal fields of the old sparse
// header, so GNU tar writes them in base-256.
TEST_F(Sparse, OffsetsBeyondOctalAreRead) {
    KT_REQUIRE_TOOL("tar");
    constexpr std::int64_t gib = std::int64_t(1) << 30;
    const SparseFile huge{"huge", 8 * gib + (1 << 20), {{8 * gib + 4096, 5000}}};
    make_sparse_file(path("huge"), huge, 7, 1690000000);
    if (allocated_bytes(path("huge")) > (1 << 20)) GTEST_SKIP() << "the file system does not keep holes";
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        auto made = shell(std::string("tar --sparse --format=") + format + " -cf a.tar huge");
        ASSERT_EQ(made.code, 0) << made.err;
        auto listed = kofer({"-tvf", "a.tar"});
        EXPECT_EQ(sizes_and_names(listed.out, 7),
                  (std::vector<std::pair<std::string, std::string>>{{std::to_string(huge.size), "huge"}}));
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
        EXPECT_EQ(r.err, block_line);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(fs::file_size(path("x/huge")), std::uintmax_t(huge.size));
        EXPECT_LT(allocated_bytes(path("x/huge")), 1 << 20);
        int fd = ::open(path("x/huge").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string data(5002, '\0');
        EXPECT_EQ(::pread(fd, data.data(), data.size(), huge.stretches[0].offset - 1), ssize_t(data.size()));
        ::close(fd);
        EXPECT_TRUE(data == '\0' + content(5000, 7) + '\0');
    }
}

// Archives made here: the old sparse header with its extension records, and the
// extended-header records of each format.
std::string octal12(std::int64_t value) {
    char text[13];
    std::snprintf(text, sizeof text, "%011llo", static_cast<unsigned long long>(value));
    return std::string(text, 12);  // eleven digits and a NUL
}

using Map = std::vector<std::pair<std::int64_t, std::int64_t>>;

// An 'S' entry: the first four slots in the header, 21 in each extension record after
// it; then `data` padded to whole records.
std::string old_sparse(const std::string& name, const Map& map, std::int64_t real_size, const std::string& data) {
    std::string header = kt::header_record({.name = name, .data = data, .type = 'S', .ustar = true});
    std::vector<std::string> records{header};
    // Where the slots begin, how many there are and where isextended is, in the header
    // and in an extension record.
    std::size_t slot = 0, at = 386, slots = 4, extended_at = 482;
    for (const auto& [offset, length] : map) {
        if (slot == slots) {
            records.back()[extended_at] = 1;
            records.push_back(std::string(512, '\0'));
            slot = 0, at = 0, slots = 21, extended_at = 504;
        }
        records.back().replace(at + slot * 24, 12, octal12(offset));
        records.back().replace(at + slot * 24 + 12, 12, octal12(length));
        ++slot;
    }
    records.front().replace(483, 12, octal12(real_size));
    kt::seal(records.front());
    std::string out;
    for (const std::string& r : records) out += r;
    out += data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

using kt::pax_record;

// An extended header with the records, then the entry it describes.
std::string pax_sparse(const std::vector<std::pair<std::string, std::string>>& records, const std::string& name,
                       const std::string& data) {
    std::string text;
    for (const auto& [keyword, value] : records) text += kt::pax_record(keyword, value);
    return kt::entry_records({.name = "PaxHeaders/" + name, .data = text, .type = 'x'}) +
           kt::entry_records({.name = name, .data = data});
}

// A format 1.0 map at the start of the data, padded to a whole record.
std::string data_map(const std::string& numbers) {
    std::string out = numbers;
    out.resize((out.size() + 511) / 512 * 512, '\0');
    return out;
}

// The expected file: the data of the map's stretches at their offsets, zeros elsewhere.
std::string file_of(const Map& map, std::int64_t real_size, const std::string& data) {
    std::string out(std::size_t(real_size), '\0');
    std::size_t taken = 0;
    for (const auto& [offset, length] : map) {
        out.replace(std::size_t(offset), std::size_t(length), data.substr(taken, std::size_t(length)));
        taken += std::size_t(length);
    }
    return out;
}

// GNU tar stores whole file-system blocks; other writers need not. Stretches that end
// inside a record are followed at once by the next one, also across blocks.
TEST_F(Sparse, StretchesNeedNotFillRecords) {
    Map map;
    std::int64_t length_sum = 0;
    for (std::int64_t i = 0; i < 40; ++i) {
        map.push_back({i * 3000 + 7, 100 + i * 13});
        length_sum += 100 + i * 13;
    }
    const std::int64_t real_size = 40 * 3000 + 11;
    const std::string data = content(std::size_t(length_sum), 3);
    std::string numbers = std::to_string(map.size()) + "\n";
    for (const auto& [offset, length] : map) numbers += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
    std::string archive =
        old_sparse("old", map, real_size, data) +
        pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "new"},
                    {"GNU.sparse.realsize", std::to_string(real_size)}},
                   "GNUSparseFile.1/new", data_map(numbers) + data);
    write_file("a.tar", kt::pad_to_blocks(archive + std::string(1024, '\0')));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(read_file("x/old") == file_of(map, real_size, data));
    EXPECT_TRUE(read_file("x/new") == file_of(map, real_size, data));
    auto listed = kofer({"-tvf", "a.tar"});
    EXPECT_EQ(sizes_and_names(listed.out, 7), (std::vector<std::pair<std::string, std::string>>{
                                                   {std::to_string(real_size), "old"},
                                                   {std::to_string(real_size), "new"}}));
}

// A 1.0 map may begin with comment lines, which name the format: they are read past, as
// bsdtar reads past them.
TEST_F(Sparse, CommentLinesBeforeADataMapAreReadPast) {
    const Map map{{0, 512}, {3584, 512}};
    const std::string data = content(1024, 5);
    write_file("a.tar", kt::pad_to_blocks(
                            pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"},
                                        {"GNU.sparse.name", "commented"}, {"GNU.sparse.realsize", "4096"}},
                                       "GNUSparseFile.0/commented",
                                       data_map("#!gnu-sparse-format\n#format:1.0\n2\n0\n512\n3584\n512\n") + data) +
                            std::string(1024, '\0')));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(read_file("x/commented") == file_of(map, 4096, data));
    KT_REQUIRE_TOOL("bsdtar");
    fs::create_directory(path("peer"));
    auto peer = shell("bsdtar -xf ../a.tar", {.cwd = path("peer").string()});
    ASSERT_EQ(peer.code, 0) << peer.err;
    EXPECT_TRUE(read_file("peer/commented") == read_file("x/commented"));
}

// Stretches that touch, and empty ones anywhere in the map, describe the same file as the
// map without them; an empty stretch before the one it follows is damage all the same.
TEST_F(Sparse, TouchingAndEmptyStretchesMakeTheSameFile) {
    const Map map{{0, 0}, {0, 100}, {100, 412}, {512, 0}, {2000, 0}, {3000, 24}, {3024, 0}, {5000, 0}};
    const std::string data = content(536, 9);
    std::string numbers = std::to_string(map.size()) + "\n";
    for (const auto& [offset, length] : map) numbers += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
    const std::string backwards = "3\n0\n100\n4000\n0\n3000\n24\n";
    write_file("a.tar", kt::pad_to_blocks(
                            old_sparse("old", map, 5000, data) +
                            pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "new"}},
                                       "GNUSparseFile.0/new", data_map(numbers) + data) +
                            pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "back"},
                                        {"GNU.sparse.realsize", "5000"}},
                                       "GNUSparseFile.0/back", data_map(backwards) + data.substr(0, 124)) +
                            std::string(1024, '\0')));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: back: sparse map is damaged, not extracted\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(read_file("x/old") == file_of(map, 5000, data));
    EXPECT_TRUE(read_file("x/new") == file_of(map, 5000, data));  // its size is where the map ends
    EXPECT_FALSE(fs::exists(path("x/back")));
}

// A map is held only as far as the entry can hold it: empty stretches, however many, take
// no room, and a map of more stretches than any file has is refused as damaged, with
// memory for a few tens of MiB at most. The archive comes through a pipe.
TEST_F(Sparse, AMapIsHeldOnlyAsFarAsTheEntryCanHoldIt) {
    auto entry = [&](const std::string& name, std::int64_t count, std::int64_t real_size, auto stretch) {
        std::string numbers = std::to_string(count) + "\n", data;
        numbers.reserve(std::size_t(count) * 16);
        for (std::int64_t i = 0; i < count; ++i) {
            auto [offset, length] = stretch(i);
            numbers += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
            data.append(std::size_t(length), 'd');
        }
        return pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", name},
                           {"GNU.sparse.realsize", std::to_string(real_size)}},
                          "GNUSparseFile.0/" + name, data_map(numbers) + data);
    };
    const std::int64_t empties = std::int64_t(1) << 24, most = std::int64_t(1) << 21;
    const std::string after = kt::entry_records({.name = "after", .data = "ok"});
    struct Row {
        const char* label;
        std::function<std::string()> archive;  // made just before its run
        std::string err;
        int code;
    };
    const Row rows[] = {
        {"16M empty stretches",
         [&] { return entry("empty", empties, 1000, [](std::int64_t) { return std::pair<std::int64_t, std::int64_t>{0, 0}; }); },
         block_line, 0},
        {"one stretch more than the most a map holds",
         [&] { return entry("many", most + 1, 2 * (most + 1), [](std::int64_t i) { return std::pair{2 * i, std::int64_t(1)}; }); },
         std::string(block_line) + "kofer: many: sparse map is damaged, not extracted\n", 4},
    };
    fs::create_directory(path("x"));
    for (const Row& row : rows) {
        write_file("a.tar", kt::pad_to_blocks(row.archive() + after + std::string(1024, '\0')));
        auto r = shell("cat ../a.tar | '" KOFER_BINARY "' -xf -", {.cwd = path("x").string(), .peak = true});
        EXPECT_EQ(r.err, row.err) << row.label;
        EXPECT_EQ(r.code, row.code) << row.label;
        EXPECT_EQ(read_file("x/after"), "ok") << row.label;
        if (!kt::sanitized) {
            EXPECT_LT(r.peak_kib, 64 << 10) << row.label;
        }
    }
    EXPECT_EQ(fs::file_size(path("x/empty")), 1000u);
    EXPECT_FALSE(fs::exists(path("x/many")));
}

// A file-size limit (in 512-byte blocks) makes writes and the final length fail for
// real: each is reported as for a plain file, with the cause that the rest of a short
// write meets, counted, and reading goes on.
TEST_F(Sparse, WritesPastTheFileSizeLimitFail) {
    std::string archive = old_sparse("far", {{200000, 512}}, 300000, std::string(512, 'f')) +
                          old_sparse("straddle", {{10000, 1000}}, 11000, std::string(1000, 's')) +
                          old_sparse("long_hole", {{0, 100}, {50000, 0}}, 50000, std::string(100, 'h')) +
                          kt::entry_records({.name = "after", .data = "ok"});
    write_file("a.tar", kt::pad_to_blocks(archive + std::string(1024, '\0')));
    fs::create_directory(path("x"));
    auto r = shell("trap '' XFSZ; ulimit -f 20; exec '" KOFER_BINARY "' -xf ../a.tar", {.cwd = path("x").string()});
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer: Tried to write 512 bytes to file, could only write -1:\n"
                         "far: File too large\n"
                         "kofer: Tried to write 1000 bytes to file, could only write 240:\n"
                         "straddle: File too large\n"
                         "kofer: long_hole: File too large\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read_file("x/straddle"), std::string(10000, '\0') + std::string(240, 's'));
    EXPECT_EQ(read_file("x/after"), "ok");
}

// Hostile maps: each entry is refused, counted, its data passed; nothing is made for it
// and the entry after it is extracted.
struct DamagedRow {
    const char* label;
    std::string (*entry)();
    const char* message;      // after the blocksize line
    std::int64_t real_size;   // what the long listing shows
};

void PrintTo(const DamagedRow& row, std::ostream* out) { *out << row.label; }

const std::string damaged = "kofer: s: sparse map is damaged, not extracted\n";

const DamagedRow damaged_rows[] = {
    {"old_past_real_size", [] { return old_sparse("s", {{0, 512}, {2000, 512}}, 1000, std::string(1024, 'd')); },
     nullptr, 1000},
    {"old_offsets_not_increasing",
     [] { return old_sparse("s", {{4096, 512}, {0, 512}}, 8192, std::string(1024, 'd')); },
     nullptr, 8192},
    {"old_more_data_than_held",
     [] { return old_sparse("s", {{0, 512}, {4096, 1024}}, 8192, std::string(1024, 'd')); },
     nullptr, 8192},
    {"old_less_data_than_held", [] { return old_sparse("s", {{0, 512}}, 8192, std::string(1024, 'd')); },
     nullptr, 8192},
    {"pax_0_0_past_real_size",
     [] {
         return pax_sparse({{"GNU.sparse.size", "1000"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "900"},
                            {"GNU.sparse.numbytes", "512"}},
                           "s", std::string(512, 'd'));
     },
     nullptr, 1000},
    {"pax_0_0_count_differs",
     [] {
         return pax_sparse({{"GNU.sparse.size", "1000"}, {"GNU.sparse.numblocks", "2"}, {"GNU.sparse.offset", "0"},
                            {"GNU.sparse.numbytes", "512"}},
                           "s", std::string(512, 'd'));
     },
     nullptr, 1000},
    {"pax_0_1_offsets_not_increasing",
     [] {
         return pax_sparse({{"GNU.sparse.size", "8192"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.map", "4096,512,0,512"}},
                           "GNUSparseFile.0/s", std::string(1024, 'd'));
     },
     nullptr, 8192},
    {"pax_0_1_more_data_than_held",
     [] {
         return pax_sparse({{"GNU.sparse.size", "8192"}, {"GNU.sparse.name", "s"}, {"GNU.sparse.map", "0,2048"}},
                           "GNUSparseFile.0/s", std::string(1024, 'd'));
     },
     nullptr, 8192},
    {"pax_0_1_odd_map",
     [] {
         return pax_sparse({{"GNU.sparse.size", "8192"}, {"GNU.sparse.name", "s"}, {"GNU.sparse.map", "0,512,4096"}},
                           "GNUSparseFile.0/s", std::string(512, 'd'));
     },
     "kofer: Malformed extended header; the rest of it is ignored\n", 8192},
    {"pax_1_0_not_numbers",
     [] {
         return pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.realsize", "1000"}},
                           "GNUSparseFile.0/s", data_map("1\n0\nten\n") + std::string(512, 'd'));
     },
     nullptr, 1000},
    {"pax_1_0_past_real_size",
     [] {
         return pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.realsize", "1000"}},
                           "GNUSparseFile.0/s", data_map("1\n900\n512\n") + std::string(512, 'd'));
     },
     nullptr, 1000},
    {"pax_1_0_map_runs_past_the_data",
     [] {
         std::string numbers = "1000\n";
         while (numbers.size() < 511) numbers += "0\n";
         return pax_sparse({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.realsize", "1000"}},
                           "GNUSparseFile.0/s", numbers + "0");
     },
     nullptr, 1000},
    {"pax_unknown_version",
     [] {
         return pax_sparse({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.realsize", "1000"}},
                           "GNUSparseFile.0/s", data_map("1\n0\n512\n") + std::string(512, 'd'));
     },
     nullptr, 1000},
    // A last stretch that ends past what an offset can say; no real size is given.
    {"pax_0_1_end_past_64_bits",
     [] {
         return pax_sparse({{"GNU.sparse.name", "s"}, {"GNU.sparse.map", "9223372036854775000,1000"}},
                           "GNUSparseFile.0/s", std::string(1000, 'd'));
     },
     nullptr, 1000},
    {"pax_0_2_unknown_minor",
     [] {
         return pax_sparse({{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "2"}, {"GNU.sparse.name", "s"},
                            {"GNU.sparse.size", "1000"}, {"GNU.sparse.map", "0,512"}},
                           "GNUSparseFile.0/s", std::string(512, 'd'));
     },
     nullptr, 1000},
};

class SparseMapDamaged : public kt::TempDirTest, public ::testing::WithParamInterface<DamagedRow> {};

TEST_P(SparseMapDamaged, IsRefusedAndTheNextEntryExtracted) {
    fs::create_directory(path("x"));
    fs::create_directory(path("outside"));
    std::string archive = GetParam().entry() + kt::entry_records({.name = "after", .data = "ok"});
    write_file("a.tar", kt::pad_to_blocks(archive + std::string(1024, '\0')));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    std::string message = GetParam().message ? GetParam().message : "";
    EXPECT_EQ(r.err, block_line + message + damaged);
    EXPECT_EQ(r.code, 4);
    std::set<std::string> made;
    for (auto& e : fs::recursive_directory_iterator(path("x"))) made.insert(e.path().filename().string());
    EXPECT_EQ(made, std::set<std::string>{"after"});
    EXPECT_EQ(read_file("x/after"), "ok");
    EXPECT_TRUE(fs::is_empty(path("outside")));
    // The listing passes the same data: both entries are seen, the damaged map is
    // reported as extraction reports it, and the entry is listed with its real size.
    auto listed = kofer({"-tf", "a.tar"});
    EXPECT_EQ(listed.out, "s\nafter\n");
    EXPECT_EQ(listed.err, block_line + message + damaged);
    EXPECT_EQ(listed.code, 4);
    auto long_listed = kofer({"-tvf", "a.tar"});
    EXPECT_NE(long_listed.out.find(" " + std::to_string(GetParam().real_size) + " "), std::string::npos)
        << long_listed.out;
    EXPECT_LT(long_listed.out.find(" s\n"), long_listed.out.find(" after\n"));
    EXPECT_EQ(long_listed.err, block_line + message + damaged);
}

INSTANTIATE_TEST_SUITE_P(Rows, SparseMapDamaged, ::testing::ValuesIn(damaged_rows),
                         [](const ::testing::TestParamInfo<DamagedRow>& row) { return std::string(row.param.label); });

// Formats 0.0 and 0.1 with their version keywords written out are read as the
// version they name.
TEST_F(Sparse, ExplicitVersionKeywordsNameTheirFormat) {
    std::string archive =
        pax_sparse({{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "1"}, {"GNU.sparse.name", "one"},
                    {"GNU.sparse.size", "3000"}, {"GNU.sparse.map", "1000,5,2000,3"}},
                   "GNUSparseFile.0/one", "abcdefgh") +
        pax_sparse({{"GNU.sparse.major", "0"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.size", "600"},
                    {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "500"}, {"GNU.sparse.numbytes", "2"}},
                   "zero", "xy");
    write_file("a.tar", kt::pad_to_blocks(archive + std::string(1024, '\0')));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file("x/one"), file_of({{1000, 5}, {2000, 3}}, 3000, "abcdefgh"));
    EXPECT_EQ(read_file("x/zero"), file_of({{500, 2}}, 600, "xy"));
    auto listed = kofer({"-tvf", "a.tar"});
    EXPECT_NE(listed.out.find(" 3000 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" 600 "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.code, 0);
}

// The real name of formats 0.1 and 1.0 is a name like any other: the same rules keep
// extraction inside its directory.
TEST_F(Sparse, RealNamesFollowTheNameRules) {
    fs::create_directory(path("x"));
    fs::create_directory(path("outside"));
    auto named = [](const std::string& name) {
        return pax_sparse({{"GNU.sparse.size", "1000"}, {"GNU.sparse.name", name}, {"GNU.sparse.map", "10,2"}},
                          "GNUSparseFile.0/made-up", "ab");
    };
    std::string archive = named("../outside/up") + named("/absolute") + kt::entry_records({.name = "after", .data = "ok"});
    write_file("a.tar", kt::pad_to_blocks(archive + std::string(1024, '\0')));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer: ../outside/up: name contains '..', not extracted\n"
                         "kofer: Removing leading `/' from member names\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    EXPECT_EQ(read_file("x/absolute"), std::string(10, '\0') + "ab" + std::string(988, '\0'));
    EXPECT_EQ(read_file("x/after"), "ok");
}

}  // namespace
