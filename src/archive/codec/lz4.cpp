// lz4: read with liblz4's frame decoder, written as independent frames, one a piece of 1 MiB,
// compressed on the pool. Each frame carries its size and the checksum of its content, and
// its one block (0.1% larger than the lz4 tool's blocks of 4 MiB) a checksum of its own, so
// that damage is found before the block is handed on, and a cut stream keeps what came
// before, a MiB at a time. Concatenated frames are one stream to every lz4 reader. Pieces of
// 1 MiB rather than 4 end the run sooner after the archive's last block.
#include <cctype>

#include <lz4frame.h>
#include <lz4hc.h>

#include "archive/codec/coder.h"

namespace {

// liblz4's error ("ERROR_contentChecksum_invalid") in the words the other formats use.
std::string lz4_reason(std::size_t code) {
    struct Worded {
        std::string_view error, words;
    };
    static constexpr Worded worded[] = {
        {"ERROR_contentChecksum_invalid", "incorrect data check"},
        {"ERROR_blockChecksum_invalid", "incorrect data check"},
        {"ERROR_headerChecksum_invalid", "incorrect header check"},
        {"ERROR_decompressionFailed", "compressed data is corrupt"},
        {"ERROR_frameSize_wrong", "wrong data size"},
        {"ERROR_allocation_failed", "out of memory"},
        {"ERROR_frameType_unknown", "invalid header"},
        {"ERROR_headerVersion_wrong", "invalid header"},
        {"ERROR_reservedFlag_set", "invalid header"},
        {"ERROR_maxBlockSize_invalid", "invalid header"},
    };
    std::string_view name = LZ4F_getErrorName(code);
    for (const Worded& known : worded)
        if (name == known.error) return std::string(known.words);
    std::string reason(name.starts_with("ERROR_") ? name.substr(6) : name);
    for (char& c : reason)
        if (c == '_') c = ' ';
    return reason;
}

struct Lz4Decoder final : CodecDecoder {
    LZ4F_dctx* context = nullptr;

    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(context); }

    bool begin(std::string& reason) override {
        if (!context && LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
            return reason = "out of memory", false;
        LZ4F_resetDecompressionContext(context);
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
        std::size_t taken = in.size(), given = out.size();
        std::size_t hint = LZ4F_decompress(context, out.data(), &given, in.data(), &taken, nullptr);
        decoded_advance(in_left, out, in.size() - taken, out.size() - given);
        if (LZ4F_isError(hint)) return reason = lz4_reason(hint), DecodeStep::damaged;
        return hint == 0 ? DecodeStep::member_end : DecodeStep::going;
    }
};

struct Lz4PieceCoder final : PieceCoder {
    LZ4F_cctx* context = nullptr;
    LZ4F_preferences_t preferences{};

    explicit Lz4PieceCoder(int level) {
        if (LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION))) context = nullptr;
        preferences.frameInfo.blockSizeID = LZ4F_max1MB;
        preferences.frameInfo.blockMode = LZ4F_blockIndependent;
        preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        preferences.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
        preferences.compressionLevel = level;
    }
    ~Lz4PieceCoder() override { LZ4F_freeCompressionContext(context); }

    void code(Piece& piece) override {
        piece.out_length = 0;
        piece.failed = true;
        if (!context) return;
        LZ4F_preferences_t wanted = preferences;
        wanted.frameInfo.contentSize = piece.in_length;
        piece.out.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(piece.in_length, &wanted));
        char* out = piece.out.data();
        std::size_t room = piece.out.size(), at = 0;
        std::size_t n = LZ4F_compressBegin(context, out, room, &wanted);
        if (LZ4F_isError(n)) return;
        at += n;
        n = LZ4F_compressUpdate(context, out + at, room - at, piece.in.data(), piece.in_length, nullptr);
        if (LZ4F_isError(n)) return;
        at += n;
        n = LZ4F_compressEnd(context, out + at, room - at, nullptr);
        if (LZ4F_isError(n)) return;
        piece.out_length = at + n;
        piece.failed = false;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> lz4_decoder() { return std::make_unique<Lz4Decoder>(); }

CompressionLevels lz4_levels() { return {1, LZ4HC_CLEVEL_MAX}; }

const PieceFormat lz4_pieces{[](int) { return 1 * codec_mib; }, [](int level) -> std::unique_ptr<PieceCoder> {
                                 return std::make_unique<Lz4PieceCoder>(level);
                             }};
