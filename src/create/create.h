// Creation (-c): archiving files and whole directory trees.
#pragma once

#include <cstddef>

#include "archive/header.h"
#include "host/host.h"

// A directory level's working name: at most 100 characters, one '/' and the terminator.
inline constexpr std::size_t working_name_size = 102;

struct Archive;
struct NameSource;
struct Options;
struct Report;

// Creates the archive from the requested names (-c).
void create_archive(const Options& options, NameSource& names, Report& report);
// The next record, cleared and filled from the name and status; none (and a message)
// when the name does not fit. The caller sets typeflag and linkname, then seals it.
HeaderRecord* header_begin(Archive& archive, Report& report, const char* name, const FileStatus& status);
// The status of a root directory or a bare drive name, whose own status call failed.
FileStatus root_status(const char* name);

// A name in the archive's form, in place: on a host where '\\' separates, it becomes '/';
// on a case-blind host A-Z become a-z. Every other byte stays, and on a POSIX host the
// name is kept exactly as it is spelt.
void name_normalise(char* name);
// Whether a name whose status call failed is taken for a root: "/", ".", "c:", "c:/", and
// where '\' separates "\" and "c:\".
bool root_shape(const char* name);
// The directory's name with its trailing slashes replaced by exactly one: its length,
// or -1 when it does not fit.
int working_name_make(const char* name, char (&working)[working_name_size]);
