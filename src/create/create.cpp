// Creation (-c): each requested name becomes a header record, and a regular file's
// data records, in the archive buffer; a directory is archived with everything below
// it, depth first.
#include "create/create.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/buffer.h"
#include "archive/message.h"
#include "archive/write_behind.h"
#include "create/chunk.h"
#include "create/dirstream.h"
#include "create/attributes.h"
#include "create/header_formats.h"
#include "create/header_overrides.h"
#include "create/headers.h"
#include "create/owner_names.h"
#include "create/readahead.h"
#include "create/removal.h"
#include "create/sparse.h"
#include "run/exclude.h"
#include "run/name_prefix.h"
#include "run/name_source.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/transform.h"

namespace {

struct LinkKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const LinkKey&) const = default;
};

struct LinkKeyHash {
    std::size_t operator()(const LinkKey& key) const {
        return std::hash<std::uint64_t>()(std::uint64_t(key.ino) * 0x9E3779B97F4A7C15ull ^ std::uint64_t(key.dev));
    }
};

// One creation: the archive being written and what it remembers from name to name.
struct Creation {
    const Options& options;
    Archive& archive;
    Report& report;
    const ArchivedTimes* archived;  // -u: what the archive holds already
    std::FILE* text_out = stdout;  // -v and link lines: standard error when the archive is standard output
    // The first archived name of each file a later name may link to: where it begins in
    // `link_names`, which holds them all one after the other, each ended by a NUL (one
    // allocation for many names, as every file is remembered while names follow).
    std::unordered_map<LinkKey, std::size_t, LinkKeyHash> link_table{};
    std::string link_names{};
    Chunking chunking{};
    // Under -h, the directories being archived, outermost first: a link that leads back
    // to one of them would be followed for ever.
    std::vector<LinkKey> open_directories{};
    std::string link_target{};  // the target of the symbolic link being archived
    OwnerNames owner_names{};   // the names of the owners met so far
    Removals* removals = nullptr;  // --remove-files: what is removed once the archive is whole
    // The names of the top name being archived are stored without their first `strip`
    // characters (and the slashes after them): what would lead out of the directory they
    // are extracted in. Each prefix taken off is said once a run.
    std::size_t strip = 0;
    bool names_as_named = true; // nothing is taken off them (`strip` is 0) and there is no --transform
    bool recursion = true;      // the top name's directories are entered (not --no-recursion)
    // Names follow the top name being archived, which may reach a file archived already: then
    // every file and symbolic link is remembered, so a second meeting writes a hard link, as
    // GNU tar writes one, not the data again; and from then on each is looked up.
    bool names_follow = false;
    bool single_links_kept = false;
    PrefixesSaid names_said{}, link_targets_said{};
    std::string member{};       // a stored name made by --transform, or a directory's with its '/'
    std::string link_member{};  // the same for a link's target
    bool transformed = false;   // --transform changed some name or link target
    std::string records{};    // the extended header's records of the entry being archived
    AttributeScratch scratch{};
    SparseLayout sparse{};    // the stretches of data of a sparse file
    std::string sparse_text{};  // and their map, in the pax form
    dev_t named_device = 0;   // the file system of the name being archived, which --one-file-system keeps to
    // Whether a regular file of a directory is opened before its status is taken, its
    // status then being that of the file opened: so while files have data to read (each is
    // opened anyway); the name's status first after one that had none (an empty file that
    // everyone may read is never opened).
    bool open_first = true;
    // Workers that look up the entries of the directories walked ahead of the walk, once
    // the run has met enough of them (see pool_wanted); none before, and none at all where
    // the run keeps to one thread.
    PoolPlan plan{};
    std::unique_ptr<ReadAheadPool> pool{};
    std::int64_t entries_met = 0;  // entries of directories handed out by the walk so far
    bool owner_names_written = false;  // the layout has owner names, and --numeric-owner does not leave them out
    bool overrides = false;   // the options give headers other times, owners or modes than the files'
    unsigned mask = 0;        // the file-creation mask, which --mode's clauses keep to
    HeaderLayout layout{};         // the run's, each entry's owner names set in it
    std::string sparse_records{};  // the records of a sparse file's pax form
};

// A file opened for its data, closed when it goes; or one whose data a worker read ahead,
// `found` holding it (and `handle` the file still, where the walk needs it for more).
struct OpenFile {
    int handle = -1;
    const EntryFound* found = nullptr;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { close(); }
    bool opened() const { return handle >= 0 || found; }
    void close() {
        if (handle >= 0) host_close(handle);
        handle = -1;
        found = nullptr;
    }
};

// The look-ups of an entry of a directory being walked. Each gives what a worker found, once,
// where one looked; else it is made now.
EntryFound* found_of(const DirStream* in) { return in ? in->found : nullptr; }

// host_open_file: true with `file` open (or its data read), or false with errno set.
bool entry_open(const DirStream* in, const char* name, bool follow, FileStatus& opened, OpenFile& file) {
    EntryFound* found = found_of(in);
    if (found && found->open_tried && !follow) {
        found->open_tried = false;
        if (found->open_error != 0) {
            errno = found->open_error;
            return false;
        }
        opened = found->opened;
        file.handle = std::exchange(found->handle, -1);
        if (found->data_end != DataEnd::none) file.found = found;
        return true;
    }
    file.handle = host_open_file(dir_search(in), name, follow, opened);
    return file.handle >= 0;
}

