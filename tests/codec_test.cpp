// The codec module on its own: each format written by the sink and read back by the system's
// tool and by the source, members concatenated, and data that ends early or is damaged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>
#include <string>

#include "archive/codec.h"
#include "create_support.h"
#include "harness.h"

namespace {

using kt::TempDirTest;

struct Format {
    Compression format;
    const char* tool;  // the system's tool, which reads standard input to standard output
    const char* test;  // its check of standard input
    bool members = true;  // members may follow each other, and zeros after the last (not compress)
};

constexpr Format formats[] = {
    {Compression::gzip, "gzip", "gzip -t"},
    {Compression::bzip2, "bzip2", "bzip2 -t"},
    {Compression::xz, "xz", "xz -t"},
    {Compression::zstd, "zstd", "zstd -t"},
    {Compression::lzma, "lzma", "lzma -t"},
    {Compression::lzip, "lzip", "lzip -t"},
    {Compression::lzop, "lzop", "lzop -t"},
    {Compression::lz4, "lz4", "lz4 -t"},
    {Compression::compress, "compress", "compress -dc > /dev/null", false},
};

// The formats that cannot be cut are written on one thread.
bool serial(Compression format) { return format == Compression::lzma || format == Compression::compress; }

// Text-like bytes that compress as source files do, several pieces long.
std::string sample(std::size_t size, unsigned seed = 1) {
    static const char* const words[] = {"int ", "return ", "archive", "(", ")", ";\n", "{\n", "}\n",
                                        "record", " = ", "block_size", "0x1f", ", ", "std::"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) text += words[random() % std::size(words)];
    text.resize(size);
    return text;
}

class CodecTest : public TempDirTest {
protected:
    // A stream cut at several places, damaged in its second half, and followed by garbage.
    static std::vector<std::pair<std::string, std::string>> harmed(const std::string& good) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (std::size_t cut : {good.size() / 3, good.size() / 2, good.size() - 12, good.size() - 1})
            rows.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
        std::string flipped = good;
        flipped[good.size() * 2 / 3] = char(flipped[good.size() * 2 / 3] ^ 0x10);
        rows.push_back({"damaged", flipped});
        rows.push_back({"garbage after", good + "garbage!"});
        return rows;
    }

    // Each of `rows`, a harmed stream of `text`, read on several cores, ends as on one thread:
    // the same bytes, the same end and reason. What comes before is the text: all of it, or up
    // to the damage, which a check at the end of the part that holds it finds after bytes
    // decoded from it.
    void ends_as_on_one(const Format& f, const std::string& text,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
        for (const auto& [name, bytes] : rows) {
            write_file("bad.z", bytes);
            for (bool pipe : {false, true}) {
                SCOPED_TRACE(name + (pipe ? " through a pipe" : ""));
                SourceStatus one, several;
                std::string by_one = decompress(f, "bad.z", one, pipe, 1);
                std::string by_several = decompress(f, "bad.z", several, pipe, 6);
                EXPECT_NE(one.end, SourceEnd::end);
                EXPECT_EQ(several.end, one.end);
                EXPECT_EQ(several.reason, one.reason);
                EXPECT_TRUE(by_several == by_one) << by_several.size() << " against " << by_one.size();
                std::size_t sound = name.starts_with("damaged") ? std::min(by_one.size(), text.size() / 2)
                                    : name.starts_with("the first member damaged") ? 0
                                                                                 : by_one.size();
                EXPECT_EQ(text.compare(0, sound, by_one, 0, sound), 0);
            }
        }
    }

    // Compresses `data` with the sink into the file `name`, in writes of `step` bytes, in
    // records of `record_bytes` (0: as the stream comes).
    void compress(const Format& f, const std::string& name, const std::string& data, unsigned threads,
                  std::size_t step = 10240, std::size_t record_bytes = 0) {
        int handle = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(handle, 0);
        CodecSinkHandle sink =
            codec_sink_start(f.format, handle, compression_default_level(f.format), threads, record_bytes);
        for (std::size_t at = 0; at < data.size(); at += step)
            ASSERT_TRUE(codec_sink_write(*sink, data.data() + at, std::min(step, data.size() - at)));
        ASSERT_TRUE(codec_sink_finish(*sink));
        sink.reset();
        ::close(handle);
    }

