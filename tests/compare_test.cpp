// Comparing an archive with the disk (-d) and verifying an archive just written (-W), as
// users run them. GNU tar compares the same archive with the same tree, and the two must
// say the same, in the same words, with the same exit code.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/options.h"
#include "create/create.h"
#include "create_support.h"
#include "harness.h"
#include "read/compare.h"
#include "run/name_source.h"
#include "run/state.h"

namespace {

using kt::RunResult;
namespace fs = std::filesystem;

constexpr std::int64_t base_time = 1500000000;

bool root() { return ::geteuid() == 0; }

class Compare : public kt::TempDirTest {
protected:
    // Files small and large, a hard link, a symbolic link, a directory, a FIFO, a sparse
    // file and (as root) a device node, all with fixed times.
    void make_tree() {
        fs::remove_all(path("t"));
        kt::make_file(path("t/a"), "alpha\n", 0644, base_time);
        kt::make_file(path("t/b"), kt::random_bytes(3000, 1), 0644, base_time);
        kt::make_file(path("t/big"), kt::random_bytes(300000, 2), 0644, base_time);
        kt::make_file(path("t/p"), "linked\n", 0644, base_time);
        ASSERT_EQ(::link(path("t/p").c_str(), path("t/q").c_str()), 0);
        ASSERT_EQ(::symlink("a", path("t/l").c_str()), 0);
        kt::make_file(path("t/d/e"), "echo\n", 0644, base_time);
        ASSERT_EQ(::mkfifo(path("t/f").c_str(), 0644), 0);
        RunResult sparse = shell("dd if=/dev/zero of=t/sp bs=1 count=0 seek=1000000 2>/dev/null && "
                                 "printf data | dd of=t/sp bs=1 seek=4096 conv=notrunc 2>/dev/null && "
                                 "printf more | dd of=t/sp bs=1 seek=700000 conv=notrunc 2>/dev/null");
        ASSERT_EQ(sparse.code, 0) << sparse.err;
        if (root()) {
            ASSERT_EQ(::mknod(path("t/c").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        }
        for (const char* name : {"t/sp", "t/d", "t/f", "t"}) kt::set_mtime(path(name), base_time);
        if (root()) kt::set_mtime(path("t/c"), base_time);
    }
    RunResult gnu(const std::string& arguments) const { return shell("tar " + arguments); }
};

// GNU tar's diagnostics in kofer's voice: its label, without the line of its exit.
std::string as_kofer(std::string err) {
    std::string out;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        std::string line = err.substr(at, end - at);
        at = end == std::string::npos ? err.size() : end + 1;
        if (line.find("Exiting with failure status") != std::string::npos) continue;
        if (line.starts_with("tar: ")) line = "kofer: " + line.substr(5);
        out += line + "\n";
    }
    return out;
}

TEST_F(Compare, SaysWhatDiffersAsGnuTarDoes) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    // The same tree archived by each tool; each archive compared by each.
    ASSERT_EQ(gnu("--format=gnu --sparse -cf gnu.tar t").code, 0);
    ASSERT_EQ(kofer({"-cf", "kofer.tar", "t"}).code, 0);
    struct Row {
        const char* label;
        std::string change;    // shell commands run on the tree
        std::string expected;  // what kofer says of its own archive, on standard output
        bool as_root = false;
        // GNU tar holds a sparse file's holes against the file's layout ("File fragment at
        // N is not a hole", for zeros written in place too); kofer against its bytes.
        bool gnu_layout = false;
    };
    const std::string keep_time = " && touch -h -d @" + std::to_string(base_time) + " ";
    const Row rows[] = {
        {"nothing changed", "true", ""},
        {"a byte changed, size and time kept", "printf X | dd of=t/b bs=1 seek=100 conv=notrunc 2>/dev/null" + keep_time + "t/b",
         "t/b: Contents differ\n"},
        {"the last byte of a large file", "printf X | dd of=t/big bs=1 seek=299999 conv=notrunc 2>/dev/null" + keep_time + "t/big",
         "t/big: Contents differ\n"},
        {"longer", "echo more >> t/a" + keep_time + "t/a", "t/a: Size differs\n"},
        {"newer", "touch -d @1600000000 t/a", "t/a: Mod time differs\n"},
        {"its mode", "chmod 600 t/a", "t/a: Mode differs\n"},
        {"its owner", "chown 12:34 t/a", "t/a: Uid differs\nt/a: Gid differs\n", true},
        {"gone", "rm t/b", ""},
        {"a link that leads elsewhere", "rm t/l && ln -s b t/l", "t/l: Symlink differs\n"},
        {"a directory for a file", "rm t/a && mkdir t/a", "t/a: File type differs\n"},
        {"a directory's mode", "chmod 700 t/d", "t/d: Mode differs\n"},
        {"a FIFO's mode", "chmod 600 t/f", "t/f: Mode differs\n"},
        {"a file for a FIFO", "rm t/f && echo x > t/f", "t/f: File type differs\n"},
        {"a hard link broken", "rm t/q && cp -p t/p t/q", "t/q: Not linked to t/p\n"},
        {"a byte in a sparse file's hole", "printf X | dd of=t/sp bs=1 seek=500000 conv=notrunc 2>/dev/null" + keep_time + "t/sp",
         "t/sp: Contents differ\n", false, true},
        {"a sparse file's data", "printf X | dd of=t/sp bs=1 seek=4097 conv=notrunc 2>/dev/null" + keep_time + "t/sp",
         "t/sp: Contents differ\n"},
        {"a device's numbers", "rm t/c && mknod t/c c 1 5" + keep_time + "t/c", "t/c: Device number differs\n", true},
        {"several at once", "chmod 600 t/b && touch -d @1600000000 t/b && echo more >> t/b && rm t/d/e",
         "t/b: Mode differs\nt/b: Mod time differs\nt/b: Size differs\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.as_root && !root()) continue;
        make_tree();
        ASSERT_EQ(shell(row.change).code, 0) << row.change;
        for (const char* archive : {"gnu.tar", "kofer.tar"}) {
            SCOPED_TRACE(archive);
            RunResult k = kofer({"-df", archive});
            if (row.gnu_layout && std::string(archive) == "gnu.tar") {
                EXPECT_EQ(k.out, row.expected);
                continue;
            }
            RunResult g = gnu(std::string("-df ") + archive);
            EXPECT_EQ(k.out, g.out);
            EXPECT_EQ(k.err, "kofer: blocksize = 20\n" + as_kofer(g.err));
            EXPECT_EQ(k.code, g.code);
            EXPECT_EQ(k.code, k.out.empty() && k.err.find("Cannot stat") == std::string::npos ? 0 : 1);
        }
        // The order of a directory's entries is the file system's: the hard link may be
        // either name. The rest is what kofer's own archive gives.
        if (std::string(row.label) != "a hard link broken") {
            EXPECT_EQ(kofer({"-df", "kofer.tar"}).out, row.expected);
        }
    }
}

TEST_F(Compare, AMissingFileIsAWarningThatCountsAsADifference) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    fs::remove(path("t/b"));
    fs::remove_all(path("t/d"));
    RunResult r = kofer({"-df", "a.tar"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n"
                     "kofer: t/b: Warning: Cannot stat: No such file or directory\n"
                     "kofer: t/d: Warning: Cannot stat: No such file or directory\n"
                     "kofer: t/d/e: Warning: Cannot stat: No such file or directory\n");
    EXPECT_EQ(r.code, 1);
}

// -C and requested names apply as they do to -x; a name the archive lacks is reported as
// a failure, and an archive that cannot be read is an archive failure.
TEST_F(Compare, DirectoryAndNamesApplyAndFailuresKeepTheirCodes) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "-C", "t", "a", "b", "d"}).code, 0);
    fs::create_directory(path("other"));
    fs::rename(path("t"), path("other/t"));
    kt::make_file(path("other/t/b"), "changed\n", 0644, base_time);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-C", "other/t", "-df", "a.tar"}, {"-C", "other/t", "-df", "a.tar", "b", "d"},
          {"-C", "other/t", "-df", "a.tar", "a"}}) {
        RunResult k = kofer(words);
        std::string line;
        for (const std::string& word : words) line += " " + word;
        RunResult g = gnu(line);
        EXPECT_EQ(k.out, g.out) << line;
        EXPECT_EQ(k.code, g.code) << line;
    }
    RunResult missing = kofer({"-C", "other/t", "-df", "a.tar", "a", "nothere"});
    EXPECT_EQ(missing.code, 4);
    EXPECT_EQ(missing.err, "kofer: blocksize = 20\nkofer: nothere not found in the archive\n");
    RunResult none = kofer({"-df", "none.tar"});
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(none.err, "none.tar: No such file or directory\n");
}

