// The formats by name and by magic: which one a stream begins with, and whether a reader has
// seen enough of it to tell.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "archive/codec/coder.h"

namespace {

struct Magic {
    Compression format;
    std::string_view bytes;
};

constexpr std::array magics{
    Magic{Compression::gzip, std::string_view("\x1f\x8b", 2)},
    Magic{Compression::bzip2, std::string_view("BZh", 3)},
    Magic{Compression::xz, std::string_view("\xfd" "7zXZ\0", 6)},
    Magic{Compression::zstd, std::string_view("\x28\xb5\x2f\xfd", 4)},
};

bool begins_with(std::span<const char> head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

// The magic of a zstd skippable frame, after its first byte (0x50 to 0x5f).
constexpr std::string_view skippable_rest("\x2a\x4d\x18", 3);

}  // namespace

bool member_begins(Compression format, std::span<const char> head) {
    switch (format) {
        case Compression::bzip2:
            return begins_with(head, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9';
        case Compression::zstd:
            if (head.size() >= 4 && (std::uint8_t(head[0]) & 0xf0) == 0x50 && begins_with(head.subspan(1), skippable_rest))
                return true;
            break;
        default:
            break;
    }
    for (const Magic& magic : magics)
        if (magic.format == format) return begins_with(head, magic.bytes);
    return false;
}

std::string_view compression_name(Compression format) {
    switch (format) {
        case Compression::gzip: return "gzip";
        case Compression::bzip2: return "bzip2";
        case Compression::xz: return "xz";
        case Compression::zstd: return "zstd";
        case Compression::none: break;
    }
    return "";
}

// A zstd stream may begin with a skippable frame (pzstd writes one before every frame).
Compression compression_of(std::span<const char> head) {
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
        case Compression::none: break;
    }
    return 0;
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
