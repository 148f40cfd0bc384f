// The prefix of diagnostics and listing lines.
#pragma once

#include <cstdint>
#include <cstdio>

// Label and ": ", or with -D the label, a blank and "rec %d: " padded to 13 characters.
// `use_saved` numbers the line with the header record of the entry being handled.
void message_prefix(std::FILE* stream, const char* label, bool use_saved);
// Sets the record number that `use_saved` prefixes show: the entry's own header.
void message_entry_record(std::int64_t record);
