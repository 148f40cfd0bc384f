// The prefix of diagnostics and listing lines.
#pragma once

#include <cstdint>
#include <cstdio>

struct Archive;
struct Report;

// Label and ": ", or when `numbered` (-D) the label, a blank and "rec %d: " with `record`,
// padded to 13 characters.
void message_prefix(std::FILE* stream, const char* label, bool numbered, std::int64_t record);
// The prefix numbered with the archive's current record.
void record_prefix(std::FILE* stream, const char* label, const Archive& archive);
// The prefix numbered with the header record of the entry being handled.
void entry_prefix(std::FILE* stream, const char* label, const Report& report);
// The prefix of a diagnostic, the program's name on standard error: numbered with the
// archive's current record, or about the entry being handled with its header record.
void diagnostic_prefix(const Archive& archive);
void diagnostic_prefix(const Report& report);
