// Extraction on several cores: with the workers forced many (KOFER_THREADS) a run says what
// it says on one thread, ends with the same exit code and makes the same tree, whatever
// follows a file in the archive (a hard link to it, a link, a directory or a second copy in
// its place, a name beneath it), whatever the options, and however the run ends.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "create_support.h"
#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

constexpr const char* block_line = "kofer: blocksize = 20\n";

class Workers : public kt::TempDirTest {
protected:
    // Extracts `archive` into a fresh x.one on one thread and into a fresh x with the workers
    // forced many, each prepared by `prepare(directory)` first: the two runs must say the same,
    // end the same and make the same tree. Gives the first run; x stays for the test to look at.
    template <typename Prepare>
    kt::RunResult both_ways(const std::vector<std::string>& flags, Prepare prepare, kt::RunOptions options = {},
                            const std::string& archive = "../a.tar") {
        const fs::path one = path("x.one"), many = path("x");
        for (const fs::path& where : {one, many}) {
            open_up(where);
            fs::remove_all(where);
            fs::create_directory(where);
            prepare(where);
            // What is there before has one time, in both.
            for (auto& e : fs::recursive_directory_iterator(where)) stamp(e.path());
            stamp(where);
        }
        std::vector<std::string> args = flags;
        args.push_back(archive);
        std::int64_t started = kt::clock_now_ns();
        options.cwd = one.string();
        options.env["KOFER_THREADS"] = "0";
        kt::RunResult first = kt::run_kofer(args, options);
        options.cwd = many.string();
        options.env["KOFER_THREADS"] = "16";
        kt::RunResult again = kt::run_kofer(args, options);
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(again.err, first.err);
        EXPECT_EQ(again.code, first.code);
        char scratch[] = "/tmp/kofer-workers-XXXXXX";
        if (::mkdtemp(scratch)) {
            EXPECT_TRUE(kt::same_tree(scratch, one, many, ::geteuid() == 0, {}, true, started, true));
            fs::remove_all(scratch);
        }
        open_up(one);
        fs::remove_all(one);
        return first;
    }
    kt::RunResult both_ways(const std::vector<std::string>& flags, kt::RunOptions options = {},
                            const std::string& archive = "../a.tar") {
        return both_ways(flags, [](const fs::path&) {}, options, archive);
    }
    std::string in_x(const std::string& name) const { return read_file("x/" + name); }
    struct stat status_of(const std::string& name) const {
        struct stat st{};
        EXPECT_EQ(::lstat(path("x/" + name).c_str(), &st), 0) << name;
        return st;
    }
    static void stamp(const fs::path& name) {
        const timespec times[2] = {{1000, 0}, {1000, 0}};
        ::utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Closed directories opened again for their removal.
    void open_up(const fs::path& where) {
        if (fs::exists(where)) shell("chmod -R u+rwx '" + where.string() + "'");
    }
};

// Many small files in many directories, and a few large ones, as the benchmark's trees
// hold them, from GNU tar's archive and from kofer's own.
TEST_F(Workers, TheBenchmarkTreesComeOutTheSame) {
    KT_REQUIRE_TOOL("tar");
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        int d = i % 100;
        std::string directory = "Src";
        for (int level = 0; level < d % 4; ++level) directory += "/Level" + std::to_string(level) + char('A' + d % 26);
        std::string name = directory + "/Module" + std::to_string(d) + "/File" + std::to_string(i) + (i % 2 ? ".C" : ".H");
        kt::make_file(path("src/" + name), kt::random_bytes(1024 + std::size_t(i * 7919 % 7168), unsigned(i)), 0644,
                      1700000000);
    }
    // Larger than a job holds, and large ones that a job does.
    for (int i = 0; i < 4; ++i)
        kt::make_file(path("src/Big/Large" + std::to_string(i)), kt::random_bytes(i < 2 ? 3 << 20 : 700 << 10, 99u + unsigned(i)),
                      0644, 1700000000);
    for (auto& e : fs::recursive_directory_iterator(path("src")))
        if (e.is_directory()) kt::set_mtime(e.path(), 1700000000);
    auto made = shell("tar --format=ustar -cf ../gnu.tar Src Big", {.cwd = path("src").string()});
    ASSERT_EQ(made.code, 0) << made.err;
    auto own = kofer({"-cf", "../own.tar", "Src", "Big"}, {.cwd = path("src").string()});
    ASSERT_EQ(own.code, 0) << own.err;
    for (const char* archive : {"gnu.tar", "own.tar"}) {
        SCOPED_TRACE(archive);
        fs::copy_file(path(archive), path("a.tar"), fs::copy_options::overwrite_existing);
        auto quiet = both_ways({"-xf"});
        EXPECT_EQ(quiet.err, block_line);
        EXPECT_TRUE(kt::same_tree(dir, path("src"), path("x"), ::geteuid() == 0, {"Src", "Big"}));
        auto verbose = both_ways({"-xvf"});
        EXPECT_EQ(verbose.code, 0);
        EXPECT_NE(verbose.out.find("Src/Module0/File0.H"), std::string::npos);
    }
}

