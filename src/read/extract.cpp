// Extraction (-x): restores one archive entry per call (a regular file with its data, a
// directory, a hard or symbolic link, a FIFO or a device) with its modification time and,
// when run by root, its owner and exact bits, making missing parents on the way. An
// archive may come from anyone, so names that would leave the extraction directory are
// cut back or refused, what is already at a name is replaced rather than written through,
// no link is ever followed out of the directory, and set-user-ID and set-group-ID bits
// are given only after the owner, and only where the object's owner is the archived one.
#include "read/extract.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/attributes.h"
#include "read/deferred.h"
#include "read/dosname.h"
#include "read/file_writers.h"
#include "read/filedata.h"
#include "read/held_output.h"
#include "read/listing.h"
#include "read/member_name.h"
#include "read/readloop.h"
#include "read/skip.h"
#include "read/sparse.h"
#include "read/to_command.h"
#include "run/name_prefix.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/transform.h"
#include "run/watch.h"

namespace {

// A directory's attributes, set once everything inside it has been extracted: a default
// ACL set before would be taken on by every file made in it.
struct DirectoryAttributes {
    std::string name;
    ObjectIdentity identity;
    EntryAttributes attributes;
};

// The ids of the owner and group names met so far: -1 for a name this system lacks.
struct IdsByName {
    std::unordered_map<std::string, std::int64_t> known;
    const std::string* last_name = nullptr;  // the name asked last (a key of `known`), and its id:
    std::int64_t last_id = -1;               // an archive's entries mostly have one owner
};
struct OwnerIds {
    IdsByName users, groups;
};

// How owners and permission bits are restored, settled once per run.
struct Restoring {
    bool owners = false;       // the archived owners (--same-owner, root's default)
    bool by_name = true;       // by the archive's names where this system knows them (not --numeric-owner)
    bool permissions = false;  // the archived bits exactly, no mask, set-id bits kept (-p, root's default)
};

// One extraction: the archive it reads, the run's report, and what it keeps from entry
// to entry.
struct Extraction {
    const Options& options;
    Restoring restoring;
    Archive& archive;
    Report& report;
    // The entry's name as it is used on disk: past a removed absolute prefix, and cut by
    // the directory procedure. Its room is kept from one entry to the next.
    // These start empty, so that an extraction is made naming only the members above.
    std::string disk_path{};
    DeferredMarks deferred{};  // directory times and bits for later
    ByIdentity<DirectoryAttributes> directory_attributes{};
    AttributeNotes attribute_notes{};
    OwnerIds owner_ids{};
    ExtractionDirectory directory{};  // where names are made, and the archive that must survive there
    PrefixesSaid absolute_said{}, link_absolute_said{};  // the kinds of absolute prefix said so far
    std::string transformed{};        // the entry's name made by --transform
    Entry shown{};                    // the entry as -v shows it under --show-transformed-names
    bool overwritten = false;       // the file being extracted was written over in place (--overwrite)
    ToCommand command{options, archive, report};  // --to-command
    // Regular files written by workers (file_writers.h), and what the reader says meanwhile.
    WritersPlan plan{};
    bool writers_allowed = false;   // this run may hand files on (not once the disk was found full)
    long files_before = 0;          // files met before the workers started
    HeldOutput held{};
    FileWriters writers{};
};

// Files a run extracts on one thread before it starts the workers: a small archive is done
// before they would be.
constexpr long files_before_workers = 32;

// Objects are made with the permission bits and the sticky bit, which gives nothing away;
// set-user-ID and set-group-ID bits, which hand out their owner's privileges, come once the
// owner is set (a change of owner clears them), and only when permissions are restored.
constexpr unsigned made_bits = 01777;
constexpr unsigned set_user_id = 04000, set_group_id = 02000;
constexpr unsigned set_id_bits = set_user_id | set_group_id;
constexpr unsigned parent_mode = 0777;  // directories made on the way to a name

// Whether every component of the name is empty or ".": it names the directory it is
// resolved in.
bool names_no_component(std::string_view name) {
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") return false;
        start = end + 1;
    }
    return true;
}

// Settles the name used on disk, so that nothing lands outside the extraction
// directory, through --transform and past the parts that --strip-components takes
// away, and gives it (its room is the extraction's, kept from one entry to the next).
// None when nothing is to be made: a name with a ".." component (refused, and a
// failure) or one that is all absolute prefix. Under -P the name is taken as it is.
char* settle_name(Extraction& x, const Entry& entry) {
    bool emptied = false;
    std::string_view named = member_name_transformed(x.options, entry.name.c_str(), x.transformed, &emptied);
    if (emptied) {
        diagnostic_prefix(x.report);
        std::fputs("Substituting `.' for empty member name\n", stderr);
    }
    std::string_view stored = named.substr(stripped_length(named, x.options.strip_components));
    std::size_t offset = x.options.opt_absolute_names ? 0 : absolute_prefix_length(stored);
    std::string_view rest = stored.substr(offset);
    x.disk_path.assign(rest);
    if (!x.options.opt_absolute_names && has_parent_component(rest)) {
        std::string shown(named), room;
        diagnostic_prefix(x.report);
        std::fprintf(stderr, "%s: name contains '..', not extracted\n", host_shown(shown.c_str(), room));
        note_failure(x.report);
        return nullptr;
    }
    if (offset > 0) absolute_prefix_say(x.report, x.absolute_said, stored.substr(0, offset), "member names");
    if (rest.empty()) return nullptr;
    // Where the archive now is: the directories it has left get their times.
    deferred_enter(x.deferred, x.directory, x.report, x.disk_path);
    return x.disk_path.data();
}

void report_outside(Extraction& x, const char* name) { outside_report(x.report, name); }

bool ends_component(const char* path, const char* slash);
int create_missing_parents(Extraction& x, char* path);

// Waits for the files being written at each name on the way to `name`, which is missing or
// no directory from some component on (nothing is written below that): true when the names
// before it could be settled cleanly.
bool way_settle(Extraction& x, const char* name) {
    std::string path = name;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (!ends_component(path.c_str(), path.c_str() + slash)) continue;
        path[slash] = '\0';
        PlacedName on_way;
        bool placed = host_place_name(x.directory, path.c_str(), on_way) == 0;
        if (!placed) return errno == ENOENT || errno == ENOTDIR;
        if (on_way.through_links || !on_way.directory.known) return false;
        writers_wait_name(x.writers, on_way.directory, on_way.last);  // `last` ends at the slash cut off
        path[slash] = '/';
    }
    return true;
}

