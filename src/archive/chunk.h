// Chunked mode (-X): the archive being created is handed to the transfer program
// "handoff" every 22 blocks and at the end, then created anew.
#pragma once

void chunk_after_write(bool final);  // bookkeeping after each block write
void chunk_handoff();
void chunk_reset();
