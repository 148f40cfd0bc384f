// The loop over headers shared by listing and extraction.
#pragma once

#include "archive/entry.h"

struct Archive;

// Called for every selected entry; it consumes exactly the entry's data records.
using EntryHandler = void (*)(Archive& archive, const Entry& entry);

// `finish`, when given, runs once the last entry has been handled.
void read_archive(EntryHandler handler, void (*finish)() = nullptr);