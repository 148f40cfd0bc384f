// The decompressing source: one thread reads the archive handle and decompresses into a small
// ring of chunks that the archive buffer copies its blocks from, so that decompressing overlaps
// with listing or extracting. Concatenated members are one stream.
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/codec/source.h"
#include "host/host.h"

namespace {

// Moves decompressed data through a ring shared by one filling thread and one reader.
// codec_source_start prepares the state and begins the first member before launching source_run,
// which picks a parallel path or source_serial. The filling side waits in chunk_free, writes its
// chunk without the lock, then publishes it through chunk_hand_over or source_finish;
// codec_source_read copies out and gives the chunk back by raising `consumed`. The lock guards the
// counters, flags and status, and one condition variable wakes both sides. CodecSourceStop joins
// the thread before deleting what it uses.
std::unique_ptr<CodecDecoder> format_decoder(Compression format, unsigned threads) {
    switch (format) {
        case Compression::gzip: return gzip_decoder();
        case Compression::bzip2: return bzip2_decoder();
        case Compression::xz: return xz_decoder(threads);
        case Compression::zstd: return zstd_decoder();
        case Compression::lzma: return lzma_decoder();
        case Compression::lzip: return lzip_decoder();
        case Compression::lzop: return lzop_decoder();
        case Compression::lz4: return lz4_decoder();
        case Compression::compress: return compress_decoder();
        case Compression::none: break;
    }
    return nullptr;
}

}  // namespace

// The difference of the counters is the number of chunks the reader still holds. With four chunks,
// produced 6 and consumed 2 wait; consumed 3 frees slot 6 % 4 = 2. A stop wins even when a chunk
// is free.
bool chunk_free(CodecSource& s) {
    std::unique_lock guard(s.lock);
    s.changed.wait(guard, [&] { return s.stopping || s.produced - s.consumed < chunk_count; });
    return !s.stopping;
}

// The length is set before the count rises, under one lock, so a reader that sees the chunk sees
// its length. The next slot may still be unread: call chunk_free before writing to it.
void chunk_hand_over(CodecSource& s, std::size_t length) {
    std::lock_guard guard(s.lock);
    s.chunks[s.produced % chunk_count].length = length;
    ++s.produced;
    s.changed.notify_all();
}

ssize_t input_fill(CodecSource& s) {
    // The last bytes used stay too, for a decoder that gives back what it read ahead.
    if (s.in_start > input_kept) {
        // With in_start 1000 and in_end 1010, `from` is 936: 74 bytes move to the front, in_start
        // becomes 64 and in_end 74. Spans into the input taken before this call no longer hold.
        std::size_t from = s.in_start - input_kept;
        std::memmove(s.input.data(), s.input.data() + from, s.in_end - from);
        s.in_end -= from;
        s.in_start = input_kept;
    }
    for (;;) {
        if (s.pollable) {
            // Waiting at most 100 ms at a time lets a stop be noticed while a pipe or terminal
            // stays silent.
            pollfd wait{s.handle, POLLIN, 0};
            int ready = ::poll(&wait, 1, 100);
            {
                std::lock_guard guard(s.lock);
                if (s.stopping) return errno = 0, -1;
            }
            // A timeout or a signal waits again; another poll failure goes on to the read, whose
            // own result is reported.
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        }
        ssize_t n = host_read(s.handle, s.input.data() + s.in_end, s.input.size() - s.in_end);
        if (n > 0) s.in_end += std::size_t(n);
        return n;
    }
}

void source_finish(CodecSource& s, std::size_t length, SourceStatus status) {
    // The last partial chunk, the status and `finished` appear together, so the reader cannot take
    // the end for reached while bytes are still to come.
    std::lock_guard guard(s.lock);
    if (length > 0) {
        s.chunks[s.produced % chunk_count].length = length;
        ++s.produced;
    }
    s.status = std::move(status);
    s.finished = true;
    s.changed.notify_all();
}

