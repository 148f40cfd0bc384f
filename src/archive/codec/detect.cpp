// The formats by name and by magic: which one a stream begins with, and whether a reader has
// seen enough of it to tell; and the levels each is written at.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "archive/codec/coder.h"

namespace {

struct Magic {
    Compression format;
    std::string_view name;
    std::string_view bytes;  // what every member begins with (more is checked in member_begins)
};

constexpr std::string_view lz4_magic("\x04\x22\x4d\x18", 4);

constexpr std::array magics{
    Magic{Compression::gzip, "gzip", std::string_view("\x1f\x8b", 2)},
    Magic{Compression::bzip2, "bzip2", std::string_view("BZh", 3)},
    Magic{Compression::xz, "xz", std::string_view("\xfd" "7zXZ\0", 6)},
    Magic{Compression::zstd, "zstd", std::string_view("\x28\xb5\x2f\xfd", 4)},
    Magic{Compression::lz4, "lz4", lz4_magic},
    Magic{Compression::lzip, "lzip", std::string_view("LZIP", 4)},
    Magic{Compression::lzop, "lzop", std::string_view("\x89LZO\0\r\n\x1a\n", 9)},
    Magic{Compression::compress, "compress", std::string_view("\x1f\x9d", 2)},
    // An .lzma stream has no magic: its header is the coder's properties (0x5d, as every
    // tool writes them), the dictionary size and the data size; see lzma_header.
    Magic{Compression::lzma, "lzma", std::string_view("\x5d\x00", 2)},
};

bool begins_with(std::span<const char> head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

std::uint64_t load_le(std::span<const char> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | std::uint8_t(bytes[i]);
    return value;
}

// The magic of a skippable frame of zstd and lz4 alike, after its first byte (0x50 to 0x5f).
constexpr std::string_view skippable_rest("\x2a\x4d\x18", 3);

bool skippable(std::span<const char> head) {
    return head.size() >= 4 && (std::uint8_t(head[0]) & 0xf0) == 0x50 && begins_with(head.subspan(1), skippable_rest);
}

// What follows the skippable frames at the start of `head`; empty where they reach past it.
std::span<const char> after_skippable(std::span<const char> head) {
    while (skippable(head)) {
        if (head.size() < 8) return {};
        std::uint64_t length = 8 + load_le(head.subspan(4, 4));
        if (length >= head.size()) return {};
        head = head.subspan(length);
    }
    return head;
}

// An .lzma header: the properties 0x5d, a dictionary of 2^n or 2^n + 2^(n-1) bytes (what the
// tools write), and a data size unknown or below 256 GiB.
bool lzma_header(std::span<const char> head) {
    if (head.size() < 13 || std::uint8_t(head[0]) != 0x5d) return false;
    std::uint64_t dictionary = load_le(head.subspan(1, 4)), size = load_le(head.subspan(5, 8));
    if (dictionary < 4096) return false;
    std::uint64_t high = std::uint64_t(1) << (63 - __builtin_clzll(dictionary));
    bool round = dictionary == high || dictionary == high + high / 2;
    return round && (size == UINT64_MAX || size < std::uint64_t(1) << 38);
}

}  // namespace

bool member_begins(Compression format, std::span<const char> head) {
    switch (format) {
        case Compression::bzip2:
            return begins_with(head, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9';
        case Compression::zstd:
        case Compression::lz4:
            if (skippable(head)) return true;
            break;
        case Compression::lzma: return lzma_header(head);
        case Compression::compress:
            // The flags byte: the most bits a code has (9 to 16), no reserved bit.
            return begins_with(head, "\x1f\x9d") && head.size() > 2 && (head[2] & 0x60) == 0 &&
                   (head[2] & 0x1f) >= 9 && (head[2] & 0x1f) <= 16;
        default:
            break;
    }
    for (const Magic& magic : magics)
        if (magic.format == format) return begins_with(head, magic.bytes);
    return false;
}

std::string_view compression_name(Compression format) {
    for (const Magic& magic : magics)
        if (magic.format == format) return magic.name;
    return "";
}

Compression compression_named(std::string_view name) {
    for (const Magic& magic : magics)
        if (magic.name == name) return magic.format;
    return Compression::none;
}

// zstd and lz4 streams may begin with skippable frames (pzstd writes one before every frame):
// the frame after them tells which, and zstd stands where the first block does not show it.
Compression compression_of(std::span<const char> head) {
    if (skippable(head)) return begins_with(after_skippable(head), lz4_magic) ? Compression::lz4 : Compression::zstd;
    for (const Magic& magic : magics)
        if (member_begins(magic.format, head)) return magic.format;
    return Compression::none;
}

bool compression_undecided(std::span<const char> head) {
    if (head.size() >= longest_magic || compression_of(head) != Compression::none) return false;
    for (const Magic& magic : magics) {
        std::size_t common = std::min(head.size(), magic.bytes.size());
        if (std::memcmp(head.data(), magic.bytes.data(), common) == 0) return true;
    }
    if (!head.empty() && (std::uint8_t(head[0]) & 0xf0) == 0x50) {
        std::size_t common = std::min(head.size() - 1, skippable_rest.size());
        return std::memcmp(head.data() + 1, skippable_rest.data(), common) == 0;
    }
    return false;
}

int compression_default_level(Compression format) {
    switch (format) {
        case Compression::gzip: return 6;
        case Compression::bzip2: return 9;
        case Compression::xz: return 6;
        case Compression::zstd: return 3;
        case Compression::lzma: return 6;
        case Compression::lzip: return 6;
        case Compression::lzop: return 3;
        case Compression::lz4: return 1;
        case Compression::compress:
        case Compression::none: break;
    }
    return 0;
}

CompressionLevels compression_levels(Compression format) {
    switch (format) {
        case Compression::gzip: return {1, 9};
        case Compression::bzip2: return {1, 9};
        case Compression::xz: return xz_levels();
        case Compression::zstd: return zstd_levels();
        case Compression::lzma: return xz_levels();
        case Compression::lzip: return {0, 9};
        case Compression::lzop: return {1, 9};
        case Compression::lz4: return lz4_levels();
        case Compression::compress:
        case Compression::none: break;
    }
    return {1, 0};
}

std::string thread_refusal(Compression format, bool compressing, unsigned threads, std::string_view reason) {
    std::string text(compression_name(format));
    text += compressing ? " compression" : " decompression";
    text += " on one thread: the library refuses " + std::to_string(threads) + " threads (";
    std::size_t at = text.size();
    text += reason;
    if (at < text.size()) text[at] = char(std::tolower(static_cast<unsigned char>(text[at])));
    return text += ")";
}
