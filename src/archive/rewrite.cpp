// Writing an archive in place, on top of the archive buffer: the block that holds the
// record where writing starts is read back and written whole, the file is cut after the
// last block, and a failed write over the zeros after an archive's end puts them back.
#include "archive/rewrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"

void in_place_refuse(const char* verb, const char* what) {
    host_diag("kofer: cannot %s %s\n", verb, what);
    host_exit(exit_refused);
}

const char* in_place_unfit(FileKind kind) {
    switch (kind) {
    case FileKind::pipe: return "a pipe";
    case FileKind::character_device: return "a device that cannot seek back";
    case FileKind::socket: return "a socket";
    default: return nullptr;
    }
}

void in_place_check(const Archive& a) {
    if (const char* unfit = in_place_unfit(host_handle_kind(a.handle))) in_place_refuse(a.settings.in_place, unfit);
}

namespace {

[[noreturn]] void read_back_failed(const Archive& a) {
    diagnostic_prefix(a);
    std::fputs("Read error on ", stderr);
    host_error_report(a.settings.name);
    host_exit(exit_archive);
}

}  // namespace

void archive_write_from(Archive& a, std::int64_t record) {
    std::int64_t first = record - record % a.settings.blocking_factor;
    std::int64_t at = first * record_size;
    std::size_t kept = std::size_t(record - first) * record_size;
    if (host_read_at(a.handle, a.area_start, kept, at) != ssize_t(kept) || host_seek(a.handle, at) != at)
        read_back_failed(a);
    // Nothing read ahead or decompressed stands any more: from here on the block is written.
    a.ahead_start = a.ahead_end = a.area_start;
    a.reading = false;
    a.read_stopped = false;
    a.seekable = false;
    a.offset = at;
    a.block_start = a.area_start;
    a.current_record = a.area_start + kept;
    a.block_end = a.block_start + a.block_bytes;
    a.records_before_block = first;
}

void archive_undo_from(Archive& a, std::int64_t record) {
    a.undo_cut = record * record_size;
    a.undo_length = std::max(a.undo_cut, host_file_length(a.handle));
}

void archive_undo(Archive& a) {
    if (a.undo_cut < 0) return;
    // Cut back, then lengthened with zeros: what followed the end was zeros, or nothing.
    std::string room;
    if (host_truncate(a.handle, a.undo_cut) == 0 && host_truncate(a.handle, a.undo_length) == 0)
        host_diag("kofer: %s: left as it was\n", host_shown(a.settings.name, room));
    a.undo_cut = -1;
}

void archive_cut(Archive& a) {
    if (!a.regular) return;
    std::int64_t end = host_skip(a.handle, 0);
    if (end >= 0 && host_truncate(a.handle, end) == 0) return;
    host_error_report(a.settings.name);
    host_exit(exit_archive);
}

void records_copy(Archive& from, Archive& to, std::int64_t records) {
    while (records > 0) {
        char* in = record_next(from);
        if (!in) unexpected_eof(from);
        char* out = record_next(to);
        std::int64_t count = std::min({records, std::int64_t(block_limit(from) - in) / record_size,
                                       std::int64_t(block_limit(to) - out) / record_size});
        std::size_t bytes = std::size_t(count) * record_size;
        std::memcpy(out, in, bytes);
        record_release(from, in + bytes - 1);
        record_release(to, out + bytes - 1);
        records -= count;
    }
}
