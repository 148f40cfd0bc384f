// Compressed archives. Reading: one thread reads the archive handle and decompresses into a
// small ring of chunks that the archive buffer copies its blocks from, so that decompressing
// overlaps with listing or extracting. Writing: gzip and bzip2 are cut into pieces compressed
// on a pool of threads, each piece a complete member of its own (the formats read concatenated
// members as one stream) and written in order; xz and zstd use their libraries' own threaded
// encoders. gzip is written with libdeflate and read with ISA-L's inflate: each is the fastest
// of the packaged deflate libraries at its half of the job.
#include "archive/codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "host/host.h"

namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

struct Magic {
    Compression format;
    std::string_view bytes;
};

constexpr std::array magics{
    Magic{Compression::gzip, std::string_view("\x1f\x8b", 2)},
    Magic{Compression::bzip2, std::string_view("BZh", 3)},
    Magic{Compression::xz, std::string_view("\xfd" "7zXZ\0", 6)},
    Magic{Compression::zstd, std::string_view("\x28\xb5\x2f\xfd", 4)},
};
constexpr std::size_t longest_magic = 6;

bool begins_with(std::span<const char> head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

// A member of `format` begins here (bzip2 with its block-size digit; zstd with a frame or a
// skippable frame).
// The magic of a zstd skippable frame, after its first byte (0x50 to 0x5f).
constexpr std::string_view skippable_rest("\x2a\x4d\x18", 3);

bool member_begins(Compression format, std::span<const char> head) {
    switch (format) {
        case Compression::bzip2:
            return begins_with(head, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9';
        case Compression::zstd:
            if (head.size() >= 4 && (std::uint8_t(head[0]) & 0xf0) == 0x50 && begins_with(head.subspan(1), skippable_rest))
                return true;
            break;
        default:
            break;
    }
    for (const Magic& magic : magics)
        if (magic.format == format) return begins_with(head, magic.bytes);
    return false;
}

// Physical memory, for the limits of the xz coders' threads.
std::uint64_t physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 1ull << 31;
}

// What the xz coders may take with their threads: a quarter of the memory, as the xz tool's
// own threaded default.
std::uint64_t xz_thread_memory() { return physical_memory() / 4; }

const char* isal_reason(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_WRAPPER: return "invalid header";
        case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
        default: return "invalid data";
    }
}

const char* bzip2_reason(int code) {
    switch (code) {
        case BZ_DATA_ERROR: return "data integrity error";
        case BZ_DATA_ERROR_MAGIC: return "invalid header";
        case BZ_MEM_ERROR: return "out of memory";
        default: return "invalid data";
    }
}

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

// The decoder of one format, one member at a time.
struct Decoder {
    Compression format = Compression::none;
    unsigned threads = 1;
    bool open = false;
    inflate_state gzip{};
    bz_stream bzip2{};
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_DStream* zstd = nullptr;
};

// Starts a member. False when the library could not start (out of memory), with the reason.
bool decoder_begin(Decoder& d, std::string& reason) {
    switch (d.format) {
        case Compression::gzip:
            isal_inflate_init(&d.gzip);
            d.gzip.crc_flag = ISAL_GZIP;
            break;
        case Compression::bzip2:
            if (d.open) BZ2_bzDecompressEnd(&d.bzip2);
            d.bzip2 = bz_stream{};
            if (BZ2_bzDecompressInit(&d.bzip2, 0, 0) != BZ_OK) return reason = "out of memory", false;
            break;
        case Compression::xz: {
            lzma_mt mt{};
            mt.threads = d.threads;
            mt.memlimit_threading = xz_thread_memory();
            mt.memlimit_stop = UINT64_MAX;
            lzma_ret ret = lzma_stream_decoder_mt(&d.xz, &mt);
            if (ret != LZMA_OK) return reason = xz_reason(ret), false;
            break;
        }
        case Compression::zstd:
            if (!d.zstd && !(d.zstd = ZSTD_createDStream())) return reason = "out of memory", false;
            ZSTD_DCtx_reset(d.zstd, ZSTD_reset_session_only);
            break;
        case Compression::none:
            break;
    }
    d.open = true;
    return true;
}

