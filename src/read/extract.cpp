// Extraction (-x): restores one archive entry per call (a regular file with its data, a
// directory, a hard or symbolic link, a FIFO or a device) with its modification time,
// making missing parents on the way. An archive may
// come from anyone, so names that would leave the extraction directory are cut back or
// refused, what is already at a name is replaced rather than written through, no link is
// ever followed out of the directory, and no set-user-ID or set-group-ID bit is applied.
#include "read/extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/dosname.h"
#include "read/filedata.h"
#include "read/listing.h"
#include "read/skip.h"
#include "read/sparse.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

// The entry's name as it is used on disk: past a removed absolute prefix, and cut by
// the directory procedure. Its room is kept from one entry to the next.
std::string disk_path;

// Ownership is never restored, so set-user-ID, set-group-ID and sticky bits taken from
// an archive would hand out privileges: only the permission bits are applied.
constexpr unsigned permission_bits = 0777;
constexpr unsigned parent_mode = 0777;  // directories made on the way to a name

void prefix() { message_prefix(stderr, program_name, true); }

// The prefix, a text and the host's error report for the name, keeping the error number
// that the failure left.
void report_failure(const char* text, const char* name) {
    int error = errno;
    prefix();
    std::fputs(text, stderr);
    errno = error;
    host_error_report(name);
}

char* disk_name() { return disk_path.data(); }

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of what makes a name absolute: leading separators, a drive letter with ':',
// and the separators after it.
std::size_t absolute_prefix_length(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && is_separator(name[i])) ++i;
    if (i + 1 < name.size() && is_ascii_letter(name[i]) && name[i + 1] == ':') {
        i += 2;
        while (i < name.size() && is_separator(name[i])) ++i;
    }
    return i;
}

// Whether some component of the name is "..", taking a backslash as a separator too,
// as DOS does.
bool has_parent_component(std::string_view name) {
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Settles the name used on disk, so that nothing lands outside the extraction
// directory. False when nothing is to be made: a name with a ".." component (refused,
// and a failure) or one that is all absolute prefix.
bool settle_name(const Entry& entry) {
    std::string_view stored(entry.name.c_str());
    std::size_t offset = absolute_prefix_length(stored);
    std::string_view rest = stored.substr(offset);
    disk_path.assign(rest);
    if (has_parent_component(rest)) {
        prefix();
        std::fprintf(stderr, "%s: name contains '..', not extracted\n", entry.name.c_str());
        note_failure();
        return false;
    }
    if (offset == 0) return true;
    std::string_view shown = rest.empty() ? "." : rest;
    prefix();
    std::fprintf(stderr, "%s: absolute name, extracted as %.*s\n", entry.name.c_str(), int(shown.size()),
                 shown.data());
    return !rest.empty();
}

// A name that a symbolic link on disk would lead out of the extraction directory.
void report_outside(const char* name) {
    prefix();
    std::fprintf(stderr, "%s: would be written outside the extraction directory, not extracted\n", name);
    note_failure();
}

// The time of an object as archived; a link's own, never its target's.
void stamp_now(const Entry& entry, const char* name) {
    if (!options.opt_no_mtime && set_file_time(name, entry.mtime) < 0) {
        report_failure("", name);
        note_failure();
    }
}

// A directory whose archived bits deny its owner writing or searching it could not take
// the entries that follow it (unless run by root): it is made with those two bits, and
// gets its own bits once the archive has been read.
constexpr unsigned owner_fill_bits = 0300;
std::vector<std::pair<std::string, unsigned>> closed_directories;

void close_later(const char* name, unsigned mode, unsigned workable) {
    if (mode != workable) closed_directories.emplace_back(name, mode);
}

// The directory procedure: trailing slashes go (the first character always stays),
// then the directory is made, with its missing parents if need be. It gets the archived
// permission bits through the file-creation mask; an existing directory stays and gets
// them too, anything else at the name is replaced.
void make_directory(char* name, unsigned mode) {
    std::size_t last = std::strlen(name);
    if (last > 0) --last;
    while (last != 0 && name[last] == '/') name[last--] = '\0';
    mode &= permission_bits;
    unsigned workable = mode | owner_fill_bits;
    bool keep = options.opt_keep != 0;
    while (host_make_directory(name, workable) != 0) {
        if (create_missing_parents(name) > 0) continue;
        int renewed = errno == EEXIST ? host_renew_directory(name, workable, keep) : -1;
        if (renewed == 0 || (renewed == 1 && !keep)) close_later(name, mode, workable);
        if (renewed == 0) return;
        if (errno == EXDEV) {
            report_outside(name);
            return;
        }
        report_failure("Could not make directory ", name);
        // An existing directory is what the entry asks for; only report it.
        if (renewed < 0) note_failure();
        return;
    }
    close_later(name, mode, workable);
}

// Creates the file anew, making missing parents if need be. The handle, or -1 after the
// failure has been reported.
int create_file(char* name, unsigned mode) {
    unsigned permissions = mode & permission_bits;
    for (;;) {
        int handle = host_open_write(name, options.opt_keep != 0, permissions);
        if (handle >= 0) return handle;
        if (create_missing_parents(name) == 0) break;
    }
    if (errno == EXDEV) {
        report_outside(name);
        return -1;
    }
    // Under -k an existing file is the keep the user asked for, not a failure.
    if (!(options.opt_keep && errno == EEXIST)) note_failure();
    report_failure("Could not make file ", name);
    return -1;
}

// Moves the entry's data from the block buffer into the file, as much per write as the
// block still holds. False after a short or failed write: it has been reported, the
// handle closed and the rest of the data skipped.
bool copy_data(int handle, std::int64_t size) {
    std::int64_t remaining = size;
    while (remaining > 0) {
        std::int64_t moved = 0;
        bool sent = data_send(handle, remaining, disk_name(), moved);
        remaining -= moved;
        if (!sent) {
            host_close(handle);
            entry_skip(remaining);
            return false;
        }
        if (remaining <= 0) break;
        char* record = record_next();
        if (!record) {
            host_close(handle);
            unexpected_eof();
        }
        std::int64_t chunk = std::min<std::int64_t>(block_limit() - record, remaining);
        bool written = data_write(handle, record, chunk, disk_name());
        record_release(record + chunk - 1);
        if (!written) {
            host_close(handle);
            entry_skip(remaining - chunk);
            return false;
        }
        remaining -= chunk;
    }
    return true;
}

void extract_file(const Entry& entry) {
    if (!settle_name(entry)) {
        entry_skip(entry.size);
        return;
    }
    char* name = disk_name();
    std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '/') {
        make_directory(name, entry.mode);
        // An entry of another type named like a directory may carry data (an access
        // list, say): it is passed, as the listing passes it, or its records would be
        // read as headers. A directory's own data size is 0.
        entry_skip(entry.size);
        return;
    }
    // A sparse map that does not describe the data is refused before a file is made.
    if (entry.sparse && !sparse_map_valid(entry)) {
        sparse_map_refuse(entry);
        return;
    }
    // The file is always new, so it is a regular file: never a device to refuse.
    int handle = create_file(name, entry.mode);
    if (handle < 0) {
        entry_skip(entry.size);
        return;
    }
    if (entry.sparse ? !sparse_extract(handle, entry, name) : !copy_data(handle, entry.size)) return;
    if (host_close(handle) != 0) {
        report_failure("Error while closing ", disk_name());
        note_failure();
    }
    stamp_now(entry, disk_name());
}

