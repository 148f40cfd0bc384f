// lzop: its container read and written here over liblzo2's LZO1X coders (no library writes
// the container). A stream is a header, then blocks of 256 KiB each compressed on its own,
// each with the Adler-32 of its data and of its compressed form, then a block length of 0. The
// blocks being independent, a piece of 4 of them is compressed on each core of the pool; the
// header and the end are written around the pieces.
//
// Levels as the lzop tool's: 1 LZO1X-1(15), 2 to 6 LZO1X-1, 7 to 9 LZO1X-999 at that level.
#include <cstdint>
#include <cstring>
#include <mutex>

#include <lzo/lzo1x.h>

#include "archive/codec/source.h"

namespace {

constexpr std::string_view lzop_magic("\x89LZO\0\r\n\x1a\n", 9);
constexpr std::size_t block_size = 256 * codec_kib;
constexpr std::size_t largest_block = 64 * codec_mib;  // lzop's own limit
constexpr unsigned version = 0x1040, version_needed = 0x0940;

enum Flag : std::uint32_t {
    adler32_data = 0x1,
    adler32_compressed = 0x2,
    extra_field = 0x40,
    crc32_data = 0x100,
    crc32_compressed = 0x200,
    filter = 0x800,
    header_crc32 = 0x1000,
    known_flags = 0x3fff,
    os_unix = 0x03000000,
    os_and_charset = 0xfff00000,
};

enum Method : std::uint8_t { lzo1x_1 = 1, lzo1x_1_15 = 2, lzo1x_999 = 3 };

bool lzo_ready() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

Method method_of(int level) { return level <= 1 ? lzo1x_1_15 : level <= 6 ? lzo1x_1 : lzo1x_999; }

void put_be(std::string& to, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) to += char(value >> (8 * i) & 0xff);
}

void put_be(char* to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) to[i] = char(value >> (8 * (3 - i)) & 0xff);
}

std::uint32_t load_be(const unsigned char* from, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | from[i];
    return value;
}

std::uint32_t adler(const void* data, std::size_t length) {
    return lzo_adler32(1, static_cast<const unsigned char*>(data), lzo_uint(length));
}

std::uint32_t crc(const void* data, std::size_t length) {
    return lzo_crc32(0, static_cast<const unsigned char*>(data), lzo_uint(length));
}

// The header: no name, no time, a plain file's mode, so that it depends on the level alone.
std::string lzop_head(int level) {
    std::string head(lzop_magic), fields;
    put_be(fields, version, 2);
    put_be(fields, std::uint32_t(lzo_version()) & 0xffff, 2);
    put_be(fields, version_needed, 2);
    fields += char(method_of(level));
    fields += char(level);
    put_be(fields, adler32_data | adler32_compressed | os_unix, 4);
    put_be(fields, 0100644, 4);  // mode
    put_be(fields, 0, 4);        // time, low and high
    put_be(fields, 0, 4);
    fields += '\0';              // name length
    put_be(fields, adler(fields.data(), fields.size()), 4);
    return head + fields;
}

struct LzopPieceCoder final : PieceCoder {
    int level;
    Method method;
    std::vector<unsigned char> work;

    explicit LzopPieceCoder(int given) : level(given), method(method_of(given)) {
        work.resize(method == lzo1x_999 ? LZO1X_999_MEM_COMPRESS : method == lzo1x_1_15 ? LZO1X_1_15_MEM_COMPRESS
                                                                                           : LZO1X_1_MEM_COMPRESS);
    }

    // Compresses `length` bytes at `in` to `out`; false when the library fails.
    bool compress(const unsigned char* in, std::size_t length, unsigned char* out, lzo_uint& made) {
        int ret = method == lzo1x_999 ? lzo1x_999_compress_level(in, length, out, &made, work.data(), nullptr, 0,
                                                                 nullptr, level)
                  : method == lzo1x_1_15 ? lzo1x_1_15_compress(in, length, out, &made, work.data())
                                         : lzo1x_1_compress(in, length, out, &made, work.data());
        return ret == LZO_E_OK;
    }

    void code(Piece& piece) override {
        piece.failed = true;
        piece.out_length = 0;
        if (!lzo_ready()) return;
        std::size_t blocks = (piece.in_length + block_size - 1) / block_size;
        // The worst case of LZO1X, and each block's 16 bytes of lengths and checks.
        piece.out.resize(piece.in_length + piece.in_length / 16 + blocks * (64 + 3 + 16));
        auto* out = reinterpret_cast<unsigned char*>(piece.out.data());
        std::size_t at = 0;
        for (std::size_t from = 0; from < piece.in_length; from += block_size) {
            const auto* in = reinterpret_cast<const unsigned char*>(piece.in.data() + from);
            std::size_t length = std::min(block_size, piece.in_length - from);
            lzo_uint made = 0;
            if (!compress(in, length, out + at + 16, made)) return;
            char* lengths = reinterpret_cast<char*>(out + at);
            put_be(lengths, std::uint32_t(length));
            put_be(lengths + 8, adler(in, length));
            if (made < length) {
                put_be(lengths + 4, std::uint32_t(made));
                put_be(lengths + 12, adler(out + at + 16, made));
                at += 16 + made;
            } else {
                // Stored as it is where it does not shrink, and then with one check only.
                put_be(lengths + 4, std::uint32_t(length));
                std::memcpy(out + at + 12, in, length);
                at += 12 + length;
            }
        }
        piece.out_length = at;
        piece.failed = false;
    }
};

// ---- Reading ----

// The header's length as far as its first `n` bytes tell it, or 0 when it is whole (`flags`
// then set); `reason` set where it is damaged or asks for what is not read here.
std::size_t header_length(const unsigned char* h, std::size_t n, std::uint32_t& flags, std::string& reason) {
    std::size_t at = lzop_magic.size();
    auto need = [&](std::size_t more) { return at + more > n; };
    if (need(4)) return at + 4;
    if (std::memcmp(h, lzop_magic.data(), lzop_magic.size()) != 0) return reason = "invalid header", 0;
    unsigned made_by = load_be(h + at, 2);
    at += 4;
    bool newer = made_by >= 0x0940;
    if (need(newer ? 2 + 2 + 4 : 1 + 4)) return at + (newer ? 8 : 5);
    if (newer && load_be(h + at, 2) > version) return reason = "needs a newer version of lzop", 0;
    at += newer ? 2 : 0;
    unsigned method = h[at];
    if (method != lzo1x_1 && method != lzo1x_1_15 && method != lzo1x_999) return reason = "unsupported method", 0;
    at += newer ? 2 : 1;
    flags = load_be(h + at, 4);
    at += 4;
    if (flags & ~(known_flags | os_and_charset)) return reason = "unsupported header flags", 0;
    if (flags & filter) return reason = "unsupported filter", 0;
    std::size_t rest = 4 + 4 + (newer ? 4 : 0) + 1;  // mode, time (low, high), name length
    if (need(rest)) return at + rest;
    at += rest;
    std::size_t name = h[at - 1];
    if (need(name + 4)) return at + name + 4;
    std::uint32_t check = flags & header_crc32 ? crc(h + lzop_magic.size(), at + name - lzop_magic.size())
                                               : adler(h + lzop_magic.size(), at + name - lzop_magic.size());
    at += name;
    if (load_be(h + at, 4) != check) return reason = "incorrect header check", 0;
    at += 4;
    if (flags & extra_field) {
        if (need(4)) return at + 4;
        std::size_t extra = load_be(h + at, 4);
        if (extra > 64 * codec_kib) return reason = "invalid header", 0;
        if (need(4 + extra + 4)) return at + 4 + extra + 4;
        at += 4 + extra + 4;
    }
    return at == n ? 0 : at;
}

// The bytes of a block's checks after its lengths, by the stream's flags.
std::size_t checks(std::uint32_t flags, bool packed) {
    std::size_t count = (flags & adler32_data ? 4 : 0) + (flags & crc32_data ? 4 : 0);
    if (packed) count += (flags & adler32_compressed ? 4 : 0) + (flags & crc32_compressed ? 4 : 0);
    return count;
}

// A block's two lengths, once its first 8 bytes are there; `reason` where they are no block's.
bool block_lengths(const unsigned char* block, std::uint32_t& plain_length, std::uint32_t& packed_length,
                   std::string& reason) {
    plain_length = load_be(block, 4);
    packed_length = load_be(block + 4, 4);
    if (plain_length > largest_block || packed_length == 0 || packed_length > plain_length)
        return reason = "invalid block length", false;
    return true;
}

