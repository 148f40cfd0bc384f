// Sparse files on creation (-S): a file whose allocation falls short of its length by a
// block or more is asked where its data lies (SEEK_DATA, SEEK_HOLE), and only those
// stretches are stored, with a map of where each belongs. Every other file costs nothing
// beyond the test of its status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry.h"
#include "host/host.h"

// The stretches of data of a file with holes, each but the last a whole number of records
// long (so that they follow one another in the archive record by record), and the map's
// closing stretch of no length at the end of the file, as GNU tar writes it.
struct SparseLayout {
    std::vector<SparseChunk> map;
    std::int64_t stored = 0;  // the bytes of data the stretches hold
};

// Whether the file is worth asking: its allocation falls short of its length by a block.
bool sparse_candidate(const FileStatus& status);
// Finds the stretches of data of the open file of `size` bytes. False when the file turns
// out to have no hole, or the system cannot tell: it is then stored whole.
bool sparse_scan(int handle, std::int64_t size, SparseLayout& layout);

// The pax form (GNU's format 1.0), for an entry that has an extended header: its records
// (version, real name and size) added to `records`, the name its header takes in place of
// the real one, and the map that begins its data, a number a line, in whole records.
void sparse_pax_records(std::string_view name, std::int64_t real_size, std::string& records);
std::string sparse_pax_name(std::string_view name);
void sparse_pax_map(const SparseLayout& layout, std::string& text);
