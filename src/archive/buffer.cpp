// The archive buffer. One block of blocking_factor records; one host read or write
// per block; records are filled and consumed in place.
#include "archive/buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/message.h"
#include "host/host.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

int archive_handle = -1;         // the open archive
bool archive_reading = false;    // open for reading, else for writing
char* area_start = nullptr;      // the buffer: one block, or from a pipe room for some read ahead
std::size_t area_size = 0;       // its size, whole blocks
char* block_start = nullptr;     // the current block, within the area
char* current_record = nullptr;  // next record to fill or read
char* block_end = nullptr;       // just past the last valid record of the block
std::int64_t records_before_block = 0;  // records in all blocks before this one
int read_error_count = 0;        // failed reads in the current block read
BlockHook block_hook = nullptr;  // called after every block written, and at the close
bool first_read_pending = true;  // until the first successful read of the run
bool read_stopped = false;       // a read ended inside a record: no block follows
bool archive_regular = false;    // the archive is a regular file
dev_t archive_dev = 0;           // and then its device and serial number
ino_t archive_ino = 0;
bool archive_seekable = false;   // a regular file: data may be passed by seeking
std::int64_t archive_pipe_size = 0;  // capacity of a pipe archive, whose whole blocks of data
                                     // may be moved into files by the system; none elsewhere
// The program's own pipe through which data moves from the archive pipe into a file, so that
// the archive's writer can go on filling its pipe while the file is written.
int relay_read = -1, relay_write = -1;
std::int64_t relay_size = 0;     // its capacity
std::int64_t relay_held = 0;     // bytes in it, taken from the archive but not written: they come next
// Bytes of the next blocks already in the area: read ahead from a pipe, or given back by a move
// into a file that stopped part way (see take_back). None when the two are equal.
char* ahead_start = nullptr;
char* ahead_end = nullptr;
std::int64_t archive_offset = 0; // file offset after the last read (seekable archives)
std::int64_t archive_length = 0; // length of a seekable archive at open

// Read ahead from a pipe at most this much: as much as a pipe holds when widened.
constexpr std::size_t largest_read_ahead = 1 << 20;
constexpr std::size_t page_size = 4096;

bool standard_stream() { return std::strcmp(options.archive_name, "-") == 0; }

[[noreturn]] void abnormal_termination() {
    host_diag("Abnormal program termination\n");
    host_exit(exit_archive);
}

void read_failure() {
    message_prefix(stderr, program_name, false);
    std::fputs("Read error on ", stderr);
    host_error_report(options.archive_name);
    if (records_before_block == 0) host_exit(exit_archive);
    if (read_error_count++ > 10) {
        message_prefix(stderr, program_name, false);
        std::fputs("Too many errors, quitting.\n", stderr);
        host_exit(exit_archive);
    }
}

ssize_t read_retrying(char* into, std::size_t count) {
    ssize_t n;
    while ((n = host_read(archive_handle, into, count)) < 0) read_failure();
    archive_offset += n;
    return n;
}

// Takes up to `count` of the bytes waiting in the relay (see records_splice).
std::size_t take_relayed(char* into, std::size_t count) {
    count = std::size_t(std::min<std::int64_t>(std::int64_t(count), relay_held));
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = host_read(relay_read, into + got, count - got);
        if (n <= 0) abnormal_termination();  // the program's own pipe holds them
        got += std::size_t(n);
    }
    relay_held -= std::int64_t(got);
    return got;
}

// After a read that ended inside a record: the whole records before it are still
// handed out, so no intact entry is lost; reading stops at the next block read.
void keep_whole_records(std::size_t have) {
    block_end = block_start + (have - have % record_size);
    read_stopped = true;
}

// The read of a block into the start of the area. From a pipe that holds several whole blocks,
// as many as the area has room for, in one read: each counts as the full block read it stands
// for, and the blocks after the first wait in the area. Gives the count of this block's read.
ssize_t read_blocks() {
    std::size_t block_bytes = options.block_size;
    // The first read of the run is one block, whose size is reported.
    std::size_t blocks = first_read_pending ? 1 : area_size / block_bytes;
    if (blocks > 1) blocks = std::min(blocks, std::size_t(host_pipe_ready(archive_handle)) / block_bytes);
    if (blocks < 2) return read_retrying(block_start, block_bytes);
    ssize_t n = read_retrying(block_start, blocks * block_bytes);
    if (n <= ssize_t(block_bytes)) return n;
    ahead_start = block_start + block_bytes;
    ahead_end = block_start + n;
    return ssize_t(block_bytes);
}

