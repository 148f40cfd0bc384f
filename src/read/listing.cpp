// Listing: the short line (the name) and the long line in the manner of ls -l.
#include "read/listing.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <string>

#include "archive/entry.h"
#include "archive/message.h"
#include "host/host.h"
#include "read/member_name.h"
#include "read/readloop.h"
#include "read/sparse.h"
#include "run/name_prefix.h"
#include "run/settings.h"
#include "run/state.h"
#include "run/transform.h"

namespace {

char type_letter(const Entry& entry) {
    switch (entry.typeflag) {
    case '\0': case '0': case '1':
        return !entry.name.empty() && entry.name.back() == '/' ? 'd' : '-';
    case 'S': return '-';
    case '5': case 'D': return 'd';
    case '2': return 'l';
    case '3': return 'c';
    case '4': return 'b';
    case '6': return 'f';
    case '7': return '=';
    case 'V': return 'V';
    default: return '?';
    }
}

// Owner or group: the name when the archive gives one, else the number: in full on a
// POSIX host (65534, 4294967294), held in 16 bits as DOS held it (65534 shows as -2) when it
// fits there on DOS.
void owner_text(const std::string& name, std::int64_t number, char (&text)[40]) {
    if (!name.empty()) {
        // Copied, not formatted: each long line has two of these.
        std::string room;
        const char* shown = host_shown(name, room);
        std::size_t length = strnlen(shown, sizeof text - 1);
        std::memcpy(text, shown, length);
        text[length] = '\0';
        return;
    }
    long long shown = !host_unix_modes && number >= 0 && number <= 0xFFFF ? static_cast<std::int16_t>(number) : number;
    std::snprintf(text, sizeof text, "%lld", shown);
}

// The fraction of a second that --full-time shows after the seconds, as GNU tar shows it:
// without its trailing zeros, none for a whole second.
void fraction_text(long nanoseconds, char* text, std::size_t room) {
    if (nanoseconds <= 0 || nanoseconds >= 1000000000) return;
    int digits = 9;
    while (nanoseconds % 10 == 0) {
        nanoseconds /= 10;
        --digits;
    }
    std::snprintf(text, room, ".%0*ld", digits, nanoseconds);
}

// The date column: "Jan 31 12:00 2024", under --full-time "2024-01-31 12:00:00" and its
// fraction as GNU tar shows it, in local time or under --utc in UTC; the year as wide as it
// is (36812, -32873), and a time that no calendar can tell as its number of seconds, as GNU
// tar shows it.
void date_column(Report& report, std::int64_t mtime, long nanoseconds, char (&text)[64]) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (!(report.utc ? host_utc_time(mtime, tm) : host_local_time(mtime, tm))) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(mtime));
        return;
    }
    long long year = tm.tm_year + 1900LL;
    if (report.full_time) {
        int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        fraction_text(nanoseconds, text + length, sizeof text - std::size_t(length));
        // The column as wide as the widest date shown so far, padded after the date.
        int width = int(std::strlen(text));
        if (width > report.date_width) report.date_width = width;
        std::snprintf(text + width, sizeof text - std::size_t(width), "%*s", report.date_width - width, "");
    } else {
        std::snprintf(text, sizeof text, "%s %02d %02d:%02d %04lld", months[(tm.tm_mon % 12 + 12) % 12], tm.tm_mday,
                      tm.tm_hour, tm.tm_min, year);
    }
}

void print_long_line(std::FILE* out, Report& report, const Entry& entry, std::string& room) {
    char modes[11];
    modes[0] = type_letter(entry);
    char permissions[10];
    mode_string(entry.mode, permissions);
    std::memcpy(modes + 1, permissions, 10);

    char date[64];
    date_column(report, entry.mtime, entry.mtime_nanoseconds, date);

    char owner[40], group[40], size[48];
    static const std::string no_name;
    owner_text(entry.uname_shown ? entry.uname : no_name, entry.uid, owner);
    owner_text(entry.gname_shown ? entry.gname : no_name, entry.gid, group);
    if (entry.typeflag == '3' || entry.typeflag == '4') {
        // Major and minor number, of a header with a ustar magic (0, 0 without one).
        // Whole numbers: a device word of two bytes would show 259, 1 as 3, 1.
        long long major = static_cast<long long>(entry.devmajor);
        long long minor = static_cast<long long>(entry.devminor);
        std::snprintf(size, sizeof size, "%lld, %lld", major, minor);
    } else {
        std::snprintf(size, sizeof size, "%lld", static_cast<long long>(entry.real_size));
    }

    int needed = int(std::strlen(owner) + std::strlen(group) + std::strlen(size)) + 1;
    if (needed > report.listing_width) report.listing_width = needed;
    std::fprintf(out, "%s %s/%s %*s%s %s %s", modes, owner, group, report.listing_width - needed, "", size, date,
                 host_shown(entry.name, room));

    switch (entry.typeflag) {
    case '1': std::fprintf(out, " link to %s\n", host_shown(entry.link_name, room)); break;
    case '2': std::fprintf(out, " -> %s\n", host_shown(entry.link_name, room)); break;
    case 'V': std::fputs("--Volume Header--\n", out); break;
    case '\0': case '0': case '3': case '4': case '5': case '6': case '7': case 'S': case 'D':
        std::fputc('\n', out);
        break;
    default: std::fprintf(out, " unknown file type '%c'\n", entry.typeflag); break;
    }
}

