// The operations that change an archive in place, run as users run them: append (-r),
// update (-u), delete (--delete) and concatenate (-A). GNU tar does each on a copy of the
// same archive, and each tool reads what the other made; the refusals leave the archive
// byte for byte as it was, and so do damaged archives that cannot be written after.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "create_support.h"
#include "harness.h"

namespace {

using kt::RunResult;
namespace fs = std::filesystem;

constexpr std::int64_t base_time = 1500000000;

class InPlace : public kt::TempDirTest {
protected:
    // A tree of small and block-spanning files, a name long enough for a long-name entry,
    // and a symbolic link.
    void make_tree() {
        kt::make_file(path("t/a"), "alpha\n", 0644, base_time);
        kt::make_file(path("t/b"), kt::random_bytes(3000, 1), 0644, base_time);
        kt::make_file(path("t/c"), kt::random_bytes(25000, 2), 0600, base_time);
        kt::make_file(path("t/d/e"), "echo\n", 0644, base_time);
        kt::make_file(path("t/d/" + std::string(120, 'l')), "long\n", 0644, base_time);
        ASSERT_EQ(::symlink("a", path("t/s").c_str()), 0);
        kt::set_mtime(path("t/d"), base_time);
        kt::set_mtime(path("t"), base_time);
        kt::make_file(path("n"), "new file\n", 0644, base_time);
    }
    RunResult gnu(const std::string& arguments) const { return shell("tar " + arguments); }
    std::string gnu_list(const std::string& archive) const {
        RunResult r = gnu("-tf " + archive);
        EXPECT_EQ(r.code, 0) << archive << ": " << r.err;
        return r.out;
    }
    std::string kofer_list(const std::string& archive) const {
        RunResult r = kofer({"-tf", archive});
        EXPECT_EQ(r.code, 0) << archive << ": " << r.err;
        return r.out;
    }
    // What GNU tar extracts of the archive, as lines.
    std::vector<std::string> gnu_extracted(const std::string& archive) const {
        std::string into = "x-" + archive;
        fs::create_directory(path(into));
        RunResult r = gnu("-xf " + archive + " -C " + into);
        EXPECT_EQ(r.code, 0) << archive << ": " << r.err;
        return kt::tree_lines(path(into), 40);
    }
    void copy(const std::string& from, const std::string& to) const { write_file(to, read_file(from)); }
};

// The words of a row, "X" standing for the archive.
std::vector<std::string> words_for(const std::vector<std::string>& words, const std::string& archive) {
    std::vector<std::string> out;
    for (const std::string& word : words) out.push_back(word == "X" ? archive : word);
    return out;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) out += " " + word;
    return out;
}

// Each operation on a copy of one archive, by kofer and by GNU tar: each tool lists what
// the other made as the other does, GNU tar extracts the same tree from both, and the two
// results are equally long. (-A of two archives is not among them: GNU tar 1.34 leaves the
// second behind the first one's end mark, seen only with -i.)
TEST_F(InPlace, EachOperationAgreesWithGnuTarOnTheSameArchive) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    ASSERT_EQ(gnu("--format=gnu -cf base.tar t").code, 0);
    ASSERT_EQ(gnu("--format=gnu -cf other.tar n").code, 0);
    struct Row {
        std::vector<std::string> words;
        const char* changed = nullptr;  // a file made newer before both runs
    };
    const Row rows[] = {
        {{"-rf", "X", "n"}},
        {{"-rf", "X", "t/d", "n"}},
        {{"-b", "1", "-rf", "X", "n"}},  // a block boundary that is not the archive's
        {{"-uf", "X", "t"}},             // nothing is newer: nothing goes in
        {{"-uf", "X", "t"}, "t/b"},
        {{"--delete", "-f", "X", "t/b"}},
        {{"--delete", "-f", "X", "t/d"}},  // with the long-name entry under it
        {{"--delete", "-f", "X", "t/a", "t/c", "t/s"}},
        {{"--delete", "-f", "X", "t"}},    // everything
        {{"--delete", "-f", "X", "--wildcards", "t/d/*"}},  // requested names select as -t's do
        {{"--delete", "-f", "X", "--no-recursion", "t/d"}},
        {{"-rf", "X", "--transform", "s,^n,new/n,", "n"}},
        {{"-rf", "X", path("n").string()}},  // stored without the leading '/'
        {{"-Af", "X", "other.tar"}},
    };
    for (const Row& row : rows) {
        std::string label = joined(row.words);
        SCOPED_TRACE(label);
        if (row.changed) {
            kt::make_file(path(row.changed), "changed\n", 0644, base_time + 1000);
        }
        copy("base.tar", "k.tar");
        copy("base.tar", "g.tar");
        RunResult k = kofer(words_for(row.words, "k.tar"));
        EXPECT_EQ(k.code, 0) << k.err;
        EXPECT_EQ(k.out, "");
        RunResult g = gnu(joined(words_for(row.words, "g.tar")));
        ASSERT_EQ(g.code, 0) << g.err;
        EXPECT_EQ(gnu_list("k.tar"), gnu_list("g.tar"));
        EXPECT_EQ(kofer_list("g.tar"), gnu_list("g.tar"));
        EXPECT_EQ(gnu_extracted("k.tar"), gnu_extracted("g.tar"));
        // GNU tar copies the other archive's zero records too.
        if (row.words[0] != "-Af") {
            EXPECT_EQ(fs::file_size(path("k.tar")), fs::file_size(path("g.tar")));
        }
        if (row.changed) kt::make_file(path(row.changed), kt::random_bytes(3000, 1), 0644, base_time);
        fs::remove_all(path("x-k.tar"));
        fs::remove_all(path("x-g.tar"));
    }
}

