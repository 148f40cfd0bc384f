// Writing an archive in place: an archive opened to be read (ArchiveSettings::in_place) is
// turned into one written from a given record on, its records copied from another, and its
// file ended where the writing ends.
#pragma once

#include <cstdint>

#include "host/host.h"

struct Archive;

// Ends the run with "kofer: cannot VERB WHAT" (exit_refused) before anything is written.
[[noreturn]] void in_place_refuse(const char* verb, const char* what);
// What of such a kind cannot be read again from where it is written ("a pipe"); none
// for a regular file or a disk.
const char* in_place_unfit(FileKind kind);
// Refuses the archive just opened in place when its handle is unfit.
void in_place_check(const Archive& archive);

// Turns an archive opened in place and read up to `record` or beyond into one written from
// `record` on: the file is set on the boundary of the block that holds it (the blocking
// factor's), and the records of that block before it are read back, so that the block is
// written whole with them. Ends the run with exit_archive when they cannot be read.
void archive_write_from(Archive& archive, std::int64_t record);
// Marks what follows `record` in the file as zeros that a failed write puts back (see
// archive_undo): what is written there then leaves the archive as it was should it fail.
void archive_undo_from(Archive& archive, std::int64_t record);
// After a failed write in place over zeros: the file is cut back and its zeros put back.
void archive_undo(Archive& archive);
// The file ends after the last block written in place (archive_close does it when
// `cut_at_close` is set).
void archive_cut(Archive& archive);

// Copies `records` records from the archive being read to the one being written, block by
// block through both buffers. Ends the run with "Unexpected EOF" when `from` ends first.
void records_copy(Archive& from, Archive& to, std::int64_t records);
