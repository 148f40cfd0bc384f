// Which extended attributes a run stores or restores, by GNU tar's rule: the names that
// match some --xattrs-include pattern and no --xattrs-exclude pattern. Without an include
// pattern, creation takes every attribute and extraction those of the user namespace only,
// so that an archive restores no capability, label or trusted attribute unless asked to
// (--xattrs-include='*'). The patterns are shell wildcards matched against the whole name,
// '*' matching '.' too.
#pragma once

#include "run/settings.h"

enum class XattrChoice { taken, excluded, held_back };

// Whether the attribute `name` is taken; held_back when only the default of extraction
// leaves it out.
XattrChoice xattr_choice(const Options& settings, const char* name, bool creating);

// The attributes that hold ACLs, which --acls governs in their text form.
bool is_acl_attribute(const char* name);