void block_read() {
    if (read_stopped) host_exit(exit_archive);
    read_error_count = 0;
    // What is in already comes first: bytes in the area, then bytes in the relay. With them the
    // read counts as the one read it stands for.
    std::size_t block_bytes = options.block_size;
    std::size_t given = std::size_t(std::min<std::ptrdiff_t>(ahead_end - ahead_start, std::ptrdiff_t(block_bytes)));
    block_start = current_record = given > 0 ? ahead_start : area_start;
    ahead_start += given;
    given += take_relayed(block_start + given, block_bytes - given);
    ssize_t n = ssize_t(given);
    if (given == 0)
        n = read_blocks();
    else if (given < block_bytes)
        n += read_retrying(block_start + given, block_bytes - given);
    if (first_read_pending) {
        first_read_pending = false;
        if (n != record_size) host_diag("kofer: blocksize = %d\n", int(n / record_size));
    }
    std::size_t have = std::size_t(n);
    std::size_t missing = options.block_size - have;
    while (missing % record_size != 0) {
        if (!options.opt_reblock) {
            message_prefix(stderr, program_name, false);
            std::fprintf(stderr, "%s: read %d bytes, strange...\n", options.archive_name, int(n));
            keep_whole_records(have);
            return;
        }
        ssize_t more = read_retrying(block_start + have, missing);
        if (more == 0) {
            message_prefix(stderr, program_name, false);
            std::fprintf(stderr, "%s: eof not on block boundary, strange...\n", options.archive_name);
            keep_whole_records(have);
            return;
        }
        have += std::size_t(more);
        missing -= std::size_t(more);
    }
    block_end = block_start + have;
}

void block_write() {
    ssize_t n = host_write(archive_handle, block_start, options.block_size);
    if (n != ssize_t(options.block_size)) {
        if (n < 0)
            host_error_report(options.archive_name);
        else
            host_diag("kofer: %s: write failed, short %d bytes\n", options.archive_name,
                      int(options.block_size - std::size_t(n)));
        host_exit(exit_archive);
    }
    if (block_hook) block_hook(false);
}

}  // namespace

void archive_open(bool reading) {
    if (standard_stream()) {
        archive_handle = reading ? 0 : 1;
    } else {
        archive_handle = reading ? host_open_read(options.archive_name)
                                 : host_create_archive(options.archive_name);
        if (archive_handle < 0) {
            host_error_report(options.archive_name);
            host_exit(exit_archive);
        }
    }
    // This host translates no byte of any file or device, so the archive needs no switch
    // to binary or raw mode.

    archive_reading = reading;
    archive_regular = host_file_identity(archive_handle, archive_dev, archive_ino);
    archive_pipe_size = reading && !archive_regular ? host_widen_pipe(archive_handle) : -1;
    // From a pipe, room for the blocks it may hold, to read several of them at a time.
    area_size = options.block_size;
    if (archive_pipe_size > 0) {
        std::size_t room = std::min(std::size_t(archive_pipe_size), largest_read_ahead);
        area_size *= std::max<std::size_t>(1, room / options.block_size);
    }
    // The area starts at a page, so that the system's copies between it and the pages of
    // files need not shift the bytes.
    std::free(area_start);
    std::size_t pages = (area_size + page_size - 1) / page_size;
    area_start = static_cast<char*>(std::aligned_alloc(page_size, pages * page_size));
    if (!area_start) out_of_core();
    std::memset(area_start, 0, area_size);
    block_start = current_record = area_start;
    block_end = block_start + options.block_size;
    ahead_start = ahead_end = area_start;
    if (reading) {
        // Extraction must not rewrite the archive it reads, should it hold its own name.
        host_guard_file(archive_handle);
        archive_seekable = archive_regular;
        if (archive_seekable) {
            archive_offset = host_skip(archive_handle, 0);
            archive_length = host_file_length(archive_handle);
            if (archive_offset < 0 || archive_length < 0) archive_seekable = false;
        }
        block_end = block_start;
        block_advance();
    }
}

