// Restoring the attributes an archive holds beside an entry's data, under --xattrs, --acls
// and --selinux: the extended attributes that the patterns take (those of the user
// namespace alone unless --xattrs-include says otherwise), the ACLs from their text, the
// SELinux label. Each is set on the object kofer made, through its handle or by its name
// with no link followed; a file capability only by root, on a regular file, after the
// owner and after every other attribute, since a change of owner clears it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/entry.h"
#include "host/host.h"
#include "run/settings.h"

struct Report;

// What a run could not set for want of the right or of the file system's support, said
// once for each kind at the end, and what the default of --xattrs-include held back.
struct AttributeNotes {
    struct Refusal {
        std::int64_t count = 0;
        std::string reason;
    };
    std::map<std::string, Refusal> refused;  // by what was refused: "ACLs", a namespace's attributes
    std::int64_t held_back = 0;
};

inline bool attributes_restored(const Options& options) {
    return options.opt_xattrs || options.opt_acls || options.opt_selinux;
}

enum class ObjectKind { regular, directory, other };

// Restores the entry's attributes on the object at `place`, extracted as `name`. Failures
// are reported and counted. `bits_after` (unless -1) are the bits the object gets once its
// extended attributes are in, before its ACLs, which set bits of their own.
void attributes_restore(const Options& options, Report& report, AttributeNotes& notes, const EntryAttributes& attributes,
                        const AttributePlace& place, const char* name, ObjectKind kind, int bits_after = -1);

// The same in three steps, for a file that a worker writes: what is to be set, in order, and
// what is to be said or counted on the way, settled by the reader (ACL texts are read with
// this system's names of users and groups; with `bits_after`, the place of the bits); the
// setting, from any thread, each step's errno noted (0 when done); and, in turn, what a run
// on one thread says and counts of it.
struct AttributeStep {
    enum class Kind : std::uint8_t { set, bits, bad_acl, held_back, refused };
    Kind kind = Kind::set;
    std::string attribute;  // set: the attribute; bad_acl: "access" or "default"; refused: what
    std::string value;      // set: its value; bad_acl: the reason; refused: the reason
    std::string what;       // set: what a refusal for want of right or support counts as
};
using AttributePlan = std::vector<AttributeStep>;
void attributes_plan(const Options& options, const EntryAttributes& attributes, ObjectKind kind, AttributePlan& plan,
                     bool bits_after = false);
void attributes_apply(const AttributePlan& plan, const AttributePlace& place, std::vector<int>& errors,
                      int bits_after = -1);
void attributes_report(Report& report, AttributeNotes& notes, const AttributePlan& plan, const std::vector<int>& errors,
                       const char* name);
// Says what was refused, one line for each kind, counted, and what was held back.
void attributes_finish(Report& report, const AttributeNotes& notes);
