// The archive buffer: the one block through which every record of the archive passes.
// Callers work on records in place; whole blocks are read and written.
#pragma once

#include <cstdint>
#include <sys/types.h>

inline constexpr int record_size = 512;

// The largest data size an entry read from an archive may have: beyond it a size is
// taken for damage. Its records, and any count of bytes or records within an archive,
// fit a signed 64-bit number with room to spare.
inline constexpr std::int64_t largest_entry_size = std::int64_t(1) << 62;

// The records that hold `bytes` bytes of data (no sum that could overflow).
inline constexpr std::int64_t records_for(std::int64_t bytes) {
    return bytes / record_size + (bytes % record_size > 0 ? 1 : 0);
}

void archive_open(bool reading);
char* record_next();             // current record, or none at the end of a read archive
char* block_limit();             // end of the valid records of the block
void record_release(const char* address);  // marks records up to the one holding address
void block_advance();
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
// Whether the file of that device and serial number is the open archive, a regular
// file (creation leaves it out: an archive must not take in itself).
bool archive_is_file(dev_t dev, ino_t ino);

std::int64_t current_record_number();

// Called after every block written (`last` false), and once more when the archive being
// written is closed (`last` true): chunked creation hands the archive on from here.
using BlockHook = void (*)(bool last);
void archive_set_block_hook(BlockHook hook);
// Closes the archive and frees the block, for a hook that reopens it with archive_open.
void archive_handoff_close();

void buffer_reset();  // back to the state at program start (tests and fuzzing)