TEST_F(InPlace, UpdateAppendsOnlyWhatIsNewerOrMissing) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    std::string before = read_file("a.tar");
    RunResult same = kofer({"-uvf", "a.tar", "t"});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "") << "nothing newer, nothing appended";
    EXPECT_EQ(read_file("a.tar"), before);

    kt::make_file(path("t/b"), "newer\n", 0644, base_time + 1);
    kt::make_file(path("t/d/f"), "new\n", 0644, base_time - 1000);  // missing, however old
    kt::make_file(path("t/c"), "older\n", 0600, base_time - 1);     // older than its copy: kept out
    RunResult changed = kofer({"-uvf", "a.tar", "t"});
    EXPECT_EQ(changed.code, 0) << changed.err;
    std::vector<std::string> names = kt::member_names(kt::members_of(read_file("a.tar")));
    std::vector<std::string> added(names.begin() + std::ptrdiff_t(kt::member_names(kt::members_of(before)).size()),
                                   names.end());
    EXPECT_EQ(added, (std::vector<std::string>{"t/b", "t/d/f"}));
    // Extraction takes the last copy.
    fs::create_directory(path("x"));
    ASSERT_EQ(kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()}).code, 0);
    EXPECT_EQ(read_file("x/t/b"), "newer\n");
}

// -r and -u store names as -c does: without what would lead out of the directory they are
// extracted in (said once a run), through --transform. -u looks for a file under the name
// it is stored as, so a name stored so is not appended again while it is no newer (GNU tar
// 1.34 appends it every time).
TEST_F(InPlace, AppendAndUpdateStoreNamesAsCreationDoes) {
    make_tree();
    std::string tree = path("t").string();
    std::string stored = tree.substr(1);
    ASSERT_EQ(kofer({"-cf", "a.tar", "n"}).code, 0);
    RunResult appended = kofer({"-rf", "a.tar", tree + "/a", tree + "/d/e"});
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_EQ(appended.err, "kofer: Removing leading `/' from member names\n");
    EXPECT_EQ(kofer_list("a.tar"), "n\n" + stored + "/a\n" + stored + "/d/e\n");
    std::string before = read_file("a.tar");
    RunResult same = kofer({"-uvf", "a.tar", tree + "/a", tree + "/d/e"});
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_EQ(same.out, "");
    EXPECT_EQ(read_file("a.tar"), before);

    ASSERT_EQ(kofer({"-cf", "b.tar", "--transform", "s,^t,p,", "t"}).code, 0);
    before = read_file("b.tar");
    RunResult transformed = kofer({"-uvf", "b.tar", "--transform", "s,^t,p,", "t"});
    EXPECT_EQ(transformed.code, 0) << transformed.err;
    EXPECT_EQ(transformed.out, "");
    EXPECT_EQ(read_file("b.tar"), before);
    kt::make_file(path("t/b"), "newer\n", 0644, base_time + 1);
    RunResult newer = kofer({"-uvf", "b.tar", "--transform", "s,^t,p,", "t"});
    EXPECT_EQ(newer.code, 0) << newer.err;
    EXPECT_EQ(newer.out, "t/b\n");
    std::vector<std::string> names = kt::member_names(kt::members_of(read_file("b.tar")));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "p/b");
}