// Before the reader makes something at `name` while workers write files: a file being
// written at that name, or at a name on the way to it where a directory is missing, is
// finished first; when the way leads through a symbolic link (which a file being written
// may be replacing), every file is. With `place`, where a worker would make the name: true
// when one may (its directory settled, made now if missing, no link on its way).
bool pending_settle(Extraction& x, const char* name, PlacedName* place) {
    if (!writers_running(x.writers) || (!place && !writers_pending(x.writers)) || x.writers.committing) return false;
    PlacedName found;
    PlacedName& at = place ? *place : found;
    bool placed = host_place_name(x.directory, name, at) == 0;
    int error = errno;
    if (placed && !at.through_links && at.directory.known) {
        if (writers_pending(x.writers)) writers_wait_name(x.writers, at.directory, at.last);
        return true;
    }
    if (writers_pending(x.writers) && (placed || !way_settle(x, name))) {
        writers_drain(x.writers);
        return false;
    }
    if (placed || !place || error != ENOENT) return false;
    // The missing directories are made as the reader makes them for its own files (and
    // listed in turn), and the file goes to a worker after all.
    std::string path = name;
    errno = ENOENT;
    if (create_missing_parents(x, path.data()) == 0) return false;
    return host_place_name(x.directory, name, at) == 0 && !at.through_links && at.directory.known;
}

// Before the reader changes the bits or the owner of a directory that is there already,
// which what is made in it takes on (a set-group-ID directory's group): the files being
// written in it are finished.
void pending_inside(Extraction& x, const char* name) {
    if (!writers_running(x.writers) || !writers_pending(x.writers) || x.writers.committing || errno != EEXIST) return;
    int kept = errno;
    ObjectIdentity identity;
    if (host_directory_identity(x.directory, name, identity) == 0) writers_wait_directory(x.writers, identity, false);
    errno = kept;
}

// --skip-old-files: a name taken already is passed over, said only under -v. True when the
// failure just met (errno) was that.
bool skipped_existing(Extraction& x, const char* name) {
    if (x.options.old_files != OldFiles::skip || errno != EEXIST) return false;
    if (x.options.opt_verbose) {
        std::string room;
        diagnostic_prefix(x.report);
        std::fprintf(stderr, "%s: skipping existing file\n", host_shown(name, room));
    }
    return true;
}

// --keep-newer-files: what is at the name stays when it is as new as the entry or newer, as
// GNU tar says it. True when the entry is passed over so.
bool newer_kept(Extraction& x, const Entry& entry, const char* name) {
    FileStatus existing;
    if (host_status_beneath(x.directory, name, existing) != 0 || existing.mtime < entry.mtime) return false;
    std::string room;
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "Current '%s' is newer or same age\n", host_shown(name, room));
    return true;
}

// An owner's or group's id by its name, each name looked up once per run: -1 for a name
// this system lacks.
std::int64_t id_by_name(IdsByName& ids, const std::string& name, bool (*look_up)(const char*, std::int64_t&)) {
    if (ids.last_name && *ids.last_name == name) return ids.last_id;
    auto [at, added] = ids.known.try_emplace(name, -1);
    if (added && !look_up(name.c_str(), at->second)) at->second = -1;
    ids.last_name = &at->first;
    ids.last_id = at->second;
    return at->second;
}

// An archived id the system can hold, or -1, which leaves that id as it is.
std::int64_t usable_id(std::int64_t id) { return id >= 0 && id < 0xFFFFFFFF ? id : -1; }

// The owner and group the entry gives, as this system's ids: by the entry's names where
// this system knows them (unless --numeric-owner), else by the numbers; -1 for a number it
// cannot hold.
void archived_owner(Extraction& x, const Entry& entry, std::int64_t& uid, std::int64_t& gid) {
    uid = usable_id(entry.uid);
    gid = usable_id(entry.gid);
    if (!x.restoring.by_name) return;
    if (!entry.uname.empty()) {
        std::int64_t id = id_by_name(x.owner_ids.users, entry.uname, host_user_named);
        if (id >= 0) uid = id;
    }
    if (!entry.gname.empty()) {
        std::int64_t id = id_by_name(x.owner_ids.groups, entry.gname, host_group_named);
        if (id >= 0) gid = id;
    }
}

// What is known of the owner of the object an entry was restored to.
enum class Made { anew, existing };

// Puts into `marks` the owner and group that the object at `name` is to be given for the
// entry, when owners are restored. An object made anew has the process's owner and the
// group its directory gives: what it has already is not set again (a file made by root for
// root).
void owner_marks(Extraction& x, const Entry& entry, const char* name, Made made, ObjectMarks& marks) {
    if (!x.restoring.owners) return;
    std::int64_t uid = -1, gid = -1;
    archived_owner(x, entry, uid, gid);
    if (made == Made::anew) {
        if (uid == host_own_user()) uid = -1;
        if (gid >= 0 && gid == host_new_group(x.directory, name)) gid = -1;
    }
    marks.uid = uid;
    marks.gid = gid;
}

// The set-id bits of an object just made that is no directory, into `marks` (set after its
// owner): when permissions are restored, each bit where the object's owner, or group, is
// the archived one. Anywhere else it would run with the privileges of another than the
// archive meant (bsdtar's rule), so it is dropped.
void set_id_marks(Extraction& x, const Entry& entry, const char* name, ObjectMarks& marks) {
    unsigned asked = entry.mode & set_id_bits;
    if (asked == 0 || !x.restoring.permissions) return;
    std::int64_t uid = -1, gid = -1;
    archived_owner(x, entry, uid, gid);
    bool owner_is = uid >= 0 && (x.restoring.owners || uid == host_own_user());
    bool group_is = gid >= 0 && (x.restoring.owners || gid == host_new_group(x.directory, name));
    unsigned kept = (owner_is ? asked & set_user_id : 0) | (group_is ? asked & set_group_id : 0);
    if (kept != 0) marks.bits = int((entry.mode & made_bits) | kept);
}

