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
char* block_start = nullptr;     // the block buffer, block_size bytes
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
std::int64_t archive_offset = 0; // file offset after the last read (seekable archives)
std::int64_t archive_length = 0; // length of a seekable archive at open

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

// After a read that ended inside a record: the whole records before it are still
// handed out, so no intact entry is lost; reading stops at the next block read.
void keep_whole_records(std::size_t have) {
    block_end = block_start + (have - have % record_size);
    read_stopped = true;
}

void block_read() {
    if (read_stopped) host_exit(exit_archive);
    read_error_count = 0;
    ssize_t n = read_retrying(block_start, options.block_size);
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

    std::free(block_start);
    block_start = static_cast<char*>(std::calloc(1, options.block_size));
    if (!block_start) out_of_core();
    current_record = block_start;
    block_end = block_start + options.block_size;
    archive_reading = reading;
    archive_regular = host_file_identity(archive_handle, archive_dev, archive_ino);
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
    current_record = block_start;
    block_end = block_start + options.block_size;
    if (archive_reading)
        block_read();
    else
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

std::int64_t records_send(int handle, std::int64_t records) {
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

std::int64_t records_take(int handle, std::int64_t records) {
    std::int64_t blocks = records / options.blocking_factor;
    // A block hook counts the archive block by block, so it takes the ordinary way.
    if (archive_reading || !archive_regular || block_hook || blocks == 0) return 0;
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
    std::free(block_start);
    block_start = current_record = block_end = nullptr;
}

void buffer_reset() {
    // The standard streams stay open; an archive file left open by a run is closed.
    if (archive_handle > 2) host_close(archive_handle);
    std::free(block_start);
    archive_handle = -1;
    archive_reading = false;
    block_start = current_record = block_end = nullptr;
    records_before_block = 0;
    read_error_count = 0;
    first_read_pending = true;
    read_stopped = false;
    archive_seekable = false;
    archive_regular = false;
    archive_dev = 0;
    archive_ino = 0;
    archive_offset = archive_length = 0;
    block_hook = nullptr;
}
