// The read loop shared by listing and extraction: fetch headers, recover from damaged
// records, stop at the end mark, select entries and hand them on or skip them.
#include "read/readloop.h"

#include <cstdio>
#include <cstring>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "cli/options.h"
#include "host/host.h"
#include "read/dosname.h"
#include "read/names.h"

namespace {

void prefix() { message_prefix(stderr, program_name, false); }

// Applies -q to the current header's name. False when the name cannot be converted,
// in which case the header is to be handled as a damaged record.
bool convert_name() {
    char converted[100];
    int result = dos_name_convert(current_header->name, converted);
    if (result < 0) {
        prefix();
        std::fprintf(stderr, "Name %s was not convertible to DOS...\n", current_header->name);
        return false;
    }
    if (result == 1) {
        prefix();
        std::fprintf(stderr, "Name %s converted to %s...\n", current_header->name, converted);
        std::strcpy(current_header->name, converted);
    }
    return true;
}

}  // namespace

void read_archive(EntryHandler handler) {
    names_collect();
    archive_open(true);
    int previous = 1;
    for (;;) {
        int status = header_fetch();
        bool damaged = status == 0 || (status == 2 && options.opt_ignore_zeros);
        if (status == 1) {
            current_header->name[99] = '\0';
            if (options.opt_dos_names && !convert_name()) {
                damaged = true;
            } else if (name_selected(current_header->name)) {
                handler();
            } else {
                record_release(reinterpret_cast<char*>(current_header));
                entry_skip(current_status.size);
            }
        } else if (!damaged) {
            break;  // end of the archive, or its end mark without -i
        }
        if (damaged) {
            record_release(reinterpret_cast<char*>(current_header));
            if (previous == 1) {
                prefix();
                std::fputs("Skipping to next file header...\n", stderr);
            }
            // A stretch of damaged records is a failure; zero records read past under -i are not.
            if (status != 2 && previous != 0) note_failure();
        }
        previous = status;
    }
    archive_close();
    names_report_missing();
    if (archive_read_stopped()) host_exit(3);
}

void entry_skip(std::int64_t size) {
    if (size <= 0) return;
    std::int64_t records = (size + record_size - 1) / record_size;
    if (records_skip(records) < records) unexpected_eof();
}

void unexpected_eof() {
    prefix();
    std::fputs("Unexpected EOF on archive file\n", stderr);
    host_exit(3);
}
