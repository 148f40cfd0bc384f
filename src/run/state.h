// The state of the run as a whole: its report of failures, the exit codes it can end
// with, and the one way out when memory runs out.
#pragma once

#include <cstdint>

inline constexpr const char* program_name = "kofer";  // the label of diagnostics

// Exit codes of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_usage = 1;        // usage errors, and memory exhausted
inline constexpr int exit_names_file = 2;   // the names file cannot be opened or read
inline constexpr int exit_directory = 2;    // the directory of -C cannot be entered
inline constexpr int exit_no_archive = 2;   // creation on the default tape name, with no device there
inline constexpr int exit_archive = 3;      // archive I/O, the hand-off, the buffer's consistency stop
inline constexpr int exit_some_failed = 4;  // completed, but some files or entries failed

// What a run tells of itself, held by the operation and passed where messages are made.
struct Report {
    bool show_records = false;      // messages are numbered with records (-D)
    long failures = 0;              // files and entries that failed: the run ends with
                                    // exit_some_failed when any did
    std::int64_t entry_record = 0;  // header record of the entry being handled
    int listing_width = 11;         // running maximum of owner+group+size widths in long lines
};
inline void note_failure(Report& report) { ++report.failures; }

// Memory ran out: "Out of core" on standard error and exit_usage. Every allocation that
// fails, or throws, ends here.
[[noreturn]] void out_of_core();
