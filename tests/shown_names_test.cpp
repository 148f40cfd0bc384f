// Names as they are printed: control characters from an archive or the disk are shown as
// backslash escapes in the listing, the verbose lines and the messages, so a name can
// neither repaint the terminal nor forge a line, and a backslash is doubled, so a shown
// name stands for one name only. Bytes from 0x80 up are shown as GNU tar shows them: in
// octal in the C locale, as they are where a UTF-8 locale prints them. The names made on
// disk are the stored ones.
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "host/host.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

struct ShownCase {
    std::string name;   // as stored
    std::string shown;  // as printed in the C locale
};

const ShownCase shown_cases[] = {
    {"a\033[31mRED", "a\\033[31mRED"},
    {"cr\rover", "cr\\rover"},
    {"b\nfake-line", "b\\nfake-line"},
    {"b\\nfake-line", "b\\\\nfake-line"},  // not the name above
    {"tab\there", "tab\\there"},
    {"del\x7f", "del\\177"},
    {"back\\slash", "back\\\\slash"},
    {"gr\xc3\xbc\xc3\x9f" "e", "gr\\303\\274\\303\\237e"},
    {"high\xff", "high\\377"},
    {"csi\x9b" "2J", "csi\\2332J"},
};

// The in-process tests show names in the locale they settle, whatever the environment.
class HostShown : public ::testing::Test {
protected:
    void SetUp() override { host_names_locale("C"); }
    void TearDown() override { host_names_locale("C"); }
};

TEST_F(HostShown, EveryControlCharacterHasItsEscapeAndOtherBytesStay) {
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
    EXPECT_STREQ(host_shown("\\", room), "\\\\");
    for (int c = 32; c < 128; ++c) {
        if (c == 0x7f || c == '\\') continue;
        std::string name(1, char(c));
        EXPECT_EQ(host_shown(name.c_str(), room), name.c_str()) << "printed as it is, with no copy: " << c;
    }
    // The C locale has no characters from 0x80 up.
    for (int c = 0x80; c < 256; ++c) {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", c);
        EXPECT_STREQ(host_shown(std::string(1, char(c)), room), octal) << c;
    }
}

