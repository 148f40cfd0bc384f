// Creation (-c) as users run it: files and trees on disk, the built binary, the exact
// bytes of what it writes and what it says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "create_support.h"
#include "harness.h"

namespace {



// Runs the built binary in the test's temporary directory and reads the archive back through
// kt::members_of. Tests that need another block length, another working directory or the raw
// output call kofer directly and parse the bytes themselves.
class Create : public kt::TempDirTest {
protected:
    // Runs kofer -c with the options word and names; gives the archive's members.
    std::vector<kt::Member> create(const std::vector<std::string>& args, kt::RunResult* result = nullptr,
                                   const std::string& archive = "out.tar") {
        kt::RunResult r = kofer(args);
        // Copied out before the archive is checked, so a caller can look at the messages and exit
        // code even when the checks below fail.
        if (result) *result = r;
        std::string bytes = read_file(archive);
        // 10240 is 20 records of 512 bytes, the length of a block when no -b is given. A test with
        // another factor cannot use this helper: factor 1 gives 2048 bytes for one small file.
        EXPECT_EQ(bytes.size() % 10240, 0u) << "not whole blocks";
        return kt::members_of(bytes);
    }
    // Gives the first entry of that name, or null. The pointer leads into the caller's vector, so
    // it holds only while that vector lives unchanged.
    const kt::Member* find(const std::vector<kt::Member>& members, const std::string& name) {
        for (const auto& m : members)
            if (m.name == name) return &m;
        return nullptr;
    }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The checksum field as creation writes it: six digit positions padded with blanks on
// the left, a NUL, a blank.
std::string checksum_field(const std::string& record) {
    // The eight checksum bytes count as blanks, so the result is the same whether or not the field
    // is already filled in. The sum is at most 512 * 255 = 130560, which is 377000 in octal, so
    // six positions are enough.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(record[i]);
    char text[16];
    std::snprintf(text, sizeof text, "%6o", sum);
    return std::string(text, 6) + std::string(1, '\0') + " ";
}

// The old layout, as DOS tars read it (--format=v7).
TEST_F(Create, HeaderOfAKnownFileHasTheseExactBytesAndTheArchiveIsOneBlock) {
    kt::make_file(path("known.txt"), "8 bytes\n", 0640, 500000000);
    ASSERT_EQ(chown(path("known.txt").c_str(), 1234, 567), 0);
    auto r = kofer({"--format=v7", "-cf", "out.tar", "known.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);

    std::string header(512, '\0');
    header.replace(0, 9, "known.txt");
    header.replace(100, 8, std::string("   640 \0", 8));       // mode, short form
    header.replace(108, 8, std::string("  2322 \0", 8));       // uid 1234
    header.replace(116, 8, std::string("  1067 \0", 8));       // gid 567
    header.replace(124, 12, "         10 ");                   // size 8, long form, no NUL
    header.replace(136, 12, " 3563262400 ");                   // mtime 500000000
    header.replace(148, 8, checksum_field(header));            // typeflag, magic, the rest: zero
    std::string expected = header + "8 bytes\n" + std::string(512 - 8, '\0');
    expected.resize(10240, '\0');                              // two zero records, then the block's rest
    std::string archive = read_file("out.tar");
    ASSERT_EQ(archive.size(), 10240u);
    EXPECT_EQ(archive.substr(0, 512), header);
    EXPECT_TRUE(archive == expected) << "data record or the zeros after it differ";
}

// One file of one byte takes four records: its header, one data record and two zero records. That
// is 2048 bytes, rounded up to whole blocks of the factor. Factor 1 needs four blocks, factor 3
// needs two (6 records), factor 4 is filled exactly, and factors 5 and 20 leave one block partly
// empty.
TEST_F(Create, ArchiveLengthIsWholeBlocksOfTheFactor) {
    write_file("a.txt", "a");
    struct Case { std::string factor; std::size_t length; } cases[] = {
        {"20", 10240}, {"1", 2048}, {"3", 6 * 512}, {"4", 4 * 512}, {"5", 5 * 512},
    };
    for (const auto& c : cases) {
        auto r = kofer({"-c", "-b", c.factor, "-f", "out.tar", "a.txt"});
        EXPECT_EQ(r.code, 0) << c.factor;
        EXPECT_EQ(read_file("out.tar").size(), c.length) << "factor " << c.factor;
    }
}

// Names on this host are case-sensitive and '/' their only separator: creation keeps a
// name exactly as it is spelt, on the command line, in a names file and on disk.
TEST_F(Create, NamesAreArchivedAsSpelt) {
    write_file("SUB\\FILE.TXT", "one name\n");
    write_file("Docs/README", "upper");
    write_file("Docs/readme", "lower");
    write_file("a\\b", "backslash");
    write_file("x\ny", "newline");
    write_file("High\xC4\xD6", "high");
    kt::RunResult r;
    auto members = create({"-cvf", "Backup.tar", "SUB\\FILE.TXT", "Docs", "a\\b", "x\ny", "High\xC4\xD6"}, &r,
                          "Backup.tar");
    EXPECT_FALSE(std::filesystem::exists(path("backup.tar"))) << "the archive is the file named as typed";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    std::map<std::string, std::string> got;
    for (const auto& m : members) got[m.name] = m.data;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"SUB\\FILE.TXT", "one name\n"},
                                                        {"Docs/", ""},
                                                        {"Docs/README", "upper"},
                                                        {"Docs/readme", "lower"},
                                                        {"a\\b", "backslash"},
                                                        {"x\ny", "newline"},
                                                        {"High\xC4\xD6", "high"}}));
    // Shown with the backslash doubled, as every printed name.
    EXPECT_NE(r.out.find("SUB\\\\FILE.TXT\n"), std::string::npos) << r.out;
}