void extract_directory(const Entry& entry) {
    if (settle_name(entry)) make_directory(disk_name(), entry.mode);
}

// The name a link's target was extracted under: the same -q conversion and the same
// cut of an absolute prefix. False when the target was refused (it has a ".."
// component, or cannot be converted), so it is never linked to.
bool settle_target(const Entry& entry, std::string& target) {
    target = entry.link_name.c_str();
    if (options.opt_dos_names) {
        std::string converted(target.size() + 1, '\0');
        if (dos_name_convert(target.c_str(), converted.data()) < 0) return false;
        target.assign(converted.c_str());
    }
    target.erase(0, absolute_prefix_length(target));
    return !target.empty() && !has_parent_component(target);
}

// A hard link to an entry extracted before, replacing what is at the link's name.
void extract_link(const Entry& entry) {
    if (!settle_name(entry)) return;
    std::string target;
    if (!settle_target(entry, target)) {
        prefix();
        std::fprintf(stderr, "%s: cannot link to %s: target not extracted\n", entry.name.c_str(),
                     entry.link_name.c_str());
        note_failure();
        return;
    }
    char* name = disk_name();
    for (;;) {
        if (host_make_link(target.c_str(), name, options.opt_keep != 0) == 0) return;
        if (create_missing_parents(name) == 0) break;
    }
    int error = errno;
    // Under -k an existing name is the keep the user asked for, not a failure.
    if (!(options.opt_keep && error == EEXIST)) note_failure();
    // Names are resolved beneath the extraction directory: one that leads out gives EXDEV.
    const char* reason = error == EXDEV ? "outside the extraction directory" : std::strerror(error);
    prefix();
    std::fprintf(stderr, "%s: cannot link to %s: %s\n", entry.name.c_str(), entry.link_name.c_str(), reason);
}

// Trailing slashes go from the name of something that is no directory; false when
// nothing is left to make.
bool settle_object_name(const Entry& entry) {
    if (!settle_name(entry)) return false;
    while (!disk_path.empty() && disk_path.back() == '/') disk_path.pop_back();
    return !disk_path.empty();
}

