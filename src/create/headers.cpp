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
#include "create/pax.h"
#include "run/pax_options.h"
#include "run/state.h"

namespace {

// Where a ustar name is split between the prefix and name fields.
constexpr std::size_t prefix_room = sizeof(HeaderRecord::prefix);
constexpr std::size_t ustar_name_most = prefix_room + 1 + sizeof(HeaderRecord::name);

bool is_special(char typeflag) { return typeflag == '3' || typeflag == '4' || typeflag == '6'; }
bool is_device(char typeflag) { return typeflag == '3' || typeflag == '4'; }

constexpr std::int64_t octal_most(std::size_t width) { return (std::int64_t(1) << (3 * (width - 1))) - 1; }

HeaderRecord* record_cleared(Archive& archive) {
    auto* header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    std::memset(header, 0, sizeof *header);
    return header;
}

// A number in its field as the format spells it. False when octal does not hold it: the
// field then holds it in base-256, or 0 where the format refuses it or gives it a record.
// (Inlined: a header has five to seven of them, and the default layout's are the old ones.)
[[gnu::always_inline]] inline bool number_put(const FormatLayout& format, std::int64_t value, char* field,
                                              std::size_t width) {
    if (format.numbers == NumberForm::blank_padded) return number_encode(value, width, field);
    if (octal_field_encode(value, width, field)) return true;
    if (format.big_numbers == BigNumbers::base256)
        base256_encode(value, width, field);
    else
        octal_field_encode(0, width, field);
    return false;
}
template <std::size_t N>
[[gnu::always_inline]] inline bool number_put(const FormatLayout& format, std::int64_t value, char (&field)[N]) {
    return number_put(format, value, field, N);
}

void seal(Archive& archive, const FormatLayout& format, HeaderRecord* header) {
    header_seal(archive, header, format.numbers == NumberForm::zero_padded);
}

// A long-name entry ('L' for the name, 'K' for the link name): a header, then the text
// with its NUL in as many records as it takes.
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
    data_records_write(archive, text, std::int64_t(text.size()) + 1);
}

// Fills the slots of an old sparse map from `map`; gives how many it took.
template <std::size_t N>
std::size_t slots_fill(const FormatLayout& format, char (&slots)[N][2][12], std::span<const SparseChunk> map) {
    std::size_t count = std::min(N, map.size());
    for (std::size_t i = 0; i < count; ++i) {
        number_put(format, map[i].offset, slots[i][0]);
        number_put(format, map[i].length, slots[i][1]);
    }
    return count;
}

// The old GNU sparse header keeps the first four stretches and the real size past the
// ustar fields; the rest of the map follows it in extension records of 21 stretches each.
std::span<const SparseChunk> sparse_header_fill(const FormatLayout& format, HeaderRecord* header,
                                                const EntryHeader& entry) {
    GnuSparseHeader sparse;
    std::memcpy(&sparse, header, sizeof sparse);
    std::span<const SparseChunk> rest = entry.sparse_map.subspan(slots_fill(format, sparse.sparse, entry.sparse_map));
    number_put(format, entry.real_size, sparse.realsize);
    sparse.isextended = rest.empty() ? '\0' : '\1';
    std::memcpy(header, &sparse, sizeof sparse);
    return rest;
}

