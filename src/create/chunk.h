// Chunked mode (-X): the archive being created is handed to the transfer program
// "handoff" every 22 blocks and at the end, then created anew.
#pragma once

#include <cstdint>

struct Archive;

// Where the hand-off stands: the archive buffer's block hook keeps it.
struct Chunking {
    int block_count = 0;         // blocks written since the last hand-off
    std::int32_t sequence = 0;   // number of the next chunk
};

// The archive buffer's block hook (`context` is the Chunking): counts the blocks written
// and hands a full chunk on; at the close (`last`) hands on what is left.
void chunk_block_written(Archive& archive, void* context, bool last);
