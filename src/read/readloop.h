// The loop over headers shared by listing and extraction.
#pragma once

#include "archive/buffer.h"
#include "archive/entry.h"
#include "read/meta.h"
#include "read/names.h"
#include "run/settings.h"

struct NameSource;
struct Report;

// One pass over an archive: its entries one at a time, damaged stretches recovered
// from and entries not selected passed.
struct ReadLoop {
    // Gathers the requested names and opens the archive.
    ReadLoop(const Options& settings, NameSource& requested, Report& run_report);
    // The same with the archive of `opened` (another archive, or one opened in place).
    ReadLoop(const Options& settings, NameSource& requested, Report& run_report, const ArchiveSettings& opened);
    const Options& options;
    NameList names;
    Archive archive;
    Report& report;
    EntryReader reader;
    Entry entry;       // the entry handed out; its strings keep their room from one to the next
    Fetched previous = Fetched::valid;  // what the last fetch gave
};

// The next selected entry, or none once the archive or its end mark is reached. What
// the caller leaves of its data is passed by the next call.
const Entry* read_next(ReadLoop& loop);
// After the last entry (and what the operation does then): closes the archive, reports
// the requested names never found, and ends the program with exit code 3 when reading
// stopped inside a record.
void read_finish(ReadLoop& loop);
