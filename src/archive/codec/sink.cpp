// The compressing sink: every format but xz is cut into pieces that the pool compresses and
// that are written in order: each a complete member of its own (gzip, bzip2, zstd, lzip, lz4:
// the formats read concatenated members as one stream), independent blocks of one container
// (lzop, its header and end written around them), or one stream that a single coder takes in
// order (lzma, compress). xz goes to its library's own threaded encoder. A piece's size depends
// on the level alone, so the stream is the same whatever the count of threads.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "archive/codec/pool.h"
#include "host/host.h"

namespace {

constexpr std::size_t output_size = 1 * codec_mib;  // compressed bytes written at a time
constexpr std::size_t stage_size = 1 * codec_mib;   // bytes handed to xz's encoder at a time

}  // namespace

struct CodecSink {
    int handle = -1;
    bool failed = false;
    int error = 0;

    std::string refusal;  // what a library refused of the threads asked for

    // Written in whole records of this length (0: as it comes); the start of the next record
    // gathered meanwhile.
    std::size_t record_bytes = 0;
    std::vector<char> record;
    std::size_t record_length = 0;

    // every format but xz: pieces compressed by the pool
    PiecePool pool;

    // xz: the library's threaded encoder
    std::unique_ptr<StreamEncoder> encoder;
    std::vector<char> out;
    std::size_t out_length = 0;
    // The blocks taken, gathered so that the library is called once per MiB rather than once a
    // block: each call of its threaded encoder also looks for output and takes its locks.
    std::vector<char> stage;
    std::size_t stage_length = 0;
};

namespace {

// The formats written as pieces on the pool; the others by a library's streaming encoder.
const PieceFormat* piece_format(Compression format) {
    switch (format) {
        case Compression::gzip: return &gzip_pieces;
        case Compression::bzip2: return &bzip2_pieces;
        case Compression::zstd: return &zstd_pieces;
        case Compression::lzma: return &lzma_pieces;
        case Compression::lzip: return &lzip_pieces;
        case Compression::lzop: return &lzop_pieces;
        case Compression::lz4: return &lz4_pieces;
        case Compression::compress: return &compress_pieces;
        case Compression::xz:
        case Compression::none: break;
    }
    return nullptr;
}

bool write_out(CodecSink& s, const char* data, std::size_t count) {
    while (count > 0 && !s.failed) {
        ssize_t n = host_write(s.handle, data, count);
        if (n <= 0) {
            s.failed = true;
            s.error = n < 0 ? errno : ENOSPC;
            break;
        }
        data += n;
        count -= std::size_t(n);
    }
    errno = s.error;
    return !s.failed;
}

// The compressed bytes, where the sink writes records one record a write, as a plain archive
// is written (a tape makes each write a block of its own): what does not fill one waits for
// the bytes after it.
bool write_all(CodecSink& s, const char* data, std::size_t count) {
    if (s.record_bytes == 0) return write_out(s, data, count);
    while (count > 0 && !s.failed) {
        if (s.record_length == 0 && count >= s.record_bytes) {
            write_out(s, data, s.record_bytes);
            data += s.record_bytes;
            count -= s.record_bytes;
            continue;
        }
        std::size_t take = std::min(count, s.record_bytes - s.record_length);
        std::memcpy(s.record.data() + s.record_length, data, take);
        s.record_length += take;
        data += take;
        count -= take;
        if (s.record_length == s.record_bytes && write_out(s, s.record.data(), s.record_bytes)) s.record_length = 0;
    }
    return !s.failed;
}

// The last record, filled up with zeros, which readers take for a device's padding.
bool records_end(CodecSink& s) {
    if (s.record_length == 0) return !s.failed;
    std::memset(s.record.data() + s.record_length, 0, s.record_bytes - s.record_length);
    s.record_length = 0;
    return write_out(s, s.record.data(), s.record_bytes);
}

// Writes the oldest piece once it is compressed (waiting for it when `wait`). False when
// there was none to write, or a write failed.
bool piece_write(CodecSink& s, bool wait) {
    Piece* piece = pool_oldest(s.pool, wait);
    if (!piece) return false;
    if (piece->failed) {
        // The library could not compress (no memory): nothing sound can be written.
        s.failed = true;
        s.error = ENOMEM;
        return false;
    }
    bool written = write_all(s, piece->out.data(), piece->out_length);
    pool_release(s.pool);
    return written;
}

bool pool_write(CodecSink& s, const char* data, std::size_t count) {
    PiecePool& p = s.pool;
    while (count > 0) {
        Piece* piece = &p.pieces[p.filling];
        if (piece->in_length == p.piece_size) {
            // A full piece goes to the pool once more data follows, so that the last piece
            // is known as the last at the end.
            pool_queue(p);
            piece = &p.pieces[p.filling];
            while (piece->state != Piece::State::filling)
                if (!piece_write(s, true) && s.failed) return false;
        }
        std::size_t take = std::min(count, p.piece_size - piece->in_length);
        std::memcpy(piece->in.data() + piece->in_length, data, take);
        piece->in_length += take;
        data += take;
        count -= take;
    }
    while (piece_write(s, false)) {
    }
    return !s.failed;
}

bool pool_finish(CodecSink& s) {
    // Even an empty stream is one member. A full piece waits for more, so the one being
    // filled is the last.
    Piece& last = s.pool.pieces[s.pool.filling];
    if (last.in_length > 0 || !s.pool.any_queued) {
        last.last = true;
        pool_queue(s.pool);
    }
    while (!s.failed && piece_write(s, true)) {
    }
    std::string_view tail = s.pool.format->stream_tail;
    return !s.failed && write_all(s, tail.data(), tail.size());
}

bool out_flush(CodecSink& s) {
    bool written = write_all(s, s.out.data(), s.out_length);
    s.out_length = 0;
    return written;
}

bool library_code(CodecSink& s, const char* data, std::size_t count, bool last) {
    std::span<const char> in(data, count);
    for (;;) {
        std::span<char> out(s.out.data() + s.out_length, s.out.size() - s.out_length);
        EncodeStep step = s.encoder->step(in, out, last);
        s.out_length = s.out.size() - out.size();
        if (step == EncodeStep::failed) return s.failed = true, s.error = ENOMEM, errno = ENOMEM, false;
        if (s.out_length == s.out.size() && !out_flush(s)) return false;
        if (step == EncodeStep::done) break;
    }
    return !last || out_flush(s);
}

}  // namespace

