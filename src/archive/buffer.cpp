// The archive buffer. One block of blocking_factor records; one host read or write
// per block; records are filled and consumed in place.
#include "archive/buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/header.h"
#include "archive/message.h"
#include "archive/rewrite.h"
#include "archive/write_behind.h"
#include "host/host.h"

namespace {

// Read ahead from a pipe at most this much: as much as a pipe holds when widened.
constexpr std::size_t largest_read_ahead = 1 << 20;
constexpr std::size_t page_size = 4096;

bool standard_stream(const ArchiveSettings& settings) { return std::strcmp(settings.name, "-") == 0; }


// Tells the watch of the run of bytes that passed.
inline void watch_passed(const Archive& a, std::int64_t bytes) {
    if (a.settings.watch.passed && bytes > 0) a.settings.watch.passed(a.settings.watch.context, bytes, !a.reading);
}

[[noreturn]] void abnormal_termination() {
    host_diag("Abnormal program termination\n");
    host_exit(exit_archive);
}

void read_failure(Archive& a) {
    diagnostic_prefix(a);
    std::fputs("Read error on ", stderr);
    host_error_report(a.settings.name);
    if (a.records_before_block == 0) host_exit(exit_archive);
    if (a.read_error_count++ > 10) {
        diagnostic_prefix(a);
        std::fputs("Too many errors, quitting.\n", stderr);
        host_exit(exit_archive);
    }
}

// How a compressed archive's data ended before its end: reported, and reading stops after
// the whole records before it (see block_read). At the end of whole members nothing is said.
void codec_ended(Archive& a, const SourceStatus& status) {
    if (status.end == SourceEnd::end || status.end == SourceEnd::more) return;
    diagnostic_prefix(a);
    if (status.end == SourceEnd::damaged) {
        std::fprintf(stderr, "%.*s data is damaged: %s\n", int(compression_name(a.compression).size()),
                     compression_name(a.compression).data(), status.reason.c_str());
    } else if (status.end == SourceEnd::cut) {
        std::fputs("Unexpected EOF on archive file\n", stderr);
    } else {
        std::fputs("Read error on ", stderr);
        errno = status.error;
        host_error_report(a.settings.name);
    }
    a.codec_stopped = true;
}

// The one read of archive bytes into the buffer, retried after errors as the rules say.
// From a compressed archive, the decompressed bytes: a read is short only where they end.
ssize_t archive_read(Archive& a, char* into, std::size_t count) {
    if (a.source) {
        std::size_t n = codec_source_read(*a.source, into, count);
        if (n < count) codec_ended(a, codec_source_status(*a.source));
        return ssize_t(n);
    }
    ssize_t n;
    while ((n = host_read(a.handle, into, count)) < 0) read_failure(a);
    a.offset += n;
    return n;
}

// The one write of a block to the archive, or to its compressor.
ssize_t archive_write(Archive& a, const char* from, std::size_t count) {
    if (a.sink) return codec_sink_write(*a.sink, from, count) ? ssize_t(count) : -1;
    return host_write(a.handle, from, count);
}

// A compression library that refused the threads asked of it: the work goes on, told under -v.
void refusal_report(const Archive& a, const std::string& refusal) {
    if (refusal.empty() || !a.settings.verbose) return;
    diagnostic_prefix(a);
    std::fprintf(stderr, "%s\n", refusal.c_str());
}

[[noreturn]] void not_compressed_with(Compression format) {
    std::string_view name = compression_name(format);
    host_diag("kofer: the archive is not compressed with %.*s\n", int(name.size()), name.data());
    host_exit(exit_archive);
}

// The first block read of the archive, `n` bytes, is looked at once: when it begins with the
// magic of a compressed format, those bytes start the decompressor and the block is read
// again from it. Gives the count of the block read that stands.
ssize_t compression_detect(Archive& a, ssize_t n) {
    std::size_t have = std::size_t(n);
    // Only a read too short to show the whole of a magic it begins takes more reads.
    while (compression_undecided(std::span<const char>(a.block_start, have))) {
        ssize_t more = archive_read(a, a.block_start + have, a.block_bytes - have);
        if (more == 0) break;
        have += std::size_t(more);
    }
    Compression found = compression_of(std::span<const char>(a.block_start, have));
    // A plain archive whose first name happens to begin like a magic is known by its header.
    if (found != Compression::none && have >= record_size) {
        const auto& header = *reinterpret_cast<const HeaderRecord*>(a.block_start);
        if (octal_decode(header.chksum) == header_checksum(header)) found = Compression::none;
    }
    Compression wanted = a.settings.compression;
    // A program of -I decompresses: what it gives is the archive, whatever it begins with.
    if (a.settings.program) found = Compression::none;
    if (wanted != Compression::none && found != wanted) not_compressed_with(wanted);
    // A compressed archive cannot be written over in place.
    if (found != Compression::none && a.settings.in_place) in_place_refuse(a.settings.in_place, "a compressed archive");
    if (found == Compression::none) return ssize_t(have);
    a.compression = found;
    a.source = codec_source_start(found, a.handle, std::span<const char>(a.block_start, have), codec_threads());
    refusal_report(a, codec_source_refusal(*a.source));
    // The data reaches the buffer through the decompressor only.
    a.seekable = false;
    a.pipe_size = 0;
    return archive_read(a, a.block_start, a.block_bytes);
}

// Takes up to `count` of the bytes waiting in the relay (see records_splice).
std::size_t take_relayed(Archive& a, char* into, std::size_t count) {
    count = std::size_t(std::min<std::int64_t>(std::int64_t(count), a.relay.held));
    if (count == 0) return 0;  // nothing held, as before every block but after a move stopped part way
    // The program's own pipe holds them.
    if (relay_take(a.relay, into, count) != count) abnormal_termination();
    return count;
}

// After a read that ended inside a record: the whole records before it are still
// handed out, so no intact entry is lost; reading stops at the next block read.
void keep_whole_records(Archive& a, std::size_t have) {
    a.block_end = a.block_start + (have - have % record_size);
    a.read_stopped = true;
}

// The read of a block into the start of the area. From a pipe that holds several whole blocks,
// as many as the area has room for, in one read: each counts as the full block read it stands
// for, and the blocks after the first wait in the area. Gives the count of this block's read.
ssize_t read_blocks(Archive& a) {
    std::size_t block_bytes = a.block_bytes;
    // The first read of the run is one block, whose size is reported.
    std::size_t blocks = a.first_read_pending || a.source ? 1 : a.area_size / block_bytes;
    bool told = a.wait_hook && a.gathers;
    std::size_t ready = blocks > 1 || told ? std::size_t(host_pipe_ready(a.handle)) : 0;
    if (told && ready < block_bytes) a.wait_hook(a.wait_context);
    if (blocks > 1) blocks = std::min(blocks, ready / block_bytes);
    if (blocks < 2) return archive_read(a, a.block_start, block_bytes);
    ssize_t n = archive_read(a, a.block_start, blocks * block_bytes);
    if (n <= ssize_t(block_bytes)) return n;
    a.ahead_start = a.block_start + block_bytes;
    a.ahead_end = a.block_start + n;
    return ssize_t(block_bytes);
}

void block_read(Archive& a) {
    if (a.read_stopped) host_exit(exit_archive);
    a.read_error_count = 0;
    // What is in already comes first: bytes in the area, then bytes in the relay. With them the
    // read counts as the one read it stands for.
    std::size_t block_bytes = a.block_bytes;
    std::size_t given = std::size_t(std::min<std::ptrdiff_t>(a.ahead_end - a.ahead_start, std::ptrdiff_t(block_bytes)));
    a.block_start = a.current_record = given > 0 ? a.ahead_start : a.area_start;
    a.ahead_start += given;
    given += take_relayed(a, a.block_start + given, block_bytes - given);
    ssize_t n = ssize_t(given);
    if (given == 0)
        n = read_blocks(a);
    else if (given < block_bytes)
        n += archive_read(a, a.block_start + given, block_bytes - given);
    if (a.first_read_pending) {
        n = compression_detect(a, n);
        a.first_read_pending = false;
        if (n != record_size && !a.settings.quiet) host_diag("kofer: blocksize = %d\n", int(n / record_size));
    }
    std::size_t have = std::size_t(n);
    std::size_t missing = block_bytes - have;
    if (a.codec_stopped) {
        // Reported where it was met; the whole records before it are handed out first.
        if (have < record_size) host_exit(exit_archive);
        keep_whole_records(a, have);
        return;
    }
    while (missing % record_size != 0) {
        if (!a.settings.reblock && !a.gathers) {
            diagnostic_prefix(a);
            std::fprintf(stderr, "%s: read %d bytes, strange...\n", a.settings.name, int(n));
            keep_whole_records(a, have);
            return;
        }
        ssize_t more = archive_read(a, a.block_start + have, missing);
        if (more == 0) {
            diagnostic_prefix(a);
            std::fprintf(stderr, "%s: eof not on block boundary, strange...\n", a.settings.name);
            keep_whole_records(a, have);
            return;
        }
        have += std::size_t(more);
        missing -= std::size_t(more);
    }
    a.block_end = a.block_start + have;
}

// The program of -I is waited for once the buffer's end of its pipe is closed; one that
// failed has said how, and the run ends with exit code 3.
bool program_finish(Archive& a) {
    if (a.program.pid < 0) return true;
    if (a.handle >= 0) host_close(a.handle);
    a.handle = -1;
    return codec_program_finish(a.program);
}

void block_write(Archive& a) {
    ssize_t n = archive_write(a, a.block_start, a.block_bytes);
    if (n != ssize_t(a.block_bytes)) archive_write_failed(a, long(n), errno);
    watch_passed(a, std::int64_t(a.block_bytes));
    if (a.block_hook) a.block_hook(a, a.hook_context, false);
}

// Starts the program of -I on the archive's handle; the buffer reads or writes its pipe.
void program_start(Archive& a, bool reading) {
    a.file = a.handle;
    a.handle = codec_program_start(a.program, a.settings.program, a.file, reading);
    if (a.handle < 0) {
        std::string room;
        host_diag("kofer: %s: cannot run: %s\n", host_shown(a.settings.program, room), std::strerror(errno));
        host_exit(exit_archive);
    }
    // The archive's bytes are the program's: no seek or copy of the system passes them.
    a.regular = false;
}

// An archive is no text for a screen, and a keyboard holds none: the standard stream a
// terminal is taken for a forgotten -f.
void terminal_refuse(int handle, bool reading) {
    int info = host_device_info(handle);
    if (info < 0 || !(info & 0x80) || !(info & 0x03)) return;
    host_diag("kofer: Refusing to %s archive contents %s terminal (missing -f option?)\n", reading ? "read" : "write",
              reading ? "from" : "to");
    host_exit(exit_terminal);
}

}  // namespace

