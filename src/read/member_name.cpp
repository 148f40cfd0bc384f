// Where a member's name puts it on disk.
#include "read/member_name.h"

#include <algorithm>
#include <cstdio>

#include "archive/message.h"
#include "host/host.h"
#include "run/settings.h"
#include "run/transform.h"

std::size_t absolute_prefix_length(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && is_archive_separator(name[i])) ++i;
    if (host_naming.drive_prefixes && i + 1 < name.size() && is_ascii_letter(name[i]) && name[i + 1] == ':') {
        i += 2;
        while (i < name.size() && is_archive_separator(name[i])) ++i;
    }
    return i;
}

bool has_parent_component(std::string_view name) {
    // Nearly every name has no ".." at all, and one search of the whole name tells.
    if (name.find("..") == std::string_view::npos) return false;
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
    std::string text(prefix), room;
    diagnostic_prefix(report);
    std::fprintf(stderr, "Removing leading `%s' from %s\n", host_shown(text.c_str(), room), what);
}

std::string_view member_name_transformed(const Options& options, std::string_view name, std::string& room,
                                         bool* emptied) {
    if (options.transforms.empty() || !transform_apply(options.transforms, name, scope_regular, room)) return name;
    if (room.empty()) {
        if (emptied) *emptied = true;
        room.push_back('.');
    }
    return room;
}