bool marks_set(const ObjectMarks& marks) {
    return marks.uid >= 0 || marks.gid >= 0 || marks.bits >= 0 || marks.mtime.set;
}

// The archived time into `marks`, unless -m.
void time_marks(const Extraction& x, const Entry& entry, ObjectMarks& marks) {
    if (!x.options.opt_no_mtime) marks.mtime = ObjectTime{true, entry.mtime, entry.mtime_nanoseconds};
}

// A mark of `name` that could not be set (errno), said in GNU tar's words, and counted;
// `uid` and `gid` are the owner it was to have.
void marks_failure_say(Extraction& x, const char* name, const ObjectMarks& marks, MarkStep step, std::int64_t uid,
                       std::int64_t gid) {
    int error = errno;
    if (step == MarkStep::reach) {
        failure_report(x.report, "", name);
        note_failure(x.report);
        return;
    }
    std::string room;
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "%s: ", host_shown(name, room));
    if (step == MarkStep::owner) {
        std::fprintf(stderr, "Cannot change ownership to uid %lld, gid %lld", static_cast<long long>(uid),
                     static_cast<long long>(gid));
    } else if (step == MarkStep::bits) {
        char bits[10];
        mode_string(unsigned(marks.bits), bits);
        std::fprintf(stderr, "Cannot change mode to %s", bits);
    } else {
        std::fputs("Cannot utime", stderr);
    }
    std::fprintf(stderr, ": %s\n", std::strerror(error));
    note_failure(x.report);
}

void marks_failure_report(Extraction& x, const Entry& entry, const char* name, const ObjectMarks& marks,
                          MarkStep step) {
    int error = errno;
    std::int64_t uid = -1, gid = -1;
    if (step == MarkStep::owner) archived_owner(x, entry, uid, gid);
    errno = error;
    marks_failure_say(x, name, marks, step, uid, gid);
}

// Owner, set-id bits and time of an object just made that is no directory, at its name,
// without following it: a link gets its own, never its target's.
void give_marks(Extraction& x, const Entry& entry, const char* name) {
    ObjectMarks marks;
    owner_marks(x, entry, name, Made::anew, marks);
    if (entry.typeflag != '2') set_id_marks(x, entry, name, marks);
    time_marks(x, entry, marks);
    MarkStep step = MarkStep::reach;
    if (marks_set(marks) && host_set_marks_at(x.directory, name, marks, ObjectIdentity{}, &step) != 0)
        marks_failure_report(x, entry, name, marks, step);
    if (!entry.attributes.any()) return;
    AttributePlace place;
    if (host_attribute_place_beneath(x.directory, name, place) != 0) {
        failure_report(x.report, "", name);
        note_failure(x.report);
        return;
    }
    attributes_restore(x.options, x.report, x.attribute_notes, entry.attributes, place, name, ObjectKind::other);
}

// A directory whose archived bits deny its owner writing or searching it could not take
// the entries that follow it (unless run by root): it is made with those two bits, and
// gets its own bits once the archive has been read (deferred.h).
constexpr unsigned owner_fill_bits = 0300;

// Whether a '/' of the path ends a component that may have to be made: not a leading
// one, not one of a run, not the end of a "." component.
bool ends_component(const char* path, const char* slash) {
    if (slash == path || slash[-1] == '/') return false;
    bool dot_component = slash[-1] == '.' && (slash - 1 == path || slash[-2] == '/');
    return !dot_component;
}

