// Names as they are printed: control characters from an archive or the disk are shown as
// backslash escapes in the listing, the verbose lines and the messages, so a name can
// neither repaint the terminal nor forge a line; every other byte is shown as it is, and
// the names made on disk are the stored ones.
#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "host/host.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

struct ShownCase {
    std::string name;   // as stored
    std::string shown;  // as printed
};

// Names must be distinct and free of slashes, since all are extracted into one directory. A
// backslash stays single, so the shown form cannot be turned back into the name. The literal is
// split before "e" because \x9f would take that letter as another hex digit.
const ShownCase shown_cases[] = {
    {"a\033[31mRED", "a\\033[31mRED"},
    {"cr\rover", "cr\\rover"},
    {"b\nfake-line", "b\\nfake-line"},
    {"tab\there", "tab\\there"},
    {"del\x7f", "del\\177"},
    {"back\\slash", "back\\slash"},
    {"gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},
    {"high\xff", "high\xff"},
};

TEST(HostShown, EveryControlCharacterHasItsEscapeAndOtherBytesStay) {
    // Indexed by character code. Slot 0 is a filler, as a NUL would end the C string. Codes 7 to
    // 13 have letter escapes, the others three octal digits: 27 gives \033.
    const char* const expected[32] = {
        "",      "\\001", "\\002", "\\003", "\\004", "\\005", "\\006", "\\a",   "\\b",   "\\t",   "\\n",
        "\\v",   "\\f",   "\\r",   "\\016", "\\017", "\\020", "\\021", "\\022", "\\023", "\\024", "\\025",
        "\\026", "\\027", "\\030", "\\031", "\\032", "\\033", "\\034", "\\035", "\\036", "\\037",
    };
    for (int c = 1; c < 32; ++c) {
        std::string name = std::string("x") + char(c) + "y", room;
        EXPECT_EQ(std::string(host_shown(name.c_str(), room)), std::string("x") + expected[c] + "y") << c;
    }
    std::string room;
    EXPECT_STREQ(host_shown("\x7f", room), "\\177");
    for (int c = 32; c < 256; ++c) {
        if (c == 0x7f) continue;
        std::string name(1, char(c));
        // Both sides are const char*, so EXPECT_EQ compares addresses: an equal copy placed in
        // room would fail.
        EXPECT_EQ(host_shown(name.c_str(), room), name.c_str()) << "printed as it is, with no copy: " << c;
    }
}

// Names are looked at several bytes at a time: a control character is found wherever it
// stands, in names of any length, and bytes next to the control range never count as one.
TEST(HostShown, ControlCharactersAreFoundAtEveryPlaceOfNamesOfEveryLength) {
    // Lengths up to 40 give both whole groups and leftovers: with steps of 8 bytes, 13 would leave
    // 5 over.
    for (std::size_t length = 1; length <= 40; ++length) {
        // Space and '~' border the control codes 0x1f and 0x7f, and 0x80 follows 0x7f. 0xa0 and
        // 0xff are space and 0x7f with the top bit set, which a test that drops that bit would
        // confuse.
        for (unsigned char fill : {'a', ' ', '~', '\x80', '\xa0', '\xff'}) {
            std::string clean(length, char(fill)), room;
            EXPECT_EQ(host_shown(clean, room), clean.c_str()) << length << " " << int(fill);
            for (std::size_t at = 0; at < length; ++at) {
                for (unsigned char control : {'\x01', '\x1b', '\x1f', '\x7f'}) {
                    std::string name = clean;
                    name[at] = char(control);
                    // One byte is replaced by its four-character escape: "aaa" with 0x1b at place
                    // 1 becomes a\033a.
                    std::string expected = clean.substr(0, at) + (control == 0x7f ? "\\177" : control == 0x1b ? "\\033"
                                                                  : control == 0x1f ? "\\037" : "\\001") +
                                           clean.substr(at + 1);
                    EXPECT_EQ(std::string(host_shown(name, room)), expected) << length << " " << at << " " << int(control);
                }
            }
        }
    }
}

// Each test starts with an a.tar that holds one four-byte file per row of shown_cases, in table
// order, so expected output can be built by walking the table.
class ShownNames : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::vector<kt::Entry> entries;
        for (const ShownCase& c : shown_cases) entries.push_back({.name = c.name, .data = "data"});
        write_file("a.tar", kt::archive_of(entries));
    }
};

