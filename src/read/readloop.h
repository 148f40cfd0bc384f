// The loop over headers shared by listing and extraction.
#pragma once

#include <cstdint>

#include "archive/entry.h"

// Called for every selected entry; it consumes exactly the entry's data records.
using EntryHandler = void (*)(const Entry& entry);

void read_archive(EntryHandler handler);
// Takes and releases the records holding `size` bytes of entry data; ends the program
// with exit code 3 when the archive ends first.
void entry_skip(std::int64_t size);
// The end-of-archive stop inside an entry's data (exit code 3).
[[noreturn]] void unexpected_eof();
