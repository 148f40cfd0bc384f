// The thread that writes an archive's filled blocks while the next ones are filled. The
// ring's blocks next to each other in memory go out in one write, as many as a quarter of the
// ring: a file or a pipe takes bytes, not blocks, and fewer writes cost less.
#include "archive/write_behind.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "archive/buffer.h"
#include "host/host.h"

namespace {

// About a MiB of blocks in flight, and never fewer than four.
constexpr std::size_t ring_bytes = std::size_t(1) << 20;
constexpr std::size_t page_size = 4096;

// Writes `count` blocks from `from`. False, with the failure kept, when a write fails or
// stops inside a block: a write that ends at a block boundary is followed by one for the
// rest, which then says why it stopped, as the write of that block alone would.
bool blocks_write(WriteBehind& b, const char* from, std::size_t count) {
    std::size_t bytes = count * b.block_bytes, done = 0;
    while (done < bytes) {
        ssize_t n = host_write(b.handle, from + done, bytes - done);
        if (n < 0 || (n == 0 && bytes > done)) {
            b.failed_count = n;
            b.failed_error = n < 0 ? errno : 0;
            return false;
        }
        done += std::size_t(n);
        if (done % b.block_bytes != 0 && done < bytes) {
            b.failed_count = long(done % b.block_bytes);
            b.failed_error = 0;
            return false;
        }
    }
    return true;
}

void writer_run(WriteBehind& b) {
    std::uint64_t written = 0;
    for (;;) {
        std::uint64_t word = b.filled.load(std::memory_order_acquire);
        std::uint64_t filled = word & ~behind_quit;
        if (filled == written) {
            if (word & behind_quit) return;
            b.writer_wakeup.sleep_unless([&] { return b.filled.load() != word; });
            continue;
        }
        // Told to stop at once: what is left is not written.
        if (word & behind_quit) return;
        std::size_t first = std::size_t(written % b.blocks);
        std::size_t count = std::min({std::size_t(filled - written), b.blocks - first, b.most_at_once});
        bool wrote = blocks_write(b, b.ring + first * b.block_bytes, count);
        if (wrote) written += count;
        b.written.store(wrote ? written : written | behind_failed);
        if (b.filler_wakeup.sleeping() > 0) b.filler_wakeup.wake_one();
        if (!wrote) return;
    }
}

// Wakes the thread when it sleeps, once it has `least` blocks to write.
void writer_wake(WriteBehind& b, std::uint64_t least) {
    std::uint64_t filled = b.filled.load(std::memory_order_relaxed) & ~behind_quit;
    if (filled - (b.written.load(std::memory_order_relaxed) & ~behind_failed) >= least && b.writer_wakeup.sleeping() > 0)
        b.writer_wakeup.wake_one();
}

// Waits until fewer than `pending` blocks handed over are still to be written. A failed
// write is reported as block_write reports it, and ends the run.
void wait_below(Archive& a, std::uint64_t pending) {
    WriteBehind& b = *a.behind;
    std::uint64_t filled = b.filled.load(std::memory_order_relaxed) & ~behind_quit;
    for (;;) {
        std::uint64_t written = b.written.load(std::memory_order_acquire);
        if (written & behind_failed) {
            b.thread.join();
            long count = b.failed_count;
            int error = b.failed_error;
            delete a.behind;
            a.behind = nullptr;
            archive_write_failed(a, count, error);
        }
        if (filled - written < pending) return;
        writer_wake(b, 1);
        b.filler_wakeup.sleep_unless([&] { return b.written.load() != written; });
    }
}

}  // namespace

bool archive_write_behind(Archive& a) {
    if (a.behind) return true;
    if (a.reading || a.sink || a.block_hook || host_is_device(a.handle)) return false;
    std::size_t blocks = std::max<std::size_t>(4, ring_bytes / a.block_bytes);
    std::size_t bytes = (blocks * a.block_bytes + page_size - 1) / page_size * page_size;
    auto* ring = static_cast<char*>(std::aligned_alloc(page_size, bytes));
    if (!ring) return false;
    auto* b = new WriteBehind;
    b->ring = ring;
    b->blocks = blocks;
    b->block_bytes = a.block_bytes;
    b->most_at_once = std::max<std::size_t>(1, blocks / 4);
    b->handle = a.handle;
    try {
        b->thread = std::thread(writer_run, std::ref(*b));
    } catch (const std::system_error&) {
        delete b;
        std::free(ring);
        return false;
    }
    // The block being filled becomes the ring's first.
    std::size_t used = std::size_t(a.current_record - a.block_start);
    std::memcpy(ring, a.block_start, a.block_bytes);
    std::free(a.area_start);
    a.area_start = a.block_start = ring;
    a.area_size = blocks * a.block_bytes;
    a.current_record = ring + used;
    a.block_end = ring + a.block_bytes;
    a.behind = b;
    return true;
}

void behind_block_hand_over(Archive& a) {
    WriteBehind& b = *a.behind;
    std::uint64_t filled = b.filled.load(std::memory_order_relaxed) + 1;
    b.filled.store(filled);
    // The thread is woken for a few blocks at a time: each waking costs both sides a call.
    writer_wake(b, b.most_at_once);
    // The next block's place is free once the block that was there has been written.
    wait_below(a, b.blocks);
    a.block_start = b.ring + (filled % b.blocks) * b.block_bytes;
    a.current_record = a.block_start;
    a.block_end = a.block_start + b.block_bytes;
    // The thread's write read this block last, from another core: its lines are fetched for
    // writing all at once, rather than one by one as the records are filled.
    for (std::size_t line = 0; line < b.block_bytes; line += 64) __builtin_prefetch(a.block_start + line, 1);
}

void behind_drain(Archive& a) {
    if (a.behind) wait_below(a, 1);
}

void behind_finish(Archive& a) {
    if (!a.behind) return;
    behind_drain(a);
    behind_stop(a);
}

void behind_stop(Archive& a) {
    if (!a.behind) return;
    WriteBehind& b = *a.behind;
    b.filled.fetch_or(behind_quit);
    b.writer_wakeup.wake_all();
    b.thread.join();
    delete a.behind;
    a.behind = nullptr;
}
