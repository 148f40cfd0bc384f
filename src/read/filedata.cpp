// Moving an entry's data into the file being extracted.
#include "read/filedata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "run/state.h"

namespace {

void short_write_report(Report& report, std::int64_t tried, std::int64_t written, int error, const char* name) {
    entry_prefix(stderr, program_name, report);
    std::fprintf(stderr, "Tried to write %d bytes to file, could only write %d:\n", int(tried), int(written));
    errno = error;
    host_error_report(name);
    note_failure(report);
}

}  // namespace

bool data_write(Report& report, int handle, const char* data, std::int64_t length, const char* name) {
    errno = 0;
    ssize_t written = host_write(handle, data, std::size_t(length));
    if (written == length) return true;
    if (written >= 0) {
        errno = 0;
        ssize_t more = host_write(handle, data + written, std::size_t(length - written));
        if (more == length - written) return true;
        if (more > 0) written += more;
    }
    short_write_report(report, length, written, errno, name);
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