char* record_next() {
    if (current_record == block_end) {
        block_advance();
        if (current_record == block_end) return nullptr;
    }
    return current_record;
}

char* block_limit() { return block_end; }

void record_release(const char* address) {
    while (address >= current_record) current_record += record_size;
    if (current_record > block_end) abnormal_termination();
}

void block_advance() {
    records_before_block += (block_end - block_start) / record_size;
    if (archive_reading) {
        block_read();
        return;
    }
    current_record = block_start;
    block_end = block_start + options.block_size;
    block_write();
}

namespace {

// How many of the whole blocks in `records` can be passed without reading them: the
// archive is a regular file, the current full block is used up (so its file offset is a
// block boundary), and the file really holds them. 0 when none.
std::int64_t blocks_passable(std::int64_t records) {
    bool full_block = block_end - block_start == std::ptrdiff_t(options.block_size);
    if (!archive_seekable || !full_block || current_record != block_end) return 0;
    std::int64_t blocks = records / options.blocking_factor;
    return std::min(blocks, (archive_length - archive_offset) / std::int64_t(options.block_size));
}

// Counts `blocks` blocks passed after the current one, leaving an empty block, so that
// record numbers go on as if they had been read.
void blocks_passed(std::int64_t blocks) {
    archive_offset += blocks * std::int64_t(options.block_size);
    records_before_block += (block_end - block_start) / record_size + blocks * options.blocking_factor;
    current_record = block_end = block_start;
}

}  // namespace

std::int64_t records_skip(std::int64_t records) {
    std::int64_t passed = 0;
    while (records > 0) {
        std::int64_t in_block = (block_end - current_record) / record_size;
        if (records <= in_block) {
            current_record += records * record_size;
            return passed + records;
        }
        current_record = block_end;
        records -= in_block;
        passed += in_block;
        // Whole blocks the archive holds are passed with one seek; the rest is read, so
        // an archive that ends inside the stretch meets its end as a read would.
        std::int64_t blocks = blocks_passable(records);
        if (blocks > 0 && host_skip(archive_handle, blocks * std::int64_t(options.block_size)) >= 0) {
            blocks_passed(blocks);
            records -= blocks * options.blocking_factor;
            passed += blocks * options.blocking_factor;
            if (records == 0) return passed;
        }
        if (!record_next()) return passed;
    }
    return passed;
}

namespace {

// A move that stopped inside a block wrote part of that block: those bytes are read back from
// the file into the buffer, and the next block read completes the block, so that it is written
// the ordinary way and that write meets whatever stopped the move, as it would with the block
// read from any archive.
void take_back(int handle, std::int64_t part) {
    if (host_read_back(handle, area_start, part) != 0) {
        message_prefix(stderr, program_name, false);
        std::fputs("Read error on ", stderr);
        host_error_report(options.archive_name);
        host_exit(exit_archive);
    }
    ahead_start = area_start;
    ahead_end = area_start + part;
}

bool relay_open() {
    if (relay_read < 0) relay_size = host_make_pipe(relay_read, relay_write);
    return relay_size > 0;
}

// From a pipe: the whole blocks of `records` that the pipe holds go into the file inside the
// system, as long as it holds some, each counted as the full block read it stands for. A read
// of bytes the pipe holds gives them all, so no such read is short or "strange": those rules
// meet only the blocks read the ordinary way, which is how every block is read that the pipe
// does not yet hold in full. Bytes taken from the pipe but not written wait in the relay for
// the next block reads.
std::int64_t records_splice(int handle, std::int64_t records) {
    bool in_order = ahead_start == ahead_end && relay_held == 0;  // nothing taken from the pipe waits
    if (read_stopped || !in_order || current_record != block_end) return 0;
    std::int64_t block_bytes = options.block_size;
    std::int64_t blocks = records / options.blocking_factor;
    if (blocks == 0 || !relay_open() || !host_readable_back(handle)) return 0;
    std::int64_t most = std::min(archive_pipe_size, relay_size) / block_bytes;
    std::int64_t moved = 0;
    while (blocks > 0) {
        std::int64_t ready = std::min({blocks, most, host_pipe_ready(archive_handle) / block_bytes});
        if (ready == 0) break;
        relay_held = host_splice(relay_write, archive_handle, ready * block_bytes);
        if (relay_held != ready * block_bytes) break;  // another reader of the pipe: all goes the ordinary way
        std::int64_t sent = host_splice(handle, relay_read, relay_held);
        int error = errno;
        relay_held -= sent;
        if (sent >= block_bytes) blocks_passed(sent / block_bytes);
        moved += sent;
        if (relay_held != 0) {
            if (std::int64_t part = sent % block_bytes; part != 0) take_back(handle, part);
            errno = error;
            break;
        }
        blocks -= ready;
    }
    return moved;
}

}  // namespace

