// --remove-files: the names archived, removed at the end.
#include "create/removal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/message.h"

namespace {

void removal_failed(Report& report, const char* what, const std::string& name, int error) {
    std::string room;
    diagnostic_prefix(report);
    std::fprintf(stderr, "%s: %s: %s\n", host_shown(name, room), what, std::strerror(error));
    note_failure(report);
}

// Whether the name still is what was archived: the same file, and for a file of the same
// size and time (a directory's time has changed with the names removed from it).
bool unchanged(const FileStatus& now, const FileStatus& was) {
    if (now.dev != was.dev || now.ino != was.ino || (now.mode & type_mask) != (was.mode & type_mask)) return false;
    return (now.mode & type_mask) == type_directory || (now.size == was.size && now.mtime == was.mtime);
}

}  // namespace

Removals::~Removals() {
    for (int handle : directories) host_close(handle);
}

void removal_directory(Removals& r, std::int64_t serial) {
    if (serial == r.directory_serial) return;
    int handle = host_open_directory(-1, ".");
    if (handle < 0) return;  // its names cannot be found again: they stay
    r.directories.push_back(handle);
    r.directory_serial = serial;
}

void removal_add(Removals& r, const char* name, const FileStatus& status) {
    if (r.directories.empty()) return;
    r.names.push_back({r.directories.size() - 1, name, status});
}

void removals_apply(Removals& r, Report& report) {
    for (const Removal& removal : r.names) {
        int at = r.directories[removal.directory];
        bool directory = (removal.status.mode & type_mask) == type_directory;
        const char* what = directory ? "Cannot rmdir" : "Cannot unlink";
        FileStatus now;
        // Named twice, it has gone with the first.
        bool found = host_status_in(at, removal.name.c_str(), now) == 0;
        if (!found && errno == ENOENT) continue;
        if (!found || !unchanged(now, removal.status)) {
            std::string room;
            diagnostic_prefix(report);
            std::fprintf(stderr, "%s: changed since it was archived; not removed\n", host_shown(removal.name, room));
            note_failure(report);
            continue;
        }
        if (host_remove_in(at, removal.name.c_str(), directory) != 0 && errno != ENOENT)
            removal_failed(report, what, removal.name, errno);
    }
}
