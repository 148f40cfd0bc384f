// The choice of the extended attributes a run stores or restores.
#include "run/attribute_filter.h"

#include <cstring>
#include <fnmatch.h>
#include <string>
#include <vector>

namespace {

// False for an empty list. With no flags, '*' matches '/' as well.
bool any_matches(const std::vector<std::string>& patterns, const char* name) {
    for (const std::string& pattern : patterns)
        if (::fnmatch(pattern.c_str(), name, 0) == 0) return true;
    return false;
}

}  // namespace

XattrChoice xattr_choice(const Options& settings, const char* name, bool creating) {
    if (!settings.xattrs_include.empty()) {
        // An include pattern replaces the namespace default, so "trusted.*" restores trusted
        // attributes on extraction too.
        if (!any_matches(settings.xattrs_include, name)) return XattrChoice::excluded;
    } else if (!creating && std::strncmp(name, "user.", 5) != 0) {
        // An exclude pattern outranks the default: "security.selinux" is held back on its own, but
        // excluded under "security.*".
        return any_matches(settings.xattrs_exclude, name) ? XattrChoice::excluded : XattrChoice::held_back;
    }
    return any_matches(settings.xattrs_exclude, name) ? XattrChoice::excluded : XattrChoice::taken;
}

// The prefix covers both the access and the default ACL.
bool is_acl_attribute(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }
