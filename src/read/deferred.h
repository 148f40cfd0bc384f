// The marks that extraction keeps for later: a directory's time until the archive has left
// the directory, as each name made in it changes its time, and the bits of a directory that
// denies its owner writing or searching it until the end, so that what the archive puts in
// it can be made. What is kept grows with the directories the archive is in, those it
// comes back into after it left them, and the closed ones, never with all it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.h"

struct Report;

// Records found by the identity of their directory: of a directory named several times,
// the last entry's values count.
struct IdentityHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& key) const {
        return std::hash<ino_t>{}(key.second) ^ (std::hash<dev_t>{}(key.first) << 1);
    }
};
template <typename Record>
struct ByIdentity {
    std::vector<Record> list;  // in the order first met
    std::unordered_map<std::pair<dev_t, ino_t>, std::size_t, IdentityHash> where;  // index in `list`
    Record* find(const ObjectIdentity& identity) {
        auto known = where.find({identity.dev, identity.ino});
        return known == where.end() ? nullptr : &list[known->second];
    }
    void add(Record record) {
        where.emplace(std::pair{record.identity.dev, record.identity.ino}, list.size());
        list.push_back(std::move(record));
    }
};

// A directory the archive is in, from its entry (or the first entry made in it) until an
// entry comes that is not inside it.
struct OpenDirectory {
    std::string path;         // its name, each component once: "a/b" for "./a//b/"
    ObjectIdentity identity;  // known once an entry of its own gave it a time
    ObjectTime mtime;         // that time; none for a directory the archive only went into
};

// A directory's time, to be set on that directory only.
struct DirectoryTime {
    std::string name;
    ObjectIdentity identity;
    ObjectTime mtime;
};

// A directory closed to its owner, and the bits it gets at the end.
struct ClosedDirectory {
    std::string name;
    ObjectIdentity identity;
    unsigned mode;
};

// Work on the disk still under way, which the marks keep their turn with: files that
// extraction's workers are writing. None: every mark is set when it is due.
struct PendingWork {
    // Sets the directory's time (marks_apply) once everything before it is written; false
    // when it is to be set now.
    bool (*later)(void* context, const std::string& name, const ObjectIdentity& identity, const ObjectMarks& marks) = nullptr;
    // Waits until nothing is under way in the directory `identity`, its time included; true
    // when something was.
    bool (*settle)(void* context, const ObjectIdentity& identity) = nullptr;
    void* context = nullptr;
};

struct DeferredMarks {
    bool times = true;                   // directories get their archived times (no -m)
    PendingWork pending;
    std::vector<OpenDirectory> open;     // the directories the archive is in, outermost first
    ByIdentity<DirectoryTime> revisited; // left, their time set, and come back into: set again at the end
    ByIdentity<ClosedDirectory> closed;  // bits for the end
    std::vector<ObjectIdentity> taken;   // directories whose name something else took, reported once
    std::string entry_path;              // the name of an entry, each component once
    std::uint64_t names_changed = 0;     // the host's count of changed names when the open ones were settled
};

// Whether the entry `name` is made right in the directory the archive is most deeply in
// (or, with none, in the extraction directory), its name spelt with each component once: as
// nearly every entry is, which is told with a comparison and a search of its last part.
bool deferred_in_innermost(const DeferredMarks& deferred, std::string_view name);
// The archive moves to another directory for the entry `name` (deferred_enter).
void deferred_move(DeferredMarks& deferred, ExtractionDirectory& directory, Report& report, std::string_view name);

// The entry about to be made at `name` (its disk name): the directories the archive has
// left get their times, and the one it is made in, should the archive come back into it,
// has its time noted to be set again at the end. On every entry's way, so the usual case
// is told here.
inline void deferred_enter(DeferredMarks& deferred, ExtractionDirectory& directory, Report& report,
                           std::string_view name) {
    if (!deferred.times) return;
    if (directory.names_changed == deferred.names_changed && deferred_in_innermost(deferred, name)) return;
    deferred_move(deferred, directory, report, name);
}
// A directory is about to be made at `path` on the way to the entry's name: the directory
// holding it, should the archive come back into it, has its time noted the same way.
void deferred_making_parent(DeferredMarks& deferred, ExtractionDirectory& directory, std::string_view path);
// The directory of the entry at hand, made or found at `name` with `identity`, gets
// `mtime` once the archive has left it.
void deferred_time(DeferredMarks& deferred, std::string_view name, const ObjectIdentity& identity,
                   const ObjectTime& mtime);

// A directory whose bits `mode` deny its owner writing or searching it is made with
// `workable` bits, and gets `mode` at the end; so does one remembered so by an earlier
// entry, the last bits winning.
void deferred_close(DeferredMarks& deferred, const char* name, const ObjectIdentity& identity, unsigned mode,
                    unsigned workable);
// Whether the directory with these bits must be known by its identity to be closed later.
bool deferred_closes(const DeferredMarks& deferred, unsigned mode, unsigned workable);

// Sets a time that PendingWork::later took, in its turn.
void deferred_marks_apply(DeferredMarks& deferred, ExtractionDirectory& directory, Report& report, const char* name,
                          const ObjectIdentity& identity, const ObjectMarks& marks);

// Sets every time and the bits kept: at the end of the archive, or when the run stops on
// it. A directory whose name something else has taken keeps what it has, reported once.
void deferred_finish(DeferredMarks& deferred, ExtractionDirectory& directory, Report& report);
