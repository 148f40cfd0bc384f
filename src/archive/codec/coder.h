// Inside the codec module: what each format's own file gives the decompressing source and the
// compressing sink. A decoder reads one member at a time; every format but xz is written as
// pieces that the pool compresses (see sink.cpp); xz by a streaming encoder that runs its
// library's own threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/codec.h"

constexpr std::size_t codec_kib = 1024;
constexpr std::size_t codec_mib = 1024 * codec_kib;

// ---- The format table (detect.cpp) ----

constexpr std::size_t longest_magic = 13;  // an .lzma header
// A member of `format` begins here (bzip2 with its block-size digit; zstd with a frame or a
// skippable frame).
bool member_begins(Compression format, std::span<const char> head);

// ---- Decoding ----

enum class DecodeStep { going, member_end, damaged };

struct CodecDecoder {
    virtual ~CodecDecoder() = default;
    // Starts a member. False when the library could not start (out of memory), with the reason.
    virtual bool begin(std::string& reason) = 0;
    // Decompresses from `in` into `out`, advancing `out`; `in_left` is set to the count of the
    // last bytes of the input buffer not yet used. That may be more than `in` holds: at a
    // member's end ISA-L gives back the bytes it had read ahead, and some may have come with an
    // earlier step. After damage ISA-L's input count can also wrap below zero; the caller
    // refuses a count beyond its buffer. `finish`: no input will follow.
    virtual DecodeStep step(std::span<const char> in, std::size_t& in_left, std::span<char>& out, bool finish,
                            std::string& reason) = 0;

    // What the library refused of the threads asked for, "" when nothing (see codec.h).
    std::string refusal;
};

// What a step's library call left: `input_left` bytes of input, `out_left` of output room.
inline void decoded_advance(std::size_t& in_left, std::span<char>& out, std::size_t input_left,
                            std::size_t out_left) {
    in_left = input_left;
    out = out.subspan(out.size() - std::min(out_left, out.size()));
}

// The levels as the libraries take them.
CompressionLevels xz_levels();
CompressionLevels zstd_levels();
CompressionLevels lz4_levels();

// libbz2's words for its error codes.
const char* bzip2_reason(int code);

std::unique_ptr<CodecDecoder> gzip_decoder();
std::unique_ptr<CodecDecoder> bzip2_decoder();
std::unique_ptr<CodecDecoder> xz_decoder(unsigned threads);
std::unique_ptr<CodecDecoder> zstd_decoder();
std::unique_ptr<CodecDecoder> lzma_decoder();
std::unique_ptr<CodecDecoder> lzip_decoder();
std::unique_ptr<CodecDecoder> lzop_decoder();
std::unique_ptr<CodecDecoder> lz4_decoder();
std::unique_ptr<CodecDecoder> compress_decoder();

// ---- Encoding ----

// Grows a vector of bytes without clearing the new ones: the pages of a piece's room that
// are never written cost no memory.
template <typename T>
struct UnclearedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind { using other = UnclearedAllocator<U>; };
    UnclearedAllocator() = default;
    template <typename U>
    UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) { ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...); }
};
using PieceBytes = std::vector<char, UnclearedAllocator<char>>;

// A piece of work for the pool: `in_length` bytes of `in` coded into `out`.
struct Piece {
    PieceBytes in;
    std::size_t in_length = 0;
    PieceBytes out;
    std::size_t out_length = 0;
    bool failed = false;         // the coder could not (no memory): nothing sound can be written
    int status = 0;              // the coder's own word on how it went
    bool last = false;           // the stream's last piece: a serial coder ends the stream with it
    enum class State { filling, queued, done } state = State::filling;
};

// The coder of one pool worker: codes a whole piece into its `out` (resized to fit).
struct PieceCoder {
    virtual ~PieceCoder() = default;
    virtual void code(Piece& piece) = 0;
};

// Work done as pieces. The size of a piece depends on the level alone, never on the threads,
// so that a stream comes out the same on one core and on many.
struct PieceFormat {
    // The bytes of a piece at `level` (0: each piece is sized by the one who fills it).
    std::size_t (*piece_size)(int level);
    // A worker's coder at `level`.
    std::unique_ptr<PieceCoder> (*coder)(int level);
    // What one worker's coder takes of memory at `level` (null: little): the workers are held
    // to a share of the memory, as xz's are.
    std::size_t (*coder_memory)(int level) = nullptr;
    // A container's header before the first piece, at `level` (null: none), and its end after
    // the last.
    std::string (*stream_head)(int level) = nullptr;
    std::string_view stream_tail{};
    // One coder codes the pieces in their order, its state kept from one to the next: a format
    // that cannot be cut still overlaps its compression with the archive's making.
    bool serial = false;
};
extern const PieceFormat gzip_pieces;
extern const PieceFormat bzip2_pieces;
extern const PieceFormat zstd_pieces;
extern const PieceFormat lzma_pieces;
extern const PieceFormat lzip_pieces;
extern const PieceFormat lzop_pieces;
extern const PieceFormat lz4_pieces;
extern const PieceFormat compress_pieces;
// bzip2 blocks decoded (bzip2_blocks.cpp).
extern const PieceFormat bzip2_block_pieces;

// The share of the memory the workers of a format that names its coders' memory may take,
// as the xz tool's own threaded default: a quarter of it.
std::size_t coder_memory_share();

enum class EncodeStep { more, done, failed };

// A library's streaming encoder. A step takes from `in` and writes into `out`, advancing
// both; `done` once all of `in` is taken, or, when `last`, once the stream has ended.
struct StreamEncoder {
    virtual ~StreamEncoder() = default;
    virtual EncodeStep step(std::span<const char>& in, std::span<char>& out, bool last) = 0;

    unsigned threads = 1;  // as the library took them
    std::string refusal;   // what it refused, "" when nothing (see codec.h)
};

// The encoders at `level` on `threads` threads (one where the library refuses more); null
// when the library could not start.
std::unique_ptr<StreamEncoder> xz_encoder(int level, unsigned threads);

// The sentence of a refusal: "FORMAT compression on one thread: the library refuses N
// threads (REASON)", or "decompression".
std::string thread_refusal(Compression format, bool compressing, unsigned threads, std::string_view reason);
