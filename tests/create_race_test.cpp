// Creation while names change under it: a file or directory is archived only as the object
// its status describes, never through a symbolic link or a FIFO another user puts at its
// name meanwhile ("NAME: file changed as we read it"), and a file that grows while it is
// read is said to have changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "create_support.h"
#include "harness.h"

// Run options are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

constexpr const char* secret = "root's own secret, mode 0600";
constexpr int pairs = 6;  // of names the other user swaps, of each kind

class CreateRace : public kt::TempDirTest {
protected:
    // Root's private directory, with the secret in it.
    void make_private() const {
        fs::create_directory(path("private"));
        write_file("private/secret", secret);
        ::chmod(path("private/secret").c_str(), 0600);
        ::chmod(path("private").c_str(), 0700);
    }
    // Nothing of root's private directory reached the archive: neither the secret's bytes
    // nor an entry of the directory under another name.
    void expect_nothing_private(const std::string& archive, const std::string& what) const {
        EXPECT_EQ(archive.find(secret), std::string::npos) << what << ": the secret is in the archive";
        for (const kt::Member& m : kt::members_of(archive))
            EXPECT_FALSE(m.name.ends_with("/secret")) << what << ": " << m.name << " came from the private directory";
    }
};

// Another user swaps, with atomic exchanges again and again, names of its own directory:
// a file with a symbolic link to root's secret, a directory with one to root's private
// directory, a file with a FIFO. Root archives the tree over and over. No archive holds
// the secret or an entry of the private directory, and no run waits on the FIFO: on one
// thread, and with workers looking the entries up ahead of the walk. Bounded: a fixed count of
// runs, each given 20 seconds; the other user swaps as long as they take.
TEST_F(CreateRace, NamesAnotherUserSwapsNeverLeadToRootsFilesOrHang) {
    KT_REQUIRE_OTHER_USERS();
    constexpr uid_t intruder = 65532;
    constexpr int runs = 150;
    fs::permissions(dir, fs::perms(0755));
    make_private();
    const fs::path own = path("T/u");
    fs::create_directories(own);
    for (int i = 0; i < pairs; ++i) {
        const std::string n = std::to_string(i);
        write_file("T/u/f" + n, "the other user's own\n");
        fs::create_symlink(path("private/secret"), own / ("l" + n));
        fs::create_directory(own / ("d" + n));
        write_file("T/u/d" + n + "/x", "");
        fs::create_symlink(path("private"), own / ("ld" + n));
        write_file("T/u/q" + n, "the other user's own\n");
        ASSERT_EQ(::mkfifo((own / ("p" + n)).c_str(), 0644), 0);
    }
    ASSERT_EQ(shell("chown -hR " + std::to_string(intruder) + ":" + std::to_string(intruder) + " T/u").code, 0);

    kt::OtherUserLoop other(intruder, intruder, {}, own, [] {
        long made = 0;
        for (int i = 0; i < pairs; ++i) {
            const std::string n = std::to_string(i);
            for (auto [a, b] : {std::pair{"f", "l"}, {"d", "ld"}, {"q", "p"}})
                made += ::renameat2(AT_FDCWD, (a + n).c_str(), AT_FDCWD, (b + n).c_str(), RENAME_EXCHANGE) == 0;
        }
        return made;
    });
    int run = 0, hung = 0, leaked = 0;
    for (; run < runs && hung == 0 && leaked == 0; ++run) {
        fs::remove(path("b.tar"));
        const char* threads = run % 2 == 0 ? "0" : "8";
        auto r = shell(std::string("exec env KOFER_THREADS=") + threads + " timeout 20 '" KOFER_BINARY "' -cf b.tar T");
        if (r.code == 124) ++hung;
        EXPECT_TRUE(r.code == 0 || r.code == 4) << r.err;
        // What took a name is said so, and nothing else is.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.ends_with(": file changed as we read it")) << line;
        std::string archive = read_file("b.tar");
        const std::string what = "run " + std::to_string(run);
        expect_nothing_private(archive, what);
        if (archive.find(secret) != std::string::npos) ++leaked;
    }
    long made = other.stop();
    EXPECT_GT(made, 0) << "the other user never swapped a name";
    EXPECT_EQ(hung, 0) << "a run waited on the FIFO, of " << run;
    EXPECT_EQ(leaked, 0) << "runs that held the secret, of " << run;
}

