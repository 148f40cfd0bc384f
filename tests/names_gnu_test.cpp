// Requested names, the names creation stores, and the options of selection and naming
// (the matching switches, --no-recursion, --exclude-vcs, the cache and tag exclusions,
// --transform, -P), each line run by kofer and by GNU tar on the same tree: the same
// names archived, listed and extracted, the same class of exit code, the same words for
// what was taken off a name.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "create_support.h"
#include "harness.h"
#include "run/match.h"
#include "run/transform.h"

namespace {

namespace fs = std::filesystem;
using kt::RunOptions;
using kt::RunResult;

constexpr std::int64_t june = 1717243200;  // 2024-06-01 12:00:00 UTC

using kt::same_class;
using kt::shell_word;

// Standard error without the line that tells the size of the first block read.
std::string said(const RunResult& r) {
    std::string err = r.err;
    if (err.starts_with("kofer: blocksize = ")) err.erase(0, err.find('\n') + 1);
    return err;
}

std::string shown(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += " " + word;
    return text;
}

// The lines of standard error that tell what was taken off names, in kofer's label.
std::vector<std::string> removals(const std::string& err, const std::string& label) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = err.substr(at, end - at);
        // GNU tar says what it takes off a hard link's target for files it writes no link for.
        bool told = line.find("Removing leading") != std::string::npos && line.find("hard link targets") == std::string::npos;
        told |= line.find("has no effect") != std::string::npos || line.find("positional") != std::string::npos ||
                line.find("cache directory tag") != std::string::npos;
        if (!told) continue;
        if (line.starts_with(label + ": ")) line = "kofer: " + line.substr(label.size() + 2);
        lines.push_back(line);
    }
    return lines;
}