TEST_F(Create, NamesFromANamesFileAreArchivedAsSpelt) {
    write_file("Dir/Mixed.Case", "m");
    // The line ends in CR LF and neither byte may become part of the name; with the CR kept, the
    // file would not be found.
    write_file("names", "Dir/Mixed.Case\r\n");
    auto members = create({"-cf", "out.tar", "-T", "names"});
    EXPECT_EQ(kt::member_names(members), std::vector<std::string>{"Dir/Mixed.Case"});
}

// A name in another case is another name: it is not found, and nothing else is archived
// for it.
TEST_F(Create, ANameInAnotherCaseIsNotFound) {
    // The file differs from the name asked for in one letter's case, which is enough on a
    // case-sensitive file system. The exit code is 4, and the archive is still written and read
    // back, with no members.
    write_file("Only.One", "o");
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "only.one"}, &r);
    EXPECT_EQ(r.err, "only.one: No such file or directory\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(members.empty());
}

// The top directory is archived as "./", but what lies in it has no "./" in front. The -v lines
// differ again: they show "." and leave the slash off directories.
TEST_F(Create, DotGivesDotSlashAndBareEntryNames) {
    write_file("t/A.TXT", "a");
    write_file("t/Sub/B.TXT", "b");
    // The command runs inside t and writes to its parent, so the archive does not lie in the tree
    // it archives.
    kt::RunOptions in_t;
    in_t.cwd = path("t").string();
    auto r = kofer({"-cvf", "../out.tar", "."}, in_t);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    auto names = kt::member_names(kt::members_of(read_file("out.tar")));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "./");
    // Multisets leave the order of siblings open but still catch an entry archived twice. That a
    // directory comes before its contents is checked separately by depth_first.
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{"./", "A.TXT", "Sub/", "Sub/B.TXT"}));
    EXPECT_TRUE(kt::depth_first({names.begin() + 1, names.end()}));
    std::multiset<std::string> lines;
    // Splits the output at each newline. Text after the last newline would not be collected.
    for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.insert(r.out.substr(at, end - at));
    EXPECT_EQ(lines, (std::multiset<std::string>{".", "A.TXT", "Sub", "Sub/B.TXT"}));
    EXPECT_EQ(r.out.substr(0, 2), ".\n");
}

TEST_F(Create, TreesAreArchivedDepthFirstWithDirectoryHeadersFirst) {
    for (const char* name : {"top/A/1", "top/A/B/2", "top/A/B/C/3", "top/D/4", "top/5", "top/E/F/6"})
        write_file(name, name);
    // No file lies below this directory, so its own header is the only trace it can leave in the
    // archive.
    std::filesystem::create_directories(path("top/Empty"));
    auto members = create({"-cf", "out.tar", "top"});
    auto names = kt::member_names(members);
    // Six files and eight directories: top, A, B, C, D, E, F and Empty.
    EXPECT_EQ(names.size(), 14u);
    EXPECT_EQ(names[0], "top/");
    EXPECT_TRUE(kt::depth_first(names));
    for (const auto& m : members) {
        if (m.name.back() != '/') continue;
        EXPECT_EQ(m.type, '5') << m.name;
        EXPECT_EQ(m.size, 0) << m.name;
    }
    EXPECT_NE(find(members, "top/Empty/"), nullptr);
}

// The header name is normalized to one slash, and the entries below are joined with one slash as
// well. Joining them to the name as typed would give "d//x".
TEST_F(Create, TrailingSlashesOfADirectoryNameBecomeOne) {
    write_file("d/x", "x");
    kt::RunResult r;
    auto members = create({"-cvf", "out.tar", "d//"}, &r);
    EXPECT_EQ(kt::member_names(members), (std::vector<std::string>{"d/", "d/x"}));
    EXPECT_EQ(r.out, "d//\nd/x\n");  // the -v line shows the name as given
}

// In the old layout (--format=v7) a name of 99 bytes fits the old header and is written in
// it, as always; one of 100 or more goes in a long-name entry before its header, which
// then carries the GNU magic.
TEST_F(Create, NameOf99IsAnOldHeaderAndOf100HasALongNameEntry) {
    std::string name99 = repeat('n', 99), name100 = repeat('m', 100);
    write_file(name99, "99");
    write_file(name100, "100");
    write_file("after", "after");
    kt::RunResult r;
    auto members = create({"--format=v7", "-cf", "out.tar", name99, name100, "after"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(kt::member_names(members), (std::vector<std::string>{name99, name100, "after"}));
    EXPECT_EQ(members[0].magic, std::string(8, '\0')) << "what fits is written as it always was";
    EXPECT_FALSE(members[0].long_name);
    EXPECT_TRUE(members[1].long_name);
    EXPECT_EQ(members[1].magic, std::string("ustar  \0", 8));
    EXPECT_EQ(members[1].data, "100");
    EXPECT_EQ(members[2].magic, std::string(8, '\0'));
    // header and data of the first; the long-name entry's header and its one record of
    // name; the header and data of the second, whose own field holds 99 bytes of the name
    std::string archive = read_file("out.tar");
    EXPECT_EQ(archive.substr(1024, 13), "././@LongLink");
    EXPECT_EQ(archive[1024 + 156], 'L');
    EXPECT_EQ(archive.substr(1536, 101), name100 + '\0');
    EXPECT_EQ(archive.substr(2048, 100), repeat('m', 99) + '\0');
}

// Sizes lie on both sides of the record length and of the block length. For 513 bytes two records
// are needed, so the tail is 1024 - 513 = 511 zeros; for 512 the tail is empty, and an empty file
// has no data record at all.
TEST_F(Create, DataTakesWholeRecordsWithTheLastOneCompletedByZeros) {
    struct Case { std::string name; std::size_t size; std::size_t records; } cases[] = {
        {"empty", 0, 0}, {"one", 1, 1}, {"r511", 511, 1}, {"r512", 512, 1}, {"r513", 513, 2},
        {"r10240", 10240, 20}, {"r10241", 10241, 21},
    };
    std::vector<std::string> args{"-cf", "out.tar"};
    for (const auto& c : cases) {
        write_file(c.name, kt::random_bytes(c.size, unsigned(c.size)));
        args.push_back(c.name);
    }
    // Stale bytes in the buffer would show in the tails: put a file full of 0xFF first.
    write_file("ff", std::string(10240 * 2, '\xff'));
    // Goes in after "-cf" and "out.tar", ahead of the cases. It becomes the first member, which is
    // why the loop below pairs cases[i] with members[i + 1].
    args.insert(args.begin() + 2, "ff");
    auto members = create(args);
    ASSERT_EQ(members.size(), std::size(cases) + 1);
    // Skips the header and the 40 data records of "ff". Each turn of the loop adds one header and
    // the case's data records, so the offset ends just behind the last entry.
    std::size_t offset = 512 + 20480;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& m = members[i + 1];
        const auto& c = cases[i];
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.size, std::int64_t(c.size)) << c.name;
        EXPECT_EQ(m.data, read_file(c.name)) << c.name;
        EXPECT_EQ(m.tail, std::string(c.records * 512 - c.size, '\0')) << c.name;
        offset += 512 + c.records * 512;
    }
    std::string archive = read_file("out.tar");
    // From the end of the last entry to the end of the file there are only zeros: the end records
    // and the filling of the last block.
    EXPECT_EQ(archive.substr(offset), std::string(archive.size() - offset, '\0'));
}

