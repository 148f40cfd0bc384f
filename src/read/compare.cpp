// Comparison (-d) and verification (-W): each entry of the read loop is held against the
// file where extraction would have made it. Files are read, never written; what differs is
// said in GNU tar's words, on standard output.
#include "read/compare.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/listing.h"
#include "read/member_name.h"
#include "read/readloop.h"
#include "read/sparse.h"
#include "run/name_source.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/transform.h"

namespace {

// File data is read in pieces of at most this much, to be held against the archive's.
constexpr std::size_t piece_size = 256 * 1024;

struct Comparison {
    const Options& options;
    Archive& archive;
    Report& report;
    bool verifying = false;    // -W: the names are those just written, and the -v line is "Verify NAME"
    std::string_view prefix;   // -W: what creation took off the names being read (leading '/', '../')
    std::string disk_name;     // where the entry is compared; the room is kept from one to the next
    std::string target_name;   // the same for a hard link's target
    std::string link_target;   // a symbolic link's target on disk
    std::vector<char> piece;   // file data read to compare
    std::string transformed;   // a name made by --transform
    PrefixesSaid absolute_said, link_absolute_said;  // the kinds of absolute prefix said so far
    Entry shown;               // the entry as -v shows it under --show-transformed-names
    // The ids of the owner and group names met so far: -1 for a name this system lacks.
    std::unordered_map<std::string, std::int64_t> users, groups;
};

// "NAME: WHAT" on standard output, a difference.
__attribute__((format(printf, 2, 3))) void differs(Comparison& c, const char* format, ...) {
    std::string room;
    entry_prefix(stdout, nullptr, c.report);
    std::printf("%s: ", host_shown(c.disk_name, room));
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    ++c.report.differences;
}

// "NAME: WHAT: REASON" on standard error, a failure.
void failed(Comparison& c, const char* name, const char* what, int error) {
    std::string room;
    diagnostic_prefix(c.report);
    std::fprintf(stderr, "%s: %s: %s\n", host_shown(name, room), what, std::strerror(error));
    note_failure(c.report);
}

// The name on disk that a member's name (or a hard link's target, by `scope`) stands for,
// as extraction takes it: through --transform, past what --strip-components takes away and
// an absolute prefix (said once; kept under -P), without trailing slashes ("." when nothing
// is left of it). Under -W the names are as just written, after what creation took off them.
// False for a name with a ".." component (unless -P), which is never looked at.
bool disk_name_settle(Comparison& c, std::string_view stored, unsigned scope, std::string& name) {
    const Options& options = c.options;
    bool own = scope == scope_regular;
    if (!c.verifying) {
        if (own)
            stored = member_name_transformed(options, stored, c.transformed);
        else if (!options.transforms.empty() && transform_apply(options.transforms, stored, scope, c.transformed))
            stored = c.transformed;
        stored.remove_prefix(stripped_length(stored, options.strip_components));
    }
    if (!options.opt_absolute_names) {
        std::size_t offset = absolute_prefix_length(stored);
        if (offset > 0)
            absolute_prefix_say(c.report, own ? c.absolute_said : c.link_absolute_said, stored.substr(0, offset),
                                own ? "member names" : "hard link targets");
        stored.remove_prefix(offset);
        if (has_parent_component(stored)) return false;
    }
    while (stored.size() > 1 && stored.back() == '/') stored.remove_suffix(1);
    name.assign(c.prefix);
    name.append(stored.empty() ? std::string_view(".") : stored);
    return true;
}

// The status of the file, its link not followed. False when there is none: a name that
// leads nowhere is a difference ("Warning: Cannot stat"), any other failure a failure.
bool disk_status(Comparison& c, const char* name, FileStatus& status) {
    if (host_status(nullptr, name, status) == 0) return true;
    int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
        failed(c, name, "Cannot stat", error);
        return false;
    }
    std::string room;
    diagnostic_prefix(c.report);
    std::fprintf(stderr, "%s: Warning: Cannot stat: %s\n", host_shown(name, room), std::strerror(error));
    ++c.report.differences;
    return false;
}

bool same_type(Comparison& c, const FileStatus& status, std::uint16_t type) {
    if ((status.mode & type_mask) == type) return true;
    differs(c, "File type differs");
    return false;
}

void mode_compare(Comparison& c, const Entry& entry, const FileStatus& status) {
    if ((entry.mode & 07777) != (status.mode & 07777u)) differs(c, "Mode differs");
}

// The archived owner as extraction gives it: by the name where this system knows it, else
// by the number.
std::int64_t owner_id(std::unordered_map<std::string, std::int64_t>& known, const std::string& name,
                      std::int64_t number, bool (*look_up)(const char*, std::int64_t&)) {
    if (name.empty()) return number;
    auto [at, added] = known.try_emplace(name, -1);
    if (added && !look_up(name.c_str(), at->second)) at->second = -1;
    return at->second >= 0 ? at->second : number;
}

