// Streams decoded on every core where their format says where its independent parts end
// without decoding them: lzip's members (each ends with a trailer that gives its length) and
// lzop's blocks (each begins with its lengths). The reading thread cuts the input into pieces
// as the format's cutter finds them, the pool decodes them, and the reading thread hands them
// on in order. What the cutter cannot cut, and a piece that does not decode whole, go the
// one-thread way from their start, so that the data and the messages are those of a
// one-thread read.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "archive/codec/pool.h"
#include "archive/codec/source.h"

namespace {

// Less than this much compressed data is decoded on the reading thread alone.
constexpr std::size_t small_stream = 256 * codec_kib;

struct CutReader {
    CodecSource& s;
    PieceCutter& cutter;
    PiecePool pool;
    bool input_ended = false;
    bool read_failed = false;
    int read_error = 0;
    bool gone = false;             // the reader has gone: nothing more is wanted
    bool producing = true;         // pieces are still cut from the input
    PieceCut last;                 // what ended the cutting: serial, damaged, cut, or the end
    std::size_t out_length = 0;    // of the chunk being filled
    std::size_t in_flight = 0;     // the bytes of the pieces handed over and not yet taken back
    std::size_t budget = 0;        // the most of them
    std::vector<std::size_t> sizes;  // each piece's share of in_flight, by ring index
    bool started = false;          // the workers, once the first piece is cut (and the cutter
                                   // knows the level they are made with)

    CutReader(CodecSource& source, PieceCutter& format) : s(source), cutter(format) {}
    ~CutReader() { pool_stop(pool); }

    // Reads more input, growing the buffer where the piece being cut fills it. False when
    // nothing came: the input's end, a failed read, or the reader gone.
    bool more() {
        if (s.in_end - s.in_start + input_kept + input_size > s.input.size()) s.input.resize(s.input.size() * 2);
        ssize_t n = input_fill(s);
        if (n < 0) {
            (errno != 0 ? read_failed : gone) = true;
            read_error = errno;
            return false;
        }
        if (n == 0) input_ended = true;
        return n > 0;
    }

    // Hands the next `cut.length` bytes of the input to the workers, to decode to `cut.decoded`.
    void queue(const PieceCut& cut) {
        if (!started) {
            pool.level = cutter.level;
            pool_start(pool);
            started = true;
        }
        std::size_t index = pool.filling;
        Piece& piece = pool.pieces[index];
        piece.in_length = cut.length;
        piece.in.resize(cut.length);
        std::memcpy(piece.in.data(), s.input.data() + s.in_start, cut.length);
        piece.out.resize(cut.decoded + 1);  // one more: a piece that would give more is seen
        sizes[index] = cut.length + cut.decoded;
        in_flight += sizes[index];
        s.in_start += cut.length;
        pool_queue(pool);
    }

    // The next piece queued, bytes passed over, or the end of cutting.
    void produce() {
        for (;;) {
            std::span<const char> bytes(s.input.data() + s.in_start, s.in_end - s.in_start);
            PieceCut cut = cutter.next(bytes, input_ended);
            switch (cut.kind) {
                case PieceCut::Kind::piece: return queue(cut);
                case PieceCut::Kind::skip:
                    s.in_start += cut.length;
                    return;
                case PieceCut::Kind::more:
                    if (!more() && (read_failed || gone)) return void(producing = false);
                    continue;
                default:
                    last = std::move(cut);
                    producing = false;
                    return;
            }
        }
    }

    // The rest of the stream from the oldest piece's start, read as the stream decoder reads
    // it: the pieces' bytes again, then the input not yet cut.
    void serial_from_oldest() {
        std::vector<char> rest;
        // The pieces handed over, from the oldest on; when the ring is full they are all of it.
        for (std::size_t i = pool.writing, n = 0; n < pool.pieces.size() && pool.pieces[i].state != Piece::State::filling;
             i = (i + 1) % pool.pieces.size(), ++n) {
            const Piece& piece = pool.pieces[i];
            rest.insert(rest.end(), piece.in.begin(), piece.in.begin() + std::ptrdiff_t(piece.in_length));
        }
        rest.insert(rest.end(), s.input.begin() + std::ptrdiff_t(s.in_start), s.input.begin() + std::ptrdiff_t(s.in_end));
        pool_stop(pool);
        std::size_t length = rest.size();
        rest.resize(length + input_size + input_kept);
        s.input = std::move(rest);
        s.in_start = 0;
        s.in_end = length;
        source_serial(s, true, input_ended, out_length);
    }

    // Hands on the oldest piece; false when the run is over. A status of 1: decoded whole; 0:
    // read again the one-thread way; below 0: the damage found, after the bytes decoded before it.
    bool consume(Piece& piece) {
        if (piece.status == 0) {
            serial_from_oldest();
            return false;
        }
        if (!source_put(s, out_length, std::span<const char>(piece.out.data(), piece.out_length))) return false;
        if (piece.status < 0) {
            source_finish(s, out_length, SourceStatus{SourceEnd::damaged, cutter.damage(piece.status), 0});
            return false;
        }
        in_flight -= sizes[pool.writing];
        pool_release(pool);
        return true;
    }

    void finish() {
        if (gone) return;
        if (read_failed) return source_finish(s, out_length, SourceStatus{SourceEnd::read_failed, {}, read_error});
        switch (last.kind) {
            case PieceCut::Kind::serial:
                pool_stop(pool);
                return source_serial(s, last.at_member, input_ended, out_length);
            case PieceCut::Kind::damaged:
                return source_finish(s, out_length, SourceStatus{SourceEnd::damaged, last.reason, 0});
            case PieceCut::Kind::cut: return source_finish(s, out_length, SourceStatus{SourceEnd::cut, {}, 0});
            default: return source_finish(s, out_length, SourceStatus{SourceEnd::end, {}, 0});
        }
    }

    void run() {
        sizes.resize(pool.pieces.size());
        for (;;) {
            bool room = pool.pieces[pool.filling].state == Piece::State::filling &&
                        (in_flight < budget || pool.pieces[pool.writing].state == Piece::State::filling);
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
        finish();
    }
};

}  // namespace

bool cutting_wanted(const CodecSource& s) {
    if (s.threads < 2 || !s.begun) return false;
    struct stat st;
    return ::fstat(s.handle, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) >= small_stream;
}

void cut_source_run(CodecSource& s, PieceCutter& cutter) {
    if (!chunk_free(s)) return;
    CutReader reader(s, cutter);
    pool_prepare(reader.pool, *cutter.pieces, cutter.level, s.threads);
    // The pieces held: some 24 MiB a core (two of kofer's lzip members at its default level),
    // within a share of the memory.
    reader.budget = std::min<std::size_t>(coder_memory_share(), std::size_t(s.threads) * 24 * codec_mib);
    reader.run();
}