TEST_F(Create, OldFormatWritesNoDirectoryHeadersButKeepsTheirLinesAndEntries) {
    write_file("dir/a.txt", "a");
    write_file("dir/sub/b.txt", "b");
    kt::RunResult r;
    auto members = create({"-covf", "out.tar", "dir"}, &r);
    auto names = kt::member_names(members);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"dir/a.txt", "dir/sub/b.txt"}));
    // The file and the subdirectory may come in either order, as a directory listing has no fixed
    // order. In both cases the line of a directory stands before the lines of its contents.
    std::string a_first = "dir\ndir/a.txt\ndir/sub\ndir/sub/b.txt\n";
    std::string sub_first = "dir\ndir/sub\ndir/sub/b.txt\ndir/a.txt\n";
    EXPECT_TRUE(r.out == a_first || r.out == sub_first) << r.out;
    EXPECT_EQ(r.code, 0);
    for (const auto& m : members) EXPECT_EQ(m.type, '\0');
}

// Symbolic links, FIFOs and devices are archived as what they are; with -o, whose V7
// layout has no FIFOs or devices, those are left out. A socket is left out with a word.
TEST_F(Create, SpecialFilesAreArchivedAsWhatTheyAre) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0640), 0);
    ASSERT_EQ(symlink("target", path("link").c_str()), 0);
    std::string socket_name = path("sock").string();
    ASSERT_EQ(kt::run_shell("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' '" +
                            socket_name + "'").code, 0);
    struct Case { std::string options, name; char type; std::string linkname, message; } cases[] = {
        {"-cPf", "/dev/null", '3', "", ""},
        {"-cf", "fifo", '6', "", ""},
        {"-cf", "link", '2', "target", ""},
        {"-cof", "link", '2', "target", ""},
        {"-coPf", "/dev/null", 0, "", "kofer: /dev/null: Unknown file type; file ignored.\n"},
        {"-cof", "fifo", 0, "", "kofer: fifo: Unknown file type; file ignored.\n"},
        {"-cf", "sock", 0, "", "kofer: sock: socket ignored\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options + " " + c.name);
        auto r = kofer({c.options, "out.tar", c.name});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.code, 0) << "leaving out by design is no failure";
        auto members = kt::members_of(read_file("out.tar"));
        if (c.type == 0) {
            EXPECT_TRUE(read_file("out.tar") == std::string(10240, '\0')) << "an archive of nothing but zeros";
            continue;
        }
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].name, c.name);
        EXPECT_EQ(members[0].type, c.type);
        EXPECT_EQ(members[0].linkname, c.linkname);
        EXPECT_EQ(members[0].size, 0);
        // -o asks for the old layout, which has the magic only where it needs it.
        bool magic = c.type == '3' || c.type == '6' || c.options != "-cof";
        EXPECT_EQ(members[0].magic, magic ? std::string("ustar  \0", 8) : std::string(8, '\0'));
        if (c.type == '3') {
            EXPECT_EQ(members[0].devmajor, 1);
            EXPECT_EQ(members[0].devminor, 3);
        }
    }
}

TEST_F(Create, DirectoryWhoseNameWithTheSlashReaches100IsArchivedWithALongName) {
    // The name has 99 bytes as typed and would fit, but the slash added to a directory's name
    // makes it 100. The length must therefore be judged after the slash is added.
    std::string dir99 = repeat('d', 99);
    write_file(dir99 + "/inside", "i");
    write_file("next", "n");
    kt::RunResult r;
    auto members = create({"-cvf", "out.tar", dir99, "next"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, dir99 + "\n" + dir99 + "/inside\nnext\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(kt::member_names(members), (std::vector<std::string>{dir99 + "/", dir99 + "/inside", "next"}));
    EXPECT_EQ(members[0].type, '5');
    EXPECT_TRUE(members[0].long_name);
}

TEST_F(Create, EntriesOfEveryLengthAreArchivedWithTheirData) {
    // With "d/" in front these come to 99, 100 and 257 bytes: the longest name that fits the old
    // field, the shortest that does not, and one whose last component has 255 bytes, the usual
    // limit for a single component on Linux.
    std::string fits = repeat('f', 97), long_one = repeat('g', 98), longest = repeat('h', 255);
    write_file("d/" + fits, "fits");
    write_file("d/" + long_one, "long");
    write_file("d/" + longest, "longest");
    write_file("d/short", "s");
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "d"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    std::map<std::string, std::string> got;
    for (const auto& m : members) got[m.name] = m.data;
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"d/", ""}, {"d/" + fits, "fits"}, {"d/" + long_one, "long"}, {"d/" + longest, "longest"},
                       {"d/short", "s"}}));
}