TEST_F(ShownNames, TheListingEscapesControlCharacters) {
    auto r = kofer({"-tf", "a.tar"});
    std::string expected;
    for (const ShownCase& c : shown_cases) expected += c.shown + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.code, 0);
}

TEST_F(ShownNames, LongLinesOfListingAndExtractionEscapeThemAndTheFilesKeepTheirNames) {
    fs::create_directory(path("x"));
    auto listed = kofer({"-tvf", "a.tar"});
    // Run inside x, so that the directory holds extracted files only and can be compared whole
    // with the stored names.
    auto extracted = kofer({"-xvf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(extracted.code, 0) << extracted.err;
    for (const kt::RunResult* r : {&listed, &extracted}) {
        // One line per entry: a newline in a name forges none.
        EXPECT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), std::ssize(shown_cases));
        std::size_t start = 0;
        for (const ShownCase& c : shown_cases) {
            std::size_t end = r->out.find('\n', start);
            // Must stop the test here: npos + 1 wraps to 0, and the next search would start over
            // at the first line.
            ASSERT_NE(end, std::string::npos);
            std::string line = r->out.substr(start, end - start);
            // The 4 is the length of "data". Columns before the size are left unchecked.
            EXPECT_TRUE(line.ends_with(" 4 Nov 05 00:53 1985 " + c.shown)) << line;
            start = end + 1;
        }
    }
    std::vector<std::string> on_disk;
    for (auto& e : fs::directory_iterator(path("x"))) on_disk.push_back(e.path().filename().string());
    // Directory iteration has no set order, so both lists are sorted before they are compared.
    std::sort(on_disk.begin(), on_disk.end());
    std::vector<std::string> stored;
    for (const ShownCase& c : shown_cases) stored.push_back(c.name);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(on_disk, stored);
    for (const ShownCase& c : shown_cases) EXPECT_EQ(read_file("x/" + c.name), "data") << c.shown;
}

TEST_F(ShownNames, MessagesAndLinkTargetsEscapeThemToo) {
    std::vector<kt::Entry> entries;
    std::string messages = "kofer: blocksize = 20\n";
    for (const ShownCase& c : shown_cases) {
        // The message gives the type byte in decimal, and '7' is 55 in ASCII.
        entries.push_back({.name = c.name, .type = '7'});
        messages += "kofer: Unknown file type 55 for " + c.shown + "\n";
    }
    write_file("n.tar", kt::archive_of(entries));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../n.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, messages);
    // Type '2' is a symbolic link and '1' a hard link. The archive is only listed, so the targets
    // need not exist.
    write_file("l.tar", kt::archive_of({{.name = "sym", .type = '2', .linkname = "a\033[2J"},
                                        {.name = "hard", .type = '1', .linkname = "b\nfake-line"}}));
    auto listed = kofer({"-tvf", "l.tar"});
    EXPECT_NE(listed.out.find(" sym -> a\\033[2J\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" hard link to b\\nfake-line\n"), std::string::npos) << listed.out;
}

TEST_F(ShownNames, CreationShowsNamesFromTheDiskEscaped) {
    fs::create_directory(path("d"));
    write_file("d/a\033[31mRED", "x");
    write_file("d/b\nfake", "y");
    auto r = kofer({"-cvf", "c.tar", "d"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("d/a\\033[31mRED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("d/b\\nfake\n"), std::string::npos) << r.out;
    // One line for the directory and one for each of the two files; a raw newline in a name would
    // make a fourth.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    auto listed = kofer({"-tf", "c.tar"});
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3);
}

}  // namespace