    // Decompresses the file `name` with the source, from a file or through a pipe.
    std::string decompress(const Format& f, const std::string& name, SourceStatus& status, bool pipe = false,
                           unsigned threads = 4) {
        std::string bytes = read_file(name);
        int handle;
        pid_t writer = -1;
        if (pipe) {
            int ends[2];
            EXPECT_EQ(::pipe(ends), 0);
            writer = ::fork();
            if (writer == 0) {
                ::close(ends[0]);
                for (std::size_t at = 0; at < bytes.size();) {
                    ssize_t n = ::write(ends[1], bytes.data() + at, std::min<std::size_t>(4000, bytes.size() - at));
                    if (n <= 0) ::_exit(1);
                    at += std::size_t(n);
                }
                ::_exit(0);
            }
            ::close(ends[1]);
            handle = ends[0];
        } else {
            handle = ::open(path(name).c_str(), O_RDONLY);
        }
        // The first bytes are read by the caller, as the archive buffer reads them.
        char head[16];  // the longest magic, an .lzma header
        ssize_t first = ::read(handle, head, sizeof head);
        EXPECT_GT(first, 0);
        EXPECT_EQ(compression_of(std::span<const char>(head, std::size_t(first))), f.format);
        CodecSourceHandle source =
            codec_source_start(f.format, handle, std::span<const char>(head, std::size_t(first)), threads);
        std::string out;
        char block[10240];
        while (std::size_t n = codec_source_read(*source, block, sizeof block)) out.append(block, n);
        status = codec_source_status(*source);
        source.reset();
        ::close(handle);
        if (writer > 0) ::waitpid(writer, nullptr, 0);
        return out;
    }
};

TEST_F(CodecTest, EachFormatReadBackByItsToolAndBySourceFromFileAndPipe) {
    std::string data = sample(2 * 1024 * 1024 + 333);
    for (const Format& f : formats) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(f.tool) + " threads " + std::to_string(threads));
            KT_REQUIRE_TOOL(f.tool);
            compress(f, "data.z", data, threads);
            kt::RunResult tool = shell(std::string(f.tool) + " -dc < data.z > tool.out && " + f.test + " < data.z");
            EXPECT_EQ(tool.code, 0) << tool.err;
            EXPECT_TRUE(read_file("tool.out") == data);
            for (bool pipe : {false, true}) {
                SourceStatus status;
                EXPECT_TRUE(decompress(f, "data.z", status, pipe) == data);
                EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
            }
        }
    }
}

// Written for a device, the stream comes in whole records, the last one filled up with
// zeros, which the source takes for a device's padding: the stream is the one written
// without records, then zeros.
TEST_F(CodecTest, InRecordsTheStreamIsPaddedWithZerosToTheLastWholeRecord) {
    std::string data = sample(1024 * 1024 + 777, 5);
    for (const Format& f : formats) {
        for (std::size_t record : {std::size_t(512), std::size_t(3 * 512), std::size_t(20 * 512)}) {
            SCOPED_TRACE(std::string(f.tool) + " records of " + std::to_string(record));
            compress(f, "plain.z", data, 1);
            compress(f, "records.z", data, 1, 10240, record);
            std::string plain = read_file("plain.z"), records = read_file("records.z");
            EXPECT_EQ(records.size() % record, 0u);
            EXPECT_GT(records.size(), plain.size() - 1);
            EXPECT_LT(records.size(), plain.size() + record);
            EXPECT_TRUE(records == plain + std::string(records.size() - plain.size(), '\0'));
            SourceStatus status;
            std::string out = decompress(f, "records.z", status);
            EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
            // compress has no end: the zeros decode as zero bytes, which an archive's end ignores.
            if (!f.members) out.resize(std::min(out.size(), data.size()));
            EXPECT_TRUE(out == data);
        }
    }
}

TEST_F(CodecTest, EmptyStreamIsOneValidMember) {
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        KT_REQUIRE_TOOL(f.tool);
        compress(f, "empty.z", "", 3);
        EXPECT_EQ(shell(std::string(f.test) + " < empty.z").code, 0);
    }
}

