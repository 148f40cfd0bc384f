// The listing: permission letters, and the long line with its type letter, owner
// texts, size or device numbers, date, name and link endings, and listing_width.
#include "inprocess.h"
#include "read/listing.h"

namespace {

using kt::Entry;

// The nine permission letters, and on a POSIX host the set-id and sticky bits as ls -l
// shows them: s where the execute bit is set too, S where it is not; t and T.
TEST(ModeString, ShowsTheNinePermissionBitsAndTheSetIdAndStickyBits) {
    struct Case {
        unsigned mode;
        const char* text;
    };
    // The inputs also carry bits beyond the twelve that have letters: 0100600 gives the same text
    // as 0600, and 0xFFFF the same as 07777. Each set-id bit alters its own triple only, so 02745
    // has S for the group while the owner keeps a plain x.
    const Case cases[] = {
        {0644, "rw-r--r--"}, {04755, "rwsr-xr-x"}, {0, "---------"},    {0777, "rwxrwxrwx"},
        {07777, "rwsrwsrwt"}, {0100600, "rw-------"}, {0421, "r---w---x"}, {0xFFFF, "rwsrwsrwt"},
        {04644, "rwSr--r--"}, {02755, "rwxr-sr-x"}, {02745, "rwxr-Sr-x"}, {01777, "rwxrwxrwt"},
        {01776, "rwxrwxrwT"}, {06000, "--S--S---"}, {07000, "--S--S--T"}, {04111, "--s--x--x"},
    };
    for (const Case& c : cases) {
        // Nine letters and the closing NUL, which EXPECT_STREQ needs to find the end of the text.
        char text[10];
        mode_string(c.mode, text);
        EXPECT_STREQ(text, c.text) << std::oct << c.mode;
    }
}

// Fixture for tests that compare whole output lines. Spacing counts as much as the words, so a
// change to the column rules shows up in nearly every expected text below.
class Listing : public kt::TempDirTest {
protected:
    // Packs the entries into a.tar, lists it with -tvf and returns the run's output, messages and
    // exit code. The extra arguments follow the archive name. The file stays in the test's
    // directory, so a test can list it again with other options.
    kt::RunResult list(const std::vector<Entry>& entries, std::vector<std::string> extra = {},
                       kt::RunOptions opts = {}) {
        write_file("a.tar", kt::archive_of(entries));
        std::vector<std::string> args{"-tvf", "a.tar"};
        args.insert(args.end(), extra.begin(), extra.end());
        return kofer(args, opts);
    }
};

// The stretch runs from the owner's first character to the size's last and starts at 12 columns.
// "0/0" and "1234" are padded to 12, "1000/1000 12345" needs 15, and the last line is then padded
// to 15 as well. Lines already printed keep their narrower form.
TEST_F(Listing, TheOwnerToSizeStretchGrowsWithTheWidestLineSoFar) {
    auto r = list({{.name = "small", .data = std::string(1234, 's')},
                   {.name = "wide", .data = std::string(12345, 'w'), .uid = 1000, .gid = 1000},
                   {.name = "after", .data = "1"}});
    EXPECT_EQ(r.out,
              "-rw-r--r-- 0/0     1234 Nov 05 00:53 1985 small\n"
              "-rw-r--r-- 1000/1000 12345 Nov 05 00:53 1985 wide\n"
              "-rw-r--r-- 0/0           1 Nov 05 00:53 1985 after\n");
    EXPECT_EQ(r.code, 0);
}

// Owner and group are settled separately: with the ustar magic a name that is present wins, and an
// empty one falls back to its number, as in "1000/staff". Without the magic the names are ignored
// even when they are given.
TEST_F(Listing, OwnerTextsAreUstarNamesOrNumbers) {
    Entry posix{.name = "posix", .uid = 12, .gid = 34, .ustar = true, .uname = "alice", .gname = "staff"};
    struct Case {
        Entry entry;
        std::string owner;  // the stretch from owner to size, size 0
    };
    const Case cases[] = {
        {{.name = "f", .ustar = true, .uname = "alice", .gname = "staff"}, "alice/staff 0"},
        {{.name = "f", .uid = 1000, .gid = 50, .ustar = true, .gname = "staff"}, "1000/staff 0"},
        // Numbers in full, as unsigned values.
        {{.name = "f", .uid = 65534, .gid = 65535}, "65534/65535 0"},
        {{.name = "f", .uid = 70000, .gid = 1}, "70000/1    0"},
        {{.name = "f", .uid = 4294967294, .gid = 4294967295}, "4294967294/4294967295 0"},
        {{.name = "f", .uid = 5, .gid = 6, .uname = "alice", .gname = "staff"}, "5/6        0"},  // no magic
        {{.name = "f", .ustar = true, .uname = std::string(32, 'u'), .gname = "g"}, std::string(32, 'u') + "/g 0"},
    };
    // Each case is an archive and a run of its own, so the width starts again at 12: "70000/1
    // 0" is padded to 12 although the case before it took 13.
    for (const Case& c : cases) {
        auto r = list({c.entry});
        EXPECT_EQ(r.out, "-rw-r--r-- " + c.owner + " Nov 05 00:53 1985 f\n");
    }
    // The POSIX magic "ustar\0" and version "00" holds the same names (on a POSIX host)
    // and a device entry's numbers, as kofer's own --format=ustar and pax write them; the
    // device line keeps the width the wider line before it set.
    std::string record = kt::header_record(posix);
    // Magic and version are the eight bytes from offset 257. The literal is split because "\000"
    // would be read as a single NUL, and the length is passed because the text contains a NUL.
    record.replace(257, 8, std::string("ustar\0" "00", 8));
    // The header checksum covers the bytes just changed, so sealing has to come after the edit.
    kt::seal(record);
    // With no ids or names given, its owner is 0/0. "alice/staff 0" has set the width to 13, so
    // six blanks separate "0/0" from "4, 5".
    Entry device{.name = "dev", .type = '3', .ustar = true, .devmajor = 4, .devminor = 5};
    std::string device_record = kt::header_record(device);
    device_record.replace(257, 8, std::string("ustar\0" "00", 8));
    kt::seal(device_record);
    write_file("p.tar", kt::pad_to_blocks(record + device_record));
    EXPECT_EQ(kofer({"-tvf", "p.tar"}).out, "-rw-r--r-- alice/staff 0 Nov 05 00:53 1985 posix\n"
                                            "crw-r--r-- 0/0      4, 5 Nov 05 00:53 1985 dev\n");
    // A uid field of blanks does not decode.
    record = kt::header_record({.name = "blank"});
    // Eight blanks for the eight bytes of the field, so that the fields after it keep their
    // offsets. The owner is then listed as -1, while the group still reads 0.
    record.replace(108, 8, "        ");
    kt::seal(record);
    write_file("b.tar", kt::pad_to_blocks(record));
    EXPECT_EQ(kofer({"-tvf", "b.tar"}).out, "-rw-r--r-- -1/0       0 Nov 05 00:53 1985 blank\n");
}

// The pair "major, minor" is padded as one text, just as a size is. "root/tty 4, 64" takes 14
// columns and the later lines fit that width exactly. The entry without the ustar magic lists 0, 0
// whatever numbers it was given.
TEST_F(Listing, DevicesShowTheirNumbersInPlaceOfTheSize) {
    auto r = list({{.name = "tty", .type = '3', .mode = 0620, .ustar = true, .uname = "root", .gname = "tty",
                    .devmajor = 4, .devminor = 64},
                   {.name = "sda", .type = '4', .mode = 0660, .ustar = true, .uname = "root", .gname = "disk",
                    .devmajor = 8, .devminor = 1},
                   {.name = "old", .type = '3', .devmajor = 4, .devminor = 64},
                   // Numbers above a byte, as today's disks and terminals have, shown whole.
                   {.name = "nvme", .type = '4', .mode = 0660, .ustar = true, .devmajor = 259, .devminor = 70000},
                   {.name = "pts", .type = '3', .mode = 0620, .ustar = true, .devmajor = 136, .devminor = 300}});
    EXPECT_EQ(r.out,
              "crw--w---- root/tty 4, 64 Nov 05 00:53 1985 tty\n"
              "brw-rw---- root/disk 8, 1 Nov 05 00:53 1985 sda\n"
              "crw-r--r-- 0/0       0, 0 Nov 05 00:53 1985 old\n"
              "brw-rw---- 0/0 259, 70000 Nov 05 00:53 1985 nvme\n"
              "crw--w---- 0/0   136, 300 Nov 05 00:53 1985 pts\n");
}

// A trailing slash makes a directory of types NUL, '0' and '1', and such a link still shows its
// target. A hard link has the letter '-' and is told apart by its ending alone.
TEST_F(Listing, TypeLettersAndLineEndings) {
    // A target of 100 characters fills the header's link field to its last byte, leaving no room
    // for a closing NUL, so the reader must stop at the field's end.
    const std::string long_target(100, 't');
    // The hard link's size field says 99, yet it is listed with size 0 and the next header is
    // found straight after it.
    auto r = list({{.name = "nul", .type = '\0'},
                   {.name = "zero", .type = '0'},
                   {.name = "hard", .type = '1', .linkname = "zero", .size_field = 99},
                   {.name = "sym", .type = '2', .linkname = "../elsewhere"},
                   {.name = "chr", .type = '3'},
                   {.name = "blk", .type = '4'},
                   {.name = "dir/", .type = '5', .mode = 0755},
                   {.name = "fifo", .type = '6'},
                   {.name = "contig", .type = '7'},
                   {.name = "odd", .type = 'V'},
                   {.name = "olddir/", .type = '\0'},
                   {.name = "zerodir/", .type = '0'},
                   {.name = "linkdir/", .type = '1', .linkname = "dir/"},
                   {.name = "far", .type = '1', .linkname = long_target}});
    EXPECT_EQ(r.out,
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 nul\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 zero\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 hard link to zero\n"
              "lrw-r--r-- 0/0        0 Nov 05 00:53 1985 sym -> ../elsewhere\n"
              "crw-r--r-- 0/0     0, 0 Nov 05 00:53 1985 chr\n"
              "brw-r--r-- 0/0     0, 0 Nov 05 00:53 1985 blk\n"
              "drwxr-xr-x 0/0        0 Nov 05 00:53 1985 dir/\n"
              "frw-r--r-- 0/0        0 Nov 05 00:53 1985 fifo\n"
              "=rw-r--r-- 0/0        0 Nov 05 00:53 1985 contig\n"
              "Vrw-r--r-- 0/0        0 Nov 05 00:53 1985 odd--Volume Header--\n"
              "drw-r--r-- 0/0        0 Nov 05 00:53 1985 olddir/\n"
              "drw-r--r-- 0/0        0 Nov 05 00:53 1985 zerodir/\n"
              "drw-r--r-- 0/0        0 Nov 05 00:53 1985 linkdir/ link to dir/\n"
              "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 far link to " + long_target + "\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n") << "unknown types are no failure";
    EXPECT_EQ(r.code, 0);
    // The short listing prints bare names, without link targets or the volume header ending, and
    // the argument "dir" selects the entry stored as "dir/".
    auto short_lines = kofer({"-tf", "a.tar", "hard", "sym", "dir", "odd"});
    EXPECT_EQ(short_lines.out, "hard\nsym\ndir/\nodd\n");
}

TEST_F(Listing, DatesAreLocalTimeWithAZeroPaddedDay) {
    const std::vector<Entry> entries{{.name = "jan", .mtime = 978696245},  // 2001-01-05 12:04:05 UTC
                                     {.name = "epoch", .mtime = 0}};
    // Default options leave the run in UTC, which the expected times rely on.
    kt::RunOptions utc;
    auto r = list(entries, {}, utc);
    EXPECT_EQ(r.out,
              "-rw-r--r-- 0/0        0 Jan 05 12:04 2001 jan\n"
              "-rw-r--r-- 0/0        0 Jan 01 00:00 1970 epoch\n");
    kt::RunOptions west;
    // A POSIX zone five hours west of UTC: 12:04 becomes 07:04, and the epoch falls back into the
    // last evening of 1969.
    west.env["TZ"] = "EST5";
    r = list(entries, {}, west);
    EXPECT_EQ(r.out,
              "-rw-r--r-- 0/0        0 Jan 05 07:04 2001 jan\n"
              "-rw-r--r-- 0/0        0 Dec 31 19:00 1969 epoch\n");
}

// A year of more than four digits is shown whole, and a time beyond what the calendar
// can tell as its number of seconds, as GNU tar shows it; a pax time with a fraction is
// listed by the second before it.
TEST_F(Listing, FarTimesAreShownWhole) {
    // A pax extended header (type 'x') applies to the entry after it, so each one must stand
    // directly before its file. It gets no line of its own: the eight entries below make five
    // lines.
    auto pax_time = [](const std::string& value) {
        return Entry{.name = "PaxHeaders/t", .data = kt::pax_record("mtime", value), .type = 'x'};
    };
    // The shift is done in 64 bits because 1 << 40 does not fit an int. The fraction -1.5 falls
    // within the last two seconds before the epoch, hence 23:59 in 1969.
    std::vector<Entry> entries{{.name = "far", .mtime = std::int64_t(1) << 40},
                               {.name = "before", .mtime = -(std::int64_t(1) << 40)},
                               pax_time("67768036191676800"), {.name = "beyond"},
                               pax_time("4611686018427387904"), {.name = "nineteen"},
                               pax_time("-1.5"), {.name = "fraction"}};
    auto r = list(entries);
    EXPECT_EQ(r.out,
              "-rw-r--r-- 0/0        0 Feb 20 00:36 36812 far\n"
              "-rw-r--r-- 0/0        0 Nov 12 23:23 -32873 before\n"
              "-rw-r--r-- 0/0        0 67768036191676800 beyond\n"
              "-rw-r--r-- 0/0        0 4611686018427387904 nineteen\n"
              "-rw-r--r-- 0/0        0 Dec 31 23:59 1969 fraction\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Listing, AMalformedSizeMakesADamagedHeader) {
    std::string record = kt::header_record({.name = "bad"});
    // The text is exactly as long as the twelve-byte size field. Sealing afterwards keeps the
    // checksum right, so the size alone makes the header unusable.
    record.replace(124, 12, "twelve bytes");
    kt::seal(record);
    write_file("a.tar", kt::pad_to_blocks(record + kt::entry_records({.name = "next"})));
    auto r = kofer({"-tvf", "a.tar"});
    // The damaged entry gets no line, reading resumes at the next header, and the exit code still
    // reports the damage.
    EXPECT_EQ(r.out, "-rw-r--r-- 0/0        0 Nov 05 00:53 1985 next\n");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer: Skipping to next file header...\n");
    EXPECT_EQ(r.code, 4);
}

TEST_F(Listing, UnderDashDEachLineStartsWithItsHeaderRecord) {
    // Records are 512 bytes: the header of a is record 0, its 600 bytes of data fill records 1 and
    // 2, so the header of b is record 3.
    auto r = list({{.name = "a", .data = std::string(600, 'a')}, {.name = "b"}}, {"-D"});
    EXPECT_EQ(r.out,
              "rec 0:       -rw-r--r-- 0/0      600 Nov 05 00:53 1985 a\n"
              "rec 3:       -rw-r--r-- 0/0        0 Nov 05 00:53 1985 b\n");
}

}  // namespace
