// Sparse files: reading their maps.
// Such a file is stored as the stretches of it that hold data, one right after the
// other, with a map of where each belongs; the rest of the file is holes. The old
// sparse header ('S') carries the map in the header and in extension records after it;
// extended headers carry it in GNU.sparse records (formats 0.0 and 0.1), or announce
// it at the start of the data (format 1.0).
#include "read/sparse.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "run/state.h"

namespace {

constexpr std::string_view sparse_prefix = "GNU.sparse.";
// Longest decimal number of a 1.0 map: eighteen digits always fit in 64 bits.
constexpr int map_number_digits = 18;
// The most stretches a map may hold once those that touch are one: 32 MiB of them. A map
// of more describes no file anyone has made; it is refused rather than held.
constexpr std::size_t most_stretches = std::size_t(1) << 21;

// A decimal number of a sparse record: digits only, within 64 bits.
bool decimal_number(std::string_view text, std::int64_t& value) {
    std::uint64_t parsed = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (error != std::errc{} || stop != end || parsed > std::uint64_t(INT64_MAX)) return false;
    value = std::int64_t(parsed);
    return true;
}

bool version_number(std::string_view text, int& value) {
    std::int64_t parsed = 0;
    if (!decimal_number(text, parsed) || parsed > 1000) return false;
    value = int(parsed);
    return true;
}

}  // namespace

bool stretch_add(std::vector<SparseChunk>& map, SparseChunk stretch, std::int64_t& data_left) {
    if (stretch.offset < 0 || stretch.length < 0 || stretch.length > INT64_MAX - stretch.offset ||
        stretch.length > data_left)
        return false;
    if (!map.empty()) {
        SparseChunk& last = map.back();
        std::int64_t end = last.offset + last.length;
        if (stretch.offset < end) return false;
        // An empty stretch only marks where the map ends, and only the last one can: it
        // gives way to the stretch after it. One that goes on where the last ends is
        // part of it, as its data goes on in the archive.
        if (last.length == 0 || stretch.offset == end) {
            if (last.length == 0) last = stretch; else last.length += stretch.length;
            data_left -= stretch.length;
            return true;
        }
    }
    if (map.size() == most_stretches) return false;
    map.push_back(stretch);
    data_left -= stretch.length;
    return true;
}

