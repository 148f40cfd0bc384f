// Faults of the machine made real: a file system that fills up under extraction, an
// archive device that takes nothing, archives whose reads fail, and a directory that
// goes away while it is being archived.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "create_support.h"
#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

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
    // On one thread: which write meets the end of the room depends on the order of the writes.
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "0"}}});
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Tried to write " + std::to_string(chunk) + " bytes to file, " +
                         short_write +
                         "kofer: Tried to write 2 bytes to file, could only write -1:\n"
                         "after: No space left on device\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read_file("x/big"), big.substr(0, room));
    EXPECT_TRUE(fs::is_directory(path("x/dir")));
    EXPECT_EQ(read_file("x/after"), "");
}

// Files written side by side share the room: whichever meets its end is told, counted, and
// keeps what was written of it; the files written in full are whole.
TEST_F(FullDisk, WritersThatFillTheFileSystemSayWhichFileFailed) {
    const std::string big = pattern(200000), second = pattern(30000).substr(5);
    write_file("a.tar", kt::archive_of({{.name = "big", .data = big},
                                        {.name = "dir/", .type = '5'},
                                        {.name = "second", .data = second},
                                        {.name = "after", .data = "ok"}}));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string(), .env = {{"KOFER_THREADS", "4"}}});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(path("x/dir")));
    for (const auto& [name, data] : {std::pair{"big", big}, {"second", second}, {"after", std::string("ok")}}) {
        std::string written = read_file(std::string("x/") + name);
        EXPECT_EQ(written, data.substr(0, written.size())) << name;
        if (written.size() < data.size()) {
            EXPECT_NE(r.err.find(std::string(name) + ": No space"), std::string::npos) << name;
        }
    }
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
        return kt::start_kofer_piped({"-cf", "-", "d"}, dir, path("err"), threads, from_kofer);
    }
    // Two files of `data` in d, d removed once kofer has written 4096 bytes of the archive:
    // the archive, the names of the file it gave first and of the other, and how kofer ended.
    struct Removal {
        std::string archive, first, other;
        int status = 0;
        bool exited = false;
    };
    Removal remove_while_archived(const std::string& data, const char* threads) {
        write_file("d/one", data);
        write_file("d/two", data);
        Removal r;
        int from_kofer = -1;
        pid_t pid = start(from_kofer, threads);
        r.archive = read_some(from_kofer, 4096);
        EXPECT_EQ(r.archive.size(), 4096u);
        r.first = r.archive.substr(512, 100).c_str();  // the header after d/'s own
        EXPECT_TRUE(r.first == "d/one" || r.first == "d/two") << r.first;
        r.other = r.first == "d/one" ? "d/two" : "d/one";
        fs::remove_all(path("d"));
        r.archive += read_some(from_kofer, std::size_t(-1));
        ::close(from_kofer);
        EXPECT_EQ(::waitpid(pid, &r.status, 0), pid);
        r.exited = WIFEXITED(r.status);
        return r;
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
    Removal r = remove_while_archived(data, "0");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(read_file("err"), r.other + ": No such file or directory\n");
    EXPECT_EQ(WEXITSTATUS(r.status), 4);
    auto members = kt::members_of(r.archive);
    ASSERT_EQ(kt::member_names(members), (std::vector<std::string>{"d/", r.first}));
    EXPECT_TRUE(members[1].data == data);
}

// With workers looking the entries up ahead of the walk, the second file may have been opened
// before the removal: then it is archived whole, as it was when it was opened; else it is
// reported as above. The archive is whole either way, and what it lacks is said.
TEST_F(RemovedWhileArchived, WithWorkersEachEntryIsWholeOrReported) {
    const std::string data = pattern(1 << 20);
    Removal r = remove_while_archived(data, "8");
    ASSERT_TRUE(r.exited);
    auto members = kt::members_of(r.archive);
    bool archived = members.size() == 3;
    EXPECT_EQ(read_file("err"), archived ? "" : r.other + ": No such file or directory\n");
    EXPECT_EQ(WEXITSTATUS(r.status), archived ? 0 : 4);
    std::vector<std::string> names{"d/", r.first};
    if (archived) names.push_back(r.other);
    ASSERT_EQ(kt::member_names(members), names);
    for (std::size_t i = 1; i < members.size(); ++i) EXPECT_TRUE(members[i].data == data) << members[i].name;
}

}  // namespace
