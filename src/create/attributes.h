// The records of an object's attributes beside its data, as creation stores them under
// --xattrs, --acls and --selinux: each extended attribute the patterns take as
// SCHILY.xattr.NAME, the ACLs as SCHILY.acl.access and SCHILY.acl.default in text form (not
// as attributes too: the text names users and groups, as owners are named), the SELinux label
// as RHT.security.selinux.
#pragma once

#include <string>

#include "host/host.h"
#include "run/settings.h"

struct Report;
struct Archive;

// Room kept from one object to the next.
struct AttributeScratch {
    std::string names, value, keyword, text;
};

inline bool attributes_wanted(const Options& options) {
    return options.opt_xattrs || options.opt_acls || options.opt_selinux;
}

// Adds the records of the attributes of the object at `place` (the one archived as `name`)
// to `records`. What cannot be read is reported and counted; the object is archived
// without it.
void attribute_records(const Options& options, const Archive& archive, Report& report, const AttributePlace& place,
                       const char* name, AttributeScratch& scratch, std::string& records);
