// Extraction (-x): restores one archive entry per call, a regular file with its data and
// modification time or a directory, making missing parents on the way. An archive may
// come from anyone, so names that would leave the extraction directory are cut back or
// refused, what is already at a name is replaced rather than written through, and no
// privilege bits are applied.
#include "read/extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "cli/options.h"
#include "host/host.h"
#include "read/listing.h"
#include "read/readloop.h"

namespace {

// Where the name used on disk starts within the stored name: past a removed absolute
// prefix. An offset, not a pointer, because the header may move into the save area.
std::size_t name_offset = 0;

// Ownership is never restored, so set-user-ID, set-group-ID and sticky bits taken from
// an archive would hand out privileges: only the permission bits are applied.
constexpr unsigned permission_bits = 0777;
constexpr unsigned parent_mode = 0777;  // directories made on the way to a name

// The DOS date word holds years 1980 to 2107 (seven bits from 1980).
constexpr int first_dos_year = 1980;
constexpr int last_dos_year = 2107;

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

// The entry's name as it is used on disk, taken afresh each time (see name_offset).
char* disk_name() { return current_header->name + name_offset; }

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
bool settle_name() {
    std::string_view stored = field_text(current_header->name);
    name_offset = absolute_prefix_length(stored);
    std::string_view rest = stored.substr(name_offset);
    if (has_parent_component(rest)) {
        prefix();
        std::fprintf(stderr, "%s: name contains '..', not extracted\n", current_header->name);
        note_failure();
        return false;
    }
    if (name_offset == 0) return true;
    std::string_view shown = rest.empty() ? "." : rest;
    prefix();
    std::fprintf(stderr, "%s: absolute name, extracted as %.*s\n", current_header->name, int(shown.size()),
                 shown.data());
    return !rest.empty();
}

// A name that a symbolic link on disk would lead out of the extraction directory.
void report_outside(const char* name) {
    prefix();
    std::fprintf(stderr, "%s: would be written outside the extraction directory, not extracted\n", name);
    note_failure();
}

// The directory procedure: trailing slashes go (the first character always stays),
// then the directory is made, with its missing parents if need be. It gets the archived
// permission bits through the file-creation mask; an existing directory stays and gets
// them too, anything else at the name is replaced.
void make_directory(char* name) {
    std::size_t last = std::strlen(name);
    if (last > 0) --last;
    while (last != 0 && name[last] == '/') name[last--] = '\0';
    unsigned mode = current_status.mode & permission_bits;
    while (host_make_directory(name, mode) != 0) {
        if (create_missing_parents(name) > 0) continue;
        int renewed = errno == EEXIST ? host_renew_directory(name, mode, options.opt_keep != 0) : -1;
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
}

// Creates the file anew, making missing parents if need be. The handle, or -1 after the
// failure has been reported.
int create_file(char* name) {
    unsigned permissions = current_status.mode & permission_bits;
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

// The report of a short or failed write: the chunk, what the file took of it, and the
// host's error report for the name; a failure.
void report_short_write(std::int64_t chunk, std::int64_t written, int error) {
    prefix();
    std::fprintf(stderr, "Tried to write %d bytes to file, could only write %d:\n", int(chunk), int(written));
    errno = error;
    host_error_report(disk_name());
    note_failure();
}

// Moves the entry's data from the block buffer into the file, as much per write as the
// block still holds. False after a short or failed write: it has been reported, the
// handle closed and the rest of the data skipped.
bool copy_data(int handle) {
    std::int64_t remaining = current_status.size;
    while (remaining > 0) {
        // Whole blocks of a seekable archive go into the file inside the system. A copy
        // that stops part way is undone to its last whole block, and that block is
        // written the ordinary way, so a failure is met and reported by a plain write.
        if (std::int64_t sent = records_send(handle, remaining / record_size); sent > 0) {
            std::int64_t whole = sent - sent % options.block_size;
            remaining -= whole;
            if (whole != sent) {
                int error = errno;  // why the copy stopped
                if (host_drop_tail(handle, sent - whole) != 0) {
                    // The file keeps what the copy put in of the block: a short write
                    // of that block, with the archive still at its start.
                    report_short_write(std::min<std::int64_t>(options.block_size, remaining), sent - whole, error);
                    host_close(handle);
                    entry_skip(remaining);
                    return false;
                }
            }
            if (remaining <= 0) break;
        }
        char* record = record_next();
        if (!record) {
            host_close(handle);
            unexpected_eof();
        }
        std::int64_t chunk = std::min<std::int64_t>(block_limit() - record, remaining);
        errno = 0;
        ssize_t written = host_write(handle, record, std::size_t(chunk));
        record_release(record + chunk - 1);
        if (written != chunk) {
            report_short_write(chunk, written, errno);
            host_close(handle);
            entry_skip(remaining - chunk);
            return false;
        }
        remaining -= chunk;
    }
    return true;
}

void extract_file() {
    if (!settle_name()) {
        entry_skip(current_status.size);
        return;
    }
    char* name = disk_name();
    std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '/') {
        make_directory(name);
        // An entry of another type named like a directory may carry data (an access
        // list, say): it is passed, as the listing passes it, or its records would be
        // read as headers. A directory's own data size is 0.
        entry_skip(current_status.size);
        return;
    }
    // The file is always new, so it is a regular file: never a device to refuse.
    int handle = create_file(name);
    if (handle < 0) {
        entry_skip(current_status.size);
        return;
    }
    if (!copy_data(handle)) return;
    if (host_close(handle) != 0) {
        report_failure("Error while closing ", disk_name());
        note_failure();
    }
    if (!options.opt_no_mtime && set_file_time(disk_name(), current_status.mtime) < 0) {
        report_failure("", disk_name());
        note_failure();
    }
}

void extract_directory() {
    if (settle_name()) make_directory(disk_name());
}

void report_link() {
    host_diag("Link %.100s to %s ignored\n", current_header->linkname, current_header->name);
}

// Device nodes and FIFOs are not made; the message shows the mode with its type bits.
void report_node(std::uint16_t type) {
    current_status.mode |= type;
    host_diag("Node %s type %x ignored\n", current_header->name, unsigned(current_status.mode));
}

void report_unknown_type() {
    prefix();
    std::fprintf(stderr, "Unknown file type %d for %s\n", int(static_cast<signed char>(current_header->typeflag)),
                 current_header->name);
}

// Whether a '/' of the path ends a component that may have to be made: not a leading
// one, not one of a run, not the end of a "." component.
bool ends_component(const char* path, const char* slash) {
    if (slash == path || slash[-1] == '/') return false;
    bool dot_component = slash[-1] == '.' && (slash - 1 == path || slash[-2] == '/');
    return !dot_component;
}

// The DOS time and date words for a local time, which the words can hold only for
// the years 1980 to 2107: earlier times take the first moment, later ones the last.
void dos_words(std::tm local, unsigned& time, unsigned& date) {
    int year = local.tm_year + 1900;
    if (year < first_dos_year || year > last_dos_year) {
        bool early = year < first_dos_year;
        local = std::tm{};
        local.tm_sec = early ? 0 : 58;
        local.tm_min = early ? 0 : 59;
        local.tm_hour = early ? 0 : 23;
        local.tm_mday = early ? 1 : 31;
        local.tm_mon = early ? 0 : 11;
        year = early ? first_dos_year : last_dos_year;
    }
    time = unsigned(local.tm_sec / 2) & 0x1F;
    time |= (unsigned(local.tm_min) & 0x3F) << 5;
    time |= (unsigned(local.tm_hour) & 0x1F) << 11;
    date = unsigned(local.tm_mday) & 0x1F;
    date |= (unsigned(local.tm_mon + 1) & 0x0F) << 5;
    date |= (unsigned(year - first_dos_year) & 0x7F) << 9;
}

}  // namespace

void extract_entry() {
    record_save(reinterpret_cast<char**>(&current_header));
    record_release(reinterpret_cast<char*>(current_header));
    int is_ustar = 0;
    header_decode(current_header, current_status, is_ustar);
    if (options.opt_verbose) print_entry();
    switch (current_header->typeflag) {
    case '\0': case '0': extract_file(); break;
    case '1': report_link(); break;
    case '3': report_node(type_char_device); break;
    case '4': report_node(type_block_device); break;
    case '5': extract_directory(); break;
    case '6':
        // A FIFO is a node like the devices; any data its size announces is passed.
        report_node(type_fifo);
        entry_skip(current_status.size);
        break;
    default:
        report_unknown_type();
        extract_file();
        break;
    }
    record_save(nullptr);
}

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
    std::tm local;
    host_local_time(mtime, local);
    unsigned time = 0, date = 0;
    dos_words(local, time, date);
    return host_set_path_time(path, time, date);
}