void decoder_end(Decoder& d) {
    if (d.format == Compression::bzip2 && d.open) BZ2_bzDecompressEnd(&d.bzip2);
    lzma_end(&d.xz);
    ZSTD_freeDStream(d.zstd);
    d.zstd = nullptr;
    d.open = false;
}

enum class StepResult { going, member_end, damaged };

// Decompresses from `in` into `out`, advancing `out`; `in_left` is set to the count of the last
// bytes of the input buffer not yet used. That may be more than `in` holds: at a member's end
// ISA-L gives back the bytes it had read ahead, and some may have come with an earlier step.
// After damage ISA-L's input count can also wrap below zero; the caller refuses a count beyond
// its buffer. `finish`: no input will follow.
StepResult decoder_step(Decoder& d, std::span<const char> in, std::size_t& in_left, std::span<char>& out,
                        bool finish, std::string& reason) {
    auto advance = [&](std::size_t input_left, std::size_t out_left) {
        in_left = input_left;
        out = out.subspan(out.size() - std::min(out_left, out.size()));
    };
    switch (d.format) {
        case Compression::gzip: {
            inflate_state& s = d.gzip;
            s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
            s.avail_in = std::uint32_t(in.size());
            s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            s.avail_out = std::uint32_t(out.size());
            int ret = isal_inflate(&s);
            advance(s.avail_in, s.avail_out);
            if (ret < 0) return reason = isal_reason(ret), StepResult::damaged;
            return s.block_state == ISAL_BLOCK_FINISH ? StepResult::member_end : StepResult::going;
        }
        case Compression::bzip2: {
            bz_stream& s = d.bzip2;
            s.next_in = const_cast<char*>(in.data());
            s.avail_in = unsigned(in.size());
            s.next_out = out.data();
            s.avail_out = unsigned(out.size());
            int ret = BZ2_bzDecompress(&s);
            advance(s.avail_in, s.avail_out);
            if (ret == BZ_STREAM_END) return StepResult::member_end;
            if (ret != BZ_OK) return reason = bzip2_reason(ret), StepResult::damaged;
            return StepResult::going;
        }
        case Compression::xz: {
            lzma_stream& s = d.xz;
            s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
            s.avail_in = in.size();
            s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            s.avail_out = out.size();
            lzma_ret ret = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
            advance(s.avail_in, s.avail_out);
            if (ret == LZMA_STREAM_END) return StepResult::member_end;
            // At the end of the input a member not yet ended is cut, which the caller sees.
            if (ret == LZMA_BUF_ERROR && finish) return StepResult::going;
            if (ret != LZMA_OK) return reason = xz_reason(ret), StepResult::damaged;
            return StepResult::going;
        }
        case Compression::zstd: {
            ZSTD_inBuffer zin{in.data(), in.size(), 0};
            ZSTD_outBuffer zout{out.data(), out.size(), 0};
            std::size_t ret = ZSTD_decompressStream(d.zstd, &zout, &zin);
            advance(in.size() - zin.pos, out.size() - zout.pos);
            if (ZSTD_isError(ret)) {
                reason = ZSTD_getErrorName(ret);
                if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
                return StepResult::damaged;
            }
            return ret == 0 ? StepResult::member_end : StepResult::going;
        }
        case Compression::none:
            break;
    }
    return StepResult::damaged;
}

constexpr std::size_t chunk_size = 512 * kib;  // decompressed bytes handed over at a time
constexpr std::size_t chunk_count = 4;
constexpr std::size_t input_size = 256 * kib;  // compressed bytes read at a time
constexpr std::size_t input_kept = 64;         // bytes already used kept before the next ones

}  // namespace

std::string_view compression_name(Compression format) {
    switch (format) {
        case Compression::gzip: return "gzip";
        case Compression::bzip2: return "bzip2";
        case Compression::xz: return "xz";
        case Compression::zstd: return "zstd";
        case Compression::none: break;
    }
    return "";
}

// A zstd stream may begin with a skippable frame (pzstd writes one before every frame).
Compression compression_of(std::span<const char> head) {
    for (const Magic& magic : magics)
        if (member_begins(magic.format, head)) return magic.format;
    return Compression::none;
}

