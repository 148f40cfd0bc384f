// The header records of one entry as creation writes them, in the layout of the run's
// format (header_formats.h): the fields of a header record, and for what they cannot hold
// the format's own ways, GNU's long-name entries and base-256 numbers, the ustar prefix,
// or a refusal.
#pragma once

#include <cstdint>
#include <string_view>

#include "archive/header.h"
#include "host/host.h"

struct Archive;
struct Report;

// The longest name or link name written: what the readers of long names take.
inline constexpr std::size_t long_name_limit = std::size_t(1) << 20;

// One entry's header as creation sees it.
struct EntryHeader {
    std::string_view name;       // as archived; a directory's ends in '/'
    char typeflag = '\0';        // NUL regular file, '1' hard link, '2' symbolic link, '3'/'4' device, '5' directory, '6' FIFO
    std::string_view link_name;  // the target of a link, else empty
    std::int64_t size = 0;       // data bytes that follow the header
};

// The layout of the run's headers, and the entry's owner and group names, which the
// layouts with names carry (empty writes none).
struct HeaderLayout {
    HeaderFormat format = HeaderFormat::v7;
    std::string_view uname, gname;
};

// Writes the records of the entry's header, from the entry and the file's status (mode,
// owner, time, device numbers), sealed. False, with the reason said ("NAME: name too
// long", or what the format cannot hold) and counted as a failure, when nothing was
// written.
bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout = {});
