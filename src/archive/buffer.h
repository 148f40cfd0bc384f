// The archive buffer: the one block through which every record of the archive passes.
// Callers work on records in place; whole blocks are read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "archive/codec.h"
#include "archive/relay.h"

inline constexpr int record_size = 512;

// The largest data size an entry read from an archive may have: beyond it a size is
// taken for damage. Its records, and any count of bytes or records within an archive,
// fit a signed 64-bit number with room to spare.
inline constexpr std::int64_t largest_entry_size = std::int64_t(1) << 62;

// The records that hold `bytes` bytes of data (no sum that could overflow).
inline constexpr std::int64_t records_for(std::int64_t bytes) {
    return bytes / record_size + (bytes % record_size > 0 ? 1 : 0);
}

// Told of the archive's bytes as they pass: `bytes` of whole blocks read, written or passed
// over (checkpoints, totals, the progress line). None: nothing is told.
struct BlockWatch {
    void (*passed)(void* context, std::int64_t bytes, bool writing) = nullptr;
    void* context = nullptr;
};

// What the buffer is told of the run.
struct ArchiveSettings {
    const char* name = nullptr;  // the archive's file or device, "-" for the standard stream
    int blocking_factor = 20;    // records per block
    bool reblock = false;        // a short read is completed by further reads (-B)
    bool show_records = false;   // the buffer's own diagnostics are numbered (-D)
    // Writing: the compression of the stream written. Reading: the compression the archive must
    // have (none: whatever its first bytes show, or none).
    Compression compression = Compression::none;
    int compression_level = 0;   // writing: the level it is compressed at
    // The name is the default tape device's, given by neither -f nor TAPE: writing does
    // not make a file there when there is nothing (a missing tape is no file to fill).
    bool tape_default = false;
    bool verbose = false;        // -v: a library refusing threads is told
    // A program the archive passes through (-I): its standard input is what the buffer writes,
    // its output the archive; reading, it is run with "-d" between the archive and the buffer.
    const char* program = nullptr;
    BlockWatch watch;
    // Writing: the archive is made safe on its disk before it is closed (what it holds is about
    // to be removed from the disk).
    bool sync = false;
    // Opened to be read and then written in place from a record on (archive_write_from): the
    // operation's words for its refusals ("append to"); none for an ordinary open.
    const char* in_place = nullptr;
    bool in_place_creates = false;  // and made when nothing is there
    bool quiet = false;             // the first read's block size is not told (a read the user did not ask for)
};

struct Archive;
struct WriteBehind;

// Called after every block written (`last` false), and once more when the archive being
// written is closed (`last` true): chunked creation hands the archive on from here.
using BlockHook = void (*)(Archive& archive, void* context, bool last);

// One open archive and its block. Made by archive_open, passed by reference to whatever
// reads or writes records; it frees its block and closes what it opened when it goes.
//
// Bytes pass between the block and the archive's descriptor in exactly two places,
// archive_read and archive_write (buffer.cpp): a byte source or sink that transforms the
// archive (a codec) goes there, and nowhere else. The direct paths that move whole blocks
// inside the system (records_skip's seek, records_send, records_take, the read-ahead
// from a pipe) look at the descriptor itself: they apply only while `seekable`,
// `pipe_size > 0` or `regular` say so, and such a source or sink turns them off.
struct Archive {
    ArchiveSettings settings;
    std::size_t block_bytes = 0;     // blocking_factor records
    int handle = -1;                 // the open archive
    bool reading = false;            // open for reading, else for writing
    char* area_start = nullptr;      // the buffer: one block, or from a pipe room for some read ahead
    std::size_t area_size = 0;       // its size, whole blocks
    char* block_start = nullptr;     // the current block, within the area
    char* current_record = nullptr;  // next record to fill or read
    char* block_end = nullptr;       // just past the last valid record of the block
    std::int64_t records_before_block = 0;  // records in all blocks before this one
    int read_error_count = 0;        // failed reads in the current block read
    BlockHook block_hook = nullptr;  // called after every block written, and at the close
    void* hook_context = nullptr;    // handed to the hook
    bool first_read_pending = true;  // until the first successful read of the run
    bool read_stopped = false;       // a read ended inside a record: no block follows
    bool regular = false;            // the archive is a regular file
    dev_t dev = 0;                   // and then its device and serial number
    ino_t ino = 0;
    // A pipe or socket gives what has come so far: a read that ends inside a record is
    // completed by further reads, as -B asks of every archive.
    bool gathers = false;
    // Called before a read from such an archive when less than a block has come, a read that
    // may wait for its writer: a reader keeping work back for later hands it on first.
    void (*wait_hook)(void* context) = nullptr;
    void* wait_context = nullptr;
    bool seekable = false;           // a regular file: data may be passed by seeking
    std::int64_t pipe_size = 0;      // capacity of a pipe archive, whose whole blocks of data
                                     // may be moved into files by the system; none elsewhere
    Relay relay;                     // the pipe of those moves
    // Bytes of the next blocks already in the area: read ahead from a pipe, or given back by
    // a move into a file that stopped part way. None when the two are equal.
    char* ahead_start = nullptr;
    char* ahead_end = nullptr;
    std::int64_t offset = 0;         // file offset after the last read (seekable archives)
    std::int64_t length = 0;         // length of a seekable archive at open
    // A compressed archive: the stream the block passes through. The reading side finds the
    // format by the magic of the first block read.
    Compression compression = Compression::none;
    CodecSourceHandle source;
    CodecSinkHandle sink;
    bool codec_stopped = false;      // the source ended on damage or a failed read (reported)
    // Written in place over what were zeros from `undo_cut` on (bytes) up to `undo_length`: a
    // failed write puts those zeros back, leaving the archive as it was. None (-1) elsewhere.
    std::int64_t undo_cut = -1;
    std::int64_t undo_length = -1;
    bool cut_at_close = false;       // written in place, the file ends after its last block (a deletion)
    // A program between the archive and the buffer (-I): `handle` is then the pipe to or from
    // it, and `file` the archive's own handle, which the program reads or writes.
    CodecProgram program;
    int file = -1;
    bool identity_known = false;     // dev and ino are those of the archive's file
    WriteBehind* behind = nullptr;   // the thread that writes filled blocks, when one does

    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();
};

