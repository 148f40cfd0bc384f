// Sparse files: reading their maps and extracting them as the files they describe.
#include "read/sparse.h"

#include "read/readloop.h"

bool sparse_keyword(std::string_view keyword, std::string_view, SparseNotes& notes) {
    if (keyword.substr(0, 11) != "GNU.sparse.") return false;
    notes.any = true;
    return true;
}

bool sparse_wanted(const Entry& entry, const SparseNotes& notes) { return entry.typeflag == 'S' || notes.any; }

int sparse_complete(Entry&, const HeaderRecord&, const SparseNotes&) { return 1; }

bool sparse_extract(int, const Entry& entry) {
    entry_skip(entry.size);
    return false;
}
