// Listing: the short line (the name) and the long line in the manner of ls -l.
#include "read/listing.h"

#include <cstdio>
#include <cstring>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/message.h"
#include "cli/options.h"
#include "host/host.h"
#include "read/readloop.h"

int listing_width = 11;

namespace {

constexpr int initial_listing_width = 11;

char type_letter(const HeaderRecord& header) {
    switch (header.typeflag) {
    case '\0': case '0': case '1': {
        std::string_view name = field_text(header.name);
        return !name.empty() && name.back() == '/' ? 'd' : '-';
    }
    case '5': return 'd';
    case '2': return 'l';
    case '3': return 'c';
    case '4': return 'b';
    case '6': return 'f';
    case '7': return '=';
    default: return '?';
    }
}

// Owner or group: the ustar name when there is one, else the number held in 16 bits.
void owner_text(bool is_ustar, const char (&name)[32], const char (&number)[8], char (&text)[40]) {
    if (is_ustar && name[0] != '\0')
        std::snprintf(text, sizeof text, "%.32s", name);
    else
        std::snprintf(text, sizeof text, "%d", int(static_cast<std::int16_t>(octal_decode(8, number))));
}

void print_long_line(const HeaderRecord& header) {
    int is_ustar = 0;
    header_decode(&header, current_status, is_ustar);

    char modes[11];
    modes[0] = type_letter(header);
    char permissions[10];
    mode_string(current_status.mode, permissions);
    std::memcpy(modes + 1, permissions, 10);

    char date[26];
    host_time_text(current_status.mtime, date);

    char owner[40], group[40], size[48];
    owner_text(is_ustar != 0, header.uname, header.uid, owner);
    owner_text(is_ustar != 0, header.gname, header.gid, group);
    if (header.typeflag == '3' || header.typeflag == '4') {
        unsigned device = static_cast<std::uint16_t>(current_status.dev);
        std::snprintf(size, sizeof size, "%d, %d", int(device & 0xFF), int(device >> 8));
    } else {
        std::snprintf(size, sizeof size, "%lld", static_cast<long long>(current_status.size));
    }

    int needed = int(std::strlen(owner) + std::strlen(group) + std::strlen(size)) + 1;
    if (needed > listing_width) listing_width = needed;
    std::printf("%s %s/%s %*s%s %.12s %.4s %.*s", modes, owner, group, listing_width - needed, "", size,
                date + 4, date + 20, 100, header.name);

    switch (header.typeflag) {
    case '1': std::printf(" link to %.100s\n", header.linkname); break;
    case '2': std::printf(" -> %.100s\n", header.linkname); break;
    case '\0': case '0': case '3': case '4': case '5': case '6': case '7': std::putchar('\n'); break;
    default: std::printf(" unknown file type '%c'\n", header.typeflag); break;
    }
}

}  // namespace

void list_entry() {
    record_save(reinterpret_cast<char**>(&current_header));
    print_entry();
    record_save(nullptr);
    record_release(reinterpret_cast<char*>(current_header));
    entry_skip(current_status.size);
}

void print_entry() {
    message_prefix(stdout, nullptr, true);
    if (!options.opt_verbose) {
        std::printf("%.100s\n", current_header->name);
        return;
    }
    print_long_line(*current_header);
}

void mode_string(unsigned mode, char (&text)[10]) {
    static constexpr char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) text[i] = (mode & (0400u >> i)) ? letters[i] : '-';
    text[9] = '\0';
}

void print_directory_made(const char* path, int length, unsigned mode) {
    if (!options.opt_verbose) return;
    char modes[11];
    modes[0] = 'd';
    char permissions[10];
    mode_string(mode, permissions);
    std::memcpy(modes + 1, permissions, 10);
    message_prefix(stdout, nullptr, true);
    std::printf("%s %*s %.*s\n", modes, listing_width + 19, "Creating directory:", length, path);
}

void listing_reset() { listing_width = initial_listing_width; }
