// DOS name conversion (-q): the converter's edge cases, and -q on listing and extraction.
#include <algorithm>
#include <string>

#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "read/dosname.h"

namespace {

namespace fs = std::filesystem;

// An unchanged result still comes with the name in destination: "README" must arrive there as
// "README", so the text is expected after changed and unchanged alike.
struct ConversionCase {
    std::string source;
    DosConversion result;
    std::string destination;  // unused for failed
};

constexpr DosConversion failed = DosConversion::failed;
constexpr DosConversion unchanged = DosConversion::unchanged;
constexpr DosConversion changed = DosConversion::changed;

// Stands ahead of the table because both are initialised at run time, in the order they are
// defined; rows that join this string into a name would otherwise read it before it is built.
const std::string high(1, '\xe9');  // any byte above 126

// Each part between separators is cut to eight characters, a dot and three. Dots before the last
// are dropped, as is a leading one: "archive.tar.gz" gives "archivetar", cut to "archivet", then
// ".gz". Bytes above 126 are written without being counted, so the high byte after "abcdefgh"
// stays while "ij" goes. A part left empty fails the name when a separator follows it ("x/.+/y"),
// except for a single slash at the very start; at the end of the name it passes, and "..." becomes
// an empty string.
const ConversionCase conversion_cases[] = {
    {"README", unchanged, "README"},
    {"Makefile.in", unchanged, "Makefile.in"},
    {"longfilename.c", changed, "longfile.c"},
    {"VeryLongName.Extension", changed, "VeryLong.Ext"},
    {"archive.tar.gz", changed, "archivet.gz"},
    {"a.b.c.d", changed, "abc.d"},
    {"1.2.3", changed, "12.3"},
    {"a..b", changed, "a.b"},
    {"abc.", unchanged, "abc."},
    {".profile", changed, "profile"},
    {"..x", changed, "x"},
    {"sub/.hidden/x", changed, "sub/hidden/x"},
    {"foo.c++", changed, "foo.c"},
    {"a b", changed, "ab"},
    {"a:b", changed, "ab"},
    {"+++", changed, ""},
    {"./x", unchanged, "./x"},
    {"../x", unchanged, "../x"},
    {"x/.", unchanged, "x/."},
    {"x/..", unchanged, "x/.."},
    {"/usr/lib/libc.a", unchanged, "/usr/lib/libc.a"},
    {"a/b/", unchanged, "a/b/"},
    {"a/b\\c", unchanged, "a/b\\c"},
    {"dir//x", failed, ""},
    {"//", failed, ""},
    {"x/.+/y", failed, ""},
    {"x/.../y", failed, ""},
    {"...", changed, ""},
    {"a/" + high + "/b", unchanged, "a/" + high + "/b"},
    {std::string(10, '\xe9') + ".c", unchanged, std::string(10, '\xe9') + ".c"},
    {"abcdefgh" + high + "ij.txt", changed, "abcdefgh" + high + ".txt"},
    {"x\x7fy", unchanged, "x\x7fy"},  // 127 is always written, like the bytes above it
};

TEST(DosNameConvert, EdgeCases) {
    for (const ConversionCase& c : conversion_cases) {
        // A row added to the table needs a result that fits in 128 bytes together with its
        // terminating zero.
        char destination[128];
        DosConversion result = dos_name_convert(c.source.c_str(), destination);
        EXPECT_EQ(result, c.result) << c.source;
        // The buffer is not initialised, and after a failure nothing is expected of it, so the
        // text is compared for the other two outcomes only. An empty result, as for "+++", is
        // still compared.
        if (c.result != failed) {
            EXPECT_EQ(std::string(destination), c.destination) << c.source;
        }
    }
}

// Counting starts at the pointer passed and ends at a slash, a backslash or the end of the string.
// ".b.c/d.e" gives 2 because the third dot belongs to the next component, and "/a.b" gives 0
// because it begins at a separator.
TEST(DosNameConvert, DotsAheadStopAtTheComponentEnd) {
    EXPECT_EQ(dots_ahead("a.b.c"), 2);
    EXPECT_EQ(dots_ahead(".b.c/d.e"), 2);
    EXPECT_EQ(dots_ahead("a.b\\c.d"), 1);
    EXPECT_EQ(dots_ahead("/a.b"), 0);
    EXPECT_EQ(dots_ahead("\xff.\xff."), 2);  // bytes above 127 never end a component
}

class DosNames : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // README stands last, behind the name that fails, so its presence in a result shows that
        // reading went on after the failure.
        write_file("q.tar", kt::archive_of({
                                {.name = "LongFileName.text", .data = "one"},
                                {.name = "several.dots.in.name", .data = "two"},
                                {.name = ".profile", .data = "three"},
                                {.name = "cfg/.hidden+dir/"},
                                {.name = "c++:notes.md", .data = "four"},
                                {.name = "dir//x"},
                                {.name = "README", .data = "five"},
                            }));
    }
};

