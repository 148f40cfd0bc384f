// lzma (the .lzma format before xz): read and written with liblzma's coders for it. The format
// is one stream that cannot be cut, so it is written by one coder on a thread of its own, the
// pieces in their order.
#include <cstdint>

#include <lzma.h>

#include "archive/codec/coder.h"

namespace {

struct LzmaDecoder final : CodecDecoder {
    lzma_stream stream = LZMA_STREAM_INIT;

    ~LzmaDecoder() override { lzma_end(&stream); }

    bool begin(std::string& reason) override {
        if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return reason = "out of memory", false;
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool finish,
                    std::string& reason) override {
        lzma_stream& s = stream;
        s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        s.avail_in = in.size();
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
        s.avail_out = out.size();
        lzma_ret ret = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
        decoded_advance(in_left, out, s.avail_in, s.avail_out);
        switch (ret) {
            case LZMA_STREAM_END: return DecodeStep::member_end;
            case LZMA_OK: return DecodeStep::going;
            case LZMA_BUF_ERROR: if (finish) return DecodeStep::going; break;  // cut: the caller sees it
            case LZMA_FORMAT_ERROR: return reason = "invalid header", DecodeStep::damaged;
            case LZMA_OPTIONS_ERROR: return reason = "unsupported options", DecodeStep::damaged;
            case LZMA_MEM_ERROR: return reason = "out of memory", DecodeStep::damaged;
            default: break;
        }
        return reason = "compressed data is corrupt", DecodeStep::damaged;
    }
};

// The one coder of the stream, fed the pieces in their order; the last one ends the stream.
struct LzmaPieceCoder final : PieceCoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    bool ready = false;

    explicit LzmaPieceCoder(int level) {
        lzma_options_lzma options;
        ready = !lzma_lzma_preset(&options, std::uint32_t(level)) && lzma_alone_encoder(&stream, &options) == LZMA_OK;
    }
    ~LzmaPieceCoder() override { lzma_end(&stream); }

    void code(Piece& piece) override {
        piece.out_length = 0;
        piece.failed = true;
        if (!ready) return;
        lzma_stream& z = stream;
        z.next_in = reinterpret_cast<const std::uint8_t*>(piece.in.data());
        z.avail_in = piece.in_length;
        std::size_t made = 0;
        piece.out.resize(std::max(piece.out.size(), piece.in_length / 2 + 64 * codec_kib));
        for (;;) {
            if (piece.out.size() - made < 64 * codec_kib) piece.out.resize(piece.out.size() * 2);
            z.next_out = reinterpret_cast<std::uint8_t*>(piece.out.data() + made);
            z.avail_out = piece.out.size() - made;
            lzma_ret ret = lzma_code(&z, piece.last ? LZMA_FINISH : LZMA_RUN);
            made = piece.out.size() - z.avail_out;
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) return ready = false, void();
            if (!piece.last && z.avail_in == 0 && z.avail_out > 0) break;
        }
        piece.out_length = made;  // the coder may hold all of a piece for the next
        piece.failed = false;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> lzma_decoder() { return std::make_unique<LzmaDecoder>(); }

const PieceFormat lzma_pieces{
    [](int) { return 1 * codec_mib; },
    [](int level) -> std::unique_ptr<PieceCoder> { return std::make_unique<LzmaPieceCoder>(level); },
    nullptr, nullptr, {}, true};
