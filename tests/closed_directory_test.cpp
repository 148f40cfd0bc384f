// Directories whose archived bits close them to their owner, and directories named more
// than once: their bits are set only on the directory extraction found or made, never on
// what another user may have put at its name meanwhile; one renewal is remembered per
// directory; a directory that exists is what its entry asks for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

constexpr const char* block_line = "kofer: blocksize = 20\n";

// Two users who share a group: the one who extracts, and another who may write the shared
// directory too.
constexpr uid_t victim = 65534, intruder = 65532;
constexpr gid_t shared_group = 65531;

std::string as_victim(const std::string& command) {
    return "setpriv --reuid=" + std::to_string(victim) + " --regid=" + std::to_string(victim) +
           " --groups=" + std::to_string(shared_group) + " " + command;
}

std::string archive_of_repeats(const Entry& entry, int count) {
    std::string one = kt::header_record(entry), all;
    all.reserve(one.size() * std::size_t(count) + 1024);
    for (int i = 0; i < count; ++i) all += one;
    return kt::pad_to_blocks(all + std::string(1024, '\0'));
}

// Removes a directory that extraction made at the other user's name, with the files it
// made in it meanwhile.
void remove_made(const char* name) {
    if (::rmdir(name) == 0) return;
    int at = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (at < 0) return;
    char entry[16];
    for (int i = 0; i < 50; ++i) {
        std::snprintf(entry, sizeof entry, "g%d", i);
        ::unlinkat(at, entry, 0);
    }
    ::close(at);
    ::rmdir(name);
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return unsigned(st.st_mode & 07777);
}

// How the bits of a directory reached by an O_PATH handle are set: fchmodat2 on the
// handle (Linux 6.6), or, on a kernel that lacks it, chmod through /proc; the runs are
// made to take the second way by a filter that refuses fchmodat2 as such a kernel does.
enum class BitsCall { fchmodat2, fallback };
constexpr long fchmodat2_number = 452;  // the same on every architecture

class ClosedDirectory : public kt::TempDirTest, public ::testing::WithParamInterface<BitsCall> {
protected:
    kt::RunOptions with_calls(kt::RunOptions options) const {
        if (GetParam() == BitsCall::fallback) options.missing_calls = {fchmodat2_number};
        return options;
    }
};

// The other user swaps the directory being renewed, again and again, for a link to the
// extracting user's private file, with atomic exchanges. The private file keeps its mode
// whatever the run makes of the entries. Bounded: the run has 60 seconds, the other user
// as long as the run takes.
TEST_P(ClosedDirectory, ALinkSwappedInByAnotherUserNeverGetsTheBits) {
    KT_REQUIRE_OTHER_USERS();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path home = path("home"), shared = path("shared");
    fs::create_directory(home);
    write_file("home/private", "the victim's own");
    ASSERT_EQ(::chown(home.c_str(), victim, victim), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path("home/private").c_str(), victim, victim), 0);
    ASSERT_EQ(::chmod(path("home/private").c_str(), 0600), 0);
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, shared_group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    // A directory its owner may not read, named over and over: each entry renews its bits.
    // With files between the entries, beside it and in it, that the workers write meanwhile.
    write_file("a.tar", archive_of_repeats({.name = "d/", .type = '5', .mode = 0377}, 40000));
    std::string with_files;
    for (int i = 0; i < 8000; ++i)
        with_files += kt::header_record({.name = "d/", .type = '5', .mode = 0377}) +
                      kt::entry_records({.name = "f" + std::to_string(i % 50), .data = "beside"}) +
                      kt::entry_records({.name = "d/g" + std::to_string(i % 50), .data = "inside"});
    write_file("files.tar", kt::pad_to_blocks(with_files + std::string(1024, '\0')));

    for (const char* archive : {"a.tar", "files.tar"}) {
        SCOPED_TRACE(archive);
        kt::OtherUserLoop other(intruder, intruder, {shared_group}, shared, [] {
            ::symlink("../home/private", "s");
            if (::renameat2(AT_FDCWD, "s", AT_FDCWD, "d", RENAME_EXCHANGE) != 0) return 0L;
            ::renameat2(AT_FDCWD, "s", AT_FDCWD, "d", RENAME_EXCHANGE);
            // What extraction made while the link was at its name: gone, for a new link.
            struct stat st{};
            if (::lstat("s", &st) == 0 && S_ISDIR(st.st_mode)) remove_made("s");
            return 1L;
        });
        auto r = shell("umask 022; exec " + as_victim("timeout 60 '" + kt::kofer_for_other_users() + "' -xf ../" + archive),
                       with_calls({.cwd = shared.string(), .env = {{"KOFER_THREADS", "16"}}}));
        long made = other.stop();
        EXPECT_NE(r.code, 124) << "the run did not end in time";
        EXPECT_GT(made, 0) << "the other user never swapped the directory";
        EXPECT_EQ(mode_of(path("home/private")), 0600u) << "the private file's mode changed; runs that raced: " << made;
        EXPECT_EQ(read_file("home/private"), "the victim's own");
        // The tree is the victim's: open it for the test's removal.
        shell("chmod -R u+rwx shared");
    }
}

