// GNU tar's options, each run by kofer and by GNU tar on the same line and the same tree:
// --totals, --checkpoint and its actions, -I and --auto-compress, the old-file options of
// extraction, --remove-files, --to-command, --index-file, --full-time and --utc; the
// hostile rows of -I; and --progress on a real terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "create_support.h"
#include "harness.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using kt::RunResult;

// 2024-06-01 12:00:00 UTC.
constexpr std::int64_t june = 1717243200;

using kt::same_class;
using kt::shell_word;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// The lines of `text` that begin with `prefix`, without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text))
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
}

class GnuOptions : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        KT_REQUIRE_TOOL("tar");
        make_tree("t");
    }
    void make_tree(const std::string& root) const {
        kt::make_file(path(root + "/a"), "alpha\n", 0644, june);
        kt::make_file(path(root + "/b"), std::string(3000, 'b'), 0600, june - 86400);
        kt::make_file(path(root + "/sub/c"), kt::random_bytes(40000, 7), 0644, june);
        kt::set_mtime(path(root + "/sub"), june);
        kt::set_mtime(path(root), june);
    }
    RunResult gnu(const std::vector<std::string>& args, const kt::RunOptions& opts = {}) const {
        std::string command = "tar";
        for (const std::string& word : args) command += " " + shell_word(word);
        return shell(command, opts);
    }
    std::vector<std::string> names_in(const std::string& archive) const {
        std::vector<std::string> names = kt::member_names(kt::members_of(read_file(archive)));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Extracts the tree t from `archive` into `into` and then changes it: a an older file,
    // b a newer one, sub/c a link to outside, d/e a file with a second name.
    void prepare_extraction(const std::string& archive, const std::string& into) const {
        fs::create_directories(path(into));
        ASSERT_EQ(kofer({"-xf", archive, "-C", into}).code, 0);
        kt::make_file(path(into + "/t/a"), "old\n", 0644, june - 86400 * 10);
        kt::make_file(path(into + "/t/b"), "newer\n", 0644, june + 86400 * 10);
        fs::remove(path(into + "/t/sub/c"));
        write_file(into + "-outside", "outside\n");
        fs::create_symlink(path(into + "-outside"), path(into + "/t/sub/c"));
        fs::create_hard_link(path(into + "/t/a"), path(into + "/second"));
    }
};

// ---- --totals ----

TEST_F(GnuOptions, TotalsTellTheBytesOfTheArchiveAsGnuTarDoes) {
    const std::regex written(R"(Total bytes written: (\d+) \(\d+(\.\d)?[KMG]?i?B, \d+(\.\d)?[KMGT]?i?B/s\))");
    const std::regex read(R"(Total bytes read: (\d+) \(\d+(\.\d)?[KMG]?i?B, \d+(\.\d)?[KMGT]?i?B/s\))");
    RunResult k = kofer({"--totals", "-cf", "k.tar", "t"});
    RunResult g = gnu({"--totals", "-cf", "g.tar", "t"});
    std::smatch km, gm;
    ASSERT_TRUE(std::regex_search(k.err, km, written)) << k.err;
    ASSERT_TRUE(std::regex_search(g.err, gm, written)) << g.err;
    EXPECT_EQ(k.code, 0);
    EXPECT_EQ(km[1].str(), std::to_string(fs::file_size(path("k.tar"))));
    EXPECT_EQ(km[1].str(), gm[1].str()) << "the same blocks for the same tree";
    for (const char* operation : {"-tf", "-xf"}) {
        fs::create_directories(path("x"));
        k = kofer({"--totals", operation, "k.tar", "-C", "x"});
        g = gnu({"--totals", operation, "k.tar", "-C", "x"});
        ASSERT_TRUE(std::regex_search(k.err, km, read)) << operation << k.err;
        ASSERT_TRUE(std::regex_search(g.err, gm, read)) << operation << g.err;
        EXPECT_EQ(km[1].str(), gm[1].str()) << operation;
        EXPECT_EQ(k.code, 0);
    }
    // A size below 10 units has a tenth, as GNU tar rounds it up: 40 KiB and more of one block.
    EXPECT_NE(kofer({"--totals", "-cf", "one.tar", "t/a"}).err.find("Total bytes written: 10240 (10KiB, "),
              std::string::npos);
    // The signals --totals=SIGNAL takes, and one it does not.
    for (const char* signal : {"USR1", "SIGUSR2", "HUP", "INT", "QUIT"}) {
        k = kofer({std::string("--totals=") + signal, "-cf", "s.tar", "t"});
        g = gnu({std::string("--totals=") + signal, "-cf", "s.tar", "t"});
        EXPECT_EQ(k.code, 0) << signal << k.err;
        EXPECT_EQ(g.code, 0) << signal << g.err;
    }
    k = kofer({"--totals=TERM", "-cf", "s.tar", "t"});
    g = gnu({"--totals=TERM", "-cf", "s.tar", "t"});
    EXPECT_EQ(k.code, 2);
    EXPECT_EQ(k.code, g.code);
    EXPECT_NE(k.err.find("kofer: Unknown signal name: TERM"), std::string::npos) << k.err;
}

