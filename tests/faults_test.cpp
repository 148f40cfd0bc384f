// Faults of the machine made real: a file system that fills up under extraction, an
// archive device that takes nothing, archives whose reads fail, and a directory that
// goes away while it is being archived.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "create_support.h"
#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* block_line = "kofer: blocksize = 20\n";

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 7 + i / 4096) & 0xFF);
    return s;
}

// Extraction into a tmpfs of 64 KiB mounted on x inside the test's directory.
class FullDisk : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("x"));
        if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small tmpfs to fill";
        if (::mount("tmpfs", path("x").c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override {
        if (mounted && ::umount(path("x").c_str()) != 0) ::umount2(path("x").c_str(), MNT_DETACH);
        TempDirTest::TearDown();
    }
    bool mounted = false;
};

TEST_F(FullDisk, WritesStopAtTheFullFileSystemAndReadingGoesOn) {
    struct statvfs free_space{};
    ASSERT_EQ(::statvfs(path("x").c_str(), &free_space), 0);
    const std::size_t room = std::size_t(free_space.f_bavail) * free_space.f_frsize;
    const std::string big = pattern(200000);
    ASSERT_GT(big.size(), room);
    write_file("a.tar", kt::archive_of({{.name = "big", .data = big},
                                        {.name = "dir/", .type = '5'},
                                        {.name = "after", .data = "ok"}}));

    // Each write takes what the block still holds: the first one the 19 records after
    // the header, then whole blocks. The one that meets the end of the room is short,
    // or fails when the room ended exactly with the write before.
    std::size_t written = 0, chunk = 19 * 512;
    while (written + chunk <= room) {
        written += chunk;
        chunk = std::min<std::size_t>(10240, big.size() - written);
    }
    std::string short_write = written == room
        ? "could only write -1:\nbig: No space left on device\n"
        : "could only write " + std::to_string(room - written) + ":\nbig: No space left on device\n";
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Tried to write " + std::to_string(chunk) + " bytes to file, " +
                         short_write +
                         "kofer: Tried to write 2 bytes to file, could only write -1:\n"
                         "after: No space left on device\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read_file("x/big"), big.substr(0, room));
    EXPECT_TRUE(fs::is_directory(path("x/dir")));
    EXPECT_EQ(read_file("x/after"), "");
}

TEST_F(FullDisk, ArchiveWrittenToAFullFileSystemEndsTheRun) {
    struct statvfs free_space{};
    ASSERT_EQ(::statvfs(path("x").c_str(), &free_space), 0);
    const std::size_t room = std::size_t(free_space.f_bavail) * free_space.f_frsize;
    write_file("big", pattern(200000));
    auto r = kofer({"-cf", "x/out.tar", "big"});
    // Whole blocks until the room ends: the block that meets the end is written in part,
    // or not at all when the room ended with the block before.
    std::string expected = room % 10240 == 0
        ? "x/out.tar: No space left on device\n"
        : "kofer: x/out.tar: write failed, short " + std::to_string(10240 - room % 10240) + " bytes\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(fs::file_size(path("x/out.tar")), room);
}

class Faults : public kt::TempDirTest {};

TEST_F(Faults, ArchiveOnADeviceThatIsFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    write_file("f", "data");
    auto named = kofer({"-cvf", "/dev/full", "f"});
    EXPECT_EQ(named.out, "f\n");
    EXPECT_EQ(named.err, "/dev/full: No space left on device\n");
    EXPECT_EQ(named.code, 3);
    auto standard = shell("exec '" KOFER_BINARY "' -cf - f >/dev/full");
    EXPECT_EQ(standard.err, "-: No space left on device\n");
    EXPECT_EQ(standard.code, 3);
}

// An archive of "." made in its own directory holds an entry of its own name. Extracted
// there, that entry must not empty the archive that is being read: the rest of it
// would be lost, and the archive with it.
TEST_F(Faults, ArchiveThatHoldsItsOwnNameIsNotRewritten) {
    const std::string one = pattern(50000), two = pattern(30000).substr(7);
    write_file("d/one", one);
    write_file("d/two", two);
    // Creation leaves the archive's own file out, so the entry named like the archive is
    // another file's, archived from outside and then put in that file's place.
    write_file("d/backup.tar", "stands in for the archive");
    kofer({"-cf", "../made.tar", "."}, {.cwd = path("d").string()});
    fs::rename(path("made.tar"), path("d/backup.tar"));
    const std::string archive = read_file("d/backup.tar");
    auto names = kt::member_names(kt::members_of(archive));
    ASSERT_NE(std::find(names.begin(), names.end(), "backup.tar"), names.end());
    fs::remove(path("d/one"));
    fs::remove(path("d/two"));
    for (const char* command : {"-xf backup.tar", "-xf - <backup.tar"}) {
        auto r = shell(std::string("exec '" KOFER_BINARY "' ") + command, {.cwd = path("d").string()});
        // The entry "./" is the extraction directory, left as it is.
        EXPECT_EQ(r.err, "kofer: blocksize = 20\n"
                         "kofer: Could not make file backup.tar: Device or resource busy\n")
            << command;
        EXPECT_EQ(r.code, 4) << command;
        EXPECT_TRUE(read_file("d/backup.tar") == archive) << command;
        EXPECT_TRUE(read_file("d/one") == one) << command;
        EXPECT_TRUE(read_file("d/two") == two) << command;
    }
}

// Reads of the archive that fail at its first block end the run.
TEST_F(Faults, ArchivesWhoseFirstReadFails) {
    fs::create_directory(path("d"));
    write_file("f", "data");
    struct Row {
        std::vector<std::string> args;
        const char* err;
    };
    const Row rows[] = {
        {{"-xf", "d"}, "kofer: Read error on d: Is a directory\n"},
        // Address 0 is never mapped: the read of the process's own memory there fails.
        {{"-tvf", "/proc/self/mem"}, "kofer: Read error on /proc/self/mem: Input/output error\n"},
        {{"-cf", "d", "f"}, "d: Is a directory\n"},
    };
    for (const Row& row : rows) {
        auto r = kofer(row.args);
        EXPECT_EQ(r.out, "") << row.args[0] << " " << row.args[1];
        EXPECT_EQ(r.err, row.err) << row.args[0] << " " << row.args[1];
        EXPECT_EQ(r.code, 3) << row.args[0] << " " << row.args[1];
    }
    EXPECT_TRUE(fs::is_directory(path("d")));
}

// kofer -cf - d, its standard output a pipe of one page that the test reads. Once the
// first bytes have come, kofer is writing its first block, inside the data of the first
// file of d: the directory has been read, and the pipe holds kofer back until the test
// reads on.
class RemovedWhileArchived : public kt::TempDirTest {
protected:
    // kofer -cf - d, with KOFER_THREADS set to `threads`.
    pid_t start(int& from_kofer, const char* threads = "0") {
        int pipe_ends[2];
        EXPECT_EQ(::pipe(pipe_ends), 0);
        ::fcntl(pipe_ends[0], F_SETPIPE_SZ, 4096);  // at worst the usual 64 KiB
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string binary = KOFER_BINARY;
        std::vector<std::string> args{"kofer", "-cf", "-", "d"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment{std::string("KOFER_THREADS=") + threads};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("KOFER_THREADS=")) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        from_kofer = pipe_ends[0];
        return pid;
    }
    static std::string read_some(int handle, std::size_t count) {
        std::string bytes;
        char buffer[65536];
        while (bytes.size() < count) {
            ssize_t n = ::read(handle, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0) break;
            bytes.append(buffer, std::size_t(n));
        }
        return bytes;
    }
};

TEST_F(RemovedWhileArchived, EntriesNotYetReachedAreReportedAndTheArchiveStaysWhole) {
    // Two files of 1 MiB: whichever the directory gives first, kofer is still inside its
    // data when the test has read the first records. (On one thread, which looks each name
    // up as it reaches it.)
    const std::string data = pattern(1 << 20);
    write_file("d/one", data);
    write_file("d/two", data);
    int from_kofer = -1;
    pid_t pid = start(from_kofer);
    std::string archive = read_some(from_kofer, 4096);
    ASSERT_EQ(archive.size(), 4096u);
    std::string first = archive.substr(512, 100).c_str();  // the header after d/'s own
    ASSERT_TRUE(first == "d/one" || first == "d/two") << first;
    fs::remove_all(path("d"));
    archive += read_some(from_kofer, std::size_t(-1));
    ::close(from_kofer);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));

    std::string other = first == "d/one" ? "d/two" : "d/one";
    EXPECT_EQ(read_file("err"), other + ": No such file or directory\n");
    EXPECT_EQ(WEXITSTATUS(status), 4);
    auto members = kt::members_of(archive);
    ASSERT_EQ(kt::member_names(members), (std::vector<std::string>{"d/", first}));
    EXPECT_TRUE(members[1].data == data);
}

