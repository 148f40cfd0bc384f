// The state of the run as a whole: how many files and entries failed, the exit codes
// it can end with, and the one way out when memory runs out.
#pragma once

inline constexpr const char* program_name = "kofer";  // the label of diagnostics

// Exit codes of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_usage = 1;        // usage errors, and memory exhausted
inline constexpr int exit_names_file = 2;   // the names file cannot be opened or read
inline constexpr int exit_archive = 3;      // archive I/O, the hand-off, the buffer's consistency stop
inline constexpr int exit_some_failed = 4;  // completed, but some files or entries failed

// Files and entries that failed; the program ends with exit_some_failed when any did.
extern long failure_count;
inline void note_failure() { ++failure_count; }

// Memory ran out: "Out of core" on standard error and exit_usage. Every allocation that
// fails, or throws, ends here.
[[noreturn]] void out_of_core();