// Without -h a symbolic link is archived as the link, named argument or entry alike;
// with -h what it leads to is archived under the link's name. A link that leads nowhere
// stays a link, and a loop is said once and not followed.
TEST_F(Create, SymbolicLinksAreArchivedAsLinksAndFollowedWithH) {
    kt::make_file(path("d/file"), "data", 0640, 1000000000);
    write_file("d/sub/inner", "inner");
    ASSERT_EQ(symlink("file", path("d/to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", path("d/to_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("d/dangling").c_str()), 0);
    ASSERT_EQ(symlink(".", path("d/self").c_str()), 0);
    ASSERT_EQ(symlink("loop_b", path("d/loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", path("d/loop_b").c_str()), 0);
    ASSERT_EQ(symlink("d", path("top").c_str()), 0);
    // The link's own time, not its target's.
    struct timespec times[2] = {{0, UTIME_OMIT}, {123456789, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("d/to_file").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "d", "top"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    std::map<std::string, std::pair<char, std::string>> got;
    for (const auto& m : members) got[m.name] = {m.type, m.type == '2' ? m.linkname : m.data};
    EXPECT_EQ(got, (std::map<std::string, std::pair<char, std::string>>{
                       {"d/", {'5', ""}}, {"d/file", {'\0', "data"}}, {"d/sub/", {'5', ""}},
                       {"d/sub/inner", {'\0', "inner"}}, {"d/to_file", {'2', "file"}}, {"d/to_dir", {'2', "sub"}},
                       {"d/dangling", {'2', "nowhere"}}, {"d/self", {'2', "."}}, {"d/loop_a", {'2', "loop_b"}},
                       {"d/loop_b", {'2', "loop_a"}}, {"top", {'2', "d"}}}));
    for (const auto& m : members) {
        if (m.name == "d/to_file") {
            EXPECT_EQ(m.mtime, 123456789);
        }
    }

    members = create({"-chf", "out.tar", "d", "top"}, &r);
    std::multiset<std::string> said;
    for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        said.insert(r.err.substr(at, end - at));
    EXPECT_EQ(said, (std::multiset<std::string>{"kofer: d/self: symbolic link loop; not followed",
                                                "kofer: d/loop_a: symbolic link loop; not followed",
                                                "kofer: d/loop_b: symbolic link loop; not followed",
                                                "kofer: top/self: symbolic link loop; not followed",
                                                "kofer: top/loop_a: symbolic link loop; not followed",
                                                "kofer: top/loop_b: symbolic link loop; not followed"}));
    EXPECT_EQ(r.code, 0);
    got.clear();
    // A file met again, through a second name that leads to it or under the second top
    // name, is a hard link to its first entry, as GNU tar writes it: each data stored once.
    std::map<std::string, std::pair<char, std::string>> stored;  // the entries a link may name
    for (const auto& m : members)
        if (m.type != '1') stored[m.name] = {m.type, m.type == '2' ? m.linkname : m.data};
    std::multiset<std::string> data_stored;
    for (const auto& m : members) {
        if (m.type == '\0') data_stored.insert(m.data);
        bool link = m.type == '1' && stored.contains(m.linkname);
        got[m.name] = link ? stored[m.linkname] : std::pair{m.type, m.type == '2' ? m.linkname : m.data};
    }
    EXPECT_EQ(data_stored, (std::multiset<std::string>{"data", "inner"}));
    std::map<std::string, std::pair<char, std::string>> followed;
    for (std::string top : {"d", "top"}) {
        followed.insert({{top + "/", {'5', ""}}, {top + "/file", {'\0', "data"}}, {top + "/sub/", {'5', ""}},
                         {top + "/sub/inner", {'\0', "inner"}}, {top + "/to_dir/", {'5', ""}},
                         {top + "/to_dir/inner", {'\0', "inner"}}, {top + "/dangling", {'2', "nowhere"}},
                         {top + "/self", {'2', "."}}, {top + "/loop_a", {'2', "loop_b"}},
                         {top + "/loop_b", {'2', "loop_a"}}});
    }
    EXPECT_EQ(got.erase("d/to_file"), 1u);
    EXPECT_EQ(got.erase("top/to_file"), 1u);
    EXPECT_EQ(got, followed);
    for (const auto& m : members) {
        if (m.name == "d/to_file") {
            EXPECT_EQ(m.type == '1' ? stored[m.linkname].second : m.data, "data");
        }
    }
}

// Under -h a link that leads back to a directory being archived above it (its parent,
// or a path round to the top) would be walked without end: it is said once and archived
// as the link, and the rest of the tree as without the loop.
TEST_F(Create, UnderHALinkBackToADirectoryBeingArchivedIsSaidOnceAndKeptAsTheLink) {
    // The link "up" leads to its grandparent t by "..", and "b" reaches the same t by a path that
    // goes out of the tree and back in. Both must be recognized by the directory they lead to, not
    // by their spelling. The link to_f ends at a file, so it is followed.
    write_file("t/f", "f");
    write_file("t/sub/g", "g");
    write_file("t/a/x", "x");
    ASSERT_EQ(symlink("..", path("t/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("../../t", path("t/a/b").c_str()), 0);
    ASSERT_EQ(symlink("../f", path("t/a/to_f").c_str()), 0);
    const std::map<std::string, std::pair<char, std::string>> expected{
        {"t/", {'5', ""}},          {"t/f", {'\0', "f"}},          {"t/sub/", {'5', ""}},
        {"t/sub/g", {'\0', "g"}},   {"t/sub/up", {'2', ".."}},     {"t/a/", {'5', ""}},
        {"t/a/x", {'\0', "x"}},     {"t/a/b", {'2', "../../t"}},   {"t/a/to_f", {'\0', "f"}}};

    kt::RunResult r;
    auto members = create({"-chf", "out.tar", "t"}, &r);
    std::multiset<std::string> said;
    for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        said.insert(r.err.substr(at, end - at));
    // One line for each of the two links. Walking into t again would meet them again under longer
    // names and add lines.
    EXPECT_EQ(said, (std::multiset<std::string>{"kofer: t/sub/up: symbolic link loop; not followed",
                                                "kofer: t/a/b: symbolic link loop; not followed"}));
    EXPECT_EQ(r.code, 0);
    std::map<std::string, std::pair<char, std::string>> got;
    for (const auto& m : members) got[m.name] = {m.type, m.type == '2' ? m.linkname : m.data};
    EXPECT_EQ(got, expected);
}

// A second name of a symbolic link or a FIFO is a hard link to the first, as a second
// name of a file is: the link itself is linked, never what it leads to.
TEST_F(Create, SecondNamesOfLinksAndFifosAreHardLinks) {
    write_file("target", "t");
    ASSERT_EQ(symlink("target", path("sym").c_str()), 0);
    // Flags of 0 make linkat give the symbolic link itself a second name. With AT_SYMLINK_FOLLOW,
    // sym2 would be a name of target instead.
    ASSERT_EQ(linkat(AT_FDCWD, path("sym").c_str(), AT_FDCWD, path("sym2").c_str(), 0), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(link(path("fifo").c_str(), path("fifo2").c_str()), 0);
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "sym", "sym2", "fifo", "fifo2"}, &r);
    EXPECT_EQ(r.err, "");
    // The link lines appear although -v is not given. Two lines for four names: the first name of
    // each pair is silent.
    EXPECT_EQ(r.out, "sym2 link to sym\nfifo2 link to fifo\n");
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].type, '2');
    EXPECT_EQ(members[0].linkname, "target");
    EXPECT_EQ(members[1].type, '1');
    EXPECT_EQ(members[1].linkname, "sym");
    EXPECT_EQ(members[2].type, '6');
    EXPECT_EQ(members[3].type, '1');
    EXPECT_EQ(members[3].linkname, "fifo");
}

// The directory name of 101 bytes is too long even before its slash. With -o the directory's
// header is left out, but its line is still printed and the file below still gets its long name.
TEST_F(Create, ALongDirectoryNameIsArchivedAlsoWithOldFormat) {
    std::string long_dir = repeat('l', 101);
    write_file(long_dir + "/x", "x");
    struct Case { const char* options; std::vector<std::string> names; } cases[] = {
        {"-cvf", {long_dir + "/", long_dir + "/x"}},
        {"-covf", {long_dir + "/x"}},
    };
    for (const auto& c : cases) {
        kt::RunResult r;
        auto members = create({c.options, "out.tar", long_dir}, &r);
        EXPECT_EQ(r.err, "") << c.options;
        EXPECT_EQ(r.out, long_dir + "\n" + long_dir + "/x\n") << c.options;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(kt::member_names(members), c.names) << c.options;
    }
}

TEST_F(Create, WithoutVerboseOnlyLinkLinesReachStandardOutput) {
    write_file("a", "shared");
    ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
    write_file("dir/c", "c");
    auto r = kofer({"-cf", "out.tar", "a", "b", "dir"});
    EXPECT_EQ(r.out, "b link to a\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    r = kofer({"-cvf", "out.tar", "a", "b", "dir"});
    // With -v the link line takes the place of the plain name: there is no separate line "b".
    EXPECT_EQ(r.out, "a\nb link to a\ndir\ndir/c\n");
}

TEST_F(Create, HardLinksAreStoredAsLinkEntriesToTheFirstName) {
    kt::make_file(path("first"), "linked data", 0600, 1000000000);
    ASSERT_EQ(link(path("first").c_str(), path("second").c_str()), 0);
    ASSERT_EQ(link(path("first").c_str(), path("third").c_str()), 0);
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "first", "second", "third"}, &r);
    EXPECT_EQ(r.out, "second link to first\nthird link to first\n");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].type, '\0');
    EXPECT_EQ(members[0].data, "linked data");
    // Both later names lead to the first one, not the third to the second. Their size is 0 since
    // the data is stored once, but mode and time are those of the shared file.
    for (int i : {1, 2}) {
        EXPECT_EQ(members[i].type, '1');
        EXPECT_EQ(members[i].linkname, "first");
        EXPECT_EQ(members[i].size, 0);
        EXPECT_EQ(members[i].mode, 0600u);
        EXPECT_EQ(members[i].mtime, 1000000000);
    }
}

// A hard link to a first name of 100 bytes or more carries its link name in a 'K' entry.
TEST_F(Create, HardLinkToALongFirstNameCarriesTheLongLinkName) {
    // The first file needs a long name and the second a long link name, so each of the two entries
    // has one extra entry before it. The name "short" itself fits, and it must not pick up the
    // long name of the file before it.
    std::string long_name = repeat('x', 150);
    write_file(long_name, "data of both");
    ASSERT_EQ(link(path(long_name).c_str(), path("short").c_str()), 0);
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", long_name, "short"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "short link to " + long_name + "\n");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, long_name);
    EXPECT_EQ(members[0].data, "data of both");
    EXPECT_EQ(members[1].name, "short");
    EXPECT_EQ(members[1].type, '1');
    EXPECT_EQ(members[1].linkname, long_name);
    EXPECT_TRUE(members[1].long_link);
}

// A missing name does not end the run. The names after it are archived, and the exit code of 4 is
// what tells that something was left out.
TEST_F(Create, NamesThatCannotBeFoundAreReportedAndCount) {
    write_file("there", "t");
    auto r = kofer({"-cf", "out.tar", "missing", "there"});
    EXPECT_EQ(r.err, "missing: No such file or directory\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(kt::member_names(kt::members_of(read_file("out.tar"))), std::vector<std::string>{"there"});
}

// Names that differ only in case are different files here, and every one is archived
// with its own data.
TEST_F(Create, EntriesDifferingOnlyInCaseAreEachArchived) {
    write_file("d/makefile", "lower");
    write_file("d/Makefile", "upper");
    write_file("d/README", "x");
    write_file("d/ReadMe", "y");
    write_file("d/readme", "z");
    write_file("d/Other.C", "other");
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "d"}, &r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    // Keyed by the exact name. If two spellings were treated as one file, an entry would be absent
    // or hold its neighbour's data; the data differs for each file for that reason.
    std::map<std::string, std::string> got;
    for (const auto& m : members) got[m.name] = m.data;
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"d/", ""},
                                                        {"d/makefile", "lower"},
                                                        {"d/Makefile", "upper"},
                                                        {"d/README", "x"},
                                                        {"d/ReadMe", "y"},
                                                        {"d/readme", "z"},
                                                        {"d/Other.C", "other"}}));
}