// Names are compared where extraction would have made them: an absolute name beneath the
// current directory (which is said once, as extraction says it), a name with a ".."
// component not at all.
TEST_F(Compare, NamesAreTakenAsExtractionTakesThem) {
    kt::make_file(path("etc/x"), "x", 0644, 500000000);
    write_file("a.tar", kt::archive_of({{.name = "/etc/x", .data = "x", .mode = 0644},
                                        {.name = "../etc/x", .data = "x", .mode = 0644}}));
    RunResult r = kofer({"-df", "a.tar"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kofer: blocksize = 20\nkofer: Removing leading `/' from member names\n"
                     "kofer: ../etc/x: name contains '..', not compared\n");
    EXPECT_EQ(r.code, 4);
}

// -d takes names as -x does: through --transform, and under -P absolute names as they
// stand; GNU tar says the same on the same line.
TEST_F(Compare, TransformAndAbsoluteNamesAreTakenAsExtractionTakesThem) {
    KT_REQUIRE_TOOL("tar");
    kt::make_file(path("t/a"), "alpha\n", 0644, base_time);
    kt::make_file(path("o/own"), "own\n", 0644, base_time);
    ASSERT_EQ(kofer({"-cf", "p.tar", "--transform", "s,^t,p,", "t/a"}).code, 0);
    ASSERT_EQ(kofer({"-cPf", "abs.tar", path("t/a").string()}).code, 0);
    struct Row {
        std::string line;
        int code;
        const char* cwd = ".";
    };
    const Row rows[] = {
        {"-df p.tar --transform s,^p,t,", 0},
        {"-df p.tar", 1},  // p/a is not there
        {"-dPf ../abs.tar", 0, "o"},
        {"-df ../abs.tar", 1, "o"},  // the name below o, where it is not
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        kt::RunOptions in{.cwd = path(row.cwd).string()};
        RunResult k = shell(std::string("'") + KOFER_BINARY + "' " + row.line, in);
        RunResult g = shell("tar " + row.line, in);
        EXPECT_EQ(k.code, row.code) << k.err;
        EXPECT_EQ(k.code, g.code) << g.err;
        EXPECT_EQ(k.out, g.out);
        if (row.line.find("-df ../abs") != std::string::npos) {
            EXPECT_NE(k.err.find("kofer: Removing leading `/' from member names\n"), std::string::npos) << k.err;
        }
    }
}

