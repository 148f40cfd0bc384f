// The loop over headers shared by listing and extraction.
#pragma once

#include "archive/entry.h"

// Called for every selected entry; it consumes exactly the entry's data records.
using EntryHandler = void (*)(const Entry& entry);

void read_archive(EntryHandler handler);