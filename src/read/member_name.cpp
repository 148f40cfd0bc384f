// Where a member's name puts it on disk.
#include "read/member_name.h"

#include <algorithm>
#include <cstdio>

#include "archive/entry.h"
#include "archive/message.h"
#include "host/host.h"
#include "run/settings.h"
#include "run/transform.h"

// Takes at most one drive: on DOS "/c:/x" gives 4, while on POSIX it gives 1. A name made of
// separators alone is counted whole.
std::size_t absolute_prefix_length(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && is_archive_separator(name[i])) ++i;
    if (host_naming.drive_prefixes && i + 1 < name.size() && is_ascii_letter(name[i]) && name[i + 1] == ':') {
        i += 2;
        while (i < name.size() && is_archive_separator(name[i])) ++i;
    }
    return i;
}

// The quick search may also hit a name such as "a..b", so the loop then compares whole components,
// and that name gives false.
bool has_parent_component(std::string_view name) {
    // Nearly every name has no ".." at all, and one search of the whole name tells.
    if (name.find("..") == std::string_view::npos) return false;
    // `start` may equal the size, which tests the empty component after a trailing separator. For
    // "a/.." the last component runs from 2 to 4, and a start of 5 would end the loop.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find_first_of(archive_separators, start), name.size());
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

void absolute_prefix_say(const Report& report, PrefixesSaid& said, std::string_view prefix, const char* what) {
    std::string kind;
    for (char c : prefix)
        if (!is_archive_separator(c))
            kind += ascii_lower(c);
        else if (kind.empty() || kind.back() != '/')
            kind += '/';
    if (!prefix_first_met(said, kind)) return;
    // The view need not end in a NUL, so a copy is made for printing.
    std::string text(prefix), room;
    diagnostic_prefix(report);
    std::fprintf(stderr, "Removing leading `%s' from %s\n", host_shown(text.c_str(), room), what);
}

// Prefixes are looked for after the transform and then the stripping, since either can change what
// the name begins with.
void absolute_prefixes_say(const Options& options, const Report& report, PrefixesSaid& names_said,
                           PrefixesSaid& link_targets_said, const Entry& entry) {
    if (options.opt_absolute_names) return;
    // Nearly every name is relative and taken as stored: that is told without a copy.
    if (options.transforms.empty() && options.strip_components == 0 && absolute_prefix_length(entry.name) == 0 &&
        (entry.typeflag != '1' || absolute_prefix_length(entry.link_name) == 0))
        return;
    // `name` may be a view into this string, which therefore has to outlive it.
    std::string room;
    std::string_view name = member_name_transformed(options, entry.name.c_str(), room);
    name.remove_prefix(stripped_length(name, options.strip_components));
    if (std::size_t offset = absolute_prefix_length(name); offset > 0)
        absolute_prefix_say(report, names_said, name.substr(0, offset), "member names");
    // Only a hard link's target goes on from here; a symbolic link's is not looked at.
    if (entry.typeflag != '1') return;
    std::string target = entry.link_name.c_str(), transformed;
    if (transform_apply(options.transforms, target, scope_hardlink, transformed)) target = std::move(transformed);
    std::string_view rest(target);
    rest.remove_prefix(stripped_length(rest, options.strip_components));
    if (std::size_t offset = absolute_prefix_length(rest); offset > 0)
        absolute_prefix_say(report, link_targets_said, rest.substr(0, offset), "hard link targets");
}

// The result views either `name` or `room`, so both must outlive it. `emptied` is only ever set to
// true, so the caller has to start it as false.
std::string_view member_name_transformed(const Options& options, std::string_view name, std::string& room,
                                         bool* emptied) {
    if (options.transforms.empty() || !transform_apply(options.transforms, name, scope_regular, room)) return name;
    if (room.empty()) {
        if (emptied) *emptied = true;
        room.push_back('.');
    }
    return room;
}
