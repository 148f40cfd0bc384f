// The header records of one entry as creation writes them. In the v7 layout: the old
// layout for what fits it, exactly as it always was, and for what does not the GNU forms
// that every common reader takes: long-name entries before the header for a name or link
// name of 100 bytes or more, base-256 for numbers beyond the octal fields, and the
// "ustar  " magic with the device numbers of devices and FIFOs. In the gnu layout the same
// forms, with the magic and the owner and group names in every header.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "archive/entry.h"
#include "archive/header.h"
#include "host/host.h"

struct Archive;
struct Report;

// The magic of a POSIX ustar header, which extended headers and what they describe in the
// pax form carry.
inline constexpr char posix_magic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

// The longest name or link name written: what the readers of long names take.
inline constexpr std::size_t long_name_limit = std::size_t(1) << 20;

// One entry's header as creation sees it.
struct EntryHeader {
    std::string_view name;       // as archived; a directory's ends in '/'
    char typeflag = '\0';        // NUL regular file, '1' hard link, '2' symbolic link, '3'/'4' device, '5' directory, '6' FIFO
    std::string_view link_name;  // the target of a link, else empty
    std::int64_t size = 0;       // data bytes that follow the header
    std::string_view extended;   // records of an extended header before the header ('x'); none when empty
    std::string_view real_name;  // where `name` stands in for it (a sparse file's pax form), the name the
                                 // extended header is named after
    bool posix = false;          // a POSIX ustar header, as the pax form of a sparse file takes
    // Typeflag 'S', a sparse file in the old GNU form: its stretches of data, which `size`
    // adds up, and its real size.
    std::span<const SparseChunk> sparse_map;
    std::int64_t real_size = 0;
};

// The layout of the run's headers, and the entry's owner and group names, which the gnu
// layout carries (empty writes none).
struct HeaderLayout {
    HeaderFormat format = HeaderFormat::v7;
    std::string_view uname, gname;
};

// Writes the records of the entry's header, from the entry and the file's status (mode,
// owner, time, device numbers), sealed. False, with "NAME: name too long" counted as a
// failure and no record written, when the name or link name is longer than any form holds.
bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout = {});

// Writes `bytes` followed by zeros up to `size` bytes, in whole records: the data of a
// meta entry.
void data_records_write(Archive& archive, std::string_view bytes, std::int64_t size);
