// Sparse files: the maps of the old sparse header ('S') and of the sparse records of
// extended headers, read with the entry they describe (their data is written by
// sparse_extract, filedata.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/entry.h"
#include "archive/header.h"

struct Archive;
struct Report;

// What the extended headers before an entry said about its sparse form.
struct SparseNotes {
    bool any = false;               // some sparse record was seen
    int major = -1, minor = -1;     // format version, when given
    std::int64_t real_size = -1;    // the file's own size, when given
    std::int64_t numblocks = -1;    // number of stretches, when given
    std::string name;               // the file's real name, when given
    std::vector<SparseChunk> map;   // stretches given in the records (formats 0.0, 0.1), as stretch_add keeps them
    std::int64_t stretches = 0;     // how many the records gave
    bool map_refused = false;       // one of them was out of order, or too many
    std::int64_t pending_offset = -1; // format 0.0: an offset waiting for its length
    bool bad = false;               // a sparse record could not be read
};

// Takes an extended-header record if it is one of the sparse keywords: true then. A
// value that cannot be read sets `bad`.
bool sparse_keyword(std::string_view keyword, std::string_view value, SparseNotes& notes);

// Completes a sparse entry after its header has been decoded and released: the old
// sparse header's map (and its extension records, which follow the header), or the map
// that format 1.0 keeps at the start of the data (taken, and `size` reduced by it), and
// the real name and size. `header` is a copy of the entry's header record. False when
// the archive ended inside the map records. A map that cannot be read sets
// `sparse_map_bad`; `size` is then what is left of the data.
bool sparse_complete(Archive& archive, Entry& entry, const HeaderRecord& header, SparseNotes& notes);

// Adds a stretch to a map being read, its stretches in order, each taking its length off
// `data_left`, the data the entry may still hold. A stretch that goes on where the last
// one ends joins it, and an empty one (where the map ends) gives way to the next, so that
// the map holds no more than the entry can. False, the map left as it was, for a stretch
// out of order, beyond `data_left` or 64 bits, or past a map of 2,097,152 stretches.
bool stretch_add(std::vector<SparseChunk>& map, SparseChunk stretch, std::int64_t& data_left);

// Whether the entry is to be completed by sparse_complete.
bool sparse_wanted(const Entry& entry, const SparseNotes& notes);

// Whether a sparse entry's map describes its data: stretches in increasing order, none
// past the real size, their lengths adding up to the data the entry holds.
bool sparse_map_valid(const Entry& entry);
// Refuses an entry whose map is not valid: reported and counted.
void sparse_map_refuse(Report& report, const Entry& entry);