void archive_write_failed(Archive& a, long count, int error) {
    // A program that stopped reading has gone: how it ended says more than the pipe.
    if (a.program.pid >= 0 && !program_finish(a)) host_exit(exit_archive);
    errno = error;
    if (count < 0)
        host_error_report(a.settings.name);
    else
        host_diag("kofer: %s: write failed, short %d bytes\n", a.settings.name, int(a.block_bytes - std::size_t(count)));
    archive_undo(a);
    host_exit(exit_archive);
}

Archive::~Archive() {
    behind_stop(*this);
    // The coders' threads end before the handle they use is closed.
    source.reset();
    sink.reset();
    // The standard streams stay open; an archive file left open by a run is closed.
    if (handle > 2) host_close(handle);
    if (file > 2) host_close(file);
    if (program.pid >= 0) {
        int status;
        host_child_wait(program.pid, status);
    }
    std::free(area_start);
}

namespace {

int handle_open(const ArchiveSettings& settings, bool reading) {
    if (settings.in_place) return host_open_in_place(settings.name, settings.in_place_creates && !settings.tape_default);
    return reading ? host_open_read(nullptr, settings.name) : host_create_archive(settings.name, !settings.tape_default);
}

// The buffer of an archive whose handle is open, and when reading its first block.
void archive_start(Archive& a, bool reading);

}  // namespace

