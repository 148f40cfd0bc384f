// bzip2 decoded on every core. The stream is cut at its blocks' 48-bit magic (bit-aligned),
// each block made a stream of its own ("BZh" and the level, the block, the end-of-stream magic
// and the block's CRC as the stream's) that libbz2 decodes on a worker, checking the block's
// CRC; the reading thread hands the blocks on in order and checks each stream's combined CRC.
// No packaged library decodes bzip2 in parallel, and libbz2 cannot start inside a stream, hence
// the cutting here.
//
// Anything unusual goes the one-thread way. A block that decodes to more than a piece holds is
// decoded on the reading thread. From a block that does not decode whole (a magic can occur
// by chance inside compressed data, the input may end or be damaged there) or a stream's end
// whose CRC is wrong or cut, the rest is read by the stream decoder: libbz2 cannot start inside
// a stream, so it is given a stream of its own that begins with a made-up block whose CRC is
// the combined CRC of the blocks before, and goes on with the input's bits from there, aligned
// as in the input; the made-up block's bytes are dropped. It then reads on, ends, fails and
// gives the reasons as one thread does. Where a stream's end is not followed by the start of
// another, the rest is read by the stream decoder too (padding, garbage, the end of the input).
#include <bzlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "archive/codec/pool.h"
#include "archive/codec/source.h"

namespace {

constexpr std::uint64_t block_magic = 0x314159265359;
constexpr std::uint64_t end_magic = 0x177245385090;
constexpr std::uint64_t magic_mask = (std::uint64_t(1) << 48) - 1;
// Less than this much compressed data is decoded on the reading thread alone.
constexpr std::size_t small_stream = 256 * codec_kib;
// A block's decoded bytes a piece holds; larger ones are decoded on the reading thread.
constexpr std::size_t piece_output = 4 * codec_mib;

// The longest a block of level `digit` can be compressed: its symbols at 20 bits, and its tables.
std::size_t longest_block(char digit) { return std::size_t(digit - '0') * 100000 * 5 / 2 + 64 * codec_kib; }

enum Decoded { whole = 0, starved = 1, overflow = 2, skipped = 3 };  // below 0: libbz2's error

// For each pair of bytes, the magics (bit kind * 8 + shift) whose bytes 1 and 2 they can be,
// when the magic begins `shift` bits into the byte before them.
struct MagicTable {
    std::array<std::uint16_t, 65536> candidates{};
    MagicTable() {
        for (unsigned kind = 0; kind < 2; ++kind)
            for (unsigned shift = 0; shift < 8; ++shift) {
                std::uint64_t placed = (kind == 0 ? block_magic : end_magic) << (16 - shift);
                candidates[(placed >> 40) & 0xffff] |= std::uint16_t(1u << (kind * 8 + shift));
            }
    }
};

std::uint64_t load_be64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// `count` bits from bit `from` of `src` to the start of `dst`; the unused bits of the last
// byte are zero. Reads one byte past the last one with a bit in it.
void copy_bits(const unsigned char* src, std::uint64_t from, std::uint64_t count, unsigned char* dst) {
    src += from / 8;
    unsigned shift = unsigned(from % 8);
    std::size_t bytes = std::size_t((count + 7) / 8);
    if (shift == 0)
        std::memcpy(dst, src, bytes);
    else
        for (std::size_t i = 0; i < bytes; ++i) dst[i] = std::uint8_t(src[i] << shift | src[i + 1] >> (8 - shift));
    if (count % 8) dst[bytes - 1] &= std::uint8_t(0xff << (8 - count % 8));
}

// Appends `count` bits of `value` at bit `at` of `dst` (zeroed beyond `at`).
void put_bits(unsigned char* dst, std::uint64_t& at, std::uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0; ++at)
        if (value >> i & 1) dst[at / 8] |= std::uint8_t(0x80 >> (at % 8));
}

