// Header records: octal fields, checksum, fetching and decoding.
#include "archive/header.h"

#include <cstring>

#include "archive/buffer.h"
#include "host/host.h"

namespace {

constexpr int checksum_offset = 148;
constexpr int checksum_width = 8;
constexpr std::int32_t checksum_of_blanks = 8 * ' ';

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The sum of a record's bytes as unsigned values, eight bytes at a time: every header
// that is written or read is summed, so this is on the per-entry path. Each 16-bit lane
// gathers at most 64 words of two bytes of 255 (32640), so no lane carries into the next.
std::int32_t byte_sum(const char* record) {
    constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FFull;
    std::uint64_t lanes = 0;
    // Unrolled: the loop's own count and test would be a third of its work.
#pragma GCC unroll 8
    for (int i = 0; i < record_size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, record + i, sizeof word);
        lanes += (word & low_bytes) + ((word >> 8) & low_bytes);
    }
    constexpr std::uint64_t low_halves = 0x0000FFFF0000FFFFull;
    lanes = (lanes & low_halves) + ((lanes >> 16) & low_halves);
    return static_cast<std::int32_t>((lanes & 0xFFFFFFFFu) + (lanes >> 32));
}

// The sum the oldest writers made, of the bytes as signed values: those of 0x80 and
// above count 256 less. Looked at only when the unsigned sum fails.
std::int32_t signed_checksum(const HeaderRecord& header, std::int32_t unsigned_sum) {
    const auto* record = reinterpret_cast<const unsigned char*>(&header);
    std::int32_t high = 0;
    for (int i = 0; i < record_size; ++i)
        if (record[i] >= 0x80 && (i < checksum_offset || i >= checksum_offset + checksum_width)) ++high;
    return unsigned_sum - 256 * high;
}

bool base256_decode(const unsigned char* field, std::size_t width, std::int64_t& value) {
    // Bit 6 of the first byte is the sign; the other bytes follow big-endian.
    bool negative = (field[0] & 0x40) != 0;
    std::uint64_t bits = negative ? ~std::uint64_t(0) : 0;
    bits = (bits << 6) | (field[0] & 0x3F);
    for (std::size_t i = 1; i < width; ++i) {
        // The top byte must still be all sign bits, or the value outgrows 64 bits.
        std::uint64_t top = bits >> 55;
        if (top != (negative ? 0x1FFu : 0u)) return false;
        bits = (bits << 8) | field[i];
    }
    value = static_cast<std::int64_t>(bits);
    return (value < 0) == negative;
}

// The entry is decoded into the same strings header after header, and the owners of one
// archive repeat: a name is copied only when it differs from the one before.
void owner_name_take(std::string& name, std::string_view text) {
    if (name != text) name.assign(text);
}

bool is_posix_ustar(const HeaderRecord& header) {
    return std::memcmp(header.magic, "ustar\0" "00", 8) == 0;
}

}  // namespace

void octal_encode(std::int64_t value, int width, char* field) {
    field[width - 2] = ' ';
    int position = width - 3;
    // Digits right-aligned; an arithmetic shift keeps a negative value's low digits.
    do {
        field[position--] = char('0' + (value & 7));
        value >>= 3;
    } while (position >= 0 && value != 0);
    while (position >= 0) field[position--] = ' ';
}

bool number_encode(std::int64_t value, std::size_t width, char* field) {
    // The form of old headers: the 8-byte fields hold six digits, a blank and a NUL; the
    // 12-byte ones eleven digits and a blank (octal_encode's width is one more than the
    // field, so that the field's last byte is the blank).
    bool wide = width == 12;
    int digits = wide ? 11 : int(width) - 2;
    if (value >= 0 && value < (std::int64_t(1) << (3 * digits))) {
        octal_encode(value, wide ? 13 : int(width), field);
        if (!wide) field[width - 1] = '\0';
        return true;
    }
    // One digit more in place of the blank, where the field has room for it.
    if (!wide && value >= 0 && value < (std::int64_t(1) << (3 * (digits + 1)))) {
        for (int position = digits; position >= 0; --position, value >>= 3) field[position] = char('0' + (value & 7));
        field[width - 1] = '\0';
        return false;
    }
    base256_encode(value, width, field);
    return false;
}

void base256_encode(std::int64_t value, std::size_t width, char* field) {
    // Two's complement, big-endian, with bit 7 of the first byte set as its mark.
    auto bits = static_cast<std::uint64_t>(value);
    char fill = value < 0 ? char(0xFF) : '\0';
    for (std::size_t from_end = 0; from_end < width; ++from_end)
        field[width - 1 - from_end] = from_end < 8 ? char((bits >> (8 * from_end)) & 0xFF) : fill;
    field[0] = char(static_cast<unsigned char>(field[0]) | 0x80);
}

bool octal_field_encode(std::int64_t value, std::size_t width, char* field) {
    int digits = int(width) - 1;
    if (value < 0 || value >= (std::int64_t(1) << (3 * digits))) return false;
    for (int position = digits - 1; position >= 0; --position, value >>= 3) field[position] = char('0' + (value & 7));
    field[width - 1] = '\0';
    return true;
}