void archive_open(Archive& a, const ArchiveSettings& settings, bool reading) {
    a.settings = settings;
    if (standard_stream(settings)) {
        a.handle = reading ? 0 : 1;
        terminal_refuse(a.handle, reading);
    } else {
        a.handle = handle_open(settings, reading);
        bool makes = !reading || settings.in_place_creates;
        if (a.handle < 0 && makes && settings.tape_default && errno == ENOENT) {
            std::string room;
            host_diag("kofer: %s: No such device; name the archive with -f\n", host_shown(settings.name, room));
            host_exit(exit_no_archive);
        }
        if (a.handle < 0) {
            host_error_report(settings.name);
            host_exit(exit_archive);
        }
        // Once there, the archive is the user's: a hand-off may take it away and the
        // reopen that follows makes it anew.
        a.settings.tape_default = false;
        // What is changed in place must be read again from where it is written.
        if (settings.in_place) in_place_check(a);
    }
    archive_start(a, reading);
}

void archive_open_again(Archive& a, const Archive& open) {
    a.settings = open.settings;
    a.settings.in_place = nullptr;
    a.settings.quiet = true;
    a.handle = host_reopen_read(open.handle);
    if (a.handle < 0) {
        host_error_report(open.settings.name);
        host_exit(exit_archive);
    }
    archive_start(a, true);
}