// Makes the missing directories on the way to `path` (listed under -v); gives how many.
// When one cannot be made, errno is its own error (a directory above that may not be
// written), not the missing name's.
int create_missing_parents(Extraction& x, char* path) {
    int kept = errno;
    if (kept != ENOENT) return 0;
    // -p lifts the file-creation mask for the entries' own modes only: the directories
    // made on the way keep the user's mask.
    unsigned mode = parent_mode & ~host_lifted_mask();
    int made = 0;
    for (char* slash = std::strchr(path, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        if (!ends_component(path, slash)) continue;
        *slash = '\0';
        // Below a directory made here every one is new.
        if (made == 0) deferred_making_parent(x.deferred, x.directory, path);
        int result = host_make_directory(x.directory, path, mode);
        int error = errno;
        *slash = '/';
        if (result == 0) {
            if (x.options.opt_verbose) print_directory_made(x.report, path, int(slash - path), parent_mode);
            ++made;
        } else if (error != EEXIST) {
            kept = error;
            break;
        }
    }
    errno = kept;
    return made;
}

// A directory's owner now, on that directory only; its time once the archive has left it.
void directory_marks(Extraction& x, const Entry& entry, const char* name, const ObjectIdentity& identity,
                     Made made) {
    if (!identity.known) return;
    ObjectMarks marks;
    owner_marks(x, entry, name, made, marks);
    MarkStep step = MarkStep::reach;
    if (marks_set(marks) && host_set_marks_at(x.directory, name, marks, identity, &step) != 0)
        marks_failure_report(x, entry, name, marks, step);
    // What new objects inside it get may have changed with its group.
    if (marks.gid >= 0) host_new_groups_forget(x.directory);
    if (entry.attributes.any()) {
        if (DirectoryAttributes* known = x.directory_attributes.find(identity))
            known->attributes = entry.attributes;
        else
            x.directory_attributes.add({name, identity, entry.attributes});
    }
    deferred_time(x.deferred, name, identity, ObjectTime{true, entry.mtime, entry.mtime_nanoseconds});
}

// The directory procedure: trailing slashes go (the first character always stays),
// then the directory is made, with its missing parents if need be. It gets the archived
// permission bits through the file-creation mask; an existing directory stays and gets
// them too (the entry is restored so: no failure, nothing to report), anything else at
// the name is replaced. Under -k an existing directory keeps its bits, silently, as GNU
// tar keeps it: a directory is no file that the archive would have replaced.
// It gets its owner when made, its time once the archive has been read.
void make_directory(Extraction& x, const Entry& entry, char* name) {
    // The extraction directory itself ("", ".", "./."): it is there, and its bits and
    // time are the user's, never the archive's.
    if (names_no_component(name)) return;
    std::size_t last = std::strlen(name);
    if (last > 0) --last;
    while (last != 0 && name[last] == '/') name[last--] = '\0';
    pending_settle(x, name, nullptr);
    // A set-group-ID directory's bit, which gives nothing away (new names in it get its
    // group), is set at the end with the bits of closed directories, after its owner.
    unsigned mode = entry.mode & (x.restoring.permissions ? 07777 : made_bits);
    unsigned workable = (mode & made_bits) | owner_fill_bits;
    bool keep = x.options.opt_keep != 0;
    // Its identity is wanted for its owner and its time too.
    bool remember = deferred_closes(x.deferred, mode, workable) || !x.options.opt_no_mtime || x.restoring.owners ||
                    entry.attributes.any();
    ObjectIdentity identity;
    while (host_make_directory(x.directory, name, workable) != 0) {
        if (create_missing_parents(x, name) > 0) continue;
        pending_inside(x, name);
        int renewed = errno == EEXIST ? host_renew_directory(x.directory, name, workable, keep, remember ? &identity : nullptr) : -1;
        if (renewed == 0 && remember) host_directory_identity(x.directory, name, identity);
        if (renewed == 0 || (renewed == 1 && !keep)) {
            deferred_close(x.deferred, name, identity, mode, workable);
            directory_marks(x, entry, name, identity, renewed == 0 ? Made::anew : Made::existing);
            return;
        }
        if (renewed == 1) return;  // kept under -k
        if (errno == EXDEV) {
            report_outside(x, name);
            return;
        }
        if (skipped_existing(x, name)) return;
        failure_report(x.report, "Could not make directory ", name);
        note_failure(x.report);
        return;
    }
    if (remember && host_directory_identity(x.directory, name, identity) != 0) {
        // Between its making and this look, something else took the name.
        report_outside(x, name);
        return;
    }
    deferred_close(x.deferred, name, identity, mode, workable);
    directory_marks(x, entry, name, identity, Made::anew);
}

// A file that could not be made (errno says why): reported and counted (but for what
// --skip-old-files keeps, said only under -v).
void create_failure_report(Extraction& x, const char* name) {
    if (errno == EXDEV) {
        report_outside(x, name);
        return;
    }
    if (skipped_existing(x, name)) return;
    // Under -k too, as GNU tar has it: an existing file is an error (--skip-old-files is
    // the silent keep).
    note_failure(x.report);
    failure_report(x.report, "Could not make file ", name);
}

// Creates the file anew, making missing parents if need be. The handle, or -1 after the
// failure has been reported.
int create_file(Extraction& x, char* name, unsigned mode) {
    unsigned permissions = mode & made_bits;
    // --overwrite: a regular file there is written over in place; anything else is replaced.
    if (x.options.old_files == OldFiles::overwrite) {
        int handle = host_open_existing(x.directory, name);
        if (handle >= 0 || errno == EBUSY || errno == EXDEV) {
            if (handle >= 0) {
                x.overwritten = true;
                return handle;
            }
            create_failure_report(x, name);
            return -1;
        }
    }
    for (;;) {
        int handle = host_open_write(x.directory, name, x.options.opt_keep != 0, permissions);
        if (handle >= 0) return handle;
        if (create_missing_parents(x, name) == 0) break;
    }
    create_failure_report(x, name);
    return -1;
}

// Moves the entry's data from the block buffer into the file, a sparse file's stretch
// by stretch. False after a short or failed write: it has been reported and the handle
// closed.
bool data_into_file(Extraction& x, int handle, const Entry& entry, const char* name) {
    if (entry.sparse) return sparse_extract(x.archive, x.report, handle, entry, name);
    DataCursor cursor;
    return stretch_write(x.archive, x.report, handle, name, entry.size, cursor);
}

// The file being extracted, closed should the run end while it is open (a run ended in
// process, as the tests and the fuzzer end one, unwinds through here).
struct OpenFile {
    explicit OpenFile(int opened) : handle(opened) {}
    int handle;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (handle >= 0) host_close(handle);
    }
};

// Attributes of the user namespace go only on a file its owner may write: one archived
// without that bit is made with it for them (as root needs no bit), its own bits after.
bool owner_writes_first(const Extraction& x, const Entry& entry) {
    return x.options.opt_xattrs && !entry.attributes.xattrs.empty() && (entry.mode & 0200) == 0 && !host_superuser();
}

// The marks a file gets through its handle once its data is in: made anew, or (`over`) an
// existing one written over in place, which keeps its old bits unless they are set. The
// bits that wait for the attributes go in `bits_after` (else -1).
ObjectMarks file_marks(Extraction& x, const Entry& entry, const char* name, bool over, int& bits_after) {
    ObjectMarks marks;
    owner_marks(x, entry, name, over ? Made::existing : Made::anew, marks);
    set_id_marks(x, entry, name, marks);
    time_marks(x, entry, marks);
    if (over && marks.bits < 0) marks.bits = int(entry.mode & made_bits & ~host_mask());
    bits_after = -1;
    if (owner_writes_first(x, entry)) {
        bits_after = marks.bits >= 0 ? marks.bits : int(entry.mode & made_bits & ~host_mask());
        marks.bits = -1;
    }
    return marks;
}

// Starts the workers, once: false when none could be started (the reader does it all).
bool writers_begin(Extraction& x);

// Whether the file of this entry goes to a worker: not while the workers are yet to be
// started (they start once the archive has shown files enough), nor a file that is more
// than a job may hold or a sparse one, which the reader writes itself.
// With checkpoints, a file of a block or more, whose blocks a run on one thread passes
// inside the system while it writes, is the reader's too: its checkpoints keep their place.
bool writers_take(Extraction& x, const Entry& entry) {
    if (!x.writers_allowed || entry.sparse) return false;
    if (!writers_running(x.writers)) {
        if (!x.plan.forced && ++x.files_before < files_before_workers) return false;
        if (!writers_begin(x)) {
            x.writers_allowed = false;
            return false;
        }
    }
    if (entry.size > x.writers.job_most) return false;
    return !(x.options.checkpoint && entry.size >= std::int64_t(x.archive.block_bytes));
}

