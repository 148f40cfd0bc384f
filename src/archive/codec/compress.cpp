// compress (.Z): LZW with codes of 9 up to 16 bits, read and written here. No Debian library
// reads or writes it (only programs: ncompress's, and gzip reads it), and its coder is small;
// done here it is read by its magic like the other formats, with no program to install, and
// written on a thread of its own beside the archive's making.
//
// The stream: 0x1f 0x9d, a byte of flags (the most bits, 0x80 for block mode, where code 256
// clears the table), then the codes, low bits first. The codes come in groups of eight; when
// the code width grows, or after a clear, the rest of the group is padding, so that a group
// always holds eight codes of one width.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/codec/coder.h"

namespace {

constexpr int most_bits = 16;
constexpr unsigned first_free = 257;  // in block mode; 256 is the clear code
constexpr unsigned clear_code = 256;
constexpr unsigned table_size = 1u << most_bits;
constexpr std::uint8_t block_mode = 0x80;
// The compression ratio is looked at every so many input bytes once the table is full; when it
// falls, the table is cleared, as the compress tool does.
constexpr std::uint64_t check_gap = 10000;

// ---- Writing ----

struct CompressCoder final : PieceCoder {
    // The table: for each (prefix code, byte) the code of the longer string, by open hashing.
    static constexpr unsigned hash_size = 1u << 17;  // twice the codes: the probes stay short
    std::vector<std::uint32_t> keys = std::vector<std::uint32_t>(hash_size, 0);  // 0: empty; else key + 1
    std::vector<std::uint16_t> codes = std::vector<std::uint16_t>(hash_size);
    unsigned free_code = first_free;
    int bits = 9;
    unsigned largest = (1u << 9) - 1;  // the largest code of this width
    bool have_prefix = false;
    unsigned prefix = 0;
    // The group being filled: up to eight codes of the current width (and room for a code's
    // bits to be put in three bytes).
    std::array<std::uint8_t, most_bits + 2> group{};
    unsigned group_bits = 0;
    std::uint64_t bytes_in = 0, bytes_out = 3, checkpoint = check_gap, ratio = 0;
    PieceBytes* out = nullptr;
    std::size_t out_at = 0;

    void emit(const std::uint8_t* bytes, std::size_t count) {
        if (out->size() - out_at < count) out->resize(std::max(out->size() * 2, out_at + count + codec_kib));
        std::memcpy(out->data() + out_at, bytes, count);
        out_at += count;
        bytes_out += count;
    }

    void group_flush(std::size_t count) {
        emit(group.data(), count);
        group.fill(0);
        group_bits = 0;
    }

    // Writes `code` at the current width; then, where the next code needs a wider one (or the
    // table was cleared), ends the group with padding and changes the width.
    void put(unsigned code, bool cleared = false) {
        std::uint32_t placed = std::uint32_t(code) << (group_bits % 8);
        for (unsigned i = 0; i < 3; ++i) group[group_bits / 8 + i] |= std::uint8_t(placed >> (8 * i));
        group_bits += unsigned(bits);
        if (group_bits == unsigned(bits) * 8) group_flush(std::size_t(bits));
        if (cleared || (free_code > largest && bits < most_bits)) {
            if (group_bits > 0) group_flush(std::size_t(bits));
            bits = cleared ? 9 : bits + 1;
            largest = bits == most_bits ? table_size : (1u << bits) - 1;
        }
    }

    void clear() {
        std::fill(keys.begin(), keys.end(), 0);
        free_code = first_free;
        put(clear_code, true);
    }

    // After the table filled: clears it when the ratio of the last stretch is worse.
    void ratio_check() {
        checkpoint = bytes_in + check_gap;
        std::uint64_t now = bytes_out == 0 ? 0 : (bytes_in << 8) / bytes_out;
        if (now > ratio)
            ratio = now;
        else {
            ratio = 0;
            clear();
        }
    }

    void take(std::uint8_t byte) {
        ++bytes_in;
        if (!have_prefix) {
            prefix = byte;
            have_prefix = true;
            return;
        }
        std::uint32_t key = std::uint32_t(byte) << 16 | prefix;
        unsigned at = (key * 2654435761u) >> (32 - 17);
        while (keys[at] != 0) {
            if (keys[at] == key + 1) {
                prefix = codes[at];
                return;
            }
            at = (at + 1) & (hash_size - 1);
        }
        put(prefix);
        prefix = byte;
        if (free_code < table_size) {
            keys[at] = key + 1;
            codes[at] = std::uint16_t(free_code++);
        } else if (bytes_in >= checkpoint) {
            ratio_check();
        }
    }

    void code(Piece& piece) override {
        out = &piece.out;
        out_at = 0;
        // Codes of 16 bits for bytes that repeat nothing: twice the input at the most.
        if (out->size() < 2 * piece.in_length + 64) out->resize(2 * piece.in_length + 64);
        const auto* in = reinterpret_cast<const std::uint8_t*>(piece.in.data());
        for (std::size_t i = 0; i < piece.in_length; ++i) take(in[i]);
        if (piece.last) {
            if (have_prefix) put(prefix);
            if (group_bits > 0) group_flush((group_bits + 7) / 8);
        }
        piece.out_length = out_at;
        piece.failed = false;
    }
};

// ---- Reading ----

struct CompressDecoder final : CodecDecoder {
    bool header_read = false;
    unsigned limit = table_size;  // the codes the stream's most bits allow
    int limit_bits = most_bits;
    bool blocks = true;           // block mode: code 256 clears the table
    std::vector<std::uint16_t> prefixes = std::vector<std::uint16_t>(table_size);
    std::vector<std::uint8_t> suffixes = std::vector<std::uint8_t>(table_size);
    std::vector<std::uint32_t> lengths = std::vector<std::uint32_t>(table_size, 1);  // of each code's string
    std::vector<std::uint8_t> pending;  // a string decoded that did not fit the output
    std::size_t pending_at = 0;         // of it, handed out
    unsigned free_code = first_free;
    int bits = 9;
    unsigned largest = (1u << 9) - 1;
    bool first = true;        // the stream's first code: a byte
    bool cleared = false;     // the table was cleared: the next code is 9 bits wide in a new group
    unsigned previous = 0;
    // The group being read: `group_length` of its bytes here, `group_at` of its bits used;
    // `skip` bytes of padding to pass over before the next. Two bytes more, read as zeros.
    std::array<std::uint8_t, most_bits + 2> group{};
    std::size_t group_length = 0, group_at = 0, skip = 0;