TEST_F(GnuOptions, TotalsOnTheirSignalComeWhileTheArchiveIsWritten) {
    // The checkpoint's command sends the signal to kofer, whose totals then follow at once.
    RunResult k = kofer({"-b1", "--totals=USR1", "--checkpoint=20", "--checkpoint-action=exec=kill -USR1 $PPID",
                         "-cf", "k.tar", "t"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_GE(std::count(k.err.begin(), k.err.end(), '\n'), 3) << "totals on the signal, and at the end: " << k.err;
}

// ---- --checkpoint ----

TEST_F(GnuOptions, CheckpointsComeEveryNBlocksAsGnuTarsDo) {
    for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
             {"-b1", "--checkpoint=3", "-cf", "ARCHIVE", "t"},
             {"-b1", "--checkpoint", "-cf", "ARCHIVE", "t"},
             {"-b1", "--checkpoint-action=echo", "-cf", "ARCHIVE", "t"},
             {"-b1", "--checkpoint=5", "--checkpoint-action=echo=%s %u", "-cf", "ARCHIVE", "t"},
             {"-b1", "--checkpoint=4", "--checkpoint-action=echo", "--checkpoint-action=echo=again %u", "-cf",
              "ARCHIVE", "t"}}) {
        std::vector<std::string> k_line = line, g_line = line;
        std::replace(k_line.begin(), k_line.end(), std::string("ARCHIVE"), std::string("k.tar"));
        std::replace(g_line.begin(), g_line.end(), std::string("ARCHIVE"), std::string("g.tar"));
        RunResult k = kofer(k_line);
        RunResult g = gnu(g_line);
        EXPECT_EQ(k.code, 0) << line[1] << k.err;
        EXPECT_EQ(lines_after(k.err, "kofer: "), lines_after(g.err, "tar: ")) << line[1] << " " << line[2];
    }
    // Reading counts the blocks read.
    RunResult k = kofer({"-b1", "--checkpoint=7", "-tf", "k.tar"});
    EXPECT_EQ(lines_after(k.err, "kofer: "), (std::vector<std::string>{"Read checkpoint 7",
                                                                         "Read checkpoint 14", "Read checkpoint 21",
                                                                         "Read checkpoint 28", "Read checkpoint 35",
                                                                         "Read checkpoint 42", "Read checkpoint 49",
                                                                         "Read checkpoint 56", "Read checkpoint 63",
                                                                         "Read checkpoint 70", "Read checkpoint 77",
                                                                         "Read checkpoint 84", "Read checkpoint 91"}));
}