// Refused before anything is written: the message, exit code 2, the archive's bytes as
// they were and nothing on standard output.
TEST_F(InPlace, RefusalsLeaveTheArchiveAsItWas) {
    make_tree();
    ASSERT_EQ(kofer({"-czf", "a.tgz", "t"}).code, 0);
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    const std::string tgz = read_file("a.tgz"), tar = read_file("a.tar");
    struct Operation {
        std::vector<std::string> words;  // before the archive's name
        std::string verb;
        std::string stream;  // what "-" is refused as
    };
    const Operation operations[] = {
        {{"-r", "-f"}, "append to", "standard output"},
        {{"-u", "-f"}, "update", "standard output"},
        {{"-A", "-f"}, "append to", "standard output"},
        {{"--delete", "-f"}, "delete from", "standard input"},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.verb);
        auto run = [&](const std::string& archive, const std::vector<std::string>& more, kt::RunOptions options = {}) {
            std::vector<std::string> words = op.words;
            words.push_back(archive);
            words.insert(words.end(), more.begin(), more.end());
            return kofer(words, options);
        };
        std::string prefix = "kofer: cannot " + op.verb + " ";
        RunResult r = run("a.tgz", {"t/a"});
        EXPECT_EQ(r.err, prefix + "a compressed archive\n");
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(read_file("a.tgz"), tgz);
        r = run("-", {"t/a"}, {.input_file = path("a.tar").string()});
        EXPECT_EQ(r.err, prefix + op.stream + "\n");
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        r = shell(std::string("cat a.tar | '") + KOFER_BINARY + "'" + joined(op.words) + " - t/a");
        EXPECT_EQ(r.err, prefix + op.stream + "\n");
        EXPECT_EQ(r.code, 2);
        r = run("fifo", {"t/a"});
        EXPECT_EQ(r.err, prefix + "a pipe\n");
        EXPECT_EQ(r.code, 2);
        r = run("/dev/null", {"t/a"});
        EXPECT_EQ(r.err, prefix + "a device that cannot seek back\n");
        EXPECT_EQ(r.code, 2);
        // Compression asked for, by a library or a program of -I, cannot write the archive
        // back in place either.
        for (const std::vector<std::string>& compressing : {std::vector<std::string>{"-z"}, {"-I", "gzip"}}) {
            std::vector<std::string> words = compressing;
            words.insert(words.end(), op.words.begin(), op.words.end());
            words.insert(words.end(), {"a.tar", "t/a"});
            r = kofer(words);
            EXPECT_EQ(r.err, prefix + "a compressed archive\n") << compressing[0];
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(read_file("a.tar"), tar);
        }
    }
}

// --remove-files with -r and -u removes what went in once the archive is whole on its
// disk; what -u left out, since the archive holds it as new, stays.
TEST_F(InPlace, AppendAndUpdateRemoveWhatWentIn) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t/a"}).code, 0);
    RunResult appended = kofer({"-rf", "a.tar", "--remove-files", "n", "t/d"});
    EXPECT_EQ(appended.code, 0) << appended.err;
    EXPECT_FALSE(fs::exists(path("n")));
    EXPECT_FALSE(fs::exists(path("t/d")));
    EXPECT_EQ(kofer_list("a.tar"), "t/a\nn\nt/d/\nt/d/e\nt/d/" + std::string(120, 'l') + "\n");
    kt::make_file(path("t/b"), "newer\n", 0644, base_time + 1);
    ASSERT_EQ(kofer({"-rf", "a.tar", "t/c"}).code, 0);
    RunResult updated = kofer({"-uf", "a.tar", "--remove-files", "t/a", "t/b", "t/c"});
    EXPECT_EQ(updated.code, 0) << updated.err;
    EXPECT_TRUE(fs::exists(path("t/a")));  // held, no newer
    EXPECT_FALSE(fs::exists(path("t/b")));
    EXPECT_TRUE(fs::exists(path("t/c")));
}

