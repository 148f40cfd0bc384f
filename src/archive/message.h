// The prefix of diagnostics and listing lines, and the report of the run they belong to.
#pragma once

#include <cstdint>
#include <cstdio>

struct Archive;

// What a run tells of itself, held by the operation and passed where messages are made.
struct Report {
    bool show_records = false;      // messages are numbered with records (-D)
    long failures = 0;              // files and entries that failed: the run ends with
                                    // exit_some_failed when any did
    long differences = 0;           // entries found to differ from their files (-d, -W): the
                                    // run ends with exit_differ when nothing failed
    std::int64_t entry_record = 0;  // header record of the entry being handled
    int listing_width = 11;         // running maximum of owner+group+size widths in long lines
    std::FILE* listing = stdout;    // the listing and -v lines: standard output, or --index-file's
    bool full_time = false;         // --full-time: the listing's dates as 2024-01-31 12:00:00
    int date_width = 0;             // running maximum of those dates' widths (a fraction widens them)
    bool utc = false;               // --utc: the listing's dates in UTC
};
inline void note_failure(Report& report) { ++report.failures; }

// Label and ": ", or when `numbered` (-D) the label, a blank and "rec %d: " with `record`,
// padded to 13 characters.
void message_prefix(std::FILE* stream, const char* label, bool numbered, std::int64_t record);
// The prefix numbered with the archive's current record.
void record_prefix(std::FILE* stream, const char* label, const Archive& archive);
// The prefix numbered with the header record of the entry being handled. Every listing
// line begins with it, and most have none: no label, no number, and no standard output
// to flush ahead of standard error.
inline void entry_prefix(std::FILE* stream, const char* label, const Report& report) {
    if (label || report.show_records || stream == stderr)
        message_prefix(stream, label, report.show_records, report.entry_record);
}
// The prefix of a diagnostic, the program's name on standard error: numbered with the
// archive's current record, or about the entry being handled with its header record.
void diagnostic_prefix(const Archive& archive);
void diagnostic_prefix(const Report& report);
