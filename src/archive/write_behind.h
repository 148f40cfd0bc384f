// Writing behind: the blocks of an archive being written go out in a thread of their own,
// in order, while the next blocks are filled. The buffer's block becomes one of a ring of
// blocks; a filled block is handed to the thread and the next free one taken. What the
// archive's watch and failures show stays as block_write shows it: the watch is told of each
// block as it is handed over, and the first failed write is reported, as block_write reports
// it, when the filling side next meets the thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "host/wakeup.h"

struct Archive;

struct WriteBehind {
    std::thread thread;
    char* ring = nullptr;            // `blocks` blocks: the archive's area
    std::size_t blocks = 0;
    std::size_t block_bytes = 0;
    std::size_t most_at_once = 1;    // blocks next to each other written by one write
    int handle = -1;
    // Blocks handed over, and `behind_quit` once no more come; blocks written, and
    // `behind_failed` once a write failed. Each side sleeps, when it must wait, until the
    // other has moved its count on.
    std::atomic<std::uint64_t> filled{0};
    std::atomic<std::uint64_t> written{0};
    Wakeup writer_wakeup, filler_wakeup;
    // The write that failed: what it gave (-1, or the bytes it took of the block it stopped
    // in) and errno. Set before `behind_failed`.
    long failed_count = 0;
    int failed_error = 0;
};
inline constexpr std::uint64_t behind_quit = std::uint64_t(1) << 63;
inline constexpr std::uint64_t behind_failed = std::uint64_t(1) << 63;

// Starts writing behind for an archive being written in order to a file or a pipe: not to a
// device, which takes each block as it is written, nor through a compressor or a hand-off,
// which take the blocks themselves. False, and nothing changed, when it does not apply or no
// thread can be started.
bool archive_write_behind(Archive& archive);
// Hands the filled current block over and makes the next free block of the ring current.
void behind_block_hand_over(Archive& archive);
// Waits until every block handed over has been written (a failure is reported then).
void behind_drain(Archive& archive);
// Ends the thread once what was handed over is written: the archive's block is its own again.
void behind_finish(Archive& archive);
// Ends the thread at once, whatever it has left (the run is ending).
void behind_stop(Archive& archive);