// In a UTF-8 locale a character it prints is shown as it is; a C1 control, a character
// the locale does not print, and every byte that begins no character are escaped, each
// of their bytes in octal, and so is the rest of a name that ends inside a character.
TEST_F(HostShown, AUtf8LocaleShowsTheCharactersItPrints) {
    host_names_locale("C.UTF-8");
    const ShownCase cases[] = {
        {"gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},
        {"F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny", "F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"csi\x9b" "2J", "csi\\2332J"},
        {"c1\xc2\x9b" "2J", "c1\\302\\2332J"},
        {"nel\xc2\x85", "nel\\302\\205"},
        {"bad\xff" "x", "bad\\377x"},
        {"cut\xe2\x82" "x", "cut\\342\\202x"},
        {"end\xe2\x82", "end\\342\\202"},
        {"over\xc0\xaf", "over\\300\\257"},
        {"sep\xe2\x80\xa8", "sep\\342\\200\\250"},
        {"back\\\xc3\xa9\n", "back\\\\\xc3\xa9\\n"},
    };
    for (const ShownCase& c : cases) {
        std::string room;
        EXPECT_EQ(std::string(host_shown(c.name, room)), c.shown) << c.shown;
    }
    std::string room, printable = "\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(host_shown(printable, room), printable.c_str()) << "no copy of a name that needs no escape";
}

// Names are looked at several bytes at a time: a byte to escape is found wherever it
// stands, in names of any length, and bytes next to those never count as one.
TEST_F(HostShown, BytesToEscapeAreFoundAtEveryPlaceOfNamesOfEveryLength) {
    const std::pair<char, const char*> escapes[] = {{'\x01', "\\001"}, {'\x1b', "\\033"}, {'\x1f', "\\037"},
                                                    {'\x7f', "\\177"}, {'\\', "\\\\"},   {'\x80', "\\200"},
                                                    {'\xff', "\\377"}};
    for (std::size_t length = 1; length <= 40; ++length) {
        for (unsigned char fill : {'a', ' ', '~', '[', ']', '!'}) {
            std::string clean(length, char(fill)), room;
            EXPECT_EQ(host_shown(clean, room), clean.c_str()) << length << " " << int(fill);
            for (std::size_t at = 0; at < length; ++at) {
                for (auto [byte, escape] : escapes) {
                    std::string name = clean;
                    name[at] = byte;
                    std::string expected = clean.substr(0, at) + escape + clean.substr(at + 1);
                    EXPECT_EQ(std::string(host_shown(name, room)), expected) << length << " " << at << " " << escape;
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

namespace {

// What real packages name, and the edges of the rule: each is listed as GNU tar lists it,
// byte for byte, in the C locale and in a UTF-8 one.
const char* const package_names[] = {
    "./lib/systemd/system/system-systemd\\x2dcryptsetup.slice",  // systemd
    "./usr/share/ca-certificates/mozilla/NetLock_Arany_=Class_Gold=_F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny.crt",
    "./usr/share/zoneinfo/America/Argentina/Buenos_Aires",
    "back\\slash", "b\\nfake", "b\nfake", "tab\there", "esc\033[2J", "del\x7f", "bell\a", "one\x01",
    "csi\x9b" "2J", "c1\xc2\x9b" "2J", "nel\xc2\x85", "nbsp\xc2\xa0", "soft\xc2\xad", "e\xc3\xa9", "cjk\xe4\xb8\xad",
    "emoji\xf0\x9f\x98\x80", "mark x\xcc\x81", "line\xe2\x80\xa8", "rlo\xe2\x80\xae", "zw\xe2\x80\x8b",
    "bom\xef\xbb\xbf", "private\xee\x80\x80", "last\xf4\x8f\xbf\xbf", "unassigned\xcd\xb8", "surrogate\xed\xa0\x80",
    "overlong\xc0\xaf", "beyond\xf4\x90\x80\x80", "five\xf5\x80\x80\x80", "bad\xff" "b", "cut\xe2\x82" "x",
    "end\xe2\x82", "sp ?\"'*",
};

class LikeGnuTar : public kt::TempDirTest {
protected:
    // Each line of a long listing from its name on, past `words` words and the blank after
    // each (GNU tar's date is two words, kofer's four; the size may have blanks before it).
    static std::string from_names(const std::string& listing, int words) {
        const std::regex head("^(\\S+ +){" + std::to_string(words) + "}");
        std::istringstream lines(listing);
        std::string out;
        for (std::string line; std::getline(lines, line);) out += std::regex_replace(line, head, "") + "\n";
        return out;
    }
    void compare(const std::string& archive) {
        for (const char* locale : {"C", "C.UTF-8"}) {
            kt::RunOptions options;
            options.env["LC_ALL"] = locale;
            auto mine = kofer({"-tf", archive}, options);
            auto theirs = shell("tar -tf '" + archive + "'", options);
            ASSERT_EQ(theirs.code, 0) << theirs.err;
            EXPECT_EQ(mine.code, 0) << mine.err;
            EXPECT_TRUE(mine.out == theirs.out) << locale << "\n" << mine.out << "\n" << theirs.out;
            auto mine_long = kofer({"-tvf", archive}, options);
            auto theirs_long = shell("tar -tvf '" + archive + "'", options);
            EXPECT_TRUE(from_names(mine_long.out, 7) == from_names(theirs_long.out, 5))
                << locale << "\n" << mine_long.out << "\n" << theirs_long.out;
        }
    }
};

TEST_F(LikeGnuTar, TheNamesOfPackagesAndTheEdgesOfTheRule) {
    KT_REQUIRE_TOOL("tar");
    std::vector<kt::Entry> entries;
    for (const char* name : package_names) {
        entries.push_back({.name = name, .data = "d", .ustar = true, .uname = "root", .gname = "root"});
        entries.push_back({.name = std::string(name) + ".link", .type = '2', .linkname = name, .ustar = true,
                           .uname = "root", .gname = "root"});
    }
    entries.push_back({.name = "hard", .type = '1', .linkname = package_names[0], .ustar = true, .uname = "root",
                       .gname = "root"});
    write_file("a.tar", kt::archive_of(entries));
    compare("a.tar");
}

// The data archive of a Debian package as it ships (ca-certificates, whose certificate
// names are UTF-8), compressed as it ships.
TEST_F(LikeGnuTar, TheDataArchiveOfAPackage) {
    KT_REQUIRE_TOOL("tar");
    KT_REQUIRE_TOOL("xz");
    compare(KOFER_CORPUS_DIR "/debian/ca-certificates-20250419-data.tar.xz");
}

}  // namespace