bool compression_undecided(std::span<const char> head) {
    if (head.size() >= longest_magic || compression_of(head) != Compression::none) return false;
    for (const Magic& magic : magics) {
        std::size_t common = std::min(head.size(), magic.bytes.size());
        if (std::memcmp(head.data(), magic.bytes.data(), common) == 0) return true;
    }
    if (!head.empty() && (std::uint8_t(head[0]) & 0xf0) == 0x50) {
        std::size_t common = std::min(head.size() - 1, skippable_rest.size());
        return std::memcmp(head.data() + 1, skippable_rest.data(), common) == 0;
    }
    return false;
}

unsigned codec_threads() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return unsigned(std::max(1, CPU_COUNT(&set)));
}

// ---- Decompressing source ----

struct CodecSource {
    int handle = -1;
    bool pollable = false;  // not a regular file: reads may wait, so they wait in steps
    Decoder decoder;
    std::vector<char> input;
    std::size_t in_start = 0, in_end = 0;

    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t length = 0;
    };
    std::array<Chunk, chunk_count> chunks;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::size_t produced = 0;  // chunks handed over
    std::size_t consumed = 0;  // chunks given back
    bool finished = false;     // no chunk follows; `status` is final
    bool stopping = false;     // the reader has gone
    SourceStatus status;
    SourceStatus going;        // what the status reads before the end
    std::size_t read_position = 0;  // within the chunk being read
    std::thread worker;
};

