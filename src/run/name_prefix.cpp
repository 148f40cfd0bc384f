// What creation takes off the front of names.
#include "run/name_prefix.h"

#include "host/host.h"

namespace {

bool is_separator(char c) { return c == '/' || (host_naming.backslash_separates && c == '\\'); }

std::size_t separators_from(std::string_view name, std::size_t at) {
    while (at < name.size() && is_separator(name[at])) ++at;
    return at;
}

}  // namespace

std::size_t unsafe_prefix_length(std::string_view name) {
    std::size_t at = separators_from(name, 0);
    // A drive counts only at the very start of the name, and separators after it go with it:
    // "c:/a" gives 3.
    if (host_naming.drive_prefixes && at == 0 && name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
        at = separators_from(name, 2);
    std::size_t prefix = at;
    // Nearly every name has no ".." at all, and one search of the whole name tells.
    if (name.find("..", at) == std::string_view::npos) return prefix;
    // Each ".." component moves the prefix past itself and its separators, so the last one
    // decides: "a/../b/../c" gives 10 and leaves "c". In "a..b" the dots are part of a longer
    // component and change nothing.
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        if (name.substr(at, end - at) == "..") prefix = separators_from(name, end);
        at = separators_from(name, end);
    }
    return prefix;
}

bool prefix_first_met(PrefixesSaid& prefixes, std::string_view prefix) {
    // The set's std::less<> lets it be searched by a string_view, so a string is made only for a
    // new prefix.
    if (prefixes.said.find(prefix) != prefixes.said.end()) return false;
    prefixes.said.emplace(prefix);
    return true;
}

std::size_t stripped_length(std::string_view name, int count) {
    // A count of 0 leaves leading separators in place; any higher count takes them too: "/a/b/c"
    // with 1 gives 3 and leaves "b/c".
    if (count == 0) return 0;
    std::size_t i = 0;
    while (i < name.size() && is_archive_separator(name[i])) ++i;
    for (int n = 0; n < count; ++n) {
        while (i < name.size() && !is_archive_separator(name[i])) ++i;
        while (i < name.size() && is_archive_separator(name[i])) ++i;
    }
    return i;
}
