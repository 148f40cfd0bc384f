// The prefix of diagnostics and listing lines, and the run's count of failures.
#pragma once

#include <cstdio>

// Label and ": ", or with -D the label, a blank and "rec %d: " padded to 13 characters.
void message_prefix(std::FILE* stream, const char* label, bool use_saved);

// Files and entries that failed; the program ends with 4 when any did.
extern long failure_count;
inline void note_failure() { ++failure_count; }
