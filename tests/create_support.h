// Helpers for the creation tests: reading back the archives kofer writes, and
// snapshots of directory trees to compare what peers extract with what was archived.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kt {

// One entry of an archive as its header record and data give it.
struct Member {
    std::string name;
    char type = 0;
    unsigned mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::string linkname;
    std::string data;           // the size's worth of data records
    std::string tail;           // the rest of the last data record
    bool checksum_ok = false;
    std::string magic;          // the 8 bytes at offset 257
    std::string uname, gname;   // the owner names of the header (up to their first NUL)
    std::int64_t devmajor = 0, devminor = 0;
    bool long_name = false;     // the name came from a long-name ('L') entry before the header
    bool long_link = false;     // the link name from a 'K' entry
};

// The entries up to the first zero record, with the names of long-name entries ('L',
// 'K') given to the entry after them and base-256 numbers read. Stops (and adds a test
// failure) at a record that is neither a valid header nor the end.
std::vector<Member> members_of(const std::string& archive);
std::vector<std::string> member_names(const std::vector<Member>& members);

// What a tree holds, keyed by the path relative to its root ("" is left out).
struct Node {
    char kind = 0;              // 'f' regular file, 'd' directory, 'o' other
    unsigned mode = 0;          // permission bits
    std::int64_t mtime = 0;
    std::string data;           // for regular files
    ino_t ino = 0;
    nlink_t nlink = 0;
};
using Tree = std::map<std::string, Node>;
// With `lower`, the paths are given with A-Z turned into a-z, as kofer archives them.
Tree snapshot(const std::filesystem::path& root, bool lower = false);

// A tree as lines in path order: "name/" for a directory, "name content" for a file,
// a content longer than `longest` given by its size ("N bytes").
std::vector<std::string> tree_lines(const std::filesystem::path& root, std::size_t longest);

void set_mtime(const std::filesystem::path& path, std::int64_t seconds);
void make_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode, std::int64_t mtime);
std::string random_bytes(std::size_t count, unsigned seed);
// Bytes drawn from the values whose presence map, in every bzip2 block's header, spells magics
// by chance, one after the other: 'b' the block's, 'e' the stream end's (at most five). No value
// runs four times, which would bring in run lengths of other values.
std::string spelling_bzip2_magic(std::string_view magics, std::size_t size);
// Where the 48-bit `magic` begins in `bytes`, in bits (bzip2's block magic by default).
std::vector<std::uint64_t> bzip2_magics(const std::string& bytes, std::uint64_t magic = 0x314159265359);

// Whether every entry lies inside the directory entries before it, each subtree in one
// run: the order of a depth-first walk.
bool depth_first(const std::vector<std::string>& names);

// Whether the trees below `first` and `second` are the same (only the names `tops` below
// them, when given); the differences otherwise. With `owners` the owners are compared and
// every permission bit (as root restores them), else the bits less set-user-ID and
// set-group-ID; with `nanoseconds` the times to the nanosecond. The comparing script is
// written into `scratch`.
// `made_from` (nanoseconds since 1970), when given: the times from it on, set by the runs
// that made the trees rather than archived, count as one. With `attributes` the extended
// attributes are compared too.
::testing::AssertionResult same_tree(const std::filesystem::path& scratch, const std::filesystem::path& first,
                                     const std::filesystem::path& second, bool owners,
                                     const std::vector<std::string>& tops = {}, bool nanoseconds = false,
                                     std::int64_t made_from = 0, bool attributes = false);

// The time now, in nanoseconds since 1970, as the file system stamps it: later than every
// change made before the call.
std::int64_t clock_now_ns();
// An extraction done (`first`, kofer `args` run in `dir`/`x`, started at `first_started`) is
// done again with the workers forced many (KOFER_THREADS=16) in a fresh `x` of the same bits,
// and must give the same standard output, standard error, exit code and tree: names, kinds,
// bits, bytes, links, times to the nanosecond (but for those the runs set), and with `owners`
// owners. The first run's tree is removed; the second one stays in `x`.
::testing::AssertionResult same_with_workers(const std::filesystem::path& dir, const std::string& x,
                                             const RunResult& first, std::int64_t first_started,
                                             const std::vector<std::string>& args, RunOptions options, bool owners);

// A python3 script that builds, below its argument and as root, the tree of a system backup:
// every kind of mode a system holds (set-id bits, FIFOs and devices of odd modes, owners known
// and unknown, a hard link to a set-id file, a symbolic link, times to the nanosecond).
extern const char* const system_tree_script;

}  // namespace kt
