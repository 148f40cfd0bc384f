// The parts of an archive member's name that decide where on disk it stands: what makes
// it absolute, ".." components, and what --transform makes of it. Extraction and
// comparison read names alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "run/name_prefix.h"

struct Entry;
struct Options;
struct Report;

// Length of what makes a name absolute: leading separators and, on DOS, a drive letter
// with ':' and the separators after it (on POSIX `c:x` is a name of its own).
std::size_t absolute_prefix_length(std::string_view name);
// Whether some component of the name is "..", between the separators of the host's names
// ('/' on POSIX; '\' too on DOS).
bool has_parent_component(std::string_view name);
// An absolute prefix taken off a name or a link's target is said once a run for each
// kind: leading separators, and a drive with or without them. The prefix said is the
// first of its kind.
void absolute_prefix_say(const Report& report, PrefixesSaid& said, std::string_view prefix, const char* what);
// What extraction would take off the entry's name, and a hard link's target, as an absolute
// prefix, said as extraction says it: for the listing and for -O and --to-command, which
// make no name but say it as GNU tar's do. Nothing under -P.
void absolute_prefixes_say(const Options& options, const Report& report, PrefixesSaid& names_said,
                           PrefixesSaid& link_targets_said, const Entry& entry);
// A member's name through --transform, in `room` when the commands change it. A name
// they empty is ".", as GNU tar has it (`emptied` tells).
std::string_view member_name_transformed(const Options& options, std::string_view name, std::string& room,
                                         bool* emptied = nullptr);
