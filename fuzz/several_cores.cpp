// The formats decoded on several cores (bzip2's blocks, lzip's members, lzop's blocks)
// against one thread, from a pipe as a piped archive is read: the end, the reason and the
// data must be those of the one-thread read (fewer bytes of a damaged part at most).
#include <cstdlib>
#include <string>
#include <thread>

#include <csignal>
#include <unistd.h>

#include "archive/codec.h"

namespace {

struct Read {
    std::string data;
    SourceStatus status;
};

Read decode(Compression format, const std::uint8_t* bytes, std::size_t size, unsigned threads) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    std::thread writer([&] {
        for (std::size_t at = 0; at < size;) {
            ssize_t n = ::write(ends[1], bytes + at, size - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        ::close(ends[1]);
    });
    Read r;
    char head[4];
    std::size_t have = 0;
    while (have < sizeof head) {
        ssize_t n = ::read(ends[0], head + have, sizeof head - have);
        if (n <= 0) break;
        have += std::size_t(n);
    }
    {
        CodecSourceHandle source = codec_source_start(format, ends[0], std::span<const char>(head, have), threads);
        char block[10240];
        while (std::size_t n = codec_source_read(*source, block, sizeof block)) r.data.append(block, n);
        r.status = codec_source_status(*source);
    }
    // A read that ended early leaves the rest unread: the writer stops at the closed pipe.
    ::close(ends[0]);
    writer.join();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet_pipes = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)quiet_pipes;
    Compression format = compression_of(std::span<const char>(reinterpret_cast<const char*>(data), size));
    if (format != Compression::bzip2 && format != Compression::lzip && format != Compression::lzop) return 0;
    Read one = decode(format, data, size, 1), several = decode(format, data, size, 4);
    if (one.status.end != several.status.end || one.status.reason != several.status.reason) std::abort();
    std::size_t common = std::min(one.data.size(), several.data.size());
    if (one.data.compare(0, common, several.data, 0, common) != 0) std::abort();
    if (one.status.end != SourceEnd::damaged && one.data != several.data) std::abort();
    return 0;
}