class NamesAsGnu : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("tar");
        kt::make_file(path("t/dir/a.c"), "a\n", 0644, june);
        kt::make_file(path("t/dir/D.C"), "D\n", 0644, june);
        kt::make_file(path("t/dir/sub/b.c"), "b\n", 0644, june);
        kt::make_file(path("t/other/c.txt"), "c\n", 0644, june);
        ASSERT_EQ(::link(path("t/dir/a.c").c_str(), path("t/dir/hard").c_str()), 0);
        ASSERT_EQ(::symlink("a.c", path("t/dir/sym").c_str()), 0);
        ASSERT_EQ(::symlink("../other/c.txt", path("t/dir/sym2").c_str()), 0);
        // What version control and caches leave beside the files.
        for (const char* name : {"CVS/f", ".git/f", ".svn/f", "_darcs/f", "{arch}/f", ".gitx/f", "sub/.git"})
            kt::make_file(path(std::string("t/vcs/") + name), "v\n", 0644, june);
        for (const char* name : {".gitignore", ".hgtags", "=RELEASE-ID", ".mailmap", ".svnignore"})
            kt::make_file(path(std::string("t/vcs/") + name), "v\n", 0644, june);
        kt::make_file(path("t/caches/cache/CACHEDIR.TAG"),
                      "Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n", 0644, june);
        kt::make_file(path("t/caches/cache/f"), "f\n", 0644, june);
        kt::make_file(path("t/caches/cache/in/g"), "g\n", 0644, june);
        kt::make_file(path("t/caches/bad/CACHEDIR.TAG"), "Signature: something else\n", 0644, june);
        kt::make_file(path("t/caches/tagged/TAG"), "\n", 0644, june);
        kt::make_file(path("t/caches/tagged/f"), "f\n", 0644, june);
        kt::make_file(path("t/caches/tagged/in/g"), "g\n", 0644, june);
        ASSERT_EQ(shell("tar -cf a.tar -C t dir other").code, 0);
    }
    RunResult gnu(const std::vector<std::string>& args, const std::string& cwd = "") const {
        std::string command = "tar";
        for (const std::string& word : args) command += " " + shell_word(word);
        return shell(command, {.cwd = cwd.empty() ? dir.string() : path(cwd).string()});
    }
    // `args` with ARCHIVE replaced by the archive's absolute name, and '@' at the start of
    // a word by the test directory.
    std::vector<std::string> filled(std::vector<std::string> args, const std::string& archive) const {
        for (std::string& word : args) {
            if (word == "ARCHIVE") word = path(archive).string();
            if (std::size_t at = word.find('@'); at != std::string::npos) word.replace(at, 1, dir.string());
        }
        return args;
    }
    std::vector<std::string> names_in(const std::string& archive) const {
        std::vector<std::string> names = kt::member_names(kt::members_of(read_file(archive)));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Each member as "NAME", "NAME -> TARGET" (symbolic) or "NAME link to TARGET", sorted.
    std::vector<std::string> members_with_links(const std::string& archive) const {
        std::vector<std::string> lines;
        for (const kt::Member& m : kt::members_of(read_file(archive)))
            lines.push_back(m.name + (m.type == '2' ? " -> " + m.linkname : m.type == '1' ? " link to " + m.linkname : ""));
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // What a directory holds: paths, with a link's target and a file's bytes.
    std::vector<std::string> tree(const std::string& root) const {
        std::vector<std::string> lines;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path(root), ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::string name = fs::relative(it->path(), path(root)).string();
            if (it->is_symlink())
                lines.push_back(name + " -> " + fs::read_symlink(it->path()).string());
            else if (it->is_directory())
                lines.push_back(name + "/");
            else
                lines.push_back(name + " " + kt::read_whole_file(it->path()));
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

// ---- Requested names: the directory rule, the trailing slash, the matching switches ----

TEST_F(NamesAsGnu, ListingLinesSelectTheEntriesGnuTarSelects) {
    const std::vector<std::vector<std::string>> lines = {
        {"dir/"},                                     // shell completion's slash: the directory and all below
        {"dir//"}, {"dir/sub/"}, {"dir//sub"}, {"./dir"},
        {"dir/*.c"},                                  // literal by default: found nowhere
        {"--wildcards", "dir/*.c"},                   // '*' matches '/' too
        {"--wildcards", "di*"}, {"--wildcards", "dir/[ab].c"}, {"--wildcards", "--anchored", "di"},
        {"--wildcards", "--no-wildcards-match-slash", "dir/*.c"},
        {"--wildcards", "--no-wildcards-match-slash", "d*"},
        {"--ignore-case", "dir/d.c"}, {"--ignore-case", "DIR"},
        {"--no-anchored", "sub"}, {"--no-anchored", "b.c"}, {"--no-anchored", "ir"},
        {"--wildcards", "--no-anchored", "*.c"}, {"--wildcards", "--no-anchored", "s?b"},
        // Positional: a switch acts on the names after it only.
        {"dir/*.c", "--wildcards"}, {"--wildcards", "dir/*.c", "--no-wildcards", "other"},
        {"--wildcards", "d*", "--no-wildcards-match-slash", "dir/*.c"},
        {"--no-recursion", "dir"}, {"--no-recursion", "dir/"}, {"--no-recursion", "--wildcards", "dir/*"},
        {"--no-recursion"}, {"dir", "--no-recursion", "other"}, {"--no-recursion", "dir", "--recursion", "other"},
        {"-s", "dir/sub", "other"}, {"-s", "--wildcards", "*.c"},
        // The switches before a pattern of --exclude, whose defaults differ.
        {"--exclude=dir/*.c"}, {"--no-wildcards-match-slash", "--exclude=dir/*.c"},
        {"--exclude=*.c", "--no-wildcards"}, {"--no-wildcards", "--exclude=*.c"},
        {"--anchored", "--exclude=sub"}, {"--exclude=sub"}, {"--exclude=SUB"}, {"--ignore-case", "--exclude=SUB"},
        {"--exclude=ir"}, {"--exclude=dir/"}, {"--no-wildcards-match-slash", "--exclude=*.c"},
        {"--no-wildcards-match-slash", "--exclude=d*"}, {"--wildcards", "--exclude=D.*", "--no-wildcards", "--exclude=*.c"},
    };
    for (const std::vector<std::string>& line : lines) {
        std::vector<std::string> args{"-tf", "a.tar"};
        args.insert(args.end(), line.begin(), line.end());
        RunResult k = kofer(args);
        RunResult g = gnu(args);
        EXPECT_EQ(k.out, g.out) << shown(args);
        EXPECT_TRUE(same_class(k.code, g.code)) << shown(args) << ": " << k.err << " / " << g.err;
    }
}

TEST_F(NamesAsGnu, ExtractionLinesMakeWhatGnuTarMakes) {
    const std::vector<std::vector<std::string>> lines = {
        {"dir/"}, {"--wildcards", "*.c"}, {"--no-recursion", "dir", "dir/sub/b.c"}, {"--ignore-case", "DIR/SUB"},
        {"--no-anchored", "--exclude=sub", "dir"},
    };
    for (const std::vector<std::string>& line : lines) {
        fs::remove_all(path("k"));
        fs::remove_all(path("g"));
        fs::create_directory(path("k"));
        fs::create_directory(path("g"));
        std::vector<std::string> args{"-xf", "../a.tar"};
        args.insert(args.end(), line.begin(), line.end());
        RunResult k = kofer(args, {.cwd = path("k").string()});
        RunResult g = gnu(args, "g");
        EXPECT_EQ(tree("k"), tree("g")) << shown(args);
        EXPECT_TRUE(same_class(k.code, g.code)) << shown(args) << ": " << k.err << " / " << g.err;
    }
}

// A name with pattern characters that matched nothing, taken literally, is hinted at
// as GNU tar hints; after --no-wildcards it is not.
TEST_F(NamesAsGnu, PatternCharactersInALiteralNameGetGnuTarsHint) {
    RunResult k = kofer({"-tf", "a.tar", "q*"});
    EXPECT_EQ(said(k), "kofer: Pattern matching characters used in file names\n"
                     "kofer: Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning\n"
                     "kofer: q* not found in the archive\n");
    EXPECT_EQ(k.code, 4);
    RunResult g = gnu({"-tf", "a.tar", "q*"});
    EXPECT_NE(g.err.find("Use --wildcards to enable pattern matching, or --no-wildcards to suppress this warning"),
              std::string::npos);
    EXPECT_EQ(said(kofer({"-tf", "a.tar", "--no-wildcards", "q*"})), "kofer: q* not found in the archive\n");
    EXPECT_EQ(said(kofer({"-tf", "a.tar", "--wildcards", "q*"})), "kofer: q* not found in the archive\n");
}

// ---- Names on creation: leading '/' and '../' ----

TEST_F(NamesAsGnu, CreationStoresTheNamesGnuTarStoresAndSaysWhatItTookOff) {
    struct Line {
        std::vector<std::string> args;
        std::string cwd;
    };
    const std::vector<Line> lines = {
        {{"-cf", "ARCHIVE", "@/t/dir", "@/t/other"}, ""},   // leading '/', hard link targets too
        {{"-cf", "ARCHIVE", "../other", "../dir/sub", "../../t/caches/bad"}, "t/dir"},
        {{"-cf", "ARCHIVE", "./../other", "sub/../a.c"}, "t/dir"},
        {{"-cf", "ARCHIVE", "dir/sub/.."}, "t"},
        {{"-cf", "ARCHIVE", ".."}, "t/dir"},
        {{"-cf", "ARCHIVE", "/@/t/other"}, ""},  // "//" in front
        {{"-cPf", "ARCHIVE", "../other", "@/t/dir/a.c"}, "t/dir"},      // -P keeps them
        {{"-cf", "ARCHIVE", "--absolute-names", "../dir/sub"}, "t/dir"},
    };
    for (const Line& line : lines) {
        RunResult k = kofer(filled(line.args, "k.tar"), {.cwd = line.cwd.empty() ? dir.string() : path(line.cwd).string()});
        RunResult g = gnu(filled(line.args, "g.tar"), line.cwd);
        std::string text = shown(line.args) + " in " + line.cwd;
        EXPECT_EQ(members_with_links("k.tar"), members_with_links("g.tar")) << text;
        EXPECT_EQ(removals(k.err, "kofer"), removals(g.err, "tar")) << text << "\n" << k.err << "\n" << g.err;
        EXPECT_TRUE(same_class(k.code, g.code)) << text << ": " << k.err << " / " << g.err;
        fs::remove(path("k.tar"));
        fs::remove(path("g.tar"));
    }
    // A hard link's target loses its prefix too, said once on its own.
    RunResult k = kofer({"-cf", "k.tar", path("t/dir").string()});
    EXPECT_EQ(k.err, "kofer: Removing leading `/' from member names\n"
                     "kofer: Removing leading `/' from hard link targets\n");
    EXPECT_EQ(k.out, path("t/dir/hard").string() + " link to " + path("t/dir/a.c").string() + "\n");
}

// A file met a second time, named twice or named inside a directory named too, is a hard
// link to its first entry, as GNU tar writes it, whatever its link count; so is a
// symbolic link. A FIFO and a directory are written again.
TEST_F(NamesAsGnu, AFileMetAgainIsAHardLinkAsGnuTarWritesIt) {
    write_file("names", "other/c.txt\nother/c.txt\n");
    ASSERT_EQ(::mkfifo(path("t/fifo").c_str(), 0644), 0);
    const std::vector<std::vector<std::string>> lines = {
        {"-cf", "ARCHIVE", "dir/D.C", "dir/D.C"},
        {"-cf", "ARCHIVE", "dir/sub", "dir/sub/b.c", "dir/sub"},
        {"-cf", "ARCHIVE", "dir/sym", "other", "dir/sym", "fifo", "fifo"},
        {"-chf", "ARCHIVE", "dir/sym2", "other/c.txt", "dir/sym2"},
        {"-cf", "ARCHIVE", "-T", "@/names"},
        {"-cf", "ARCHIVE", "-C", "other", "c.txt", "-C", "..", "other/c.txt"},
        {"-cf", "ARCHIVE", "dir", "other"},  // nothing met twice: no link but the real one
    };
    auto in_order = [&](const std::string& archive) {
        std::vector<std::string> out;
        for (const kt::Member& m : kt::members_of(read_file(archive)))
            out.push_back(m.name + (m.type == '1' ? " link to " + m.linkname : ""));
        return out;
    };
    for (const std::vector<std::string>& line : lines) {
        RunResult k = kofer(filled(line, "k.tar"), {.cwd = path("t").string()});
        RunResult g = gnu(filled(line, "g.tar"), "t");
        EXPECT_EQ(k.code, 0) << shown(line) << ": " << k.err;
        EXPECT_EQ(g.code, 0) << shown(line) << ": " << g.err;
        EXPECT_EQ(in_order("k.tar"), in_order("g.tar")) << shown(line);
        // GNU tar gives back what kofer stored, the data once.
        fs::create_directory(path("x"));
        EXPECT_EQ(gnu({"-xf", path("k.tar").string()}, "x").code, 0) << shown(line);
        if (fs::exists(path("x/other/c.txt"))) {
            EXPECT_EQ(read_file("x/other/c.txt"), "c\n") << shown(line);
        }
        fs::remove_all(path("x"));
        fs::remove(path("k.tar"));
        fs::remove(path("g.tar"));
    }
}

// `kofer -cf s.tar ../t/sub` used to store ../t/sub/..., which kofer's own -x then refused
// entry by entry; `kofer -cf etc.tar /abs` kept the '/' and -x said so for every entry.
TEST_F(NamesAsGnu, WhatCreationStoresExtractsWithoutAWord) {
    RunResult c = kofer({"-cf", "../../s.tar", "../other", path("t/dir/sub").string()}, {.cwd = path("t/dir").string()});
    EXPECT_EQ(c.err, "kofer: Removing leading `../' from member names\n"
                     "kofer: Removing leading `/' from member names\n");
    EXPECT_EQ(c.code, 0);
    fs::create_directory(path("x"));
    RunResult x = kofer({"-xf", "../s.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(said(x), "");
    EXPECT_EQ(x.code, 0);
    EXPECT_EQ(read_file("x/other/c.txt"), "c\n");
    EXPECT_EQ(read_file("x" + path("t/dir/sub/b.c").string()), "b\n");
}

// Listing an archive of absolute names, or reading its data alone (-O, --to-command), says
// what extraction would take off them, as GNU tar's listing says it; -P says nothing.
TEST_F(NamesAsGnu, ListingSaysTheLeadingSlashAsGnuTarDoes) {
    ASSERT_EQ(gnu({"-cPf", "p.tar", path("t/dir").string()}).code, 0);
    const std::vector<std::vector<std::string>> lines = {
        {"-tf", "p.tar"}, {"-tvf", "p.tar"}, {"-xOf", "p.tar"}, {"-xf", "p.tar", "--to-command=cat >/dev/null"},
        {"-tPf", "p.tar"}, {"-tf", "a.tar"},
    };
    for (const std::vector<std::string>& line : lines) {
        RunResult k = kofer(line);
        RunResult g = gnu(line);
        EXPECT_EQ(removals(k.err, "kofer"), removals(g.err, "tar")) << shown(line) << "\n" << k.err << "\n" << g.err;
        EXPECT_EQ(k.code, 0) << shown(line) << ": " << k.err;
        EXPECT_EQ(g.code, 0) << shown(line) << ": " << g.err;
    }
    // The hard link's target is said on its own line, once, as GNU tar says it.
    RunResult k = kofer({"-tf", "p.tar"});
    EXPECT_EQ(said(k), "kofer: Removing leading `/' from member names\n"
                       "kofer: Removing leading `/' from hard link targets\n");
}

// ---- --no-recursion, --exclude-vcs, caches and tags ----

TEST_F(NamesAsGnu, SelectionOptionsOfCreationArchiveWhatGnuTarArchives) {
    const std::vector<std::vector<std::string>> lines = {
        {"--no-recursion", "dir", "dir/sub/b.c"},
        {"--no-recursion", "dir", "--recursion", "other"},
        {"dir", "--no-recursion"},                       // after the last name: said, and a failure
        {"--exclude-vcs", "vcs"}, {"--exclude-vcs", "vcs/.git", "vcs/CVS/f"},
        {"--exclude-caches", "caches"}, {"--exclude-caches-under", "caches"}, {"--exclude-caches-all", "caches"},
        {"--exclude-tag=TAG", "caches"}, {"--exclude-tag-under=TAG", "caches"}, {"--exclude-tag-all=TAG", "caches"},
        {"--exclude-tag=in", "caches"}, {"--exclude-caches-all", "caches/cache"},
    };
    for (const std::vector<std::string>& line : lines) {
        std::vector<std::string> args{"-cf", "ARCHIVE"};
        args.insert(args.end(), line.begin(), line.end());
        RunResult k = kofer(filled(args, "k.tar"), {.cwd = path("t").string()});
        RunResult g = gnu(filled(args, "g.tar"), "t");
        EXPECT_EQ(names_in("k.tar"), names_in("g.tar")) << shown(args);
        EXPECT_EQ(removals(k.err, "kofer"), removals(g.err, "tar")) << shown(args);
        EXPECT_TRUE(same_class(k.code, g.code)) << shown(args) << ": " << k.err << " / " << g.err;
    }
    // On reading, version control's names are left out by the last part of a name.
    ASSERT_EQ(shell("tar -cf v.tar -C t vcs").code, 0);
    EXPECT_EQ(kofer({"-tf", "v.tar", "--exclude-vcs"}).out, gnu({"-tf", "v.tar", "--exclude-vcs"}).out);
}

// ---- --transform ----

// The cases of GNU tar's manual: a top directory renamed, a suffix, an extended
// expression, a prefix with the scope flags on links, case changes; on creation, on
// extraction and in a listing with --show-transformed-names.
const std::vector<std::string> transform_cases = {
    "s,^dir,usr,", "s,\\.c$,.cc,", "s/(a|b)\\.c$/X\\1/x", "s,^\\(d.*\\)/\\([^/]*\\)\\.c$,\\2-\\1.c,",
    "s,c,Q,g", "s,C,q,gi", "s,^,pre/,", "s,^,pre/,S", "s,^,pre/,H", "s,^,pre/,R", "s,a,A,;s,b,B,",
    "s,.*,\\U&,", "s,dir/,&&,", "s,^dir/\\(.*\\),\\u\\1,", "s,dir,\\u\\L&X,", "s,D,\\l&x,", "s|dir|a\\|b|",
    "s,\\(.\\)\\(.\\),\\2\\1,g", "s,^.,X,g", "s,,b,", "s,a,&\\0,", "s,d,X,0",
};

TEST_F(NamesAsGnu, TransformOnCreationStoresWhatGnuTarStores) {
    for (const std::string& expression : transform_cases) {
        RunResult k = kofer(filled({"-cf", "ARCHIVE", "--transform", expression, "dir", "other"}, "k.tar"),
                            {.cwd = path("t").string()});
        RunResult g = gnu(filled({"-cf", "ARCHIVE", "--transform", expression, "dir", "other"}, "g.tar"), "t");
        EXPECT_EQ(members_with_links("k.tar"), members_with_links("g.tar")) << expression;
        EXPECT_TRUE(same_class(k.code, g.code)) << expression << ": " << k.err << " / " << g.err;
    }
    // -v names files as named, unless --show-transformed-names.
    RunResult v = kofer({"-cvf", "v.tar", "--xform=s,^dir,usr,", "dir/sub"}, {.cwd = path("t").string()});
    EXPECT_EQ(v.out, "dir/sub\ndir/sub/b.c\n");
    RunResult shown_names =
        kofer({"-cvf", "v.tar", "--xform=s,^dir,usr,", "--show-transformed-names", "dir/sub"}, {.cwd = path("t").string()});
    EXPECT_EQ(shown_names.out, "usr/sub\nusr/sub/b.c\n");
}

TEST_F(NamesAsGnu, TransformOnExtractionAndListingGivesWhatGnuTarGives) {
    for (const std::string& expression : transform_cases) {
        fs::remove_all(path("k"));
        fs::remove_all(path("g"));
        fs::create_directory(path("k"));
        fs::create_directory(path("g"));
        RunResult k = kofer({"-xf", "../a.tar", "--transform=" + expression}, {.cwd = path("k").string()});
        RunResult g = gnu({"-xf", "../a.tar", "--transform=" + expression}, "g");
        EXPECT_EQ(tree("k"), tree("g")) << expression;
        EXPECT_TRUE(same_class(k.code, g.code)) << expression << ": " << k.err << " / " << g.err;
        std::vector<std::string> listing{"-tf", "a.tar", "--show-transformed-names", "--transform", expression};
        EXPECT_EQ(kofer(listing).out, gnu(listing).out) << expression;
    }
    // Requested names and --exclude match the names as stored; -t shows them as stored.
    std::vector<std::string> stored{"-tf", "a.tar", "--transform=s,^dir,usr,", "--exclude=dir/sub", "dir"};
    EXPECT_EQ(kofer(stored).out, gnu(stored).out);
    EXPECT_EQ(kofer(stored).out, "dir/\ndir/a.c\ndir/sym2\ndir/D.C\ndir/sym\ndir/hard\n");
    // The transform comes first, --strip-components after it.
    fs::remove_all(path("k"));
    fs::remove_all(path("g"));
    fs::create_directory(path("k"));
    fs::create_directory(path("g"));
    std::vector<std::string> stripped{"-xf", "../a.tar", "--strip-components=1", "--transform=s,^dir/sub,dir/SUB,"};
    kofer(stripped, {.cwd = path("k").string()});
    gnu(stripped, "g");
    EXPECT_EQ(tree("k"), tree("g"));
    // A name a command empties is ".", said as GNU tar says it; a file cannot be made there.
    fs::remove_all(path("k"));
    fs::remove_all(path("g"));
    fs::create_directory(path("k"));
    fs::create_directory(path("g"));
    std::vector<std::string> emptied{"-xf", "../a.tar", "--transform=s,^other/c.txt$,,"};
    RunResult k = kofer(emptied, {.cwd = path("k").string()});
    RunResult g = gnu(emptied, "g");
    EXPECT_EQ(tree("k"), tree("g"));
    EXPECT_NE(said(k).find("kofer: Substituting `.' for empty member name\n"), std::string::npos) << k.err;
    EXPECT_NE(g.err.find("tar: Substituting `.' for empty member name\n"), std::string::npos) << g.err;
    EXPECT_TRUE(same_class(k.code, g.code)) << k.err << " / " << g.err;
}

// Where GNU tar 1.34 is wrong kofer does what sed does: a number flag replaces the Nth
// match and nothing else, and a global command whose expression matches the empty text
// ends (GNU tar loops for ever on it).
TEST(Transform, FollowsSedWhereGnuTarGoesWrong) {
    struct Row {
        const char* expression;
        const char* name;
        const char* result;  // none: unchanged
    } rows[] = {
        {"s,c,Q,2", "dir/a.c", nullptr},          {"s,c,Q,2", "acc", "acQ"},
        {"s,/,_,2g", "dir/sub/b/c", "dir/sub_b_c"}, {"s,x*,-,g", "abc", "-a-b-c-"},
        {"s,x*,-,g", "xab", "-a-b-"},            {"s,b*,X,g", "abba", "XaXaX"},
        {"s,^,/,", "name", "/name"},             {"s,$,.old,", "dir/", "dir.old/"},
        {"s,.*,,", "gone", ""},                  {"s,a,\\n,", "a", "\n"},
        {"s,[.]c$,\\U&,", "x.c", "x.C"},
    };
    for (const Row& row : rows) {
        Transforms transforms;
        std::string error, out;
        ASSERT_TRUE(transform_parse(transforms, row.expression, error)) << row.expression << ": " << error;
        bool changed = transform_apply(transforms, row.name, scope_regular, out);
        EXPECT_EQ(changed, row.result != nullptr) << row.expression << " on " << row.name;
        if (row.result) {
            EXPECT_EQ(out, row.result) << row.expression << " on " << row.name;
        }
    }
}

// A malformed expression is a usage error, in GNU tar's words.
TEST_F(NamesAsGnu, MalformedTransformsAreUsageErrorsInGnuTarsWords) {
    for (const char* expression : {"s,a", "x,a,b,", "s,a,b,q", "s,\\(a,b,", "s,a,\\1,", "s,a,b,;s,c"}) {
        RunResult k = kofer({"-tf", "a.tar", "--transform", expression});
        EXPECT_EQ(k.code, 1) << expression;
        std::string first = k.err.substr(0, k.err.find('\n') + 1);
        RunResult g = gnu({"-tf", "a.tar", "--transform", expression});
        EXPECT_NE(g.code, 0) << expression;
        std::string gnu_first = g.err.substr(0, g.err.find('\n') + 1);
        EXPECT_EQ(first, "kofer: " + gnu_first.substr(5)) << expression;
    }
    for (const char* expression : {"s,a,b,;", "", "s/a/b/3g", "s,a,b,rRsShH", "s,a,b,0"})
        EXPECT_EQ(kofer({"-tf", "a.tar", "--transform", expression}).code, 0) << expression;
}

// ---- Hostile: the default stays safe ----

// A command that leads a name out is held to the rules of every name: '..' refused,
// a leading '/' taken off; only -P lets them through, and -P is documented as unsafe.
TEST_F(NamesAsGnu, TransformsThatLeadOutAreRefusedUnlessAbsoluteNames) {
    fs::create_directories(path("x/in"));
    RunResult up = kofer({"-xf", path("a.tar").string(), "--transform=s,^other,../escaped,"}, {.cwd = path("x/in").string()});
    EXPECT_EQ(said(up), "kofer: ../escaped/: name contains '..', not extracted\n"
                      "kofer: ../escaped/c.txt: name contains '..', not extracted\n");
    EXPECT_EQ(up.code, 4);
    EXPECT_FALSE(fs::exists(path("x/escaped")));
    std::string outside = path("x/abs").string();
    RunResult absolute =
        kofer({"-xf", path("a.tar").string(), "--transform=s,^other," + outside + ","}, {.cwd = path("x/in").string()});
    EXPECT_EQ(said(absolute), "kofer: Removing leading `/' from member names\n");
    EXPECT_EQ(absolute.code, 0);
    EXPECT_FALSE(fs::exists(path("x/abs")));
    EXPECT_EQ(read_file("x/in" + outside + "/c.txt"), "c\n");
    // -P: the names as they stand.
    RunResult let = kofer({"-xPf", path("a.tar").string(), "--transform=s,^other,../escaped,", "other"},
                          {.cwd = path("x/in").string()});
    EXPECT_EQ(said(let), "");
    EXPECT_EQ(read_file("x/escaped/c.txt"), "c\n");
    RunResult let_absolute = kofer({"-xf", path("a.tar").string(), "--absolute-names", "--transform=s,^dir," + outside + ",",
                                    "dir"},
                                   {.cwd = path("x/in").string()});
    EXPECT_EQ(said(let_absolute), "");
    EXPECT_EQ(read_file("x/abs/sub/b.c"), "b\n");
    EXPECT_EQ(fs::read_symlink(path("x/abs/sym")), "a.c");
    struct stat hard, first;
    ASSERT_EQ(::stat(path("x/abs/hard").c_str(), &hard), 0);
    ASSERT_EQ(::stat(path("x/abs/a.c").c_str(), &first), 0);
    EXPECT_EQ(hard.st_ino, first.st_ino) << "the hard link's target made absolute too";
    // The help and the manual say what -P risks.
    EXPECT_NE(kofer({"--help"}).out.find("unsafe"), std::string::npos);
    EXPECT_NE(kofer({"-M"}).out.find("unsafe"), std::string::npos);
}

// Archives with absolute names and '..': refused and cut back by default, made where they
// point with -P, as GNU tar's -P does.
TEST_F(NamesAsGnu, AbsoluteNamesLetNamesOutAsGnuTarsDoes) {
    fs::create_directories(path("k/in"));
    fs::create_directories(path("g/in"));
    ASSERT_EQ(shell("tar -cPf ../p.tar ../t/other " + shell_word(path("t/dir/a.c").string()), {.cwd = path("t").string()}).code,
              0);
    RunResult safe = kofer({"-xf", "../../p.tar"}, {.cwd = path("k/in").string()});
    EXPECT_EQ(said(safe), "kofer: ../t/other/: name contains '..', not extracted\n"
                        "kofer: ../t/other/c.txt: name contains '..', not extracted\n"
                        "kofer: Removing leading `/' from member names\n");
    EXPECT_EQ(safe.code, 4);
    EXPECT_FALSE(fs::exists(path("k/t")));
    EXPECT_EQ(read_file("k/in" + path("t/dir/a.c").string()), "a\n");
    // With -P into a copy of the tree: what GNU tar makes, kofer makes.
    fs::remove_all(path("k"));
    fs::create_directories(path("k/in"));
    std::string before = read_file("t/dir/a.c");
    write_file("t/dir/a.c", "overwritten?\n");
    RunResult k = kofer({"-xPf", "../../p.tar"}, {.cwd = path("k/in").string()});
    EXPECT_EQ(said(k), "");
    EXPECT_EQ(k.code, 0);
    EXPECT_EQ(read_file("k/t/other/c.txt"), "c\n");
    EXPECT_EQ(read_file("t/dir/a.c"), before) << "the absolute name is written where it points";
    write_file("t/dir/a.c", "overwritten?\n");
    RunResult g = gnu({"-xPf", "../../p.tar"}, "g/in");
    EXPECT_EQ(g.code, 0) << g.err;
    EXPECT_EQ(read_file("g/t/other/c.txt"), "c\n");
    EXPECT_EQ(read_file("t/dir/a.c"), before);
}

// ---- Matching, unit by unit ----

TEST(Match, RulesMatchAsTheSwitchesSay) {
    struct Row {
        MatchSwitches switches;
        bool exclusion;
        const char* pattern;
        const char* name;
        bool matches;
    } rows[] = {
        {{}, false, "dir", "dir", true},          {{}, false, "dir", "dir/", true},
        {{}, false, "dir", "dir/a", true},        {{}, false, "dir", "dirt", false},
        {{}, false, "d*", "dir", false},          {{.wildcards = 1}, false, "d*", "dir/a", true},
        {{.wildcards = 1}, false, "*.c", "a/b.c", true},
        {{.wildcards = 1, .match_slash = 0}, false, "*.c", "a/b.c", false},
        {{.anchored = 0}, false, "b", "a/b/c", true}, {{.anchored = 0}, false, "b/c", "a/b/c", true},
        {{.anchored = 0}, false, "a/b", "xa/b", false},
        {{.ignore_case = 1}, false, "DIR", "dir/x", true},
        {{.recursion = false}, false, "dir", "dir/", true}, {{.recursion = false}, false, "dir", "dir/a", false},
        {{}, true, "*.o", "src/x.o", true},       {{}, true, "build", "a/build/x", true},
        {{}, true, "ir", "dir", false},           {{.anchored = 1}, true, "sub", "dir/sub", false},
        {{.wildcards = 0}, true, "*.o", "x.o", false}, {{.wildcards = 0}, true, "*.o", "*.o", true},
    };
    for (const Row& row : rows) {
        MatchRule rule = row.exclusion ? exclude_rule(row.switches) : requested_rule(row.switches);
        EXPECT_EQ(rule_matches(rule, row.pattern, row.name), row.matches) << row.pattern << " / " << row.name;
    }
    EXPECT_TRUE(rule_is_plain(requested_rule({})));
    EXPECT_FALSE(rule_is_plain(requested_rule({.wildcards = 1})));
    EXPECT_FALSE(rule_is_plain(requested_rule({.recursion = false})));
}

}  // namespace
