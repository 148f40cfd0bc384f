// Changing an archive in place, on top of the read loop, creation and the archive buffer:
// the archive's end is found by reading its headers and passing (on a file: seeking past)
// their data; then it is written from there, or, for a deletion, the entries after the
// first deleted one are copied down block by block and the file is cut after the new end.
#include "run/in_place.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/rewrite.h"
#include "create/create.h"
#include "host/host.h"
#include "read/readloop.h"
#include "run/name_source.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

// A run of whole records: [start, end).
struct Stretch {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

void stretch_add(std::vector<Stretch>& stretches, Stretch stretch) {
    if (!stretches.empty() && stretches.back().end == stretch.start)
        stretches.back().end = stretch.end;
    else
        stretches.push_back(stretch);
}

// What is refused before the archive is opened: the standard streams, which cannot be
// read again where they are written, and compression asked for (a program of -I among it).
void refuse_early(const Options& options, const char* verb, const char* stream) {
    if (std::strcmp(options.archive_name, "-") == 0) in_place_refuse(verb, stream);
    if (options.compression != Compression::none || options.compress_program) in_place_refuse(verb, "a compressed archive");
}

ArchiveSettings in_place_settings(const Options& options, const char* verb, bool creates) {
    ArchiveSettings settings = archive_settings(options);
    settings.in_place = verb;
    settings.in_place_creates = creates;
    settings.quiet = true;
    return settings;
}

// The archive cannot be written after its end without writing over what it holds.
[[noreturn]] void end_unsure(const Archive& archive, const char* why, int code) {
    std::string room;
    host_diag("kofer: %s: %s; left as it was\n", host_shown(archive.settings.name, room), why);
    host_exit(code);
}

// Whether nothing but zero records follows, to the end of the archive.
bool zeros_follow(Archive& archive) {
    while (char* record = record_next(archive)) {
        char* limit = block_limit(archive);
        if (!std::all_of(record, limit, [](char byte) { return byte == 0; })) return false;
        record_release(archive, limit - 1);
    }
    return true;
}

// Reads the archive's headers to its end, handing each selected entry to `each`, and gives
// the record where its entries end: just past the last one's data or the last damaged record
// (the end mark and what follows are written over). Ends the run, nothing written, when that
// would write over something: the archive ends inside an entry or a record, or (without -i)
// records that are not zeros follow its end mark.
template <typename Each>
std::int64_t end_find(ReadLoop& loop, Each each) {
    Archive& archive = loop.archive;
    while (const Entry* entry = read_next(loop)) {
        // The data is passed by the next fetch; on a file its end is known now.
        if (archive.seekable && loop.reader.data_end > archive.length / record_size)
            end_unsure(archive, "the archive ends inside an entry", exit_archive);
        each(*entry);
    }
    if (loop.reader.ended_inside) end_unsure(archive, "the archive ends inside an entry", exit_archive);
    // (A read that ends inside a record ends the run, reported, at the block read after it.)
    if (!zeros_follow(archive))
        end_unsure(archive, "what follows its end mark is not zeros (-i reads on past it)", exit_refused);
    return loop.reader.used_end;
}

}  // namespace

void append_files(const Options& options, NameSource& names, Report& report, bool update,
                  NamePlaces* places, Removals* removals) {
    const char* verb = update ? "update" : "append to";
    refuse_early(options, verb, "standard output");
    NameSource none;
    ArchiveSettings settings = in_place_settings(options, verb, true);
    // What --remove-files removes must be on the disk first.
    settings.sync = removals != nullptr;
    ReadLoop loop(options, none, report, settings);
    ArchivedTimes archived;
    std::int64_t end = end_find(loop, [&](const Entry& entry) {
        if (update) archived[std::string(archived_name(entry.name))] = entry.mtime;
    });
    archive_write_from(loop.archive, end);
    archive_undo_from(loop.archive, end);
    entries_write(loop.archive, options, names, report, update ? &archived : nullptr, places, removals);
}