namespace {

void archive_start(Archive& a, bool reading) {
    const ArchiveSettings& settings = a.settings;
    a.block_bytes = std::size_t(settings.blocking_factor) * record_size;
    // This host translates no byte of any file or device, so the archive needs no switch
    // to binary or raw mode.

    a.reading = reading;
    a.regular = host_file_identity(a.handle, a.dev, a.ino);
    a.identity_known = a.regular;
    if (settings.program) program_start(a, reading);
    a.pipe_size = reading && !a.regular ? host_widen_pipe(a.handle) : -1;
    // Tapes and other devices keep their reads as they come.
    a.gathers = reading && !a.regular && (a.pipe_size > 0 || host_is_stream(a.handle));
    // From a pipe, room for the blocks it may hold, to read several of them at a time.
    a.area_size = a.block_bytes;
    if (a.pipe_size > 0) {
        std::size_t room = std::min(std::size_t(a.pipe_size), largest_read_ahead);
        a.area_size *= std::max<std::size_t>(1, room / a.block_bytes);
    }
    // The area starts at a page, so that the system's copies between it and the pages of
    // files need not shift the bytes.
    std::free(a.area_start);
    std::size_t pages = (a.area_size + page_size - 1) / page_size;
    a.area_start = static_cast<char*>(std::aligned_alloc(page_size, pages * page_size));
    if (!a.area_start) out_of_core();
    std::memset(a.area_start, 0, a.area_size);
    a.block_start = a.current_record = a.area_start;
    a.block_end = a.block_start + a.block_bytes;
    a.ahead_start = a.ahead_end = a.area_start;
    if (!reading && settings.compression != Compression::none) {
        a.compression = settings.compression;
        // A device gets the compressed stream in whole blocks, as it gets a plain archive: a
        // tape may refuse a shorter one. A file or pipe gets it as it is, which every tool reads.
        a.sink = codec_sink_start(a.compression, a.handle, settings.compression_level, codec_threads(),
                                  host_is_device(a.handle) ? a.block_bytes : 0);
        refusal_report(a, codec_sink_refusal(*a.sink));
    }
    if (reading) {
        a.seekable = a.regular;
        if (a.seekable) {
            a.offset = host_skip(a.handle, 0);
            a.length = host_file_length(a.handle);
            if (a.offset < 0 || a.length < 0) a.seekable = false;
        }
        a.block_end = a.block_start;
        block_advance(a);
    }
}

}  // namespace

char* record_next(Archive& a) {
    if (a.current_record == a.block_end) {
        block_advance(a);
        if (a.current_record == a.block_end) return nullptr;
    }
    return a.current_record;
}

char* block_limit(Archive& a) { return a.block_end; }

void record_release(Archive& a, const char* address) {
    while (address >= a.current_record) a.current_record += record_size;
    if (a.current_record > a.block_end) abnormal_termination();
}

void block_advance(Archive& a) {
    a.records_before_block += (a.block_end - a.block_start) / record_size;
    if (a.reading) {
        block_read(a);
        watch_passed(a, a.block_end - a.block_start);
        return;
    }
    if (a.behind) {
        behind_block_hand_over(a);
        watch_passed(a, std::int64_t(a.block_bytes));
        return;
    }
    a.current_record = a.block_start;
    a.block_end = a.block_start + a.block_bytes;
    block_write(a);
}