// Messages come in archive order, and README gets none because its name does not change. A
// directory keeps its closing slash: in "cfg/.hidden+dir/" the dot and the plus go, and
// "hiddendir" is cut to "hiddendi".
constexpr const char* conversion_messages =
    "kofer: blocksize = 20\n"
    "kofer: Name LongFileName.text converted to LongFile.tex...\n"
    "kofer: Name several.dots.in.name converted to severald.nam...\n"
    "kofer: Name .profile converted to profile...\n"
    "kofer: Name cfg/.hidden+dir/ converted to cfg/hiddendi/...\n"
    "kofer: Name c++:notes.md converted to cnotes.md...\n"
    "kofer: Name dir//x was not convertible to DOS...\n";

TEST_F(DosNames, ListingShowsConvertedNames) {
    auto r = kofer({"-tqf", "q.tar"});
    EXPECT_EQ(r.out, "LongFile.tex\nseverald.nam\nprofile\ncfg/hiddendi/\ncnotes.md\nREADME\n");
    EXPECT_EQ(r.err, conversion_messages);
    EXPECT_EQ(r.code, 4);  // the unconvertible name counts as a failure
}

TEST_F(DosNames, ExtractionCreatesConvertedNames) {
    fs::create_directory(path("x"));
    // Running inside x keeps q.tar itself out of the directory that is listed below.
    auto r = kofer({"-xqf", "../q.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, conversion_messages);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read_file("x/LongFile.tex"), "one");
    EXPECT_EQ(read_file("x/severald.nam"), "two");
    EXPECT_EQ(read_file("x/profile"), "three");
    EXPECT_TRUE(fs::is_directory(path("x/cfg/hiddendi")));
    EXPECT_EQ(read_file("x/cnotes.md"), "four");
    EXPECT_EQ(read_file("x/README"), "five");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path("x"))) names.push_back(e.path().filename().string());
    // A directory iterator promises no order. Sorting by byte value puts the capitals first, so
    // README comes before cfg. The complete list also shows that nothing was made for dir//x.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LongFile.tex", "README", "cfg", "cnotes.md", "profile", "severald.nam"}));
}

TEST_F(DosNames, RequestedNamesMatchConvertedNames) {
    fs::create_directory(path("x"));
    // Requested names are compared after conversion: "profile" finds the entry stored as
    // ".profile", and "cfg" takes what lies beneath it. The exit code is 4 although dir//x was not
    // asked for, so conversion comes before selection.
    auto r = kofer({"-xqf", "../q.tar", "profile", "cfg"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.code, 4);  // the unconvertible name
    EXPECT_EQ(read_file("x/profile"), "three");
    EXPECT_TRUE(fs::is_directory(path("x/cfg/hiddendi")));
    EXPECT_FALSE(fs::exists(path("x/LongFile.tex")));
    EXPECT_FALSE(fs::exists(path("x/README")));
}

// Under -D each conversion message carries the record of the entry's own header, however
// many records of data came before it.
TEST_F(DosNames, ConversionMessagesCarryTheEntrysOwnHeaderRecord) {
    // Records are 512 bytes. The header of "first" is record 0 and its 1500 bytes fill records 1
    // to 3, so the next header is 4 with its data in 5. The header of dir//x is 6, its 600 bytes
    // take 7 and 8, and "last" is at 9.
    write_file("d.tar", kt::archive_of({{.name = "first", .data = std::string(1500, 'a')},
                                        {.name = "longfilename.c", .data = "x"},
                                        {.name = "dir//x", .data = std::string(600, 'b')},
                                        {.name = "last"}}));
    auto r = kofer({"-tqDf", "d.tar"});
    EXPECT_EQ(r.err,
              "kofer: blocksize = 20\n"
              "kofer rec 4:       Name longfilename.c converted to longfile.c...\n"
              "kofer rec 6:       Name dir//x was not convertible to DOS...\n");
    EXPECT_EQ(r.out, "rec 0:       first\nrec 4:       longfile.c\nrec 9:       last\n");
    EXPECT_EQ(r.code, 4);
}

// An entry whose name cannot be converted has a valid header and a known size: its data
// is passed, so an archive hidden in a file's contents is never read as entries, with or
// without -q.
TEST_F(DosNames, TheDataOfAnUnconvertibleNameIsNeverReadAsHeaders) {
    const std::string hidden = kt::archive_of({{.name = "hidden", .data = "inside"}});
    // The file's data is a complete archive, header first. If the reader failed to pass over it
    // after rejecting the name, the very next record would look like a good entry called "hidden".
    write_file("h.tar", kt::archive_of({{.name = "dir//x", .data = hidden}, {.name = "after", .data = "ok"}}));
    auto plain = kofer({"-tf", "h.tar"});
    EXPECT_EQ(plain.out, "dir//x\nafter\n");
    EXPECT_EQ(plain.code, 0);
    auto q = kofer({"-tqf", "h.tar"});
    EXPECT_EQ(q.out, "after\n");
    EXPECT_EQ(q.err, "kofer: blocksize = 20\nkofer: Name dir//x was not convertible to DOS...\n");
    EXPECT_EQ(q.code, 4);
    fs::create_directory(path("x"));
    auto x = kofer({"-xqf", "../h.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(x.err, q.err);
    EXPECT_EQ(x.code, 4);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path("x"))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"after"});
    EXPECT_EQ(read_file("x/after"), "ok");
}

}  // namespace
