// bzip2: read with libbz2's stream decoder, written as one stream per 900 kB block, the pieces
// compressed on the pool.
#include <bzlib.h>

#include "archive/codec/coder.h"

// Adapts libbz2 to the decoder and piece coder interfaces. For reading, begin opens a fresh
// library stream and step feeds it input until the member ends, with library errors turned into
// text. For writing, one call compresses each piece into a complete bzip2 stream, so pieces share
// no compression state.
const char* bzip2_reason(int code) {
    switch (code) {
        case BZ_DATA_ERROR: return "data integrity error";
        case BZ_DATA_ERROR_MAGIC: return "invalid header";
        case BZ_MEM_ERROR: return "out of memory";
        default: return "invalid data";
    }
}

namespace {

struct Bzip2Decoder final : CodecDecoder {
    bz_stream stream{};
    bool open = false;

    ~Bzip2Decoder() override {
        if (open) BZ2_bzDecompressEnd(&stream);
    }

    bool begin(std::string& reason) override {
        if (open) BZ2_bzDecompressEnd(&stream);
        stream = bz_stream{};
        // Cleared before the init, so that if it fails the destructor does not end a stream that
        // was never opened.
        open = false;
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return reason = "out of memory", false;
        open = true;
        return true;
    }

    DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool,
                    std::string& reason) override {
        bz_stream& s = stream;
        s.next_in = const_cast<char*>(in.data());
        s.avail_in = unsigned(in.size());
        s.next_out = out.data();
        s.avail_out = unsigned(out.size());
        int ret = BZ2_bzDecompress(&s);
        // libbz2 has lowered both counts to what it left unused; the caller's input count and
        // output span follow from them.
        decoded_advance(in_left, out, s.avail_in, s.avail_out);
        if (ret == BZ_STREAM_END) return DecodeStep::member_end;
        if (ret != BZ_OK) return reason = bzip2_reason(ret), DecodeStep::damaged;
        return DecodeStep::going;
    }
};

struct Bzip2PieceCoder final : PieceCoder {
    int level;
    explicit Bzip2PieceCoder(int given) : level(given) {}

    void code(Piece& piece) override {
        // libbz2's bound for incompressible data, 1% plus 600 bytes: 899981 bytes in give room for
        // 909580.
        piece.out.resize(piece.in_length + piece.in_length / 100 + 600);
        unsigned length = unsigned(piece.out.size());
        int ret = BZ2_bzBuffToBuffCompress(piece.out.data(), &length, piece.in.data(), unsigned(piece.in_length),
                                           level, 0, 0);
        piece.out_length = ret == BZ_OK ? length : 0;
        piece.failed = ret != BZ_OK;
    }
};

}  // namespace

std::unique_ptr<CodecDecoder> bzip2_decoder() { return std::make_unique<Bzip2Decoder>(); }

// A piece is one full block of the level's size.
const PieceFormat bzip2_pieces{[](int level) { return std::size_t(level) * 100000 - 19; }, [](int level) -> std::unique_ptr<PieceCoder> {
                                   // The level that sizes the piece also sets the block size:
                                   // level 9 takes 899981 bytes per piece.
                                   return std::make_unique<Bzip2PieceCoder>(level);
                               }};
