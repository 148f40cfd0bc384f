// Names left out: by --exclude and --exclude-from (shell patterns matched against a name
// from its start or from any of its component boundaries, unless the matching switches
// said otherwise where they stood), by --exclude-vcs, and by the tag files of
// --exclude-tag and --exclude-caches.
#pragma once

#include <string_view>

#include "run/settings.h"

// Adds the patterns of every --exclude-from file, one a line (LF or CR LF ends a line,
// empty lines hold none; "-" is standard input). A file that cannot be read ends the
// program with exit code 2.
void exclude_files_read(Options& settings);
// Adds the names of version control's own files and directories (--exclude-vcs).
void exclude_vcs_add(Options& settings);

// Whether some pattern matches the name.
bool pattern_excluded(const Options& settings, const char* name);

// Without patterns, nothing is looked at.
inline bool name_excluded(const Options& settings, const char* name) {
    return !settings.exclude_patterns.empty() && pattern_excluded(settings, name);
}

// The tag that leaves out part of a directory, given whether the directory holds each
// tag file (`holds(tag)`); none when it holds none of them. Of several, the one that
// leaves out most.
template <typename Holds>
const ExcludeTag* directory_tag(const Options& settings, Holds holds) {
    const ExcludeTag* found = nullptr;
    for (const ExcludeTag& tag : settings.exclude_tags)
        if ((!found || tag.scope > found->scope) && holds(tag)) found = &tag;
    return found;
}

// The first bytes a cache directory's tag begins with.
inline constexpr std::string_view cache_signature = "Signature: 8a477f597d28d172789f06886806bc55";