std::int64_t octal_decode(int width, const char* field) {
    // Every header has several of these fields, so this stays one tight pass.
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    const auto* end = p + width;
    while (p != end && is_blank(*p)) ++p;
    if (p == end) return -1;  // blanks only
    std::uint64_t value = 0;
    unsigned digit = 0;
    while (p != end && (digit = unsigned(*p) - '0') < 8) {
        value = (value << 3) | digit;
        ++p;
    }
    if (p != end && *p != '\0' && !is_blank(*p)) return -1;
    return static_cast<std::int64_t>(value);
}

std::int32_t header_checksum(const HeaderRecord& header) {
    const char* record = reinterpret_cast<const char*>(&header);
    std::int32_t sum = byte_sum(record);
    for (int i = 0; i < checksum_width; ++i) sum -= static_cast<unsigned char>(record[checksum_offset + i]);
    return sum + checksum_of_blanks;
}

void header_seal(Archive& archive, HeaderRecord* header, bool zero_padded) {
    std::memset(header->chksum, ' ', sizeof header->chksum);
    std::int32_t sum = byte_sum(reinterpret_cast<const char*>(header));
    if (zero_padded)
        octal_field_encode(sum, 7, header->chksum);
    else
        octal_encode(sum, 8, header->chksum);
    header->chksum[6] = '\0';
    record_release(archive, reinterpret_cast<const char*>(header));
}

Fetched header_fetch(Archive& archive, HeaderRecord*& header) {
    header = reinterpret_cast<HeaderRecord*>(record_next(archive));
    if (!header) return Fetched::end;
    std::int64_t stored = octal_decode(header->chksum);
    std::int32_t computed = header_checksum(*header);
    if (stored == computed) return Fetched::valid;
    if (computed == checksum_of_blanks) return Fetched::zero;
    return stored >= 0 && stored == signed_checksum(*header, computed) ? Fetched::valid : Fetched::damaged;
}

bool number_decode(const char* field, std::size_t width, std::int64_t& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    if (bytes[0] & 0x80) return base256_decode(bytes, width, value);
    value = octal_decode(int(width), field);
    return value >= 0;
}

bool header_decode(const HeaderRecord& header, Entry& entry, bool posix_owner_names) {
    entry.name.assign(field_text(header.name));
    if (is_posix_ustar(header) && header.prefix[0] != '\0') {
        std::string_view prefix = field_text(header.prefix);
        entry.name.insert(0, 1, '/');
        entry.name.insert(0, prefix);
    }
    entry.link_name.assign(field_text(header.linkname));
    entry.typeflag = header.typeflag;
    entry.is_ustar = std::memcmp(header.magic, "ustar  ", 8) == 0;
    std::int64_t mode = 0;
    // The size is decoded first and on its own: a header damaged in another field can
    // still have its data passed.
    if (!number_decode(header.size, entry.size) || entry.size < 0 || entry.size > largest_entry_size) entry.size = -1;
    bool numbers = entry.size >= 0 && number_decode(header.mode, mode) && number_decode(header.mtime, entry.mtime);
    entry.mode = static_cast<std::uint32_t>(mode);
    entry.mtime_nanoseconds = 0;
    // Owners are only shown: one that is no number shows as -1, as it always has.
    if (!number_decode(header.uid, entry.uid)) entry.uid = -1;
    if (!number_decode(header.gid, entry.gid)) entry.gid = -1;
    entry.devmajor = entry.devminor = 0;
    // A POSIX ustar header holds the same owner names and device numbers. kofer writes
    // such headers itself (--format=ustar, pax), so its listing shows them as it shows the
    // "ustar  " magic's; only the DOS host's listing keeps to owner numbers there.
    bool posix = !entry.is_ustar && is_posix_ustar(header);
    bool posix_shown = posix && host_owner_names;
    entry.uname_shown = entry.gname_shown = entry.is_ustar || posix_shown;
    if (entry.is_ustar || posix_shown || (posix && posix_owner_names)) {
        owner_name_take(entry.uname, field_text(header.uname));
        owner_name_take(entry.gname, field_text(header.gname));
    } else {
        entry.uname.clear();
        entry.gname.clear();
    }
    if ((entry.is_ustar || posix) && (entry.typeflag == '3' || entry.typeflag == '4')) {
        entry.devmajor = octal_decode(header.devmajor);
        entry.devminor = octal_decode(header.devminor);
    }
    entry.real_size = entry.size;
    entry.sparse = entry.sparse_map_bad = false;
    entry.sparse_map.clear();
    entry.attributes.clear();
    return numbers;
}

// Links, device nodes and directories, and the directories of writers that had no type
// flags (a NUL type and a name ending in '/'). Some writers put the directory's own size
// in the field with no data after it; trusting it would make the listing, and the skip
// of an entry not selected, pass over the next header, which extraction then reads. A
// '0' entry named so comes from a writer that knows the type flags, so its size is its
// data's.
bool entry_carries_no_data(const Entry& entry) {
    switch (entry.typeflag) {
    case '1': case '3': case '4': case '5': return true;
    case '\0': return !entry.name.empty() && entry.name.back() == '/';
    default: return false;
    }
}