namespace {

// Waits for a free chunk; false when the reader has gone.
bool chunk_free(CodecSource& s) {
    std::unique_lock guard(s.lock);
    s.changed.wait(guard, [&] { return s.stopping || s.produced - s.consumed < chunk_count; });
    return !s.stopping;
}

void chunk_hand_over(CodecSource& s, std::size_t length) {
    std::lock_guard guard(s.lock);
    s.chunks[s.produced % chunk_count].length = length;
    ++s.produced;
    s.changed.notify_all();
}

// Reads more input after what is there, keeping the bytes not yet used. Gives the count
// read, 0 at the end, -1 when the read failed or the reader has gone.
ssize_t input_fill(CodecSource& s) {
    // The last bytes used stay too, for a decoder that gives back what it read ahead.
    if (s.in_start > input_kept) {
        std::size_t from = s.in_start - input_kept;
        std::memmove(s.input.data(), s.input.data() + from, s.in_end - from);
        s.in_end -= from;
        s.in_start = input_kept;
    }
    for (;;) {
        if (s.pollable) {
            pollfd wait{s.handle, POLLIN, 0};
            int ready = ::poll(&wait, 1, 100);
            {
                std::lock_guard guard(s.lock);
                if (s.stopping) return errno = 0, -1;
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        }
        ssize_t n = host_read(s.handle, s.input.data() + s.in_end, s.input.size() - s.in_end);
        if (n > 0) s.in_end += std::size_t(n);
        return n;
    }
}

void source_finish(CodecSource& s, std::size_t length, SourceStatus status) {
    std::lock_guard guard(s.lock);
    if (length > 0) {
        s.chunks[s.produced % chunk_count].length = length;
        ++s.produced;
    }
    s.status = std::move(status);
    s.finished = true;
    s.changed.notify_all();
}

// Whether `head`, the start of a gzip member, holds the member's whole header: the fixed
// ten bytes and the extra field, name, comment and header check its flags announce.
// ISA-L's inflate misreads a name or comment that is split between two calls (it reads
// state it never set), so a member is begun only once its header has come in whole.
bool gzip_header_whole(std::span<const char> head) {
    constexpr unsigned header_check = 2, extra = 4, name = 8, comment = 16;
    if (head.size() < 10) return false;
    unsigned flags = std::uint8_t(head[3]);
    std::size_t at = 10;
    if (flags & extra) {
        if (head.size() < at + 2) return false;
        at += 2 + (std::uint8_t(head[at]) | std::size_t(std::uint8_t(head[at + 1])) << 8);
    }
    for (unsigned text : {name, comment}) {
        if (!(flags & text)) continue;
        if (at >= head.size()) return false;
        const void* end = std::memchr(head.data() + at, 0, head.size() - at);
        if (!end) return false;
        at = std::size_t(static_cast<const char*>(end) - head.data()) + 1;
    }
    if (flags & header_check) at += 2;
    return head.size() >= at;
}

// The thread: reads, decompresses, hands chunks over, until the data ends.
void source_run(CodecSource& s) {
    std::string reason;
    bool input_ended = false;
    bool between = false;  // after a member's end, before the next one's start
    bool starved = false;  // the decoder took nothing of the input it has: it needs more
    bool fresh = true;     // a member has begun and the decoder has seen none of it
    std::size_t out_length = 0;
    if (!chunk_free(s)) return;
    auto finish = [&](SourceEnd end, std::string why = {}, int error = 0) {
        source_finish(s, out_length, SourceStatus{end, std::move(why), error});
    };
    if (!decoder_begin(s.decoder, reason)) return finish(SourceEnd::damaged, reason);
    for (;;) {
        if (out_length == chunk_size) {
            chunk_hand_over(s, out_length);
            out_length = 0;
            if (!chunk_free(s)) return;
        }
        std::size_t available = s.in_end - s.in_start;
        bool short_of_magic = between && available < longest_magic;
        if (!input_ended && (available == 0 || short_of_magic || starved)) {
            starved = false;
            ssize_t n = input_fill(s);
            if (n < 0) {
                if (errno == 0) return;  // the reader has gone
                return finish(SourceEnd::read_failed, {}, errno);
            }
            if (n == 0) input_ended = true;
            continue;
        }
        if (between) {
            // Between members: zero bytes (padding of a blocked device) are passed over; what
            // follows must begin another member.
            while (s.in_start < s.in_end && s.input[s.in_start] == 0) ++s.in_start;
            std::span<const char> head(s.input.data() + s.in_start, s.in_end - s.in_start);
            if (head.empty()) {
                if (input_ended) return finish(SourceEnd::end);
                continue;
            }
            if (head.size() < longest_magic && !input_ended) continue;
            if (!member_begins(s.decoder.format, head))
                return finish(SourceEnd::damaged, "trailing garbage after the end of the data");
            if (!decoder_begin(s.decoder, reason)) return finish(SourceEnd::damaged, reason);
            between = false;
            fresh = true;
        }
        std::span<const char> in(s.input.data() + s.in_start, s.in_end - s.in_start);
        if (fresh) {
            // A gzip header is given to the decoder whole, while the buffer has room for more.
            if (s.decoder.format == Compression::gzip && !input_ended && s.in_end < s.input.size() &&
                !gzip_header_whole(in)) {
                starved = true;
                continue;
            }
            fresh = false;
        }
        char* chunk = s.chunks[s.produced % chunk_count].data.get();
        std::span<char> out(chunk + out_length, chunk_size - out_length);
        std::size_t in_before = in.size(), out_before = out.size(), in_left = in.size();
        StepResult step = decoder_step(s.decoder, in, in_left, out, input_ended, reason);
        out_length += out_before - out.size();
        if (step == StepResult::damaged) return finish(SourceEnd::damaged, reason);
        // Bytes given back lie before the step's input, in what the buffer keeps of its past.
        if (in_left > s.in_end) return finish(SourceEnd::damaged, "invalid data");
        s.in_start = s.in_end - in_left;
        if (step == StepResult::member_end) {
            between = true;
            continue;
        }
        bool progress = in_left != in_before || out.size() != out_before;
        if (!progress && !out.empty()) {
            if (input_ended) return finish(SourceEnd::cut);
            starved = true;
        }
    }
}

}  // namespace

void CodecSourceStop::operator()(CodecSource* source) const {
    {
        std::lock_guard guard(source->lock);
        source->stopping = true;
        source->changed.notify_all();
    }
    if (source->worker.joinable()) source->worker.join();
    decoder_end(source->decoder);
    delete source;
}

CodecSourceHandle codec_source_start(Compression format, int handle, std::span<const char> head,
                                     unsigned threads) {
    CodecSourceHandle source(new CodecSource);
    CodecSource& s = *source;
    s.handle = handle;
    struct stat st;
    s.pollable = ::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode);
    s.decoder.format = format;
    s.decoder.threads = std::max(1u, threads);
    s.input.resize(std::max(input_size, head.size()) + input_kept);
    std::memcpy(s.input.data(), head.data(), head.size());
    s.in_end = head.size();
    for (auto& chunk : s.chunks) chunk.data.reset(new char[chunk_size]);
    s.worker = std::thread(source_run, std::ref(s));
    return source;
}