TEST_F(Create, ChunkedModeLeavesTheArchiveItselfOut) {
    // The transfer program keeps every chunk it is given, in order. PATH names the
    // current directory, where it lies.
    write_file("handoff", "#!/bin/sh\ncat \"$1\" >> chunks.bin\n");
    ASSERT_EQ(chmod(path("handoff").c_str(), 0755), 0);
    write_file("a.txt", "a");
    auto r = kofer({"-cXf", "out.tar", "out.tar", "a.txt"}, {.env = {{"PATH", std::string(".:") + std::getenv("PATH")}}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    // Without a full chunk the transfer program may not have run, and then chunks.bin does not
    // exist. The archive is the chunks handed over followed by what is left in out.tar, so both
    // are joined before they are parsed.
    std::string chunks = std::filesystem::exists(path("chunks.bin")) ? read_file("chunks.bin") : "";
    auto members = kt::members_of(chunks + read_file("out.tar"));
    EXPECT_EQ(kt::member_names(members), std::vector<std::string>{"a.txt"});

    // Without -X the archive's own file is left out as well, found by what it is, and
    // said so; it is not a failure.
    members = create({"-cf", "plain.tar", "plain.tar", "a.txt"}, &r, "plain.tar");
    EXPECT_EQ(r.err, "kofer: plain.tar: is the archive; not archived\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(kt::member_names(members), (std::vector<std::string>{"a.txt"}));
}

// The archive and the messages must not mix: one line of text in the output would shift the
// records and spoil the headers after it. The link line is printed in both runs, so the case
// without -v needs checking too.
TEST_F(Create, ArchiveOnStandardOutputStaysValidWithItsLinesOnStandardError) {
    write_file("dir/one", "1");
    ASSERT_EQ(link(path("dir/one").c_str(), path("two").c_str()), 0);
    for (bool verbose : {true, false}) {
        auto r = kofer({verbose ? "-cvf" : "-cf", "-", "dir", "two"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, verbose ? "dir\ndir/one\ntwo link to dir/one\n" : "two link to dir/one\n");
        ASSERT_EQ(r.out.size(), 10240u);
        auto members = kt::members_of(r.out);
        EXPECT_EQ(kt::member_names(members), (std::vector<std::string>{"dir/", "dir/one", "two"}));
        write_file("stdout.tar", r.out);
        // The system's tar lists the same bytes, so the result does not rest on this suite's own
        // parser alone.
        auto listed = shell("tar -tf stdout.tar");
        EXPECT_EQ(listed.out, "dir/\ndir/one\ntwo\n");
    }
}

TEST_F(Create, VerboseLinesCarryTheRecordNumberWithD) {
    // 600 bytes need two data records, 512 and 88. With one record per file, a count of files or
    // headers could not be told from a count of records so clearly.
    write_file("a", std::string(600, 'a'));
    write_file("b", "b");
    auto r = kofer({"-cvDf", "out.tar", "a", "b"});
    // After a's header and two data records the current record is 3; after b's, 5.
    EXPECT_EQ(r.out, "rec 3:       a\nrec 5:       b\n");
}

// The kernel reports 4096 bytes for attribute files that hold far less: a real file
// that is shorter than its status said.
std::string shrinking_sys_file() {
    auto qualifies = [](const std::string& name) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096) return false;
        // Names above 90 bytes are passed over, which keeps the entry within the old 100-byte name
        // field.
        if (name.size() > 90 || std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return false;
        // Read twice because the test compares the archive with a content read beforehand; a file
        // that changes between reads would make it fail by chance. An empty file is refused too.
        std::string first = kt::read_whole_file(name), second = kt::read_whole_file(name);
        return !first.empty() && first.size() < 4096 && first == second;
    };
    for (const char* known : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/mm/transparent_hugepage/defrag",
                              "/sys/kernel/profiling", "/sys/kernel/kexec_loaded", "/sys/power/state"})
        if (qualifies(known)) return known;
    std::error_code ec;
    for (const char* root : {"/sys/kernel", "/sys/module"}) {
        int looked = 0;
        // The walk is held to 2000 entries for each root. Errors go to ec instead of being thrown,
        // and one of them ends the walk of that root.
        for (auto it = kt::fs::recursive_directory_iterator(root, kt::fs::directory_options::skip_permission_denied, ec);
             it != kt::fs::recursive_directory_iterator() && looked < 2000; it.increment(ec), ++looked) {
            if (ec) break;
            if (it->is_regular_file(ec) && qualifies(it->path().string())) return it->path().string();
        }
    }
    return "";
}

TEST_F(Create, FileShorterThanItsStatusIsPaddedWithZerosAndReported) {
    std::string sys_file = shrinking_sys_file();
    if (sys_file.empty()) GTEST_SKIP() << "no readable /sys attribute file reporting 4096 bytes found";
    std::string content = kt::read_whole_file(sys_file);
    write_file("after", "after the short file");
    kt::RunResult r;
    auto members = create({"-cvPf", "out.tar", sys_file, "after"}, &r);
    EXPECT_EQ(r.err, "kofer: " + sys_file + ": file shrunk by " + std::to_string(4096 - content.size()) +
                         " bytes, padding with zeros.\n");
    EXPECT_EQ(r.out, sys_file + "\nafter\n");
    EXPECT_EQ(r.code, 4);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].size, 4096);
    EXPECT_EQ(members[0].data, content + std::string(4096 - content.size(), '\0'));
    EXPECT_EQ(members[1].name, "after");
    EXPECT_EQ(members[1].data, "after the short file");
}

