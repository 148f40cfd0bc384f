// --remove-files: what creation archived is removed once the archive is whole. Removing a
// file as soon as its data is in the buffer would lose it should a later write of the
// archive fail, so every name waits for the end: files in the order they were archived,
// each directory after what it held. A name whose file changed since it was archived stays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

struct Report;

struct Removal {
    std::size_t directory;  // the handle of the directory the name is taken in
    std::string name;
    FileStatus status;      // what was archived under it
};

struct Removals {
    std::vector<int> directories;  // handles of the working directories the names were met in
    std::int64_t directory_serial = -1;  // which -C the last handle stands for
    std::vector<Removal> names;

    Removals() = default;
    Removals(const Removals&) = delete;
    Removals& operator=(const Removals&) = delete;
    ~Removals();
};

// A name of the command line is about to be archived in the working directory, the
// `serial`th that the -C options have entered.
void removal_directory(Removals& removals, std::int64_t serial);
// The name was archived whole, with `status`.
void removal_add(Removals& removals, const char* name, const FileStatus& status);
// Removes every name, once the archive has been written and made safe: a failure is
// reported ("NAME: Cannot unlink: REASON", "NAME: Cannot rmdir: REASON") and counted.
void removals_apply(Removals& removals, Report& report);
