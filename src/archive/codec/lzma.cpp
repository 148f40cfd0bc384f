// lzma (the .lzma format before xz): read and written with liblzma's coders for it. The format
// is one stream that cannot be cut, so it is written by one coder on a thread of its own, the
// pieces in their order.
#include <cstdint>

#include "archive/codec/liblzma.h"

namespace {

struct LzmaDecoder final : LiblzmaDecoder {
    bool begin(std::string& reason) override {
        if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return reason = "out of memory", false;
        return true;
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
