// The entries of an archive, one at a time: a header and the meta entries before it
// (long names, extended headers), made into one owned Entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/entry.h"
#include "archive/header.h"
#include "read/sparse.h"

struct Archive;
struct Report;

// The fields an extended header can set; unset ones leave the header's own.
struct Overrides {
    std::optional<std::string> path, linkpath, uname, gname;
    std::optional<std::int64_t> size, mtime, uid, gid;
    EntryAttributes attributes;  // taken only when `keep_attributes`
    long mtime_nanoseconds = 0;  // with mtime: the nanoseconds after its second
};

// Reads the entries of one archive. What the meta entries said waits here for the entry
// they describe; the data of an entry handed out is passed by the next fetch as far as
// its handler left it, so a handler takes what it uses and leaves the rest.
struct EntryReader {
    EntryReader(Archive& source, Report& run_report) : archive(source), report(run_report) {}
    Archive& archive;
    Report& report;                        // a malformed extended header is a failure
    Overrides global_records;              // from 'g' headers: every later entry
    bool global_seen = false;              // some 'g' header has been read
    Overrides local_records;               // from 'x' headers: the next entry
    std::optional<std::string> long_name;  // from 'L': the next entry's name
    std::optional<std::string> long_link;  // from 'K': its link name
    SparseNotes sparse_notes;              // sparse records for the next entry
    bool described_damaged = false;        // a meta entry failed: the entry it describes is passed
    bool pending = false;                  // some meta entry has been taken for the next entry
    std::string meta_data;                 // data of the meta entry being read
    HeaderRecord* zero_record = nullptr;   // the zero record last fetched, unreleased
    HeaderRecord sparse_header;            // copy of an old sparse header, whose map follows its name
    std::int64_t data_end = 0;             // the record just past the data of the entry handed out
    // The first record of the entry handed out: its own header's, or that of the first meta
    // entry for it alone (a global header before them stays with the entries after it).
    std::int64_t entry_start = 0;
    // The record just past the last one that held anything: an entry's data, or a damaged
    // record. Zero records read past under -i do not count.
    std::int64_t used_end = 0;
    bool ended_inside = false;             // the archive ended inside records a header promised
    bool posix_owner_names = false;        // take a POSIX ustar header's owner names on DOS too (to restore owners)
    bool keep_attributes = false;          // take the records of attributes (to restore them)
};

// Reads the next entry, once the rest of the last one's data has been passed (ending the
// program with "Unexpected EOF" when the archive ends inside it). valid: an entry, its
// header released and its data next in the archive (`entry.size` bytes). zero: a zero
// record, not released. damaged: a damaged record, released (or an entry that its meta
// entries make damaged, its data passed). end: the archive has ended.
Fetched entry_fetch(EntryReader& reader, Entry& entry);
// Releases the zero record that entry_fetch left in place (read past under -i).
void zero_record_release(EntryReader& reader);