bool source_put(CodecSource& s, std::size_t& out_length, std::span<const char> data) {
    // With 10 bytes of room and 25 given, 10 complete the chunk and 15 start the next. After true,
    // out_length is below chunk_size and the chunk being filled is free.
    while (!data.empty()) {
        std::size_t take = std::min(data.size(), chunk_size - out_length);
        std::memcpy(chunk_filling(s) + out_length, data.data(), take);
        out_length += take;
        data = data.subspan(take);
        if (out_length == chunk_size) {
            chunk_hand_over(s, out_length);
            out_length = 0;
            if (!chunk_free(s)) return false;
        }
    }
    return true;
}

// `between`: after a member's end, before the next one's start.
void source_serial(CodecSource& s, bool between, bool input_ended, std::size_t out_length, std::size_t skip) {
    std::string reason;
    bool starved = false;  // the decoder took nothing of the input it has: it needs more
    if (!chunk_free(s)) return;
    auto finish = [&](SourceEnd end, std::string why = {}, int error = 0) {
        source_finish(s, out_length, SourceStatus{end, std::move(why), error});
    };
    // A failed begin is reported from here, so the reader meets it as the stream's status.
    if (!between && !s.begun) return finish(SourceEnd::damaged, s.begin_reason);
    for (;;) {
        // Handing over a full chunk first gives every decoder step room to write; otherwise a lack
        // of progress could not be told from a lack of space.
        if (out_length == chunk_size) {
            chunk_hand_over(s, out_length);
            out_length = 0;
            if (!chunk_free(s)) return;
        }
        std::size_t available = s.in_end - s.in_start;
        // A member's magic may straddle two reads, so it is not judged on fewer than longest_magic
        // bytes until the input ends.
        bool short_of_magic = between && available < longest_magic;
        if (!input_ended && (available == 0 || short_of_magic || starved)) {
            starved = false;
            ssize_t n = input_fill(s);
            if (n < 0) {
                if (errno == 0) return;  // the reader has gone
                return finish(SourceEnd::read_failed, {}, errno);
            }
            // The loop goes on after the end of the input, since the decoder may still hold output
            // to give.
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
            // Passing over zeros may have left too few bytes, so the length is tested again and
            // the loop reads more.
            if (head.size() < longest_magic && !input_ended) continue;
            if (!member_begins(s.format, head))
                return finish(SourceEnd::damaged, "trailing garbage after the end of the data");
            // The same decoder begins the next member, and its output continues in the current
            // chunk.
            if (!s.decoder->begin(reason)) return finish(SourceEnd::damaged, reason);
            between = false;
        }
        std::span<const char> in(s.input.data() + s.in_start, s.in_end - s.in_start);
        char* chunk = s.chunks[s.produced % chunk_count].data.get();
        std::span<char> out(chunk + out_length, chunk_size - out_length);
        std::size_t in_before = in.size(), out_before = out.size(), in_left = in.size();
        DecodeStep step = s.decoder->step(in, in_left, out, input_ended, reason);
        std::size_t made = out_before - out.size(), dropped = std::min(skip, made);
        // With skip 100 and 300 bytes made, the last 200 move down and skip becomes 0. With 60
        // made, nothing is kept, skip becomes 40 and the next step writes at the same place.
        if (dropped > 0) std::memmove(chunk + out_length, chunk + out_length + dropped, made - dropped);
        skip -= dropped;
        out_length += made - dropped;
        // Tested after out_length is raised, so bytes decoded before the damage still reach the
        // reader.
        if (step == DecodeStep::damaged) return finish(SourceEnd::damaged, reason);
        // Bytes given back lie before the step's input, in what the buffer keeps of its past.
        if (in_left > s.in_end) return finish(SourceEnd::damaged, "invalid data");
        // Counting from the end lets the position go back: with in_start 300, in_end 500 and
        // in_left 205, it becomes 295.
        s.in_start = s.in_end - in_left;
        if (step == DecodeStep::member_end) {
            between = true;
            continue;
        }
        // A step that neither moves the input position nor writes output needs more input; once
        // the input has ended, the member is cut.
        bool progress = in_left != in_before || out.size() != out_before;
        if (!progress && !out.empty()) {
            if (input_ended) return finish(SourceEnd::cut);
            starved = true;
        }
    }
}

