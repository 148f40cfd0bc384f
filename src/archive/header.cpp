// Header records: octal fields, checksum, fetching and decoding.
#include "archive/header.h"

#include <cstring>

#include "archive/buffer.h"

HeaderRecord* current_header = nullptr;
FileStatus current_status;

namespace {

constexpr int checksum_offset = 148;
constexpr int checksum_width = 8;
constexpr std::int32_t checksum_of_blanks = 8 * ' ';

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Entries that extraction restores without data: links, device nodes, directories,
// and the directories of writers that had no type flags (a NUL type and a name ending
// in '/'). Some writers put the directory's own size in the field with no data after
// it; trusting it would make the listing, and the skip of an entry not selected, pass
// over the next header, which extraction then reads. So their data size is 0 whatever
// the field holds. A '0' entry named so comes from a writer that knows the type flags,
// so its size is its data's. The name is looked at as the read loop cuts it.
bool carries_no_data(const HeaderRecord& header) {
    switch (header.typeflag) {
    case '1': case '3': case '4': case '5': return true;
    case '\0': {
        std::size_t length = strnlen(header.name, sizeof header.name - 1);
        return length > 0 && header.name[length - 1] == '/';
    }
    default: return false;
    }
}

// The sum of a record's bytes as unsigned values, eight bytes at a time: every header
// that is written or read is summed, so this is on the per-entry path. Each 16-bit lane
// gathers at most 64 words of two bytes of 255 (32640), so no lane carries into the next.
std::int32_t byte_sum(const char* record) {
    constexpr std::uint64_t low_bytes = 0x00FF00FF00FF00FFull;
    std::uint64_t lanes = 0;
    for (int i = 0; i < record_size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, record + i, sizeof word);
        lanes += (word & low_bytes) + ((word >> 8) & low_bytes);
    }
    constexpr std::uint64_t low_halves = 0x0000FFFF0000FFFFull;
    lanes = (lanes & low_halves) + ((lanes >> 16) & low_halves);
    return static_cast<std::int32_t>((lanes & 0xFFFFFFFFu) + (lanes >> 32));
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

std::int64_t octal_decode(int width, const char* field) {
    const auto* p = reinterpret_cast<const unsigned char*>(field);
    while (width > 0 && is_blank(*p)) {
        ++p;
        if (--width == 0) return -1;
    }
    std::uint64_t value = 0;
    while (width > 0 && *p >= '0' && *p <= '7') {
        value = (value << 3) + (*p - '0');
        ++p;
        --width;
    }
    if (width > 0 && *p != '\0' && !is_blank(*p)) return -1;
    return static_cast<std::int64_t>(value);
}

std::int32_t header_checksum(const HeaderRecord& header) {
    const char* record = reinterpret_cast<const char*>(&header);
    std::int32_t sum = byte_sum(record);
    for (int i = 0; i < checksum_width; ++i) sum -= static_cast<unsigned char>(record[checksum_offset + i]);
    return sum + checksum_of_blanks;
}

void header_seal(HeaderRecord* header) {
    std::memset(header->chksum, ' ', sizeof header->chksum);
    octal_encode(byte_sum(reinterpret_cast<const char*>(header)), 8, header->chksum);
    header->chksum[6] = '\0';
    record_release(reinterpret_cast<const char*>(header));
}

int header_fetch() {
    char* record = record_next();
    current_header = reinterpret_cast<HeaderRecord*>(record);
    if (!record) return -1;
    std::int64_t stored = octal_decode(8, current_header->chksum);
    std::int32_t computed = header_checksum(*current_header);
    if (stored == computed) {
        current_status.size = carries_no_data(*current_header) ? 0 : octal_decode(13, current_header->size);
        return 1;
    }
    return computed == checksum_of_blanks ? 2 : 0;
}

void header_decode(const HeaderRecord* header, FileStatus& status, int& is_ustar) {
    status.mode = static_cast<std::uint16_t>(octal_decode(8, header->mode));
    status.mtime = octal_decode(13, header->mtime);
    if (std::memcmp(header->magic, "ustar  ", 8) == 0) {
        is_ustar = 1;
        if (header->typeflag == '3' || header->typeflag == '4') {
            auto major = octal_decode(8, header->devmajor);
            auto minor = octal_decode(8, header->devminor);
            status.dev = static_cast<std::uint16_t>(major | (minor << 8));
        }
    } else {
        is_ustar = 0;
        status.uid = static_cast<std::int16_t>(octal_decode(8, header->uid));
        status.gid = static_cast<std::int16_t>(octal_decode(8, header->gid));
        status.dev = 0;
    }
}
