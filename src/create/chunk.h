// Chunked mode (-X): the archive being created is handed to the transfer program
// "handoff" every 22 blocks and at the end, then created anew.
#pragma once

// The archive buffer's block hook: counts the blocks written and hands a full chunk on;
// at the close (`last`) hands on what is left.
void chunk_block_written(bool last);
void chunk_reset();