// A file, and after it whatever takes its name or leads through it: each waits for the
// file to be written, and the run makes what a run on one thread makes.
TEST_F(Workers, WhatFollowsAFileWaitsForIt) {
    std::vector<Entry> entries;
    // Files enough that the workers are busy when the names come back.
    for (int i = 0; i < 300; ++i) entries.push_back({.name = "d/filler" + std::to_string(i), .data = std::string(3000, 'f')});
    entries.insert(entries.end(), {
        {.name = "d/linked", .data = "the file a hard link names", .mtime = 600000000},
        {.name = "d/hard", .type = '1', .linkname = "d/linked"},
        {.name = "e/target", .data = "a file linked to from another directory"},
        {.name = "f/from", .type = '1', .linkname = "e/target"},
        {.name = "d/victim", .data = "a file a hard link replaces"},
        {.name = "d/victim", .type = '1', .linkname = "e/target"},
        {.name = "d/replaced", .data = "a file a link replaces"},
        {.name = "d/replaced", .type = '2', .linkname = "linked"},
        {.name = "d/becomes", .data = "a file a directory replaces"},
        {.name = "d/becomes/", .type = '5', .mode = 0750},
        {.name = "d/becomes/inside", .data = "inside the new directory"},
        {.name = "d/twice", .data = "the first copy, longer than the second"},
        {.name = "d/twice", .data = "the second copy", .mode = 0600},
        {.name = "d/under", .data = "a file"},
        {.name = "d/under/beneath", .data = "beneath a file"},
        {.name = "g/h/i/file", .data = "its directories missing"},
        {.name = "g/h/i/second", .data = "in a directory made on the way"},
        {.name = "g/h/j/third", .data = "beside it"},
        {.name = "flat", .data = "a file of the extraction directory"},
        {.name = "flat/k/l", .data = "beneath a file, two levels down"},
        {.name = "top", .data = "a name of the extraction directory"},
        {.name = "top", .type = '1', .linkname = "d/twice"},
        {.name = "d/", .type = '5', .mode = 0711, .mtime = 700000000},
        {.name = "last", .type = '2', .linkname = "d/twice"},
    });
    write_file("a.tar", kt::archive_of(entries));
    auto r = both_ways({"-xf"});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Could not make file d/under/beneath: Not a directory\n" +
                         "kofer: Could not make file flat/k/l: Not a directory\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(in_x("d/hard"), "the file a hard link names");
    EXPECT_EQ(status_of("d/hard").st_ino, status_of("d/linked").st_ino);
    EXPECT_EQ(in_x("f/from"), "a file linked to from another directory");
    EXPECT_EQ(status_of("d/victim").st_ino, status_of("e/target").st_ino);
    EXPECT_EQ(status_of("e/target").st_nlink, 3u);
    EXPECT_TRUE(fs::is_symlink(path("x/d/replaced")));
    EXPECT_TRUE(fs::is_directory(path("x/d/becomes")));
    EXPECT_EQ(in_x("d/becomes/inside"), "inside the new directory");
    EXPECT_EQ(in_x("d/twice"), "the second copy");
    EXPECT_EQ(status_of("d/twice").st_mode & 07777, 0600u);
    EXPECT_EQ(status_of("top").st_ino, status_of("d/twice").st_ino);
    EXPECT_EQ(status_of("d").st_mtime, 700000000);
    EXPECT_EQ(in_x("g/h/j/third"), "beside it");
    // The directories made on the way are listed where one thread lists them.
    auto listed = both_ways({"-xvf"});
    EXPECT_NE(listed.out.find("g/h/i/file\n"), std::string::npos) << listed.out;
    // Under -k nothing that is there is replaced, and each copy after the first is told.
    auto keep = both_ways({"-xkf"});
    EXPECT_EQ(keep.code, 4);
    EXPECT_EQ(in_x("d/twice"), "the first copy, longer than the second");
    EXPECT_NE(keep.err.find("Could not make file d/twice: File exists"), std::string::npos) << keep.err;
}