// The archive written in chunks of 22 blocks of one record (-X -b 1), each chunk handed to a
// transfer program that keeps it: after the first chunk it runs `change`, a shell command,
// before kofer goes on. The 22nd record is the last of `first`'s data, so the change comes
// just before the next name's header is written: after that name's status was taken. (A
// chunked archive keeps to one thread, workers or not: the files after a chunk are looked up
// once it has been handed on.)
class ChangeBetween : public CreateRace {
protected:
    void SetUp() override {
        CreateRace::SetUp();
        write_file("first", std::string(21 * 512, 'p'));
        fs::create_directory(path("bin"));
        write_file("bin/handoff", "#!/bin/sh\ncat \"$1\" >> '" + path("whole.tar").string() +
                                      "'\n[ \"$2\" = N0000000 ] || exit 0\ncd '" + dir.string() + "' && eval \"$CHANGE\"\n");
        fs::permissions(path("bin/handoff"), fs::perms(0755));
    }
    // kofer -cXb 1 -f a.tar OPTIONS first NAME; the archive is whole.tar.
    kt::RunResult create(const std::string& change, const std::vector<std::string>& options, const std::string& name) const {
        fs::remove(path("whole.tar"));
        kt::RunOptions opts;
        opts.env["PATH"] = path("bin").string() + ":" + std::getenv("PATH");
        opts.env["CHANGE"] = change;
        std::vector<std::string> all{"-cXb", "1", "-f", "a.tar"};
        all.insert(all.end(), options.begin(), options.end());
        all.insert(all.end(), {"first", name});
        return kofer(all, opts);
    }
};

// A directory that another name takes between its status and its opening is not entered:
// neither through a symbolic link put there (with -h too, through a link whose target
// changes), nor when it is another directory. Its header, from the status, stands.
TEST_F(ChangeBetween, ADirectoryIsEnteredOnlyAsTheOneItsHeaderDescribes) {
    make_private();
    struct Row {
        const char* what;
        std::vector<std::string> options;
        std::string name;
        const char* change;
    } rows[] = {
        {"a link in its place", {}, "d", "mv d d.away && ln -s private d"},
        {"another directory in its place", {}, "d", "mv d d.away && mkdir d && cp private/secret d/"},
        {"-h, the link retargeted", {"-h"}, "l", "ln -sfn private l"},
    };
    for (const Row& row : rows) {
        for (const char* old : {"d", "d.away", "l"}) fs::remove_all(path(old));
        write_file("d/mine", "in the directory archived");
        fs::create_symlink("d", path("l"));
        auto r = create(row.change, row.options, row.name);
        EXPECT_EQ(r.err, "kofer: " + row.name + ": file changed as we read it\n") << row.what;
        EXPECT_EQ(r.code, 4) << row.what;
        std::string archive = read_file("whole.tar");
        expect_nothing_private(archive, row.what);
        EXPECT_EQ(kt::member_names(kt::members_of(archive)), (std::vector<std::string>{"first", row.name + "/"}))
            << row.what;
    }
}

// A name the user spells with a trailing '/' is entered through the symbolic link it leads
// through, as its status was taken: nothing changed.
TEST_F(CreateRace, ALinkNamedWithATrailingSlashIsEntered) {
    write_file("real/inside", "data");
    fs::create_symlink("real", path("l"));
    auto r = kofer({"-cf", "a.tar", "l/"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(kt::member_names(kt::members_of(read_file("a.tar"))), (std::vector<std::string>{"l/", "l/inside"}));
}

// A file that grows after its status was taken is archived to its header's size and said to
// have changed, as GNU tar says it, and counted: the archive does not hold what the file
// does. One that shrinks is padded with zeros and said so. Sizes that end inside a block,
// at its end (the byte past the end read on its own), and an empty file only its owner may
// read (opened, so looked at too).
TEST_F(ChangeBetween, AFileThatGrowsOrShrinksWhileArchivedIsReported) {
    struct Row {
        std::size_t size;
        unsigned mode;
        const char* change;
        std::size_t kept;  // bytes of the file's data in the archive, zeros after them
        std::string err;
    } rows[] = {
        {100, 0644, "echo more >> f", 100, "kofer: f: file changed as we read it\n"},
        {512, 0644, "echo more >> f", 512, "kofer: f: file changed as we read it\n"},
        {0, 0600, "echo more >> f", 0, "kofer: f: file changed as we read it\n"},
        {100, 0644, "truncate -s 40 f", 40, "kofer: f: file shrunk by 60 bytes, padding with zeros.\n"},
        {100, 0644, ":", 100, ""},
        {512, 0644, ":", 512, ""},
        {0, 0600, ":", 0, ""},
    };
    for (const Row& row : rows) {
        const std::string what = std::to_string(row.size) + " bytes, " + row.change;
        std::string data = kt::random_bytes(row.size, 7);
        write_file("f", data);
        ::chmod(path("f").c_str(), row.mode);
        auto r = create(row.change, {}, "f");
        EXPECT_EQ(r.err, row.err) << what;
        EXPECT_EQ(r.code, row.err.empty() ? 0 : 4) << what;
        auto members = kt::members_of(read_file("whole.tar"));
        ASSERT_EQ(members.size(), 2u) << what;
        EXPECT_EQ(members[1].size, std::int64_t(row.size)) << what;
        EXPECT_TRUE(members[1].data == data.substr(0, row.kept) + std::string(row.size - row.kept, '\0')) << what;
    }
}

}  // namespace
