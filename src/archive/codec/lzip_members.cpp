// lzip decoded on every core. Members are independent, and each ends with a trailer that
// gives its length: the stream is cut where the magic of a member follows a trailer naming the
// length since the last cut, and each member is decoded on a worker by liblzma's lzip decoder,
// which checks its CRC and sizes; the reading thread hands the members on in order. kofer
// writes a member a piece, plzip one per 16 MiB; the lzip tool writes one member, which is
// then read as one thread reads it.
//
// Anything unusual goes the one-thread way, from the start of the member it concerns: a
// member longer than 32 MiB, or of more data, one that does not decode (the cut may have been
// at a magic and trailer that happened inside a member), and whatever follows the last member
// (padding, garbage, a cut end). The data and the messages are then those of a one-thread read.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include <lzma.h>

#include "archive/codec/pool.h"
#include "archive/codec/source.h"

namespace {

constexpr std::string_view member_magic("LZIP\x01", 5);
constexpr std::size_t trailer_size = 20;  // the data's CRC, the data's size, the member's size
constexpr std::size_t largest_member = 32 * codec_mib;
constexpr std::uint64_t largest_data = 32 * codec_mib;
// Less than this much compressed data is decoded on the reading thread alone.
constexpr std::size_t small_stream = 256 * codec_kib;

std::uint64_t load_le64(const char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | std::uint8_t(p[i]);
    return value;
}

// A worker's coder: decodes a whole member into an `out` one byte longer than its data, so
// that a member that would give more is seen. Status 1: the member decoded whole, as its
// trailer said.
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

struct MemberReader {
    CodecSource& s;
    PiecePool pool;
    bool input_ended = false;
    bool read_failed = false;
    int read_error = 0;
    bool gone = false;             // the reader has gone: nothing more is wanted
    bool producing = true;         // members are still cut from the input
    bool serial = false;           // the rest, from in_start, goes the one-thread way
    std::size_t scan = 0;          // where the search for the next magic goes on, in s.input
    std::size_t out_length = 0;    // of the chunk being filled
    std::size_t in_flight = 0;     // the bytes of the pieces handed over and not yet taken back
    std::size_t budget = 0;        // the most of them
    std::vector<std::size_t> sizes;  // each piece's share of in_flight, by ring index

    explicit MemberReader(CodecSource& source) : s(source) {}
    ~MemberReader() { pool_stop(pool); }

    // Reads more input, growing the buffer where the member being cut fills it. False at the
    // input's end, or when the read failed or the reader has gone (read_failed and gone tell).
    bool more() {
        if (s.in_end - s.in_start + input_kept + input_size > s.input.size()) s.input.resize(s.input.size() * 2);
        std::size_t before = s.in_start;
        ssize_t n = input_fill(s);
        scan -= before - s.in_start;
        if (n < 0) {
            (errno != 0 ? read_failed : gone) = true;
            read_error = errno;
            return false;
        }
        if (n == 0) input_ended = true;
        return n > 0;
    }

    // Whether a member from in_start that ends at `end` has a trailer that says so.
    bool trailer_names(std::size_t end) const {
        if (end < s.in_start + member_magic.size() + 1 + trailer_size) return false;
        const char* trailer = s.input.data() + end - trailer_size;
        return load_le64(trailer + 12) == end - s.in_start && load_le64(trailer + 4) <= largest_data;
    }

    // Where the member at in_start ends, among the bytes read; 0 where that is not seen yet.
    std::size_t member_end() {
        const char* p = s.input.data();
        scan = std::max(scan, s.in_start + member_magic.size() + 1 + trailer_size);
        for (; scan + member_magic.size() <= s.in_end; ++scan) {
            const void* hit = std::memchr(p + scan, 'L', s.in_end - scan);
            if (!hit) {
                scan = s.in_end;
                break;
            }
            scan = std::size_t(static_cast<const char*>(hit) - p);
            if (scan + member_magic.size() > s.in_end) break;
            if (std::memcmp(p + scan, member_magic.data(), member_magic.size()) == 0 && trailer_names(scan)) return scan;
        }
        if (input_ended && trailer_names(s.in_end)) return s.in_end;
        return 0;
    }