std::uint64_t get_bits(const unsigned char* src, std::uint64_t at, unsigned count) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++at) v = v << 1 | (src[at / 8] >> (7 - at % 8) & 1);
    return v;
}

// Appends `count` bits from bit `from` of `src` (readable a byte past them) at bit `at` of `dst`.
void append_bits(std::vector<unsigned char>& dst, std::uint64_t& at, const unsigned char* src, std::uint64_t from,
                 std::uint64_t count) {
    dst.resize(std::size_t((at + count + 7) / 8) + 1, 0);
    unsigned head = unsigned(std::min<std::uint64_t>(count, (8 - at % 8) % 8));
    put_bits(dst.data(), at, get_bits(src, from, head), head);
    if (count > head) copy_bits(src, from + head, count - head, dst.data() + at / 8);
    at += count - head;
    dst.resize(std::size_t((at + 7) / 8));
}

// bzip2's CRC, most significant bit first.
struct CrcTable {
    std::array<std::uint32_t, 256> entry{};
    std::array<std::uint8_t, 256> by_low_byte{};  // the entry whose low byte is the index
    CrcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = c & 0x80000000 ? c << 1 ^ 0x04c11db7 : c << 1;
            entry[i] = c;
            by_low_byte[c & 0xff] = std::uint8_t(i);
        }
    }
};

// Four bytes whose CRC is `crc`: the register run back over four zero bytes from the final
// value gives the bytes that lead there from the initial one.
std::array<unsigned char, 4> bytes_of_crc(std::uint32_t crc) {
    static const CrcTable table;
    std::uint32_t state = ~crc;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t top = table.by_low_byte[state & 0xff];
        state = (state ^ table.entry[top]) >> 8 | std::uint32_t(top) << 24;
    }
    state ^= 0xffffffff;
    return {std::uint8_t(state >> 24), std::uint8_t(state >> 16), std::uint8_t(state >> 8), std::uint8_t(state)};
}

// A stream's start ("BZh" and `digit`) and one block that decodes to four bytes whose CRC is
// `crc`, its bits in `bits`, as many modulo 8 as `align`: selectors that no group uses are
// added to the block for that.
std::vector<unsigned char> crc_block(char digit, std::uint32_t crc, std::uint64_t align, std::uint64_t& bits) {
    std::array<unsigned char, 4> data = bytes_of_crc(crc);
    std::vector<unsigned char> made(600);
    unsigned length = unsigned(made.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(made.data()), &length, reinterpret_cast<char*>(data.data()), 4,
                                 digit - '0', 0, 0) != BZ_OK)
        return {};
    made.resize(length + 1);
    // The block ends where the stream's end magic begins, 80 bits and the padding before the end.
    std::uint64_t end = std::uint64_t(length) * 8 - 80;
    while (end > 32 && get_bits(made.data(), end, 48) != end_magic) --end;
    // The selectors' count, after the presence maps, the groups' count.
    std::uint64_t at = 32 + 48 + 32 + 1 + 24;
    unsigned used = unsigned(__builtin_popcount(unsigned(get_bits(made.data(), at, 16))));
    at += 16 + 16 * used + 3;
    std::uint64_t selectors = get_bits(made.data(), at, 15), after = at + 15;
    for (std::uint64_t i = 0; i < selectors; ++i, ++after)
        while (get_bits(made.data(), after, 1)) ++after;
    unsigned more = unsigned((align - end) % 8);
    std::vector<unsigned char> out;
    bits = 0;
    append_bits(out, bits, made.data(), 0, at);
    out.resize(out.size() + 3, 0);
    put_bits(out.data(), bits, selectors + more, 15);
    append_bits(out, bits, made.data(), at + 15, after - at - 15);
    out.resize(out.size() + 1, 0);
    put_bits(out.data(), bits, 0, more);
    append_bits(out, bits, made.data(), after, end - after);
    return out;
}

