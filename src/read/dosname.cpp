// Squeezing archive names into the DOS 8.3 form (-q). Each path component keeps at most
// eight name characters and a dot with three more; characters DOS cannot store are left
// out. Nothing is ever added, reordered or changed, so the result is never longer than
// the source, and both separators stay as they stand.
#include "read/dosname.h"

#include <array>
#include <string_view>

namespace {

enum CharClass : unsigned char {
    no_class = 0,   // before the first character written
    name_char = 1,  // kept within the length limits
    dot = 2,
    separator = 3,  // ends a path component
    dropped = 4,    // DOS cannot store it in a name
};

constexpr std::array<unsigned char, 128> make_char_classes() {
    std::array<unsigned char, 128> table{};
    table.fill(dropped);
    for (char c : std::string_view("!#$%&()-^_{}~")) table[std::size_t(c)] = name_char;
    for (char c = '0'; c <= '9'; ++c) table[std::size_t(c)] = name_char;
    for (char c = 'A'; c <= 'Z'; ++c) table[std::size_t(c)] = name_char;
    for (char c = 'a'; c <= 'z'; ++c) table[std::size_t(c)] = name_char;
    table['.'] = dot;
    table['\0'] = table['/'] = table['\\'] = separator;
    return table;
}

// Class of each character code 0 to 127.
constexpr std::array<unsigned char, 128> dos_char_class = make_char_classes();

constexpr int dots_unset = -1;  // at the start of a component
constexpr int base_limit = 8;
constexpr int extension_limit = 3;  // characters after the dot

// Bytes above 127 never end a component.
bool ends_component(unsigned char c) { return c < 128 && dos_char_class[c] == separator; }

// Length of a "." or ".." component at p (1 or 2), else 0.
int dot_component_length(const unsigned char* p) {
    if (p[0] != '.') return 0;
    if (ends_component(p[1])) return 1;
    if (p[1] == '.' && ends_component(p[2])) return 2;
    return 0;
}

}  // namespace

DosConversion dos_name_convert(const char* source, char* destination) {
    const auto* in = reinterpret_cast<const unsigned char*>(source);
    char* out = destination;
    int dots = dots_unset;
    bool changed = false;
    int base_length = 0, extension_length = 0;
    bool in_extension = false;
    int previous = no_class;
    const unsigned char* component = in;  // where the current component starts in the source
    while (*in) {
        if (dots == dots_unset && *in == '.') {
            // "." and ".." stay whole with their separator; other leading dots go, and
            // what is left of "..." after one is gone is no ".." component.
            int length = in == component ? dot_component_length(in) : 0;
            if (length > 0) {
                for (int i = 0; i < length; ++i) *out++ = char(*in++);
                if (*in) *out++ = char(*in++);
                component = in;
                previous = separator;
            } else {
                ++in;
                changed = true;
            }
            continue;
        }
        // Counted once per component and counted down at each dot: a count at every
        // character would make a long component cost its length squared.
        if (dots == dots_unset) dots = dots_ahead(reinterpret_cast<const char*>(in));
        unsigned char c = *in++;
        if (c > 126) {
            // Not DOS characters, but not the converter's to judge: kept, never cut.
            *out++ = char(c);
            ++(in_extension ? extension_length : base_length);
            previous = name_char;
            continue;
        }
        switch (dos_char_class[c]) {
        case separator:
            if (previous == separator) return DosConversion::failed;
            dots = dots_unset;
            in_extension = false;
            base_length = extension_length = 0;
            *out++ = char(c);
            component = in;
            previous = separator;
            break;
        case dot:
            // Only the last dot of a component is kept, and only after a base name.
            if (--dots > 0 || base_length == 0) {
                changed = true;
                break;
            }
            in_extension = true;
            *out++ = char(c);
            ++extension_length;
            previous = dot;
            break;
        case name_char:
            // The extension length counts its dot.
            if (in_extension ? extension_length > extension_limit : base_length >= base_limit) {
                changed = true;
                break;
            }
            *out++ = char(c);
            ++(in_extension ? extension_length : base_length);
            previous = name_char;
            break;
        default:
            changed = true;
            break;
        }
    }
    *out = '\0';
    return changed ? DosConversion::changed : DosConversion::unchanged;
}

int dots_ahead(const char* position) {
    int count = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(position); !ends_component(*p); ++p)
        if (*p == '.') ++count;
    return count;
}
