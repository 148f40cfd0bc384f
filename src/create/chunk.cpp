// Chunked hand-off (-X): an archive being created never grows past one chunk of 22
// blocks on disk. Each full chunk, and whatever is left at the end, is handed to the
// transfer program "handoff"; then the archive file is created anew, empty.
#include "create/chunk.h"

#include <cstdint>
#include <cstdio>

#include "archive/buffer.h"
#include "host/host.h"
#include "run/state.h"

namespace {

constexpr int blocks_per_chunk = 22;
constexpr int handoff_runs = 4;     // runs of the transfer program before giving up

bool transfer(const char* archive_name, const char* sequence) {
    for (int run = 0; run < handoff_runs; ++run)
        if (host_run_program("handoff", archive_name, sequence) == 0) return true;
    return false;
}

}  // namespace

void chunk_block_written(Archive& archive, void* context, bool last) {
    Chunking& chunking = *static_cast<Chunking*>(context);
    if (!last && chunking.block_count++ < blocks_per_chunk - 1) return;
    chunking.block_count = 0;
    // The transfer program gets the file closed, and no address into the old buffer
    // survives: the reopen allocates a new one.
    archive_handoff_close(archive);
    char sequence[16];
    std::snprintf(sequence, sizeof sequence, "N%07ld", long(chunking.sequence));
    ++chunking.sequence;
    if (!transfer(archive.settings.name, sequence)) {
        host_diag("File transfer failed.\n");
        host_exit(exit_archive);
    }
    ArchiveSettings settings = archive.settings;
    archive_open(archive, settings, false);
}
