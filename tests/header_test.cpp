// Header records in memory: the octal forms, the checksum, sealing, fetching's four
// results and decoding of old and "ustar  " headers.
#include <cstring>

#include "archive/buffer.h"
#include "archive/header.h"
#include "cli/options.h"
#include "inprocess.h"

namespace {

using kt::Entry;

// The width counts one byte more than is written: a case of width 8 expects seven bytes, six octal
// digits right-aligned and a blank. The eighth byte belongs to the caller.
struct EncodeCase {
    std::int64_t value;
    int width;
    std::string digits;  // bytes 0 to width - 2
};

// A value with too many digits loses its high ones without an error: 012345670 in width 8 leaves
// "345670 ". A caller that must not store a wrong number has to check the range first, or use
// number_encode, which changes form instead.
TEST(OctalEncode, WritesRightAlignedDigitsAndABlankButNeverTheLastByte) {
    const EncodeCase cases[] = {
        {0644, 8, "   644 "},
        {0, 8, "     0 "},
        {0, 13, "          0 "},
        {8, 13, "         10 "},
        {012345670, 8, "345670 "},      // too many digits: the lowest ones, silently
        {-1, 8, "777777 "},             // a negative value keeps its two's complement digits
        {-2, 13, "77777777776 "},
        {5, 3, "5 "},
        {011, 3, "1 "},
        {077777777777, 13, "77777777777 "},  // the largest size the long form holds
        {0100000000000, 13, "00000000000 "},
        {std::int64_t(1) << 32, 13, "40000000000 "},  // beyond 32 bits on the POSIX host
    };
    for (const EncodeCase& c : cases) {
        // The field starts as all X, so a byte that octal_encode leaves alone still shows as X
        // afterwards.
        std::string field(std::size_t(c.width), 'X');
        octal_encode(c.value, c.width, field.data());
        EXPECT_EQ(field.substr(0, std::size_t(c.width) - 1), c.digits) << c.value << " width " << c.width;
        EXPECT_EQ(field.back(), 'X') << "byte width - 1 is never written: " << c.value;
    }
}

// A value of -1 means that the field is rejected; the octal text itself has no way to give a
// negative number. A field may be one character shorter than its width, since the string's own
// closing NUL is then the last byte read.
struct DecodeCase {
    std::string field;
    int width;
    std::int64_t value;
};

// Creation's numbers: the old form while it holds the value (the bytes of old headers
// exactly), then one digit more where an 8-byte field has room, then base-256, which
// every common reader takes, for large and negative values. Each reads back.
TEST(NumberEncode, TakesTheFirstFormThatHoldsTheValue) {
    // Here the width is the whole field, 8 or 12 bytes, unlike the one octal_encode takes.
    // old_form is the expected return value of number_encode: true for the blank-padded octal
    // form, false for the seven-digit and base-256 forms. The limit for seven digits is 2097151
    // (07777777); 2097152 becomes 0x80 and then the big-endian bytes of 0x200000.
    struct Case {
        std::int64_t value;
        std::size_t width;
        std::string bytes;
        bool old_form;
    } cases[] = {
        {0644, 8, std::string("   644 \0", 8), true},
        {0777777, 8, std::string("777777 \0", 8), true},
        {01000000, 8, std::string("1000000\0", 8), false},  // uid 262144: once cut to 000000
        {2097151, 8, std::string("7777777\0", 8), false},
        {2097152, 8, std::string("\x80\0\0\0\0\x20\0\0", 8), false},
        {4294967294, 8, std::string("\x80\0\0\0\xff\xff\xff\xfe", 8), false},
        {0, 12, "          0 ", true},
        {077777777777, 12, "77777777777 ", true},
        {std::int64_t(1) << 33, 12, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), false},
        {-1, 12, std::string(12, '\xff'), false},
        {-100000, 12, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\x79\x60", 12), false},
    };
    for (const Case& c : cases) {
        // One buffer serves both widths, and only the first width bytes are compared. It is
        // cleared for each case, so nothing from the case before can show through.
        char field[12];
        std::memset(field, 0, sizeof field);
        EXPECT_EQ(number_encode(c.value, c.width, field), c.old_form) << c.value;
        EXPECT_EQ(std::string(field, c.width), c.bytes) << c.value;
        // number_decode reports success by its return value and gives the number through its last
        // argument, so -1 can be a real value here, which octal_decode could not tell from an
        // error.
        std::int64_t back = 0;
        EXPECT_TRUE(number_decode(field, c.width, back)) << c.value;
        EXPECT_EQ(back, c.value);
    }
}

// The rules the cases pin down: leading blanks are skipped, a blank or a NUL ends the number, and
// any other character makes the whole field -1. A field of blanks is malformed, but one that
// starts with NUL is 0. Running out of width also ends a number, so no terminator is needed.
TEST(OctalDecode, ReadsOctalTextAndRejectsMalformedFields) {
    using namespace std::string_literals;
    const DecodeCase cases[] = {
        {"        ", 8, -1},             // blanks only
        {"\0\0\0\0\0\0\0\0"s, 8, 0},     // all zero
        {"644\n    ", 8, 420},
        {"  644x  ", 8, -1},
        {"0000644\0"s, 8, 420},
        {"   644 \0"s, 8, 420},
        {"\t\n\v\f\r 7\0"s, 8, 7},        // the six blank characters
        {"       7", 8, 7},
        {"12345670", 8, 012345670},      // digits to the end of the width
        {"  12  34", 8, 012},            // a blank ends the number
        {"\0" "1234567"s, 8, 0},         // a leading NUL reads as 0
        {"8       ", 8, -1},
        {"0x10    ", 8, -1},
        {"\x80\0\0\0\0\0\0\x01"s, 8, -1},  // a base-256 field is not octal
        {"\xa0" "644   "s, 8, -1},        // bytes above 0x7F are never blanks
        {"00000000644 ", 13, 420},
        {"7777777777777", 13, 07777777777777},  // a full 12-byte field runs into the next byte
        {"777777777777\0"s, 13, 0777777777777},
        {"377777777777 ", 13, 0377777777777},    // beyond 32 bits, held whole
    };
    for (const DecodeCase& c : cases)
        EXPECT_EQ(octal_decode(c.width, c.field.data()), c.value) << '"' << c.field << '"';
}

// The tests patch this record at fixed header offsets: name at 0, mode at 100, size at 124, time
// at 136, checksum at 148 and type at 156.
std::string zero_record() { return std::string(512, '\0'); }

// The eight checksum bytes count as blanks whatever they hold, so an empty header sums to 8 * 32 =
// 256. The last case fills the 100 bytes of the name and the 167 from the prefix to the record's
// end with 0xFF; each must add 255, where a signed byte would add -1.
TEST(HeaderChecksum, SumsUnsignedBytesWithTheChecksumFieldAsBlanks) {
    HeaderRecord header{};
    EXPECT_EQ(header_checksum(header), 256);
    std::memcpy(header.chksum, "garbage!", 8);
    EXPECT_EQ(header_checksum(header), 256);
    header.name[0] = 'a';
    EXPECT_EQ(header_checksum(header), 256 + 'a');
    std::memset(header.name, 0xFF, sizeof header.name);
    std::memset(header.prefix, 0xFF, sizeof header.prefix);
    std::memset(header.unused, 0xFF, sizeof header.unused);
    EXPECT_EQ(header_checksum(header), 256 + 255 * (100 + 167));
}

// The tests share the one archive() of the base fixture, so each open must be matched by
// close_archive() before the next. seal_through_buffer finishes the written file but leaves that
// last call to its caller.
class HeaderRecords : public kt::InProcessTest {
protected:
    // Seals a header whose bytes are given, through the writing side of the buffer,
    // and gives the sealed record.
    std::string seal_through_buffer(const std::string& bytes) {
        open_for_writing("out.tar", 2);
        char* record = record_next(archive());
        std::memcpy(record, bytes.data(), 512);
        header_seal(archive(), reinterpret_cast<HeaderRecord*>(record));
        // header_seal also hands the record over to the buffer, so the next record_next moves on
        // by 512 bytes. A caller must have filled in every field before sealing.
        EXPECT_EQ(record_next(archive()), record + 512) << "the next record follows the sealed header";
        // The bytes are copied while the record still lies in the buffer, before the archive is
        // finished and closed.
        std::string sealed(record, 512);
        archive_write_end(archive());
        archive_close(archive());
        return sealed;
    }
};

// The sum is written in octal, padded with blanks to six digits. For "zzz." it is 3 * 122 + 46 +
// 256 = 668, which is 01234. The last case is 18 * 255 + 239 + 256 = 5085, or 011735, and comes
// out so only with unsigned bytes.
TEST_F(HeaderRecords, SealStoresTheChecksumAsSixDigitsANulAndABlank) {
    struct Case {
        std::string fill;  // written at the start of an otherwise zero record
        std::string chksum;
    };
    const Case cases[] = {
        {"", std::string("   400\0 ", 8)},
        {"zzz.", std::string("  1234\0 ", 8)},                                   // 668
        {std::string(18, '\xff') + "\xef", std::string(" 11735\0 ", 8)},          // 5085, unsigned bytes
    };
    for (const Case& c : cases) {
        std::string bytes = zero_record();
        bytes.replace(0, c.fill.size(), c.fill);
        std::string sealed = seal_through_buffer(bytes);
        EXPECT_EQ(sealed.substr(148, 8), c.chksum);
        // Sealing may change only bytes 148 to 155; the parts before and after must come back as
        // they went in.
        EXPECT_EQ(sealed.substr(0, 148), bytes.substr(0, 148));
        EXPECT_EQ(sealed.substr(156), bytes.substr(156));
        close_archive();
    }
}

// The string must hold at least a whole header. The result is a copy, so the string may be a
// temporary.
HeaderRecord as_header(const std::string& bytes) {
    HeaderRecord header;
    std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

TEST_F(HeaderRecords, ASealedHeaderFetchesAsValidWhateverBytesItsNameHolds) {
    std::string bytes = zero_record();
    // These bytes run from 0x80 to 0xE2, so signed and unsigned sums differ widely. The hundredth
    // byte of the name stays NUL and ends it.
    for (int i = 0; i < 99; ++i) bytes[std::size_t(i)] = char(0x80 + i);
    bytes.replace(124, 12, "00000001750 ");  // 1000 bytes
    seal_through_buffer(bytes);
    close_archive();
    use_archive(path("out.tar").string());
    open_archive(2, true);
    HeaderRecord* header = nullptr;
    ASSERT_EQ(header_fetch(archive(), header), Fetched::valid);
    ::Entry entry;
    // Mode, owner and time are still NULs here, which read as 0, so the decoding succeeds with the
    // size alone filled in.
    ASSERT_TRUE(header_decode(*header, entry));
    EXPECT_EQ(entry.size, 1000);
}

struct FetchCase {
    const char* what;
    std::string record;
    Fetched result;
};

// The checksum field stays zero, while the true sum is at least 256, so a record made here can
// never match its checksum.
std::string with_byte(std::size_t offset, char value) {
    std::string r = zero_record();
    r[offset] = value;
    return r;
}

// The field must be exactly 8 bytes, or everything behind it would shift. Fields with a NUL inside
// are therefore built with an explicit length.
std::string with_chksum(std::string record, const std::string& field) {
    record.replace(148, 8, field);
    return record;
}

// A header whose checksum was summed over signed bytes, as some old tars did.
std::string signed_checksum_header() {
    // The byte 0xE9 counts as 233 unsigned and as -23 signed, so the two sums differ by 256 and
    // the header is valid only if the signed sum is accepted too.
    std::string r = kt::header_record({.name = "caf\xe9"});
    kt::seal_signed(r);
    return r;
}

// The checksum is tried first: an empty record that stores 400 is a valid header, not a zero
// record. If it does not match, the record is zero when all bytes outside the checksum field are
// zero, and damaged otherwise. The cases at 147 and 156 touch that field on either side, and 511
// is the record's last byte.
TEST_F(HeaderRecords, FetchGivesValidZeroRecordDamagedOrEnd) {
    const FetchCase cases[] = {
        {"valid header", kt::header_record({.name = "a", .data = "xyz"}), Fetched::valid},
        {"zero record", zero_record(), Fetched::zero},
        {"zero record with a stray checksum", with_chksum(zero_record(), std::string(" 12345\0 ", 8)), Fetched::zero},
        {"zero record whose checksum does not decode", with_chksum(zero_record(), "abcdefgh"), Fetched::zero},
        {"zero but the checksum 400: a valid empty header", with_chksum(zero_record(), std::string("   400\0 ", 8)), Fetched::valid},
        {"one byte in name", with_byte(0, 'a'), Fetched::damaged},
        {"one byte before chksum", with_byte(147, '1'), Fetched::damaged},
        {"one byte in typeflag", with_byte(156, '5'), Fetched::damaged},
        {"one byte in the last position", with_byte(511, '\x01'), Fetched::damaged},
        {"checksum summed over signed bytes, as old writers did", signed_checksum_header(), Fetched::valid},
        {"valid header with a checksum that does not decode",
         with_chksum(kt::header_record({.name = "a"}), "12x45   "), Fetched::damaged},
    };
    for (const FetchCase& c : cases) {
        open_for_reading(c.record + zero_record());
        HeaderRecord* header = nullptr;
        EXPECT_EQ(header_fetch(archive(), header), c.result) << c.what;
        // Fetching only looks at the record: record_next still gives the same one, so the caller
        // has to release it.
        EXPECT_EQ(reinterpret_cast<char*>(header), record_next(archive())) << "not released: " << c.what;
        close_archive();
    }
}

TEST_F(HeaderRecords, FetchAtTheEndOfTheArchiveGivesMinusOneAndNoHeader) {
    open_for_reading(kt::header_record({.name = "a"}));
    HeaderRecord* header = nullptr;
    ASSERT_EQ(header_fetch(archive(), header), Fetched::valid);
    // Without this release the second fetch would find the same header again. The archive is a
    // single record with no zero records after it, so the next fetch meets the end of the file.
    record_release(archive(), reinterpret_cast<char*>(header));
    EXPECT_EQ(header_fetch(archive(), header), Fetched::end);
    EXPECT_EQ(header, nullptr);
}

TEST_F(HeaderRecords, DecodeSetsTheDataSize) {
    struct Case {
        // Entry is the harness's description from which a header is built; ::Entry, used below, is
        // the program's decoded form.
        Entry entry;
        std::int64_t size;
    };
    const Case cases[] = {
        {{.name = "f", .data = std::string(513, 'x')}, 513},
        {{.name = "link", .type = '1', .linkname = "f", .size_field = 321}, 0},  // a link carries no data
        {{.name = "sym", .type = '2', .linkname = "f", .size_field = 321}, 321},
        // Nor do device nodes and directories, old-style ones too: a size field there is
        // the writer's, with no data after it. A '0' entry named so keeps its size.
        {{.name = "dir/", .type = '5', .size_field = 1}, 0},
        {{.name = "v7dir/", .type = '\0', .size_field = 1}, 0},
        {{.name = "cdev", .type = '3', .size_field = 1}, 0},
        {{.name = "bdev", .type = '4', .size_field = 1}, 0},
        {{.name = "file/", .type = '0', .size_field = 12}, 12},
        {{.name = "v7file", .type = '\0', .size_field = 12}, 12},
        {{.name = "big", .size_field = 077777777777}, 077777777777},  // beyond 32 bits
    };
    for (const Case& c : cases) {
        HeaderRecord header = as_header(kt::header_record(c.entry));
        ::Entry entry;
        ASSERT_TRUE(header_decode(header, entry)) << c.entry.name;
        // The size is settled in two steps, decoding and then this rule. A hard link storing 321
        // ends with 0, but a symbolic link keeps its 321, and data of that size would be expected
        // after it.
        if (entry_carries_no_data(entry)) entry.size = 0;
        EXPECT_EQ(entry.size, c.size) << c.entry.name;
    }
}

// An invalid number in the size, mode or time makes header_decode fail as a whole, and so does a
// negative size; a negative time is allowed. The expected size and mtime count only in valid rows.
TEST(HeaderDecode, NumbersAreReadWithinTheirFieldInOctalOrBase256) {
    struct Case {
        const char* what;
        std::size_t offset, width;
        std::string field;
        bool valid;
        std::int64_t size, mtime;
    };
    // The 2 stands above four lower bytes, so the value is 2 * 2^32 = 8589934592.
    const std::string b256_8g = std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);  // 8 GiB
    const std::string b256_minus = std::string(12, '\xff');                      // -1
    const Case cases[] = {
        {"twelve digits, no terminator", 124, 12, "000000001750", true, 1000, 500000000},
        {"base-256 size of 8 GiB", 124, 12, b256_8g, true, std::int64_t(8) << 30, 500000000},
        {"base-256 time before 1970", 136, 12, b256_minus, true, 0, -1},
        {"a size that is no number", 124, 12, "12x         ", false, 0, 0},
        {"a size of blanks", 124, 12, std::string(12, ' '), false, 0, 0},
        {"a negative base-256 size", 124, 12, b256_minus, false, 0, 0},
        {"a mode that is no number", 100, 8, "rw-r--r-", false, 0, 0},
        {"a time that is no number", 136, 12, "yesterday   ", false, 0, 0},
        {"base-256 beyond 64 bits", 124, 12, std::string("\x80\x01", 2) + std::string(10, '\0'), false, 0, 0},
    };
    for (const Case& c : cases) {
        std::string bytes = kt::header_record({.name = "f"});
        // The field is followed by the next one's first byte, which must not be read.
        bytes.replace(c.offset, c.width, c.field);
        // A digit right behind the size shows a read past its end: "000000001750" would become
        // 017507, which is 8007 instead of 1000.
        if (c.offset == 124) bytes[136] = '7';
        // The patched record is not sealed again, because header_decode does not compare the
        // checksum; header_fetch does that.
        HeaderRecord header = as_header(bytes);
        ::Entry entry;
        EXPECT_EQ(header_decode(header, entry), c.valid) << c.what;
        if (!c.valid) continue;
        EXPECT_EQ(entry.size, c.size) << c.what;
        // The time is compared only in rows that set it, as the size rows have overwritten its
        // first byte.
        if (c.offset == 136) {
            EXPECT_EQ(entry.mtime, c.mtime) << c.what;
        }
    }
}

// The base-256 owner replaces the 65534 written first: 0x40 in the third byte from the end gives
// 4194304, too large for seven octal digits. The group, 70000, is past 16 bits and must not be
// cut.
TEST(HeaderDecode, OwnerNumbersAreReadInFullAndInBase256) {
    std::string bytes = kt::header_record({.name = "f", .uid = 65534, .gid = 70000});
    bytes.replace(108, 8, std::string("\x80\0\0\0\0\x40\0\0", 8));  // 0x400000 = 4194304
    HeaderRecord header = as_header(bytes);
    ::Entry entry;
    ASSERT_TRUE(header_decode(header, entry));
    EXPECT_EQ(entry.uid, 4194304);
    EXPECT_EQ(entry.gid, 70000);
}

// Both fields are full and have no NUL, so each must be read by its width; joined they make 155 +
// 1 + 100 = 256 characters. With the other two magics the same prefix bytes must be ignored.
TEST(HeaderDecode, APosixUstarNameIsPrefixSlashName) {
    std::string prefix(155, 'p'), name(100, 'n');
    std::string bytes = kt::header_record({.name = "x"});
    bytes.replace(0, 100, name);
    bytes.replace(345, 155, prefix);
    for (auto [magic, expected] : {std::pair{std::string("ustar\0" "00", 8), prefix + "/" + name},
                                   std::pair{std::string("ustar  \0", 8), name},
                                   std::pair{std::string(8, '\0'), name}}) {
        // Magic and version are replaced together as 8 bytes. The first literal is split after its
        // NUL, since "\000" in one piece would be read as a single character.
        bytes.replace(257, 8, magic);
        HeaderRecord header = as_header(bytes);
        ::Entry entry;
        ASSERT_TRUE(header_decode(header, entry));
        EXPECT_EQ(entry.name, expected) << "magic " << magic.substr(0, 5);
    }
}

TEST(HeaderDecode, UstarDeviceNumbersAreMajorInTheLowByteMinorInTheHigh) {
    HeaderRecord header = as_header(kt::header_record(
        {.name = "tty", .type = '3', .mode = 0620, .uid = 7, .ustar = true, .devmajor = 4, .devminor = 64}));
    ::Entry entry;
    ASSERT_TRUE(header_decode(header, entry));
    EXPECT_TRUE(entry.is_ustar);
    EXPECT_EQ(entry.devmajor, 4);
    EXPECT_EQ(entry.devminor, 64);
    EXPECT_EQ(entry.mode, 0620u);
    // The time was not given for this entry, so this is the harness's default coming back through
    // the header.
    EXPECT_EQ(entry.mtime, 500000000);
}

}  // namespace
