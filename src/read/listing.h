// The table of contents: short and long listing lines.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/entry.h"

struct Archive;

struct NameSource;
struct Options;
struct Report;

// Reads the archive and lists its selected entries (-t).
void list_archive(const Options& options, NameSource& names, Report& report);
// The entry's line of the listing, or of -xv: its name, or with `verbose` the long line.
// The entry's listing line, on `out` (standard error under -O, whose standard output
// carries the files' data).
void print_entry(Report& report, const Entry& entry, bool verbose, std::FILE* out = stdout);
// The nine permission letters of `mode`, as ls -l shows them: on a POSIX host with s or S for
// set-user-ID and set-group-ID, t or T for sticky, in the place of the execute letter.
void mode_string(unsigned mode, char (&text)[10]);
// The entry as --show-transformed-names shows it: its name and link target through
// --transform and past what --strip-components takes away; the entry itself otherwise.
// `room` holds the copy.
const Entry& entry_shown(const Options& options, const Entry& entry, Entry& room);
// Under -xv the line of a directory made on the way to an entry.
void print_directory_made(Report& report, const char* path, int length, unsigned mode);
