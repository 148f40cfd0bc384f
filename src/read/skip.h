// Passing over an entry's data, and its end inside that data.
#pragma once

#include <cstdint>

struct Archive;

// Takes and releases `records` records of entry data (none when not positive); ends the
// program with exit code 3 when the archive ends first.
void data_skip(Archive& archive, std::int64_t records);
