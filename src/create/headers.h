// The header records of one entry as creation writes them, in the layout of the run's
// format (header_formats.h): the fields of a header record, and for what they cannot hold
// the format's own ways: GNU's long-name entries and base-256 numbers, the ustar prefix,
// the records of an extended header, or a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "archive/entry.h"
#include "archive/header.h"
#include "host/host.h"

struct Archive;
struct Report;
struct PaxOptions;

// The longest name or link name written: what the readers of long names take.
inline constexpr std::size_t long_name_limit = std::size_t(1) << 20;

// One entry's header as creation sees it.
struct EntryHeader {
    std::string_view name;       // as archived; a directory's ends in '/'
    char typeflag = '\0';        // NUL regular file, '1' hard link, '2' symbolic link, '3'/'4' device, '5' directory, '6' FIFO
    std::string_view link_name;  // the target of a link, else empty
    std::int64_t size = 0;       // data bytes that follow the header
    std::string_view extended;   // records of an extended header before the header ('x'): the attributes
    std::string_view sparse_records;  // and the records of a sparse file's pax form, which come first
    std::string_view real_name;  // where `name` stands in for it (a sparse file's pax form), the name the
                                 // extended header is named after
    bool posix = false;          // a POSIX ustar header, as the pax form of a sparse file takes
    // Typeflag 'S', a sparse file in the old GNU form: its stretches of data, which `size`
    // adds up, and its real size.
    std::span<const SparseChunk> sparse_map;
    std::int64_t real_size = 0;
};

// The layout of the run's headers, and the entry's owner and group names, which the
// layouts with names carry (empty writes none).
struct HeaderLayout {
    HeaderFormat format = HeaderFormat::v7;
    std::string_view uname, gname;
    const PaxOptions* pax = nullptr;  // the pax layout's: what --pax-option asks of extended headers
    std::int64_t process_id = 0;      // for the names of extended headers (%p)
    std::optional<std::int64_t> mtime_given;  // the time of --mtime, which extended headers take
};

// Writes the records of the entry's header, from the entry and the file's status (mode,
// owner, times, device numbers), sealed. False, with the reason said ("NAME: name too
// long", or what the format cannot hold) and counted as a failure, when nothing was
// written.
bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout = {});

// Writes `bytes` followed by zeros up to `size` bytes, in whole records: the data of a
// meta entry.
void data_records_write(Archive& archive, std::string_view bytes, std::int64_t size);

// The global extended header ('g') that --pax-option's KEYWORD=VALUE items make, at the
// start of a pax archive; nothing when there are none.
void global_header_write(Archive& archive, const HeaderLayout& layout);
