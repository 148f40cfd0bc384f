// The options every tar user reaches for, run as users run them: -C, -O, --exclude and
// --exclude-from, --strip-components, long names, --help and --version. Where GNU tar
// has the option it does the same on the same tree, and the two must agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "create_support.h"
#include "harness.h"

namespace {

using kt::RunResult;
namespace fs = std::filesystem;

// Expected at the start of standard error in several tests, which compare that whole text. Twenty
// blocks of 512 bytes make the 10240-byte archive size seen further down.
const std::string block_line = "kofer: blocksize = 20\n";

// The usage text that follows a usage error: what kofer alone writes after its mode error.
std::string usage_text() {
    // A run without arguments fails with one line about the missing mode and then the usage text;
    // everything up to the first line end is cut off, leaving the part shared by all usage errors.
    std::string err = kt::run_kofer({}).err;
    return err.substr(err.find('\n') + 1);
}

// Most tests here build a tree, run kofer and GNU tar on it and compare the results, so the
// expected outcome comes from the installed tar, not from a list kept by hand. The helpers use
// ASSERT macros, which on failure leave only the helper; the test body carries on after it.
class EverydayOptions : public kt::TempDirTest {
protected:
    // A small tree under src/: files, a nested directory, a hard link, a symbolic link.
    void make_tree() {
        kt::make_file(path("src/top/a.txt"), "alpha\n", 0644, 1500000000);
        kt::make_file(path("src/top/b.o"), "object", 0644, 1500000000);
        kt::make_file(path("src/top/sub/c.txt"), "gamma gamma\n", 0644, 1500000000);
        // 3000 bytes take five full blocks of 512 and 440 bytes of a sixth, so this member spans
        // several blocks and ends inside one.
        kt::make_file(path("src/top/sub/deep/d.c"), std::string(3000, 'd'), 0600, 1500000000);
        ASSERT_EQ(::link(path("src/top/a.txt").c_str(), path("src/top/sub/hard").c_str()), 0);
        // The target is relative to the link's own directory, so it leads to top/a.txt wherever
        // the tree is placed.
        ASSERT_EQ(::symlink("a.txt", path("src/top/soft").c_str()), 0);
    }
    // GNU tar's archive of the tree, names relative to src/.
    void gnu_archive(const std::string& name, const std::string& extra = "") {
        // The extra options stand before "top", the only name archived. The fixed format keeps the
        // result independent of how the installed tar was configured.
        RunResult r = shell("tar --format=gnu -cf " + name + " -C src " + extra + " top");
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // Two programs may walk the same directory in different orders, so lists of names are sorted
    // before they are compared.
    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> names_in(const std::string& archive) const {
        return sorted(kt::member_names(kt::members_of(read_file(archive))));
    }
};

// ---- Long names, --help, --version ----

TEST_F(EverydayOptions, HelpAndVersionGoToStandardOutputAndEndWithZero) {
    RunResult help = kofer({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: kofer [OPTION...] [FILE]...\n")) << help.out;
    // The leading line end in each string ties the option to the start of a line, and the trailing
    // spaces check the column where its description begins.
    for (const char* shown : {"\n  -C, --directory=DIR        ", "\n  -O, --to-stdout            ",
                              "\n      --exclude=PATTERN      ", "\n      --exclude-from=FILE    ",
                              "\n      --strip-components=N   ", "\n  -x, --extract, --get       ",
                              "\n      --help                 ", "\n      --version              "})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
    // No archive is named, yet the output is the same help text: --help takes effect even after a
    // mode letter has been given.
    EXPECT_EQ(kofer({"-t", "--hel"}).out, help.out) << "a prefix, after a letter";

    RunResult version = kofer({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.err, "");
    // Adding 1 keeps the line end in the piece, so the comparison also proves that nothing follows
    // the version number on that line.
    std::string first = version.out.substr(0, version.out.find('\n') + 1);
    EXPECT_EQ(first, std::string("kofer ") + KOFER_VERSION + "\n");
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 2) << "one line of licence";
}

TEST_F(EverydayOptions, BadLongOptionsAreUsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string first;
    };
    // A long option may be shortened only while it fits one name: "--ver" fits three and is
    // refused, listing them. "--extracted" is longer than the option it resembles, so it is not a
    // prefix of it. A step count for stripping must be a number and not negative.
    const Row rows[] = {
        {{"--foo"}, "kofer: unrecognized option '--foo'\n"},
        {{"-t", "--foo=1", "-f", "a.tar"}, "kofer: unrecognized option '--foo=1'\n"},
        {{"tf", "a.tar", "--extracted"}, "kofer: unrecognized option '--extracted'\n"},
        {{"--extract", "--ver"}, "kofer: option '--ver' is ambiguous; possibilities: '--verbose' '--verify' '--version'\n"},
        {{"--list", "--verbose=2"}, "kofer: option '--verbose' doesn't allow an argument\n"},
        {{"--list", "--file"}, "kofer: option '--file' requires an argument\n"},
        {{"-x", "--strip-components=-1"}, "kofer: invalid number of components to strip: -1\n"},
        {{"-x", "--strip-components=two"}, "kofer: invalid number of components to strip: two\n"},
    };
    const std::string usage = usage_text();
    for (const Row& row : rows) {
        RunResult r = kofer(row.args);
        // The whole of standard error is compared, so exactly one message may come before the
        // usage text. Code 1 marks a wrong command line, as against 2 for a directory that cannot
        // be entered.
        EXPECT_EQ(r.err, row.first + usage) << row.args.back();
        EXPECT_EQ(r.out, "") << row.args.back();
        EXPECT_EQ(r.code, 1) << row.args.back();
    }
}

TEST_F(EverydayOptions, LongOptionsWorkAsTheirLettersOnARealArchive) {
    make_tree();
    ASSERT_EQ(kofer({"--create", "--file=a.tar", "-C", "src", "top"}).code, 0);
    // The listing by short letters is the reference; each spelling below must give the same bytes.
    RunResult letters = kofer({"-tvf", "a.tar"});
    // The rows mix long names, values given after "=" or as the next word, letters without a dash,
    // and prefixes. "--verb" is long enough here because "--verify" and "--version" no longer fit
    // it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list", "--verbose", "--file", "a.tar"}, {"tv", "--file=a.tar"},
          {"-t", "--verb", "--file=a.tar"}, {"--li", "-vf", "a.tar"}}) {
        RunResult r = kofer(args);
        EXPECT_EQ(r.out, letters.out) << args[0];
        EXPECT_EQ(r.code, 0) << args[0];
    }
    // Taken as a name, "--verbose" is looked up in the archive and reported as not found. Taken as
    // an option, it would give a verbose listing and no such message.
    RunResult dashes = kofer({"-tf", "a.tar", "--", "--verbose"});
    EXPECT_EQ(dashes.err, block_line + "kofer: --verbose not found in the archive\n") << "-- ends the options";
}

// Dash words after the key letters and their arguments are options, as GNU tar reads them.
TEST_F(EverydayOptions, DashOptionsAfterTheKeyLettersAreReadAsGnuTarReadsThem) {
    make_tree();
    gnu_archive("gnu.tar");
    // "cf" without a dash takes the next word as the archive; the -C that follows must still be
    // read as an option and not as a file to archive.
    ASSERT_EQ(kofer({"cf", "kofer.tar", "-C", "src", "top"}).code, 0);
    ASSERT_EQ(shell("tar cf gnu-key.tar -C src top").code, 0);
    EXPECT_EQ(names_in("kofer.tar"), names_in("gnu-key.tar"));

    fs::create_directories(path("by-kofer"));
    fs::create_directories(path("by-gnu"));
    RunResult r = kofer({"xf", "gnu.tar", "-C", "by-kofer"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The links are removed from both trees before the comparison. Since rm without -f fails on a
    // missing file, this step also shows that kofer did make its link.
    ASSERT_EQ(shell("tar xf gnu.tar -C by-gnu && rm by-gnu/top/soft by-kofer/top/soft").code, 0);
    EXPECT_EQ(kt::tree_lines(path("by-kofer"), 100), kt::tree_lines(path("by-gnu"), 100));
    // Had -C been ignored, the tree would have landed here in the starting directory.
    EXPECT_FALSE(fs::exists(path("top")));

    // -v after the archive name lists verbosely, in each program's own verbose form.
    EXPECT_EQ(kofer({"tf", "gnu.tar", "-v"}).out, kofer({"-tvf", "gnu.tar"}).out);
    EXPECT_EQ(shell("tar tf gnu.tar -v").out, shell("tar -tvf gnu.tar").out);
    // Options stand among the names as GNU tar reads them; after -- a word with a dash is a name.
    RunResult named = kofer({"tf", "gnu.tar", "top/a.txt", "-v"});
    EXPECT_EQ(named.out, kofer({"-tvf", "gnu.tar", "top/a.txt"}).out);
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(shell("tar tf gnu.tar top/a.txt -v").out, shell("tar -tvf gnu.tar top/a.txt").out);
    EXPECT_EQ(kofer({"tf", "gnu.tar", "--", "-v"}).err, block_line + "kofer: -v not found in the archive\n");
    // GNU tar also takes "-v" as a name here and fails to find it. Only the status is checked, as
    // the wording of its message is its own.
    EXPECT_NE(shell("tar tf gnu.tar -- -v").code, 0);
}

// ---- -C ----

TEST_F(EverydayOptions, CreatingInADirectoryArchivesTheNamesGnuTarArchives) {
    make_tree();
    gnu_archive("gnu.tar");
    fs::create_directory(path("elsewhere"));
    // The run starts in elsewhere, so "../src" is resolved from there, and the starting directory,
    // the source and the test directory can be told apart in the checks below.
    RunResult r = kofer({"-cf", "kofer.tar", "-C", "../src", "top"}, {.cwd = path("elsewhere")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("elsewhere/kofer.tar"))) << "the archive's name is taken from where kofer started";
    EXPECT_FALSE(fs::exists(path("src/kofer.tar")));
    EXPECT_EQ(names_in("elsewhere/kofer.tar"), names_in("gnu.tar"));
}

TEST_F(EverydayOptions, ExtractingInADirectoryMakesTheTreeGnuTarMakes) {
    make_tree();
    gnu_archive("gnu.tar");
    // The target directories are made beforehand because -C enters a directory and does not create
    // it.
    fs::create_directories(path("by-kofer/in"));
    fs::create_directories(path("by-gnu/in"));
    // A relative -C after another is below it, for GNU tar and for kofer.
    RunResult r = kofer({"-xf", "gnu.tar", "--directory=by-kofer", "-C", "in"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Symbolic links are left out of the comparison.
    ASSERT_EQ(shell("tar -xf gnu.tar -C by-gnu -C in && rm by-gnu/in/top/soft by-kofer/in/top/soft").code, 0);
    EXPECT_EQ(kt::tree_lines(path("by-kofer"), 100), kt::tree_lines(path("by-gnu"), 100));
    EXPECT_FALSE(fs::exists(path("top")));
    // The tree would be here if the second -C had been dropped, and in the starting directory if
    // both had been.
    EXPECT_FALSE(fs::exists(path("by-kofer/top")));
}

TEST_F(EverydayOptions, ADirectoryThatCannotBeEnteredEndsTheRunBeforeAnythingIsDone) {
    make_tree();
    write_file("plain", "x");
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    // The last row extracts from an archive that does not exist, yet the message names the
    // directory. The directory is therefore tried before the archive is opened.
    const Row rows[] = {
        {{"-cf", "new.tar", "-C", "missing", "top"}, "kofer: missing: No such file or directory\n"},
        {{"-cf", "new.tar", "-C", "plain", "top"}, "kofer: plain: Not a directory\n"},
        {{"-xf", "new.tar", "-C", "missing"}, "kofer: missing: No such file or directory\n"},
    };
    for (const Row& row : rows) {
        RunResult r = kofer(row.args);
        // The fourth word of each row is the directory, which tells the rows apart in a failure.
        EXPECT_EQ(r.err, row.err) << row.args[3];
        EXPECT_EQ(r.out, "");
        // The command line itself is well formed, so the code is 2 and no usage text follows the
        // message.
        EXPECT_EQ(r.code, 2);
        EXPECT_FALSE(fs::exists(path("new.tar"))) << "no archive is made";
    }
}

TEST_F(EverydayOptions, ADirectoryReachedByASymbolicLinkTakesTheExtractionAndNothingLeavesIt) {
    fs::create_directories(path("real/target"));
    fs::create_directories(path("work"));
    // The link's target is resolved from work, where the link lies, and so leads to real/target.
    ASSERT_EQ(::symlink("../real/target", path("work/link").c_str()), 0);
    // Seen from real/target, "../up" would be real/up, and "sub/../../../escape" would climb
    // through target and real to land beside a.tar. Both must be refused. "/abs" is not refused:
    // it loses its leading slash and is made inside the target as "abs".
    write_file("a.tar", kt::archive_of({{.name = "inside", .data = "in\n"},
                                         {.name = "sub/deeper", .data = "deep\n"},
                                         {.name = "../up", .data = "up\n"},
                                         {.name = "/abs", .data = "abs\n"},
                                         {.name = "sub/../../../escape", .data = "no\n"}}));
    RunResult r = kofer({"-xf", "../a.tar", "-C", "link"}, {.cwd = path("work")});
    // Code 4 reports that some members were not extracted, while the others were still written.
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(kt::tree_lines(path("real/target"), 100),
              (std::vector<std::string>{"abs abs\n", "inside in\n", "sub/", "sub/deeper deep\n"}));
    // A second line here would mean that a member had been placed beside the link instead of
    // behind it.
    EXPECT_EQ(kt::tree_lines(path("work"), 100).size(), 1u) << "only the link itself";
    EXPECT_FALSE(fs::exists(path("real/up")));
    EXPECT_FALSE(fs::exists(path("up")));
    EXPECT_FALSE(fs::exists(path("escape")));
    EXPECT_FALSE(fs::exists(path("real/escape")));
}

TEST_F(EverydayOptions, NamesAndPatternFilesAreReadWhereKoferStarted) {
    make_tree();
    write_file("names", "top/sub\n");
    // Although -C src stands first, "names" is found in the starting directory, while the name
    // listed in it, top/sub, is looked up below src. A pattern file called "-" means standard
    // input, which supplies "*.c".
    RunResult r = kofer({"-cf", "some.tar", "-C", "src", "-T", "names", "--exclude-from=-"}, {.input = "*.c\n"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The pattern removes d.c only. Its directory top/sub/deep/ does not match and stays, now
    // without contents.
    EXPECT_EQ(names_in("some.tar"), (std::vector<std::string>{"top/sub/", "top/sub/c.txt", "top/sub/deep/", "top/sub/hard"}));
}

// ---- -O ----

TEST_F(EverydayOptions, ToStandardOutputGivesTheBytesGnuTarGives) {
    make_tree();
    // A sparse file, whose holes come out as zeros.
    {
        int fd = ::open(path("src/top/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Four bytes at 0 and four at 300000, then a size of 400000, leave two holes: one between
        // the pieces and one of 99996 bytes at the end, where no data follows to mark the length.
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "tail", 4, 300000), 4);
        ASSERT_EQ(::ftruncate(fd, 400000), 0);
        ::close(fd);
    }
    // With --sparse the archive holds the pieces of data and a map of where they belong, so the
    // reader has to fill in the zeros itself.
    gnu_archive("gnu.tar", "--sparse");
    // No names selects the whole archive, and a directory selects all below it. The other rows
    // pick the sparse file, one name of a hard-linked pair, and a symbolic link, which has no data
    // of its own, together with a regular file.
    const std::vector<std::vector<std::string>> selections = {
        {}, {"top/sub"}, {"top/sparse"}, {"top/sub/hard"}, {"top/soft", "top/a.txt"}};
    for (const auto& names : selections) {
        std::string joined;
        for (const std::string& name : names) joined += " " + name;
        RunResult gnu = shell("tar -xOf gnu.tar" + joined);
        ASSERT_EQ(gnu.code, 0) << gnu.err;
        std::vector<std::string> args{"-xOf", "gnu.tar"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = kofer(args);
        EXPECT_EQ(r.code, 0) << joined << r.err;
        EXPECT_EQ(r.err, block_line) << joined;
        // The sizes are compared on their own, so a failure shows two numbers. The contents are
        // compared as a plain truth value, which keeps up to 400000 bytes out of the test's
        // output.
        EXPECT_EQ(r.out.size(), gnu.out.size()) << joined;
        EXPECT_TRUE(r.out == gnu.out) << joined;
    }
    EXPECT_FALSE(fs::exists(path("top"))) << "nothing is made on disk";
}

TEST_F(EverydayOptions, ToStandardOutputPassesOverNodesAndListsOnStandardError) {
    // The types are directory (5), fifo (6), character device (3), block device (4) and symbolic
    // link (2); the two members without a type are regular files. The fifo carries data, which
    // must be skipped and must not reach the output.
    write_file("a.tar", kt::archive_of({{.name = "dir/", .type = '5', .mode = 0755},
                                         {.name = "dir/fifo", .data = "fifo data", .type = '6'},
                                         {.name = "dir/tty", .type = '3', .ustar = true, .devmajor = 4, .devminor = 1},
                                         {.name = "dir/disk", .type = '4', .ustar = true, .devmajor = 8},
                                         {.name = "dir/file", .data = "the data\n"},
                                         {.name = "dir/link", .type = '2', .linkname = "file"},
                                         {.name = "dir/second", .data = "more\n"}}));
    RunResult r = kofer({"-xvOf", "a.tar"});
    // Standard output carries file contents only, joined without a separator; the verbose listing
    // goes to standard error so that the two do not mix.
    EXPECT_EQ(r.out, "the data\nmore\n");
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    // Cuts the text at each line end. A last piece without one would not be counted, so the
    // listing must end with a complete line.
    for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.err.substr(at, end - at));
    // One line for the block size and one for each of the seven members. Member n is therefore at
    // index n: dir/file, the fifth, is lines[5], and dir/link is lines[6].
    ASSERT_EQ(lines.size(), 8u) << r.err;
    EXPECT_EQ(lines[0], "kofer: blocksize = 20");
    EXPECT_TRUE(lines[5].ends_with(" dir/file")) << lines[5];
    EXPECT_TRUE(lines[6].ends_with(" dir/link -> file")) << lines[6];
    EXPECT_EQ(kt::tree_lines(dir, 100), (std::vector<std::string>{"a.tar 10240 bytes"})) << "nothing made";
}

TEST_F(EverydayOptions, ToStandardOutputGoesWithExtractionOnly) {
    write_file("a.tar", kt::archive_of({{.name = "file", .data = "x"}}));
    const std::string usage = usage_text();
    // Creating and listing are each tried with -O, in letters and in long form. Apart from -O
    // these are ordinary command lines, so the refusal can come only from the combination.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-cOf", "new.tar", "a.tar"}, {"-tOf", "a.tar"}, {"--list", "--to-stdout", "-f", "a.tar"}}) {
        RunResult r = kofer(args);
        EXPECT_EQ(r.err, "kofer: -O goes with -x only\n" + usage) << args[0];
        EXPECT_EQ(r.code, 1);
    }
    // The -c run was turned down before its archive was created.
    EXPECT_FALSE(fs::exists(path("new.tar")));
}

// ---- --strip-components ----

TEST_F(EverydayOptions, StrippingMakesTheTreeGnuTarMakes) {
    make_tree();
    gnu_archive("gnu.tar");
    for (int n : {1, 2, 3}) {
        std::string count = std::to_string(n);
        fs::create_directories(path("k" + count));
        fs::create_directories(path("g" + count));
        RunResult r = kofer({"-xf", "gnu.tar", "-C", "k" + count, "--strip-components=" + count});
        // If the archive stores top/sub/hard as a link to top/a.txt, stripping 2 parts turns the
        // first into "hard" but leaves nothing of the second. The link then has no target, so code
        // 4 is accepted beside 0.
        EXPECT_TRUE(r.code == 0 || r.code == 4) << r.err;
        // Here rm needs -f: top/soft has two parts, so the link exists only when one part is
        // stripped.
        ASSERT_EQ(shell("tar -xf gnu.tar -C g" + count + " --strip-components=" + count +
                        " && rm -f g" + count + "/soft k" + count + "/soft")
                      .code,
                  0);
        EXPECT_EQ(kt::tree_lines(path("k" + count), 100), kt::tree_lines(path("g" + count), 100)) << n;
    }
    // The hard link's target is stripped too: the two names are one file.
    struct stat a{}, hard{};
    ASSERT_EQ(::stat(path("k1/a.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat(path("k1/sub/hard").c_str(), &hard), 0);
    // Equal inode numbers prove a real link. Two separate files with the same contents would have
    // passed the comparison of the trees.
    EXPECT_EQ(a.st_ino, hard.st_ino);
    // Listing shows the names as stored, as GNU tar lists them.
    RunResult listed = kofer({"-tf", "gnu.tar", "--strip-components=1"});
    EXPECT_EQ(listed.out, shell("tar -tf gnu.tar --strip-components=1").out);
}

TEST_F(EverydayOptions, StrippedNamesFollowTheRulesForParentsAndAbsoluteNames) {
    // Stripping 2 parts would leave "../x" of the first name and "../c" of the second, whose
    // doubled slash counts as one separator. "/top/abs/file" becomes "file", as its leading slash
    // is not a part. "top/", "top/keep", "top/link" and "short" have too few parts and vanish.
    // "top/deeper/bad" becomes "bad", but its target would be "../keep".
    write_file("a.tar", kt::archive_of({{.name = "a/../../x", .data = "escape\n"},
                                         {.name = "a/b//../c", .data = "no\n"},
                                         {.name = "/top/abs/file", .data = "abs\n"},
                                         {.name = "top/", .type = '5', .mode = 0755},
                                         {.name = "top/keep", .data = "keep\n"},
                                         {.name = "top/link", .type = '1', .linkname = "top/keep"},
                                         {.name = "top/deeper/bad", .type = '1', .linkname = "x/../../keep"},
                                         {.name = "short"}}));
    fs::create_directories(path("out"));
    RunResult r = kofer({"-xvf", "../a.tar", "--strip-components=2"}, {.cwd = path("out")});
    // The refused members set the code to 4; names that merely vanish by stripping are not
    // announced.
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("kofer: a/../../x: name contains '..', not extracted\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kofer: a/b//../c: name contains '..', not extracted\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kofer: top/deeper/bad: cannot link to x/../../keep: target not extracted\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("short"), std::string::npos) << "entries stripped away are passed over unannounced";
    EXPECT_EQ(r.out.find(" top/\n"), std::string::npos);
    EXPECT_EQ(kt::tree_lines(path("out"), 100), (std::vector<std::string>{"file abs\n"}));
    // "../x" and "../c" seen from out would be these two paths, so their absence shows that
    // nothing was written above the target directory.
    EXPECT_FALSE(fs::exists(path("x")));
    EXPECT_FALSE(fs::exists(path("c")));

    fs::create_directories(path("one"));
    // With one part stripped, "top/keep" becomes "keep" and "top/link" becomes "link", whose
    // target is stripped likewise and so is found. The tree has no "deeper/", so the refused link
    // leaves no parent directory behind.
    RunResult once = kofer({"-xf", "../a.tar", "--strip-components=1"}, {.cwd = path("one")});
    EXPECT_EQ(kt::tree_lines(path("one"), 100),
              (std::vector<std::string>{"abs/", "abs/file abs\n", "keep keep\n", "link keep\n"}))
        << once.err;
}

// ---- --exclude ----

TEST_F(EverydayOptions, ExcludedNamesAreTheOnesGnuTarLeavesOut) {
    // The tree repeats names on purpose: d/sub occurs below tree and again below tree/e, and build
    // is a directory while build.txt is a file elsewhere. This separates patterns that match at
    // any depth from those that match a whole name only.
    kt::make_file(path("tree/a.txt"), "a", 0644, 1500000000);
    kt::make_file(path("tree/b.txt"), "b", 0644, 1500000000);
    kt::make_file(path("tree/x1"), "x", 0644, 1500000000);
    kt::make_file(path("tree/m.o"), "o", 0644, 1500000000);
    kt::make_file(path("tree/build/y.c"), "y", 0644, 1500000000);
    kt::make_file(path("tree/.git/config"), "g", 0644, 1500000000);
    kt::make_file(path("tree/d/sub/k.c"), "k", 0644, 1500000000);
    kt::make_file(path("tree/d/sub/deep/z"), "z", 0644, 1500000000);
    kt::make_file(path("tree/d/n.o"), "n", 0644, 1500000000);
    kt::make_file(path("tree/e/d/sub/q"), "q", 0644, 1500000000);
    kt::make_file(path("tree/e/build.txt"), "t", 0644, 1500000000);
    // "build" drops tree/build with its contents but keeps tree/e/build.txt, while "build*" drops
    // both. "d/sub" is found below tree and below tree/e. "su" matches nothing, since a pattern
    // must reach the end of a name's part. "*" and "tree" leave an empty archive, and "nothing"
    // leaves the full one.
    const std::vector<std::vector<std::string>> patterns = {
        {"*.o"},     {"build"},   {".git"},      {"d/sub"},  {"sub/*.c"}, {"x?"},     {"[ab].txt"},
        {"d"},       {"*/deep"},  {"tree/e"},    {"e/d"},    {"*"},       {"tree"},   {"build*"},
        {"nothing"}, {"*.o", ".git", "build"},   {"su"},     {"d/s*"},
    };
    for (const auto& set : patterns) {
        std::string gnu_options, label;
        std::vector<std::string> args{"-cf", "kofer.tar"};
        for (const std::string& pattern : set) {
            // The quotes keep the shell from expanding characters such as "*" before tar sees
            // them. The words collected in args need none.
            gnu_options += " '--exclude=" + pattern + "'";
            args.push_back("--exclude=" + pattern);
            label += pattern + " ";
        }
        // The tree must be the last word: the listing below reuses args without its first two
        // words and without this one.
        args.push_back("tree");
        ASSERT_EQ(shell("tar -cf gnu.tar" + gnu_options + " tree").code, 0) << label;
        RunResult r = kofer(args);
        ASSERT_EQ(r.code, 0) << label << r.err;
        std::vector<std::string> gnu = names_in("gnu.tar");
        EXPECT_EQ(names_in("kofer.tar"), gnu) << label;
        // Listing GNU tar's whole archive under the same patterns leaves out the same names.
        ASSERT_EQ(shell("tar -cf whole.tar tree").code, 0);
        RunResult listed = kofer(std::vector<std::string>{"-tf", "whole.tar"});
        std::vector<std::string> list_args{"-tf", "whole.tar"};
        // Skips "-cf" and "kofer.tar" at the front and "tree" at the end, so only the --exclude
        // options are carried over.
        list_args.insert(list_args.end(), args.begin() + 2, args.end() - 1);
        listed = kofer(list_args);
        RunResult gnu_listed = shell("tar -tf whole.tar" + gnu_options);
        // Both programs read the same archive, so the order is fixed and the listings are compared
        // unsorted.
        EXPECT_EQ(listed.out, gnu_listed.out) << label;
    }
}

TEST_F(EverydayOptions, PatternsFromAFileAndExtractionLeaveTheSameOut) {
    kt::make_file(path("tree/keep.c"), "keep", 0644, 1500000000);
    kt::make_file(path("tree/drop.o"), "drop", 0644, 1500000000);
    kt::make_file(path("tree/cache/x"), "x", 0644, 1500000000);
    kt::make_file(path("tree/notes.tmp"), "n", 0644, 1500000000);
    // A carriage return left on the first pattern would give "*.o\r", which does not match drop.o,
    // and a reader that waits for a final line end would lose "*.tmp".
    write_file("patterns", "*.o\r\n\ncache\n*.tmp");  // CR LF, an empty line, no last line end
    // Made without patterns, so that in the extraction below it is the pattern file alone that
    // leaves members out.
    ASSERT_EQ(kofer({"-cf", "all.tar", "tree"}).code, 0);
    RunResult r = kofer({"-cf", "some.tar", "--exclude-from=patterns", "tree"});
    ASSERT_EQ(r.code, 0) << r.err;
    // "cache" takes the directory and the file x in it; only keep.c and the directory above it
    // match none of the patterns.
    EXPECT_EQ(names_in("some.tar"), (std::vector<std::string>{"tree/", "tree/keep.c"}));
    fs::create_directories(path("out"));
    // Here the file name is a separate word instead of following "=", and it is resolved from out,
    // where this run starts.
    RunResult x = kofer({"-xf", "../all.tar", "--exclude-from", "../patterns"}, {.cwd = path("out")});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(kt::tree_lines(path("out"), 100), (std::vector<std::string>{"tree/", "tree/keep.c keep"}));

    // A pattern file that cannot be read ends the run with code 2 before the archive is created;
    // going on without it would archive names meant to be left out.
    RunResult missing = kofer({"-cf", "none.tar", "--exclude-from=absent", "tree"});
    EXPECT_EQ(missing.err, "kofer: absent: No such file or directory\n");
    EXPECT_EQ(missing.code, 2);
    EXPECT_FALSE(fs::exists(path("none.tar")));
}

}  // namespace