void CodecSinkStop::operator()(CodecSink* sink) const {
    pool_stop(sink->pool);
    delete sink;
}

CodecSinkHandle codec_sink_start(Compression format, int handle, int level, unsigned threads,
                                 std::size_t record_bytes) {
    CodecSinkHandle sink(new CodecSink);
    CodecSink& s = *sink;
    s.handle = handle;
    s.record_bytes = record_bytes;
    s.record.resize(record_bytes);
    threads = std::max(1u, threads);
    if (const PieceFormat* pieces = piece_format(format)) {
        pool_prepare(s.pool, *pieces, level, threads);
        unsigned started = pool_start(s.pool);
        if (started < s.pool.threads)
            s.refusal = std::string(compression_name(format)) + " compression on " + std::to_string(std::max(1u, started)) +
                        " of " + std::to_string(s.pool.threads) + " threads: the system starts no more";
        if (pieces->stream_head) {
            std::string head = pieces->stream_head(level);
            write_all(s, head.data(), head.size());
        }
        return sink;
    }
    s.out.resize(output_size);
    s.stage.resize(stage_size);
    s.encoder = xz_encoder(level, threads);
    if (s.encoder)
        s.refusal = s.encoder->refusal;
    else
        s.failed = true, s.error = ENOMEM;
    return sink;
}

bool codec_sink_write(CodecSink& s, const char* data, std::size_t count) {
    if (s.failed) return errno = s.error, false;
    if (!s.pool.pieces.empty()) return pool_write(s, data, count);
    if (s.stage.size() - s.stage_length < count) {
        if (!library_code(s, s.stage.data(), s.stage_length, false)) return false;
        s.stage_length = 0;
    }
    if (count >= s.stage.size()) return library_code(s, data, count, false);
    std::memcpy(s.stage.data() + s.stage_length, data, count);
    s.stage_length += count;
    return true;
}

const std::string& codec_sink_refusal(const CodecSink& s) { return s.refusal; }

unsigned codec_sink_threads(const CodecSink& s) {
    if (!s.pool.pieces.empty()) return unsigned(std::max<std::size_t>(1, s.pool.workers.size()));
    return s.encoder ? s.encoder->threads : 1;
}

bool codec_sink_finish(CodecSink& s) {
    if (s.failed) return errno = s.error, false;
    if (!s.pool.pieces.empty()) return pool_finish(s) && records_end(s);
    bool staged = library_code(s, s.stage.data(), s.stage_length, false);
    s.stage_length = 0;
    return staged && library_code(s, nullptr, 0, true) && records_end(s);
}