TEST_F(CodecTest, ToolsOutputAndConcatenatedMembersAreOneStream) {
    std::string a = sample(300000, 2), b = sample(200000, 3);
    write_file("a", a);
    write_file("b", b);
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        KT_REQUIRE_TOOL(f.tool);
        if (!f.members) continue;
        std::string t = f.tool;
        ASSERT_EQ(shell("(" + t + " -c < a; " + t + " -c < b) > ab.z").code, 0);
        SourceStatus status;
        EXPECT_TRUE(decompress(f, "ab.z", status) == a + b);
        EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
        // Zero bytes after the last member are the padding of a blocked device.
        write_file("padded.z", read_file("ab.z") + std::string(10240, '\0'));
        EXPECT_TRUE(decompress(f, "padded.z", status) == a + b);
        EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
    }
}

TEST_F(CodecTest, DamagedDataEndsWithTheReasonAndKeepsWhatCameBefore) {
    std::string data = sample(3 * 1024 * 1024, 4);
    write_file("data", data);
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        KT_REQUIRE_TOOL(f.tool);
        if (!f.members) continue;  // compress: no check, no end (its rows are kofer's, in compressed_test)
        std::string t = f.tool;
        ASSERT_EQ(shell(t + " -c < data > good.z").code, 0);
        std::string good = read_file("good.z");
        SourceStatus status;

        write_file("cut.z", good.substr(0, good.size() / 2));
        std::string out = decompress(f, "cut.z", status);
        EXPECT_EQ(status.end, SourceEnd::cut);
        EXPECT_EQ(data.compare(0, out.size(), out), 0);

        write_file("garbage.z", good + "garbage!");
        out = decompress(f, "garbage.z", status);
        EXPECT_EQ(status.end, SourceEnd::damaged);
        EXPECT_EQ(status.reason, "trailing garbage after the end of the data");
        EXPECT_TRUE(out == data);

        std::string flipped = good;
        flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x55);
        write_file("flipped.z", flipped);
        out = decompress(f, "flipped.z", status);
        EXPECT_EQ(status.end, SourceEnd::damaged);
        EXPECT_FALSE(status.reason.empty());
        // What came before the damage is as it was (gzip's check, at the member's end, may find
        // the damage only after bytes decoded from it).
        std::size_t sound = std::min(out.size(), data.size() / 4);
        EXPECT_EQ(data.compare(0, sound, out, 0, sound), 0);
    }
}

