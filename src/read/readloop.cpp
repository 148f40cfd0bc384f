// The read loop shared by listing and extraction: fetch entries, recover from damaged
// records, stop at the end mark, select entries and hand them on or pass them.
#include "read/readloop.h"

#include <cstdio>
#include <string>

#include "archive/buffer.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/dosname.h"
#include "read/meta.h"
#include "read/names.h"
#include "run/exclude.h"
#include "run/progress.h"
#include "run/watch.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

// Applies -q to the entry's name. False when the name cannot be converted: that has
// been reported and counted, and the entry is passed (its header is valid and its size
// known, so none of its data is read as headers).
bool convert_name(Report& report, Entry& entry) {
    // The conversion never makes a name longer.
    std::string converted(entry.name.size() + 1, '\0');
    DosConversion result = dos_name_convert(entry.name.c_str(), converted.data());
    if (result == DosConversion::failed) {
        diagnostic_prefix(report);
        std::string room;
        std::fprintf(stderr, "Name %s was not convertible to DOS...\n", host_shown(entry.name.c_str(), room));
        note_failure(report);
        return false;
    }
    if (result == DosConversion::changed) {
        converted.resize(std::char_traits<char>::length(converted.c_str()));
        diagnostic_prefix(report);
        std::string room, room_converted;
        std::fprintf(stderr, "Name %s converted to %s...\n", host_shown(entry.name.c_str(), room),
                     host_shown(converted.c_str(), room_converted));
        entry.name = std::move(converted);
    }
    return true;
}

}  // namespace

ReadLoop::ReadLoop(const Options& settings, NameSource& requested, Report& run_report)
    : ReadLoop(settings, requested, run_report, archive_settings(settings)) {}

ReadLoop::ReadLoop(const Options& settings, NameSource& requested, Report& run_report, const ArchiveSettings& opened)
    : options(settings), names(requested, settings.opt_sorted_names != 0), report(run_report),
      reader(archive, run_report) {
    names_collect(names);
    archive_open(archive, opened, true);
    if (settings.watch && settings.watch->progress) progress_archive_file(*settings.watch->progress, archive_file_handle(archive));
}

const Entry* read_next(ReadLoop& loop) {
    for (;;) {
        Fetched status = entry_fetch(loop.reader, loop.entry);
        Fetched previous = loop.previous;
        loop.previous = status;
        const Options& options = loop.options;
        bool damaged = status == Fetched::damaged || (status == Fetched::zero && options.opt_ignore_zeros);
        if (status == Fetched::valid) {
            Entry& entry = loop.entry;
            loop.report.entry_record = entry.record;
            // An entry not handed out has its data passed by the next fetch, as has the
            // part of it that its handler leaves.
            // Without requested names every entry is selected, known here without a call.
            bool convertible = !options.opt_dos_names || convert_name(loop.report, entry);
            if (convertible && !name_excluded(options, entry.name.c_str()) &&
                (!loop.names.head || name_selected(loop.names, entry.name.c_str())))
                return &entry;
            continue;
        }
        if (!damaged) return nullptr;  // end of the archive, or its end mark without -i
        if (status == Fetched::zero) zero_record_release(loop.reader);
        if (previous == Fetched::valid) {
            diagnostic_prefix(loop.archive);
            std::fputs("Skipping to next file header...\n", stderr);
        }
        // A stretch of damaged records is a failure; zero records read past under -i are not.
        if (status != Fetched::zero && previous != Fetched::damaged) note_failure(loop.report);
    }
}

void read_finish(ReadLoop& loop) {
    archive_close(loop.archive);
    names_report_missing(loop.names, loop.report);
    if (archive_read_stopped(loop.archive)) host_exit(exit_archive);
}
