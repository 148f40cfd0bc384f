// The read loop shared by listing and extraction: fetch entries, recover from damaged
// records, stop at the end mark, select entries and hand them on or skip them.
#include "read/readloop.h"

#include <cstdio>
#include <string>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/dosname.h"
#include "read/meta.h"
#include "read/names.h"
#include "read/skip.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

void prefix(const Archive& archive) { record_prefix(stderr, program_name, archive); }

// Applies -q to the entry's name. False when the name cannot be converted: that has
// been reported and counted, and the entry is passed (its header is valid and its size
// known, so none of its data is read as headers).
bool convert_name(Entry& entry) {
    // The conversion never makes a name longer.
    std::string converted(entry.name.size() + 1, '\0');
    int result = dos_name_convert(entry.name.c_str(), converted.data());
    if (result < 0) {
        entry_prefix(stderr, program_name);
        std::string room;
        std::fprintf(stderr, "Name %s was not convertible to DOS...\n", host_shown(entry.name.c_str(), room));
        note_failure();
        return false;
    }
    if (result == 1) {
        converted.resize(std::char_traits<char>::length(converted.c_str()));
        entry_prefix(stderr, program_name);
        std::string room, room_converted;
        std::fprintf(stderr, "Name %s converted to %s...\n", host_shown(entry.name.c_str(), room),
                     host_shown(converted.c_str(), room_converted));
        entry.name = std::move(converted);
    }
    return true;
}

}  // namespace

void read_archive(EntryHandler handler, void (*finish)()) {
    names_collect();
    Archive archive;
    archive_open(archive, archive_settings(options), true);
    Entry entry;  // the entry being handled; its strings keep their room from one to the next
    int previous = 1;
    for (;;) {
        int status = entry_fetch(archive, entry);
        bool damaged = status == 0 || (status == 2 && options.opt_ignore_zeros);
        if (status == 1) {
            message_entry_record(entry.record);
            if (options.opt_dos_names && !convert_name(entry)) {
                entry_skip(archive, entry.size);
            } else if (name_selected(entry.name.c_str())) {
                handler(archive, entry);
            } else {
                entry_skip(archive, entry.size);
            }
        } else if (!damaged) {
            break;  // end of the archive, or its end mark without -i
        }
        if (damaged) {
            if (status == 2) zero_record_release(archive);
            if (previous == 1) {
                prefix(archive);
                std::fputs("Skipping to next file header...\n", stderr);
            }
            // A stretch of damaged records is a failure; zero records read past under -i are not.
            if (status != 2 && previous != 0) note_failure();
        }
        previous = status;
    }
    archive_close(archive);
    if (finish) finish();
    names_report_missing();
    if (archive_read_stopped(archive)) host_exit(exit_archive);
}
