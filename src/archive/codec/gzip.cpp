// gzip: read with ISA-L's inflate, written with libdeflate as independent members, one a
// piece. Each is the fastest of the packaged deflate libraries at its half of the job.
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

struct GzipDecoder final : CodecDecoder {
    inflate_state state{};

    bool begin(std::string&) override {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_GZIP;
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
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

    // The fixed ten bytes and the extra field, name, comment and header check its flags
    // announce. ISA-L's inflate misreads a name or comment that is split between two calls (it
    // reads state it never set), so a member is begun only once its header has come in whole.
    bool header_whole(std::span<const char> head) const override {
        constexpr unsigned header_check = 2, extra = 4, name = 8, comment = 16;
        if (head.size() < 10) return false;
        unsigned flags = std::uint8_t(head[3]);
        std::size_t at = 10;
        if (flags & extra) {
            if (head.size() < at + 2) return false;
            at += 2 + (std::uint8_t(head[at]) | std::size_t(std::uint8_t(head[at + 1])) << 8);
        }
        for (unsigned text : {name, comment}) {
            if (!(flags & text)) continue;
            if (at >= head.size()) return false;
            const void* end = std::memchr(head.data() + at, 0, head.size() - at);
            if (!end) return false;
            at = std::size_t(static_cast<const char*>(end) - head.data()) + 1;
        }
        if (flags & header_check) at += 2;
        return head.size() >= at;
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
        if (!deflater) return;
        piece.out.resize(libdeflate_gzip_compress_bound(deflater, piece.in_length));
        piece.out_length = libdeflate_gzip_compress(deflater, piece.in.data(), piece.in_length, piece.out.data(),
                                                    piece.out.size());
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> gzip_decoder() { return std::make_unique<GzipDecoder>(); }

// Pieces of 1 MiB: a few per thread, and large enough that a member's fresh start costs little.
const PieceFormat gzip_pieces{1 * codec_mib, [](int level) -> std::unique_ptr<PieceCoder> {
                                  return std::make_unique<GzipPieceCoder>(level);
                              }};