// The whole block at `block` (its lengths, checks and data), checked and decompressed into
// `plain` (its plain length).
bool unpack(std::uint32_t flags, const unsigned char* block, std::uint32_t plain_length, std::uint32_t packed_length,
            unsigned char* plain, std::string& reason) {
    bool packed = packed_length < plain_length;
    const unsigned char* check = block + 8;
    const unsigned char* data = check + checks(flags, packed);
    auto checked = [&](std::uint32_t adler_flag, std::uint32_t crc_flag, const unsigned char* bytes, std::size_t n) {
        if ((flags & adler_flag) && load_be(check, 4) != adler(bytes, n)) return false;
        if (flags & adler_flag) check += 4;
        if ((flags & crc_flag) && load_be(check, 4) != crc(bytes, n)) return false;
        if (flags & crc_flag) check += 4;
        return true;
    };
    const unsigned char* data_checks = check;
    check += (flags & adler32_data ? 4 : 0) + (flags & crc32_data ? 4 : 0);
    if (packed) {
        if (!checked(adler32_compressed, crc32_compressed, data, packed_length))
            return reason = "incorrect data check", false;
        lzo_uint made = plain_length;
        int ret = lzo1x_decompress_safe(data, packed_length, plain, &made, nullptr);
        if (ret != LZO_E_OK || made != plain_length) return reason = "compressed data is corrupt", false;
    } else {
        std::memcpy(plain, data, plain_length);
    }
    check = data_checks;
    if (!checked(adler32_data, crc32_data, plain, plain_length)) return reason = "incorrect data check", false;
    return true;
}

// The stream decoder: the header, then each block gathered whole, checked, decompressed and
// handed out, until the block length 0.
struct LzopDecoder final : CodecDecoder {
    enum class Part { header, lengths, data, output };
    Part part = Part::header;
    std::vector<unsigned char> gathered;  // the header, a block's lengths, or its data, so far
    std::size_t wanted = 0;               // the bytes the part needs in all (header: so far known)
    std::uint32_t flags = 0;
    std::uint32_t plain_length = 0, packed_length = 0;
    std::vector<unsigned char> plain;
    std::size_t given = 0;                // of `plain`, handed out

    bool begin(std::string& reason) override {
        if (!lzo_ready()) return reason = "the LZO library cannot start", false;
        part = Part::header;
        gathered.clear();
        wanted = lzop_magic.size() + 4;
        return true;
    }

    // Takes bytes from `in` until `gathered` holds `wanted`; true once it does.
    bool gather(std::span<const char>& in) {
        std::size_t take = std::min(in.size(), wanted - gathered.size());
        gathered.insert(gathered.end(), in.begin(), in.begin() + std::ptrdiff_t(take));
        in = in.subspan(take);
        return gathered.size() == wanted;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
        DecodeStep result = DecodeStep::going;
        while (result == DecodeStep::going && (part == Part::output ? !out.empty() : !in.empty()))
            result = advance(in, out, reason);
        in_left = in.size();
        return result;
    }

    DecodeStep advance(std::span<const char>& in, std::span<char>& out, std::string& reason) {
        switch (part) {
            case Part::header: {
                if (!gather(in)) return DecodeStep::going;
                std::size_t length = header_length(gathered.data(), gathered.size(), flags, reason);
                if (!reason.empty()) return DecodeStep::damaged;
                if (length != 0) {
                    wanted = length;
                    return DecodeStep::going;
                }
                return to_lengths();
            }
            case Part::lengths:
                if (!gather(in)) return DecodeStep::going;
                if (wanted == 4) {
                    if (load_be(gathered.data(), 4) == 0) return DecodeStep::member_end;
                    wanted = 8;  // the compressed length follows
                    return DecodeStep::going;
                }
                if (!block_lengths(gathered.data(), plain_length, packed_length, reason)) return DecodeStep::damaged;
                wanted = 8 + checks(flags, packed_length < plain_length) + packed_length;
                part = Part::data;
                return DecodeStep::going;
            case Part::data:
                if (!gather(in)) return DecodeStep::going;
                plain.resize(plain_length);
                if (!unpack(flags, gathered.data(), plain_length, packed_length, plain.data(), reason))
                    return DecodeStep::damaged;
                part = Part::output;
                given = 0;
                return DecodeStep::going;
            case Part::output: {
                std::size_t take = std::min(out.size(), plain.size() - given);
                std::memcpy(out.data(), plain.data() + given, take);
                out = out.subspan(take);
                given += take;
                return given == plain.size() ? to_lengths() : DecodeStep::going;
            }
        }
        return DecodeStep::going;
    }