namespace {

// How many of the whole blocks in `records` can be passed without reading them: the
// archive is a regular file, the current full block is used up (so its file offset is a
// block boundary), and the file really holds them. 0 when none.
std::int64_t blocks_passable(const Archive& a, std::int64_t records) {
    bool full_block = a.block_end - a.block_start == std::ptrdiff_t(a.block_bytes);
    if (!a.seekable || !full_block || a.current_record != a.block_end) return 0;
    std::int64_t blocks = records / a.settings.blocking_factor;
    return std::min(blocks, (a.length - a.offset) / std::int64_t(a.block_bytes));
}

// Counts `blocks` blocks passed after the current one, leaving an empty block, so that
// record numbers go on as if they had been read.
void blocks_passed(Archive& a, std::int64_t blocks) {
    watch_passed(a, blocks * std::int64_t(a.block_bytes));
    a.offset += blocks * std::int64_t(a.block_bytes);
    a.records_before_block += (a.block_end - a.block_start) / record_size + blocks * a.settings.blocking_factor;
    a.current_record = a.block_end = a.block_start;
}

}  // namespace

std::int64_t records_skip(Archive& a, std::int64_t records) {
    std::int64_t passed = 0;
    std::int64_t factor = a.settings.blocking_factor;
    while (records > 0) {
        std::int64_t in_block = (a.block_end - a.current_record) / record_size;
        if (records <= in_block) {
            a.current_record += records * record_size;
            return passed + records;
        }
        a.current_record = a.block_end;
        records -= in_block;
        passed += in_block;
        // Whole blocks the archive holds are passed with one seek; the rest is read, so
        // an archive that ends inside the stretch meets its end as a read would.
        std::int64_t blocks = blocks_passable(a, records);
        if (blocks > 0 && host_skip(a.handle, blocks * std::int64_t(a.block_bytes)) >= 0) {
            blocks_passed(a, blocks);
            records -= blocks * factor;
            passed += blocks * factor;
            if (records == 0) return passed;
        }
        if (!record_next(a)) return passed;
    }
    return passed;
}

namespace {

// A move that stopped inside a block wrote part of that block: those bytes are read back from
// the file into the buffer, and the next block read completes the block, so that it is written
// the ordinary way and that write meets whatever stopped the move, as it would with the block
// read from any archive.
void take_back(Archive& a, int handle, std::int64_t part) {
    if (host_read_back(handle, a.area_start, part) != 0) {
        diagnostic_prefix(a);
        std::fputs("Read error on ", stderr);
        host_error_report(a.settings.name);
        host_exit(exit_archive);
    }
    a.ahead_start = a.area_start;
    a.ahead_end = a.area_start + part;
}

// From a pipe: the whole blocks of `records` that the pipe holds go into the file inside the
// system, as long as it holds some, each counted as the full block read it stands for. A read
// of bytes the pipe holds gives them all, so no such read is short or "strange": those rules
// meet only the blocks read the ordinary way, which is how every block is read that the pipe
// does not yet hold in full. Bytes taken from the pipe but not written wait in the relay for
// the next block reads.
std::int64_t records_splice(Archive& a, int handle, std::int64_t records) {
    bool in_order = a.ahead_start == a.ahead_end && a.relay.held == 0;  // nothing taken from the pipe waits
    if (a.read_stopped || !in_order || a.current_record != a.block_end) return 0;
    std::int64_t block_bytes = std::int64_t(a.block_bytes);
    std::int64_t blocks = records / a.settings.blocking_factor;
    if (blocks == 0 || !relay_open(a.relay) || !host_readable_back(handle)) return 0;
    std::int64_t most = std::min(a.pipe_size, a.relay.size) / block_bytes;
    std::int64_t moved = 0;
    while (blocks > 0) {
        std::int64_t ready = std::min({blocks, most, host_pipe_ready(a.handle) / block_bytes});
        if (ready == 0) break;
        // Another reader of the pipe: all goes the ordinary way.
        if (relay_fill(a.relay, a.handle, ready * block_bytes) != ready * block_bytes) break;
        std::int64_t sent = relay_empty(a.relay, handle);
        int error = errno;
        if (sent >= block_bytes) blocks_passed(a, sent / block_bytes);
        moved += sent;
        if (a.relay.held != 0) {
            if (std::int64_t part = sent % block_bytes; part != 0) take_back(a, handle, part);
            errno = error;
            break;
        }
        blocks -= ready;
    }
    return moved;
}

}  // namespace