void sparse_extensions_write(Archive& archive, const FormatLayout& format, std::span<const SparseChunk> rest) {
    while (!rest.empty()) {
        GnuSparseExtension extension{};
        rest = rest.subspan(slots_fill(format, extension.sparse, rest));
        extension.isextended = rest.empty() ? '\0' : '\1';
        char* record = record_next(archive);
        std::memcpy(record, &extension, sizeof extension);
        record_release(archive, record);
    }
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

// What a ustar header cannot hold, refused before anything of the entry is written, in
// GNU tar's words (after the entry's name, which GNU tar leaves out of some of them).
bool ustar_holds(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status) {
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
        if (number.value < 0 || number.value > octal_most(number.width)) {
            std::string reason = "value " + std::to_string(number.value) + " out of " + number.type + " range 0.." +
                                 std::to_string(octal_most(number.width)) + "; not dumped";
            return refuse(archive, report, name, reason.c_str());
        }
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
    // (Bounded by the field, so that the copy is made in place rather than by a call.)
    std::memcpy(header.name, name.data(), std::min(room, sizeof header.name));
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void owner_fill(const FormatLayout& format, char (&field)[32], std::string_view owner) {
    if (!owner.empty() && owner.size() <= format.owner_name_room)
        std::memcpy(field, owner.data(), std::min(owner.size(), sizeof field));
}

// The records of a pax header's extended header, in GNU tar's order: what its fields
// cannot hold, the times it has no fields for, the attributes. --pax-option deletes some,
// and its KEYWORD:=VALUE items come last, in place of the records of their keywords, in a
// header that has records of its own (as in GNU tar, they make none). Empty when there are
// none.
void pax_records_make(const EntryHeader& entry, const FileStatus& status, const HeaderLayout& layout,
                      std::string& records) {
    const PaxOptions* pax = layout.pax;
    bool any = !entry.sparse_records.empty();
    auto kept = [&](std::string_view keyword) { return !pax || !pax_keyword_deleted(*pax, keyword); };
    auto add = [&](std::string_view keyword, std::string_view value) {
        if (!kept(keyword)) return;
        any = true;
        if (pax && std::any_of(pax->entry_records.begin(), pax->entry_records.end(),
                               [&](const auto& given) { return given.first == keyword; }))
            return;
        pax_record_add(records, keyword, value);
    };
    constexpr std::int64_t id_most = octal_most(sizeof(HeaderRecord::uid));
    constexpr std::int64_t size_most = octal_most(sizeof(HeaderRecord::size));
    constexpr std::int64_t time_most = octal_most(sizeof(HeaderRecord::mtime));
    records.assign(entry.sparse_records);
    if (entry.link_name.size() > sizeof(HeaderRecord::linkname)) add("linkpath", entry.link_name);
    std::string_view name = entry.real_name.empty() ? entry.name : entry.real_name;
    if (entry.real_name.empty() && (name.size() > sizeof(HeaderRecord::name) || !is_ascii(name))) add("path", name);
    if (status.uid > id_most) add("uid", std::to_string(status.uid));
    if (status.gid > id_most) add("gid", std::to_string(status.gid));
    if (entry.size > size_most) add("size", std::to_string(entry.size));
    if (status.mtime_nanoseconds != 0 || status.mtime < 0 || status.mtime > time_most)
        add("mtime", pax_time_text(status.mtime, status.mtime_nanoseconds));
    add("atime", pax_time_text(status.atime, status.atime_nanoseconds));
    add("ctime", pax_time_text(status.ctime, status.ctime_nanoseconds));
    constexpr std::size_t name_room = sizeof(HeaderRecord::uname) - 1;
    if (layout.uname.size() > name_room || !is_ascii(layout.uname)) add("uname", layout.uname);
    if (layout.gname.size() > name_room || !is_ascii(layout.gname)) add("gname", layout.gname);
    pax_records_each(entry.extended, [&](std::string_view keyword, std::string_view record) {
        if (!kept(keyword)) return;
        any = true;
        records += record;
    });
    if (!any) {
        records.clear();
        return;
    }
    if (pax)
        for (const auto& [keyword, value] : pax->entry_records)
            if (kept(keyword)) pax_record_add(records, keyword, value);
}

// The extended header before the entry's: in the pax layout what its header needs, in the
// others the attributes (and a sparse file's pax form), where there are any.
void extended_header_write(Archive& archive, const FormatLayout& format, const EntryHeader& entry,
                           const FileStatus& status, const HeaderLayout& layout) {
    std::string_view name = entry.real_name.empty() ? entry.name : entry.real_name;
    const PaxOptions* pax = layout.pax;
    std::string records;
    if (format.long_names == LongNames::path_records) {
        pax_records_make(entry, status, layout, records);
    } else {
        records.assign(entry.sparse_records);
        records.append(entry.extended);
    }
    if (records.empty()) return;
    std::string header_name =
        pax_header_name(pax ? std::string_view(pax->header_name) : "%d/PaxHeaders/%f", {name, layout.process_id, 0});
    // As GNU tar times it: by exthdr.mtime, else the time of --mtime (clamped or not),
    // else the entry's own.
    std::int64_t mtime = pax && pax->header_mtime ? pax->header_mtime->seconds
                         : layout.mtime_given     ? *layout.mtime_given
                                                  : status.mtime;
    pax_header_write(archive, format, 'x', header_name, records, mtime);
}

}  // namespace

void data_records_write(Archive& archive, std::string_view bytes, std::int64_t size) {
    std::int64_t done = 0;
    while (done < size) {
        char* start = record_next(archive);
        std::int64_t amount = std::min<std::int64_t>(block_limit(archive) - start, size - done);
        auto copied = std::size_t(std::clamp<std::int64_t>(std::int64_t(bytes.size()) - done, 0, amount));
        std::memcpy(start, bytes.data() + done, copied);
        auto used = std::size_t(records_for(amount)) * record_size;
        std::memset(start + copied, 0, used - copied);
        record_release(archive, start + used - 1);
        done += amount;
    }
}

void global_header_write(Archive& archive, const HeaderLayout& layout) {
    const PaxOptions* pax = layout.pax;
    if (!pax || pax->global_records.empty()) return;
    std::string records;
    for (const auto& [keyword, value] : pax->global_records) pax_record_add(records, keyword, value);
    std::string name = pax_header_name(pax->global_name, {"", layout.process_id, 1});
    std::int64_t mtime = pax->global_mtime ? pax->global_mtime->seconds : host_time_now();
    pax_header_write(archive, format_layout(layout.format), 'g', name, records, mtime);
}

bool header_write(Archive& archive, Report& report, const EntryHeader& entry, const FileStatus& status,
                  const HeaderLayout& layout) {
    if (entry.name.size() >= long_name_limit || entry.link_name.size() >= long_name_limit)
        return refuse(archive, report, entry.name.size() >= long_name_limit ? entry.name : entry.link_name,
                      "name too long");
    const FormatLayout& format = format_layout(layout.format);
    if (format.big_numbers == BigNumbers::refused && !ustar_holds(archive, report, entry, status)) return false;
    if (format.long_names == LongNames::path_records || !entry.extended.empty() || !entry.sparse_records.empty())
        extended_header_write(archive, format, entry, status, layout);
    bool long_name = entry.name.size() > format.name_fits;
    bool long_link = entry.link_name.size() > format.name_fits;
    bool gnu_entries = format.long_names == LongNames::gnu_entries;
    if (gnu_entries && long_link) long_name_write(archive, format, 'K', entry.link_name);
    if (gnu_entries && long_name) long_name_write(archive, format, 'L', entry.name);
    HeaderRecord* header = record_cleared(archive);
    name_fill(format, *header, entry.name);
    std::string_view link = entry.link_name;
    if (!link.empty()) std::memcpy(header->linkname, link.data(), long_link ? format.long_link_part : link.size());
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
    bool sparse = entry.typeflag == 'S';
    std::span<const SparseChunk> rest;
    if (sparse) rest = sparse_header_fill(format, header, entry);
    // In the v7 layout what the old layout holds is written in it, byte for byte as it
    // always was: the magic marks only the headers that need the newer fields or forms.
    if (entry.posix)
        std::memcpy(header->magic, posix_magic, sizeof posix_magic);
    else if (format.magic)
        std::memcpy(header->magic, format.magic, sizeof header->magic);
    else if (!fits || long_name || long_link || sparse || is_special(entry.typeflag))
        std::memcpy(header->magic, gnu_magic, sizeof gnu_magic);
    owner_fill(format, header->uname, layout.uname);
    owner_fill(format, header->gname, layout.gname);
    seal(archive, format, header);
    if (!rest.empty()) sparse_extensions_write(archive, format, rest);
    return true;
}