namespace {

// The thread: reads, decompresses, hands chunks over, until the data ends.
void source_run(CodecSource& s) {
    if (bzip2_blocks_wanted(s)) return bzip2_blocks_run(s);
    if (cutting_wanted(s)) {
        std::unique_ptr<PieceCutter> cutter = s.format == Compression::lzip   ? lzip_cutter()
                                              : s.format == Compression::lzop ? lzop_cutter()
                                                                              : nullptr;
        if (cutter) return cut_source_run(s, *cutter);
    }
    // Formats without a cutter come here too; `between` is false because codec_source_start has
    // already begun the first member.
    source_serial(s, false, false, 0);
}

}  // namespace

void CodecSourceStop::operator()(CodecSource* source) const {
    {
        // Setting the flag under the lock keeps a wait in chunk_free from missing the wake-up. The
        // join must come before the delete, as the thread uses the state until it returns.
        std::lock_guard guard(source->lock);
        source->stopping = true;
        source->changed.notify_all();
    }
    if (source->worker.joinable()) source->worker.join();
    delete source;
}

CodecSourceHandle codec_source_start(Compression format, int handle, std::span<const char> head,
                                     unsigned threads) {
    CodecSourceHandle source(new CodecSource);
    CodecSource& s = *source;
    s.handle = handle;
    struct stat st;
    // A handle that fstat cannot describe is treated as one that may wait.
    s.pollable = ::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode);
    s.format = format;
    s.threads = std::max(1u, threads);
    // `format` must not be `none`, which gives a null decoder that the begin below would
    // dereference.
    s.decoder = format_decoder(format, s.threads);
    // `head` holds bytes already read from the handle; they come first in the input, and the
    // buffer grows when they exceed input_size.
    s.input.resize(std::max(input_size, head.size()) + input_kept);
    if (!head.empty()) std::memcpy(s.input.data(), head.data(), head.size());
    s.in_end = head.size();
    for (auto& chunk : s.chunks) chunk.data.reset(new char[chunk_size]);
    s.begun = s.decoder->begin(s.begin_reason);
    // Copied before the thread starts, because a later member's begin may write the decoder's own
    // refusal while the caller reads this one.
    s.refusal = s.decoder->refusal;
    // Started last, since the thread uses the fields set above without taking the lock.
    s.worker = std::thread(source_run, std::ref(s));
    return source;
}

std::size_t codec_source_read(CodecSource& s, char* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        std::unique_lock guard(s.lock);
        // Blocks until a chunk or the end comes, so a count below the one asked for means the data
        // has ended.
        s.changed.wait(guard, [&] { return s.produced > s.consumed || s.finished; });
        if (s.produced == s.consumed) break;  // finished
        const CodecSource::Chunk& chunk = s.chunks[s.consumed % chunk_count];
        // The copy runs unlocked: the filling side cannot reuse this chunk until `consumed` rises.
        // With 50 bytes left in it and 100 wanted, it is given back and the next one supplies the
        // rest.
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
    // An error is withheld until the chunks before it are used up, so the reader gets the good
    // bytes first.
    return s.finished && s.produced == s.consumed ? s.status : s.going;
}

const std::string& codec_source_refusal(const CodecSource& s) { return s.refusal; }

const SourceStatus& codec_source_drain(CodecSource& s) {
    std::vector<char> scratch(chunk_size);
    // Reading to the end, with the bytes discarded, empties the ring, without which the final
    // status would not show.
    while (codec_source_read(s, scratch.data(), scratch.size()) > 0) {
    }
    return codec_source_status(s);
}