std::size_t codec_source_read(CodecSource& s, char* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        std::unique_lock guard(s.lock);
        s.changed.wait(guard, [&] { return s.produced > s.consumed || s.finished; });
        if (s.produced == s.consumed) break;  // finished
        const CodecSource::Chunk& chunk = s.chunks[s.consumed % chunk_count];
        guard.unlock();
        std::size_t take = std::min(chunk.length - s.read_position, count - got);
        std::memcpy(into + got, chunk.data.get() + s.read_position, take);
        got += take;
        s.read_position += take;
        if (s.read_position == chunk.length) {
            guard.lock();
            ++s.consumed;
            s.read_position = 0;
            s.changed.notify_all();
        }
    }
    return got;
}

const SourceStatus& codec_source_status(const CodecSource& s) {
    std::lock_guard guard(s.lock);
    return s.finished && s.produced == s.consumed ? s.status : s.going;
}

const SourceStatus& codec_source_drain(CodecSource& s) {
    std::vector<char> scratch(chunk_size);
    while (codec_source_read(s, scratch.data(), scratch.size()) > 0) {
    }
    return codec_source_status(s);
}

// ---- Compressing sink ----

namespace {

// The pieces of gzip and bzip2 streams compressed at once: a few per thread, each large
// enough that a member's fresh start costs little (and a bzip2 piece is one full block).
constexpr std::size_t gzip_piece = 1 * mib;
constexpr std::size_t bzip2_piece = 900000 - 19;  // the block of bzip2 -9
constexpr std::size_t output_size = 1 * mib;      // compressed bytes written at a time
constexpr std::size_t stage_size = 1 * mib;       // bytes handed to xz's and zstd's encoders at a time

struct Piece {
    std::vector<char> in;
    std::size_t in_length = 0;
    std::vector<char> out;
    std::size_t out_length = 0;
    enum class State { filling, queued, done } state = State::filling;
};

}  // namespace

struct CodecSink {
    Compression format = Compression::none;
    int handle = -1;
    int level = 0;
    bool failed = false;
    int error = 0;

    // gzip and bzip2: pieces compressed by a pool
    std::vector<Piece> pieces;
    std::size_t piece_size = 0;
    std::size_t filling = 0;   // the piece being filled
    std::size_t writing = 0;   // the oldest piece not yet written
    bool any_queued = false;
    std::mutex lock;
    std::condition_variable work, done;
    std::deque<std::size_t> queue;
    bool quitting = false;
    std::vector<std::thread> workers;

    // xz and zstd: the library's threaded encoders
    lzma_stream xz = LZMA_STREAM_INIT;
    ZSTD_CCtx* zstd = nullptr;
    std::vector<char> out;
    std::size_t out_length = 0;
    // The blocks taken, gathered so that the library is called once per MiB rather than once a
    // block: each call of its threaded encoder also looks for output and takes its locks.
    std::vector<char> stage;
    std::size_t stage_length = 0;
};