void owner_compare(Comparison& c, const Entry& entry, const FileStatus& status) {
    if (owner_id(c.users, entry.uname, entry.uid, host_user_named) != status.uid) differs(c, "Uid differs");
    if (owner_id(c.groups, entry.gname, entry.gid, host_group_named) != status.gid) differs(c, "Gid differs");
}

// Where the entry's data stands in the archive buffer: bytes of the current record taken.
struct DataCursor {
    std::int64_t partial = 0;
};

enum class Same { yes, no, failed };

// Holds the next `length` bytes of the entry's data against the file's from `offset` on
// (none of the file's: against zeros, a sparse file's hole). At the first difference
// "Contents differ"; a file that cannot be read is a failure. The file is read in large
// pieces, each held against as many of the archive's blocks as it spans.
Same stretch_compare(Comparison& c, int handle, std::int64_t offset, std::int64_t length, DataCursor* cursor) {
    c.piece.resize(piece_size);
    while (length > 0) {
        std::int64_t want = std::min<std::int64_t>(length, std::int64_t(piece_size));
        ssize_t got = host_read_at(handle, c.piece.data(), std::size_t(want), offset);
        if (got < 0) {
            failed(c, c.disk_name.c_str(), "Cannot read", errno);
            return Same::failed;
        }
        bool equal = got == want;  // a file that ends early differs
        for (std::int64_t done = 0; equal && done < want;) {
            const char* disk = c.piece.data() + done;
            if (!cursor) {
                equal = std::all_of(disk, disk + (want - done), [](char byte) { return byte == 0; });
                break;
            }
            char* record = record_next(c.archive);
            if (!record) unexpected_eof(c.archive);
            const char* data = record + cursor->partial;
            std::int64_t count = std::min<std::int64_t>(want - done, block_limit(c.archive) - data);
            equal = std::memcmp(disk, data, std::size_t(count)) == 0;
            cursor->partial += count;
            if (std::int64_t whole = cursor->partial / record_size; whole > 0)
                record_release(c.archive, record + whole * record_size - 1);
            cursor->partial %= record_size;
            done += count;
        }
        if (!equal) {
            differs(c, "Contents differ");
            return Same::no;
        }
        offset += want;
        length -= want;
    }
    return Same::yes;
}

// The file's bytes against the entry's data, a sparse file's stretch by stretch with its
// holes against zeros.
void contents_compare(Comparison& c, const Entry& entry) {
    int handle = host_open_read(nullptr, c.disk_name.c_str());
    if (handle < 0) {
        failed(c, c.disk_name.c_str(), "Cannot open", errno);
        return;
    }
    DataCursor cursor;
    if (!entry.sparse) {
        stretch_compare(c, handle, 0, entry.size, &cursor);
    } else {
        std::int64_t end = 0;
        Same same = Same::yes;
        for (const SparseChunk& stretch : entry.sparse_map) {
            if (same == Same::yes) same = stretch_compare(c, handle, end, stretch.offset - end, nullptr);
            if (same == Same::yes) same = stretch_compare(c, handle, stretch.offset, stretch.length, &cursor);
            end = stretch.offset + stretch.length;
        }
        if (same == Same::yes) stretch_compare(c, handle, end, entry.real_size - end, nullptr);
    }
    host_close(handle);
}

void file_compare(Comparison& c, const Entry& entry) {
    FileStatus status;
    if (!disk_status(c, c.disk_name.c_str(), status) || !same_type(c, status, type_regular)) return;
    mode_compare(c, entry, status);
    owner_compare(c, entry, status);
    if (entry.mtime != status.mtime) differs(c, "Mod time differs");
    if (entry.real_size != status.size) {
        differs(c, "Size differs");
        return;
    }
    if (entry.sparse && !sparse_map_valid(entry)) {
        sparse_map_refuse(c.report, entry);
        return;
    }
    contents_compare(c, entry);
}

// A hard link: the name and its target must be one file.
void link_compare(Comparison& c, const Entry& entry) {
    FileStatus status, target;
    if (!disk_status(c, c.disk_name.c_str(), status)) return;
    std::string room;
    if (!disk_name_settle(c, entry.link_name, scope_hardlink, c.target_name)) {
        differs(c, "Not linked to %s", host_shown(entry.link_name, room));
        return;
    }
    if (!disk_status(c, c.target_name.c_str(), target)) return;
    if (status.dev != target.dev || status.ino != target.ino) differs(c, "Not linked to %s", host_shown(c.target_name, room));
}

