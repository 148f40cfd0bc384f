// Passing over an entry's data, shared by the read loop and the handlers it calls.
#pragma once

#include <cstdint>

struct Archive;

// Takes and releases the records holding `size` bytes of entry data; ends the program
// with exit code 3 when the archive ends first.
void entry_skip(Archive& archive, std::int64_t size);
// The end-of-archive stop inside an entry's data (exit code 3).
[[noreturn]] void unexpected_eof(const Archive& archive);
