// Restoring attributes: what is to be set is settled first, set, and then told in order.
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

// Restores an entry's attributes in three phases that share one ordered list of steps. Planning
// turns the options and the stored attributes into steps without touching the object, applying
// carries them out and keeps an error number per step, and reporting walks both lists to print a
// failure or count it in the notes. The error list is matched to the plan by index, so the plan
// must stay unchanged between applying and reporting. The notes gather refusals over many entries,
// and the finishing call prints their totals.
struct Planning {
    const Options& options;
    AttributePlan& plan;
};

void set_step(Planning& p, const std::string& attribute, std::string_view value, std::string what) {
    p.plan.push_back({AttributeStep::Kind::set, attribute, std::string(value), std::move(what)});
}

void refuse_step(Planning& p, const char* what, const char* reason) {
    p.plan.push_back({AttributeStep::Kind::refused, what, reason, {}});
}

// The text is also the key under which refusals are counted, so attributes of one namespace share
// a line: "user.note" and "user.tag" both give "extended attributes of the user namespace". A name
// without a dot is taken whole.
std::string namespace_of(const std::string& attribute) {
    std::string space = attribute.substr(0, attribute.find('.'));
    return "extended attributes of the " + space + " namespace";
}

// The first match wins if a name is stored twice. The pointer leads into `attributes` and is good
// only while that stays unchanged; null means not stored, which differs from an empty value.
const std::string* raw_value(const EntryAttributes& attributes, const char* attribute) {
    for (const auto& [name, value] : attributes.xattrs)
        if (name == attribute) return &value;
    return nullptr;
}

// An ACL from its text, else from the attribute another tar stored with the extended ones.
void acl_plan(Planning& p, const EntryAttributes& attributes, bool access) {
    const std::optional<std::string>& text = access ? attributes.acl_access : attributes.acl_default;
    const char* attribute = access ? acl_access_attribute : acl_default_attribute;
    std::string value;
    if (text) {
        std::string reason;
        // A text of nothing but blanks and commas ends here with no step, and the raw attribute is
        // not tried in its place.
        if (text->find_first_not_of(" \t\r\n,") == std::string::npos) return;  // none
        if (!host_acl_value(*text, value, reason)) {
            // A text that cannot be converted becomes a step of its own, so the complaint comes
            // out in its turn when the plan is reported. Here too the raw attribute is not a
            // fallback.
            p.plan.push_back({AttributeStep::Kind::bad_acl, access ? "access" : "default", reason, {}});
            return;
        }
    } else if (const std::string* raw = raw_value(attributes, attribute)) {
        value = *raw;
    } else {
        return;
    }
    set_step(p, attribute, value, "ACLs");
}

// `capability` picks the half to plan: false takes everything but the file capability, true takes
// it alone. Two passes let other steps come between them.
void xattrs_plan(Planning& p, const EntryAttributes& attributes, bool capability) {
    for (const auto& [attribute, value] : attributes.xattrs) {
        if (is_acl_attribute(attribute.c_str())) continue;  // --acls sets those
        if ((attribute == capability_attribute) != capability) continue;
        if (p.options.opt_selinux && attribute == selinux_attribute) continue;  // --selinux sets it
        switch (xattr_choice(p.options, attribute.c_str(), false)) {
        case XattrChoice::excluded: continue;
        // Only the number of these is told in the end, so the step carries no name. The `continue`
        // goes on with the loop, past the `set_step` below the switch.
        case XattrChoice::held_back: p.plan.push_back({AttributeStep::Kind::held_back, {}, {}, {}}); continue;
        case XattrChoice::taken: break;
        }
        set_step(p, attribute, value, namespace_of(attribute));
    }
}

void selinux_plan(Planning& p, const EntryAttributes& attributes) {
    // The attribute as it was, where it was stored; the label with the NUL the system keeps.
    if (const std::string* raw = raw_value(attributes, selinux_attribute)) {
        set_step(p, selinux_attribute, *raw, "SELinux labels");
    } else if (attributes.selinux) {
        std::string label = *attributes.selinux;
        // The NUL becomes part of the string's length, so a label of 10 characters is set as 11
        // bytes.
        label += '\0';
        set_step(p, selinux_attribute, label, "SELinux labels");
    }
}

void refuse(AttributeNotes& notes, const std::string& what, const std::string& reason) {
    AttributeNotes::Refusal& refusal = notes.refused[what];
    // The count is tested before it grows, so the first refusal leaves its reason and later ones
    // only add to the number, even if their reason differs.
    if (refusal.count++ == 0) refusal.reason = reason;
}

// A refusal of the system that concerns every such attribute alike (no right to it, no
// support for it on the file system) is counted, to be said once; any other is the entry's.
void set_failure(Report& report, AttributeNotes& notes, const AttributeStep& step, int error, const char* name) {
    if (error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP) {
        refuse(notes, step.what, std::strerror(error));
        return;
    }
    std::string room, room_attribute;
    diagnostic_prefix(report);
    std::fprintf(stderr, "%s: cannot set %s: %s\n", host_shown(name, room), host_shown(step.attribute, room_attribute),
                 std::strerror(error));
    note_failure(report);
}

}  // namespace

