// gzip: read with ISA-L's inflate, written with libdeflate as independent members, one a
// piece. Each is the fastest of the packaged deflate libraries at its half of the job.
#include <cstdint>
#include <cstring>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include "archive/codec/coder.h"

namespace {

const char* isal_reason(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
        default: return "invalid data";
    }
}

// A member's header, read as it comes in, however its fields fall across the reads: the fixed
// ten bytes, then the extra field, name, comment and header check its flags announce. ISA-L
// is given the deflate data only; its own header reader misreads a field split between two
// calls (it reads state it never set).
struct GzipHeader {
    enum class Part { fixed, extra_length, extra, name, comment, check, done };
    static constexpr unsigned header_check = 2, extra = 4, name = 8, comment = 16, reserved = 0xE0;
    Part part = Part::fixed;
    unsigned flags = 0;
    std::uint8_t gathered[10] = {};  // the bytes of a fixed-size part so far
    std::size_t count = 0;           // how many
    std::size_t extra_left = 0;      // bytes of the extra field still to come
    std::uint32_t crc = 0;           // of the header so far, for its check

    // The part after `from`, by the flags.
    Part after(Part from) const {
        switch (from) {
            case Part::fixed: if (flags & extra) return Part::extra_length; [[fallthrough]];
            case Part::extra_length:
            case Part::extra: if (flags & name) return Part::name; [[fallthrough]];
            case Part::name: if (flags & comment) return Part::comment; [[fallthrough]];
            case Part::comment: return flags & header_check ? Part::check : Part::done;
            default: return Part::done;
        }
    }
    // Gathers a fixed-size part of `size` bytes; true once it is whole.
    bool gather(std::span<const char>& in, std::size_t size) {
        std::size_t take = std::min(in.size(), size - count);
        std::memcpy(gathered + count, in.data(), take);
        count += take;
        in = in.subspan(take);
        return count == size;
    }
    // Takes header bytes from the front of `in`, advancing it; false with the reason when the
    // header is damaged.
    bool take(std::span<const char>& in, std::string& reason) {
        while (part != Part::done && !in.empty()) {
            std::span<const char> before = in;
            Part next = part;
            switch (part) {
                case Part::fixed:
                    if (!gather(in, 10)) break;
                    if (gathered[0] != 0x1f || gathered[1] != 0x8b) return reason = "invalid header", false;
                    if (gathered[2] != 8) return reason = "unknown compression method", false;
                    flags = gathered[3];
                    if (flags & reserved) return reason = "invalid header", false;
                    next = after(part);
                    break;
                case Part::extra_length:
                    if (!gather(in, 2)) break;
                    extra_left = gathered[0] | std::size_t(gathered[1]) << 8;
                    next = Part::extra;
                    [[fallthrough]];
                case Part::extra: {
                    std::size_t take = std::min(in.size(), extra_left);
                    in = in.subspan(take);
                    extra_left -= take;
                    if (extra_left == 0) next = after(Part::extra);
                    break;
                }
                case Part::name:
                case Part::comment:
                    if (const void* end = std::memchr(in.data(), 0, in.size())) {
                        in = in.subspan(std::size_t(static_cast<const char*>(end) - in.data()) + 1);
                        next = after(part);
                    } else {
                        in = {};
                    }
                    break;
                case Part::check:
                    if (!gather(in, 2)) break;
                    if ((gathered[0] | unsigned(gathered[1]) << 8) != (crc & 0xFFFF))
                        return reason = "incorrect header check", false;
                    next = Part::done;
                    break;
                case Part::done: break;
            }
            if (part != Part::check) crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(before.data()),
                                                           before.size() - in.size());
            if (next != part) count = 0;
            part = next;
        }
        return true;
    }
};

struct GzipDecoder final : CodecDecoder {
    inflate_state state{};
    GzipHeader header;

    bool begin(std::string&) override {
        isal_inflate_init(&state);
        // The deflate data, and the trailer's check and length verified after it.
        state.crc_flag = ISAL_GZIP_NO_HDR_VER;
        header = GzipHeader{};
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
        if (header.part != GzipHeader::Part::done) {
            if (!header.take(in, reason)) return DecodeStep::damaged;
            in_left = in.size();
            if (in.empty()) return DecodeStep::going;
        }
        inflate_state& s = state;
        s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
        s.avail_in = std::uint32_t(in.size());
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
        s.avail_out = std::uint32_t(out.size());
        int ret = isal_inflate(&s);
        decoded_advance(in_left, out, s.avail_in, s.avail_out);
        if (ret < 0) return reason = isal_reason(ret), DecodeStep::damaged;
        return s.block_state == ISAL_BLOCK_FINISH ? DecodeStep::member_end : DecodeStep::going;
    }
};

struct GzipPieceCoder final : PieceCoder {
    libdeflate_compressor* deflater;

    // libdeflate's levels search less than zlib's of the same number on repetitive text: one
    // level up keeps a member no larger than the gzip tool's at the level asked, and still
    // compresses faster than zlib.
    explicit GzipPieceCoder(int level) : deflater(libdeflate_alloc_compressor(std::min(12, level + 1))) {}
    ~GzipPieceCoder() override { libdeflate_free_compressor(deflater); }

    void code(Piece& piece) override {
        piece.out_length = 0;
        if (!deflater) return piece.failed = true, void();
        piece.out.resize(libdeflate_gzip_compress_bound(deflater, piece.in_length));
        piece.out_length = libdeflate_gzip_compress(deflater, piece.in.data(), piece.in_length, piece.out.data(),
                                                    piece.out.size());
        piece.failed = piece.out_length == 0;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> gzip_decoder() { return std::make_unique<GzipDecoder>(); }

// Pieces of 1 MiB: a few per thread, and large enough that a member's fresh start costs little.
const PieceFormat gzip_pieces{[](int) { return 1 * codec_mib; }, [](int level) -> std::unique_ptr<PieceCoder> {
                                  return std::make_unique<GzipPieceCoder>(level);
                              }};