// A name through the commands of the scope and past the stripped parts, when anything
// is left of it.
void name_shown(const Options& options, std::string& name, unsigned scope) {
    std::string transformed;
    if (transform_apply(options.transforms, name, scope, transformed)) name = std::move(transformed);
    std::size_t stripped = stripped_length(name, options.strip_components);
    if (stripped < name.size()) name.erase(0, stripped);
}

}  // namespace

const Entry& entry_shown(const Options& options, const Entry& entry, Entry& room) {
    if (!options.opt_show_transformed || (options.transforms.empty() && options.strip_components == 0)) return entry;
    room = entry;
    name_shown(options, room.name, scope_regular);
    if (entry.typeflag == '1') name_shown(options, room.link_name, scope_hardlink);
    // A symbolic link's target is made as it stands: only --transform changes it.
    if (entry.typeflag == '2') transform_apply(options.transforms, entry.link_name, scope_symlink, room.link_name);
    return room;
}

void list_archive(const Options& options, NameSource& names, Report& report) {
    ReadLoop loop(options, names, report);
    Entry shown;
    bool transformed = options.opt_show_transformed != 0;
    PrefixesSaid names_said, link_targets_said;  // what extraction would take off, said once
    while (const Entry* entry = read_next(loop)) {
        absolute_prefixes_say(options, report, names_said, link_targets_said, *entry);
        print_entry(report, transformed ? entry_shown(options, *entry, shown) : *entry, options.opt_verbose != 0,
                    report.listing);
        // A sparse map that does not describe the data is reported as extraction reports it.
        if (entry->sparse && !sparse_map_valid(*entry)) sparse_map_refuse(report, *entry);
    }
    read_finish(loop);
}

void print_entry(Report& report, const Entry& entry, bool verbose, std::FILE* out) {
    std::string room;  // used only by a name that needs escapes
    entry_prefix(out, nullptr, report);
    if (!verbose) {
        // The short line is the name alone: written with the length it is known to have,
        // not formatted or measured again, as every entry has one. Only this thread writes
        // to the standard streams (the coders' threads never do), so the stream's lock is
        // not taken for each of its pieces.
        const char* shown = host_shown(entry.name, room);
        fwrite_unlocked(shown, 1, shown == entry.name.data() ? entry.name.size() : room.size(), out);
        putc_unlocked('\n', out);
        return;
    }
    print_long_line(out, report, entry, room);
}

void mode_string(unsigned mode, char (&text)[10]) {
    static constexpr char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) text[i] = (mode & (0400u >> i)) ? letters[i] : '-';
    text[9] = '\0';
    if (!host_unix_modes) return;
    // Set-user-ID, set-group-ID and sticky in the place of the execute letters: lower case
    // where the execute bit is set too.
    static constexpr struct { unsigned bit; int at; char letter; } marks[] = {{04000, 2, 's'}, {02000, 5, 's'}, {01000, 8, 't'}};
    for (const auto& mark : marks)
        if (mode & mark.bit) text[mark.at] = text[mark.at] == 'x' ? mark.letter : char(mark.letter - 'a' + 'A');
}

void print_directory_made(Report& report, const char* path, int length, unsigned mode) {
    char modes[11];
    modes[0] = 'd';
    char permissions[10];
    mode_string(mode, permissions);
    std::memcpy(modes + 1, permissions, 10);
    entry_prefix(report.listing, nullptr, report);
    std::string made(path, std::size_t(length)), room;
    std::fprintf(report.listing, "%s %*s %s\n", modes, report.listing_width + 19, "Creating directory:", host_shown(made.c_str(), room));
}

