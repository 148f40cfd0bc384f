// The table of the header layouts.
#include "create/header_formats.h"

#include <array>

namespace {

using enum NumberForm;
using enum DeviceFields;
using enum LongNames;
using enum BigNumbers;

// In the order of HeaderFormat. gnu writes the old layout's fields with the magic and the
// owner names, as kofer always wrote them; oldgnu, ustar and pax write them as GNU tar
// does, so that the same files under the same options give GNU tar's bytes.
constexpr std::array<FormatLayout, 5> layouts{{
    //                                           long names:    owner  owners of
    // name     magic        numbers       type  fits name link names  'L', 'K'  devices  long names    big numbers
    {"v7",      nullptr,     blank_padded, '\0', 99,  99,  99,  0,     "",       special, gnu_entries,  base256},
    {"gnu",     gnu_magic,   blank_padded, '\0', 99,  99,  99,  32,    "",       special, gnu_entries,  base256},
    {"oldgnu",  gnu_magic,   zero_padded,  '0',  99,  99,  100, 31,    "root",   devices, gnu_entries,  base256},
    {"ustar",   posix_magic, zero_padded,  '0',  100, 100, 100, 31,    "",       every,   prefix,       refused},
    {"pax",     posix_magic, zero_padded,  '0',  100, 100, 100, 31,    "",       every,   path_records, number_records},
}};

}  // namespace

const FormatLayout& format_layout(HeaderFormat format) { return layouts[std::size_t(format)]; }

bool format_named(std::string_view name, HeaderFormat& format) {
    if (name == "posix") name = "pax";
    for (std::size_t i = 0; i < layouts.size(); ++i)
        if (layouts[i].name == name) {
            format = HeaderFormat(i);
            return true;
        }
    return false;
}