namespace {

// An archive to be added under -A: read through once for its entries, and open again to
// copy them.
struct Addition {
    std::unique_ptr<Archive> archive;  // opened again, at its start
    std::vector<Stretch> entries;      // the records of its entries, damaged ones left out
};

// Reads the archive `name` through, as any archive is read, for the records of its entries.
// False when it is the archive being added to.
bool addition_read(const Options& options, Report& report, const char* name, const Archive& target, Addition& addition) {
    NameSource none;
    ArchiveSettings settings = archive_settings(options);
    settings.name = name;
    settings.quiet = true;
    ReadLoop loop(options, none, report, settings);
    if (archive_is_file(target, loop.archive.dev, loop.archive.ino)) {
        std::string room;
        host_diag("kofer: %s: is the archive; not added\n", host_shown(name, room));
        return false;
    }
    // Read twice, so from a file or a disk only.
    if (const char* unfit = in_place_unfit(host_handle_kind(loop.archive.handle))) in_place_refuse("append from", unfit);
    while (read_next(loop)) stretch_add(addition.entries, {loop.reader.entry_start, loop.reader.data_end});
    addition.archive = std::make_unique<Archive>();
    archive_open_again(*addition.archive, loop.archive);
    read_finish(loop);
    return true;
}

// Copies the stretches of records from `from`, read from its start, to `to`.
void stretches_copy(Archive& from, Archive& to, const std::vector<Stretch>& stretches) {
    std::int64_t at = 0;
    for (const Stretch& stretch : stretches) {
        if (records_skip(from, stretch.start - at) < stretch.start - at) unexpected_eof(from);
        records_copy(from, to, stretch.end - stretch.start);
        at = stretch.end;
    }
}

}  // namespace

void concatenate_archives(const Options& options, NameSource& names, Report& report) {
    const char* verb = "append to";
    refuse_early(options, verb, "standard output");
    NameSource none;
    ReadLoop loop(options, none, report, in_place_settings(options, verb, true));
    std::int64_t end = end_find(loop, [](const Entry&) {});
    // Every archive to add is read through before anything is written, so that one that
    // cannot be read ends the run with the archive as it was.
    std::vector<Addition> additions;
    while (const char* name = name_source_next(names)) {
        Addition addition;
        if (addition_read(options, report, name, loop.archive, addition)) additions.push_back(std::move(addition));
    }
    names_close(names);
    archive_write_from(loop.archive, end);
    archive_undo_from(loop.archive, end);
    for (Addition& addition : additions) stretches_copy(*addition.archive, loop.archive, addition.entries);
    archive_write_end(loop.archive);
    archive_close(loop.archive);
}

void delete_members(const Options& options, NameSource& names, Report& report) {
    const char* verb = "delete from";
    refuse_early(options, verb, "standard input");
    ReadLoop loop(options, names, report, in_place_settings(options, verb, false));
    std::vector<Stretch> deleted;
    std::int64_t end = end_find(loop, [&](const Entry&) {
        stretch_add(deleted, {loop.reader.entry_start, loop.reader.data_end});
    });
    if (!deleted.empty()) {
        // What is kept: the stretches between the deleted ones, up to the end, copied down
        // from a reader of its own that is always ahead of the writing.
        std::vector<Stretch> kept;
        for (std::size_t i = 0; i < deleted.size(); ++i)
            kept.push_back({deleted[i].end, i + 1 < deleted.size() ? deleted[i + 1].start : end});
        Archive reader;
        archive_open_again(reader, loop.archive);
        archive_write_from(loop.archive, deleted.front().start);
        loop.archive.cut_at_close = true;
        stretches_copy(reader, loop.archive, kept);
        archive_write_end(loop.archive);
        archive_close(loop.archive);
    }
    names_report_missing(loop.names, report);
}
