// Passing over an entry's data.
#include "read/skip.h"

#include "archive/buffer.h"

// Passes records and ends the program if the archive runs out first; a count of zero or less, as
// before the first entry, passes nothing.
void data_skip(Archive& archive, std::int64_t records) {
    if (records > 0 && records_skip(archive, records) < records) unexpected_eof(archive);
}