// ---- -W ----

// What creation takes off the names (a leading '/', '../') does not keep -W from finding the
// files where they were named (GNU tar 1.34 looks for them under the stored names and fails);
// a name --transform made is looked for as stored, with GNU tar's warning.
TEST_F(Compare, VerifyFindsNamesStoredWithoutTheirLeadingPart) {
    kt::make_file(path("t/a"), "alpha\n", 0644, base_time);
    kt::make_file(path("t/d/e"), "echo\n", 0644, base_time);
    kt::make_file(path("o/own"), "own\n", 0644, base_time);
    std::string tree = path("t").string();
    kt::RunOptions in_o{.cwd = path("o").string()};
    RunResult created = kofer({"-cvWf", "../a.tar", tree + "/a", "../t/d", "own"}, in_o);
    EXPECT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.err, "kofer: Removing leading `/' from member names\n"
                           "kofer: Removing leading `../' from member names\n");
    std::string stored = tree.substr(1);
    EXPECT_EQ(created.out, tree + "/a\n../t/d\n../t/d/e\nown\nVerify " + stored + "/a\nVerify t/d/\nVerify t/d/e\n"
                           "Verify own\n");
    RunResult appended = kofer({"-rWf", "../a.tar", "own", tree + "/d/e", "../t/a"}, in_o);
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_EQ(appended.err, "kofer: Removing leading `/' from member names\n"
                            "kofer: Removing leading `../' from member names\n");

    RunResult transformed = kofer({"-cWf", "b.tar", "--transform", "s,^t,p,", "t"});
    EXPECT_EQ(transformed.code, 1);
    EXPECT_TRUE(transformed.err.starts_with("kofer: Archive contains transformed file names.\n"
                                            "kofer: Verification may fail to locate original files.\n"
                                            "kofer: p: Warning: Cannot stat: No such file or directory\n"))
        << transformed.err;
}


