// --to-command: each regular file's data into the user's command.
#include "read/to_command.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/buffer.h"
#include "archive/entry.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/filedata.h"
#include "read/skip.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

std::string variable(const char* name, const std::string& value) { return std::string(name) + "=" + value; }

std::string number(long long value) { return std::to_string(value); }

std::string time_value(std::int64_t seconds, long nanoseconds) {
    char text[48];
    // The fraction is padded to nine digits: 5 s and 1,200 ns give "5.000001200", where an
    // unpadded "5.1200" would say another time.
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(seconds), nanoseconds);
    return text;
}

// What GNU tar tells the command of the entry.
std::vector<std::string> entry_environment(const ToCommand& c, const Entry& entry, const char* disk_name) {
    char mode[16];
    // Only the permission, set-id and sticky bits are told, in at least four octal digits: 0100644
    // gives "0644".
    std::snprintf(mode, sizeof mode, "%04o", unsigned(entry.mode & 07777));
    std::string started = time_value(c.started_seconds, c.started_nanoseconds);
    // TAR_SIZE is the real size, so for a sparse file it counts the holes that the archive does
    // not store.
    return {
        variable("TAR_FILETYPE", "f"),
        variable("TAR_MODE", mode),
        variable("TAR_FILENAME", entry.name),
        variable("TAR_REALNAME", disk_name),
        variable("TAR_UNAME", entry.uname),
        variable("TAR_GNAME", entry.gname),
        variable("TAR_UID", number(entry.uid)),
        variable("TAR_GID", number(entry.gid)),
        variable("TAR_SIZE", number(entry.real_size)),
        variable("TAR_MTIME", number(entry.mtime)),
        variable("TAR_ATIME", started),
        variable("TAR_CTIME", started),
        variable("TAR_VERSION", KOFER_VERSION),
        variable("TAR_ARCHIVE", c.options.archive_name),
        variable("TAR_VOLUME", "1"),
        variable("TAR_FORMAT", entry.is_ustar ? "gnu" : "ustar"),
        variable("TAR_BLOCKING_FACTOR", number(c.options.blocking_factor)),
    };
}

// Writes the entry's data into the pipe, straight from the block buffer. Once the command
// has stopped reading, the rest is left to the next fetch, which passes it.
void data_to_pipe(ToCommand& c, int pipe, std::int64_t size, const char* name) {
    Archive& archive = c.archive;
    while (size > 0) {
        char* record = record_next(archive);
        if (!record) unexpected_eof(archive);
        // Takes what the buffer holds from this record on, but no more than the entry has left, so
        // that the padding of its last record is not sent.
        std::int64_t chunk = std::min<std::int64_t>(block_limit(archive) - record, size);
        for (std::int64_t done = 0; done < chunk;) {
            // A pipe may take less than it is offered; the loop then goes on from the first byte
            // not yet written.
            ssize_t n = host_write(pipe, record + done, std::size_t(chunk - done));
            if (n <= 0) {
                if (errno != EPIPE) {
                    failure_report(c.report, "", name);
                    note_failure(c.report);
                }
                return;
            }
            done += n;
        }
        // Names the last byte used, so the record holding it goes too: with 700 bytes in 512-byte
        // records, byte 699 lies in the second, and both are released.
        record_release(archive, record + chunk - 1);
        size -= chunk;
    }
}

}  // namespace

// Must run before the first entry_to_command, or TAR_ATIME and TAR_CTIME read "0.000000000".
void to_command_start(ToCommand& c) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    c.started_seconds = now.tv_sec;
    c.started_nanoseconds = now.tv_nsec;
}

// If the pipe or the command cannot be started, the failure is counted and the entry's data stays
// unread in the archive.
void entry_to_command(ToCommand& c, const Entry& entry, const char* disk_name) {
    int ends[2];
    // Close-on-exec keeps the write end out of the command, which would otherwise hold its own
    // input open and never see it end.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        failure_report(c.report, "", c.options.to_command);
        note_failure(c.report);
        return;
    }
    // data_to_pipe relies on EPIPE from the write; by default SIGPIPE would end the whole run
    // instead.
    host_broken_pipes_reported();
    pid_t child = host_shell_start(c.options.to_command, ends[0], -1, entry_environment(c, entry, disk_name));
    // Kept because close may change errno. The read end is closed here so that the command holds
    // the only one, and writes fail once it stops reading.
    int error = errno;
    ::close(ends[0]);
    if (child < 0) {
        ::close(ends[1]);
        errno = error;
        failure_report(c.report, "", c.options.to_command);
        note_failure(c.report);
        return;
    }
    if (entry.sparse)
        sparse_extract(c.archive, c.report, ends[1], entry, entry.name.c_str(), true);
    else
        data_to_pipe(c, ends[1], entry.size, entry.name.c_str());
    ::close(ends[1]);
    // The write end has to be closed before the wait: a command that reads to the end of its input
    // would otherwise never finish.
    int status = 0;
    if (host_child_wait(child, status) == 0 && !host_child_report(entry.name.c_str(), status)) note_failure(c.report);
}
