// --to-command: the data of each regular file goes into a command of the user's, run by the
// shell once a file, with what the entry says of the file in its environment (TAR_FILENAME,
// TAR_SIZE, TAR_MODE...), as GNU tar runs it. Nothing is made on disk.
#pragma once

#include <cstdint>

struct Archive;
struct Entry;
struct Options;
struct Report;

struct ToCommand {
    const Options& options;
    Archive& archive;
    Report& report;
    std::int64_t started_seconds = 0;  // the time of the run's start, for the times the archive lacks
    long started_nanoseconds = 0;
};

// The start of the run, for TAR_ATIME and TAR_CTIME.
void to_command_start(ToCommand& command);
// Runs the command for a regular file's entry (`disk_name`: the name extraction would make),
// its data its standard input. A command that fails is reported, and counts as a failure;
// one that stops reading early is not (the rest of the data is passed).
void entry_to_command(ToCommand& command, const Entry& entry, const char* disk_name);
