// Comparing an archive with the files on disk (-d), and reading an archive back after
// writing it (-W).
#pragma once

#include <cstdint>

struct NamePlaces;
struct NameSource;
struct Options;
struct Report;

// Compares each selected entry with the file at its name, as extraction would have made
// it: each difference is a line "NAME: WHAT differs" on standard output and counts in the
// report's differences; a file that is not there is a warning that counts so too.
void compare_archive(const Options& options, NameSource& names, Report& report);
// Reads the archive just written back from the first place on and compares every entry
// with its file as compare_archive does ("Verify NAME" under -v), each where its name was
// looked up when it was written.
void verify_archive(const Options& options, Report& report, const NamePlaces& places);