// A directory named again and again is remembered once; it gets the last entry's bits and
// time, and a directory that exists is no failure and no message. As a user
// the permission checks apply to.
TEST_P(ClosedDirectory, RepeatedEntriesAreOneRenewalAndTheLastBitsWin) {
    std::string runner = "'" KOFER_BINARY "'";
    if (::geteuid() == 0) {
        KT_REQUIRE_OTHER_USERS();
        runner = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + kt::kofer_for_other_users() + "'";
        fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    }
    fs::create_directory(path("x"));
    fs::permissions(path("x"), fs::perms::all);
    std::vector<Entry> entries;
    int files = 0;
    for (unsigned mode : {0555u, 0500u, 0755u, 0555u, 0511u}) {
        entries.push_back({.name = "d/", .type = '5', .mode = mode, .mtime = 600000000 + files});
        entries.push_back({.name = "d/f" + std::to_string(++files), .data = "in"});
    }
    entries.push_back({.name = "d/sub/", .type = '5', .mode = 0555});
    entries.push_back({.name = "d/sub/g", .data = "deeper"});
    // The parent named again after the directory inside it: innermost still first.
    entries.push_back({.name = "./d", .type = '5', .mode = 0555, .mtime = 700000000});
    entries.push_back({.name = "open/", .type = '5', .mode = 0555});
    entries.push_back({.name = "open/", .type = '5', .mode = 0750});
    write_file("a.tar", kt::archive_of(entries));
    auto r = shell("umask 022; " + runner + " -xf ../a.tar", with_calls({.cwd = path("x").string()}));
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(mode_of(path("x/d")), 0555u);
    struct stat st{};
    ASSERT_EQ(::stat(path("x/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 700000000);
    EXPECT_EQ(mode_of(path("x/d/sub")), 0555u);
    EXPECT_EQ(mode_of(path("x/open")), 0750u);
    EXPECT_EQ(read_file("x/d/sub/g"), "deeper");
    for (int i = 1; i <= files; ++i) EXPECT_EQ(read_file("x/d/f" + std::to_string(i)), "in") << i;
    shell("chmod -R u+rwx x");
}

// What has taken a closed directory's name by the end of the archive is not the directory
// made: it keeps its bits and the run says so. The archive comes through a pipe whose
// second block is written only once the swap is made.
TEST_P(ClosedDirectory, ANameTakenBeforeTheEndKeepsItsBits) {
    constexpr std::size_t data_size = 18 * 512;  // the first block: two headers and the data
    const std::string first = kt::header_record({.name = "c/", .type = '5', .mode = 0555}) +
                              kt::entry_records({.name = "c/f", .data = std::string(data_size, 'f')});
    ASSERT_EQ(first.size(), 10240u);
    write_file("first", first);
    write_file("rest", std::string(10240, '\0'));
    write_file("private", "outside");
    ::chmod(path("private").c_str(), 0600);
    for (const std::string swap : {"mkdir c && chmod 700 c", "ln -s ../private c"}) {
        fs::remove_all(path("x"));
        fs::create_directory(path("x"));
        std::string feed = "cat ../first; for i in $(seq 1000); do [ \"$(stat -c %s c/f 2>/dev/null)\" = " +
                           std::to_string(data_size) + " ] && break; sleep 0.01; done; mv c c.made && " + swap +
                           "; cat ../rest";
        auto r = shell("umask 022; (" + feed + ") | exec timeout 20 '" KOFER_BINARY "' -xf -",
                       with_calls({.cwd = path("x").string()}));
        EXPECT_EQ(r.err, std::string(block_line) +
                             "kofer: c: would be written outside the extraction directory, not extracted\n")
            << swap;
        EXPECT_EQ(r.code, 4) << swap;
        EXPECT_EQ(mode_of(path("x/c.made")), 0755u) << swap;  // made open for its owner, left so
        EXPECT_EQ(mode_of(path("private")), 0600u) << swap;
        if (fs::is_directory(fs::symlink_status(path("x/c")))) {
            EXPECT_EQ(mode_of(path("x/c")), 0700u) << swap;
        }
    }
}

// The filter does what a kernel without fchmodat2 does, and the bits are then set the
// other way: through /proc, for the O_PATH handle of a directory its owner may not read.
// The kernel is asked for the call once: what it lacks it lacks for the whole run.
TEST_P(ClosedDirectory, TheBitsAreSetTheWayTheKernelAllows) {
    KT_REQUIRE_TOOL("strace");
    fs::create_directory(path("x"));
    write_file("a.tar", kt::archive_of({{.name = "d/", .type = '5', .mode = 0755},
                                        {.name = "d/", .type = '5', .mode = 0311}, {.name = "d/f", .data = "f"},
                                        {.name = "e/", .type = '5', .mode = 0755},
                                        {.name = "e/", .type = '5', .mode = 0511}, {.name = "e/g", .data = "g"}}));
    kt::RunOptions options = with_calls({.cwd = path("x").string()});
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    auto r = shell("umask 022; strace -f -o ../calls.txt '" KOFER_BINARY "' -xf ../a.tar", options);
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(mode_of(path("x/d")), 0311u);
    EXPECT_EQ(mode_of(path("x/e")), 0511u);
    // strace names the call, or where it is too old to know it, its number (452).
    std::regex fchmodat2_call("(fchmodat2|syscall_0x1c4)\\([^\n]*= (-1 ENOSYS|0)");
    std::smatch call;
    std::string calls = read_file("calls.txt");
    ASSERT_TRUE(std::regex_search(calls, call, fchmodat2_call)) << calls;
    if (GetParam() == BitsCall::fallback) {
        EXPECT_EQ(call[2], "-1 ENOSYS") << calls;
        auto asked = std::distance(std::sregex_iterator(calls.begin(), calls.end(), fchmodat2_call), std::sregex_iterator());
        EXPECT_EQ(asked, 1) << calls;
        EXPECT_NE(calls.find("chmod(\"/proc/self/fd/"), std::string::npos) << calls;
    } else {
        EXPECT_EQ(call[2], "0") << calls;
        EXPECT_EQ(calls.find("/proc/self/fd/"), std::string::npos) << calls;
    }
    fs::permissions(path("x/d"), fs::perms::owner_all);
    fs::permissions(path("x/e"), fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosedDirectory, ::testing::Values(BitsCall::fchmodat2, BitsCall::fallback),
                         [](const auto& way) { return way.param == BitsCall::fchmodat2 ? "Fchmodat2" : "Fallback"; });

}  // namespace
