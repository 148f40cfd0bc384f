// The archive buffer: the one block through which every record of the archive passes.
// Callers work on records in place; whole blocks are read and written.
#pragma once

#include <cstdint>

inline constexpr int record_size = 512;

void archive_open(bool reading);
char* record_next();             // current record, or none at the end of a read archive
char* block_limit();             // end of the valid records of the block
void record_release(const char* address);  // marks records up to the one holding address
void block_advance();
void record_save(char** slot);   // arms (or with none disarms) the saved-record slot
void archive_write_end();        // two zero records
void archive_close();

// Skips `records` whole records of data (reading). Passes whole blocks with one seek
// on a seekable archive. Gives the number of records actually passed, less than asked
// only when the archive ended.
std::int64_t records_skip(std::int64_t records);
// Copies `records` whole records of data from the archive straight into the open file
// `handle`, when the current block is used up: from a seekable archive the whole blocks it
// holds, from a pipe the whole blocks the pipe holds now. Gives the bytes copied: 0 when it
// does not apply; fewer than asked when the copy failed part way (errno set). The archive is
// left so that the next block read gives the block after the last one copied in full; the
// file keeps any bytes of a block copied in part.
std::int64_t records_send(int handle, std::int64_t records);
// The writing counterpart: takes `records` records of file data from the open file
// `handle` straight into a regular archive file, in whole blocks of less than 64 KiB, when
// the buffer is at a block boundary (a filled block is written first). Gives the bytes taken, a whole
// number of blocks; 0 when it does not apply. The file is left just after them.
std::int64_t records_take(int handle, std::int64_t records);

// Whether reading stopped at a read that ended inside a record (reported then; the
// run ends with exit code 3 once the whole records before it have been handled).
bool archive_read_stopped();

std::int64_t current_record_number();
std::int64_t saved_record_number();

// Used by the chunked hand-off, which closes and reopens the archive between chunks.
void archive_handoff_close();

void buffer_reset();  // back to the state at program start (tests and fuzzing)
