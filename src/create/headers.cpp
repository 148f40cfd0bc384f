// Header records of creation: the fields as the format spells them, and what it does
// with what they cannot hold.
#include "create/headers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "create/header_formats.h"
#include "run/settings.h"
#include "run/state.h"

namespace {

// Where a ustar name is split between the prefix and name fields.
constexpr std::size_t prefix_room = sizeof(HeaderRecord::prefix);
constexpr std::size_t ustar_name_most = prefix_room + 1 + sizeof(HeaderRecord::name);

bool is_special(char typeflag) { return typeflag == '3' || typeflag == '4' || typeflag == '6'; }
bool is_device(char typeflag) { return typeflag == '3' || typeflag == '4'; }

HeaderRecord* record_cleared(Archive& archive) {
    auto* header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    std::memset(header, 0, sizeof *header);
    return header;
}

// A number in its field as the format spells it. False when octal does not hold it: the
// field then holds it in base-256, or 0 where the format refuses it or gives it a record.
bool number_put(const FormatLayout& format, std::int64_t value, char* field, std::size_t width) {
    if (format.numbers == NumberForm::blank_padded) return number_encode(value, width, field);
    if (octal_field_encode(value, width, field)) return true;
    if (format.big_numbers == BigNumbers::base256)
        base256_encode(value, width, field);
    else
        octal_field_encode(0, width, field);
    return false;
}
template <std::size_t N>
bool number_put(const FormatLayout& format, std::int64_t value, char (&field)[N]) {
    return number_put(format, value, field, N);
}

void seal(Archive& archive, const FormatLayout& format, HeaderRecord* header) {
    header_seal(archive, header, format.numbers == NumberForm::zero_padded);
}

// The data of a meta entry: `text` and a NUL, in as many records as it takes.
void text_records_write(Archive& archive, std::string_view text) {
    std::size_t done = 0;
    // The rest of the last record is cleared.
    while (done <= text.size()) {
        char* start = record_next(archive);
        std::size_t room = std::size_t(block_limit(archive) - start);
        std::size_t amount = std::min(room, text.size() + 1 - done);
        std::size_t copied = std::min(amount, text.size() - std::min(done, text.size()));
        std::memcpy(start, text.data() + done, copied);
        std::size_t used = std::size_t(records_for(std::int64_t(amount))) * record_size;
        std::memset(start + copied, 0, used - copied);
        record_release(archive, start + used - 1);
        done += amount;
    }
}

// A long-name entry ('L' for the name, 'K' for the link name): a header, then the text
// with its NUL.
void long_name_write(Archive& archive, const FormatLayout& format, char typeflag, std::string_view text) {
    HeaderRecord* header = record_cleared(archive);
    std::memcpy(header->name, "././@LongLink", sizeof "././@LongLink" - 1);
    number_put(format, 0644, header->mode);
    number_put(format, 0, header->uid);
    number_put(format, 0, header->gid);
    number_put(format, std::int64_t(text.size()) + 1, header->size);
    number_put(format, 0, header->mtime);
    header->typeflag = typeflag;
    std::memcpy(header->magic, gnu_magic, sizeof gnu_magic);
    std::memcpy(header->uname, format.long_link_owner.data(), format.long_link_owner.size());
    std::memcpy(header->gname, format.long_link_owner.data(), format.long_link_owner.size());
    seal(archive, format, header);
    text_records_write(archive, text);
}

// Where a name too long for the name field is split for the prefix field: at the last
// '/' that leaves at most 155 bytes before it, when the name after it (not empty: not the
// '/' that ends a directory's name) has at most 100; npos when there is none.
std::size_t prefix_split(std::string_view name) {
    if (name.size() < 3) return std::string_view::npos;
    std::size_t slash = name.rfind('/', std::min(prefix_room, name.size() - 2));
    if (slash == std::string_view::npos || slash == 0 || name.size() - slash - 1 > sizeof(HeaderRecord::name))
        return std::string_view::npos;
    return slash;
}

// Refuses the entry: the reason is said, after the entry's name, and counted.
bool refuse(Archive& archive, Report& report, std::string_view name, const char* reason) {
    std::string room, whole(name);
    diagnostic_prefix(archive);
    std::fprintf(stderr, "%s: %s\n", host_shown(whole.c_str(), room), reason);
    note_failure(report);
    return false;
}

// A number the ustar fields cannot hold, said as GNU tar says it, after the entry's name.
bool refuse_number(Archive& archive, Report& report, std::string_view name, std::int64_t value, const char* type,
                   std::int64_t most) {
    std::string reason = "value " + std::to_string(value) + " out of " + type + " range 0.." + std::to_string(most) +
                         "; not dumped";
    return refuse(archive, report, name, reason.c_str());
}

constexpr std::int64_t octal_most(std::size_t width) { return (std::int64_t(1) << (3 * (width - 1))) - 1; }

// What a ustar header cannot hold, refused before anything of the entry is written.
bool ustar_refuses(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status) {
    std::string_view name = entry.name;
    if (name.size() > sizeof(HeaderRecord::name)) {
        if (name.size() > ustar_name_most)
            return refuse(archive, report, name, "file name is too long (max 256); not dumped");
        if (prefix_split(name) == std::string_view::npos)
            return refuse(archive, report, name, "file name is too long (cannot be split); not dumped");
    }
    if (entry.link_name.size() > sizeof(HeaderRecord::linkname))
        return refuse(archive, report, name, "link name is too long; not dumped");
    struct Number {
        std::int64_t value;
        const char* type;
        std::size_t width;
    } numbers[] = {
        {status.uid, "uid_t", sizeof(HeaderRecord::uid)},
        {status.gid, "gid_t", sizeof(HeaderRecord::gid)},
        {entry.size, "off_t", sizeof(HeaderRecord::size)},
        {status.mtime, "time_t", sizeof(HeaderRecord::mtime)},
        {is_device(entry.typeflag) ? std::int64_t(status.rdev_major) : 0, "major_t", sizeof(HeaderRecord::devmajor)},
        {is_device(entry.typeflag) ? std::int64_t(status.rdev_minor) : 0, "minor_t", sizeof(HeaderRecord::devminor)},
    };
    for (const Number& number : numbers)
        if (number.value < 0 || number.value > octal_most(number.width))
            return refuse_number(archive, report, name, number.value, number.type, octal_most(number.width));
    return true;
}

// The name in the name field, or as much of it as the format gives the field; in the
// ustar layout, split between the prefix and name fields.
void name_fill(const FormatLayout& format, HeaderRecord& header, std::string_view name) {
    if (name.size() > format.name_fits && format.long_names == LongNames::prefix) {
        std::size_t slash = prefix_split(name);
        std::memcpy(header.prefix, name.data(), slash);
        name.remove_prefix(slash + 1);
    }
    std::size_t room = name.size() > format.name_fits ? format.long_name_part : name.size();
    std::memcpy(header.name, name.data(), std::min(room, name.size()));
}

void owner_fill(const FormatLayout& format, char (&field)[32], std::string_view owner) {
    if (!owner.empty() && owner.size() <= format.owner_name_room) std::memcpy(field, owner.data(), owner.size());
}

}  // namespace

bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout) {
    if (entry.name.size() >= long_name_limit || entry.link_name.size() >= long_name_limit)
        return refuse(archive, report, entry.name.size() >= long_name_limit ? entry.name : entry.link_name,
                      "name too long");
    const FormatLayout& format = format_layout(layout.format);
    if (format.big_numbers == BigNumbers::refused && !ustar_refuses(archive, report, entry, status)) return false;
    bool long_name = entry.name.size() > format.name_fits;
    bool long_link = entry.link_name.size() > format.name_fits;
    bool gnu_entries = format.long_names == LongNames::gnu_entries;
    if (gnu_entries && long_link) long_name_write(archive, format, 'K', entry.link_name);
    if (gnu_entries && long_name) long_name_write(archive, format, 'L', entry.name);
    HeaderRecord* header = record_cleared(archive);
    name_fill(format, *header, entry.name);
    std::string_view link = entry.link_name;
    std::memcpy(header->linkname, link.data(), std::min(link.size(), long_link ? format.long_link_part : link.size()));
    header->typeflag = entry.typeflag == '\0' ? format.regular_type : entry.typeflag;
    bool fits = number_put(format, status.mode & 07777, header->mode);
    fits &= number_put(format, status.uid, header->uid);
    fits &= number_put(format, status.gid, header->gid);
    fits &= number_put(format, entry.size, header->size);
    fits &= number_put(format, status.mtime, header->mtime);
    bool device = is_device(entry.typeflag);
    bool device_fields = format.device_fields == DeviceFields::every ||
                         (format.device_fields == DeviceFields::special ? is_special(entry.typeflag) : device);
    if (device_fields) {
        number_put(format, device ? status.rdev_major : 0, header->devmajor);
        number_put(format, device ? status.rdev_minor : 0, header->devminor);
    }
    // In the v7 layout what the old layout holds is written in it, byte for byte as it
    // always was: the magic marks only the headers that need the newer fields or forms.
    if (format.magic)
        std::memcpy(header->magic, format.magic, sizeof header->magic);
    else if (!fits || long_name || long_link || is_special(entry.typeflag))
        std::memcpy(header->magic, gnu_magic, sizeof gnu_magic);
    owner_fill(format, header->uname, layout.uname);
    owner_fill(format, header->gname, layout.gname);
    seal(archive, format, header);
    return true;
}