// Opens the archive named in `settings` (ends the program with exit code 3 when it cannot
// be opened). The counters of an archive opened again go on from where they were.
void archive_open(Archive& archive, const ArchiveSettings& settings, bool reading);
// Opens the file of an archive already open once more, for reading from its start, with
// a buffer and a position of its own (what is written in place is read from there).
void archive_open_again(Archive& archive, const Archive& open);
char* record_next(Archive& archive);     // current record, or none at the end of a read archive
char* block_limit(Archive& archive);     // end of the valid records of the block
void record_release(Archive& archive, const char* address);  // marks records up to the one holding address
void block_advance(Archive& archive);
void archive_write_end(Archive& archive);  // two zero records
void archive_close(Archive& archive);

// Skips `records` whole records of data (reading). Passes whole blocks with one seek
// on a seekable archive. Gives the number of records actually passed, less than asked
// only when the archive ended.
std::int64_t records_skip(Archive& archive, std::int64_t records);
// Copies `records` whole records of data from the archive straight into the open file
// `handle`, when the current block is used up: from a seekable archive the whole blocks it
// holds, from a pipe the whole blocks the pipe holds now. Gives the bytes copied: 0 when it
// does not apply; fewer than asked when the copy failed part way (errno set). The archive is
// left so that the next block read gives the block after the last one copied in full; the
// file keeps any bytes of a block copied in part.
std::int64_t records_send(Archive& archive, int handle, std::int64_t records);
// The writing counterpart: takes `records` records of file data from the open file
// `handle` straight into a regular archive file, in whole blocks of less than 64 KiB, when
// the buffer is at a block boundary (a filled block is written first). Gives the bytes taken, a whole
// number of blocks; 0 when it does not apply. The file is left just after them.
std::int64_t records_take(Archive& archive, int handle, std::int64_t records);

// The end-of-archive stop inside an entry's data (exit code 3).
[[noreturn]] void unexpected_eof(const Archive& archive);

// Whether reading stopped at a read that ended inside a record (reported then; the
// run ends with exit code 3 once the whole records before it have been handled).
bool archive_read_stopped(const Archive& archive);
// The handle of the archive's own file (the one a program reads or writes under -I).
inline int archive_file_handle(const Archive& archive) { return archive.file >= 0 ? archive.file : archive.handle; }
// Whether the file of that device and serial number is the open archive, a regular
// file (creation leaves it out: an archive must not take in itself).
bool archive_is_file(const Archive& archive, dev_t dev, ino_t ino);

// Asked three times an entry as its data is passed, so kept where it can be inlined.
inline std::int64_t current_record_number(const Archive& archive) {
    return archive.records_before_block + (archive.current_record - archive.block_start) / record_size;
}

// Reports a write of the archive's block that failed (`count` -1, errno `error`) or took only
// `count` bytes, and ends the run, as every failed write of a block does.
[[noreturn]] void archive_write_failed(Archive& archive, long count, int error);

// Closes the archive and frees the block, for a hook that reopens it with archive_open.
void archive_handoff_close(Archive& archive);