    DecodeStep to_lengths() {
        part = Part::lengths;
        gathered.clear();
        wanted = 4;
        return DecodeStep::going;
    }
};

// ---- Blocks decoded on the pool ----

// The damage a worker found, as its status.
enum Damage { data_check = -1, corrupt = -2 };

// A worker's decoder of a run of whole blocks; the stream's flags come as its level.
struct BlocksDecoder final : PieceCoder {
    std::uint32_t flags;
    explicit BlocksDecoder(int given) : flags(std::uint32_t(given)) {}

    void code(Piece& piece) override {
        const auto* block = reinterpret_cast<const unsigned char*>(piece.in.data());
        const unsigned char* end = block + piece.in_length;
        auto* plain = reinterpret_cast<unsigned char*>(piece.out.data());
        piece.out_length = 0;
        piece.status = 1;
        std::string reason;
        while (block < end) {
            std::uint32_t plain_length = 0, packed_length = 0;
            block_lengths(block, plain_length, packed_length, reason);
            if (!unpack(flags, block, plain_length, packed_length, plain + piece.out_length, reason)) {
                piece.status = reason == "incorrect data check" ? data_check : corrupt;
                return;
            }
            piece.out_length += plain_length;
            block += 8 + checks(flags, packed_length < plain_length) + packed_length;
        }
        // The cutter sized `out` one byte longer than the blocks' data.
        if (piece.out_length + 1 != piece.out.size()) piece.status = 0;
    }
};

const PieceFormat blocks_pieces{[](int) { return std::size_t(0); },
                                [](int flags) -> std::unique_ptr<PieceCoder> { return std::make_unique<BlocksDecoder>(flags); }};

// Cuts the stream after its header into runs of whole blocks, 1 MiB of data or more each
// (their lengths say where they end); the header and the end are passed over, and what
// follows the end goes the one-thread way.
struct BlocksCutter final : PieceCutter {
    enum class Part { header, blocks, after } part = Part::header;

    BlocksCutter() { pieces = &blocks_pieces; }

    std::string damage(int status) const override {
        return status == data_check ? "incorrect data check" : "compressed data is corrupt";
    }

    PieceCut next(std::span<const char> bytes, bool ended) override {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        if (part == Part::after) return {PieceCut::Kind::serial};
        if (part == Part::header) {
            std::uint32_t flags = 0;
            std::string reason;
            std::size_t length = header_length(b, bytes.size(), flags, reason);
            if (length == 0) length = bytes.size();  // the header is all the bytes read
            // Anything unusual in it is the stream decoder's to say, from the stream's start.
            if (!reason.empty() || (length > bytes.size() && ended)) {
                PieceCut serial(PieceCut::Kind::serial);
                serial.at_member = false;
                return serial;
            }
            if (length > bytes.size()) return {PieceCut::Kind::more};
            level = int(flags);
            part = Part::blocks;
            return {PieceCut::Kind::skip, length};
        }
        std::size_t at = 0, decoded = 0;
        while (decoded < codec_mib) {
            if (at + 4 > bytes.size()) break;
            if (load_be(b + at, 4) == 0) {
                if (at > 0) break;
                part = Part::after;
                return {PieceCut::Kind::skip, 4};
            }
            std::uint32_t plain_length = 0, packed_length = 0;
            std::string reason;
            if (at + 8 > bytes.size()) break;
            if (!block_lengths(b + at, plain_length, packed_length, reason)) {
                if (at > 0) break;
                PieceCut damaged(PieceCut::Kind::damaged);
                damaged.reason = reason;
                return damaged;
            }
            std::size_t length = 8 + checks(std::uint32_t(level), packed_length < plain_length) + packed_length;
            if (at + length > bytes.size()) break;
            at += length;
            decoded += plain_length;
        }
        if (at > 0) return {PieceCut::Kind::piece, at, decoded};
        return {ended ? PieceCut::Kind::cut : PieceCut::Kind::more};
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> lzop_decoder() { return std::make_unique<LzopDecoder>(); }

std::unique_ptr<PieceCutter> lzop_cutter() { return std::make_unique<BlocksCutter>(); }

// Pieces of 4 blocks: the last one, compressed after the archive's last block, holds the run
// up for little time.
const PieceFormat lzop_pieces{[](int) { return 4 * block_size; },
                              [](int level) -> std::unique_ptr<PieceCoder> { return std::make_unique<LzopPieceCoder>(level); },
                              nullptr, lzop_head, std::string_view("\0\0\0\0", 4)};
