// The entries of an archive, one at a time: a header and the meta entries before it
// (long names, extended headers), made into one owned Entry.
#pragma once

#include "archive/entry.h"

struct Archive;

// Reads the next entry. 1: a valid entry, its header released and its data next in the
// archive (`entry.size` bytes). 2: a zero record, not released. 0: a damaged record,
// released (or an entry that its meta entries make damaged, its data passed). -1: the
// archive has ended.
int entry_fetch(Archive& archive, Entry& entry);
// Releases the zero record that entry_fetch left in place (read past under -i).
void zero_record_release(Archive& archive);

void meta_reset();  // back to the state at program start (tests and fuzzing)