// A gzip member that ends inside its own trailer, after which ISA-L gives back bytes it read
// with an earlier step: they are taken from what the source keeps of its input.
TEST_F(CodecTest, BytesGivenBackAtAMembersEndComeFromTheKeptInput) {
    static const char member[] =
        "\x1f\x8b\x08\x00\xac\x4d\x2e\x6b\x00\x03\xed\xd6\x4d\x0e\x82\x30"
        "\x10\x05\xe0\x59\x7b\x8a\xde\xa0\x9d\xfe\x9e\x07\xd3\x05\x26\x26"
        "\x24\x88\x89\xc7\xb7\xb2\x94\x68\x75\x31\x34\xda\xf7\x6d\x4a\x80"
        "\x64\x26\x3c\x18\x9a\x35\x89\x33\x45\x0a\x61\x5d\x8b\xe7\x75\x3d"
        "\xe6\xe0\xd8\xc6\x60\x9d\x67\x32\x5c\xce\x30\x00\x00\x00\x00\x00"
        "\x73\x75\x62\x2f\x62\x61\x63\x6b\x2f\x00\x00\x6d\x74\x69\x6d\x65"
        "\x3d\x00\x28\x00\x00";
    write_file("odd.gz", std::string(member, sizeof member - 1));
    SourceStatus status;
    decompress(formats[0], "odd.gz", status);
    EXPECT_NE(status.end, SourceEnd::end);
    EXPECT_NE(status.end, SourceEnd::more);
    // As kofer reads it: the whole file in the first block.
    kt::RunResult r = kofer({"-tf", "odd.gz"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("kofer: gzip data is damaged: "), std::string::npos) << r.err;
}

// A library built without threads (as a static libzstd can be) refuses them: each format
// must compress on the threads asked, as its library answers.
TEST_F(CodecTest, EachFormatCompressesOnTheThreadsAsked) {
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        int handle = ::open(path("out.z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(handle, 0);
        CodecSinkHandle sink = codec_sink_start(f.format, handle, compression_default_level(f.format), 4);
        EXPECT_EQ(codec_sink_threads(*sink), serial(f.format) ? 1u : 4u);
        EXPECT_EQ(codec_sink_refusal(*sink), "");
        EXPECT_TRUE(codec_sink_finish(*sink));
        sink.reset();
        ::close(handle);
    }
}

// The stream depends on the data and the level alone: not on the count of threads, nor on
// how the data is handed over. Several pieces of each format, at its fastest level.
TEST_F(CodecTest, TheStreamIsTheSameWhateverTheThreads) {
    std::string data = sample(5 * 1024 * 1024 + 333, 7);
    for (const Format& f : formats) {
        SCOPED_TRACE(f.tool);
        CompressionLevels levels = compression_levels(f.format);
        int level = levels.lowest > levels.highest ? 0 : std::max(levels.lowest, 1);
        if (f.format == Compression::xz || f.format == Compression::lzip) level = 0;
        std::string first;
        for (unsigned threads : {1u, 2u, 15u, 64u}) {
            for (std::size_t step : {std::size_t(10240), std::size_t(1024 * 1024 + 7)}) {
                int handle = ::open(path("out.z").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(handle, 0);
                CodecSinkHandle sink = codec_sink_start(f.format, handle, level, threads);
                for (std::size_t at = 0; at < data.size(); at += step)
                    ASSERT_TRUE(codec_sink_write(*sink, data.data() + at, std::min(step, data.size() - at)));
                ASSERT_TRUE(codec_sink_finish(*sink));
                sink.reset();
                ::close(handle);
                std::string made = read_file("out.z");
                if (first.empty()) {
                    first = made;
                    SourceStatus status;
                    EXPECT_TRUE(decompress(f, "out.z", status) == data);
                    EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
                }
                EXPECT_TRUE(made == first) << threads << " threads, steps of " << step;
            }
        }
    }
}

// More threads than liblzma takes: its refusal is told, and the stream is read on one.
TEST_F(CodecTest, ADecoderRefusingThreadsReadsOnOne) {
    KT_REQUIRE_TOOL("xz");
    std::string data = sample(500000, 6);
    write_file("data", data);
    ASSERT_EQ(shell("xz -c < data > data.xz").code, 0);
    std::string bytes = read_file("data.xz");
    int handle = ::open(path("data.xz").c_str(), O_RDONLY);
    ASSERT_GE(handle, 0);
    CodecSourceHandle source = codec_source_start(Compression::xz, handle, {}, 100000);
    EXPECT_EQ(codec_source_refusal(*source),
              "xz decompression on one thread: the library refuses 100000 threads (unsupported options)");
    std::string out;
    char block[10240];
    while (std::size_t n = codec_source_read(*source, block, sizeof block)) out.append(block, n);
    EXPECT_EQ(codec_source_status(*source).end, SourceEnd::end);
    EXPECT_TRUE(out == data);
    source.reset();
    ::close(handle);
}

// bzip2 decoded on several cores gives what one thread gives, whatever made the stream: many
// blocks in one stream, one stream a block, many small blocks, false magics inside the blocks,
// blocks that decode to far more than they hold, empty streams, padding between streams.
TEST_F(CodecTest, Bzip2OnSeveralCoresDecodesAsOneThread) {
    KT_REQUIRE_TOOL("bzip2");
    const Format& bzip2 = formats[1];
    std::string text = sample(3 * 1024 * 1024 + 77, 8);
    struct Row {
        const char* name;
        std::string data;
        std::string command;  // makes data.bz2 from the file data
        std::string after = {};  // what data.bz2 holds after the data
    };
    const Row rows[] = {
        {"one stream", text, "bzip2 -9 < data > data.bz2"},
        {"small blocks", text, "bzip2 -1 < data > data.bz2"},
        {"false block magics", kt::spelling_bzip2_magic("b", 3000000), "bzip2 < data > data.bz2"},
        {"false end magics", kt::spelling_bzip2_magic("e", 3000000), "bzip2 < data > data.bz2"},
        {"two false magics a block", kt::spelling_bzip2_magic("bb", 3000000), "bzip2 < data > data.bz2"},
        {"a false end and false block magics a block", kt::spelling_bzip2_magic("ebb", 3000000),
         "bzip2 < data > data.bz2"},
        {"runs", std::string(30000000, '\0') + text.substr(0, 400000),
         "bzip2 < data > data.bz2"},
        {"streams, empty ones and padding", text,
         "(head -c 1000000 data | bzip2; bzip2 < /dev/null; tail -c +1000001 data | bzip2 -3; head -c 3000 /dev/zero;"
         " head -c 1000 data | bzip2) > data.bz2",
         text.substr(0, 1000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_file("data", row.data);
        ASSERT_EQ(shell(row.command).code, 0);
        for (bool pipe : {false, true}) {
            SourceStatus status;
            EXPECT_TRUE(decompress(bzip2, "data.bz2", status, pipe, 6) == row.data + row.after) << "pipe " << pipe;
            EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
        }
    }
    // The sink's own stream: one per block.
    compress(bzip2, "kofer.bz2", text, 4);
    SourceStatus status;
    EXPECT_TRUE(decompress(bzip2, "kofer.bz2", status, false, 6) == text);
    EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
}

// Damage read on several cores ends as it does on one: the same end, the same reason, and
// what came before it; also where the damage or the cut falls after a false magic.
TEST_F(CodecTest, Bzip2DamageOnSeveralCoresEndsAsOnOne) {
    KT_REQUIRE_TOOL("bzip2");
    const Format& bzip2 = formats[1];
    const std::pair<const char*, std::string> texts[] = {
        {"text", sample(3 * 1024 * 1024, 9)},
        {"false block magics", kt::spelling_bzip2_magic("b", 2500000)},
        {"false end magics", kt::spelling_bzip2_magic("e", 2500000)},
        {"a false end and false block magics", kt::spelling_bzip2_magic("ebb", 2500000)},
    };
    for (const auto& [kind, text] : texts) {
        write_file("data", text);
        ASSERT_EQ(shell("bzip2 < data > good.bz2").code, 0);
        std::string good = read_file("good.bz2");
        std::vector<std::pair<std::string, std::string>> rows;
        for (std::size_t cut : {good.size() / 3, good.size() / 2, good.size() - 12, good.size() - 3, good.size() - 1})
            rows.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
        // Just after the false magic of the second block's header (its presence map lies 121 bits
        // after the block's magic).
        std::uint64_t second = kt::bzip2_magics(good).at(1);
        rows.push_back({"cut in a block header", good.substr(0, std::size_t((second + 121 + 48) / 8 + 2))});
        std::string flipped = good;
        std::size_t flip = good.size() * 2 / 3;
        flipped[flip] = char(flipped[flip] ^ 0x10);
        rows.push_back({"a block damaged", flipped});
        // What the blocks before the damaged one hold: the stream cut at the last magic before
        // the damage (a false one inside the damaged block cuts it as well).
        std::uint64_t damaged_from = 0;
        for (std::uint64_t bit : kt::bzip2_magics(good))
            if (bit < flip * 8) damaged_from = bit;
        write_file("before.bz2", good.substr(0, std::size_t(damaged_from / 8)));
        SourceStatus before_status;
        std::size_t before_damage = decompress(bzip2, "before.bz2", before_status, false, 1).size();
        ASSERT_EQ(before_status.end, SourceEnd::cut);
        // The stream's CRC ends 0 to 7 bits before the last byte: a bit of its first byte.
        std::string wrong_crc = good;
        wrong_crc[good.size() - 5] = char(wrong_crc[good.size() - 5] ^ 0x01);
        rows.push_back({"the stream's CRC", wrong_crc});
        rows.push_back({"garbage after", good + "garbage!"});
        rows.push_back({"garbage after padding", good + std::string(700, '\0') + "BZh"});
        rows.push_back({"a stream begun", good + "BZh9"});
        for (const auto& [name, bytes] : rows) {
            SCOPED_TRACE(std::string(kind) + ", " + name);
            write_file("bad.bz2", bytes);
            SourceStatus one, several;
            std::string by_one = decompress(bzip2, "bad.bz2", one, false, 1);
            std::string by_several = decompress(bzip2, "bad.bz2", several, false, 6);
            EXPECT_NE(one.end, SourceEnd::end);
            EXPECT_EQ(several.end, one.end);
            EXPECT_EQ(several.reason, one.reason);
            // Up to a damaged block, the same; elsewhere all of it.
            std::size_t sound = name == "a block damaged" ? std::min({by_one.size(), by_several.size(), before_damage})
                                                          : by_one.size();
            EXPECT_EQ(by_several.compare(0, sound, by_one, 0, sound), 0);
            if (name != "a block damaged") {
                EXPECT_EQ(by_several.size(), by_one.size());
            }
            EXPECT_EQ(text.compare(0, std::min(sound, text.size()), by_one, 0, std::min(sound, text.size())), 0);
        }
    }
}

// lzip decoded on several cores gives what one thread gives, whoever made the stream: one
// member (the lzip tool), members of plzip and of kofer, empty members and padding; and when
// it is cut, damaged or followed by what is no member, it ends as on one thread.
TEST_F(CodecTest, LzipOnSeveralCoresDecodesAsOneThread) {
    KT_REQUIRE_TOOL("lzip");
    KT_REQUIRE_TOOL("plzip");
    const Format& lzip = formats[5];
    ASSERT_EQ(lzip.format, Compression::lzip);
    std::string text = sample(6 * 1024 * 1024 + 77, 10);
    write_file("data", text);
    // kofer's own: a member a MiB at level 1.
    int handle = ::open(path("kofer.lz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(handle, 0);
    CodecSinkHandle sink = codec_sink_start(Compression::lzip, handle, 1, 4);
    ASSERT_TRUE(codec_sink_write(*sink, text.data(), text.size()));
    ASSERT_TRUE(codec_sink_finish(*sink));
    sink.reset();
    ::close(handle);
    const std::pair<const char*, const char*> makers[] = {
        {"one member", "lzip -n 1 -c < data > data.lz"},
        {"plzip's members", "plzip -B 1MiB -n 3 -c < data > data.lz"},
        {"kofer's members", "cp kofer.lz data.lz"},
        {"members, empty ones and padding",
         "(head -c 1000000 data | lzip -c; lzip -c < /dev/null; tail -c +1000001 data | lzip -0 -c; head -c 3000 /dev/zero)"
         " > data.lz"},
    };
    for (const auto& [name, command] : makers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(shell(command).code, 0);
        for (bool pipe : {false, true}) {
            SourceStatus status;
            EXPECT_TRUE(decompress(lzip, "data.lz", status, pipe, 6) == text) << "pipe " << pipe;
            EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
        }
    }
    std::string good = read_file("kofer.lz");
    std::vector<std::pair<std::string, std::string>> rows = harmed(good);
    // The second member's start, and its trailer's member size (its last 8 bytes) made wrong.
    std::size_t second = good.find("LZIP\x01", 6);
    ASSERT_NE(second, std::string::npos);
    std::string sized = good;
    sized[second - 8] = char(sized[second - 8] ^ 0x01);
    rows.push_back({"a member's size wrong", sized});
    rows.push_back({"garbage after padding", good + std::string(700, '\0') + "LZIP"});
    rows.push_back({"a member begun", good + "LZIP\x01"});
    // Many small members (of repeated lines, a KiB each), the first damaged: the ring of pieces
    // fills before the first is handed on, and the one-thread read then begins at that first
    // member, not after the ring (which once gave the last members as a sound end).
    std::string lines;
    for (int i = 0; lines.size() < 2500000; ++i) lines += "line " + std::to_string(i % 977) + " of the text\n";
    write_file("lines", lines);
    ASSERT_EQ(shell("plzip -B 64KiB -n 2 -c < lines > small.lz").code, 0);
    std::string small = read_file("small.lz");
    small[300] = char(small[300] ^ 0x10);
    for (int i = 0; i < 5; ++i) rows.push_back({"the first member damaged, of many, " + std::to_string(i), small});
    ends_as_on_one(lzip, text, rows);
}

// lzop decoded on several cores, its blocks cut by their lengths, gives what one thread gives:
// the lzop tool's stream (blocks of 256 KiB), kofer's, streams one after the other and
// padding; and cut, damaged or followed by what is no stream, it ends as on one thread.
TEST_F(CodecTest, LzopOnSeveralCoresDecodesAsOneThread) {
    KT_REQUIRE_TOOL("lzop");
    const Format& lzop = formats[6];
    ASSERT_EQ(lzop.format, Compression::lzop);
    std::string text = sample(6 * 1024 * 1024 + 77, 11);
    write_file("data", text);
    compress(lzop, "kofer.lzo", text, 4);
    const std::pair<const char*, const char*> makers[] = {
        {"the tool's", "lzop -c < data > data.lzo"},
        {"the tool's at level 9, with CRC-32s", "lzop -9 --crc32 -c < data > data.lzo"},
        {"kofer's", "cp kofer.lzo data.lzo"},
        {"streams and padding",
         "(head -c 1000000 data | lzop -c; tail -c +1000001 data | lzop -1 -c; head -c 3000 /dev/zero) > data.lzo"},
    };
    for (const auto& [name, command] : makers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(shell(command).code, 0);
        for (bool pipe : {false, true}) {
            SourceStatus status;
            EXPECT_TRUE(decompress(lzop, "data.lzo", status, pipe, 6) == text) << "pipe " << pipe;
            EXPECT_EQ(status.end, SourceEnd::end) << status.reason;
        }
    }
    std::string good = read_file("kofer.lzo");
    std::vector<std::pair<std::string, std::string>> rows = harmed(good);
    // The third block's plain length (after the header of 38 bytes and two blocks) made too large.
    std::string lengths = good;
    std::size_t third = 38;
    for (int i = 0; i < 2; ++i) third += 16 + (std::uint8_t(good[third + 4]) << 24 | std::uint8_t(good[third + 5]) << 16 |
                                               std::uint8_t(good[third + 6]) << 8 | std::uint8_t(good[third + 7]));
    lengths[third] = '\x7f';
    rows.push_back({"a block's length wrong", lengths});
    rows.push_back({"a stream begun", good + "\x89LZO"});
    ends_as_on_one(lzop, text, rows);
}

// The threads running in this process.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A small bzip2 stream is decoded by the source's one thread, with no worker; a large one by
// workers.
TEST_F(CodecTest, Bzip2StartsWorkersOnlyForALargeStream) {
    KT_REQUIRE_TOOL("bzip2");
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "small");
        std::string text = sample(large ? 3000000 : 20000, 10);
        write_file("data", text);
        ASSERT_EQ(shell("bzip2 < data > data.bz2").code, 0);
        for (bool pipe : {false, true}) {
            std::string bytes = read_file("data.bz2");
            int handle;
            pid_t writer = -1;
            if (pipe) {
                int ends[2];
                ASSERT_EQ(::pipe(ends), 0);
                writer = ::fork();
                if (writer == 0) {
                    ::close(ends[0]);
                    for (std::size_t at = 0; at < bytes.size();) {
                        ssize_t n = ::write(ends[1], bytes.data() + at, bytes.size() - at);
                        if (n <= 0) ::_exit(1);
                        at += std::size_t(n);
                    }
                    ::_exit(0);
                }
                ::close(ends[1]);
                handle = ends[0];
            } else {
                handle = ::open(path("data.bz2").c_str(), O_RDONLY);
            }
            std::size_t before = thread_count(), during = 0;
            char head[4];
            ASSERT_EQ(::read(handle, head, 4), 4);
            CodecSourceHandle source = codec_source_start(Compression::bzip2, handle, head, 8);
            std::string out;
            char block[10240];
            while (std::size_t n = codec_source_read(*source, block, sizeof block)) {
                out.append(block, n);
                during = std::max(during, thread_count());
            }
            EXPECT_EQ(codec_source_status(*source).end, SourceEnd::end);
            EXPECT_TRUE(out == text);
            source.reset();
            ::close(handle);
            if (writer > 0) ::waitpid(writer, nullptr, 0);
            // The source's own thread, and for a large stream its workers.
            if (large)
                EXPECT_GT(during, before + 1) << "pipe " << pipe;
            else
                EXPECT_LE(during, before + 1) << "pipe " << pipe;
        }
    }
}

TEST(CodecMagic, KnownByTheirFirstBytes) {
    using std::string_view;
    auto of = [](string_view s) { return compression_of(std::span<const char>(s.data(), s.size())); };
    auto undecided = [](string_view s) { return compression_undecided(std::span<const char>(s.data(), s.size())); };
    EXPECT_EQ(of(string_view("\x1f\x8b\x08", 3)), Compression::gzip);
    EXPECT_EQ(of("BZh91AY"), Compression::bzip2);
    EXPECT_EQ(of("BZhx"), Compression::none);
    EXPECT_EQ(of(string_view("\xfd" "7zXZ\0\0", 7)), Compression::xz);
    EXPECT_EQ(of("\x28\xb5\x2f\xfd"), Compression::zstd);
    // A skippable frame, any of the sixteen, begins a zstd stream too.
    EXPECT_EQ(of("\x50\x2a\x4d\x18"), Compression::zstd);
    EXPECT_EQ(of("\x5f\x2a\x4d\x18"), Compression::zstd);
    EXPECT_EQ(of("\x60\x2a\x4d\x18"), Compression::none);
    EXPECT_EQ(of("ustar"), Compression::none);
    EXPECT_EQ(of("LZIP\x01\x0c"), Compression::lzip);
    EXPECT_EQ(of(string_view("\x89LZO\0\r\n\x1a\n\x10", 10)), Compression::lzop);
    EXPECT_EQ(of("\x04\x22\x4d\x18\x64"), Compression::lz4);
    // compress: its flags byte names 9 to 16 bits and no reserved bit.
    EXPECT_EQ(of("\x1f\x9d\x90"), Compression::compress);
    EXPECT_EQ(of("\x1f\x9d\x89"), Compression::compress);
    EXPECT_EQ(of("\x1f\x9d\x91"), Compression::none);
    EXPECT_EQ(of("\x1f\x9d\xb0"), Compression::none);
    // .lzma has no magic: 0x5d, a dictionary of 2^n or 2^n + 2^(n-1), a size unknown or small.
    EXPECT_EQ(of(string_view("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13)), Compression::lzma);
    EXPECT_EQ(of(string_view("\x5d\0\0\xc0\0\x10\0\0\0\0\0\0\0", 13)), Compression::lzma);
    EXPECT_EQ(of(string_view("\x5d\0\0\x90\0\xff\xff\xff\xff\xff\xff\xff\xff", 13)), Compression::none);
    EXPECT_EQ(of(string_view("\x5d\0\0\x80\0\0\0\0\0\0\x01\0\0", 13)), Compression::none);
    EXPECT_EQ(of(string_view("\x5e\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13)), Compression::none);
    EXPECT_TRUE(undecided(string_view("\x5d\0\0\x80", 4)));
    // After skippable frames, the frame that follows tells lz4 from zstd.
    EXPECT_EQ(of(string_view("\x50\x2a\x4d\x18\x02\0\0\0xy\x04\x22\x4d\x18", 14)), Compression::lz4);
    EXPECT_EQ(of(string_view("\x50\x2a\x4d\x18\x02\0\0\0xy\x28\xb5\x2f\xfd", 14)), Compression::zstd);
    EXPECT_EQ(compression_named("lz4"), Compression::lz4);
    EXPECT_EQ(compression_named("compress"), Compression::compress);
    EXPECT_EQ(compression_named("tar"), Compression::none);
    EXPECT_TRUE(undecided("\x5a\x2a"));
    EXPECT_FALSE(undecided("\x5a\x2b"));
    EXPECT_TRUE(undecided("\xfd" "7z"));
    EXPECT_TRUE(undecided("BZ"));
    EXPECT_FALSE(undecided("ab"));
    EXPECT_GE(codec_threads(), 1u);
}

}  // namespace