// What a worker's look-up gave, taken once, as the host's call gives it: 0 with the value, or
// -1 with errno.
template <typename Value>
int found_taken(bool& looked, int error, const Value& value, Value& into) {
    looked = false;
    errno = error;
    if (error != 0) return -1;
    into = value;
    return 0;
}

// host_status; the status of the regular file a worker opened stands for it.
int entry_status(const DirStream* in, const char* name, FileStatus& status) {
    EntryFound* found = found_of(in);
    if (found && found->status_taken) return found_taken(found->status_taken, found->status_error, found->status, status);
    if (found && found->open_tried && found->open_error == 0 && (found->opened.mode & type_mask) == type_regular) {
        status = found->opened;
        return 0;
    }
    return host_status(dir_search(in), name, status);
}

int entry_read_link(const DirStream* in, const char* name, std::string& target) {
    EntryFound* found = found_of(in);
    if (found && found->link_read) return found_taken(found->link_read, found->link_error, found->link_target, target);
    return host_read_link(dir_search(in), name, target);
}

// --remove-files: the name is removed at the end, when nothing failed since `failures`.
void removal_note(Creation& c, const char* name, const FileStatus& status, long failures) {
    if (c.removals && c.report.failures == failures) removal_add(*c.removals, name, status);
}

// A separator of the host's own names.
bool is_slash(char c) { return c == '/' || (host_naming.backslash_separates && c == '\\'); }