// Makes the object with `make(name)`, making missing parents if need be. False after the
// failure has been reported as "NAME: cannot make WHAT: ERROR".
template <typename Make>
bool make_object(const Entry& entry, const char* what, Make make) {
    char* name = disk_name();
    for (;;) {
        if (make(name) == 0) return true;
        if (create_missing_parents(name) == 0) break;
    }
    int error = errno;
    if (error == EXDEV) {
        report_outside(name);
        return false;
    }
    // Under -k an existing name is the keep the user asked for, not a failure.
    if (!(options.opt_keep && error == EEXIST)) note_failure();
    prefix();
    std::fprintf(stderr, "%s: cannot make %s: %s\n", entry.name.c_str(), what, std::strerror(error));
    return false;
}

// A symbolic link, its target exactly as stored: making a link writes nothing where it
// points, and every later name that leads through it is resolved beneath the extraction
// directory like any other. It gets its own time, never its target's.
void extract_symlink(const Entry& entry) {
    if (!settle_object_name(entry)) return;
    bool keep = options.opt_keep != 0;
    const char* target = entry.link_name.c_str();
    if (!make_object(entry, "symbolic link", [&](const char* name) { return host_make_symlink(target, name, keep); }))
        return;
    stamp_now(entry, disk_name());
}

// A FIFO or a device node with the archived numbers. Only root may make devices; others
// get the system's refusal.
void extract_node(const Entry& entry, std::uint16_t type) {
    if (settle_object_name(entry)) {
        bool keep = options.opt_keep != 0;
        unsigned permissions = entry.mode & permission_bits;
        const char* what = type == type_fifo ? "FIFO" : "device";
        if (make_object(entry, what, [&](const char* name) {
                return host_make_node(name, type, permissions, entry.devmajor, entry.devminor, keep);
            })) {
            stamp_now(entry, disk_name());
        }
    }
    // A node carries no data; any that its size announces is passed.
    entry_skip(entry.size);
}

void report_unknown_type(const Entry& entry) {
    prefix();
    std::fprintf(stderr, "Unknown file type %d for %s\n", int(static_cast<signed char>(entry.typeflag)),
                 entry.name.c_str());
}

// The rest of a file begun on an earlier volume cannot be joined to anything here.
void report_continuation(const Entry& entry) {
    prefix();
    std::fprintf(stderr, "%s: continued from a previous volume, not extracted\n", entry.name.c_str());
    note_failure();
    entry_skip(entry.size);
}

// Whether a '/' of the path ends a component that may have to be made: not a leading
// one, not one of a run, not the end of a "." component.
bool ends_component(const char* path, const char* slash) {
    if (slash == path || slash[-1] == '/') return false;
    bool dot_component = slash[-1] == '.' && (slash - 1 == path || slash[-2] == '/');
    return !dot_component;
}

}  // namespace

void extract_entry(const Entry& entry) {
    if (options.opt_verbose) print_entry(entry);
    switch (entry.typeflag) {
    case '\0': case '0': case 'S': extract_file(entry); break;
    case '1': extract_link(entry); break;
    case '2': extract_symlink(entry); break;
    case '3': extract_node(entry, type_char_device); break;
    case '4': extract_node(entry, type_block_device); break;
    case '5': extract_directory(entry); break;
    case 'D':
        // An incremental backup's directory: its data, the list of its names, is passed.
        extract_directory(entry);
        entry_skip(entry.size);
        break;
    case '6': extract_node(entry, type_fifo); break;
    case 'V': entry_skip(entry.size); break;  // a volume label names no file
    case 'M': report_continuation(entry); break;
    default:
        report_unknown_type(entry);
        extract_file(entry);
        break;
    }
}

void extract_finish() {
    // Innermost first: a parent that loses its search bit would hide what is inside.
    for (auto it = closed_directories.rbegin(); it != closed_directories.rend(); ++it) {
        if (host_renew_directory(it->first.c_str(), it->second, false) < 0 && errno != EEXIST) {
            report_failure("Could not make directory ", it->first.c_str());
            note_failure();
        }
    }
    closed_directories.clear();
}

void extract_reset() { closed_directories.clear(); }

int create_missing_parents(char* path) {
    int kept = errno;
    if (kept != ENOENT) return 0;
    // -p lifts the file-creation mask for the entries' own modes only: the directories
    // made on the way keep the user's mask.
    unsigned mode = parent_mode & ~host_lifted_mask();
    int made = 0;
    for (char* slash = std::strchr(path, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        if (!ends_component(path, slash)) continue;
        *slash = '\0';
        int result = host_make_directory(path, mode);
        int error = errno;
        *slash = '/';
        if (result == 0) {
            print_directory_made(path, int(slash - path), parent_mode);
            ++made;
        } else if (error != EEXIST) {
            break;
        }
    }
    errno = kept;
    return made;
}

int set_file_time(const char* path, std::int64_t mtime) {
    // To the second, as archived: before 1970 and far ahead too.
    return host_set_path_time(path, mtime);
}