// Decodes the stream `in` into `out` (grown up to `cap`), its length in `length`.
int decode_whole(std::span<const char> in, PieceBytes& out, std::size_t& length, std::size_t cap) {
    bz_stream z{};
    length = 0;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return BZ_MEM_ERROR;
    z.next_in = const_cast<char*>(in.data());
    z.avail_in = unsigned(in.size());
    int result;
    for (;;) {
        if (out.size() == length) {
            if (length >= cap) {
                result = overflow;
                break;
            }
            out.resize(std::min(cap, std::max<std::size_t>(length * 2, codec_mib)));
        }
        z.next_out = out.data() + length;
        z.avail_out = unsigned(out.size() - length);
        int ret = BZ2_bzDecompress(&z);
        length = out.size() - z.avail_out;
        if (ret == BZ_STREAM_END) {
            result = whole;
            break;
        }
        if (ret != BZ_OK) {
            result = ret;
            break;
        }
        if (z.avail_out > 0 && z.avail_in == 0) {
            result = starved;
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    return result;
}

// A worker's coder: decodes a piece that holds a block, passes over one that holds a stream's end.
struct BlockDecoder final : PieceCoder {
    void code(Piece& piece) override {
        const auto* in = reinterpret_cast<const unsigned char*>(piece.in.data());
        if (piece.in_length < 10 || get_bits(in, 32, 48) != block_magic) {
            piece.status = skipped;
            piece.out_length = 0;
            return;
        }
        piece.status = decode_whole(std::span<const char>(piece.in.data(), piece.in_length), piece.out,
                                    piece.out_length, piece_output);
    }
};

// What the reading thread knows of a piece, beside it in the ring.
struct Region {
    bool block = true;        // a block, else a stream's end and what follows it
    std::uint64_t from = 0;   // the bit of the input where its magic begins
    std::uint64_t bits = 0;   // its length from its magic
    std::uint32_t crc = 0;    // a block's stored CRC, or the stream's
    bool crc_whole = true;    // a stream's end: its CRC came in whole
    bool open = false;        // a block with no end found (the input ended, or the longest
                              // a block can be holds none)
};

struct BlockReader {
    CodecSource& s;
    const MagicTable& table;
    PiecePool pool;
    std::vector<Region> regions;   // by the pool's ring index
    std::uint64_t base = 0;        // the stream offset of s.input[0]
    bool input_ended = false;
    bool read_failed = false;      // a read of the archive failed, with read_error
    int read_error = 0;
    bool gone = false;             // the reader has gone: nothing more is wanted
    std::uint64_t start = 32;      // the bit where the next region begins
    char digit = '9';              // the level of the stream being cut
    std::uint64_t scan_from = 0;   // the byte where the search for a magic goes on
    enum class Producing { going, paused, done } producing = Producing::going;
    std::uint64_t serial_from = 0; // paused: the byte where the next stream would begin
    std::uint64_t cut_to = 0;      // the bit where the last region cut ends
    std::size_t out_length = 0;    // of the chunk being filled
    std::uint32_t combined = 0;    // the combined CRC of the stream's blocks so far
    bool pool_started = false;

    BlockReader(CodecSource& source, const MagicTable& magics) : s(source), table(magics) {}
    ~BlockReader() { pool_stop(pool); }

    std::uint64_t end_byte() const { return base + s.in_end; }
    const unsigned char* at(std::uint64_t byte) const {
        return reinterpret_cast<const unsigned char*>(s.input.data()) + (byte - base);
    }

    // Reads until the input holds the bytes before `byte`, or it ends; the bytes from `keep`
    // on stay. False when the read failed or the reader has gone (read_failed tells).
    bool need(std::uint64_t byte, std::uint64_t keep) {
        while (end_byte() < byte && !input_ended) {
            s.in_start = std::size_t(keep - base);
            std::size_t before = s.in_start;
            if (s.in_end == s.input.size() && s.in_start <= input_kept) return true;  // no room: the caller sees
            ssize_t n = input_fill(s);
            base += before - s.in_start;
            if (n < 0) {
                (errno != 0 ? read_failed : gone) = true;
                read_error = errno;
                return false;
            }
            if (n == 0) {
                input_ended = true;
                // Zeros after the end, for the search's eight-byte loads.
                s.input.resize(s.in_end + 8);
                std::memset(s.input.data() + s.in_end, 0, 8);
            }
        }
        return true;
    }

    // The first magic that begins at or after bit `from` among the bytes read; false when none
    // (scan_from tells how far it looked).
    bool find_magic(std::uint64_t from, std::uint64_t& hit) {
        std::uint64_t i = std::max(scan_from, from / 8);
        // Eight bytes are loaded at each; past the input's end they are the zeros put there.
        std::uint64_t limit = input_ended ? end_byte() + 8 : end_byte();
        for (; i + 8 <= limit; ++i) {
            const unsigned char* p = at(i);
            std::uint16_t c = table.candidates[std::uint16_t(p[1] << 8 | p[2])];
            if (!c) continue;
            std::uint64_t w = load_be64(p);
            for (unsigned shift = 0; shift < 8; ++shift) {
                if (!(c >> shift & 0x101)) continue;
                std::uint64_t bit = i * 8 + shift;
                if (bit < from || bit + 48 > end_byte() * 8) continue;
                std::uint64_t v = (w >> (16 - shift)) & magic_mask;
                if (v == block_magic || v == end_magic) {
                    scan_from = i;
                    hit = bit;
                    return true;
                }
            }
        }
        scan_from = i;
        return false;
    }

    std::uint64_t bits_at(std::uint64_t bit, unsigned count) const { return get_bits(at(bit / 8), bit % 8, count); }

    void cut(std::uint64_t from, std::uint64_t to, Region region);
    void produce();
    void produce_block();
    void produce_end();
    bool consume(Piece& piece);
    bool consume_block(Piece& piece, Region& region);
    void serial_from_oldest(std::size_t skip);
    int decode_here(std::span<const char> in, std::size_t& written);
    void finish(SourceEnd end, std::string why = {}) { source_finish(s, out_length, SourceStatus{end, std::move(why), 0}); }
    void run();
};

// Puts the region of bits [from, to) into the ring's next piece as a stream of its own, and
// hands it to the workers.
void BlockReader::cut(std::uint64_t from, std::uint64_t to, Region region) {
    if (!pool_started) {
        // A small stream is decoded here alone, with no thread started.
        need(small_stream, std::min(from / 8, end_byte()));
        if (!input_ended || end_byte() >= small_stream) pool_start(pool);
        pool_started = true;
    }
    std::size_t index = pool.filling;
    Piece& piece = pool.pieces[index];
    region.from = from;
    region.bits = to - from;
    cut_to = to;
    std::size_t bytes = std::size_t(4 + (region.bits + 7) / 8 + 12);
    piece.in.assign(bytes, 0);
    auto* out = reinterpret_cast<unsigned char*>(piece.in.data());
    std::memcpy(out, "BZh", 3);
    out[3] = std::uint8_t(digit);
    copy_bits(at(from / 8), from % 8, region.bits, out + 4);
    std::uint64_t length = 32 + region.bits;
    if (region.block && !region.open) {
        put_bits(out, length, end_magic, 48);
        put_bits(out, length, region.crc, 32);
    }
    piece.in_length = std::size_t((length + 7) / 8);
    regions[index] = region;
    pool_queue(pool);
}

// A block from `start`: it ends where the next magic begins.
void BlockReader::produce_block() {
    Region region;
    if (!need(start / 8 + 11, start / 8)) return void(producing = Producing::done);
    region.crc = std::uint32_t(bits_at(start + 48, 32));
    std::uint64_t longest = longest_block(digit), hit;
    for (;;) {
        if (find_magic(start + 48, hit)) {
            cut(start, hit, region);
            start = hit;
            return;
        }
        bool full = end_byte() - start / 8 >= longest;
        if (full || input_ended) {
            region.open = true;
            cut(start, std::min(start + longest * 8, end_byte() * 8), region);
            producing = Producing::done;
            return;
        }
        if (!need(end_byte() + 1, start / 8)) return void(producing = Producing::done);
    }
}

// A stream's end from `start`: its CRC, its padding, and the next stream's "BZh" and level
// followed by a magic; or anything else, read then by the stream decoder.
void BlockReader::produce_end() {
    Region region;
    region.block = false;
    std::uint64_t next = (start + 80 + 7) / 8;  // the byte where another stream may begin
    if (!need(next + 10, start / 8)) return void(producing = Producing::done);
    region.crc_whole = end_byte() * 8 >= start + 80;
    if (region.crc_whole) region.crc = std::uint32_t(bits_at(start + 48, 32));
    if (end_byte() >= next + 10 && std::memcmp(at(next), "BZh", 3) == 0 && at(next)[3] >= '1' && at(next)[3] <= '9') {
        std::uint64_t magic = bits_at(next * 8 + 32, 48);
        if (magic == block_magic || magic == end_magic) {
            cut(start, next * 8 + 32, region);
            digit = char(at(next)[3]);
            start = next * 8 + 32;
            return;
        }
    }
    // What follows is read by the stream decoder, from where another stream would begin.
    cut(start, std::min(next, end_byte()) * 8, region);
    serial_from = next;
    producing = Producing::paused;
}

void BlockReader::produce() {
    if (!need(start / 8 + 7, start / 8)) return void(producing = Producing::done);
    if (end_byte() * 8 < start + 48) {
        // The input ends (or fails) inside a magic: the block cut short.
        Region region;
        region.open = true;
        cut(start, std::max(start, end_byte() * 8), region);
        producing = Producing::done;
        return;
    }
    if (bits_at(start, 48) == block_magic)
        produce_block();
    else
        produce_end();
}

// Decodes `in` on this thread straight into the ring.
int BlockReader::decode_here(std::span<const char> in, std::size_t& written) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return BZ_MEM_ERROR;
    z.next_in = const_cast<char*>(in.data());
    z.avail_in = unsigned(in.size());
    int result;
    for (;;) {
        z.next_out = chunk_filling(s) + out_length;
        z.avail_out = unsigned(chunk_size - out_length);
        int ret = BZ2_bzDecompress(&z);
        written += chunk_size - z.avail_out - out_length;
        out_length = chunk_size - z.avail_out;
        if (out_length == chunk_size) {
            chunk_hand_over(s, out_length);
            out_length = 0;
            if (!chunk_free(s)) {
                result = skipped;  // the reader has gone
                break;
            }
        }
        if (ret != BZ_OK) {
            result = ret == BZ_STREAM_END ? whole : ret;
            break;
        }
        if (z.avail_in == 0 && z.avail_out > 0) {
            result = starved;
            break;
        }
    }
    BZ2_bzDecompressEnd(&z);
    return result;
}

// The rest of the input read by the stream decoder from the oldest piece's magic on: a
// block whose CRC makes the stream's combined CRC so far, then the bits of the pieces handed
// over and of the input not yet cut, aligned as in the input so that after the stream's end
// the bytes are the input's own. `skip`: the bytes of the oldest block already handed on.
void BlockReader::serial_from_oldest(std::size_t skip) {
    pool_stop(pool);
    const Region& first = regions[pool.writing];
    std::uint64_t bits = 0;
    std::vector<unsigned char> rest = crc_block(pool.pieces[pool.writing].in[3], combined, first.from, bits);
    if (rest.empty()) return finish(SourceEnd::damaged, bzip2_reason(BZ_MEM_ERROR));
    for (std::size_t i = pool.writing, n = 0; n < pool.pieces.size() && pool.pieces[i].state != Piece::State::filling;
         i = (i + 1) % pool.pieces.size(), ++n)
        append_bits(rest, bits, reinterpret_cast<const unsigned char*>(pool.pieces[i].in.data()), 32, regions[i].bits);
    // The input after the regions cut, whole bytes after the first one's bits.
    std::uint64_t head = std::min<std::uint64_t>((8 - cut_to % 8) % 8, end_byte() * 8 - cut_to);
    append_bits(rest, bits, at(cut_to / 8), cut_to % 8, head);
    std::uint64_t byte = (cut_to + head + 7) / 8;
    rest.insert(rest.end(), at(byte), at(end_byte()));
    std::size_t length = rest.size();
    rest.resize(length + input_size + input_kept);
    s.input.assign(rest.begin(), rest.end());
    s.in_start = 0;
    s.in_end = length;
    source_serial(s, true, input_ended, out_length, skip + 4);
}

// Hands the block on; false when the run is over.
bool BlockReader::consume_block(Piece& piece, Region& region) {
    if (region.open || (piece.status != whole && piece.status != overflow)) return serial_from_oldest(0), false;
    if (piece.status == overflow) {
        std::size_t written = 0;
        int status = decode_here(std::span<const char>(piece.in.data(), piece.in_length), written);
        if (status == skipped) return false;  // the reader has gone
        if (status != whole) return serial_from_oldest(written), false;
    } else if (!source_put(s, out_length, std::span<const char>(piece.out.data(), piece.out_length))) {
        return false;
    }
    combined = (combined << 1 | combined >> 31) ^ region.crc;
    return true;
}

// Hands on the oldest piece; false when the run is over.
bool BlockReader::consume(Piece& piece) {
    Region& region = regions[pool.writing];
    if (region.block) {
        if (!consume_block(piece, region)) return false;
    } else {
        if (!region.crc_whole || region.crc != combined) return serial_from_oldest(0), false;
        combined = 0;
    }
    pool_release(pool);
    return true;
}

void BlockReader::run() {
    regions.resize(pool.pieces.size());
    digit = s.input[3];
    for (;;) {
        if (producing == Producing::going && pool.pieces[pool.filling].state == Piece::State::filling) {
            // The oldest piece goes on first when it is ready.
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
    if (producing == Producing::paused) {
        // The rest as the stream decoder reads it, from where another stream would begin.
        if (serial_from > end_byte()) return finish(SourceEnd::cut);
        s.in_start = std::size_t(serial_from - base);
        pool_stop(pool);
        return source_serial(s, true, input_ended, out_length);
    }
    finish(SourceEnd::cut);
}

}  // namespace

const PieceFormat bzip2_block_pieces{[](int) { return std::size_t(0); }, [](int) -> std::unique_ptr<PieceCoder> { return std::make_unique<BlockDecoder>(); }};

bool bzip2_blocks_wanted(const CodecSource& s) {
    if (s.format != Compression::bzip2 || s.threads < 2 || !s.begun || s.in_end < 4) return false;
    struct stat st;
    return ::fstat(s.handle, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) >= small_stream;
}

void bzip2_blocks_run(CodecSource& s) {
    if (!chunk_free(s)) return;
    static const MagicTable table;
    BlockReader reader(s, table);
    s.input.resize(longest_block('9') + input_size + input_kept + 16);
    pool_prepare(reader.pool, bzip2_block_pieces, 0, s.threads);
    // Whatever does not begin as a stream with a block or its end is read the one-thread way.
    if (!reader.need(10, 0) || reader.end_byte() < 10) return source_serial(s, false, reader.input_ended, 0);
    std::uint64_t magic = reader.bits_at(32, 48);
    if (magic != block_magic && magic != end_magic) return source_serial(s, false, reader.input_ended, 0);
    reader.run();
}