std::int64_t records_send(int handle, std::int64_t records) {
    if (archive_pipe_size > 0) return records_splice(handle, records);
    std::int64_t blocks = blocks_passable(records);
    if (blocks <= 0) return 0;
    std::int64_t block_bytes = options.block_size;
    std::int64_t sent = host_send(handle, archive_handle, blocks * block_bytes);
    int error = errno;
    std::int64_t whole = sent / block_bytes;
    // A block copied in part is read again from its start by the next block read.
    if (sent % block_bytes != 0) host_skip(archive_handle, -(sent % block_bytes));
    if (whole > 0) blocks_passed(whole);
    errno = error;
    return sent;
}

namespace {

// From this block size on, a block read into the buffer and written out costs no more than
// the system's copy of it, which is slower here: after its header a file's data lies a few
// records off the pages of the archive, and the copy moves each page in two pieces.
constexpr std::size_t ordinary_from = 64 * 1024;

}  // namespace

std::int64_t records_take(int handle, std::int64_t records) {
    std::int64_t blocks = records / options.blocking_factor;
    // A block hook counts the archive block by block, so it takes the ordinary way.
    if (archive_reading || !archive_regular || block_hook || blocks == 0) return 0;
    if (options.block_size >= ordinary_from) return 0;
    if (current_record == block_end) block_advance();
    if (current_record != block_start) return 0;
    std::int64_t block_bytes = options.block_size;
    std::int64_t sent = host_send(archive_handle, handle, blocks * block_bytes);
    int error = errno;
    // The archive keeps whole blocks only; a block taken in part is read again from the
    // file the ordinary way.
    if (std::int64_t part = sent % block_bytes; part != 0) {
        if (host_drop_tail(archive_handle, part) != 0) {
            host_error_report(options.archive_name);
            host_exit(exit_archive);
        }
        host_skip(handle, -part);
        sent -= part;
    }
    records_before_block += sent / block_bytes * options.blocking_factor;
    errno = error;
    return sent;
}

bool archive_read_stopped() { return read_stopped; }

bool archive_is_file(dev_t dev, ino_t ino) {
    return archive_regular && archive_dev == dev && archive_ino == ino;
}

std::int64_t current_record_number() {
    return records_before_block + (current_record - block_start) / record_size;
}

void archive_write_end() {
    for (int i = 0; i < 2; ++i) {
        char* record = record_next();
        std::memset(record, 0, record_size);
        record_release(record);
    }
}

void archive_close() {
    if (!archive_reading && block_start) {
        // The rest of the last block is cleared rather than carrying stale bytes.
        std::memset(current_record, 0, std::size_t(block_end - current_record));
        block_advance();
        if (block_hook) block_hook(true);
    }
    host_close(archive_handle);
    archive_handle = -1;
}

void archive_set_block_hook(BlockHook hook) { block_hook = hook; }

void archive_handoff_close() {
    host_close(archive_handle);
    archive_handle = -1;
    std::free(area_start);
    area_start = block_start = current_record = block_end = nullptr;
}

void buffer_reset() {
    // The standard streams stay open; an archive file left open by a run is closed.
    if (archive_handle > 2) host_close(archive_handle);
    std::free(area_start);
    archive_handle = -1;
    archive_reading = false;
    area_start = block_start = current_record = block_end = nullptr;
    area_size = 0;
    ahead_start = ahead_end = nullptr;
    records_before_block = 0;
    read_error_count = 0;
    first_read_pending = true;
    read_stopped = false;
    archive_seekable = false;
    archive_regular = false;
    archive_dev = 0;
    archive_ino = 0;
    archive_pipe_size = 0;
    if (relay_read >= 0) {
        host_close(relay_read);
        host_close(relay_write);
    }
    relay_read = relay_write = -1;
    relay_size = relay_held = 0;
    archive_offset = archive_length = 0;
    block_hook = nullptr;
}
