// Moving an entry's data into the file being extracted: a plain file's, or each stretch
// of a sparse one at its offset.
#include "read/filedata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "archive/buffer.h"
#include "archive/entry.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/skip.h"
#include "run/state.h"

void short_write_report(Report& report, std::int64_t tried, std::int64_t written, int error, const char* name) {
    diagnostic_prefix(report);
    std::fprintf(stderr, "Tried to write %d bytes to file, could only write %d:\n", int(tried), int(written));
    errno = error;
    host_error_report(name);
    note_failure(report);
}

void failure_report(const Report& report, const char* text, const char* name) {
    int error = errno;
    diagnostic_prefix(report);
    std::fputs(text, stderr);
    errno = error;
    host_error_report(name);
}

void outside_report(Report& report, const char* name) {
    std::string room;
    diagnostic_prefix(report);
    std::fprintf(stderr, "%s: would be written outside the extraction directory, not extracted\n",
                 host_shown(name, room));
    note_failure(report);
}

bool data_put(int handle, const char* data, std::int64_t length, std::int64_t& written, int& error) {
    errno = 0;
    ssize_t first = host_write(handle, data, std::size_t(length));
    written = first;
    if (first == length) return true;
    if (first >= 0) {
        errno = 0;
        ssize_t more = host_write(handle, data + first, std::size_t(length - first));
        if (more == length - first) return true;
        if (more > 0) written += more;
    }
    error = errno;
    return false;
}

bool data_write(Report& report, int handle, const char* data, std::int64_t length, const char* name) {
    std::int64_t written = 0;
    int error = 0;
    if (data_put(handle, data, length, written, error)) return true;
    short_write_report(report, length, written, error, name);
    return false;
}

bool data_send(Archive& archive, Report& report, int handle, std::int64_t length, const char* name, std::int64_t& moved) {
    moved = 0;
    std::int64_t sent = records_send(archive, handle, length / record_size);
    if (sent <= 0) return true;
    auto block_bytes = std::int64_t(archive.block_bytes);
    moved = sent - sent % block_bytes;
    if (moved == sent) return true;
    int error = errno;  // why the copy stopped
    if (host_drop_tail(handle, sent - moved) == 0) return true;
    // The file keeps what the copy put in of the block: a short write of that block,
    // with the archive still at its start.
    short_write_report(report, std::min<std::int64_t>(block_bytes, length - moved), sent - moved, error, name);
    return false;
}

namespace {

// After a failure the file is closed; a stream stays open for the entries after this one.
void output_close(int handle, const DataCursor& cursor) {
    if (!cursor.stream) host_close(handle);
}

// A failure to place or size the file: the host error line, counted.
void file_failure(Report& report, int handle, const char* name, const DataCursor& cursor) {
    failure_report(report, "", name);
    note_failure(report);
    output_close(handle, cursor);
}

// Zeros standing for a hole on a stream, which cannot seek. False after a failed write.
bool zeros_write(Report& report, int handle, const char* name, std::int64_t length, DataCursor& cursor) {
    static constexpr char zeros[16 * 1024] = {};
    while (length > 0) {
        std::int64_t chunk = std::min<std::int64_t>(length, sizeof zeros);
        if (!data_write(report, handle, zeros, chunk, name)) return false;
        length -= chunk;
        cursor.position += chunk;
    }
    return true;
}

}  // namespace

bool stretch_write(Archive& archive, Report& report, int handle, const char* name, std::int64_t length, DataCursor& cursor) {
    while (length > 0) {
        if (cursor.partial == 0) {
            // Whole blocks go into the file inside the system where the archive allows it.
            std::int64_t moved = 0;
            bool sent = data_send(archive, report, handle, length, name, moved);
            length -= moved;
            cursor.position += moved;
            if (!sent) {
                output_close(handle, cursor);
                return false;
            }
            if (length == 0) break;
        }
        char* record = record_next(archive);
        if (!record) {
            output_close(handle, cursor);
            unexpected_eof(archive);
        }
        char* start = record + cursor.partial;
        std::int64_t chunk = std::min<std::int64_t>(block_limit(archive) - start, length);
        bool written = data_write(report, handle, start, chunk, name);
        std::int64_t used = cursor.partial + chunk;
        if (used >= record_size) record_release(archive, record + used / record_size * record_size - 1);
        cursor.partial = used % record_size;
        length -= chunk;
        if (!written) {
            output_close(handle, cursor);
            return false;
        }
        cursor.position += chunk;
    }
    return true;
}

bool sparse_extract(Archive& archive, Report& report, int handle, const Entry& entry, const char* name,
                    bool stream) {
    DataCursor cursor;
    cursor.stream = stream;
    for (const SparseChunk& stretch : entry.sparse_map) {
        if (stretch.length == 0) continue;
        if (stretch.offset != cursor.position) {
            if (stream) {
                if (!zeros_write(report, handle, name, stretch.offset - cursor.position, cursor)) return false;
            } else if (host_seek(handle, stretch.offset) < 0) {
                file_failure(report, handle, name, cursor);
                return false;
            }
            cursor.position = stretch.offset;
        }
        if (!stretch_write(archive, report, handle, name, stretch.length, cursor)) return false;
    }
    // A file that ends in a hole gets its length here.
    if (cursor.position == entry.real_size) return true;
    if (stream) return zeros_write(report, handle, name, entry.real_size - cursor.position, cursor);
    if (host_truncate(handle, entry.real_size) != 0) {
        file_failure(report, handle, name, cursor);
        return false;
    }
    return true;
}