// With workers looking the entries up ahead of the walk, the second file may have been opened
// before the removal: then it is archived whole, as it was when it was opened; else it is
// reported as above. The archive is whole either way, and what it lacks is said.
TEST_F(RemovedWhileArchived, WithWorkersEachEntryIsWholeOrReported) {
    const std::string data = pattern(1 << 20);
    write_file("d/one", data);
    write_file("d/two", data);
    int from_kofer = -1;
    pid_t pid = start(from_kofer, "8");
    std::string archive = read_some(from_kofer, 4096);
    ASSERT_EQ(archive.size(), 4096u);
    std::string first = archive.substr(512, 100).c_str();
    ASSERT_TRUE(first == "d/one" || first == "d/two") << first;
    fs::remove_all(path("d"));
    archive += read_some(from_kofer, std::size_t(-1));
    ::close(from_kofer);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    std::string other = first == "d/one" ? "d/two" : "d/one";
    auto members = kt::members_of(archive);
    if (members.size() == 3) {
        EXPECT_EQ(read_file("err"), "");
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(members[2].name, other);
        EXPECT_TRUE(members[2].data == data);
    } else {
        EXPECT_EQ(read_file("err"), other + ": No such file or directory\n");
        EXPECT_EQ(WEXITSTATUS(status), 4);
        ASSERT_EQ(kt::member_names(members), (std::vector<std::string>{"d/", first}));
    }
    EXPECT_TRUE(members[1].data == data);
}

}  // namespace