void symlink_compare(Comparison& c, const Entry& entry) {
    FileStatus status;
    if (!disk_status(c, c.disk_name.c_str(), status) || !same_type(c, status, type_symlink)) return;
    if (host_read_link(nullptr, c.disk_name.c_str(), c.link_target) != 0) {
        failed(c, c.disk_name.c_str(), "Cannot readlink", errno);
        return;
    }
    // A symbolic link is made with its target as it stands: only --transform changes it.
    std::string_view target(entry.link_name);
    if (!c.verifying && !c.options.transforms.empty() &&
        transform_apply(c.options.transforms, target, scope_symlink, c.transformed))
        target = c.transformed;
    if (c.link_target != target) differs(c, "Symlink differs");
}

// A directory, a FIFO or a device: its type and permission bits; a device's numbers,
// which when they differ say all (another device).
void node_compare(Comparison& c, const Entry& entry, std::uint16_t type) {
    FileStatus status;
    if (!disk_status(c, c.disk_name.c_str(), status) || !same_type(c, status, type)) return;
    bool device = type == type_char_device || type == type_block_device;
    if (device && (entry.devmajor != status.rdev_major || entry.devminor != status.rdev_minor)) {
        differs(c, "Device number differs");
        return;
    }
    mode_compare(c, entry, status);
}

void verbose_line(Comparison& c, const Entry& entry) {
    if (!c.verifying) {
        print_entry(c.report, entry_shown(c.options, entry, c.shown), false);
        return;
    }
    std::string room;
    entry_prefix(stdout, nullptr, c.report);
    std::printf("Verify %s\n", host_shown(entry.name, room));
}

void entry_compare(Comparison& c, const Entry& entry) {
    const Options& options = c.options;
    // An entry that is nothing but the parts to strip is passed over unannounced.
    if (options.strip_components > 0 && !c.verifying) {
        std::string_view name = member_name_transformed(options, entry.name.c_str(), c.transformed);
        if (stripped_length(name, options.strip_components) == name.size()) return;
    }
    if (options.opt_verbose) verbose_line(c, entry);
    if (entry.typeflag == 'V' || entry.typeflag == 'M') return;  // a volume label, the rest of a file begun elsewhere
    if (!disk_name_settle(c, entry.name.c_str(), scope_regular, c.disk_name)) {
        std::string room;
        diagnostic_prefix(c.report);
        std::fprintf(stderr, "%s: name contains '..', not compared\n", host_shown(entry.name, room));
        note_failure(c.report);
        return;
    }
    bool named_directory = !entry.name.empty() && entry.name.back() == '/';
    switch (entry.typeflag) {
    case '1': link_compare(c, entry); break;
    case '2': symlink_compare(c, entry); break;
    case '3': node_compare(c, entry, type_char_device); break;
    case '4': node_compare(c, entry, type_block_device); break;
    case '5': case 'D': node_compare(c, entry, type_directory); break;
    case '6': node_compare(c, entry, type_fifo); break;
    default:
        // Regular files, and what extraction makes as one; a name ending in '/' is a directory.
        if (named_directory)
            node_compare(c, entry, type_directory);
        else
            file_compare(c, entry);
        break;
    }
}

// Compares the entries read; under -W each where its name was looked up when it was
// written (`places`, none for -d).
void entries_compare(ReadLoop& loop, const NamePlaces* places) {
    Comparison c{loop.options, loop.archive, loop.report, places != nullptr, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    std::size_t next = 0;
    while (const Entry* entry = read_next(loop)) {
        for (; places && next < places->list.size() && places->list[next].record <= loop.reader.entry_start; ++next) {
            const NamePlace& place = places->list[next];
            c.prefix = place.prefix;
            if (place.handle < 0 || host_enter_directory(place.handle) == 0) continue;
            host_error_report(".");
            note_failure(loop.report);
        }
        entry_compare(c, *entry);
    }
    read_finish(loop);
}

}  // namespace

void compare_archive(const Options& options, NameSource& names, Report& report) {
    ReadLoop loop(options, names, report);
    entries_compare(loop, nullptr);
}

void verify_archive(const Options& options, Report& report, const NamePlaces& places) {
    NameSource none;
    ArchiveSettings settings = archive_settings(options);
    settings.quiet = true;
    ReadLoop loop(options, none, report, settings);
    if (places.transformed)
        host_diag("kofer: Archive contains transformed file names.\n"
                  "kofer: Verification may fail to locate original files.\n");
    std::int64_t from = places.list.empty() ? 0 : places.list.front().record;
    if (from > 0 && records_skip(loop.archive, from) < from) unexpected_eof(loop.archive);
    entries_compare(loop, &places);
}