// Each option that changes what is made, and what is there before: the same either way.
TEST_F(Workers, OptionsAndWhatIsThereComeOutTheSame) {
    std::vector<Entry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back({.name = "dir" + std::to_string(i % 4) + "/f" + std::to_string(i),
                           .data = "data " + std::to_string(i), .mode = i % 3 ? 0644u : 04755u,
                           .uid = 1234, .gid = 5678, .mtime = 500000000 + i});
    entries.push_back({.name = "dir0/", .type = '5', .mode = 0555});
    entries.push_back({.name = "link", .type = '2', .linkname = "dir1"});
    entries.push_back({.name = "link/through", .data = "through a link"});
    write_file("a.tar", kt::archive_of(entries));
    // What is there: older and newer files, a link in a file's place, a directory in another's.
    auto there = [](const fs::path& x) {
        kt::make_file(x / "dir1/f1", "older", 0644, 100);
        kt::make_file(x / "dir2/f2", "newer", 0644, 2000000000);
        fs::create_directory(x / "dir3");
        fs::create_symlink("../dir2/f2", x / "dir3/f3");
        fs::create_directory(x / "dir0");
        fs::create_directory(x / "dir0/f4");
    };
    for (const std::vector<std::string>& flags :
         std::vector<std::vector<std::string>>{{"-xf"}, {"-xvf"}, {"-xkf"}, {"-xvf", "--skip-old-files"},
                                               {"-xf", "--keep-newer-files"}, {"-xf", "--overwrite"}, {"-xmf"},
                                               {"-xpf"}, {"-xf", "--no-same-owner"}, {"-xf", "--numeric-owner"},
                                               {"-xf", "--strip-components=1"}, {"-xvf", "--transform=s/f/g/"},
                                               {"-xvDf"}, {"-xf", "--checkpoint=1", "--checkpoint-action=echo"},
                                               {"-xvf", "--checkpoint=3", "--checkpoint-action=dot"},
                                               {"-xf", "--totals"}}) {
        SCOPED_TRACE(flags.back());
        both_ways(flags, there);
        both_ways(flags);
    }
}

// Attributes, ACLs and capabilities set by the workers through each file's handle: what is
// refused, held back or malformed is said where and as a run on one thread says it.
TEST_F(Workers, AttributesComeOutTheSame) {
    auto pax = [](const std::string& records) { return Entry{.name = "PaxHeaders/x", .data = records, .type = 'x'}; };
    const std::string capability = std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0');
    std::vector<Entry> entries;
    for (int i = 0; i < 120; ++i) {
        std::string records = kt::pax_record("SCHILY.xattr.user.n", "value " + std::to_string(i));
        if (i % 7 == 0) records += kt::pax_record("SCHILY.xattr.trusted.t", "held back by default");
        if (i % 11 == 0) records += kt::pax_record("SCHILY.xattr.user.big", std::string(100000, 'v'));
        if (i % 13 == 0) records += kt::pax_record("SCHILY.acl.access", i % 26 ? "garbage" : "user::rw-,group::r--,other::r--");
        if (i % 17 == 0) records += kt::pax_record("SCHILY.xattr.security.capability", capability);
        entries.push_back(pax(records));
        entries.push_back({.name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i), .data = std::string(std::size_t(i) * 37, 'a')});
    }
    write_file("a.tar", kt::archive_of(entries));
    auto plain = both_ways({"--xattrs", "--acls", "-xf"});
    EXPECT_EQ(plain.code, 4);
    EXPECT_NE(plain.err.find("access ACL not set"), std::string::npos) << plain.err;
    auto every = both_ways({"--xattrs", "--xattrs-include=*", "--acls", "-xvf"});
    EXPECT_EQ(every.code, 4);
    EXPECT_NE(every.err.find("cannot set user.big"), std::string::npos) << every.err;
}

