// The 512-byte header record: layout, octal number fields, checksum and type flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "archive/entry.h"

struct HeaderRecord {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[8];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];  // POSIX ustar: the leading directories of a long name
    char unused[12];
};
static_assert(sizeof(HeaderRecord) == 512);

// The bytes from offset 345 on as the "ustar  " magic lays them out: an old sparse
// file ('S') carries the first four stretches of its map and its real size here.
struct GnuSparseHeader {
    char head[345];
    char atime[12];
    char ctime[12];
    char offset[12];
    char longnames[4];
    char unused;
    char sparse[4][2][12];  // offset and length of each stretch
    char isextended;        // an extension record follows
    char realsize[12];
    char pad[17];
};
static_assert(sizeof(GnuSparseHeader) == 512);

// A record that continues an old sparse map, right after the header.
struct GnuSparseExtension {
    char sparse[21][2][12];
    char isextended;
    char pad[7];
};
static_assert(sizeof(GnuSparseExtension) == 512);

// A fixed field read as text up to its first NUL, never past its end.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

void octal_encode(std::int64_t value, int width, char* field);
std::int64_t octal_decode(int width, const char* field);  // -1 when malformed
template <std::size_t N>
std::int64_t octal_decode(const char (&field)[N]) {
    return octal_decode(int(N), field);
}
// A numeric field as writers store it: octal text within the field's width, or base-256
// (bit 7 of the first byte set, two's complement, big-endian) for what octal cannot hold.
// False when it is neither, or the value does not fit in 64 bits.
bool number_decode(const char* field, std::size_t width, std::int64_t& value);
template <std::size_t N>
bool number_decode(const char (&field)[N], std::int64_t& value) {
    return number_decode(field, N, value);
}

// A number in a field of `width` bytes in the first form that holds it: octal digits as
// octal_encode writes them (width - 2 digits, a blank, a NUL), then width - 1 digits and a
// NUL, then base-256. The octal forms hold values from 0 up; base-256 holds the rest,
// negative ones included. Gives whether the first form held it.
bool number_encode(std::int64_t value, std::size_t width, char* field);
template <std::size_t N>
bool number_encode(std::int64_t value, char (&field)[N]) {
    return number_encode(value, N, field);
}
// A number in base-256, which holds any value the field has room for.
void base256_encode(std::int64_t value, std::size_t width, char* field);
// A number as POSIX writers store it: the field's width less one of octal digits, with
// leading zeros, and a NUL. False, the field untouched, when the value does not fit.
bool octal_field_encode(std::int64_t value, std::size_t width, char* field);
template <std::size_t N>
bool octal_field_encode(std::int64_t value, char (&field)[N]) {
    return octal_field_encode(value, N, field);
}

// The header layouts creation writes (--format); src/create/header_formats.h sets them
// side by side. v7: the old layout, byte for byte as it always was (what DOS tars read),
// GNU's forms only in the headers of what does not fit. gnu: the same with the "ustar  "
// magic and the owner and group names in every header. oldgnu: GNU's layout as GNU tar
// writes it. ustar: POSIX 1988, which refuses what does not fit. pax: POSIX 2001, ustar
// headers with extended headers for what does not fit them.
enum class HeaderFormat : std::uint8_t { v7, gnu, oldgnu, ustar, pax };

std::int32_t header_checksum(const HeaderRecord& header);
struct Archive;
// Sets the checksum and releases the record: six octal digits, a NUL and a blank, the
// digits after blanks as the old layout has them, or after zeros as POSIX writers put them.
void header_seal(Archive& archive, HeaderRecord* header, bool zero_padded = false);
// What the next record of an archive turned out to be.
enum class Fetched { valid, zero, damaged, end };
// Takes the next record and verifies it: a valid header, a zero record, a damaged one, or
// the end of the archive. `header` is the record (none at the end); it is not released.
Fetched header_fetch(Archive& archive, HeaderRecord*& header);
// Fills the entry from the header alone. False when the header is damaged after all:
// a mode, size or modification time that is not a number, or a size that is negative or
// beyond largest_entry_size. The
// size is then -1 when it is the size that is unusable. The owner names of a POSIX ustar
// header are taken on a host with owner names, elsewhere only with `posix_owner_names`.
bool header_decode(const HeaderRecord& header, Entry& entry, bool posix_owner_names = true);
// Entries that extraction restores without data, whatever their size field says.
bool entry_carries_no_data(const Entry& entry);
