// Passing over an entry's data.
#include "read/skip.h"

#include <cstdio>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "run/settings.h"
#include "run/state.h"

void entry_skip(std::int64_t size) {
    if (size <= 0) return;
    std::int64_t records = records_for(size);
    if (records_skip(records) < records) unexpected_eof();
}

void unexpected_eof() {
    message_prefix(stderr, program_name, false);
    std::fputs("Unexpected EOF on archive file\n", stderr);
    host_exit(exit_archive);
}