    bool begin(std::string&) override {
        header_read = false;
        pending.clear();
        pending_at = 0;
        return true;
    }

    bool header(std::span<const char>& in, std::string& reason) {
        if (in.size() < 3) return false;  // more is needed, or the stream is cut
        std::uint8_t flags = std::uint8_t(in[2]);
        limit_bits = flags & 0x1f;
        blocks = flags & block_mode;
        if ((flags & 0x60) || limit_bits < 9 || limit_bits > most_bits) return reason = "invalid header", false;
        limit = 1u << limit_bits;
        in = in.subspan(3);
        header_read = true;
        first = true;
        cleared = false;
        free_code = blocks ? first_free : 256;
        width(9);
        return true;
    }

    void width(int wanted) {
        // The rest of the group at the old width is padding.
        if (group_length > 0) skip = std::size_t(bits) - group_length;
        group_length = group_at = 0;
        bits = wanted;
        largest = bits == limit_bits ? limit : (1u << bits) - 1;
    }

    // The next code; -1 when the input has ended before it (or more is needed: `in` empty).
    long next(std::span<const char>& in) {
        if (cleared) {
            cleared = false;
            width(9);
        } else if (free_code > largest && bits < limit_bits) {
            width(bits + 1);
        }
        while (group_at + std::size_t(bits) > group_length * 8) {
            if (group_length == std::size_t(bits)) group_length = group_at = 0;
            std::size_t passed = std::min(skip, in.size());
            skip -= passed;
            in = in.subspan(passed);
            if (in.empty()) return -1;
            std::size_t take = std::min(in.size(), std::size_t(bits) - group_length);
            std::memcpy(group.data() + group_length, in.data(), take);
            group_length += take;
            in = in.subspan(take);
        }
        unsigned code = 0;
        std::uint32_t three = group[group_at / 8] | std::uint32_t(group[group_at / 8 + 1]) << 8 |
                              std::uint32_t(group[group_at / 8 + 2]) << 16;
        code = (three >> (group_at % 8)) & ((1u << bits) - 1);
        group_at += std::size_t(bits);
        return long(code);
    }

    // Writes the string of `code`, `length` bytes, at `to`: from its last byte back.
    void spell(unsigned code, std::uint8_t* to, std::size_t length) const {
        std::uint8_t* at = to + length;
        while (code >= 256) {
            *--at = suffixes[code];
            code = prefixes[code];
        }
        *--at = std::uint8_t(code);
    }

    // Takes a code: its string into `out`, or into `pending` where it does not fit. False when
    // the table can hold no such code.
    bool decode(unsigned code, std::span<char>& out, std::string& reason) {
        if (code == clear_code && blocks && !first) {
            // The code after a clear makes an entry at 256 that nothing uses, as the writers count.
            free_code = first_free - 1;
            cleared = true;
            return true;
        }
        if (first ? code >= 256 : code > free_code) return reason = "invalid code", false;
        // A code one past the table is the previous string and its own first byte.
        bool next_one = code == free_code && !first;
        std::size_t length = next_one ? lengths[previous] + 1 : lengths[code];
        std::uint8_t* to = reinterpret_cast<std::uint8_t*>(out.data());
        if (out.size() < length) {
            pending.resize(length);
            pending_at = 0;
            to = pending.data();
        }
        if (next_one) {
            spell(previous, to, length - 1);
            to[length - 1] = to[0];
        } else {
            spell(code, to, length);
        }
        if (!first && free_code < limit) {
            prefixes[free_code] = std::uint16_t(previous);
            suffixes[free_code] = to[0];
            lengths[free_code] = lengths[previous] + 1;
            ++free_code;
        }
        first = false;
        previous = code;
        if (to != pending.data()) out = out.subspan(length);
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool finish,
                    std::string& reason) override {
        DecodeStep result = DecodeStep::going;
        if (!header_read && !header(in, reason)) {
            in_left = in.size();
            return reason.empty() ? DecodeStep::going : DecodeStep::damaged;
        }
        while (result == DecodeStep::going && !out.empty()) {
            if (pending_at < pending.size()) {
                std::size_t take = std::min(out.size(), pending.size() - pending_at);
                std::memcpy(out.data(), pending.data() + pending_at, take);
                pending_at += take;
                out = out.subspan(take);
                continue;
            }
            long code = next(in);
            if (code < 0) {
                // The stream ends with the input: bits too few for a code are what fills its last byte.
                if (finish) result = DecodeStep::member_end;
                break;
            }
            if (!decode(unsigned(code), out, reason)) result = DecodeStep::damaged;
        }
        in_left = in.size();
        return result;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> compress_decoder() { return std::make_unique<CompressDecoder>(); }

// The header's bytes: 16 bits at most, block mode.
const PieceFormat compress_pieces{
    [](int) { return 1 * codec_mib; },
    [](int) -> std::unique_ptr<PieceCoder> { return std::make_unique<CompressCoder>(); },
    nullptr, [](int) { return std::string("\x1f\x9d\x90", 3); }, {}, true};
