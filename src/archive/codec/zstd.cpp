// zstd: read with libzstd's stream decoder, written as independent frames, one a piece,
// compressed on the pool.
#include <algorithm>
#include <cctype>

// For ZSTD_getCParams and ZSTD_estimateCCtxSize: a level's window and memory (the shared
// library exports them).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "archive/codec/coder.h"

namespace {

struct ZstdDecoder final : CodecDecoder {
    ZSTD_DStream* stream = nullptr;

    ~ZstdDecoder() override { ZSTD_freeDStream(stream); }

    bool begin(std::string& reason) override {
        if (!stream && !(stream = ZSTD_createDStream())) return reason = "out of memory", false;
        ZSTD_DCtx_reset(stream, ZSTD_reset_session_only);
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
        ZSTD_inBuffer zin{in.data(), in.size(), 0};
        ZSTD_outBuffer zout{out.data(), out.size(), 0};
        std::size_t ret = ZSTD_decompressStream(stream, &zout, &zin);
        decoded_advance(in_left, out, in.size() - zin.pos, out.size() - zout.pos);
        if (ZSTD_isError(ret)) {
            reason = ZSTD_getErrorName(ret);
            if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
            return DecodeStep::damaged;
        }
        return ret == 0 ? DecodeStep::member_end : DecodeStep::going;
    }
};

// A piece made a frame of its own, its size and checksum in its header and end.
struct ZstdPieceCoder final : PieceCoder {
    ZSTD_CCtx* context = ZSTD_createCCtx();

    explicit ZstdPieceCoder(int level) {
        if (context && (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) ||
                        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1)))) {
            ZSTD_freeCCtx(context);
            context = nullptr;
        }
    }
    ~ZstdPieceCoder() override { ZSTD_freeCCtx(context); }

    void code(Piece& piece) override {
        piece.out_length = 0;
        piece.failed = true;
        if (!context) return;
        piece.out.resize(ZSTD_compressBound(piece.in_length));
        std::size_t length = ZSTD_compress2(context, piece.out.data(), piece.out.size(), piece.in.data(), piece.in_length);
        if (ZSTD_isError(length)) return;
        piece.out_length = length;
        piece.failed = false;
    }
};

// A piece holds twice the window of its level, and 4 MiB at least: a frame's fresh start then
// costs about 0.2% at the default level against one frame for the whole, and the frames are
// coded on every core without the library's own threads, which take half as long again on one
// core and give another stream there. At most 64 MiB, for the largest windows.
std::size_t zstd_piece_size(int level) {
    ZSTD_compressionParameters window = ZSTD_getCParams(level, 0, 0);
    return std::clamp<std::size_t>(std::size_t(2) << window.windowLog, 4 * codec_mib, 64 * codec_mib);
}

}  // namespace

std::unique_ptr<CodecDecoder> zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

const PieceFormat zstd_pieces{
    zstd_piece_size, [](int level) -> std::unique_ptr<PieceCoder> { return std::make_unique<ZstdPieceCoder>(level); },
    [](int level) { return ZSTD_estimateCCtxSize(level); }};

CompressionLevels zstd_levels() { return {ZSTD_minCLevel(), ZSTD_maxCLevel()}; }