TEST_F(Compare, VerifyReadsTheArchiveBackAfterWritingIt) {
    make_tree();
    // (Without the hard link, whose line creation always writes.)
    RunResult quiet = kofer({"-cWf", "a.tar", "t/a", "t/b", "t/big", "t/l", "t/d", "t/f", "t/sp"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    RunResult verbose = kofer({"-cvWf", "v.tar", "t/a", "t/d"});
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_EQ(verbose.out, "t/a\nt/d\nt/d/e\nVerify t/a\nVerify t/d/\nVerify t/d/e\n");
    // After -r and -u only what was appended is read back: t/a differs on disk now, but it
    // was not written by this run.
    kt::make_file(path("t/a"), "changed\n", 0644, base_time + 5);
    kt::make_file(path("n"), "new\n", 0644, base_time);
    RunResult appended = kofer({"-rvWf", "a.tar", "n"});
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_EQ(appended.out, "n\nVerify n\n");
    RunResult updated = kofer({"-uvWf", "a.tar", "t/a"});
    EXPECT_EQ(updated.code, 0) << updated.err;
    EXPECT_EQ(updated.out, "t/a\nVerify t/a\n");
    // Names looked up from several directories (-C among them) are read back from each.
    kt::make_file(path("d1/x"), "first\n", 0644, base_time);
    kt::make_file(path("d2/x"), "second, longer\n", 0644, base_time);
    RunResult two = kofer({"-cWf", "two.tar", "-C", "d1", "x", "-C", path("d2").string(), "x"});
    EXPECT_EQ(two.code, 0) << two.err;
    EXPECT_EQ(two.out, "");
    kt::make_file(path("d1/x"), "FIRST\n", 0644, base_time);
    RunResult appended_two = kofer({"-rWf", "two.tar", "-C", "d2", "x", "-C", "../d1", "x"});
    EXPECT_EQ(appended_two.code, 0) << appended_two.err;
    EXPECT_EQ(kofer({"-df", "two.tar", "-C", "d1"}).out, "x: Contents differ\nx: Size differs\nx: Size differs\n");
}

// With -W, --remove-files removes what went in only when reading it back found it as the
// files are (GNU tar 1.34 removes it whatever verification found).
TEST_F(Compare, VerifyKeepsTheFilesOfRemoveFilesWhenSomethingDiffers) {
    kt::make_file(path("t/a"), "alpha\n", 0644, base_time);
    RunResult differs = kofer({"-cWf", "a.tar", "--remove-files", "--transform", "s,^t,p,", "t"});
    EXPECT_EQ(differs.code, 1);
    EXPECT_TRUE(differs.err.ends_with("kofer: the archive does not verify; no file removed\n")) << differs.err;
    EXPECT_TRUE(fs::exists(path("t/a")));
    RunResult whole = kofer({"-cWf", "b.tar", "--remove-files", "t"});
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_FALSE(fs::exists(path("t")));
    kt::make_file(path("n"), "new\n", 0644, base_time);
    RunResult appended = kofer({"-rWf", "b.tar", "--remove-files", "n"});
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_FALSE(fs::exists(path("n")));
}

TEST_F(Compare, VerifyIsRefusedWhereTheArchiveCannotBeReadBack) {
    make_tree();
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    struct Row {
        std::vector<std::string> words;
        std::string err;
        int code;
    };
    const Row rows[] = {
        {{"-cWzf", "a.tgz", "t"}, "kofer: cannot verify a compressed archive\n", 2},
        {{"-cWf", "-", "t"}, "kofer: cannot verify standard output\n", 2},
        {{"-cWf", "fifo", "t"}, "kofer: cannot verify a pipe\n", 2},
        {{"-cWXf", "a.tar", "t"}, "kofer: cannot verify a chunked archive\n", 2},
        {{"-cWf", "a.tar", "-I", "gzip", "t"}, "kofer: cannot verify a compressed archive\n", 2},
    };
    for (const Row& row : rows) {
        RunResult r = kofer(row.words);
        EXPECT_EQ(r.err, row.err) << row.words[0];
        EXPECT_EQ(r.code, row.code) << row.words[0];
        EXPECT_EQ(r.out, "") << row.words[0];
    }
    EXPECT_FALSE(fs::exists(path("a.tgz")));
    EXPECT_FALSE(fs::exists(path("a.tar")));
    RunResult listed = kofer({"-tWf", "a.tar"});
    EXPECT_EQ(listed.code, 1);
    EXPECT_TRUE(listed.err.starts_with("kofer: -W goes with -c, -r or -u only\n")) << listed.err;
}

// A file that changes between the writing and the reading back: -W's two steps, as the
// driver runs them, with a byte of the file changed in between (its size and time kept,
// so that only its contents tell).
class VerifyInProcess : public Compare {
protected:
    void SetUp() override {
        Compare::SetUp();
        char* here = getcwd(nullptr, 0);
        saved_cwd = here;
        std::free(here);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
        Compare::TearDown();
    }
    std::string saved_cwd;
};

TEST_F(VerifyInProcess, CatchesAByteChangedBetweenWritingAndReadingBack) {
    make_tree();
    std::vector<std::string> words{"kofer", "-cWf", "a.tar", "t/a", "t/big", "t/sp"};
    std::vector<char*> vector;
    for (auto& w : words) vector.push_back(w.data());
    vector.push_back(nullptr);
    CommandLine line;
    options_parse(line, int(words.size()), vector.data());
    NameSource requested;
    name_source_open(requested, line.names);
    Report report;
    NamePlaces places;
    create_archive(line.options, requested, report, &places);
    std::string bytes = read_file("t/big");
    bytes[123456] ^= 1;
    kt::make_file(path("t/big"), bytes, 0644, base_time);
    testing::internal::CaptureStdout();
    verify_archive(line.options, report, places);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "t/big: Contents differ\n");
    EXPECT_EQ(report.differences, 1);
    EXPECT_EQ(report.failures, 0);
}

}  // namespace
