// Extraction of one archive entry (-x).
#pragma once

#include <cstdint>

#include "archive/entry.h"

struct Archive;

void extract_entry(Archive& archive, const Entry& entry);
// After the last entry: directories made open for their owner get their archived bits.
void extract_finish();
void extract_reset();  // back to the state at program start (tests and fuzzing)
int create_missing_parents(char* path);  // number of directories made
int set_file_time(const char* path, std::int64_t mtime);  // 0, or negative with errno
