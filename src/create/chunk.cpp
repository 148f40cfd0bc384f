// Chunked hand-off (-X): an archive being created never grows past one chunk of 22
// blocks on disk. Each full chunk, and whatever is left at the end, is handed to the
// transfer program "handoff"; then the archive file is created anew, empty.
#include "create/chunk.h"

#include <cstdint>
#include <cstdio>

#include "archive/buffer.h"
#include "host/host.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

constexpr int blocks_per_chunk = 22;
constexpr int handoff_runs = 4;     // runs of the transfer program before giving up

int chunk_block_count = 0;          // blocks written since the last hand-off
std::int32_t chunk_sequence = 0;    // number of the next chunk

bool transfer(const char* sequence) {
    for (int run = 0; run < handoff_runs; ++run)
        if (host_run_program("handoff", options.archive_name, sequence) == 0) return true;
    return false;
}

}  // namespace

void chunk_block_written(bool last) {
    if (!last && chunk_block_count++ < blocks_per_chunk - 1) return;
    chunk_block_count = 0;
    // The transfer program gets the file closed, and no address into the old buffer
    // survives: the reopen allocates a new one.
    archive_handoff_close();
    char sequence[16];
    std::snprintf(sequence, sizeof sequence, "N%07ld", long(chunk_sequence));
    ++chunk_sequence;
    if (!transfer(sequence)) {
        host_diag("File transfer failed.\n");
        host_exit(exit_archive);
    }
    archive_open(false);
}

void chunk_reset() {
    chunk_block_count = 0;
    chunk_sequence = 0;
}