namespace {

// A stretch given in the records of formats 0.0 and 0.1, whose data size is known only
// with the entry: its order and the cap are checked as it comes, the data once the entry
// is. A map that fails them is damaged, though its records were read.
void notes_stretch_add(SparseNotes& notes, SparseChunk stretch) {
    ++notes.stretches;
    std::int64_t unbounded = INT64_MAX;
    if (!notes.map_refused && !stretch_add(notes.map, stretch, unbounded)) notes.map_refused = true;
}

// Format 0.1: "offset,length,offset,length,...".
bool map_text_read(std::string_view text, SparseNotes& notes) {
    if (text.empty()) return true;
    std::int64_t pair[2];
    int filled = 0;
    for (;;) {
        std::size_t comma = text.find(',');
        if (!decimal_number(text.substr(0, comma), pair[filled])) return false;
        if (++filled == 2) {
            notes_stretch_add(notes, {pair[0], pair[1]});
            filled = 0;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filled == 0;
}

// Takes the slots of an old sparse map up to the first empty one, which ends the map.
// False once the map has ended.
template <std::size_t N>
bool slots_read(const char (&slots)[N][2][12], Entry& entry, std::int64_t& data_left) {
    for (const auto& slot : slots) {
        if (slot[0][0] == '\0') return false;
        SparseChunk chunk;
        if (!number_decode(slot[0], chunk.offset) || !number_decode(slot[1], chunk.length) ||
            !stretch_add(entry.sparse_map, chunk, data_left)) {
            entry.sparse_map_bad = true;
            return false;
        }
    }
    return true;
}

// The old sparse header: four slots in the header, 21 in each extension record that
// follows it while `isextended` is set (they are not counted in the size), and the real
// size.
bool old_map_read(Archive& archive, Entry& entry, const HeaderRecord& header) {
    GnuSparseHeader sparse;
    std::memcpy(&sparse, &header, sizeof sparse);
    std::int64_t data_left = entry.size;
    bool open = slots_read(sparse.sparse, entry, data_left);
    for (bool extended = sparse.isextended != 0; extended;) {
        char* record = record_next(archive);
        if (!record) return false;
        const auto* extension = reinterpret_cast<const GnuSparseExtension*>(record);
        if (open) open = slots_read(extension->sparse, entry, data_left);
        extended = extension->isextended != 0;
        record_release(archive, record);
    }
    if (!number_decode(sparse.realsize, entry.real_size)) {
        entry.sparse_map_bad = true;
        entry.real_size = entry.size;
    }
    return true;
}

// Reads the numbers of a 1.0 map, record by record, from the start of the data: the
// count of stretches, then offset and length of each, every number ended by a newline,
// the last record padded. Lines that begin with '#' before the count are comments (some
// writers name the format so). The records read are taken off the entry's size.
struct DataMap {
    std::int64_t wanted = -1;  // numbers in the map, once the count is known
    std::int64_t seen = 0;     // numbers read
    std::int64_t value = 0;    // the number being read
    std::int64_t offset = 0;   // the offset of the stretch whose length is being read
    std::int64_t data_left = 0; // the data its stretches may still take
    int digits = 0;
    bool comment = false;      // inside a comment line
    bool bad = false;
};

// One byte of the map text.
void map_byte(char c, DataMap& map, Entry& entry) {
    if (map.comment) {
        map.comment = c != '\n';
        return;
    }
    if (c == '#' && map.seen == 0 && map.digits == 0) {
        map.comment = true;
        return;
    }
    if (c >= '0' && c <= '9') {
        if (++map.digits > map_number_digits) {
            map.bad = true;
            return;
        }
        map.value = map.value * 10 + (c - '0');
        return;
    }
    if (c != '\n' || map.digits == 0) {
        map.bad = true;
        return;
    }
    if (map.seen == 0) {
        map.wanted = 1 + 2 * map.value;
    } else if (map.seen % 2 == 1) {
        map.offset = map.value;
    } else if (!stretch_add(entry.sparse_map, {map.offset, map.value}, map.data_left)) {
        map.bad = true;
        return;
    }
    ++map.seen;
    map.value = 0;
    map.digits = 0;
}

bool data_map_read(Archive& archive, Entry& entry) {
    DataMap map;
    map.data_left = entry.size;
    while (!map.bad && (map.wanted < 0 || map.seen < map.wanted)) {
        // The map lies within the data, in whole records.
        if (entry.size < record_size) {
            map.bad = true;
            break;
        }
        char* record = record_next(archive);
        if (!record) return false;
        for (int i = 0; i < record_size && !map.bad && (map.wanted < 0 || map.seen < map.wanted); ++i)
            map_byte(record[i], map, entry);
        record_release(archive, record);
        entry.size -= record_size;
    }
    if (map.bad) entry.sparse_map_bad = true;
    return true;
}

// The records of formats 0.0 and 0.1 give the whole map.
void notes_map_take(Entry& entry, SparseNotes& notes) {
    entry.sparse_map = std::move(notes.map);
    bool counted = notes.numblocks < 0 || notes.numblocks == notes.stretches;
    if (notes.bad || notes.map_refused || notes.pending_offset >= 0 || !counted) entry.sparse_map_bad = true;
}

// Where the map ends: the real size when the archive does not give it. -1 when the last
// stretch ends past what a 64-bit offset can say.
std::int64_t map_end(const Entry& entry) {
    if (entry.sparse_map.empty()) return entry.size;
    const SparseChunk& last = entry.sparse_map.back();
    if (last.offset < 0 || last.length < 0 || last.length > INT64_MAX - last.offset) return -1;
    return last.offset + last.length;
}

bool notes_complete(Archive& archive, Entry& entry, SparseNotes& notes) {
    if (!notes.name.empty()) entry.name = notes.name;
    entry.sparse_map.clear();
    entry.sparse_map_bad = false;
    // Formats 0.0 and 0.1, with or without their version written out, give the map in
    // the records; 1.0 at the start of the data.
    if (notes.major <= 0 && notes.minor <= 1) {
        notes_map_take(entry, notes);
    } else if (notes.major == 1 && notes.minor <= 0) {
        if (!data_map_read(archive, entry)) return false;
    } else {
        entry.sparse_map_bad = true;  // a version whose layout is not known here
    }
    if (notes.real_size >= 0) {
        entry.real_size = notes.real_size;
    } else if (!entry.sparse_map_bad) {
        std::int64_t end = map_end(entry);
        if (end >= 0) entry.real_size = end; else entry.sparse_map_bad = true;
    }
    return true;
}

}  // namespace

bool sparse_keyword(std::string_view keyword, std::string_view value, SparseNotes& notes) {
    if (!keyword.starts_with(sparse_prefix)) return false;
    keyword.remove_prefix(sparse_prefix.size());
    bool read = true;
    if (keyword == "name") {
        notes.name.assign(value.substr(0, value.find('\0')));
    } else if (keyword == "major") {
        read = version_number(value, notes.major);
    } else if (keyword == "minor") {
        read = version_number(value, notes.minor);
    } else if (keyword == "size" || keyword == "realsize") {
        read = decimal_number(value, notes.real_size);
    } else if (keyword == "numblocks") {
        read = decimal_number(value, notes.numblocks);
    } else if (keyword == "offset") {
        // Format 0.0 repeats offset and length, in order, for each stretch.
        read = notes.pending_offset < 0 && decimal_number(value, notes.pending_offset);
    } else if (keyword == "numbytes") {
        std::int64_t length = 0;
        read = notes.pending_offset >= 0 && decimal_number(value, length);
        if (read) notes_stretch_add(notes, {notes.pending_offset, length});
        notes.pending_offset = -1;
    } else if (keyword == "map") {
        read = map_text_read(value, notes);
    } else {
        return true;  // a sparse keyword of no concern here
    }
    notes.any = true;
    if (!read) notes.bad = true;
    return true;
}

bool sparse_wanted(const Entry& entry, const SparseNotes& notes) {
    return entry.typeflag == 'S' || (notes.any && !entry_carries_no_data(entry));
}

bool sparse_complete(Archive& archive, Entry& entry, const HeaderRecord& header, SparseNotes& notes) {
    entry.sparse = true;
    // The extension records of an old sparse header follow it whatever else is said.
    if (entry.typeflag == 'S' && !old_map_read(archive, entry, header)) return false;
    if (notes.any) return notes_complete(archive, entry, notes);
    return true;
}

bool sparse_map_valid(const Entry& entry) {
    if (entry.sparse_map_bad || entry.real_size < 0) return false;
    std::int64_t end = 0, data = 0;
    for (const SparseChunk& stretch : entry.sparse_map) {
        if (stretch.offset < end || stretch.length < 0 || stretch.length > entry.real_size - stretch.offset)
            return false;
        end = stretch.offset + stretch.length;
        data += stretch.length;  // stretches within the real size, apart: no overflow
    }
    return data == entry.size;
}

void sparse_map_refuse(Report& report, const Entry& entry) {
    std::string room;
    diagnostic_prefix(report);
    std::fprintf(stderr, "%s: sparse map is damaged, not extracted\n", host_shown(entry.name.c_str(), room));
    note_failure(report);
}
