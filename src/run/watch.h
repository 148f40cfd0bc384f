// What watches the archive's blocks as they pass, for every operation alike: the
// checkpoints of --checkpoint and their actions, the totals of --totals (at the end, and on
// a signal), and the count that the progress line of --progress shows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "archive/buffer.h"
#include "run/settings.h"

struct Progress;

struct RunWatch {
    const Options* options = nullptr;
    const char* subcommand = "";       // "-c", "-x" or "-t", as the checkpoint's command is told
    bool writing = false;              // the archive is written, else read
    std::FILE* listing = stdout;       // where the dots go (the listing's stream)
    std::int64_t block_bytes = 10240;
    std::int64_t blocks = 0;           // blocks passed so far
    std::int64_t next_checkpoint = 0;  // the block count of the next one; 0: none
    std::int64_t checkpoint_number = 0;  // the block count of the last checkpoint
    std::int64_t bytes = 0;            // bytes passed so far
    std::atomic<std::int64_t> shown_bytes{0};  // the same, for the thread of the progress line
    std::int64_t started = 0;          // nanoseconds on the monotonic clock at the start
    bool dots = false;                 // a dot is on the listing's line
    Progress* progress = nullptr;      // the progress line, when it is drawn
};

// Settles the watch for the operation: its checkpoints, the signal of --totals. The watch
// must outlive the operation.
void watch_start(RunWatch& watch, const Options& options, const char* subcommand, bool writing, std::FILE* listing);
// What the archive buffer calls: none when nothing watches (no option asks it).
BlockWatch watch_of(RunWatch* watch);
// After the operation: the totals of --totals, a line end after the dots.
void watch_finish(RunWatch& watch);
// "Total bytes written: N (SIZE, RATE/s)", as GNU tar writes it, on standard error.
void totals_print(const RunWatch& watch);
// A size as GNU tar shows one: at most three digits and a unit of 1024 ("2.9MiB", "287MiB").
void human_size(double bytes, char (&text)[32]);
// Nanoseconds on the monotonic clock.
std::int64_t watch_clock();
