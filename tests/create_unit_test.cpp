// Creation's pure pieces, directory streams, and the -a cut-off, in process.
#include <cerrno>
#include <set>
#include <string_view>
#include <unistd.h>

#include "archive/buffer.h"
#include "archive/message.h"
#include "cli/options.h"
#include "create/create.h"
#include "create/dirstream.h"
#include "create_support.h"
#include "harness.h"
#include "read/names.h"
#include "run/name_source.h"
#include "run/state.h"

namespace {

// A POSIX host's names are case-sensitive and '/' is their only separator: a name is
// archived exactly as it is spelt, capitals and backslashes included.
TEST(NameNormalise, KeepsEveryByteOfAName) {
    // Every expectation below holds only for a host where both flags are false, so a build for
    // another kind of host stops here instead of failing at run time.
    static_assert(!host_naming.case_blind && !host_naming.backslash_separates);
    for (std::string in : {"SUB\\FILE.TXT", "C:\\DOS\\X", "/", "\\", "Mixed Case.Name", "\xC4\xD6-high", "a\nb", ""}) {
        std::string text = in;
        // The name is rewritten in place through a plain char pointer, so the copy is compared
        // with the untouched original. For the empty string the pointer leads straight to the
        // terminator.
        name_normalise(text.data());
        EXPECT_EQ(text, in);
    }
}

// A drive is exactly one letter and a colon, with at most one slash after it. So "a:/" passes,
// while "1:" (a digit), "cd:" (two letters) and "c:/x" (something after the slash) do not.
TEST(RootShape, OnlyRootsAndBareDrivesQualify) {
    for (const char* yes : {"/", ".", "c:", "Z:", "a:/"}) EXPECT_TRUE(root_shape(yes)) << yes;
    // A backslash is a character of a name here, not a root.
    for (const char* no : {"", "..", "1:", "c:x", "cd:", "c:/x", "//", "ab", "\\", "b:\\"}) EXPECT_FALSE(root_shape(no)) << no;
}

TEST(WorkingName, EndsInExactlyOneSlash) {
    // "dir" gains a slash, "dir//" loses one, and "a/b/" stays as it is. The 3000-byte name shows
    // that the result is not cut to a short fixed length.
    struct Case { std::string name, working; } cases[] = {
        {"/", "/"}, {"dir", "dir/"}, {"dir//", "dir/"}, {"c:", "c:/"}, {".", "./"}, {"a/b/", "a/b/"},
        {std::string(100, 'w'), std::string(100, 'w') + "/"}, {std::string(3000, 'w') + "///", std::string(3000, 'w') + "/"},
    };
    for (const auto& c : cases) {
        std::string working;
        // The return value is the length with the slash counted: 4 for "dir", 3001 for the longest
        // case.
        EXPECT_EQ(working_name_make(c.name.c_str(), working), int(c.working.size())) << c.name;
        EXPECT_EQ(working, c.working) << c.name;
    }
}

TEST(RootStatus, IsADirectoryWithoutPermissionsOnItsDrive) {
    // The drive number is the letter's distance from A, whatever its case: "A:" gives 0, "c:" 2
    // and "z:/" 25. Names without a letter, "/" and ".", are expected to give 2 as well.
    struct Case { const char* name; int drive; } cases[] = {{"c:", 2}, {"A:", 0}, {"z:/", 25}, {"/", 2}, {".", 2}};
    for (const auto& c : cases) {
        FileStatus status = root_status(c.name);
        // 0x4000 is the directory file type alone; all permission bits are zero.
        EXPECT_EQ(status.mode, 0x4000) << c.name;
        EXPECT_EQ(status.nlink, 1u);
        EXPECT_EQ(status.dev, dev_t(c.drive)) << c.name;
        EXPECT_EQ(status.rdev, std::uint32_t(c.drive)) << c.name;
        EXPECT_EQ(status.mtime, 0);
        EXPECT_EQ(status.size, 0);
        EXPECT_EQ(status.uid, 0);
    }
}

class DirStreamTest : public kt::TempDirTest {
protected:
    // Drains the stream up to the null that marks its end. The order of entries is up to the file
    // system, so names go into a multiset, which ignores order but still shows a name handed out
    // twice.
    std::multiset<std::string> read_all(DirStream* stream) {
        std::multiset<std::string> names;
        while (DirEntry* entry = dir_read(stream)) {
            EXPECT_EQ(entry->name_length, std::strlen(entry->name));
            names.insert(entry->name);
        }
        return names;
    }
};

TEST_F(DirStreamTest, HandsOutEveryEntryAsSpeltWithDotsAndHiddenOnes) {
    write_file("d/README.TXT", "r");
    write_file("d/.Hidden", "h");
    std::filesystem::create_directories(path("d/SubDir"));
    FileStatus opened;
    DirStream* stream = dir_open(nullptr, path("d").c_str(), false, opened);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream), (std::multiset<std::string>{".", "..", "README.TXT", ".Hidden", "SubDir"}));
    // Reading again after the end gives null again; the stream does not start over.
    EXPECT_EQ(dir_read(stream), nullptr);
    dir_close(stream);
}