// An archive that cannot be written after its last entry without writing over something
// is left as it was: one that ends inside an entry or a record, one whose end mark is
// followed by more than zeros. One with a damaged header in the middle is appended to
// after its end, the damage kept and reported.
TEST_F(InPlace, DamagedArchivesAreAppendedToAfterTheirEndOrLeftAsTheyWere) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t/a", "t/c", "t/b"}).code, 0);
    const std::string whole = read_file("a.tar");
    // t/a: header at 0; t/c: header at 1024, 25000 bytes of data; t/b after it.
    const std::size_t b_header = 1024 + 512 + 25088;
    struct Row {
        const char* label;
        std::string bytes;
        std::vector<std::string> options;
        int code;
        std::string err;  // for a refusal; empty: appended
    };
    std::string damaged_middle = whole;
    damaged_middle[1024 + 10] ^= 0x55;  // t/c's header
    const std::size_t end = b_header + 512 + 3072;  // the end mark's first record
    std::string garbage_after = whole;
    garbage_after[end + 1024 + 100] = 'x';  // past the end mark, in its block
    std::string zeros_inside = kt::archive_of({{.name = "first", .data = "1"},
                                               {.name = "zeros", .data = std::string(2048, '\0')},
                                               {.name = "last", .data = "2"}});
    zeros_inside[512 * 2 + 20] ^= 0x55;  // the header of "zeros": its data reads as an end mark
    const Row rows[] = {
        {"cut inside t/c's data", whole.substr(0, 1024 + 512 + 10240), {}, 3,
         "kofer: a.tar: the archive ends inside an entry; left as it was\n"},
        {"cut inside t/b's header", whole.substr(0, b_header + 100), {}, 3,
         "kofer: a.tar: read " + std::to_string((b_header + 100) % 10240) + " bytes, strange...\n"},
        {"garbage after the end mark", garbage_after, {}, 2,
         "kofer: a.tar: what follows its end mark is not zeros (-i reads on past it); left as it was\n"},
        {"a damaged header's data read as an end mark", zeros_inside, {}, 2,
         "kofer: Skipping to next file header...\n"
         "kofer: a.tar: what follows its end mark is not zeros (-i reads on past it); left as it was\n"},
        {"a damaged header in the middle", damaged_middle, {}, 4, ""},
        {"garbage after the end mark, with -i", garbage_after, {"-i"}, 4, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        write_file("a.tar", row.bytes);
        std::vector<std::string> words = row.options;
        for (const char* word : {"-rf", "a.tar", "n"}) words.push_back(word);
        RunResult r = kofer(words);
        EXPECT_EQ(r.code, row.code) << r.err;
        if (!row.err.empty()) {
            EXPECT_EQ(r.err, row.err);
            EXPECT_EQ(read_file("a.tar"), row.bytes) << "left byte for byte";
            continue;
        }
        // Everything before the end stays; the new entry follows it, where readers that
        // read on past damage find it.
        EXPECT_EQ(read_file("a.tar").substr(0, end), row.bytes.substr(0, end));
        EXPECT_NE(r.err.find("Skipping to next file header...\n"), std::string::npos) << r.err;
        RunResult listed = kofer({"-tif", "a.tar"});
        EXPECT_TRUE(listed.out.ends_with("t/b\nn\n")) << listed.out;
    }
}

