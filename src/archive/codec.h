// Compressed archives: the formats kofer reads by their magic and writes on request,
// a decompressing source that reads an archive handle on a thread of its own, and a
// compressing sink that spreads the work over the cores the process may use. Built in
// codec/: a file for each format, the format table, the source, the sink and their pool.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

enum class Compression { none, gzip, bzip2, xz, zstd, lzma, lzip, lzop, lz4, compress };

// "gzip", "bzip2", "xz", "zstd", "lzma", "lzip", "lzop", "lz4", "compress"; "" for none.
std::string_view compression_name(Compression format);
// The format of that name; none for any other.
Compression compression_named(std::string_view name);
// The format whose magic begins `head`; none when it is no known magic, or when `head` is
// too short to tell (see compression_undecided).
Compression compression_of(std::span<const char> head);
// Whether `head` is shorter than the longest magic and still the start of one: a reader
// should look at more bytes before it decides.
bool compression_undecided(std::span<const char> head);
// The cores this process may run on (at least 1).
unsigned codec_threads();

// ---- Decompressing source ----

// How the decompressed data ended: at the end of the input after whole members (`end`),
// with the input cut inside a member (`cut`), at damaged data or bytes after the last member
// that begin none (`damaged`, with the library's reason), or at a failed read of the
// handle (`read_failed`, with its errno).
enum class SourceEnd { more, end, cut, damaged, read_failed };

struct SourceStatus {
    SourceEnd end = SourceEnd::more;
    std::string reason;  // for damaged
    int error = 0;       // for read_failed
};

struct CodecSource;
struct CodecSourceStop { void operator()(CodecSource* source) const; };
using CodecSourceHandle = std::unique_ptr<CodecSource, CodecSourceStop>;

// Starts decompressing `format` from `handle`, whose first bytes were already read into
// `head`. A thread of its own reads the handle and decompresses ahead, a few MiB at most;
// concatenated members are one stream.
CodecSourceHandle codec_source_start(Compression format, int handle, std::span<const char> head,
                                     unsigned threads);
// Copies the next decompressed bytes into `into`: `count` of them, fewer only where the data
// ends (see codec_source_status). 0 once it has ended.
std::size_t codec_source_read(CodecSource& source, char* into, std::size_t count);
// How the data ended; `more` while it has not.
const SourceStatus& codec_source_status(const CodecSource& source);
// Reads and checks the rest of the data, discarding it, so that damage after the last
// byte the archive needed is still found. Gives the status.
const SourceStatus& codec_source_drain(CodecSource& source);
// What the library refused of the threads asked for, "" when nothing: the work goes on on
// one thread. Said under -v.
const std::string& codec_source_refusal(const CodecSource& source);

// ---- Compressing sink ----

struct CodecSink;
struct CodecSinkStop { void operator()(CodecSink* sink) const; };
using CodecSinkHandle = std::unique_ptr<CodecSink, CodecSinkStop>;

// The level each format is written at unless one is given: as its own tool's default.
int compression_default_level(Compression format);
// The levels a format may be written at, as its library takes them; none (`lowest` above
// `highest`) for a format without levels.
struct CompressionLevels {
    int lowest = 1, highest = 0;
};
CompressionLevels compression_levels(Compression format);

// Starts compressing `format` at `level` to `handle` on `threads` threads. With `record_bytes`
// the stream is written in records of that length, the last one padded with zeros, for a
// device that takes only whole blocks; with 0 as it comes.
CodecSinkHandle codec_sink_start(Compression format, int handle, int level, unsigned threads,
                                 std::size_t record_bytes = 0);
// Takes `count` bytes of the stream. False when a write to the handle failed (errno set);
// the sink takes nothing more then.
bool codec_sink_write(CodecSink& sink, const char* data, std::size_t count);
// Compresses and writes everything taken and ends the stream. False as above.
bool codec_sink_finish(CodecSink& sink);
// As codec_source_refusal.
const std::string& codec_sink_refusal(const CodecSink& sink);
// The threads the sink compresses on, as its library answers.
unsigned codec_sink_threads(const CodecSink& sink);

// ---- A program as the codec (program.cpp) ----

// A compressor of its own, run by the shell between the archive and the buffer (-I): on
// writing `sh -c COMMAND`, its input a pipe from the buffer and its output the archive; on
// reading `sh -c "COMMAND -d"`, its input the archive and its output a pipe to the buffer.
struct CodecProgram {
    const char* command = nullptr;
    bool reading = false;
    pid_t pid = -1;
};

// Starts the program on the archive's `handle`. Gives the buffer's end of the pipe, or -1
// with errno when it could not be started.
int codec_program_start(CodecProgram& program, const char* command, int handle, bool reading);
// Waits for the program, once the buffer's end of the pipe is closed. True when it exited
// with status 0; otherwise false, with what became of it reported ("Child returned status N",
// "Child died with signal N").
bool codec_program_finish(CodecProgram& program);
