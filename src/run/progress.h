// --progress: one line on standard error, when it is a terminal, that tells the bytes done,
// the rate, and where the whole is known (extraction or listing of an archive file, creation
// of named trees) the percent and the time left. A thread of its own redraws it at most ten
// times a second; whatever else kofer writes to the terminal clears it first, and it is
// cleared at the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct RunWatch;

struct Progress {
    RunWatch* watch = nullptr;
    std::thread drawer;                 // redraws the line
    std::thread sizer;                  // tells the size of the trees to create
    std::mutex lock;                    // the terminal: the line and what else is written
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> sizing_stopped{false};
    std::atomic<std::int64_t> total{0}; // the bytes the whole takes; 0 while not known
    std::atomic<int> file{-1};          // reading: the archive file, whose offset tells how far
    std::int64_t file_length = 0;
    bool shown = false;                 // the line is on the screen
    bool mid_line = false;              // a line written by kofer has not ended: no redraw
    std::vector<std::pair<int, std::string>> trees;  // creation: each name, with a handle of its directory
    std::FILE* plain_out = nullptr;     // the standard streams that the line's own replace
    std::FILE* plain_err = nullptr;
};

// Starts the line when standard error is a terminal (else nothing is drawn, ever). `trees`
// are the names that creation will archive, each with a handle of its directory (taken
// over), or none when they cannot be known in advance.
void progress_start(Progress& progress, RunWatch& watch, std::vector<std::pair<int, std::string>> trees);
// Reading: the archive's own file; when it is a regular file its length is the whole.
void progress_archive_file(Progress& progress, int handle);
// Clears the line and ends the threads; the standard streams are kofer's own again.
void progress_stop(Progress& progress);
