// Creation (-c): archiving files and whole directory trees.
#pragma once

#include <cstddef>
#include <string>

#include "archive/header.h"
#include "host/host.h"

struct Archive;
struct NameSource;
struct Options;
struct Report;

// Creates the archive from the requested names (-c).
void create_archive(const Options& options, NameSource& names, Report& report);
// The status of a root directory or a bare drive name, whose own status call failed.
FileStatus root_status(const char* name);

// A name in the archive's form, in place: on a host where '\\' separates, it becomes '/';
// on a case-blind host A-Z become a-z. Every other byte stays, and on a POSIX host the
// name is kept exactly as it is spelt.
void name_normalise(char* name);
// Whether a name whose status call failed is taken for a root: "/", ".", "c:", "c:/", and
// where '\' separates "\" and "c:\".
bool root_shape(const char* name);
// The directory's name with its trailing slashes replaced by exactly one: its length.
int working_name_make(const char* name, std::string& working);
