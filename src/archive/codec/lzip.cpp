// lzip: written with lzlib as independent members, one a piece, compressed on the pool;
// read with liblzma's lzip decoder, which ends at each member's end as the source wants and
// checks the member's CRC and sizes. On several cores the members are decoded on the pool:
// each ends with a trailer that gives its length, so the stream is cut where a member's magic
// follows a trailer naming the length since the last cut. kofer writes a member a piece, plzip
// one per 16 MiB; the lzip tool writes one, which is then read as one thread reads it. A member
// longer than 32 MiB, or of more data, one that does not decode (the cut may have been at bytes
// that only looked like a trailer and a magic), and what follows the last member go the
// one-thread way from that member's start.
#include <cstdint>
#include <cstring>

#include <lzlib.h>

#include "archive/codec/liblzma.h"
#include "archive/codec/source.h"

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

// ---- Members decoded on the pool ----

constexpr std::string_view member_magic("LZIP\x01", 5);
constexpr std::size_t trailer_size = 20;  // the data's CRC, the data's size, the member's size
constexpr std::size_t largest_member = 32 * codec_mib;
constexpr std::uint64_t largest_data = 32 * codec_mib;

std::uint64_t load_le64(const char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | std::uint8_t(p[i]);
    return value;
}

// A worker's decoder of a whole member, into an `out` one byte longer than its data.
struct MemberDecoder final : PieceCoder {
    void code(Piece& piece) override {
        piece.status = 0;
        piece.out_length = 0;
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_lzip_decoder(&z, UINT64_MAX, 0) == LZMA_OK) {
            z.next_in = reinterpret_cast<const std::uint8_t*>(piece.in.data());
            z.avail_in = piece.in_length;
            z.next_out = reinterpret_cast<std::uint8_t*>(piece.out.data());
            z.avail_out = piece.out.size();
            lzma_ret ret = lzma_code(&z, LZMA_FINISH);
            piece.out_length = piece.out.size() - z.avail_out;
            piece.status = ret == LZMA_STREAM_END && z.avail_in == 0 && piece.out_length + 1 == piece.out.size();
        }
        lzma_end(&z);
    }
};

const PieceFormat member_pieces{[](int) { return std::size_t(0); },
                                [](int) -> std::unique_ptr<PieceCoder> { return std::make_unique<MemberDecoder>(); }};

struct MemberCutter final : PieceCutter {
    std::size_t scan = 0;  // where the search for the next magic goes on, from the member's start

    MemberCutter() { pieces = &member_pieces; }

    // Whether a member that ends at `end` of `bytes` has a trailer that says so.
    static bool trailer_names(std::span<const char> bytes, std::size_t end) {
        if (end < member_magic.size() + 1 + trailer_size) return false;
        const char* trailer = bytes.data() + end - trailer_size;
        return load_le64(trailer + 12) == end && load_le64(trailer + 4) <= largest_data;
    }

    PieceCut member(std::span<const char> bytes, std::size_t end) {
        scan = 0;
        return {PieceCut::Kind::piece, end, std::size_t(load_le64(bytes.data() + end - 16))};
    }

    PieceCut next(std::span<const char> bytes, bool ended) override {
        if (bytes.empty() && ended) return {PieceCut::Kind::end};
        const char* p = bytes.data();
        for (scan = std::max(scan, member_magic.size() + 1 + trailer_size); scan + member_magic.size() <= bytes.size();
             ++scan) {
            const void* hit = std::memchr(p + scan, 'L', bytes.size() - scan);
            if (!hit) {
                scan = bytes.size();
                break;
            }
            scan = std::size_t(static_cast<const char*>(hit) - p);
            if (scan + member_magic.size() <= bytes.size() &&
                std::memcmp(p + scan, member_magic.data(), member_magic.size()) == 0 && trailer_names(bytes, scan))
                return member(bytes, scan);
        }
        if (ended && trailer_names(bytes, bytes.size())) return member(bytes, bytes.size());
        // Longer than a piece may be, or followed by what is no member: the one-thread way.
        if (ended || bytes.size() > largest_member) {
            scan = 0;
            return {PieceCut::Kind::serial};
        }
        // The last bytes looked at may begin a magic.
        scan = std::max(scan, member_magic.size()) - member_magic.size();
        return {PieceCut::Kind::more};
    }
};

}  // namespace

std::unique_ptr<PieceCutter> lzip_cutter() { return std::make_unique<MemberCutter>(); }

std::unique_ptr<CodecDecoder> lzip_decoder() { return std::make_unique<LzipDecoder>(); }

// lzlib's coder takes about eleven times its dictionary, as the lzip tool says of itself.
const PieceFormat lzip_pieces{lzip_piece_size,
                              [](int level) -> std::unique_ptr<PieceCoder> { return std::make_unique<LzipPieceCoder>(level); },
                              [](int level) { return 11 * std::size_t(level_of(level).dictionary); }};
