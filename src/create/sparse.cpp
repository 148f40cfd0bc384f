// Finding the holes of a file, and the pax form of its map.
#include "create/sparse.h"

#include <cerrno>

#include "archive/buffer.h"
#include "create/pax.h"

namespace {

// The smallest hole most file systems make; a file short of fewer bytes has none.
constexpr std::int64_t sparse_slack = 4096;

std::int64_t record_floor(std::int64_t offset) { return offset / record_size * record_size; }

}  // namespace

bool sparse_candidate(const FileStatus& status) { return status.allocated + sparse_slack <= status.size; }

bool sparse_scan(int handle, std::int64_t size, SparseLayout& layout) {
    layout.map.clear();
    layout.stored = 0;
    for (std::int64_t at = 0; at < size;) {
        std::int64_t data = host_seek_data(handle, at);
        if (data < 0 && errno == ENXIO) break;  // holes to the end
        if (data < 0) return false;
        if (data >= size) break;
        std::int64_t hole = host_seek_hole(handle, data);
        if (hole < 0) return false;
        // The system gives block boundaries; a stretch that would end inside a record is
        // taken on to the record's end, so that the next one begins at a record.
        std::int64_t start = record_floor(data);
        std::int64_t end = hole >= size ? size : std::min(size, record_floor(hole + record_size - 1));
        if (!layout.map.empty() && start <= layout.map.back().offset + layout.map.back().length)
            layout.map.back().length = end - layout.map.back().offset;
        else
            layout.map.push_back({start, end - start});
        at = end;
    }
    for (const SparseChunk& stretch : layout.map) layout.stored += stretch.length;
    if (layout.stored == size) return false;
    layout.map.push_back({size, 0});
    return true;
}

void sparse_pax_records(std::string_view name, std::int64_t real_size, std::string& records) {
    pax_record_add(records, "GNU.sparse.major", "1");
    pax_record_add(records, "GNU.sparse.minor", "0");
    pax_record_add(records, "GNU.sparse.name", name);
    pax_record_add(records, "GNU.sparse.realsize", std::to_string(real_size));
}

std::string sparse_pax_name(std::string_view name) { return pax_stand_in_name(name, "GNUSparseFile.0"); }

void sparse_pax_map(const SparseLayout& layout, std::string& text) {
    text = std::to_string(layout.map.size()) + "\n";
    for (const SparseChunk& stretch : layout.map) {
        text += std::to_string(stretch.offset);
        text += '\n';
        text += std::to_string(stretch.length);
        text += '\n';
    }
}