// Attribute files of runtime power management answer a read with an error when it is
// not enabled: a real file whose data cannot be read.
std::pair<std::string, int> failing_sys_file() {
    for (const char* root : {"/sys/devices/system/cpu", "/sys/devices/system", "/sys/devices"}) {
        std::error_code ec;
        int looked = 0;
        for (auto it = kt::fs::recursive_directory_iterator(root, kt::fs::directory_options::skip_permission_denied, ec);
             it != kt::fs::recursive_directory_iterator() && looked < 5000; it.increment(ec), ++looked) {
            if (ec) break;
            std::string name = it->path().string();
            struct stat st;
            // lstat stands before the tests of st, which are reached only if it succeeded. Read
            // permission for all is required, so that the failure comes from the read and not from
            // the open.
            if (it->path().filename() != "autosuspend_delay_ms" || lstat(name.c_str(), &st) != 0 ||
                !S_ISREG(st.st_mode) || st.st_size != 4096 || (st.st_mode & 0444) != 0444 || name.size() > 90 ||
                std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
                continue;
            int fd = open(name.c_str(), O_RDONLY);
            if (fd < 0) continue;
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            // Saved before close, which may change errno.
            int error = errno;
            close(fd);
            if (n < 0) return {name, error};
        }
    }
    return {"", 0};
}

TEST_F(Create, FileThatCannotBeReadIsReportedAndItsEntryCompletedWithZeros) {
    auto [sys_file, error] = failing_sys_file();
    if (sys_file.empty()) GTEST_SKIP() << "no /sys attribute file whose read fails found";
    write_file("after", "after");
    kt::RunResult r;
    auto members = create({"-cPf", "out.tar", sys_file, "after"}, &r);
    EXPECT_EQ(r.err, "kofer: read error at byte 0, reading 4096 bytes, in file " + sys_file + ": " +
                         std::strerror(error) + "\n");
    EXPECT_EQ(r.code, 4);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].size, 4096);
    EXPECT_TRUE(members[0].data == std::string(4096, '\0'));
    EXPECT_EQ(members[1].data, "after");
}

