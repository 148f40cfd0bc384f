// Inside the codec module: the decompressing source's state, shared by its two ways of filling
// the ring: the stream decoders (source.cpp), bzip2's blocks decoded in parallel
// (bzip2_blocks.cpp), and the streams cut into pieces decoded in parallel (cut_source.cpp).
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include "archive/codec/coder.h"

constexpr std::size_t chunk_size = 512 * codec_kib;  // decompressed bytes handed over at a time
constexpr std::size_t chunk_count = 4;
constexpr std::size_t input_size = 256 * codec_kib;  // compressed bytes read at a time
constexpr std::size_t input_kept = 64;               // bytes already used kept before the next ones

struct CodecSource {
    int handle = -1;
    bool pollable = false;  // not a regular file: reads may wait, so they wait in steps
    Compression format = Compression::none;
    unsigned threads = 1;
    std::unique_ptr<CodecDecoder> decoder;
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
    // The first member's start, made before the thread so that what the library refused is
    // known at once.
    bool begun = false;
    std::string begin_reason;
    std::string refusal;
};

// Waits for a free chunk; false when the reader has gone.
bool chunk_free(CodecSource& s);
void chunk_hand_over(CodecSource& s, std::size_t length);
// The chunk being filled.
inline char* chunk_filling(CodecSource& s) { return s.chunks[s.produced % chunk_count].data.get(); }
// Copies `data` into the ring after the `out_length` bytes of the chunk being filled, handing
// over each chunk filled. False when the reader has gone.
bool source_put(CodecSource& s, std::size_t& out_length, std::span<const char> data);
// Reads more input after what is there, keeping the bytes not yet used (from `in_start`, and
// input_kept before it). Gives the count read, 0 at the end, -1 when the read failed or the
// reader has gone (errno 0).
ssize_t input_fill(CodecSource& s);
// Ends the data with the chunk being filled (`length` bytes) and the status.
void source_finish(CodecSource& s, std::size_t length, SourceStatus status);
// Decodes with the stream decoder from `in_start` to the end: at a member's start when
// `between`, else inside the first member, begun. `out_length` bytes of the chunk being
// filled are there already; the first `skip` bytes decoded are dropped.
void source_serial(CodecSource& s, bool between, bool input_ended, std::size_t out_length, std::size_t skip = 0);
// The thread of bzip2 decoded on several cores.
void bzip2_blocks_run(CodecSource& s);
// Whether bzip2 from this source is decoded on several cores.
bool bzip2_blocks_wanted(const CodecSource& s);

// ---- Streams cut into pieces decoded on the pool (cut_source.cpp) ----

// What a format's cutter finds at the start of the input not yet cut.
struct PieceCut {
    enum class Kind {
        piece,    // a piece of `length` bytes, which decodes to `decoded`
        skip,     // `length` bytes that decode to nothing (a container's header, its end)
        more,     // more input is needed to tell
        serial,   // the rest goes to the stream decoder: at a member's start (`at_member`), or
                  // at the stream's start, its first member begun
        damaged,  // the stream is damaged here, for `reason`
        cut,      // the input ends inside a part
        end,      // the stream has ended with the input
    } kind = Kind::more;
    std::size_t length = 0;
    std::size_t decoded = 0;
    bool at_member = true;
    std::string reason;

    PieceCut(Kind what = Kind::more, std::size_t bytes = 0, std::size_t gives = 0)
        : kind(what), length(bytes), decoded(gives) {}
};

// A format's way of cutting its stream; its workers' decoders set a piece's status to 1 where
// it decoded whole, to 0 where it is to be read again the one-thread way from its start (with
// all after it), or below 0 for damage (`damage` gives its words), after the bytes before it.
struct PieceCutter {
    virtual ~PieceCutter() = default;
    // `bytes`: the input read from the next piece's start; `ended`: no more follows.
    virtual PieceCut next(std::span<const char> bytes, bool ended) = 0;
    virtual std::string damage(int) const { return "invalid data"; }
    const PieceFormat* pieces = nullptr;  // the workers' decoders
    int level = 0;                        // what they are made with, known by the first piece
};

// Whether a stream from this source is worth cutting: several cores, and not a small file.
bool cutting_wanted(const CodecSource& s);
// The source's thread for a stream that `cutter` cuts.
void cut_source_run(CodecSource& s, PieceCutter& cutter);
// The cutters of lzip (lzip.cpp) and lzop (lzop.cpp).
std::unique_ptr<PieceCutter> lzip_cutter();
std::unique_ptr<PieceCutter> lzop_cutter();