// Takes the entry's data out of the block buffer into the job, in the pieces a run on one
// thread writes it in; what reading the blocks says is held with the piece it came with.
// False when the archive ends inside the data (the job then holds what there was).
bool data_into_job(Extraction& x, FileJob& job, std::int64_t length) {
    std::int64_t partial = 0;  // bytes of the current record already taken
    while (length > 0) {
        held_into(x.held, job.piece_texts.emplace_back());
        char* record = record_next(x.archive);
        if (!record) return false;
        char* start = record + partial;
        std::int64_t piece = std::min<std::int64_t>(block_limit(x.archive) - start, length);
        std::memcpy(job.data + job.length, start, std::size_t(piece));
        job.length += piece;
        job.pieces.push_back(piece);
        std::int64_t used = partial + piece;
        if (used >= record_size) record_release(x.archive, record + used / record_size * record_size - 1);
        partial = used % record_size;
        length -= piece;
    }
    return true;
}

// A regular file for a worker to make at `place`, settled by the reader: what it is to be
// given, and its data.
void file_to_workers(Extraction& x, const Entry& entry, char* name, PlacedName& place) {
    int bits_after = -1, bits_after_over = -1;
    ObjectMarks marks = file_marks(x, entry, name, false, bits_after);
    bool overwrite = x.options.old_files == OldFiles::overwrite;
    ObjectMarks marks_over = overwrite ? file_marks(x, entry, name, true, bits_after_over) : ObjectMarks{};
    std::int64_t uid = -1, gid = -1;
    archived_owner(x, entry, uid, gid);
    FileJob& job = writers_acquire(x.writers, entry.size, FileJob::Kind::file);
    job.name = name;
    job.record = x.report.entry_record;
    std::size_t last = std::size_t(place.last - name);
    job.place = std::move(place);
    job.place.last = job.name.c_str() + last;
    job.permissions = (owner_writes_first(x, entry) ? entry.mode | 0200 : entry.mode) & made_bits;
    job.keep = x.options.opt_keep != 0;
    job.overwrite = overwrite;
    job.marks = marks;
    job.marks_over = marks_over;
    job.bits_after = bits_after;
    job.bits_after_over = bits_after_over;
    job.owner_uid = uid;
    job.owner_gid = gid;
    if (entry.attributes.any())
        attributes_plan(x.options, entry.attributes, ObjectKind::regular, job.attributes, bits_after >= 0);
    bool whole = data_into_job(x, job, entry.size);
    job.cut = !whole;
    held_into(x.held, job.after);
    writers_send(x.writers);
    // The archive ended inside the data: the file gets what there was, as on one thread.
    if (!whole) unexpected_eof(x.archive);
}

void extract_file(Extraction& x, const Entry& entry) {
    char* name = settle_name(x, entry);
    if (!name) return;
    std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '/') {
        // An entry of another type named like a directory may carry data (an access
        // list, say): it is passed with the entry, as the listing passes it.
        make_directory(x, entry, name);
        return;
    }
    // A sparse map that does not describe the data is refused before a file is made.
    if (entry.sparse && !sparse_map_valid(entry)) {
        sparse_map_refuse(x.report, entry);
        return;
    }
    PlacedName settled;
    bool handed = writers_take(x, entry);
    bool placed = pending_settle(x, name, handed ? &settled : nullptr);
    if (x.options.old_files == OldFiles::keep_newer && newer_kept(x, entry, name)) return;
    if (handed && placed) {
        file_to_workers(x, entry, name, settled);
        return;
    }
    // The file is always new, so it is a regular file: never a device to refuse.
    x.overwritten = false;
    OpenFile file{create_file(x, name, owner_writes_first(x, entry) ? entry.mode | 0200 : entry.mode)};
    if (file.handle < 0) return;
    if (!data_into_file(x, file.handle, entry, name)) {
        file.handle = -1;  // closed with the failure
        return;
    }
    // Owner and time through the handle, which no change of names can lead elsewhere;
    // the data is in, so the time stays.
    int bits_after = -1;
    ObjectMarks marks = file_marks(x, entry, name, x.overwritten, bits_after);
    MarkStep step = MarkStep::reach;
    if (marks_set(marks) && host_set_marks(x.directory, file.handle, marks, &step) != 0)
        marks_failure_report(x, entry, name, marks, step);
    if (entry.attributes.any()) {
        AttributePlace place;
        place.handle = file.handle;
        attributes_restore(x.options, x.report, x.attribute_notes, entry.attributes, place, name, ObjectKind::regular,
                           bits_after);
    }
    if (host_close(std::exchange(file.handle, -1)) != 0) {
        failure_report(x.report, "Error while closing ", name);
        note_failure(x.report);
    }
}

// What reading said while the pieces of a job's data were taken, from piece `from` up to
// (not including) `to`.
void piece_texts_write(Extraction& x, const FileJob& job, std::size_t from, std::size_t to) {
    for (std::size_t piece = from; piece < std::min(to, job.piece_texts.size()); ++piece)
        held_write(x.held, job.piece_texts[piece]);
}

// A job whose directory went away before its file was made: the reader makes it as a run on
// one thread does, the directory resolved anew and made again if need be.
void job_redo(Extraction& x, FileJob& job) {
    char* name = job.name.data();
    x.overwritten = false;
    OpenFile file{create_file(x, name, job.permissions)};
    if (file.handle < 0) {
        piece_texts_write(x, job, 0, SIZE_MAX);
        return;
    }
    const char* data = job.data;
    for (std::size_t piece = 0; piece < job.pieces.size(); ++piece) {
        piece_texts_write(x, job, piece, piece + 1);
        if (!data_write(x.report, file.handle, data, job.pieces[piece], name)) {
            piece_texts_write(x, job, piece + 1, SIZE_MAX);
            return;
        }
        data += job.pieces[piece];
    }
    piece_texts_write(x, job, job.pieces.size(), SIZE_MAX);
    if (job.cut) return;
    const ObjectMarks& marks = x.overwritten ? job.marks_over : job.marks;
    MarkStep step = MarkStep::reach;
    if (marks_set(marks) && host_set_marks(x.directory, file.handle, marks, &step) != 0)
        marks_failure_say(x, name, marks, step, job.owner_uid, job.owner_gid);
    if (!job.attributes.empty()) {
        AttributePlace place;
        place.handle = file.handle;
        attributes_apply(job.attributes, place, job.attribute_errors, x.overwritten ? job.bits_after_over : job.bits_after);
        attributes_report(x.report, x.attribute_notes, job.attributes, job.attribute_errors, name);
    }
    if (host_close(std::exchange(file.handle, -1)) != 0) {
        failure_report(x.report, "Error while closing ", name);
        note_failure(x.report);
    }
}