TEST_F(GnuOptions, CheckpointActionsDotExecAndRefusals) {
    // dot: a dot where the listing goes, one a checkpoint.
    RunResult k = kofer({"-b1", "--checkpoint=10", "--checkpoint-action=dot", "-cf", "k.tar", "t"});
    RunResult g = gnu({"-b1", "--checkpoint=10", "--checkpoint-action=dot", "-cf", "g.tar", "t"});
    EXPECT_EQ(k.out, g.out);
    EXPECT_EQ(k.out, std::string(9, '.'));
    // exec: the command's environment tells the checkpoint as GNU tar's does.
    const std::string action = "--checkpoint-action=exec=env | grep ^TAR_ | grep -v ^TAR_VERSION | sort; echo --";
    k = kofer({"-b1", "--checkpoint=30", action, "-cf", "ARCH.tar", "t"});
    g = gnu({"-b1", "--checkpoint=30", action, "-cf", "ARCH.tar", "t"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(k.out, g.out);
    EXPECT_NE(k.out.find("TAR_CHECKPOINT=60\n"), std::string::npos) << k.out;
    EXPECT_NE(kofer({"-b1", "--checkpoint=30", "--checkpoint-action=exec=echo $TAR_VERSION", "-cf", "ARCH.tar", "t"})
                  .out.find(KOFER_VERSION),
              std::string::npos);
    // An action that fails to run changes nothing of the archive's outcome, as in GNU tar.
    EXPECT_EQ(kofer({"-b1", "--checkpoint=30", "--checkpoint-action=exec=exit 3", "-cf", "k.tar", "t"}).code, 0);
    // Unknown actions and timeouts are refused before anything is done.
    for (const char* bad : {"--checkpoint-action=foo", "--checkpoint-action=sleep=x", "--checkpoint=x"}) {
        k = kofer({bad, "-cf", "bad.tar", "t"});
        g = gnu({bad, "-cf", "bad.tar", "t"});
        EXPECT_NE(k.code, 0) << bad;
        EXPECT_TRUE(same_class(k.code, g.code)) << bad;
        EXPECT_FALSE(fs::exists(path("bad.tar")) && fs::file_size(path("bad.tar")) > 0) << bad;
    }
}

// ---- -I and --auto-compress ----

TEST_F(GnuOptions, UseCompressProgramRunsThroughTheShellBothWays) {
    KT_REQUIRE_TOOL("gzip");
    RunResult k = kofer({"-I", "gzip", "-cf", "k.tgz", "t"});
    ASSERT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(shell("gzip -t k.tgz").code, 0);
    EXPECT_EQ(names_in("t.tar").size(), 0u);
    RunResult listed = gnu({"-tzf", "k.tgz"});
    EXPECT_EQ(listed.code, 0);
    ASSERT_EQ(gnu({"-czf", "g.tgz", "t"}).code, 0);
    for (const char* archive : {"k.tgz", "g.tgz"}) {
        k = kofer({"-I", "gzip", "-tf", archive});
        RunResult g = gnu({"-I", "gzip", "-tf", archive});
        EXPECT_EQ(k.code, 0) << archive << k.err;
        EXPECT_EQ(k.out, g.out) << archive;
    }
    // The program is a command line of the shell: options, pipes and all.
    k = kofer({"-I", "gzip -9 | cat", "-cf", "k9.tgz", "t"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(shell("gzip -t k9.tgz").code, 0);
    fs::create_directories(path("x"));
    k = kofer({"-I", "gzip", "-xf", "g.tgz", "-C", "x"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(kt::tree_lines(path("x/t"), 50), kt::tree_lines(path("t"), 50));
}

TEST_F(GnuOptions, UseCompressProgramThatFailsIsNeverCalledGood) {
    ASSERT_EQ(kofer({"-czf", "good.tgz", "t"}).code, 0);
    struct Row {
        const char* program;
        const char* operation;
        const char* message;  // in kofer's standard error
    };
    const Row rows[] = {
        {"false", "-cf", "false: Child returned status 1"},
        {"no-such-program-here", "-cf", "no-such-program-here: Child returned status 127"},
        {"kill -9 $$; :", "-cf", "Child died with signal 9"},
        {"gzip; exit 3", "-cf", "Child returned status 3"},
        {"false", "-tf", "false: Child returned status 1"},
        {"no-such-program-here", "-tf", "Child returned status 127"},
        {"kill -9 $$; :", "-tf", "Child died with signal 9"},
        // A program that succeeds but gives no archive, garbage, or a cut archive.
        {"head -c 3000 /dev/urandom; :", "-tf", ""},
        {"gzip -dc good.tgz | head -c 10240; exit 0; :", "-tf", ""},
        {"gzip -d; exit 3; :", "-tf", "Child returned status 3"},
    };
    for (const Row& row : rows) {
        std::string archive = std::string(row.operation) == "-cf" ? "made.tar" : "good.tgz";
        RunResult k = kofer({"-I", row.program, row.operation, archive, "t"});
        RunResult g = gnu({"-I", row.program, row.operation, archive, "t"});
        EXPECT_NE(k.code, 0) << row.program << " " << row.operation << k.err;
        EXPECT_TRUE(same_class(k.code, g.code)) << row.program << " " << row.operation << k.err << g.err;
        EXPECT_NE(k.err.find(row.message), std::string::npos) << row.program << ": " << k.err;
        if (std::string(row.operation) == "-cf") {
            EXPECT_EQ(k.code, 3) << row.program;
        }
    }
    // Refused together with another compression, and with -X.
    EXPECT_EQ(kofer({"-I", "gzip", "-z", "-cf", "both.tar", "t"}).code, 1);
    EXPECT_EQ(kofer({"-I", "gzip", "-X", "-cf", "both.tar", "t"}).code, 1);
}

TEST_F(GnuOptions, AutoCompressTakesTheSuffixOnCreation) {
    struct Row {
        const char* name;
        std::string magic;
    };
    const Row rows[] = {
        {"a.tar.gz", "\x1f\x8b"}, {"a.tgz", "\x1f\x8b"},       {"a.tar.bz2", "BZh"}, {"a.tbz2", "BZh"},
        {"a.tar.xz", "\xfd" "7zXZ"}, {"a.txz", "\xfd" "7zXZ"}, {"a.tar.zst", "\x28\xb5\x2f\xfd"},
        {"a.tar.lz", "LZIP"}, {"a.tar.lzo", "\x89LZO"}, {"a.tar.Z", "\x1f\x9d"}, {"a.taZ", "\x1f\x9d"},
        {"a.tar", "t/"}, {"a.tar.unknown", "t/"},
    };
    for (const Row& row : rows) {
        RunResult k = kofer({"--auto-compress", "-cf", row.name, "t"});
        ASSERT_EQ(k.code, 0) << row.name << k.err;
        EXPECT_TRUE(read_file(row.name).starts_with(row.magic)) << row.name;
        RunResult g = gnu({"-tf", row.name});
        EXPECT_EQ(g.code, 0) << row.name << g.err;
        EXPECT_EQ(lines_of(g.out).size(), 5u) << row.name;
        // GNU tar's own with the same line has the same format (compress exits with 2, and GNU
        // tar after it, where it saves nothing, as here).
        int made = gnu({"--auto-compress", "-cf", std::string("g-") + row.name, "t"}).code;
        ASSERT_TRUE(made == 0 || (row.magic == "\x1f\x9d" && made == 2)) << row.name;
        EXPECT_EQ(read_file(std::string("g-") + row.name).substr(0, 2), read_file(row.name).substr(0, 2)) << row.name;
    }
    // .lzma is written as the lzma tool writes it (GNU tar's --lzma here runs xz), and .lz4 as
    // bsdtar names it; both are read by their data.
    ASSERT_EQ(kofer({"--auto-compress", "-cf", "a.tar.lz4", "t"}).code, 0);
    EXPECT_TRUE(read_file("a.tar.lz4").starts_with("\x04\x22\x4d\x18"));
    EXPECT_EQ(lines_of(kofer({"-tf", "a.tar.lz4"}).out).size(), 5u);
    if (kt::have_tool("lzma")) {
        ASSERT_EQ(kofer({"--auto-compress", "-cf", "a.tar.lzma", "t"}).code, 0);
        EXPECT_EQ(shell("lzma -dc a.tar.lzma | tar -tf - | wc -l").out, "5\n");
        RunResult listed = kofer({"--auto-compress", "-tf", "a.tar.lzma"});
        EXPECT_EQ(listed.code, 0) << listed.err;
        EXPECT_EQ(lines_of(listed.out).size(), 5u);
    }
    // -a keeps its meaning (newer than N days).
    EXPECT_EQ(kofer({"-a", "1", "-cf", "days.tar", "t"}).code, 0);
}

// ---- Extraction over what is there ----

TEST_F(GnuOptions, OldFileOptionsLeaveAndReplaceWhatGnuTarDoes) {
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    for (const char* option : {"--skip-old-files", "--keep-newer-files", "--overwrite", "-U", "--unlink-first"}) {
        SCOPED_TRACE(option);
        fs::remove_all(path("k"));
        fs::remove_all(path("g"));
        prepare_extraction("a.tar", "k");
        prepare_extraction("a.tar", "g");
        RunResult k = kofer({option, "-xf", "a.tar", "-C", "k"});
        RunResult g = gnu({option, "-xf", "a.tar", "-C", "g"});
        EXPECT_EQ(k.code, 0) << k.err;
        // GNU tar's -U also tries to remove the directories there, and fails on what they hold.
        if (option[1] != 'U' && option[2] != 'u') {
            EXPECT_TRUE(same_class(k.code, g.code)) << k.err << g.err;
        }
        for (const char* name : {"t/a", "t/b", "second", "t/sub/c"}) {
            struct stat ks {}, gs {};
            ASSERT_EQ(::lstat(path(std::string("k/") + name).c_str(), &ks), 0) << name;
            ASSERT_EQ(::lstat(path(std::string("g/") + name).c_str(), &gs), 0) << name;
            EXPECT_EQ(S_ISLNK(ks.st_mode), S_ISLNK(gs.st_mode)) << name;
            if (!S_ISLNK(ks.st_mode)) {
                EXPECT_EQ(read_file(std::string("k/") + name), read_file(std::string("g/") + name)) << name;
            }
        }
        // --overwrite writes the file in place: its second name sees the new data.
        EXPECT_EQ(read_file("k/second"), std::string(option) == "--overwrite" ? "alpha\n" : "old\n");
        // Never through the link to outside.
        EXPECT_EQ(read_file("k-outside"), "outside\n");
        EXPECT_EQ(read_file("g-outside"), "outside\n");
    }
    // -k: what is there stays, as GNU tar leaves it, and each file kept is an error in
    // the same class as GNU tar's; an existing directory is no error and not said.
    fs::remove_all(path("k"));
    fs::remove_all(path("g"));
    prepare_extraction("a.tar", "k");
    prepare_extraction("a.tar", "g");
    RunResult kept = kofer({"-k", "-xf", "a.tar", "-C", "k"});
    RunResult gnu_kept = gnu({"-k", "-xf", "a.tar", "-C", "g"});
    EXPECT_EQ(kept.code, 4) << kept.err;
    EXPECT_NE(gnu_kept.code, 0) << gnu_kept.err;
    EXPECT_EQ(kept.err.find("directory"), std::string::npos) << kept.err;
    for (const char* name : {"t/a", "t/b", "second", "t/sub/c"}) {
        EXPECT_EQ(read_file(std::string("k/") + name), read_file(std::string("g/") + name)) << name;
    }
    EXPECT_EQ(read_file("k-outside"), "outside\n");
    // --keep-newer-files says what it keeps, as GNU tar does.
    fs::remove_all(path("k"));
    prepare_extraction("a.tar", "k");
    RunResult k = kofer({"--keep-newer-files", "-xf", "a.tar", "-C", "k"});
    EXPECT_NE(k.err.find("kofer: Current 't/b' is newer or same age\n"), std::string::npos) << k.err;
    EXPECT_EQ(k.err.find("'t/a'"), std::string::npos) << k.err;
    // --skip-old-files is silent unless -v.
    k = kofer({"--skip-old-files", "-xf", "a.tar", "-C", "k"});
    EXPECT_EQ(k.err, "kofer: blocksize = 20\n");
    k = kofer({"--skip-old-files", "-xvf", "a.tar", "-C", "k"});
    EXPECT_NE(k.err.find("kofer: t/a: skipping existing file\n"), std::string::npos) << k.err;
    // The last old-file option given counts.
    fs::remove_all(path("k"));
    prepare_extraction("a.tar", "k");
    // -k keeps what is there, and each file kept so is an error, as in GNU tar.
    EXPECT_EQ(kofer({"--overwrite", "-k", "-xf", "a.tar", "-C", "k"}).code, 4);
    EXPECT_EQ(read_file("k/t/a"), "old\n");
    EXPECT_EQ(kofer({"-k", "--overwrite", "-xf", "a.tar", "-C", "k"}).code, 0);
    EXPECT_EQ(read_file("k/second"), "alpha\n");
}

TEST_F(GnuOptions, OverwriteNeverRewritesTheArchiveBeingRead) {
    ASSERT_EQ(kofer({"-cf", "self.tar", "t"}).code, 0);
    fs::create_directories(path("d"));
    ASSERT_EQ(kofer({"-cf", "d/self.tar", "-C", "d", "../t/a"}).code, 0);
    // An archive whose entry is named as the archive itself.
    write_file("d/inner.tar", kt::archive_of({{.name = "inner.tar", .data = "payload"}}));
    std::string before = read_file("d/inner.tar");
    RunResult k = kofer({"--overwrite", "-xf", "inner.tar"}, {.cwd = path("d").string()});
    EXPECT_NE(k.code, 0);
    EXPECT_EQ(read_file("d/inner.tar"), before);
}

// ---- --remove-files ----

TEST_F(GnuOptions, RemoveFilesRemovesWhatWasArchivedOnceTheArchiveIsWhole) {
    make_tree("k");
    make_tree("g");
    fs::create_symlink("a", path("k/link"));
    fs::create_symlink("a", path("g/link"));
    RunResult k = kofer({"--remove-files", "-cf", "k.tar", "k"});
    RunResult g = gnu({"--remove-files", "-cf", "g.tar", "g"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_TRUE(same_class(k.code, g.code));
    EXPECT_FALSE(fs::exists(path("k")));
    EXPECT_FALSE(fs::exists(path("g")));
    EXPECT_EQ(names_in("k.tar").size(), 6u);
    EXPECT_EQ(names_in("k.tar").size(), names_in("g.tar").size());
    // What was left out stays, and so do the directories that keep it.
    make_tree("k");
    make_tree("g");
    k = kofer({"--remove-files", "--exclude=c", "-cf", "k.tar", "k"});
    g = gnu({"--remove-files", "--exclude=c", "-cf", "g.tar", "g"});
    EXPECT_TRUE(same_class(k.code, g.code)) << k.err << g.err;
    EXPECT_EQ(kt::tree_lines(path("k"), 10).size(), kt::tree_lines(path("g"), 10).size());
    EXPECT_TRUE(fs::exists(path("k/sub/c")));
    EXPECT_FALSE(fs::exists(path("k/a")));
    // An archive that cannot be written whole removes nothing.
    fs::remove_all(path("k"));
    make_tree("k");
    k = kofer({"--remove-files", "-cf", "/dev/full", "k"});
    EXPECT_EQ(k.code, 3);
    EXPECT_EQ(kt::tree_lines(path("k"), 10).size(), 4u) << "all of k stays";
    k = kofer({"--remove-files", "-I", "false", "-cf", "k.tar", "k"});
    EXPECT_EQ(k.code, 3);
    EXPECT_EQ(kt::tree_lines(path("k"), 10).size(), 4u) << "all of k stays";
    // Names taken after -C are removed from there.
    k = kofer({"--remove-files", "-cf", "c.tar", "-C", "k", "a", "sub"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(kt::tree_lines(path("k"), 10), (std::vector<std::string>{"b 3000 bytes"}));
}

// ---- --to-command ----

TEST_F(GnuOptions, ToCommandGetsEachFileWithGnuTarsEnvironment) {
    ASSERT_EQ(gnu({"-cf", "a.tar", "t"}).code, 0);
    const std::string command =
        "echo \"$TAR_FILENAME $TAR_REALNAME $TAR_FILETYPE $TAR_SIZE $TAR_MODE $TAR_UID $TAR_GID $TAR_UNAME "
        "$TAR_GNAME $TAR_MTIME $TAR_ARCHIVE $TAR_VOLUME $TAR_FORMAT $TAR_BLOCKING_FACTOR\"; md5sum";
    RunResult k = kofer({"--to-command=" + command, "-xf", "a.tar"});
    RunResult g = gnu({"--to-command=" + command, "-xf", "a.tar"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_EQ(k.out, g.out);
    EXPECT_EQ(lines_of(k.out).size(), 6u) << k.out;
    EXPECT_FALSE(fs::exists(path("t/sub/c.x"))) << "nothing made on disk";
    // Names given and --strip-components: TAR_REALNAME is the name extraction would make.
    k = kofer({"--to-command=echo $TAR_REALNAME; cat >/dev/null", "--strip-components=1", "-xf", "a.tar", "t/sub"});
    g = gnu({"--to-command=echo $TAR_REALNAME; cat >/dev/null", "--strip-components=1", "-xf", "a.tar", "t/sub"});
    EXPECT_EQ(k.out, g.out);
    // A command that fails is reported and is a failure; one that reads nothing is not.
    k = kofer({"--to-command=exit 3", "-xf", "a.tar"});
    g = gnu({"--to-command=exit 3", "-xf", "a.tar"});
    EXPECT_EQ(k.code, 4);
    EXPECT_TRUE(same_class(k.code, g.code));
    EXPECT_NE(k.err.find("kofer: t/a: Child returned status 3\n"), std::string::npos) << k.err;
    k = kofer({"--to-command=true", "-xf", "a.tar"});
    g = gnu({"--to-command=true", "-xf", "a.tar"});
    EXPECT_EQ(k.code, 0) << k.err;
    EXPECT_TRUE(same_class(k.code, g.code));
    k = kofer({"-v", "--to-command=cat >/dev/null", "-xf", "a.tar"});
    EXPECT_EQ(lines_of(k.out).size(), 5u) << "the -v lines, and nothing of the data" << k.out;
}

// ---- --index-file ----

TEST_F(GnuOptions, IndexFileTakesTheListingAndTheVerboseLines) {
    for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
             {"-cvf", "ARCHIVE", "t"}, {"-cvf", "-", "t"}, {"-tf", "a.tar"}, {"-xvf", "a.tar", "-C", "x"}}) {
        fs::create_directories(path("x"));
        ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
        std::vector<std::string> k_line = line, g_line = line;
        std::replace(k_line.begin(), k_line.end(), std::string("ARCHIVE"), std::string("k.tar"));
        std::replace(g_line.begin(), g_line.end(), std::string("ARCHIVE"), std::string("g.tar"));
        k_line.push_back("--index-file=k.idx");
        g_line.push_back("--index-file=g.idx");
        RunResult k = kofer(k_line);
        RunResult g = gnu(g_line);
        EXPECT_EQ(k.code, 0) << line[0] << k.err;
        if (line[1] != "-") {
            EXPECT_EQ(k.out, "") << line[0];
        }
        std::vector<std::string> k_names = lines_of(read_file("k.idx")), g_names = lines_of(read_file("g.idx"));
        EXPECT_EQ(k_names.size(), g_names.size()) << line[0] << " " << line[1];
        if (line[0] == "-tf") {
            EXPECT_EQ(k_names, g_names);
        }
    }
    RunResult k = kofer({"-tf", "a.tar", "--index-file=no/such/dir"});
    RunResult g = gnu({"-tf", "a.tar", "--index-file=no/such/dir"});
    EXPECT_EQ(k.code, 2);
    EXPECT_EQ(k.code, g.code);
}

// ---- --full-time and --utc ----

TEST_F(GnuOptions, FullTimeAndUtcShowTheTimesAsGnuTarShowsThem) {
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    const std::regex full(R"( (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) )");
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        for (bool utc : {false, true}) {
            std::vector<std::string> line{"--full-time", "-tvf", "a.tar"};
            if (utc) line.push_back("--utc");
            kt::RunOptions opts{.cwd = {}, .input = {}, .input_file = {}, .env = {{"TZ", zone}}, .raw_env = {}, .merge_stderr = false, .limits = {}};
            RunResult k = kofer(line, opts);
            RunResult g = gnu(line, opts);
            std::vector<std::string> k_times, g_times;
            for (const std::string& l : lines_of(k.out))
                if (std::smatch m; std::regex_search(l, m, full)) k_times.push_back(m[1]);
            for (const std::string& l : lines_of(g.out))
                if (std::smatch m; std::regex_search(l, m, full)) g_times.push_back(m[1]);
            EXPECT_EQ(k_times.size(), 5u) << k.out;
            EXPECT_EQ(k_times, g_times) << zone << utc;
        }
    }
    // --utc alone: kofer's own columns, in UTC.
    RunResult k = kofer({"--utc", "-tvf", "a.tar", "t/a"}, {.cwd = {}, .input = {}, .input_file = {}, .env = {{"TZ", "Asia/Kolkata"}}, .raw_env = {}, .merge_stderr = false, .limits = {}});
    EXPECT_NE(k.out.find(" Jun 01 12:00 2024 t/a\n"), std::string::npos) << k.out;
}

// --full-time shows a time to its full resolution, as GNU tar does: the fraction a pax
// record holds, without its trailing zeros, the column as wide as the widest shown so far.
// A time before 1970 counts down from the second before it (-1.5 is 23:59:58.5), where
// GNU tar 1.34 shows 23:59:59.5.
TEST_F(GnuOptions, FullTimeShowsTheFractionsThatPaxRecordsHold) {
    std::vector<kt::Entry> entries;
    for (auto [name, mtime] : std::initializer_list<std::pair<const char*, const char*>>{
             {"int", nullptr}, {"a", "1700000000.123456789"}, {"half", "1700000000.5"}, {"int2", nullptr},
             {"zero", "1700000000.000000000"}, {"neg", "-1.5"}}) {
        if (mtime)
            entries.push_back(kt::Entry{.name = "PaxHeaders/x", .data = kt::pax_record("mtime", mtime), .type = 'x',
                                        .mode = 0644, .uid = 0, .gid = 0, .mtime = 0, .linkname = {}, .ustar = false,
                                        .uname = {}, .gname = {}, .devmajor = 0, .devminor = 0, .size_field = {}});
        entries.push_back(kt::Entry{.name = name, .data = "x", .type = '0', .mode = 0644, .uid = 0, .gid = 0,
                                    .mtime = 1700000000, .linkname = {}, .ustar = false, .uname = {}, .gname = {},
                                    .devmajor = 0, .devminor = 0, .size_field = {}});
    }
    write_file("ns.tar", kt::archive_of(entries));
    kt::RunOptions utc{.cwd = {}, .input = {}, .input_file = {}, .env = {{"TZ", "UTC"}}, .raw_env = {}, .merge_stderr = false, .limits = {}};
    RunResult k = kofer({"--full-time", "-tvf", "ns.tar"}, utc);
    EXPECT_EQ(k.out, "-rw-r--r-- 0/0        1 2023-11-14 22:13:20 int\n"
                     "-rw-r--r-- 0/0        1 2023-11-14 22:13:20.123456789 a\n"
                     "-rw-r--r-- 0/0        1 2023-11-14 22:13:20.5         half\n"
                     "-rw-r--r-- 0/0        1 2023-11-14 22:13:20           int2\n"
                     "-rw-r--r-- 0/0        1 2023-11-14 22:13:20           zero\n"
                     "-rw-r--r-- 0/0        1 1969-12-31 23:59:58.5         neg\n");
    RunResult g = gnu({"--full-time", "-tvf", "ns.tar"}, utc);
    auto dates = [](const std::string& out) {
        std::vector<std::string> found;
        for (const std::string& l : lines_of(out)) found.push_back(l.substr(l.find(" 20") + 1));
        return found;
    };
    std::vector<std::string> k_dates = dates(k.out), g_dates = dates(g.out);
    ASSERT_EQ(k_dates.size(), 6u);
    k_dates.pop_back();
    g_dates.resize(5);
    EXPECT_EQ(k_dates, g_dates) << g.out;
}

// ---- --progress ----

TEST_F(GnuOptions, ProgressIsOneLineRedrawnOnATerminalAndClearedAtTheEnd) {
    kt::make_file(path("big/data"), kt::random_bytes(4 << 20, 3), 0644, june);
    ASSERT_EQ(kofer({"-cf", "big.tar", "big"}).code, 0);
    std::string archive = read_file("big.tar");
    // The archive comes through a FIFO in two halves with a pause between: the line is drawn
    // while kofer waits, and again as the rest arrives.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directories(path("x"));
    // kofer stops reading at the archive's end mark, so the last writes may find no reader.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        int handle = ::open(path("fifo").c_str(), O_WRONLY);
        if (handle < 0) return;
        auto write_span = [&](std::size_t from, std::size_t to) {
            for (std::size_t at = from; at < to;) {
                ssize_t n = ::write(handle, archive.data() + at, to - at);
                if (n <= 0) return false;
                at += std::size_t(n);
            }
            return true;
        };
        std::size_t half = archive.size() / 2;
        if (write_span(0, half)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            write_span(half, archive.size());
        }
        ::close(handle);
    });
    kt::Terminal shown({"--progress", "-xf", "fifo", "-C", "x"}, dir.string());
    int code = shown.finish();
    writer.join();
    EXPECT_EQ(code, 0) << shown.output();
    const std::string& out = shown.output();
    // Each drawing begins with a carriage return and ends with the erasure of the line's
    // rest; the last thing written is the erasure of the whole line.
    std::regex drawing("\r[0-9.]+[KMG]?i?B  [0-9.]+[KMG]?i?B/s\033\\[K");
    auto drawings = std::distance(std::sregex_iterator(out.begin(), out.end(), drawing), std::sregex_iterator());
    EXPECT_GE(drawings, 3) << out;
    EXPECT_TRUE(out.ends_with("\r\033[K")) << out;
    EXPECT_EQ(out.find('\n'), out.find("blocksize = 20\r\n") + 15) << "no line but the blocksize one" << out;
    EXPECT_EQ(read_file("x/big/data").size(), std::size_t(4 << 20));

    // From an archive file whose length is known: the percent and the time left (the
    // checkpoints' pauses give the line its time).
    fs::create_directories(path("y"));
    kt::Terminal listed({"--progress", "--checkpoint=100", "--checkpoint-action=exec=sleep 0.15", "-xf", "big.tar", "-C",
                         "y"},
                        dir.string());
    EXPECT_EQ(listed.finish(), 0) << listed.output();
    EXPECT_TRUE(std::regex_search(listed.output(), std::regex("\r[^\r]*B/s  [0-9]+%  [0-9:]+ left\033\\[K")))
        << listed.output();
    // Creation of named trees: their size is measured beside the work.
    kt::Terminal created({"--progress", "-I", "sleep 0.5; cat", "-cf", "copy.tar", "big"}, dir.string());
    EXPECT_EQ(created.finish(), 0) << created.output();
    EXPECT_TRUE(std::regex_search(created.output(), std::regex("[0-9]+%  [0-9:]+ left\033\\[K"))) << created.output();
    EXPECT_TRUE(created.output().ends_with("\r\033[K"));
    // The listing's lines on the same terminal clear the line first.
    kt::Terminal verbose({"--progress", "-I", "sleep 0.4; cat", "-cvf", "copy2.tar", "big"}, dir.string());
    EXPECT_EQ(verbose.finish(), 0);
    EXPECT_EQ(verbose.output().find("B/s\033[Kbig"), std::string::npos) << verbose.output();
}

TEST_F(GnuOptions, ProgressIsSilentWhenStandardErrorIsNoTerminal) {
    RunResult k = kofer({"--progress", "-cf", "k.tar", "t"});
    EXPECT_EQ(k.code, 0);
    EXPECT_EQ(k.err, "");
    k = kofer({"--progress", "-tf", "k.tar"});
    EXPECT_EQ(k.err, "kofer: blocksize = 20\n");
    EXPECT_EQ(k.out, kofer({"-tf", "k.tar"}).out);
}

}  // namespace

namespace {

// ---- --quoting-style ----

TEST_F(GnuOptions, QuotingStylesQuoteNamesAsGnuTarsDo) {
    const std::vector<std::string> names = {
        "plain", "sp ace", "quo'te", "dq\"x", "back\\slash", "nl\nx", "tab\tx", "esc\033x", "\xc3\xa9", "\xff",
        "a$b", "star*", "semi;colon", "#lead", "mid#dle", "~home", "eq=ual", "both'$"};
    for (const std::string& name : names) write_file("n/" + name, "");
    ASSERT_EQ(gnu({"-cf", "q.tar", "n"}).code, 0);
    for (const char* style : {"literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale", "clocale"}) {
        for (const char* locale : {"C", "C.UTF-8"}) {
            kt::RunOptions opts{.cwd = {}, .input = {}, .input_file = {}, .env = {{"LC_ALL", locale}}, .raw_env = {},
                                .merge_stderr = false, .limits = {}};
            std::vector<std::string> line{std::string("--quoting-style=") + style, "-tf", "q.tar"};
            RunResult k = kofer(line, opts);
            RunResult g = gnu(line, opts);
            EXPECT_EQ(k.code, 0) << style;
            EXPECT_EQ(k.out, g.out) << style << " " << locale;
        }
    }
    RunResult k = kofer({"--quoting-style=fancy", "-tf", "q.tar"});
    RunResult g = gnu({"--quoting-style=fancy", "-tf", "q.tar"});
    EXPECT_EQ(k.code, 2);
    EXPECT_EQ(k.code, g.code);
    EXPECT_NE(k.err.find("kofer: Unknown quoting style 'fancy'"), std::string::npos) << k.err;
}

}  // namespace
