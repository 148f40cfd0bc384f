// Where a member's name puts it on disk.
#include "read/member_name.h"

#include <algorithm>

#include "host/host.h"

std::size_t absolute_prefix_length(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && is_separator(name[i])) ++i;
    if (i + 1 < name.size() && is_ascii_letter(name[i]) && name[i + 1] == ':') {
        i += 2;
        while (i < name.size() && is_separator(name[i])) ++i;
    }
    return i;
}

bool has_parent_component(std::string_view name) {
    // Nearly every name has no ".." at all, and one search of the whole name tells.
    if (name.find("..") == std::string_view::npos) return false;
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::size_t stripped_length(std::string_view name, int count) {
    if (count == 0) return 0;
    std::size_t i = 0;
    while (i < name.size() && is_separator(name[i])) ++i;
    for (int n = 0; n < count; ++n) {
        while (i < name.size() && !is_separator(name[i])) ++i;
        while (i < name.size() && is_separator(name[i])) ++i;
    }
    return i;
}
