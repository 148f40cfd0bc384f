// Names left out by --exclude and --exclude-from: shell wildcard patterns matched
// against a name from its start or from any of its component boundaries.
#pragma once

#include "run/settings.h"

// Adds the patterns of every --exclude-from file, one a line (LF or CR LF ends a line,
// empty lines hold none; "-" is standard input). A file that cannot be read ends the
// program with exit code 2.
void exclude_files_read(Options& settings);

// Whether some pattern matches the name.
bool pattern_excluded(const Options& settings, const char* name);

// Without patterns, nothing is looked at.
inline bool name_excluded(const Options& settings, const char* name) {
    return !settings.exclude_patterns.empty() && pattern_excluded(settings, name);
}
