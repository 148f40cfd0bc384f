// lzip: written with lzlib as independent members, one a piece, compressed on the pool;
// read with liblzma's lzip decoder, which ends at each member's end as the source wants and
// checks the member's CRC and sizes.
#include <cstdint>

#include <lzlib.h>
#include "archive/codec/liblzma.h"

namespace {

// The levels as the lzip tool sets them: the dictionary size and the match length limit.
// Level 0 (64 KiB less one byte, 16) is lzlib's fast coder.
struct LzipLevel {
    int dictionary;
    int match_length;
};
constexpr LzipLevel lzip_levels[] = {
    {65535, 16},   {1 << 20, 5},  {3 << 19, 6},  {1 << 21, 8},   {3 << 20, 12},
    {1 << 22, 20}, {1 << 23, 36}, {1 << 24, 68}, {3 << 23, 132}, {1 << 25, 273},
};

const LzipLevel& level_of(int level) { return lzip_levels[std::clamp(level, 0, 9)]; }

struct LzipDecoder final : LiblzmaDecoder {
    bool begin(std::string& reason) override {
        if (lzma_lzip_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return reason = "out of memory", false;
        return true;
    }
};

// A member of lzip's largest size: a piece is always far less.
constexpr unsigned long long member_most = 0x0008000000000000ULL;

struct LzipPieceCoder final : PieceCoder {
    LzipLevel level;
    explicit LzipPieceCoder(int given) : level(level_of(given)) {}

    void code(Piece& piece) override {
        piece.out_length = 0;
        piece.failed = true;
        // The dictionary need not be larger than the piece, which the decoder then needs less
        // memory for; the piece's length depends on the data alone.
        int dictionary = level.dictionary;
        if (dictionary != 65535)
            dictionary = int(std::clamp<std::size_t>(piece.in_length, std::size_t(LZ_min_dictionary_size()),
                                                     std::size_t(dictionary)));
        LZ_Encoder* encoder = LZ_compress_open(dictionary, level.match_length, member_most);
        if (!encoder) return;
        if (LZ_compress_errno(encoder) == LZ_ok && run(encoder, piece)) {
            piece.out_length = std::size_t(LZ_compress_total_out_size(encoder));
            piece.failed = false;
        }
        LZ_compress_close(encoder);
    }

    // Feeds the whole piece and takes out the member.
    static bool run(LZ_Encoder* encoder, Piece& piece) {
        piece.out.resize(piece.in_length + piece.in_length / 8 + 64 * codec_kib);
        std::size_t taken = 0, made = 0;
        bool finished = false;
        while (!LZ_compress_finished(encoder)) {
            while (taken < piece.in_length) {
                int room = LZ_compress_write_size(encoder);
                if (room <= 0) break;
                int n = LZ_compress_write(encoder, reinterpret_cast<const std::uint8_t*>(piece.in.data() + taken),
                                          int(std::min<std::size_t>(std::size_t(room), piece.in_length - taken)));
                if (n < 0) return false;
                taken += std::size_t(n);
            }
            if (taken == piece.in_length && !finished) {
                if (LZ_compress_finish(encoder) < 0) return false;
                finished = true;
            }
            if (piece.out.size() - made < 64 * codec_kib) piece.out.resize(piece.out.size() * 2);
            int n = LZ_compress_read(encoder, reinterpret_cast<std::uint8_t*>(piece.out.data() + made),
                                     int(std::min<std::size_t>(piece.out.size() - made, 1u << 30)));
            if (n < 0) return false;
            made += std::size_t(n);
        }
        return made == LZ_compress_total_out_size(encoder);
    }
};

// A piece holds as much as the level's dictionary, 1 MiB at least, as xz's blocks: pieces for
// every core on an archive of tens of MiB, at a cost of a little compression.
std::size_t lzip_piece_size(int level) { return std::max<std::size_t>(codec_mib, std::size_t(level_of(level).dictionary)); }

}  // namespace

std::unique_ptr<CodecDecoder> lzip_decoder() { return std::make_unique<LzipDecoder>(); }

// lzlib's coder takes about eleven times its dictionary, as the lzip tool says of itself.
const PieceFormat lzip_pieces{lzip_piece_size,
                              [](int level) -> std::unique_ptr<PieceCoder> { return std::make_unique<LzipPieceCoder>(level); },
                              [](int level) { return 11 * std::size_t(level_of(level).dictionary); }};
