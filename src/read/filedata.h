// Moving an entry's data from the archive buffer into the file being extracted, shared
// by plain files and the stretches of sparse ones.
#pragma once

#include <cstdint>

struct Archive;
struct Entry;
struct Report;

// The entry's diagnostic prefix, `text` and the host's error report for `name`, with
// the error number that the failure left.
void failure_report(const Report& report, const char* text, const char* name);
// A name that a symbolic link on disk would lead out of the extraction directory (or
// that something else has taken): reported and counted.
void outside_report(Report& report, const char* name);

// Writes `length` bytes of the buffer into the file. A write that stores fewer bytes
// says nothing of why, so the rest is written once more, which completes it or fails
// with the cause (ENOSPC, EFBIG). False after a failure, which has been reported
// ("Tried to write ...", the host's error for `name`) and counted.
bool data_write(Report& report, int handle, const char* data, std::int64_t length, const char* name);
// The same, saying nothing: false with the bytes written and the error when it fails.
bool data_put(int handle, const char* data, std::int64_t length, std::int64_t& written, int& error);
// The report of such a failure: "Tried to write ...", the host's error for `name`; counted.
void short_write_report(Report& report, std::int64_t tried, std::int64_t written, int error, const char* name);

// Whole blocks of the next `length` bytes go into the file inside the system where the
// archive allows it (records_send). A copy that stops part way is undone to its last
// whole block, which is then written the ordinary way, so that a failure is met and
// reported by a plain write. `moved` is the bytes of whole blocks taken from the archive
// into the file. False when undoing fails: reported as a short write of that block,
// with the cause that stopped the copy, and counted.
bool data_send(Archive& archive, Report& report, int handle, std::int64_t length, const char* name, std::int64_t& moved);

// Where extraction stands in the entry's data. A stretch may end inside a record, and
// the next one begins right after it there.
struct DataCursor {
    std::int64_t partial = 0;  // bytes of the current record already taken
    std::int64_t position = 0; // offset of the file after the last byte written
    bool stream = false;       // the output is a stream: holes are written as zeros, never closed here
};

// Writes the next `length` bytes of the entry's data at the file's offset, straight from
// the block buffer, whole blocks inside the system where the archive allows it. False
// after a failure, which has been reported and counted; the handle is then closed (a
// stream's stays open).
bool stretch_write(Archive& archive, Report& report, int handle, const char* name, std::int64_t length,
                   DataCursor& cursor);

// Writes the data of a sparse entry into the open file `name`: each stretch at its
// offset, the holes left as holes, the file made its real size. The map must be valid.
// False after a failure, which has been reported and counted; the handle is then closed.
// On a `stream` (standard output under -O) the holes are written as zeros and the
// handle stays open.
bool sparse_extract(Archive& archive, Report& report, int handle, const Entry& entry, const char* name,
                    bool stream = false);