TEST_F(DirStreamTest, AnEmptyDirectoryGivesItsTwoDotsAndATrailingSlashIsDropped) {
    std::filesystem::create_directories(path("empty"));
    FileStatus opened;
    DirStream* stream = dir_open(nullptr, (path("empty").string() + "/").c_str(), false, opened);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream), (std::multiset<std::string>{".", ".."}));
    dir_close(stream);
}

TEST_F(DirStreamTest, StreamsOpenAtOnceDoNotDisturbEachOther) {
    write_file("p/a", "a");
    write_file("p/b", "b");
    write_file("p/c/x", "x");
    write_file("p/c/y", "y");
    FileStatus opened;
    DirStream* parent = dir_open(nullptr, path("p").c_str(), false, opened);
    ASSERT_NE(parent, nullptr);
    std::multiset<std::string> seen;
    // This pointer leads into the parent's entry, so it is used only before the parent is read
    // again; the set holds its own copy.
    const char* first = dir_read(parent)->name;
    seen.insert(first);
    // Opened relative to the parent when the parent is at it, else by its whole name.
    DirStream* child = dir_open(std::string_view(first) == "c" ? parent : nullptr, path("p/c").c_str(), false, opened);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(read_all(child), (std::multiset<std::string>{".", "..", "x", "y"}));
    dir_close(child);
    // The multiset merge keeps duplicates. If reading the child had moved the parent's position, a
    // name would be missing here or present twice.
    seen.merge(read_all(parent));
    EXPECT_EQ(seen, (std::multiset<std::string>{".", "..", "a", "b", "c"}));
    dir_close(parent);
}

TEST_F(DirStreamTest, MissingDirectoryGivesNoneWithEnoentAndAnEmptyPathLeavesErrno) {
    FileStatus opened;
    errno = 0;
    EXPECT_EQ(dir_open(nullptr, path("missing").c_str(), false, opened), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Cleared again so that the ENOENT of the call above cannot pass for a result of the next one.
    errno = 0;
    EXPECT_EQ(dir_open(nullptr, "", false, opened), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(dir_open(nullptr, nullptr, false, opened), nullptr);
    EXPECT_EQ(errno, 0);
}

TEST_F(DirStreamTest, NamesThatDifferOnlyInCaseAreEachHandedOut) {
    write_file("m/makefile", "l");
    write_file("m/Makefile", "u");
    write_file("m/Only.One", "o");
    FileStatus opened;
    DirStream* stream = dir_open(nullptr, path("m").c_str(), false, opened);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_all(stream), (std::multiset<std::string>{".", "..", "makefile", "Makefile", "Only.One"}));
    dir_close(stream);
}

// The cut-off is taken from the clock when the options are read; here it is set
// directly so that a file can lie exactly on it.
class CutOff : public kt::TempDirTest {
protected:
    // create_archive runs inside the test process and takes relative names, so the process itself
    // must move into dir. The base class goes first because dir is its member. getcwd with a null
    // buffer allocates the text, which is freed once copied.
    void SetUp() override {
        TempDirTest::SetUp();
        char* here = getcwd(nullptr, 0);
        saved_cwd = here;
        free(here);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // The process leaves dir before the base class tears down, and later tests start from the
    // original directory.
    void TearDown() override {
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        TempDirTest::TearDown();
    }
    std::string saved_cwd;
};

TEST_F(CutOff, FileExactlyAtTheCutOffIsKeptOneSecondOlderSkippedDirectoriesEntered) {
    // "at" lies on the cut-off and stays; "older", one second earlier, goes. The directory "old"
    // is 1000 seconds too old, yet it is entered, and of its two files only "newer", at cut + 10,
    // is stored.
    constexpr std::int64_t cut = 1400000000;
    kt::make_file(path("at"), "at", 0644, cut);
    kt::make_file(path("older"), "older", 0644, cut - 1);
    kt::make_file(path("old/newer"), "newer", 0644, cut + 10);
    kt::make_file(path("old/oldest"), "oldest", 0644, 1);
    // This comes after the files are made, because creating an entry in a directory updates the
    // directory's own time.
    kt::set_mtime(path("old"), cut - 1000);

    std::vector<std::string> words{"kofer", "-cf", "out.tar", "at", "older", "old"};
    // Built like argv: the pointers lead into words, which must stay unchanged while they are in
    // use, and a null closes the list without being counted in the size passed on.
    std::vector<char*> vector;
    for (auto& w : words) vector.push_back(w.data());
    vector.push_back(nullptr);
    CommandLine line;
    options_parse(line, int(words.size()), vector.data());
    Options& options = line.options;
    options.newer_than = cut;
    NameSource requested;
    name_source_open(requested, line.names);
    Report report;
    create_archive(options, requested, report);

    // Files passed over for their age do not count as failures.
    EXPECT_EQ(report.failures, 0);
    auto names = kt::member_names(kt::members_of(read_file("out.tar")));
    // Compared unsorted: names follow the order of the command line, and a directory comes before
    // what it holds.
    EXPECT_EQ(names, (std::vector<std::string>{"at", "old/", "old/newer"}));
}

}  // namespace
