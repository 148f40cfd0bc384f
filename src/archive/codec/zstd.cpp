// zstd: read with libzstd's stream decoder, written with its threaded encoder.
#include <cctype>

// For ZSTD_CCtx_getParameter: the library's answer to the threads asked (the shared library
// exports it).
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

struct ZstdEncoder final : StreamEncoder {
    ZSTD_CCtx* context = ZSTD_createCCtx();

    ~ZstdEncoder() override { ZSTD_freeCCtx(context); }

    EncodeStep step(std::span<const char>& in, std::span<char>& out, bool last) override {
        ZSTD_inBuffer zin{in.data(), in.size(), 0};
        ZSTD_outBuffer zout{out.data(), out.size(), 0};
        std::size_t left = ZSTD_compressStream2(context, &zout, &zin, last ? ZSTD_e_end : ZSTD_e_continue);
        in = in.subspan(zin.pos);
        out = out.subspan(zout.pos);
        if (ZSTD_isError(left)) return EncodeStep::failed;
        return (last ? left == 0 : in.empty()) ? EncodeStep::done : EncodeStep::more;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> zstd_decoder() { return std::make_unique<ZstdDecoder>(); }

std::unique_ptr<StreamEncoder> zstd_encoder(int level, unsigned threads) {
    auto encoder = std::make_unique<ZstdEncoder>();
    ZSTD_CCtx* z = encoder->context;
    if (!z || ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1)))
        return nullptr;
    // One thread: no worker, as the zstd tool compresses with -T1.
    if (threads < 2) return encoder;
    std::size_t asked = ZSTD_CCtx_setParameter(z, ZSTD_c_nbWorkers, int(threads));
    // Jobs of 2 MiB rather than the 8 of its default at this level: the last one, which is
    // compressed after the archive's last block, holds the run up for less time; the stream
    // grows by about 0.1%.
    if (!ZSTD_isError(asked)) asked = ZSTD_CCtx_setParameter(z, ZSTD_c_jobSize, int(2 * codec_mib));
    if (ZSTD_isError(asked)) {
        // A library built without threads refuses any worker: the stream is written by one.
        encoder->refusal = thread_refusal(Compression::zstd, true, threads, ZSTD_getErrorName(asked));
        ZSTD_CCtx_setParameter(z, ZSTD_c_nbWorkers, 0);
        return encoder;
    }
    // The library may take fewer than asked (it has a most).
    int workers = 0;
    ZSTD_CCtx_getParameter(z, ZSTD_c_nbWorkers, &workers);
    encoder->threads = unsigned(std::max(1, workers));
    return encoder;
}