void attributes_plan(const Options& options, const EntryAttributes& attributes, ObjectKind kind, AttributePlan& plan,
                     bool bits_after) {
    plan.clear();
    Planning p{options, plan};
    if (options.opt_xattrs) xattrs_plan(p, attributes, false);
    // The object's own bits once its extended attributes are in, before its ACLs, which set
    // bits of their own.
    if (bits_after) plan.push_back({AttributeStep::Kind::bits, {}, {}, {}});
    if (options.opt_acls && kind != ObjectKind::other) {
        acl_plan(p, attributes, true);
        // Default ACLs are planned for directories alone; the access ACL comes first.
        if (kind == ObjectKind::directory) acl_plan(p, attributes, false);
    }
    if (options.opt_selinux) selinux_plan(p, attributes);
    // Last: a file capability hands out privileges, which only root may give, and only to
    // the regular file it made.
    if (!options.opt_xattrs || !raw_value(attributes, capability_attribute)) return;
    if (!host_superuser() || kind != ObjectKind::regular) {
        // A refusal is noted only if the patterns would have taken the capability. Otherwise the
        // second pass runs, and its switch adds a held-back step or nothing, never a set step.
        if (xattr_choice(options, capability_attribute, false) == XattrChoice::taken)
            refuse_step(p, "file capabilities", host_superuser() ? "only a regular file takes one" : "only root sets them");
        else
            xattrs_plan(p, attributes, true);  // counted as held back or left out
        return;
    }
    xattrs_plan(p, attributes, true);
}

void attributes_apply(const AttributePlan& plan, const AttributePlace& place, std::vector<int>& errors, int bits_after) {
    // One slot per step, 0 meaning done or nothing to do. A failed step does not stop those after
    // it.
    errors.assign(plan.size(), 0);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const AttributeStep& step = plan[i];
        if (step.kind == AttributeStep::Kind::set && host_attribute_set(place, step.attribute.c_str(), step.value) != 0)
            errors[i] = errno;
        // A bits step exists only if the plan was made with its own `bits_after` true, so such a
        // plan must come with real bits here, not the default -1.
        if (step.kind == AttributeStep::Kind::bits && host_set_open_bits(place.handle, unsigned(bits_after)) != 0)
            errors[i] = errno;
    }
}

void attributes_report(Report& report, AttributeNotes& notes, const AttributePlan& plan, const std::vector<int>& errors,
                       const char* name) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const AttributeStep& step = plan[i];
        switch (step.kind) {
        case AttributeStep::Kind::set:
            // A step beyond the end of `errors` counts as having no failure.
            if (i < errors.size() && errors[i] != 0) set_failure(report, notes, step, errors[i], name);
            break;
        case AttributeStep::Kind::bad_acl: {
            std::string room, room_reason;
            diagnostic_prefix(report);
            std::fprintf(stderr, "%s: %s ACL not set: %s\n", host_shown(name, room), step.attribute.c_str(),
                         host_shown(step.value, room_reason));
            note_failure(report);
            break;
        }
        case AttributeStep::Kind::bits:
            if (i < errors.size() && errors[i] != 0) {
                // `failure_report` is given no error number, so the saved one is put back into
                // errno for it.
                errno = errors[i];
                failure_report(report, "", name);
                note_failure(report);
            }
            break;
        case AttributeStep::Kind::held_back: ++notes.held_back; break;
        case AttributeStep::Kind::refused: refuse(notes, step.attribute, step.value); break;
        }
    }
}

void attributes_restore(const Options& options, Report& report, AttributeNotes& notes, const EntryAttributes& attributes,
                        const AttributePlace& place, const char* name, ObjectKind kind, int bits_after) {
    AttributePlan plan;
    std::vector<int> errors;
    // Zero is a valid set of bits and still gets its step; only a negative value means none.
    attributes_plan(options, attributes, kind, plan, bits_after >= 0);
    attributes_apply(plan, place, errors, bits_after);
    attributes_report(report, notes, plan, errors, name);
}

void attributes_finish(Report& report, const AttributeNotes& notes) {
    // The map yields the kinds in the order of their names, not of their occurrence. Each kind is
    // noted as one failure, however many attributes it counts.
    for (const auto& [what, refusal] : notes.refused) {
        diagnostic_prefix(report);
        std::fprintf(stderr, "%s not set: %s (%lld in all)\n", what.c_str(), refusal.reason.c_str(),
                     static_cast<long long>(refusal.count));
        note_failure(report);
    }
    // Held-back attributes are announced but, unlike refusals, not noted as a failure.
    if (notes.held_back == 0) return;
    diagnostic_prefix(report);
    std::fprintf(stderr,
                 "extended attributes outside the user namespace not restored (%lld in all); "
                 "--xattrs-include='*' restores them\n",
                 static_cast<long long>(notes.held_back));
}
