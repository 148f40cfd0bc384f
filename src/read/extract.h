// Extraction (-x).
#pragma once

#include <cstdint>

struct Report;

// Reads the archive and restores its selected entries; directories made open for their
// owner get their archived bits once the last entry has been restored.
void extract_archive(Report& report);
// Makes the missing directories on the way to `path` (listed under -v); gives how many.
int create_missing_parents(const Report& report, char* path);
int set_file_time(const char* path, std::int64_t mtime);  // 0, or negative with errno
