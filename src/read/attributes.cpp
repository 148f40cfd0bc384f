// Restoring attributes.
#include "read/attributes.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "archive/attribute_keys.h"
#include "archive/message.h"
#include "read/filedata.h"
#include "run/attribute_filter.h"
#include "run/state.h"

namespace {

struct Restoring {
    const Options& options;
    Report& report;
    AttributeNotes& notes;
    const AttributePlace& place;
    const char* name;
};

void refuse(Restoring& r, const std::string& what, const char* reason) {
    AttributeNotes::Refusal& refusal = r.notes.refused[what];
    if (refusal.count++ == 0) refusal.reason = reason;
}

// A refusal of the system that concerns every such attribute alike (no right to it, no
// support for it on the file system) is counted, to be said once; any other is the entry's.
void set_failure(Restoring& r, const std::string& what, const char* attribute) {
    int error = errno;
    if (error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP) {
        refuse(r, what, std::strerror(error));
        return;
    }
    std::string room, room_attribute;
    diagnostic_prefix(r.report);
    std::fprintf(stderr, "%s: cannot set %s: %s\n", host_shown(r.name, room), host_shown(attribute, room_attribute),
                 std::strerror(error));
    note_failure(r.report);
}

std::string namespace_of(const std::string& attribute) {
    std::string space = attribute.substr(0, attribute.find('.'));
    return "extended attributes of the " + space + " namespace";
}

void set_one(Restoring& r, const std::string& attribute, std::string_view value, const std::string& what) {
    if (host_attribute_set(r.place, attribute.c_str(), value) != 0) set_failure(r, what, attribute.c_str());
}

const std::string* raw_value(const EntryAttributes& attributes, const char* attribute) {
    for (const auto& [name, value] : attributes.xattrs)
        if (name == attribute) return &value;
    return nullptr;
}

// An ACL from its text, else from the attribute another tar stored with the extended ones.
void acl_restore(Restoring& r, const EntryAttributes& attributes, bool access) {
    const std::optional<std::string>& text = access ? attributes.acl_access : attributes.acl_default;
    const char* attribute = access ? acl_access_attribute : acl_default_attribute;
    std::string value;
    if (text) {
        std::string reason;
        if (text->find_first_not_of(" \t\r\n,") == std::string::npos) return;  // none
        if (!host_acl_value(*text, value, reason)) {
            std::string room, room_reason;
            diagnostic_prefix(r.report);
            std::fprintf(stderr, "%s: %s ACL not set: %s\n", host_shown(r.name, room), access ? "access" : "default",
                         host_shown(reason, room_reason));
            note_failure(r.report);
            return;
        }
    } else if (const std::string* raw = raw_value(attributes, attribute)) {
        value = *raw;
    } else {
        return;
    }
    set_one(r, attribute, value, "ACLs");
}

void xattrs_restore(Restoring& r, const EntryAttributes& attributes, bool capability) {
    for (const auto& [attribute, value] : attributes.xattrs) {
        if (is_acl_attribute(attribute.c_str())) continue;  // --acls sets those
        if ((attribute == capability_attribute) != capability) continue;
        if (r.options.opt_selinux && attribute == selinux_attribute) continue;  // --selinux sets it
        switch (xattr_choice(r.options, attribute.c_str(), false)) {
        case XattrChoice::excluded: continue;
        case XattrChoice::held_back: ++r.notes.held_back; continue;
        case XattrChoice::taken: break;
        }
        set_one(r, attribute, value, namespace_of(attribute));
    }
}

void selinux_restore(Restoring& r, const EntryAttributes& attributes) {
    // The attribute as it was, where it was stored; the label with the NUL the system keeps.
    if (const std::string* raw = raw_value(attributes, selinux_attribute)) {
        set_one(r, selinux_attribute, *raw, "SELinux labels");
    } else if (attributes.selinux) {
        std::string label = *attributes.selinux;
        label += '\0';
        set_one(r, selinux_attribute, label, "SELinux labels");
    }
}

}  // namespace

void attributes_restore(const Options& options, Report& report, AttributeNotes& notes, const EntryAttributes& attributes,
                        const AttributePlace& place, const char* name, ObjectKind kind, int bits_after) {
    Restoring r{options, report, notes, place, name};
    if (options.opt_xattrs) xattrs_restore(r, attributes, false);
    if (bits_after >= 0) {
        if (host_set_open_bits(place.handle, unsigned(bits_after)) != 0) {
            failure_report(report, "", name);
            note_failure(report);
        }
    }
    if (options.opt_acls && kind != ObjectKind::other) {
        acl_restore(r, attributes, true);
        if (kind == ObjectKind::directory) acl_restore(r, attributes, false);
    }
    if (options.opt_selinux) selinux_restore(r, attributes);
    // Last: a file capability hands out privileges, which only root may give, and only to
    // the regular file it made.
    if (!options.opt_xattrs || !raw_value(attributes, capability_attribute)) return;
    if (!host_superuser() || kind != ObjectKind::regular) {
        if (xattr_choice(options, capability_attribute, false) == XattrChoice::taken)
            refuse(r, "file capabilities", host_superuser() ? "only a regular file takes one" : "only root sets them");
        else
            xattrs_restore(r, attributes, true);  // counted as held back or left out
        return;
    }
    xattrs_restore(r, attributes, true);
}

void attributes_finish(Report& report, const AttributeNotes& notes) {
    for (const auto& [what, refusal] : notes.refused) {
        diagnostic_prefix(report);
        std::fprintf(stderr, "%s not set: %s (%lld in all)\n", what.c_str(), refusal.reason.c_str(),
                     static_cast<long long>(refusal.count));
        note_failure(report);
    }
    if (notes.held_back == 0) return;
    diagnostic_prefix(report);
    std::fprintf(stderr,
                 "extended attributes outside the user namespace not restored (%lld in all); "
                 "--xattrs-include='*' restores them\n",
                 static_cast<long long>(notes.held_back));
}