// What a run on one thread says of a job's file, said in its turn: where making it failed,
// a write that failed (among what reading the blocks of its data said), marks that could
// not be set, a failed close.
void job_report(Extraction& x, FileJob& job) {
    const char* name = job.name.c_str();
    // Files written side by side share what room is left: once it has run out, the rest goes
    // in archive order, as on one thread.
    for (int error : {job.create_error, job.write_error, job.marks_error, job.close_error})
        if (error == ENOSPC || error == EDQUOT) x.writers_allowed = false;
    if (job.create_error != 0) {
        if (host_beneath_stale(job.create_error)) {
            job_redo(x, job);
            return;
        }
        errno = job.create_error;
        create_failure_report(x, name);
        piece_texts_write(x, job, 0, SIZE_MAX);
        return;
    }
    if (job.failed_piece < job.pieces.size()) {
        std::size_t failed = job.failed_piece;
        piece_texts_write(x, job, 0, failed + 1);
        short_write_report(x.report, job.pieces[failed], job.piece_written, job.write_error, name);
        piece_texts_write(x, job, failed + 1, SIZE_MAX);
        return;
    }
    piece_texts_write(x, job, 0, SIZE_MAX);
    if (job.cut) return;
    if (job.marks_error != 0) {
        errno = job.marks_error;
        marks_failure_say(x, name, job.overwritten ? job.marks_over : job.marks, job.marks_step, job.owner_uid,
                          job.owner_gid);
    }
    attributes_report(x.report, x.attribute_notes, job.attributes, job.attribute_errors, name);
    if (job.close_error != 0) {
        errno = job.close_error;
        failure_report(x.report, "Error while closing ", name);
        note_failure(x.report);
    }
}

// Takes a job back in turn (FileWriters::commit): says what is to be said of it and what the
// reader said after it, and holds the reader's output no more once nothing waits.
void job_commit(void* context, FileJob& job, bool last) {
    Extraction& x = *static_cast<Extraction*>(context);
    held_pause(x.held);
    std::int64_t record = std::exchange(x.report.entry_record, job.record);
    if (job.kind == FileJob::Kind::directory_marks)
        deferred_marks_apply(x.deferred, x.directory, x.report, job.name.c_str(), job.object, job.marks);
    else
        job_report(x, job);
    held_write(x.held, job.after);
    x.report.entry_record = record;
    if (last)
        held_end(x.held);
    else
        held_resume(x.held);
}

// A directory's time, due now that the archive has left it, set once the files being
// written before are (PendingWork::later).
bool directory_marks_later(void* context, const std::string& name, const ObjectIdentity& identity,
                           const ObjectMarks& marks) {
    Extraction& x = *static_cast<Extraction*>(context);
    if (!writers_pending(x.writers) || x.writers.committing) return false;
    FileJob& job = writers_acquire(x.writers, 0, FileJob::Kind::directory_marks);
    job.name = name;
    job.object = identity;
    job.marks = marks;
    job.record = x.report.entry_record;
    held_into(x.held, job.after);
    writers_send(x.writers);
    return true;
}

// Nothing under way in the directory (PendingWork::settle): its files written, its time set.
bool directory_settle(void* context, const ObjectIdentity& identity) {
    Extraction& x = *static_cast<Extraction*>(context);
    if (!writers_pending(x.writers) || x.writers.committing) return false;
    writers_wait_directory(x.writers, identity, true);
    return true;
}

bool writers_begin(Extraction& x) {
    RunWatch* watch = x.options.watch;
    if (!x.held.held_out && !held_open(x.held, &x.report.listing, watch ? &watch->listing : nullptr)) return false;
    // Workers look at any name they replace: where the archive lies is not looked up for them.
    x.writers.bits_call_missing = x.directory.bits_call_missing;
    if (writers_start(x.writers, x.plan.workers, host_guarded_anywhere(x.directory)) == 0) return false;
    x.writers.commit = job_commit;
    x.writers.context = &x;
    x.deferred.pending = PendingWork{directory_marks_later, directory_settle, &x};
    // Files taken from a pipe are written while it is slow to give more, not once it does.
    x.archive.wait_hook = [](void* context) { writers_hand_on(static_cast<Extraction*>(context)->writers); };
    x.archive.wait_context = &x;
    return true;
}

// Whether the options and the archive let files go to workers: files are made on disk (not
// -O, --to-command), names kept beneath the extraction directory (not -P), checkpoints do
// nothing but say themselves, and the archive is no tape, read strictly in its order.
bool writers_allowed(const Extraction& x) {
    const Options& o = x.options;
    if (x.plan.workers == 0 || o.opt_to_stdout || o.to_command || o.opt_absolute_names) return false;
    using Kind = CheckpointAction::Kind;
    for (const CheckpointAction& action : o.checkpoint_actions)
        if (action.kind != Kind::echo && action.kind != Kind::dot && action.kind != Kind::totals) return false;
    FileKind kind = host_handle_kind(archive_file_handle(x.archive));
    return kind != FileKind::character_device && kind != FileKind::block_device;
}

void extract_directory(Extraction& x, const Entry& entry) {
    if (char* name = settle_name(x, entry)) make_directory(x, entry, name);
}

// The name a link's target was extracted under: the same -q conversion, the same
// commands of --transform (those for link targets), the same parts stripped and the
// same cut of an absolute prefix. False when the target was refused (it has a ".."
// component, or cannot be converted), so it is never linked to.
bool settle_target(Extraction& x, const Entry& entry, std::string& target) {
    target = entry.link_name.c_str();
    if (x.options.opt_dos_names) {
        std::string converted(target.size() + 1, '\0');
        if (dos_name_convert(target.c_str(), converted.data()) == DosConversion::failed) return false;
        target.assign(converted.c_str());
    }
    std::string transformed;
    if (!x.options.transforms.empty() && transform_apply(x.options.transforms, target, scope_hardlink, transformed))
        target = std::move(transformed);
    target.erase(0, stripped_length(target, x.options.strip_components));
    if (x.options.opt_absolute_names) return !target.empty();
    std::size_t offset = absolute_prefix_length(target);
    if (offset > 0) absolute_prefix_say(x.report, x.link_absolute_said, std::string_view(target).substr(0, offset), "hard link targets");
    target.erase(0, offset);
    return !target.empty() && !has_parent_component(target);
}