// A write that fails part way (here past a file-size limit) puts the zeros after the end
// back: the archive is as it was.
TEST_F(InPlace, AFailedAppendLeavesTheArchiveAsItWas) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t/a"}).code, 0);
    const std::string before = read_file("a.tar");
    kt::make_file(path("big"), kt::random_bytes(200000, 3), 0644, base_time);
    for (const char* factor : {"20", "1"}) {
        SCOPED_TRACE(factor);
        RunResult r = kofer({"-b", factor, "-rf", "a.tar", "big"}, {.limits = {{RLIMIT_FSIZE, 60000}}});
        EXPECT_EQ(r.code, 3);
        // The write stores what fits below the limit.
        EXPECT_TRUE(r.err.starts_with("kofer: a.tar: write failed, short ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(" bytes\nkofer: a.tar: left as it was\n")) << r.err;
        EXPECT_EQ(read_file("a.tar"), before);
    }
}

TEST_F(InPlace, AppendMakesAMissingArchiveAndFillsAnEmptyOne) {
    make_tree();
    RunResult made = kofer({"-rf", "new.tar", "n"});
    EXPECT_EQ(made.code, 0) << made.err;
    write_file("empty.tar", "");
    RunResult filled = kofer({"-rf", "empty.tar", "n"});
    EXPECT_EQ(filled.code, 0) << filled.err;
    ASSERT_EQ(kofer({"-cf", "c.tar", "n"}).code, 0);
    EXPECT_EQ(read_file("new.tar"), read_file("c.tar"));
    EXPECT_EQ(read_file("empty.tar"), read_file("c.tar"));
    RunResult missing = kofer({"--delete", "-f", "none.tar", "n"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err, "none.tar: No such file or directory\n");
    EXPECT_FALSE(fs::exists(path("none.tar")));
}

// --delete copies what follows down over what goes, whatever the blocking factors of the
// archive and of the run, and ends the file after the new end.
TEST_F(InPlace, DeleteKeepsEveryOtherEntryWhateverTheBlocking) {
    KT_REQUIRE_TOOL("tar");
    make_tree();
    for (int i = 0; i < 12; ++i)
        kt::make_file(path("m/f" + std::to_string(i)), kt::random_bytes(std::size_t(i) * 1700 + 1, unsigned(i)), 0644,
                      base_time);
    for (const char* made : {"1", "3", "20"}) {
        for (const char* run : {"1", "3", "20"}) {
            SCOPED_TRACE(std::string("made with -b ") + made + ", deleted with -b " + run);
            ASSERT_EQ(gnu(std::string("--format=gnu -b ") + made + " -cf a.tar m t").code, 0);
            RunResult r = kofer({"-b", run, "--delete", "-f", "a.tar", "m/f3", "t/c", "m/f11"});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(fs::file_size(path("a.tar")) % (512 * std::stoul(run)), 0u) << "whole blocks";
            fs::remove_all(path("x"));
            fs::create_directory(path("x"));
            ASSERT_EQ(gnu("-xf a.tar -C x").code, 0);
            fs::remove(path("m/f3"));
            fs::remove(path("m/f11"));
            fs::rename(path("t/c"), path("c.kept"));
            EXPECT_EQ(kt::tree_lines(path("x/m"), 40), kt::tree_lines(path("m"), 40));
            EXPECT_EQ(kt::tree_lines(path("x/t"), 40), kt::tree_lines(path("t"), 40));
            kt::make_file(path("m/f3"), kt::random_bytes(3 * 1700 + 1, 3), 0644, base_time);
            kt::make_file(path("m/f11"), kt::random_bytes(11 * 1700 + 1, 11), 0644, base_time);
            fs::rename(path("c.kept"), path("t/c"));
            kt::set_mtime(path("m"), base_time);
            kt::set_mtime(path("t"), base_time);
        }
    }
}

// A member named twice goes (every copy of it) and the second name is reported as not
// found; a member not found is reported and the archive is left as it was.
TEST_F(InPlace, DeleteReportsNamesNotFound) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t"}).code, 0);
    ASSERT_EQ(kofer({"-rf", "a.tar", "t/a"}).code, 0);
    const std::string before = read_file("a.tar");
    RunResult none = kofer({"--delete", "-f", "a.tar", "nothere"});
    EXPECT_EQ(none.code, 4);
    EXPECT_EQ(none.err, "kofer: nothere not found in the archive\n");
    EXPECT_EQ(read_file("a.tar"), before);
    RunResult twice = kofer({"--delete", "-f", "a.tar", "t/a", "t/a"});
    EXPECT_EQ(twice.code, 4);
    EXPECT_EQ(twice.err, "kofer: t/a not found in the archive\n");
    std::vector<std::string> names = kt::member_names(kt::members_of(read_file("a.tar")));
    EXPECT_EQ(std::count(names.begin(), names.end(), "t/a"), 0);
    EXPECT_EQ(names.size(), 7u) << "every other entry stays";
}

// -A takes what every reader of archives takes (a compressed archive too) and leaves its
// own file out.
TEST_F(InPlace, ConcatenateTakesCompressedArchivesAndLeavesItselfOut) {
    make_tree();
    ASSERT_EQ(kofer({"-cf", "a.tar", "t/a"}).code, 0);
    ASSERT_EQ(kofer({"-czf", "b.tgz", "n"}).code, 0);
    RunResult r = kofer({"-Af", "a.tar", "b.tgz", "a.tar"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "kofer: a.tar: is the archive; not added\n");
    EXPECT_EQ(kt::member_names(kt::members_of(read_file("a.tar"))), (std::vector<std::string>{"t/a", "n"}));
    const std::string before = read_file("a.tar");
    RunResult missing = kofer({"-Af", "a.tar", "b.tgz", "none.tar"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err, "none.tar: No such file or directory\n");
    EXPECT_EQ(read_file("a.tar"), before) << "nothing written before every archive was read";
}

}  // namespace
