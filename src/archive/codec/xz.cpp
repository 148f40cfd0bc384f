// xz: read and written with liblzma's threaded coders, their threads held to a share of the
// memory.
#include <cstdint>

#include "archive/codec/liblzma.h"

const char* xz_reason(lzma_ret code) {
    switch (code) {
        case LZMA_FORMAT_ERROR: return "invalid header";
        case LZMA_OPTIONS_ERROR: return "unsupported options";
        case LZMA_DATA_ERROR: return "compressed data is corrupt";
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
        case LZMA_UNSUPPORTED_CHECK: return "unsupported integrity check";
        default: return "invalid data";
    }
}

DecodeStep LiblzmaDecoder::step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool finish,
                                std::string& reason) {
    lzma_stream& s = stream;
    s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    lzma_ret ret = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
    decoded_advance(in_left, out, s.avail_in, s.avail_out);
    if (ret == LZMA_STREAM_END) return DecodeStep::member_end;
    // At the end of the input a member not yet ended is cut, which the caller sees.
    if (ret == LZMA_BUF_ERROR && finish) return DecodeStep::going;
    if (ret != LZMA_OK) return reason = xz_reason(ret), DecodeStep::damaged;
    return DecodeStep::going;
}

namespace {

struct XzDecoder final : LiblzmaDecoder {
    unsigned threads;

    explicit XzDecoder(unsigned given) : threads(given) {}

    bool begin(std::string& reason) override {
        lzma_mt mt{};
        mt.threads = threads;
        mt.memlimit_threading = coder_memory_share();
        mt.memlimit_stop = UINT64_MAX;
        lzma_ret ret = lzma_stream_decoder_mt(&stream, &mt);
        if (ret != LZMA_OK && threads > 1) {
            refusal = thread_refusal(Compression::xz, false, threads, xz_reason(ret));
            threads = mt.threads = 1;
            ret = lzma_stream_decoder_mt(&stream, &mt);
        }
        if (ret != LZMA_OK) return reason = xz_reason(ret), false;
        return true;
    }
};

// The encoder's options at `level` on up to `threads` threads, fewer where their memory would
// pass the limit. Blocks of the dictionary's size keep every thread busy on an archive of tens
// of MiB at a cost of a little compression.
lzma_mt xz_options(int level, unsigned threads) {
    lzma_mt mt{};
    mt.preset = std::uint32_t(level);
    mt.check = LZMA_CHECK_CRC64;
    lzma_options_lzma preset;
    mt.block_size = lzma_lzma_preset(&preset, mt.preset) ? 0 : std::max<std::uint64_t>(preset.dict_size, codec_mib);
    for (mt.threads = threads; mt.threads > 1; --mt.threads)
        if (lzma_stream_encoder_mt_memusage(&mt) <= coder_memory_share()) break;
    return mt;
}

struct XzEncoder final : StreamEncoder {
    lzma_stream stream = LZMA_STREAM_INIT;

    ~XzEncoder() override { lzma_end(&stream); }

    EncodeStep step(std::span<const char>& in, std::span<char>& out, bool last) override {
        lzma_stream& z = stream;
        z.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        z.avail_in = in.size();
        z.next_out = reinterpret_cast<std::uint8_t*>(out.data());
        z.avail_out = out.size();
        lzma_ret ret = lzma_code(&z, last ? LZMA_FINISH : LZMA_RUN);
        in = in.subspan(in.size() - z.avail_in);
        out = out.subspan(out.size() - z.avail_out);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) return EncodeStep::failed;
        return (last ? ret == LZMA_STREAM_END : z.avail_in == 0) ? EncodeStep::done : EncodeStep::more;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> xz_decoder(unsigned threads) { return std::make_unique<XzDecoder>(threads); }

std::unique_ptr<StreamEncoder> xz_encoder(int level, unsigned threads) {
    auto encoder = std::make_unique<XzEncoder>();
    lzma_mt mt = xz_options(level, threads);
    lzma_ret ret = lzma_stream_encoder_mt(&encoder->stream, &mt);
    if (ret != LZMA_OK && mt.threads > 1) {
        // The blocks do not depend on the threads: one gives the same stream.
        encoder->refusal = thread_refusal(Compression::xz, true, mt.threads, xz_reason(ret));
        mt.threads = 1;
        ret = lzma_stream_encoder_mt(&encoder->stream, &mt);
    }
    if (ret != LZMA_OK) return nullptr;
    encoder->threads = mt.threads;
    return encoder;
}

// The presets liblzma knows, 0 and up.
CompressionLevels xz_levels() {
    lzma_options_lzma options;
    int highest = 0;
    while (highest < 99 && !lzma_lzma_preset(&options, std::uint32_t(highest + 1))) ++highest;
    return {0, highest};
}
