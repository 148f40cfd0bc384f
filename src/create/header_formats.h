// The header layouts of --format side by side: how each one writes the fields of a header
// record, and what it does with what its fields cannot hold. The writer (headers.cpp) reads
// every difference between them from this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/header.h"

inline constexpr char gnu_magic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
inline constexpr char posix_magic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

// How the numbers of the fields are spelt.
enum class NumberForm : std::uint8_t {
    blank_padded,  // the old layout's: digits after blanks, then a blank and a NUL (octal_encode)
    zero_padded,   // POSIX writers': digits after zeros filling the field but for a NUL
};

// Where a name or link name goes that does not fit its field.
enum class LongNames : std::uint8_t {
    gnu_entries,  // in an 'L' or 'K' entry before the header
    prefix,       // split at a '/' into the prefix and name fields; refused when it cannot be
    path_records,  // in a path or linkpath record of an extended header
};

// Where a number goes that its octal field cannot hold.
enum class BigNumbers : std::uint8_t {
    base256,  // in the field itself, in base-256
    refused,  // nowhere: the entry is refused
    number_records,  // in a record of an extended header, the field holding 0
};

// The headers that carry device numbers.
enum class DeviceFields : std::uint8_t {
    special,  // devices and FIFOs (a FIFO's as zeros)
    devices,  // devices only
    every,    // every header, as zeros where there is no device
};

struct FormatLayout {
    std::string_view name;        // as --format spells it
    const char* magic;            // none: the old layout's zeros, the GNU magic only on what needs GNU's forms
    NumberForm numbers;
    char regular_type;            // a regular file's type flag
    std::size_t name_fits;        // the longest name (and link name) its field holds
    std::size_t long_name_part;   // of a longer name, the bytes the field still gets
    std::size_t long_link_part;   // of a longer link name, the same
    std::size_t owner_name_room;  // the longest owner or group name written (0: none)
    std::string_view long_link_owner;  // the owner and group names of an 'L' or 'K' entry
    DeviceFields device_fields;
    LongNames long_names;
    BigNumbers big_numbers;
};

// The layout of each format, from the table in header_formats.cpp.
const FormatLayout& format_layout(HeaderFormat format);

// The format --format (or -H) names: "posix" is pax. False for a name of none.
bool format_named(std::string_view name, HeaderFormat& format);
