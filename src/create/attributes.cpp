// Creation's records of attributes.
#include "create/attributes.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive/attribute_keys.h"
#include "archive/message.h"
#include "create/pax.h"
#include "run/attribute_filter.h"
#include "run/state.h"

namespace {

// Words its message from errno, so a caller must reach it with errno still holding the failure's
// code.
void read_failure(const Archive& archive, Report& report, const char* name, const char* what) {
    // Taken first, since the calls that print the prefix and the name may overwrite errno.
    int error = errno;
    std::string room;
    diagnostic_prefix(archive);
    std::fprintf(stderr, "%s: cannot read %s: %s\n", host_shown(name, room), what, std::strerror(error));
    note_failure(report);
}

// The value of `attribute` into the scratch; false when it has gone meanwhile, or after a
// failure that has been reported.
bool value_read(const Archive& archive, Report& report, const AttributePlace& place, const char* name,
                const char* attribute, AttributeScratch& scratch) {
    if (host_attribute_get(place, attribute, scratch.value) == 0) return true;
    if (errno != ENODATA) read_failure(archive, report, name, attribute);
    return false;
}

void acl_record(const Archive& archive, Report& report, const AttributePlace& place, const char* name,
                const char* attribute, AttributeScratch& scratch, std::string& records) {
    if (!value_read(archive, report, place, name, attribute, scratch)) return;
    if (!host_acl_text(scratch.value, scratch.text)) {
        // A value that does not convert to text leaves no dependable errno, so one is set for the
        // message.
        errno = EINVAL;
        read_failure(archive, report, name, attribute);
        return;
    }
    // Only two cases are told apart: the caller has already checked is_acl_attribute.
    bool access = std::strcmp(attribute, acl_access_attribute) == 0;
    pax_record_add(records, access ? acl_access_keyword : acl_default_keyword, scratch.text);
}

}  // namespace

// Appends without clearing `records`, which records_gather empties for each entry. One unreadable
// attribute does not stop the others.
void attribute_records(const Options& options, const Archive& archive, Report& report, const AttributePlace& place,
                       const char* name, AttributeScratch& scratch, std::string& records) {
    if (host_attribute_names(place, scratch.names) != 0) {
        read_failure(archive, report, name, "extended attributes");
        return;
    }
    // The list holds NUL-ended names back to back: for "user.a\0user.b\0", `at` goes 0, 7, 14 and
    // stops. `attribute` points into scratch.names, so nothing in the loop may change that string.
    for (std::size_t at = 0; at < scratch.names.size();) {
        const char* attribute = scratch.names.c_str() + at;
        at += std::strlen(attribute) + 1;
        if (is_acl_attribute(attribute)) {
            if (options.opt_acls) acl_record(archive, report, place, name, attribute, scratch, records);
            // Skipped even without --acls, so --xattrs alone stores no ACL.
            continue;
        }
        bool label = options.opt_selinux && std::strcmp(attribute, selinux_attribute) == 0;
        bool taken = options.opt_xattrs && xattr_choice(options, attribute, true) == XattrChoice::taken;
        // The value is read once, and only when wanted; the SELinux attribute may give both
        // records below.
        if ((!label && !taken) || !value_read(archive, report, place, name, attribute, scratch)) continue;
        if (label) {
            // The label's NUL, which the system keeps, is not part of it.
            std::string_view text(scratch.value);
            pax_record_add(records, selinux_keyword, text.substr(0, text.find('\0')));
        }
        if (taken) {
            xattr_keyword(attribute, scratch.keyword);
            // Stored whole, with any NUL the label record drops.
            pax_record_add(records, scratch.keyword, scratch.value);
        }
    }
}