std::int64_t records_send(Archive& a, int handle, std::int64_t records) {
    if (a.pipe_size > 0) return records_splice(a, handle, records);
    std::int64_t blocks = blocks_passable(a, records);
    if (blocks <= 0) return 0;
    std::int64_t block_bytes = std::int64_t(a.block_bytes);
    std::int64_t sent = host_send(handle, a.handle, blocks * block_bytes);
    int error = errno;
    std::int64_t whole = sent / block_bytes;
    // A block copied in part is read again from its start by the next block read.
    if (sent % block_bytes != 0) host_skip(a.handle, -(sent % block_bytes));
    if (whole > 0) blocks_passed(a, whole);
    errno = error;
    return sent;
}

namespace {

// From this block size on, a block read into the buffer and written out costs no more than
// the system's copy of it, which is slower here: after its header a file's data lies a few
// records off the pages of the archive, and the copy moves each page in two pieces.
constexpr std::size_t ordinary_from = 64 * 1024;

}  // namespace

std::int64_t records_take(Archive& a, int handle, std::int64_t records) {
    std::int64_t blocks = records / a.settings.blocking_factor;
    // A block hook counts the archive block by block, so it takes the ordinary way.
    if (a.reading || !a.regular || a.block_hook || a.sink || blocks == 0) return 0;
    if (a.block_bytes >= ordinary_from) return 0;
    if (a.current_record == a.block_end) block_advance(a);
    if (a.current_record != a.block_start) return 0;
    // The system's copy goes after the blocks handed over.
    behind_drain(a);
    std::int64_t block_bytes = std::int64_t(a.block_bytes);
    std::int64_t sent = host_send(a.handle, handle, blocks * block_bytes);
    int error = errno;
    // The archive keeps whole blocks only; a block taken in part is read again from the
    // file the ordinary way.
    if (std::int64_t part = sent % block_bytes; part != 0) {
        if (host_drop_tail(a.handle, part) != 0) {
            host_error_report(a.settings.name);
            host_exit(exit_archive);
        }
        host_skip(handle, -part);
        sent -= part;
    }
    a.records_before_block += sent / block_bytes * a.settings.blocking_factor;
    watch_passed(a, sent);
    errno = error;
    return sent;
}

void unexpected_eof(const Archive& archive) {
    diagnostic_prefix(archive);
    std::fputs("Unexpected EOF on archive file\n", stderr);
    host_exit(exit_archive);
}

bool archive_read_stopped(const Archive& a) { return a.read_stopped; }

bool archive_is_file(const Archive& a, dev_t dev, ino_t ino) { return a.identity_known && a.dev == dev && a.ino == ino; }

void archive_write_end(Archive& a) {
    for (int i = 0; i < 2; ++i) {
        char* record = record_next(a);
        std::memset(record, 0, record_size);
        record_release(a, record);
    }
}

void archive_close(Archive& a) {
    if (!a.reading && a.block_start) {
        // The rest of the last block is cleared rather than carrying stale bytes.
        std::memset(a.current_record, 0, std::size_t(a.block_end - a.current_record));
        block_advance(a);
        behind_finish(a);
        if (a.sink && !codec_sink_finish(*a.sink)) {
            host_error_report(a.settings.name);
            host_exit(exit_archive);
        }
        if (a.block_hook) a.block_hook(a, a.hook_context, true);
        // Nothing of the old archive stays after what was written in its place.
        if (a.cut_at_close) archive_cut(a);
        if (!program_finish(a)) host_exit(exit_archive);
        if (a.settings.sync && host_sync(archive_file_handle(a)) != 0) {
            host_error_report(a.settings.name);
            host_exit(exit_archive);
        }
    }
    if (a.reading && a.source && !a.codec_stopped) {
        // The rest of the compressed data is read and checked too: damage after the end of the
        // archive's records still ends the run with a failure, once it has been handled.
        codec_ended(a, codec_source_drain(*a.source));
        if (a.codec_stopped) a.read_stopped = true;
    }
    if (a.reading && a.program.pid >= 0) {
        // The program's output is read to its end, so that it ends as it would: its status
        // then says whether the archive was whole.
        while (host_read(a.handle, a.area_start, a.area_size) > 0) {
        }
        if (!program_finish(a)) a.read_stopped = true;
    }
    a.source.reset();
    a.sink.reset();
    if (a.handle >= 0) host_close(a.handle);
    a.handle = -1;
    if (a.file >= 0) host_close(a.file);
    a.file = -1;
}

void archive_handoff_close(Archive& a) {
    host_close(a.handle);
    a.handle = -1;
    std::free(a.area_start);
    a.area_start = a.block_start = a.current_record = a.block_end = nullptr;
}