    // Hands the member [in_start, end) to the workers.
    void queue(std::size_t end) {
        std::size_t index = pool.filling;
        Piece& piece = pool.pieces[index];
        piece.in_length = end - s.in_start;
        piece.in.resize(piece.in_length);
        std::memcpy(piece.in.data(), s.input.data() + s.in_start, piece.in_length);
        std::uint64_t data = load_le64(s.input.data() + end - 16);
        piece.out.resize(std::size_t(data) + 1);
        sizes[index] = piece.in_length + std::size_t(data);
        in_flight += sizes[index];
        s.in_start = end;
        scan = end;
        pool_queue(pool);
    }

    // The next member queued, or the end of cutting: at the input's end, or where the rest
    // goes the one-thread way.
    void produce() {
        for (;;) {
            if (s.in_start == s.in_end && input_ended) return void(producing = false);
            if (std::size_t end = member_end()) return queue(end);
            if (input_ended || s.in_end - s.in_start > largest_member) {
                serial = true;
                producing = false;
                return;
            }
            if (!more() && (read_failed || gone)) return void(producing = false);
        }
    }

    // The rest of the stream from the member of the oldest piece, as the stream decoder reads
    // it: the pieces' bytes again, then the input not yet cut.
    void serial_from_oldest() {
        std::vector<char> rest;
        for (std::size_t i = pool.writing; i != pool.filling; i = (i + 1) % pool.pieces.size())
            rest.insert(rest.end(), pool.pieces[i].in.begin(), pool.pieces[i].in.begin() + std::ptrdiff_t(pool.pieces[i].in_length));
        rest.insert(rest.end(), s.input.begin() + std::ptrdiff_t(s.in_start), s.input.begin() + std::ptrdiff_t(s.in_end));
        pool_stop(pool);
        std::size_t length = rest.size();
        rest.resize(length + input_size + input_kept);
        s.input = std::move(rest);
        s.in_start = 0;
        s.in_end = length;
        source_serial(s, true, input_ended, out_length);
    }

    // Hands on the oldest piece; false when the run is over (the rest went the one-thread
    // way, or the reader has gone).
    bool consume(Piece& piece) {
        if (piece.status != 1) {
            serial_from_oldest();
            return false;
        }
        if (!source_put(s, out_length, std::span<const char>(piece.out.data(), piece.out_length))) return false;
        in_flight -= sizes[pool.writing];
        pool_release(pool);
        return true;
    }

    void run() {
        sizes.resize(pool.pieces.size());
        for (;;) {
            bool room = pool.pieces[pool.filling].state == Piece::State::filling &&
                        (in_flight < budget || pool.writing == pool.filling);
            if (producing && room) {
                if (Piece* ready = pool_oldest(pool, false)) {
                    if (!consume(*ready)) return;
                    continue;
                }
                produce();
                continue;
            }
            Piece* oldest = pool_oldest(pool, true);
            if (!oldest) break;
            if (!consume(*oldest)) return;
        }
        if (gone) return;
        if (read_failed) return source_finish(s, out_length, SourceStatus{SourceEnd::read_failed, {}, read_error});
        if (serial) {
            pool_stop(pool);
            return source_serial(s, true, input_ended, out_length);
        }
        source_finish(s, out_length, SourceStatus{SourceEnd::end, {}, 0});
    }
};

}  // namespace

bool lzip_members_wanted(const CodecSource& s) {
    if (s.format != Compression::lzip || s.threads < 2 || !s.begun) return false;
    struct stat st;
    return ::fstat(s.handle, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) >= small_stream;
}

void lzip_members_run(CodecSource& s) {
    if (!chunk_free(s)) return;
    MemberReader reader(s);
    pool_prepare(reader.pool, member_pieces, 0, s.threads);
    // The pieces held: two members of kofer's default level a core, within a share of the memory.
    reader.budget = std::min<std::size_t>(coder_memory_share(), std::size_t(s.threads) * 24 * codec_mib);
    pool_start(reader.pool);
    reader.run();
}
