// Inside the codec module: the decompressing source's state, shared by its two ways of filling
// the ring: the stream decoders (source.cpp), and bzip2's blocks and lzip's members decoded in
// parallel (bzip2_blocks.cpp, lzip_members.cpp).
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
// filled are there already.
void source_serial(CodecSource& s, bool between, bool input_ended, std::size_t out_length);
// The thread of bzip2 decoded on several cores.
void bzip2_blocks_run(CodecSource& s);
// Whether bzip2 from this source is decoded on several cores.
bool bzip2_blocks_wanted(const CodecSource& s);
// The same for lzip's members (lzip_members.cpp).
void lzip_members_run(CodecSource& s);
bool lzip_members_wanted(const CodecSource& s);
