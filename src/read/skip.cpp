// Passing over an entry's data.
#include "read/skip.h"

#include <cstdio>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "run/state.h"

// Passes records and ends the program if the archive runs out first; a count of zero or less, as
// before the first entry, passes nothing.
void data_skip(Archive& archive, std::int64_t records) {
    if (records > 0 && records_skip(archive, records) < records) unexpected_eof(archive);
}

void unexpected_eof(const Archive& archive) {
    diagnostic_prefix(archive);
    std::fputs("Unexpected EOF on archive file\n", stderr);
    host_exit(exit_archive);
}
