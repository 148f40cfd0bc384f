// The 512-byte header record: layout, octal number fields, checksum and type flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/host.h"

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
    char unused[167];
};
static_assert(sizeof(HeaderRecord) == 512);

// A fixed field read as text up to its first NUL, never past its end.
template <std::size_t N>
std::string_view field_text(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

void octal_encode(std::int64_t value, int width, char* field);
std::int64_t octal_decode(int width, const char* field);  // -1 when malformed
std::int32_t header_checksum(const HeaderRecord& header);
void header_seal(HeaderRecord* header);
int header_fetch();  // 1 valid, 2 zero record, 0 damaged, -1 end of archive
void header_decode(const HeaderRecord* header, FileStatus& status, int& is_ustar);

// The header being processed on the reading side, and its decoded status.
extern HeaderRecord* current_header;
extern FileStatus current_status;