// A write the file system refuses (a file-size limit here) is told of the file it failed,
// in its place among the rest; from a pipe and from a compressed archive the same.
TEST_F(Workers, FailuresAndOtherArchivesComeOutTheSame) {
    std::vector<Entry> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({.name = "f" + std::to_string(i), .data = std::string(std::size_t(i) * 611, char('a' + i % 26))});
    entries.push_back({.name = "f7/", .type = '5'});
    write_file("a.tar", kt::archive_of(entries));
    auto limited = both_ways({"-xvf"}, {.limits = {{RLIMIT_FSIZE, 40000}}});
    EXPECT_EQ(limited.code, 4);
    EXPECT_NE(limited.err.find("Tried to write"), std::string::npos) << limited.err;
    auto piped = both_ways({"-xvf"}, {.input_file = path("a.tar").string()}, "-");
    EXPECT_EQ(piped.code, 0) << piped.err;
    auto gzip = kofer({"-czf", "a.tar.gz", "-C", "x", "."});
    ASSERT_EQ(gzip.code, 0) << gzip.err;
    fs::rename(path("a.tar.gz"), path("a.tar"));
    auto compressed = both_ways({"-xvzf"});
    EXPECT_EQ(compressed.code, 0) << compressed.err;
}

// An archive that ends inside a file's data leaves the part that came, as on one thread,
// and directories made so far get their times; a damaged stretch is passed the same.
TEST_F(Workers, ARunTheArchiveEndsComesOutTheSame) {
    std::vector<Entry> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({.name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i), .data = std::string(5000, 'x')});
    for (int i = 0; i < 5; ++i) entries.push_back({.name = "d" + std::to_string(i) + "/", .type = '5', .mode = 0555});
    std::string archive = kt::archive_of(entries);
    // Inside the data of the first file, of one among them, and of the last.
    for (std::size_t cut : {std::size_t(512 * 7 + 100), std::size_t(512 * 250), std::size_t(512 * 1095)}) {
        SCOPED_TRACE(cut);
        write_file("a.tar", archive.substr(0, cut / 512 * 512));
        auto r = both_ways({"-xvf"});
        EXPECT_EQ(r.code, 3);
    }
    std::string damaged = archive;
    damaged.replace(512 * 11, 512, std::string(512, 'z'));  // the second file's header
    write_file("a.tar", damaged);
    auto r = both_ways({"-xvf"});
    EXPECT_NE(r.err.find("Skipping to next file header"), std::string::npos) << r.err;
    open_up(path("x"));
}

// From a pipe whose writer is slow to give more, the files that came are written while the
// run waits for the rest, not once it comes.
TEST_F(Workers, FilesFromAPipeAreWrittenWhileItWaits) {
    std::string first;
    for (int i = 0; i < 40; ++i) first += kt::entry_records({.name = "d/f" + std::to_string(i), .data = std::string(100, 'f')});
    ASSERT_EQ(first.size(), 4u * 10240);
    write_file("first", first);
    write_file("rest", std::string(10240, '\0'));
    fs::create_directory(path("x"));
    std::string feed = "cat ../first; for i in $(seq 500); do [ \"$(stat -c %s d/f39 2>/dev/null)\" = 100 ] && "
                       "echo written > ../seen && break; sleep 0.01; done; cat ../rest";
    auto r = shell("(" + feed + ") | '" KOFER_BINARY "' -xf -", {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "4"}}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("seen")));
    EXPECT_EQ(read_file("x/d/f39"), std::string(100, 'f'));
}

// One thread where more would not be faster: an archive of a few files, a process given one
// core; with more files and cores the workers start.
TEST_F(Workers, NoThreadForAFewFilesOrOneCore) {
    KT_REQUIRE_TOOL("strace");
    KT_REQUIRE_TOOL("taskset");
    auto archive = [](int files) {
        std::vector<Entry> entries;
        for (int i = 0; i < files; ++i) entries.push_back({.name = "f" + std::to_string(i), .data = "data"});
        return kt::archive_of(entries);
    };
    write_file("few.tar", archive(10));
    write_file("many.tar", archive(300));
    // The threads the run starts, as strace sees them made.
    auto threads = [&](const std::string& prefix, const std::string& tar) {
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        // KOFER_THREADS empty: the run decides, as without it.
        auto r = shell(prefix + "strace -f -e trace=clone,clone3 -o ../calls.txt '" KOFER_BINARY "' -xf ../" + tar,
                       {.cwd = path("x").string(), .env = {{"KOFER_THREADS", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
        EXPECT_EQ(r.code, 0) << r.err;
        std::string calls = read_file("calls.txt");
        long made = 0;
        for (std::size_t at = 0; (at = calls.find("clone", at)) != std::string::npos; ++at) ++made;
        return made;
    };
    EXPECT_EQ(threads("", "few.tar"), 0);
    EXPECT_EQ(threads("taskset -c 0 ", "many.tar"), 0);
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 2) {
        EXPECT_GE(threads("", "many.tar"), 2);
    }
}

}  // namespace