class AsNobody : public Create {
protected:
    void SetUp() override {
        Create::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "not root: cannot make a file unreadable to ourselves reliably";
        KT_REQUIRE_OTHER_USERS();
        if (kt::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups true").code != 0)
            GTEST_SKIP() << "cannot drop privileges with setpriv";
        chmod(dir.c_str(), 0777);
    }
    kt::RunResult kofer_as_nobody(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      kt::kofer_for_other_users()};
        argv.insert(argv.end(), args.begin(), args.end());
        kt::RunOptions opts;
        opts.cwd = dir.string();
        return kt::run_program("/usr/bin/setpriv", argv, opts);
    }
};

TEST_F(AsNobody, UnreadableFileAndDirectoryAreReportedAndTheRestArchived) {
    kt::make_file(path("Secret.TXT"), "secret", 0600, 1000000000);
    kt::make_file(path("ok.txt"), "ok", 0644, 1000000000);
    kt::make_file(path("locked/inside"), "in", 0644, 1000000000);
    // The directory can still be looked up but not listed by another user. That is why its header
    // is expected in the archive next to the message, while the file inside is missing without a
    // message of its own.
    ASSERT_EQ(chmod(path("locked").c_str(), 0700), 0);
    auto r = kofer_as_nobody({"-cf", "out.tar", "Secret.TXT", "locked", "ok.txt"});
    EXPECT_EQ(r.err, "Secret.TXT: Permission denied\nlocked: Permission denied\n");
    EXPECT_EQ(r.code, 4);
    auto members = kt::members_of(read_file("out.tar"));
    EXPECT_EQ(kt::member_names(members), (std::vector<std::string>{"locked/", "ok.txt"}));
}