// A diagnostic about the name being archived: the message prefix, then the text.
__attribute__((format(printf, 2, 3))) void diagnose(const Archive& archive, const char* format, ...) {
    diagnostic_prefix(archive);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void prefix_say(Creation& c, PrefixesSaid& said, std::string_view prefix, const char* what) {
    if (prefix.empty() || !prefix_first_met(said, prefix)) return;
    std::string text(prefix), room;
    diagnose(c.archive, "Removing leading `%s' from %s\n", host_shown(text.c_str(), room), what);
}

// Where the stored part of a name begins: past `strip` characters and the slashes after them.
std::size_t taken_length(std::string_view name, std::size_t strip) {
    if (strip == 0) return 0;
    std::size_t skip = std::min(strip, name.size());
    while (skip < name.size() && name[skip] == '/') ++skip;
    return skip;
}

// The same for a name of the top name; the prefix taken off is said once.
std::size_t stored_start(Creation& c, std::string_view name) {
    std::size_t skip = taken_length(name, c.strip);
    prefix_say(c, c.names_said, name.substr(0, skip), "member names");
    return skip;
}

// A name through the commands of --transform for the scope, in `out` when they change it;
// that is noted, since -W then looks for the files by names they did not have.
bool transformed(Creation& c, std::string_view name, unsigned scope, std::string& out) {
    if (c.options.transforms.empty() || !transform_apply(c.options.transforms, name, scope, out)) return false;
    c.transformed = true;
    return true;
}

// The name a file is stored under: past the prefix of its top name that leads out
// (unless -P), then through --transform. In `c.member` when it is not a part of `name`.
std::string_view member_name_made(Creation& c, std::string_view name) {
    std::string_view rest = name.substr(stored_start(c, name));
    if (transformed(c, rest, scope_regular, c.member)) rest = c.member;
    if (rest.empty()) {
        diagnose(c.archive, "Substituting `.' for empty member name\n");
        rest = ".";
    }
    return rest;
}

// A directory's stored name: its own, without trailing slashes, then exactly one. The
// directory that nothing is left of is "./".
std::string_view directory_member_name(Creation& c, const char* name, const std::string& working) {
    if (c.strip == 0 && c.options.transforms.empty()) return working;
    std::string_view own(name);
    while (own.size() > 1 && own.back() == '/') own.remove_suffix(1);
    std::string_view rest = own.substr(stored_start(c, own));
    std::string made;
    if (transformed(c, rest, scope_regular, made)) rest = made;
    c.member.assign(rest.empty() ? "." : rest);
    if (c.member.back() != '/') c.member += '/';
    return c.member;
}

// A hard link's target: the first name the file was archived under, stored as that name
// was, but through the commands of --transform that apply to link targets.
std::string_view link_member_name(Creation& c, std::string_view first) {
    std::size_t skip = c.options.opt_absolute_names ? 0 : unsafe_prefix_length(first);
    prefix_say(c, c.link_targets_said, first.substr(0, skip), "hard link targets");
    std::string_view rest = first.substr(skip);
    if (transformed(c, rest, scope_hardlink, c.link_member)) rest = c.link_member;
    return rest.empty() ? "." : rest;
}

// Nearly every name is stored as it is named: that is known without a call.
inline std::string_view member_name(Creation& c, const char* name) {
    return c.names_as_named ? std::string_view(name) : member_name_made(c, name);
}

// -v names what is archived as the user named it; with --show-transformed-names, as it
// is stored (a directory without its '/').
void verbose_line_write(const Creation& c, const char* name, std::string_view stored) {
    record_prefix(c.text_out, nullptr, c.archive);
    std::string room;
    if (c.options.opt_show_transformed) {
        if (stored.size() > 1 && stored.back() == '/') stored.remove_suffix(1);
        std::string text(stored);
        std::fprintf(c.text_out, "%s\n", host_shown(text.c_str(), room));
        return;
    }
    std::fprintf(c.text_out, "%s\n", host_shown(name, room));
}

inline void verbose_line(const Creation& c, const char* name, std::string_view stored) {
    if (c.options.opt_verbose) verbose_line_write(c, name, stored);
}

// Writes the entry's header in the layout of the run (c.layout), with its owner's names
// where the layout carries them (and --numeric-owner does not leave them out).
bool layout_header_write(Creation& c, const EntryHeader& entry, const FileStatus& status) {
    const Options& o = c.options;
    if (c.owner_names_written) {
        c.layout.uname = o.owner.given ? std::string_view(o.owner.name) : user_name_of(c.owner_names, status.uid);
        c.layout.gname = o.group.given ? std::string_view(o.group.name) : group_name_of(c.owner_names, status.gid);
    }
    return header_write(c.archive, c.report, entry, status, c.layout);
}

// The same with the time, owners and permission bits the options give the entry in place
// of the file's own.
bool entry_header_write(Creation& c, const EntryHeader& entry, const FileStatus& status) {
    if (!c.overrides) return layout_header_write(c, entry, status);
    FileStatus overridden = status;
    header_overrides_apply(c.options, c.mask, overridden);
    return layout_header_write(c, entry, overridden);
}

void link_remember(Creation& c, const FileStatus& status, const char* name) {
    if (!c.link_table.emplace(LinkKey{status.dev, status.ino}, c.link_names.size()).second) return;
    c.link_names.append(name).push_back('\0');
}

// A further name of a file already in the archive becomes a link entry without data.
// Gives false when the file has not been archived yet.
bool add_link(Creation& c, const char* name, std::string_view stored, FileStatus& status) {
    auto found = c.link_table.find(LinkKey{status.dev, status.ino});
    if (found == c.link_table.end()) return false;
    const char* first = c.link_names.c_str() + found->second;
    std::string_view target = link_member_name(c, first);
    EntryHeader entry;
    entry.name = stored;
    entry.typeflag = '1';
    entry.link_name = target;
    if (!entry_header_write(c, entry, status)) return true;
    removal_note(c, name, status, c.report.failures);
    if (c.options.opt_verbose) record_prefix(c.text_out, nullptr, c.archive);
    std::string room, room_target;
    if (c.options.opt_show_transformed) {
        std::string shown(stored), shown_target(target);
        std::fprintf(c.text_out, "%s link to %s\n", host_shown(shown.c_str(), room),
                     host_shown(shown_target.c_str(), room_target));
        return true;
    }
    std::fprintf(c.text_out, "%s link to %s\n", host_shown(name, room),
                 host_shown(first, room_target));
    return true;
}

// The object opened is the one the status describes (the same regular file, directory).
bool same_object(const FileStatus& opened, const FileStatus& status) {
    return opened.dev == status.dev && opened.ino == status.ino && (opened.mode & type_mask) == (status.mode & type_mask);
}

// What is at the name, or in the file, is no longer what its status described: counted,
// since the archive does not hold what the name holds.
void report_changed(const Archive& archive, Report& report, const char* name) {
    std::string room;
    diagnose(archive, "%s: file changed as we read it\n", host_shown(name, room));
    note_failure(report);
}

// Opens the regular file whose status was taken, for its data: only that file, whatever
// has taken its name since (a symbolic link, a FIFO, another file), which is reported and
// left out. The status becomes that of the file opened.
bool open_described(Creation& c, const DirStream* in, const char* name, bool follow, FileStatus& status, OpenFile& file) {
    FileStatus opened;
    if (!entry_open(in, name, follow, opened, file)) {
        if (errno == ELOOP || errno == ENXIO) {
            report_changed(c.archive, c.report, name);  // a symbolic link or a socket is there now
        } else {
            host_error_report(name);
            note_failure(c.report);
        }
        return false;
    }
    if (!same_object(opened, status)) {
        file.close();
        report_changed(c.archive, c.report, name);
        return false;
    }
    status = opened;
    return true;
}

// Reads until `amount` bytes are in or the file ends: a short read alone does not
// prove that a file shrank. Up to `ask` bytes (at least `amount`) are asked for, so that a
// file grown past its status shows in the same reads. Gives the last read's result (-1
// error, 0 end of file).
ssize_t read_fully(int handle, char* into, std::size_t amount, std::size_t ask, std::size_t& got) {
    got = 0;
    while (got < amount) {
        ssize_t n = host_read(handle, into + got, ask - got);
        if (n <= 0) return n;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

// Marks the records that received data as used; the rest of the last one is cleared,
// so no stale buffer bytes follow a file's data.
void release_data(Archive& archive, char* start, std::size_t got) {
    if (got == 0) return;
    std::size_t tail = got % record_size;
    if (tail != 0) std::memset(start + got, 0, record_size - tail);
    record_release(archive, start + got - 1);
}

void pad_records(Archive& archive, std::int64_t records) {
    while (records > 0) {
        char* start = record_next(archive);
        std::int64_t count = std::min<std::int64_t>((block_limit(archive) - start) / record_size, records);
        std::memset(start, 0, std::size_t(count) * record_size);
        record_release(archive, start + count * record_size - 1);
        records -= count;
    }
}

// Copies `length` bytes of the file from its offset into the archive, read by the host
// straight into the archive buffer up to the end of the block or of the stretch. `done`
// bytes of the entry's `size` came before. Gives the bytes copied: fewer when the file
// could not be read or ended early, which has been reported. With `grown`, whether the
// file has more past them: the last read asks for a byte more, where the block has room
// for it, else one byte is read on its own.
std::int64_t data_copy(Archive& archive, int handle, const char* name, std::int64_t length, std::int64_t done,
                       std::int64_t size, bool* grown) {
    std::string room;
    std::int64_t remaining = length;
    bool asked_past_end = false;
    while (remaining > 0) {
        asked_past_end = false;
        // Whole blocks go from the file into a regular archive inside the system.
        if (std::int64_t taken = records_take(archive, handle, remaining / record_size); taken > 0) {
            remaining -= taken;
            if (remaining == 0) break;
        }
        char* start = record_next(archive);
        auto space = std::size_t(block_limit(archive) - start);
        auto amount = std::size_t(std::min<std::int64_t>(std::int64_t(space), remaining));
        asked_past_end = grown && space > amount;
        std::size_t got = 0;
        ssize_t n = read_fully(handle, start, amount, amount + (asked_past_end ? 1 : 0), got);
        if (got > amount) {
            *grown = true;
            got = amount;
        }
        release_data(archive, start, got);
        remaining -= std::int64_t(got);
        if (n < 0) {
            int error = errno;
            diagnose(archive, "read error at byte %lld, reading %d bytes, in file ",
                     static_cast<long long>(done + length - remaining), int(amount));
            errno = error;
            host_error_report(name);
            break;
        }
        if (got < amount) {
            diagnose(archive, "%s: file shrunk by %lld bytes, padding with zeros.\n", host_shown(name, room),
                     static_cast<long long>(size - done - (length - remaining)));
            break;
        }
    }
    char past_end;
    if (grown && remaining == 0 && !asked_past_end && host_read(handle, &past_end, 1) > 0) *grown = true;
    return length - remaining;
}

// Completes an entry whose data stopped after `done` of its `size` bytes with zeros, so
// that it still has the records its header promises and the archive stays readable.
void data_complete(Archive& archive, Report& report, std::int64_t done, std::int64_t size) {
    if (done == size) return;
    note_failure(report);
    pad_records(archive, records_for(size) - records_for(done));
}

// The file's data. A file that has grown past its header's size is reported.
void data_into_archive(Archive& archive, Report& report, int handle, const char* name, std::int64_t size) {
    bool grown = false;
    std::int64_t copied = data_copy(archive, handle, name, size, 0, size, &grown);
    if (copied == size && grown) report_changed(archive, report, name);
    data_complete(archive, report, copied, size);
}

// The file's data as a worker read it ahead, copied into the archive in the stretches the
// walk reads it in (to the end of the block, or of the data), so that where the data ended
// early the walk says so in its own words.
void found_into_archive(Archive& archive, Report& report, const EntryFound& found, const char* name, std::int64_t size) {
    std::string room;
    std::int64_t done = 0;
    while (done < size) {
        char* start = record_next(archive);
        auto amount = std::size_t(std::min<std::int64_t>(block_limit(archive) - start, size - done));
        auto got = std::size_t(std::min<std::int64_t>(std::int64_t(amount), found.data_length - done));
        std::memcpy(start, found.data + done, got);
        release_data(archive, start, got);
        done += std::int64_t(got);
        if (got == amount) continue;
        if (found.data_end == DataEnd::failed) {
            diagnose(archive, "read error at byte %lld, reading %d bytes, in file ", static_cast<long long>(done),
                     int(amount));
            errno = found.data_error;
            host_error_report(name);
        } else {
            diagnose(archive, "%s: file shrunk by %lld bytes, padding with zeros.\n", host_shown(name, room),
                     static_cast<long long>(size - done));
        }
        break;
    }
    if (done == size && found.data_end == DataEnd::grown) report_changed(archive, report, name);
    data_complete(archive, report, done, size);
}

// A sparse file's stretches of data, one after the other, each read from its offset.
void stretches_into_archive(Archive& archive, Report& report, int handle, const char* name, const SparseLayout& layout) {
    std::int64_t done = 0;
    for (const SparseChunk& stretch : layout.map) {
        if (stretch.length == 0) continue;
        if (host_seek(handle, stretch.offset) < 0) {
            diagnose(archive, "read error at byte %lld, in file ", static_cast<long long>(done));
            host_error_report(name);
            break;
        }
        std::int64_t copied = data_copy(archive, handle, name, stretch.length, done, layout.stored, nullptr);
        done += copied;
        if (copied < stretch.length) break;
    }
    data_complete(archive, report, done, layout.stored);
}

// Under -S, a file with holes is stored as its stretches of data. In the old GNU form
// (typeflag 'S', the map in the header) as GNU tar writes it in its own layout, or, for
// an entry that has an extended header anyway, in the pax form that GNU tar writes in
// that layout: the map at the start of the data, the real name and size in the records.
void sparse_entry(Creation& c, EntryHeader& entry, std::string& stand_in, const FileStatus& status) {
    entry.real_size = status.size;
    if (c.records.empty() && c.options.header_format != HeaderFormat::pax) {
        entry.typeflag = 'S';
        entry.size = c.sparse.stored;
        entry.sparse_map = c.sparse.map;
        return;
    }
    c.sparse_records.clear();
    sparse_pax_records(entry.name, status.size, c.sparse_records);
    entry.sparse_records = c.sparse_records;
    sparse_pax_map(c.sparse, c.sparse_text);
    stand_in = sparse_pax_name(entry.name);
    entry.real_name = entry.name;
    entry.name = stand_in;
    entry.typeflag = '0';
    entry.posix = true;
    entry.size = records_for(std::int64_t(c.sparse_text.size())) * record_size + c.sparse.stored;
}

// The records of the entry's extended header: its attributes, when asked for.
void records_gather(Creation& c, const DirStream* in, const char* name, int handle, bool follow) {
    c.records.clear();
    if (!attributes_wanted(c.options)) return;
    AttributePlace place = host_attribute_place(dir_search(in), name, handle, follow);
    attribute_records(c.options, c.archive, c.report, place, name, c.scratch, c.records);
}

// The cut-off of -a, -N and --newer-mtime: files, links and special files older than it
// are left out without a word; directories are always entered. For -N a status change
// since the cut-off makes a file new too.
bool before_cut_off(const Creation& c, const FileStatus& status) {
    const Options& o = c.options;
    if (o.newer_than == no_cut_off) return false;
    return status.mtime < o.newer_than && !(o.newer_by_ctime && status.ctime >= o.newer_than);
}

// Under -u what the archive holds already, under the name it is stored as, is left out
// too, unless the file is newer than its last copy there.
bool held_no_older(const Creation& c, std::string_view stored, const FileStatus& status) {
    if (!c.archived) return false;
    auto copy = c.archived->find(archived_name(stored));
    return copy != c.archived->end() && status.mtime <= copy->second;
}

// A regular file: `file` is open already when it was opened before its status was taken.
void add_file(Creation& c, const DirStream* in, const char* name, FileStatus& status, bool follow, OpenFile& file) {
    c.open_first = false;  // until this file proves to have something to read
    if (before_cut_off(c, status)) return;
    std::string_view stored = member_name(c, name);
    if (held_no_older(c, stored, status)) return;
    bool linked = status.nlink >= 2 || c.names_follow;
    if ((linked || c.single_links_kept) && add_link(c, name, stored, status)) return;
    long failures = c.report.failures;
    if (!needs_opening(status)) {
        file.close();
    } else {
        c.open_first = true;
        if (!file.opened() && !open_described(c, in, name, follow, status, file)) return;
    }
    records_gather(c, in, name, file.handle, follow);
    EntryHeader entry;
    entry.name = stored;
    entry.size = status.size;
    // The one test that tells a file without holes costs no system call: its status has it.
    bool sparse = c.options.opt_sparse && file.handle >= 0 && sparse_candidate(status) &&
                  sparse_scan(file.handle, status.size, c.sparse);
    std::string stand_in;
    if (sparse) sparse_entry(c, entry, stand_in, status);
    entry.extended = c.records;
    if (!entry_header_write(c, entry, status)) return;
    // Remembered only once its header stands, so a link never names an entry that is
    // not in the archive.
    if (linked) link_remember(c, status, name);
    if (sparse) {
        if (entry.typeflag != 'S') data_records_write(c.archive, c.sparse_text, std::int64_t(c.sparse_text.size()));
        stretches_into_archive(c.archive, c.report, file.handle, name, c.sparse);
    } else if (file.found) {
        found_into_archive(c.archive, c.report, *file.found, name, status.size);
    } else if (file.opened()) {
        data_into_archive(c.archive, c.report, file.handle, name, status.size);
    }
    file.close();
    verbose_line(c, name, stored);
    removal_note(c, name, status, failures);
}

// An entry that is a header alone: a symbolic link ('2'), its target as the link name
// exactly as the link holds it (the link is not followed, and its status, owner and time,
// is its own), or a FIFO or a device node, with the device's numbers. A further name of
// the same node is a hard link to the first, as for files.
void add_header_only(Creation& c, const DirStream* in, const char* name, FileStatus& status, char typeflag) {
    if (before_cut_off(c, status)) return;
    std::string_view stored = member_name(c, name);
    if (held_no_older(c, stored, status)) return;
    bool linked = status.nlink >= 2 || (c.names_follow && typeflag == '2');
    if ((linked || (c.single_links_kept && typeflag == '2')) && add_link(c, name, stored, status)) return;
    std::string_view link_name;
    if (typeflag == '2') {
        if (entry_read_link(in, name, c.link_target) != 0) {
            // EINVAL: no symbolic link is at the name any more.
            if (errno == EINVAL) {
                report_changed(c.archive, c.report, name);
            } else {
                host_error_report(name);
                note_failure(c.report);
            }
            return;
        }
        link_name = c.link_target;
        if (transformed(c, link_name, scope_symlink, c.link_member)) link_name = c.link_member;
    }
    records_gather(c, in, name, -1, typeflag != '2' && c.options.opt_follow);
    EntryHeader entry;
    entry.name = stored;
    entry.typeflag = typeflag;
    entry.link_name = link_name;
    entry.extended = c.records;
    if (!entry_header_write(c, entry, status)) return;
    if (linked) link_remember(c, status, name);
    verbose_line(c, name, stored);
    removal_note(c, name, status, c.report.failures);
}

bool ends_in_slash(const char* name) {
    std::size_t length = std::strlen(name);
    return length > 0 && is_slash(name[length - 1]);
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Archives the entries of the directory `name` (the entry `in` is at, or a name given by
// the user), each under the first `prefix` characters of `working` followed by the entry's
// name, and looked up in the directory's own stream.
void add_path(Creation& c, const DirStream* in, const char* name);

// The stream of the directory `name`, when it is the one its status describes (a symbolic
// link at the name is followed only when `follow`); none after the failure has been
// reported, whatever has taken its name since (a symbolic link, another directory).
DirStream* directory_open(Creation& c, const DirStream* in, const char* name, const FileStatus& status, bool follow) {
    errno = 0;
    std::string room;
    FileStatus opened;
    DirStream* stream = dir_open(in, name, follow, opened);
    if (!stream) {
        if (errno == ENOTDIR || errno == ELOOP) {
            report_changed(c.archive, c.report, name);
            return nullptr;
        }
        if (errno != 0)
            host_error_report(name);
        else
            diagnose(c.archive, "%s: error opening directory", host_shown(name, room));
        note_failure(c.report);
        return nullptr;
    }
    // (A root whose status was made up, its own status call having failed, has no identity.)
    if (status.ino != 0 && !same_object(opened, status)) {
        dir_close(stream);
        report_changed(c.archive, c.report, name);
        return nullptr;
    }
    return stream;
}

// Whether the workers are started now, for the directory about to be walked: once the run
// has met enough entries for them to pay, this one's among them (those of the directory
// are counted as far as that takes), where the run may have them at all. KOFER_THREADS
// starts them at once. With them, the archive is written behind where it can be.
constexpr std::int64_t entries_worth_a_pool = 256;
constexpr std::size_t names_worth_a_lister = 1024;

void pool_wanted(Creation& c, DirStream* stream) {
    if (c.pool || c.plan.workers == 0) return;
    if (!c.plan.forced) {
        std::string_view name;
        std::int64_t wanted = entries_worth_a_pool - c.entries_met;
        if (wanted > 0 && !dir_peek(stream, std::size_t(wanted - 1), name)) return;
    }
    c.pool = pool_start(c.options, c.plan.workers);
    if (c.pool) archive_write_behind(c.archive);
}

// Under a tag of --exclude-tag (or a cache tag), only the tag itself is archived.
void archive_entries(Creation& c, DirStream* stream, std::string& working, std::size_t prefix, const ExcludeTag* tag) {
    pool_wanted(c, stream);
    // With the workers, a large directory's names are read ahead in a thread of their own.
    std::string_view name;
    if (c.pool && dir_peek(stream, names_worth_a_lister - 1, name)) dir_list_ahead(stream);
    ReadAhead ahead(c.pool.get(), stream, tag ? tag->file.c_str() : nullptr);
    for (;;) {
        readahead_fill(ahead);
        DirEntry* entry = dir_read(stream);
        if (!entry) break;
        ++c.entries_met;
        stream->found = readahead_take(ahead);
        if (is_dot_or_dot_dot(entry->name)) continue;
        if (tag && tag->file != entry->name) continue;
        working.resize(prefix);
        working.append(entry->name, entry->name_length);
        add_path(c, stream, working.c_str());
    }
    stream->found = nullptr;
}

// The tag of --exclude-tag or --exclude-caches the directory holds, if any.
const ExcludeTag* tag_held(const Creation& c, const DirStream* stream) {
    return directory_tag(c.options, [&](const ExcludeTag& tag) {
        return dir_holds(stream, tag.file.c_str(), tag.cache_signature ? cache_signature : std::string_view());
    });
}

// Under -v, what a tag left out is said, as GNU tar says it.
void tag_say(const Creation& c, const std::string& working, const ExcludeTag& tag, const char* what) {
    if (!c.options.opt_verbose) return;
    std::string room, room_tag;
    diagnose(c.archive, "%s: contains a cache directory tag %s; %s not dumped\n", host_shown(working.c_str(), room),
             host_shown(tag.file.c_str(), room_tag), what);
}

void add_directory(Creation& c, const DirStream* in, const char* name, FileStatus& status, bool follow) {
    std::string working;
    std::size_t length = std::size_t(working_name_make(name, working));
    // Tags are looked for before the directory's own entry, which one of them leaves out.
    DirStream* stream = nullptr;
    const ExcludeTag* tag = nullptr;
    if (!c.options.exclude_tags.empty() && c.recursion) {
        if (!(stream = directory_open(c, in, name, status, follow))) return;
        tag = tag_held(c, stream);
    }
    if (tag && tag->scope == TagScope::all) {
        tag_say(c, working, *tag, "directory");
        dir_close(stream);
        return;
    }
    std::string_view stored = directory_member_name(c, name, working);
    // Under -u a directory the archive holds is entered, not archived again.
    if (!(c.archived && c.archived->contains(archived_name(stored)))) {
        if (!c.options.opt_old_format) {
            records_gather(c, in, name, -1, follow);
            EntryHeader entry;
            entry.name = stored;
            entry.typeflag = '5';
            entry.extended = c.records;
            if (!entry_header_write(c, entry, status)) {
                dir_close(stream);
                return;
            }
        }
        verbose_line(c, name, stored);
    }
    // Under --one-file-system a directory on another file system (a mount point) is
    // archived, not entered; -v says so, as GNU tar's does.
    if (c.options.opt_one_file_system && status.dev != c.named_device) {
        std::string room;
        if (c.options.opt_verbose)
            diagnose(c.archive, "%s: file is on a different filesystem; not dumped\n", host_shown(working, room));
        dir_close(stream);
        return;
    }
    if (!c.recursion) {
        dir_close(stream);
        return;
    }
    if (tag) tag_say(c, working, *tag, "contents");
    if (tag && tag->scope == TagScope::under) {
        dir_close(stream);
        return;
    }
    if (!stream && !(stream = directory_open(c, in, name, status, follow))) return;
    // The entries of "." go under their bare names.
    if (working == "./") length = 0;
    if (c.options.opt_follow) c.open_directories.push_back(LinkKey{status.dev, status.ino});
    dir_sort(stream, c.options.sort_order);
    long failures = c.report.failures;
    archive_entries(c, stream, working, length, tag);
    if (c.options.opt_follow) c.open_directories.pop_back();
    dir_close(stream);
    // After what it holds; one that keeps something that failed stays with it.
    removal_note(c, name, status, failures);
}

// Whether a directory is one of those being archived on the way down to this name.
bool directory_is_open(const Creation& c, const FileStatus& status) {
    LinkKey key{status.dev, status.ino};
    return std::find(c.open_directories.begin(), c.open_directories.end(), key) != c.open_directories.end();
}

// The status add_path goes by: the name's own, or under -h what a symbolic link leads to.
// A link that leads nowhere (its target missing, or a chain of links that loops) is
// archived as the link itself, and so is a link that leads back to a directory being
// archived above it, which would be walked without end; a loop is said once. `followed`
// tells whether the status is that of what a link leads to.
int path_status(Creation& c, const DirStream* in, const char* name, FileStatus& status, bool& followed) {
    followed = false;
    if (entry_status(in, name, status) != 0) return -1;
    if (!c.options.opt_follow || (status.mode & type_mask) != type_symlink) return 0;
    FileStatus target;
    bool leads = host_status_followed(dir_search(in), name, target) == 0;
    bool loop = leads ? (target.mode & type_mask) == type_directory && directory_is_open(c, target) : errno == ELOOP;
    if (loop) {
        std::string room;
        diagnose(c.archive, "%s: symbolic link loop; not followed\n", host_shown(name, room));
    } else if (leads) {
        status = target;
        followed = true;
    }
    return 0;
}

enum class FirstOpen { opened, not_opened, failed };

// A regular file of a directory being walked, opened before its status is taken while
// files have had data to read (Creation::open_first): its status is then that of the file
// opened, whatever has taken the name since the directory was read. Anything else found
// there now (a symbolic link, a FIFO, a socket) is left to the name's status.
FirstOpen open_first(Creation& c, const DirStream* in, const char* name, FileStatus& status, OpenFile& file) {
    if (!in || in->entry.type != type_regular || !c.open_first) return FirstOpen::not_opened;
    if (entry_open(in, name, false, status, file)) {
        if ((status.mode & type_mask) == type_regular) return FirstOpen::opened;
        file.close();
        return FirstOpen::not_opened;
    }
    if (errno == ELOOP || errno == ENXIO) return FirstOpen::not_opened;
    host_error_report(name);
    note_failure(c.report);
    return FirstOpen::failed;
}

// Archives one name, in its archive form, and everything below it. `in` is the stream of
// the directory being walked down that is at the name (its entry), none for a name given
// by the user.
void add_path(Creation& c, const DirStream* in, const char* name) {
    std::string room;
    // An excluded directory is not entered.
    if (name_excluded(c.options, name)) return;
    // A chunked archive never takes in its own file.
    if (c.options.opt_chunked && std::strcmp(name, c.options.archive_name) == 0) return;
    FileStatus status;
    OpenFile file;
    FirstOpen first = open_first(c, in, name, status, file);
    if (first == FirstOpen::failed) return;
    bool followed = false;
    if (first == FirstOpen::not_opened && path_status(c, in, name, status, followed) != 0) {
        if (!root_shape(name)) {
            host_error_report(name);
            note_failure(c.report);
            return;
        }
        status = root_status(name);
    }
    if (!in) c.named_device = status.dev;
    // Whatever its name, the archive's own file would go in as far as it has been written.
    if ((status.mode & type_mask) == type_regular && archive_is_file(c.archive, status.dev, status.ino)) {
        diagnose(c.archive, "%s: is the archive; not archived\n", host_shown(name, room));
        return;
    }
    switch (status.mode & type_mask) {
    case type_regular: add_file(c, in, name, status, followed, file); break;
    // A name the user spelt with a trailing '/' leads through a symbolic link there, and
    // its status was taken so.
    case type_directory: add_directory(c, in, name, status, followed || (!in && ends_in_slash(name))); break;
    case type_symlink: add_header_only(c, in, name, status, '2'); break;
    case type_socket: diagnose(c.archive, "%s: socket ignored\n", host_shown(name, room)); break;
    case type_fifo:
    case type_char_device:
    case type_block_device:
        // The old V7 layout has no such entries.
        if (!c.options.opt_old_format) {
            char typeflag = (status.mode & type_mask) == type_fifo ? '6'
                            : (status.mode & type_mask) == type_char_device ? '3' : '4';
            add_header_only(c, in, name, status, typeflag);
            break;
        }
        [[fallthrough]];
    default: diagnose(c.archive, "%s: Unknown file type; file ignored.\n", host_shown(name, room)); break;
    }
}

// Switches after the last name act on none: said as GNU tar says it, and a failure,
// since what they ask is not done.
void positional_report(Creation& c) {
    if (c.options.positional_unapplied.empty()) return;
    diagnose(c.archive, "The following options were used after any non-optional arguments in archive create or "
                        "update mode.  These options are positional and affect only arguments that follow them.  "
                        "Please, rearrange them properly.\n");
    for (const std::string& spelt : c.options.positional_unapplied)
        diagnose(c.archive, "%s has no effect\n", spelt.c_str());
    note_failure(c.report);
}

}  // namespace

void name_normalise(char* name) {
    if (!host_naming.case_blind && !host_naming.backslash_separates) return;
    for (char* p = name; *p; ++p) {
        if (host_naming.backslash_separates && *p == '\\') *p = '/';
        if (host_naming.case_blind) *p = ascii_lower(*p);
    }
}

bool root_shape(const char* name) {
    switch (std::strlen(name)) {
    case 1: return is_slash(name[0]) || name[0] == '.';
    case 2: return is_ascii_letter(name[0]) && name[1] == ':';
    case 3: return is_ascii_letter(name[0]) && name[1] == ':' && is_slash(name[2]);
    default: return false;
    }
}

int working_name_make(const char* name, std::string& working) {
    std::size_t length = std::strlen(name);
    while (length > 0 && name[length - 1] == '/') --length;
    working.assign(name, length);
    working += '/';
    return int(working.size());
}

FileStatus root_status(const char* name) {
    FileStatus status;
    status.mode = type_directory;
    status.nlink = 1;
    int drive = is_ascii_letter(name[0]) && name[1] == ':' ? (name[0] | 0x20) - 'a' : host_current_drive();
    status.dev = dev_t(drive);
    status.rdev = std::uint32_t(drive);
    return status;
}

namespace {

// The layout of the run's headers, but for each entry's owner names.
HeaderLayout run_layout(const Options& options) {
    HeaderLayout layout{.format = options.header_format, .uname = {}, .gname = {}, .pax = &options.pax,
                        .process_id = 0, .mtime_given = {}};
    if (options.header_format == HeaderFormat::pax) layout.process_id = host_process_id();
    if (options.mtime) layout.mtime_given = options.mtime->seconds;
    return layout;
}

}  // namespace

std::string_view archived_name(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    return name;
}

void entries_write(Archive& archive, const Options& options, NameSource& names, Report& report,
                   const ArchivedTimes* archived, NamePlaces* places, Removals* removals) {
    Creation c{.options = options, .archive = archive, .report = report, .archived = archived, .removals = removals};
    c.text_out = report.listing;
    if (options.opt_chunked) {
        archive.block_hook = chunk_block_written;
        archive.hook_context = &c.chunking;
    }
    // A tape or another device takes each block as it is written, and each chunk of a
    // chunked archive is handed on before the files after it are read: there the walk keeps
    // to one thread.
    if (!options.opt_chunked && !host_is_device(archive_file_handle(archive))) c.plan = pool_plan();
    c.owner_names_written = format_layout(options.header_format).owner_name_room > 0 && !options.opt_numeric_owner;
    c.overrides = header_overrides_given(options);
    if (!options.mode_changes.empty()) c.mask = host_mask();
    c.layout = run_layout(options);
    positional_report(c);
    // A place at the start, one at each -C among the names, and one where the prefix taken
    // off the names changes.
    std::size_t passed = names.directories_passed;
    auto place_note = [&](int handle, std::string_view prefix) {
        places->list.push_back({current_record_number(archive), handle, std::string(prefix)});
    };
    if (places) place_note(host_open_directory(-1, "."), {});
    while (char* name = name_source_next(names)) {
        if (names.directories_passed != passed) {
            passed = names.directories_passed;
            if (places) place_note(host_open_directory(-1, "."), {});
        }
        name_normalise(name);
        if (removals) removal_directory(*removals, std::int64_t(names.directories_passed));
        c.strip = options.opt_absolute_names ? 0 : unsafe_prefix_length(name);
        c.names_as_named = c.strip == 0 && options.transforms.empty();
        c.recursion = names.switches.recursion;
        c.names_follow = name_source_may_go_on(names);
        c.single_links_kept |= c.names_follow;
        if (std::string_view taken(name, taken_length(name, c.strip)); places && taken != places->list.back().prefix)
            place_note(-1, taken);
        add_path(c, nullptr, name);
    }
    if (places) places->transformed = c.transformed;
    archive_write_end(archive);
    archive_close(archive);
    names_close(names);
}

void create_archive(const Options& options, NameSource& names, Report& report, NamePlaces* places,
                    Removals* removals) {
    Archive archive;
    ArchiveSettings settings = archive_settings(options);
    // What --remove-files removes must be on the disk first.
    settings.sync = removals != nullptr;
    archive_open(archive, settings, false);
    // The global header of --pax-option's KEYWORD=VALUE items begins a new archive.
    if (options.header_format == HeaderFormat::pax) global_header_write(archive, run_layout(options));
    entries_write(archive, options, names, report, nullptr, places, removals);
}
