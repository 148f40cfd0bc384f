// The leading part of a name that would lead out of the directory it is extracted in:
// leading slashes (and a drive, "c:", where the host's names have one) and everything up
// to the last ".." component. Creation stores names without it, unless -P.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "host/host.h"

std::size_t unsafe_prefix_length(std::string_view name);

// A separator of an archive's names as the host reads them: '/', and on DOS a backslash
// too, as DOS writers put it. On a POSIX host a backslash is a character of a name like any
// other, so `a\b` is one file and `\x` no absolute name.
inline bool is_archive_separator(char c) { return c == '/' || (host_naming.backslash_separates && c == '\\'); }
inline constexpr std::string_view archive_separators = host_naming.backslash_separates ? "/\\" : "/";
// Length of the first `count` components of an archive's name and the separators after
// them (leading separators are no component): what --strip-components takes away. The
// whole length when the name has no more than `count` components.
std::size_t stripped_length(std::string_view name, int count);

// The prefixes said so far, so that each is said once a run.
struct PrefixesSaid {
    std::set<std::string, std::less<>> said;
};
// True the first time a prefix is met (it is then remembered).
bool prefix_first_met(PrefixesSaid& prefixes, std::string_view prefix);
