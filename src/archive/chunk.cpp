// Chunked hand-off (-X). Placeholder.
#include "archive/chunk.h"

void chunk_after_write(bool) {}
void chunk_handoff() {}
void chunk_reset() {}
