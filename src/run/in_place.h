// The operations that change an archive file in place: append (-r), update (-u),
// concatenate (-A) and delete (--delete). Each reads the archive's headers to its end,
// passing its data, before it writes anything, and refuses what cannot be written over in
// place: standard input and output, a pipe, a device that cannot seek back, a compressed
// archive, an archive that ends inside an entry.
#pragma once

#include <cstdint>

struct NamePlaces;
struct NameSource;
struct Options;
struct Removals;
struct Report;

// -r, and -u with `update`: the requested files go after the archive's last entry (under
// -u only those that are not in it or are newer than their last copy there), then a new
// end mark. A missing archive is made. With `places`, notes where the names were looked
// up (name_source.h); with `removals` (--remove-files), what went in whole (create.h).
void append_files(const Options& options, NameSource& names, Report& report, bool update,
                  NamePlaces* places = nullptr, Removals* removals = nullptr);
// -A: the entries of the archives named go after the archive's last entry, each without its
// end mark and damaged records.
void concatenate_archives(const Options& options, NameSource& names, Report& report);
// --delete: the entries of the requested names are taken out; the entries after them are
// copied down over them, and the archive ends after its new end mark.
void delete_members(const Options& options, NameSource& names, Report& report);