// A hard link to an entry extracted before, replacing what is at the link's name.
void extract_link(Extraction& x, const Entry& entry) {
    char* name = settle_name(x, entry);
    if (!name) return;
    pending_settle(x, name, nullptr);
    if (x.options.old_files == OldFiles::keep_newer && newer_kept(x, entry, name)) return;
    std::string target;
    std::string room, room_target;
    bool settled = settle_target(x, entry, target);
    // A link reaches its target too: a file being written there is finished first.
    if (settled) pending_settle(x, target.c_str(), nullptr);
    if (!settled) {
        diagnostic_prefix(x.report);
        std::fprintf(stderr, "%s: cannot link to %s: target not extracted\n", host_shown(entry.name.c_str(), room),
                     host_shown(entry.link_name.c_str(), room_target));
        note_failure(x.report);
        return;
    }
    for (;;) {
        if (host_make_link(x.directory, target.c_str(), name, x.options.opt_keep != 0) == 0) return;
        if (create_missing_parents(x, name) == 0) break;
    }
    int error = errno;
    if (skipped_existing(x, name)) return;
    // Under -k a name that is the target's file already is what the link asks for.
    FileStatus at_name, at_target;
    if (error == EEXIST && x.options.opt_keep && host_status_beneath(x.directory, name, at_name) == 0 &&
        host_status_beneath(x.directory, target.c_str(), at_target) == 0 && at_name.dev == at_target.dev &&
        at_name.ino == at_target.ino)
        return;
    note_failure(x.report);  // under -k too, as for a file
    // Names are resolved beneath the extraction directory: one that leads out gives EXDEV.
    const char* reason = error == EXDEV ? "outside the extraction directory" : std::strerror(error);
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "%s: cannot link to %s: %s\n", host_shown(entry.name.c_str(), room),
                 host_shown(entry.link_name.c_str(), room_target), reason);
}

// The disk name of something that is no directory: its trailing slashes go. None when
// nothing is left to make.
char* settle_object_name(Extraction& x, const Entry& entry) {
    if (!settle_name(x, entry)) return nullptr;
    while (!x.disk_path.empty() && x.disk_path.back() == '/') x.disk_path.pop_back();
    if (x.disk_path.empty()) return nullptr;
    pending_settle(x, x.disk_path.c_str(), nullptr);
    if (x.options.old_files == OldFiles::keep_newer && newer_kept(x, entry, x.disk_path.c_str())) return nullptr;
    return x.disk_path.data();
}

// Makes the object with `make(name)`, making missing parents if need be. False after the
// failure has been reported as "NAME: cannot make WHAT: ERROR".
template <typename Make>
bool make_object(Extraction& x, const Entry& entry, char* name, const char* what, Make make) {
    for (;;) {
        if (make(name) == 0) return true;
        if (create_missing_parents(x, name) == 0) break;
    }
    int error = errno;
    if (error == EXDEV) {
        report_outside(x, name);
        return false;
    }
    if (skipped_existing(x, name)) return false;
    note_failure(x.report);  // under -k too, as for a file
    std::string room;
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "%s: cannot make %s: %s\n", host_shown(entry.name.c_str(), room), what,
                 std::strerror(error));
    return false;
}

// A symbolic link, its target exactly as stored: making a link writes nothing where it
// points, and every later name that leads through it is resolved beneath the extraction
// directory like any other.
void extract_symlink(Extraction& x, const Entry& entry) {
    char* name = settle_object_name(x, entry);
    if (!name) return;
    bool keep = x.options.opt_keep != 0;
    const char* target = entry.link_name.c_str();
    std::string transformed;
    if (!x.options.transforms.empty() &&
        transform_apply(x.options.transforms, entry.link_name.c_str(), scope_symlink, transformed))
        target = transformed.c_str();
    if (make_object(x, entry, name, "symbolic link",
                    [&](const char* at) { return host_make_symlink(x.directory, target, at, keep); }))
        give_marks(x, entry, name);
}

// A FIFO or a device node with the archived numbers. Only root may make devices; others
// get the system's refusal.
void extract_node(Extraction& x, const Entry& entry, std::uint16_t type) {
    char* name = settle_object_name(x, entry);
    if (!name) return;
    bool keep = x.options.opt_keep != 0;
    unsigned permissions = entry.mode & made_bits;
    const char* what = type == type_fifo ? "FIFO" : "device";
    if (make_object(x, entry, name, what, [&](const char* at) {
            return host_make_node(x.directory, at, type, permissions, entry.devmajor, entry.devminor, keep);
        }))
        give_marks(x, entry, name);
}

void report_unknown_type(Extraction& x, const Entry& entry) {
    std::string room;
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "Unknown file type %d for %s\n", int(static_cast<signed char>(entry.typeflag)),
                 host_shown(entry.name.c_str(), room));
}

// The rest of a file begun on an earlier volume cannot be joined to anything here.
void report_continuation(Extraction& x, const Entry& entry) {
    std::string room;
    diagnostic_prefix(x.report);
    std::fprintf(stderr, "%s: continued from a previous volume, not extracted\n", host_shown(entry.name.c_str(), room));
    note_failure(x.report);
}

// -O: the data of regular files goes to standard output, one file after the other in
// archive order; nothing is made on disk and every other kind of entry is passed over
// (the next fetch passes its data).
constexpr int output_handle = 1;
constexpr const char output_label[] = "standard output";

// A plain file's data goes as a stream's, which stays open after a failure.
void data_to_output(Extraction& x, std::int64_t size) {
    DataCursor cursor;
    cursor.stream = true;
    stretch_write(x.archive, x.report, output_handle, output_label, size, cursor);
}

void entry_to_output(Extraction& x, const Entry& entry) {
    switch (entry.typeflag) {
    case '1': case '2': case '3': case '4': case '5': case '6': case 'D': case 'V': case 'M': return;
    default: break;
    }
    if (!entry.sparse)
        data_to_output(x, entry.size);
    else if (!sparse_map_valid(entry))
        sparse_map_refuse(x.report, entry);
    else
        sparse_extract(x.archive, x.report, output_handle, entry, output_label, true);
}