namespace {

bool write_all(CodecSink& s, const char* data, std::size_t count) {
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

void compress_piece(Compression format, int level, Piece& piece, libdeflate_compressor* deflater) {
    if (format == Compression::gzip) {
        piece.out.resize(libdeflate_gzip_compress_bound(deflater, piece.in_length));
        piece.out_length = libdeflate_gzip_compress(deflater, piece.in.data(), piece.in_length,
                                                    piece.out.data(), piece.out.size());
        return;
    }
    piece.out.resize(piece.in_length + piece.in_length / 100 + 600);
    unsigned length = unsigned(piece.out.size());
    int ret = BZ2_bzBuffToBuffCompress(piece.out.data(), &length, piece.in.data(),
                                       unsigned(piece.in_length), level, 0, 0);
    piece.out_length = ret == BZ_OK ? length : 0;
}

void sink_worker(CodecSink& s) {
    libdeflate_compressor* deflater = nullptr;
    // libdeflate's levels search less than zlib's of the same number on repetitive text: one
    // level up keeps a member no larger than the gzip tool's at the level asked, and still
    // compresses faster than zlib.
    if (s.format == Compression::gzip) deflater = libdeflate_alloc_compressor(std::min(12, s.level + 1));
    std::unique_lock guard(s.lock);
    for (;;) {
        s.work.wait(guard, [&] { return s.quitting || !s.queue.empty(); });
        if (s.queue.empty()) break;
        Piece& piece = s.pieces[s.queue.front()];
        s.queue.pop_front();
        guard.unlock();
        if (s.format == Compression::gzip && !deflater)
            piece.out_length = 0;
        else
            compress_piece(s.format, s.level, piece, deflater);
        guard.lock();
        piece.state = Piece::State::done;
        s.done.notify_all();
    }
    guard.unlock();
    libdeflate_free_compressor(deflater);
}

void piece_queue(CodecSink& s) {
    std::lock_guard guard(s.lock);
    s.pieces[s.filling].state = Piece::State::queued;
    s.queue.push_back(s.filling);
    s.any_queued = true;
    s.work.notify_one();
    s.filling = (s.filling + 1) % s.pieces.size();
}

// Writes the oldest piece once it is compressed (waiting for it when `wait`). False when
// there was none to write, or a write failed.
bool piece_write(CodecSink& s, bool wait) {
    Piece& piece = s.pieces[s.writing];
    {
        std::unique_lock guard(s.lock);
        if (piece.state == Piece::State::filling) return false;
        if (!wait && piece.state != Piece::State::done) return false;
        s.done.wait(guard, [&] { return piece.state == Piece::State::done; });
    }
    if (piece.out_length == 0) {
        // The library could not compress (no memory): nothing sound can be written.
        s.failed = true;
        s.error = ENOMEM;
        return false;
    }
    bool written = write_all(s, piece.out.data(), piece.out_length);
    piece.in_length = 0;
    piece.state = Piece::State::filling;
    s.writing = (s.writing + 1) % s.pieces.size();
    return written;
}

bool pool_write(CodecSink& s, const char* data, std::size_t count) {
    while (count > 0) {
        Piece* piece = &s.pieces[s.filling];
        if (piece->in_length == s.piece_size) {
            // A full piece goes to the pool once more data follows, so that the last piece
            // is known as the last at the end.
            piece_queue(s);
            piece = &s.pieces[s.filling];
            while (piece->state != Piece::State::filling)
                if (!piece_write(s, true) && s.failed) return false;
        }
        std::size_t take = std::min(count, s.piece_size - piece->in_length);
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
    // Even an empty stream is one member.
    if (s.pieces[s.filling].in_length > 0 || !s.any_queued) piece_queue(s);
    while (!s.failed && piece_write(s, true)) {
    }
    return !s.failed;
}

bool out_flush(CodecSink& s) {
    bool written = write_all(s, s.out.data(), s.out_length);
    s.out_length = 0;
    return written;
}

bool library_code(CodecSink& s, const char* data, std::size_t count, bool last) {
    if (s.format == Compression::zstd) {
        ZSTD_inBuffer in{data, count, 0};
        for (;;) {
            ZSTD_outBuffer out{s.out.data(), s.out.size(), s.out_length};
            std::size_t left = ZSTD_compressStream2(s.zstd, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            s.out_length = out.pos;
            if (ZSTD_isError(left)) return s.failed = true, s.error = ENOMEM, errno = ENOMEM, false;
            if (s.out_length == s.out.size() && !out_flush(s)) return false;
            if (last ? left == 0 : in.pos == in.size) break;
        }
    } else {
        lzma_stream& z = s.xz;
        z.next_in = reinterpret_cast<const std::uint8_t*>(data);
        z.avail_in = count;
        for (;;) {
            z.next_out = reinterpret_cast<std::uint8_t*>(s.out.data() + s.out_length);
            z.avail_out = s.out.size() - s.out_length;
            lzma_ret ret = lzma_code(&z, last ? LZMA_FINISH : LZMA_RUN);
            s.out_length = s.out.size() - z.avail_out;
            if (ret != LZMA_OK && ret != LZMA_STREAM_END)
                return s.failed = true, s.error = ENOMEM, errno = ENOMEM, false;
            if (s.out_length == s.out.size() && !out_flush(s)) return false;
            if (last ? ret == LZMA_STREAM_END : z.avail_in == 0) break;
        }
    }
    return !last || out_flush(s);
}

// The xz encoder's options at `level` on up to `threads` threads, fewer where their memory
// would pass the limit. Blocks of the dictionary's size keep every thread busy on an archive of
// tens of MiB at a cost of a little compression.
lzma_mt xz_options(int level, unsigned threads) {
    lzma_mt mt{};
    mt.preset = std::uint32_t(level);
    mt.check = LZMA_CHECK_CRC64;
    lzma_options_lzma preset;
    mt.block_size = lzma_lzma_preset(&preset, mt.preset) ? 0 : std::max<std::uint64_t>(preset.dict_size, mib);
    for (mt.threads = threads; mt.threads > 1; --mt.threads)
        if (lzma_stream_encoder_mt_memusage(&mt) <= xz_thread_memory()) break;
    return mt;
}

}  // namespace

int compression_default_level(Compression format) {
    switch (format) {
        case Compression::gzip: return 6;
        case Compression::bzip2: return 9;
        case Compression::xz: return 6;
        case Compression::zstd: return 3;
        case Compression::none: break;
    }
    return 0;
}

void CodecSinkStop::operator()(CodecSink* sink) const {
    {
        std::lock_guard guard(sink->lock);
        sink->quitting = true;
        sink->queue.clear();
        sink->work.notify_all();
    }
    for (std::thread& worker : sink->workers) worker.join();
    lzma_end(&sink->xz);
    ZSTD_freeCCtx(sink->zstd);
    delete sink;
}

CodecSinkHandle codec_sink_start(Compression format, int handle, int level, unsigned threads) {
    CodecSinkHandle sink(new CodecSink);
    CodecSink& s = *sink;
    s.format = format;
    s.handle = handle;
    s.level = level;
    threads = std::max(1u, threads);
    if (format == Compression::gzip || format == Compression::bzip2) {
        s.piece_size = format == Compression::gzip ? gzip_piece : bzip2_piece;
        // Two pieces a thread: one being compressed, one waiting, while the oldest is written.
        s.pieces.resize(2 * threads + 1);
        for (Piece& piece : s.pieces) piece.in.resize(s.piece_size);
        for (unsigned i = 0; i < threads; ++i) s.workers.emplace_back(sink_worker, std::ref(s));
        return sink;
    }
    s.out.resize(output_size);
    s.stage.resize(stage_size);
    bool started;
    if (format == Compression::zstd) {
        s.zstd = ZSTD_createCCtx();
        started = s.zstd && !ZSTD_isError(ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, level)) &&
                  !ZSTD_isError(ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_checksumFlag, 1));
        // One thread: no worker, as the zstd tool compresses with -T1.
        if (started && threads > 1) {
            ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_nbWorkers, int(threads));
            // Jobs of 2 MiB rather than the 8 of its default at this level: the last one, which
            // is compressed after the archive's last block, holds the run up for less time; the
            // stream grows by about 0.1%.
            ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_jobSize, int(2 * mib));
        }
    } else {
        lzma_mt mt = xz_options(level, threads);
        started = lzma_stream_encoder_mt(&s.xz, &mt) == LZMA_OK;
    }
    if (!started) s.failed = true, s.error = ENOMEM;
    return sink;
}

bool codec_sink_write(CodecSink& s, const char* data, std::size_t count) {
    if (s.failed) return errno = s.error, false;
    if (!s.pieces.empty()) return pool_write(s, data, count);
    if (s.stage.size() - s.stage_length < count) {
        if (!library_code(s, s.stage.data(), s.stage_length, false)) return false;
        s.stage_length = 0;
    }
    if (count >= s.stage.size()) return library_code(s, data, count, false);
    std::memcpy(s.stage.data() + s.stage_length, data, count);
    s.stage_length += count;
    return true;
}

bool codec_sink_finish(CodecSink& s) {
    if (s.failed) return errno = s.error, false;
    if (!s.pieces.empty()) return pool_finish(s);
    bool staged = library_code(s, s.stage.data(), s.stage_length, false);
    s.stage_length = 0;
    return staged && library_code(s, nullptr, 0, true);
}