// 8 GiB - 1 fits the old size field; 8 GiB takes base-256 and the GNU magic. Only the
// headers are looked at (the pipe closes).
TEST_F(Create, FileOf8GiBHasItsSizeInBase256AndOneByteLessInOctal) {
    constexpr off_t limit = off_t(1) << 33;
    int fd = open(path("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    bool sparse = ftruncate(fd, limit - 1) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "the file system cannot hold a sparse 8 GiB file";
    auto header = shell("kofer_binary='" KOFER_BINARY "'; \"$kofer_binary\" --format=v7 -cf - huge.bin 2>/dev/null | head -c 512");
    ASSERT_EQ(header.out.size(), 512u);
    EXPECT_EQ(header.out.substr(124, 12), "77777777777 ");
    EXPECT_EQ(header.out.substr(257, 8), std::string(8, '\0'));
    ASSERT_EQ(truncate(path("huge.bin").c_str(), limit), 0);
    header = shell("kofer_binary='" KOFER_BINARY "'; \"$kofer_binary\" --format=v7 -cf - huge.bin 2>/dev/null | head -c 512");
    ASSERT_EQ(header.out.size(), 512u);
    EXPECT_EQ(header.out.substr(124, 12), std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12));
    EXPECT_EQ(header.out.substr(257, 8), std::string("ustar  \0", 8));
}

}  // namespace

namespace {

// System calls of one creation run under strace: total calls and failed ones. With
// `threads` (KOFER_THREADS), those of the workers too, less what starts them and what they
// wait on each other with.
std::pair<long, long> traced_calls(const kt::fs::path& cwd, const std::string& top, const char* threads = "0") {
    // The archive lies outside the tree, so that "." can be archived too.
    kt::RunOptions opts;
    opts.cwd = cwd.string();
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    opts.env["KOFER_THREADS"] = threads;
    const std::string threads_calls = "futex,sched_yield,clone,clone3,mmap,munmap,mprotect,madvise,rt_sigprocmask,"
                                      "set_robust_list,rseq,sched_setscheduler";
    std::string only = std::string(threads) == "0" ? "" : " -e trace=!" + threads_calls;
    auto r = kt::run_shell("strace -f -c" + only + " -o calls.txt '" KOFER_BINARY "' -cf ../out.tar " + top, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string summary = kt::read_whole_file(cwd / "calls.txt");
    kt::fs::remove(cwd / "calls.txt");
    return kt::strace_totals(summary);
}

// Each further small file costs its lstat, open, read and close, and nothing for
// finding its mixed-case name: no directory scan, no failed lookup. So on one thread, and
// with workers that look the files up ahead of the walk.
TEST_F(Create, EachSmallMixedCaseFileTakesFourSystemCalls) {
    KT_REQUIRE_TOOL("strace");
    auto fill = [&](const std::string& top, int count) {
        for (int i = 0; i < count; ++i) {
            write_file(top + "/File" + std::to_string(i) + ".TXT", std::to_string(i));
            write_file(top + "/Beta/Doc" + std::to_string(i) + ".C", std::to_string(i));
        }
    };
    fill("t/Small", 100);
    fill("t/Large", 200);
    fill("Small", 100);
    fill("Large", 200);
    constexpr long more_files = 200, blocks_written = 20;
    // A named tree, and the entries of "." under their bare names.
    for (const char* threads : {"0", "4"})
        for (auto [small_dir, small_top, large_dir, large_top] :
             {std::array<std::string, 4>{"t", "Small", "t", "Large"}, {"Small", ".", "Large", "."}}) {
            auto [small_calls, small_errors] = traced_calls(path(small_dir), small_top, threads);
            auto [large_calls, large_errors] = traced_calls(path(large_dir), large_top, threads);
            ASSERT_GT(small_calls, 0);
            EXPECT_LE(large_calls - small_calls, 4 * more_files + blocks_written + 20)
                << large_dir << " " << large_top << " " << threads;
            EXPECT_EQ(large_errors, small_errors) << large_dir << " " << large_top << " " << threads;
        }
}

// A tree deeper than a path can be spelt (6,000 bytes through 200-byte directory names):
// each entry is looked up in its directory's open search, one component for the system.
TEST_F(Create, ATreeDeeperThanAPathCanBeSpeltIsArchivedWhole) {
    const std::string component(200, 'c');
    ASSERT_EQ(mkdir(path("Deep").c_str(), 0755), 0);
    int at = open(path("Deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(at, 0);
    std::string expected = "Deep/";
    // Each level adds 200 bytes and a slash, so 30 levels make 6030 bytes, above Linux's limit of
    // 4096 for one path. The tree has to be built relative to open directories.
    for (int level = 0; level < 30; ++level) {
        ASSERT_EQ(mkdirat(at, component.c_str(), 0755), 0);
        int below = openat(at, component.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent is closed once the directory below it is open, so a single descriptor is
        // carried down. The check of the new one follows the hand-over.
        close(at);
        at = below;
        ASSERT_GE(at, 0);
        expected += component + "/";
    }
    int file = openat(at, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "deepest", 7), 7);
    close(file);
    ASSERT_EQ(symlinkat("f", at, "l"), 0);
    close(at);
    kt::RunResult r;
    auto members = create({"-cf", "out.tar", "Deep"}, &r);
    // Done before the checks, since an ASSERT that fails would leave the test and keep the tree in
    // place.
    shell("rm -rf Deep");  // deeper than a path can name, which rm walks by handles
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Deep itself, 30 directories below it, the file and the link.
    ASSERT_EQ(members.size(), 33u);
    // Each directory holds just the next one, so their order is fixed: member 0 is "Deep/" and
    // member 30 the deepest directory.
    EXPECT_EQ(members[30].name, expected);
    // The file and the link share a directory and may come in either order, so they are looked up
    // by name.
    std::map<std::string, kt::Member> bottom;
    for (std::size_t i = 31; i < members.size(); ++i) bottom[members[i].name] = members[i];
    ASSERT_EQ(bottom.count(expected + "f"), 1u);
    EXPECT_EQ(bottom[expected + "f"].data, "deepest");
    ASSERT_EQ(bottom.count(expected + "l"), 1u);
    EXPECT_EQ(bottom[expected + "l"].type, '2');
    EXPECT_EQ(bottom[expected + "l"].linkname, "f");
}

}  // namespace