// --to-command: a regular file's data into the user's command; nothing is made on disk and
// other entries are passed over, as under -O.
void entry_to_user_command(Extraction& x, const Entry& entry) {
    switch (entry.typeflag) {
    case '1': case '2': case '3': case '4': case '5': case '6': case 'D': case 'V': case 'M': return;
    default: break;
    }
    if (entry.sparse && !sparse_map_valid(entry)) {
        sparse_map_refuse(x.report, entry);
        return;
    }
    std::string_view stored(entry.name.c_str());
    stored.remove_prefix(stripped_length(stored, x.options.strip_components));
    stored.remove_prefix(absolute_prefix_length(stored));
    std::string disk_name(stored);
    entry_to_command(x.command, entry, disk_name.c_str());
}

void extract_entry(Extraction& x, const Entry& entry) {
    const Options& options = x.options;
    // An entry that is nothing but the parts to strip is passed over unannounced.
    if (options.strip_components > 0) {
        std::string_view name = member_name_transformed(options, entry.name.c_str(), x.transformed);
        if (stripped_length(name, options.strip_components) == name.size()) return;
    }
    // Under -O standard output carries the files' data.
    if (options.opt_verbose)
        print_entry(x.report, entry_shown(options, entry, x.shown), true,
                    options.opt_to_stdout && x.report.listing == stdout ? stderr : x.report.listing);
    if (options.opt_to_stdout || options.to_command)
        absolute_prefixes_say(options, x.report, x.absolute_said, x.link_absolute_said, entry);
    if (options.opt_to_stdout) {
        entry_to_output(x, entry);
        return;
    }
    if (options.to_command) {
        entry_to_user_command(x, entry);
        return;
    }
    // A directory of no name is the extraction directory (left as it is), and a volume
    // label names no file; anything else needs a name to be made under.
    bool directory = entry.typeflag == '5' || entry.typeflag == 'D';
    if (entry.name.empty() && !directory && entry.typeflag != 'V') {
        diagnostic_prefix(x.report);
        std::fputs("entry with an empty name, not extracted\n", stderr);
        note_failure(x.report);
        return;
    }
    switch (entry.typeflag) {
    case '\0': case '0': case 'S': extract_file(x, entry); break;
    case '1': extract_link(x, entry); break;
    case '2': extract_symlink(x, entry); break;
    case '3': extract_node(x, entry, type_char_device); break;
    case '4': extract_node(x, entry, type_block_device); break;
    case '5': extract_directory(x, entry); break;
    // An incremental backup's directory: its data, the list of its names, is passed.
    case 'D': extract_directory(x, entry); break;
    case '6': extract_node(x, entry, type_fifo); break;
    case 'V': break;  // a volume label names no file
    case 'M': report_continuation(x, entry); break;
    default:
        report_unknown_type(x, entry);
        extract_file(x, entry);
        break;
    }
}

// The attributes of each directory, on that directory only (through a handle of it).
void directory_attributes_set(Extraction& x) {
    for (const DirectoryAttributes& kept : x.directory_attributes.list) {
        int handle = host_object_handle(x.directory, kept.name.c_str(), kept.identity);
        if (handle < 0) {
            if (errno == EXDEV) report_outside(x, kept.name.c_str());
            else {
                failure_report(x.report, "", kept.name.c_str());
                note_failure(x.report);
            }
            continue;
        }
        AttributePlace place;
        place.handle = handle;
        place.path_handle = true;
        attributes_restore(x.options, x.report, x.attribute_notes, kept.attributes, place, kept.name.c_str(),
                           ObjectKind::directory);
        host_close(handle);
    }
}

// The workers' last jobs done and said, the workers ended, the reader's output its own
// again. A job being made when the run stopped (the archive failed inside its data) is
// written as far as its data goes, as on one thread.
void writers_finish(Extraction& x) {
    if (x.writers.committing) return;
    if (x.writers.building) {
        x.writers.ring[x.writers.sent % x.writers.ring.size()]->cut = true;
        writers_send(x.writers);
    }
    x.archive.wait_hook = nullptr;
    writers_stop(x.writers);
    held_end(x.held);
    x.deferred.pending = PendingWork{};
}

// What waited for the end: the directories' attributes, times and closed bits.
void extract_finish(Extraction& x) {
    directory_attributes_set(x);
    deferred_finish(x.deferred, x.directory, x.report);
    attributes_finish(x.report, x.attribute_notes);
}

}  // namespace

void extract_archive(const Options& options, NameSource& names, Report& report) {
    ReadLoop loop(options, names, report);
    Restoring restoring{.owners = same_owner(options), .by_name = options.opt_numeric_owner == 0,
                        .permissions = same_permissions(options)};
    // Where the listing does not show them, the owner names of a POSIX ustar header are
    // wanted only to restore owners by them, or to tell whose a set-id bit is.
    loop.reader.posix_owner_names = restoring.by_name && (restoring.owners || restoring.permissions);
    loop.reader.keep_attributes = attributes_restored(options);
    Extraction x{.options = options, .restoring = restoring, .archive = loop.archive, .report = report};
    if (options.to_command) to_command_start(x.command);
    x.plan = writers_plan();
    x.writers_allowed = writers_allowed(x);
    // -P: names as they stand, wherever they lead.
    x.directory.anywhere = options.opt_absolute_names != 0;
    // Extraction must not rewrite the archive it reads, should it hold its own name.
    x.deferred.times = !options.opt_no_mtime;
    host_guard_file(x.directory, archive_file_handle(loop.archive));
    // A run ended on the spot lets the files being written finish and says what is to be said
    // of them; one stopped by the archive leaves a whole tree, which gets what waited for the
    // end. The work is taken back however this ends (a run ended in process unwinds through here).
    struct StopWork {
        explicit StopWork(Extraction& extraction) {
            host_set_stop_work([](void* context, int code) {
                Extraction& stopped = *static_cast<Extraction*>(context);
                writers_finish(stopped);
                if (code == exit_archive) extract_finish(stopped);
            }, &extraction);
        }
        ~StopWork() { host_set_stop_work(nullptr, nullptr); }
    };
    {
        StopWork stop_work(x);
        while (const Entry* entry = read_next(loop)) extract_entry(x, *entry);
    }
    writers_finish(x);
    extract_finish(x);
    read_finish(loop);
}

