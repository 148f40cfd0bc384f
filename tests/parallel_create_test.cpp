// Creation with workers that look the entries up ahead of the walk and a thread that writes the
// archive behind it (KOFER_THREADS forces them on, from the first entry): the same archive byte
// for byte, the same standard output and standard error and the same exit code as on one
// thread, over the kinds of tree the benchmark times (scaled down), modern and hostile trees and
// a system backup, under the options that change what creation does. One thread, and no thread
// started, where that is the way. A file that changes while it is archived is said to have
// changed, with the workers as on one thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "create_support.h"
#include "harness.h"

// Run options are written with designated initializers; the members left out keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

// One thread, a pool of one worker, and a pool larger than the machine.
const std::vector<std::string> thread_counts{"0", "1", "16"};

struct Outcome {
    std::string archive, out, err;
    int code = -1;
};

// What one run shows, its --totals rate (a matter of time) left out.
std::string without_rates(const std::string& err) {
    static const std::regex rate(R"(\(([^,()]*), [^()]*/s\))");
    return std::regex_replace(err, rate, "($1)");
}

::testing::AssertionResult same_outcomes(const Outcome& one, const Outcome& other, const std::string& threads) {
    if (one.archive != other.archive) return ::testing::AssertionFailure() << "archives differ with " << threads;
    if (one.out != other.out)
        return ::testing::AssertionFailure() << "standard output with " << threads << ":\n" << other.out << "\non one thread:\n" << one.out;
    if (without_rates(one.err) != without_rates(other.err))
        return ::testing::AssertionFailure() << "standard error with " << threads << ":\n" << other.err << "\non one thread:\n" << one.err;
    if (one.code != other.code)
        return ::testing::AssertionFailure() << "exit code " << other.code << " with " << threads << ", " << one.code << " on one thread";
    return ::testing::AssertionSuccess();
}

// How a row runs kofer: creating a file, or standard output; appending to or updating a copy
// of an archive made first; removing what it archived from a copy of the tree.
enum class Kind { file, standard_output, append, update, remove };

struct Row {
    const char* label;
    std::vector<std::string> options;
    Kind kind = Kind::file;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        {"plain", {}},
        {"verbose", {"-v"}},
        {"totals", {"-v", "--totals"}},
        {"checkpoints", {"-b1", "--checkpoint=7", "--checkpoint-action=echo=%u"}},
        {"v7", {"--format=v7"}},
        {"gnu", {"--format=gnu"}},
        {"oldgnu", {"--format=oldgnu"}},
        {"pax", {"--format=pax"}},
        {"ustar", {"--format=ustar"}},
        {"sorted by name", {"--sort=name", "-v"}},
        {"sorted by inode", {"--sort=inode"}},
        {"unsorted", {"--sort=none", "-v"}},
        {"holes", {"-S"}},
        {"attributes", {"--xattrs", "--acls"}},
        {"followed", {"-h", "-v"}},
        {"excluded", {"--exclude=*.C", "--exclude-tag=.skipme", "--exclude-caches", "-v"}},
        {"transformed", {"--transform=s/[Ff]ile/F/", "--show-transformed-names", "-v"}},
        {"one file system", {"--one-file-system"}},
        {"newer", {"--newer-mtime=@1600000000", "-v"}},
        {"large blocks", {"-b", "256"}},
        {"numeric", {"--numeric-owner", "-o"}},
        {"reproducible", {"--format=pax", "--sort=name", "--mtime=2024-01-01T00:00Z", "--owner=0", "--group=0", "--numeric-owner",
                          "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime", "--mode=go-w,u+rw"}},
        {"clamped", {"--mtime=@1650000000", "--clamp-mtime", "--owner=nobody:1", "--group=daemon:2", "-v"}},
        {"gzip", {"-z"}},
        {"verified", {"-W"}},
        {"to standard output", {"-v"}, Kind::standard_output},
        {"appended", {"-v"}, Kind::append},
        {"updated", {"-v"}, Kind::update},
        {"removed", {"-v"}, Kind::remove},
    };
    return all;
}

// Every compressor, and one at a level: the compressed stream is cut into the same pieces
// whatever the threads that fill it.
const std::vector<Row>& compressed_rows() {
    static const std::vector<Row> all{
        {"gzip", {"-z", "-v"}},
        {"bzip2", {"-j"}},
        {"xz", {"-J"}},
        {"zstd", {"--zstd", "-v"}},
        {"zstd at a level", {"--zstd", "--options=compression-level=9"}},
        {"lzip", {"--lzip"}},
        {"lzma", {"--lzma"}},
        {"lzop", {"--lzop"}},
        {"lz4", {"--lz4"}},
        {"compress", {"-Z"}},
        {"compressed to standard output", {"--zstd", "-v"}, Kind::standard_output},
    };
    return all;
}

class ParallelCreate : public kt::TempDirTest {
protected:
    // kofer OPTIONS -cf ARCHIVE NAME (or as the row says) in `where`, with KOFER_THREADS set.
    Outcome create(const Row& row, const std::string& where, const std::string& name, const std::string& threads) {
        fs::path archive = path("out.tar");
        fs::remove(archive);
        fs::path tree = path(where);
        std::string letter = "-c";
        if (row.kind == Kind::append || row.kind == Kind::update) {
            letter = row.kind == Kind::append ? "-r" : "-u";
            fs::copy_file(path("base.tar"), archive);
        }
        if (row.kind == Kind::remove) {
            fs::remove_all(path("scratch"));
            EXPECT_EQ(shell("cp -a '" + tree.string() + "' scratch").code, 0);
            tree = path("scratch");
        }
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {letter + "f", row.kind == Kind::standard_output ? "-" : archive.string(), name});
        kt::RunResult r = kofer(args, {.cwd = tree.string(), .env = {{"KOFER_THREADS", threads}}});
        Outcome outcome{.archive = {}, .out = r.out, .err = r.err, .code = r.code};
        if (row.kind == Kind::standard_output) {
            outcome.archive = r.out;
            outcome.out.clear();
        } else if (fs::exists(archive)) {
            outcome.archive = read_file("out.tar");
        }
        // What --remove-files left is part of what the run did.
        if (row.kind == Kind::remove) outcome.out += shell("find . | LC_ALL=C sort", {.cwd = tree.string()}).out;
        return outcome;
    }

    // Every row over the tree `name` in the directory `where`: the same with each count of
    // threads as on one thread.
    void expect_same_everywhere(const std::string& where, const std::string& name, const std::vector<Row>& table = rows()) {
        // What -r and -u add to: an archive of one file that the tree also holds, older.
        write_file("old/" + name, "");
        EXPECT_EQ(kofer({"-cf", path("base.tar").string(), name}, {.cwd = path("old").string()}).code, 0);
        for (const Row& row : table) {
            Outcome one = create(row, where, name, "0");
            EXPECT_FALSE(one.archive.empty()) << name << ", " << row.label << ": " << one.err;
            for (const std::string& threads : thread_counts) {
                if (threads == "0") continue;
                EXPECT_TRUE(same_outcomes(one, create(row, where, name, threads), threads)) << name << ", " << row.label;
            }
        }
    }

    void file(const std::string& name, std::size_t size, unsigned mode = 0644, std::int64_t mtime = 1700000000) {
        kt::make_file(path(name), kt::random_bytes(size, unsigned(size) + 1), mode, mtime);
    }
    void directory(const std::string& name) { fs::create_directories(path(name)); }
    void symlink(const std::string& target, const std::string& name) { fs::create_symlink(target, path(name)); }
    void fifo(const std::string& name) { ASSERT_EQ(::mkfifo(path(name).c_str(), 0644), 0); }
    void socket_at(const std::string& name) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string where = path(name).string();
        ASSERT_LT(where.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, where.c_str(), where.size());
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
    // An attribute, and an ACL that grants user 1 reading, where the file system keeps them.
    void attributes(const std::string& name, int i) {
        std::string value = "value " + std::to_string(i);
        ::setxattr(path(name).c_str(), "user.kofer-test", value.data(), value.size(), 0);
        if (i % 3 != 0) return;
        EXPECT_EQ(shell("setfacl -m u:1:r '" + path(name).string() + "' 2>/dev/null || true").code, 0);
    }

    // The benchmark's small files, scaled down: nested mixed-case directories of files of 1
    // to 8 KiB, and a few large files.
    void bench_tree(const std::string& top) {
        for (int d = 0; d < 12; ++d) {
            std::string where = top + "/Src";
            for (int level = 0; level < d % 4; ++level) where += "/Level" + std::to_string(level) + char('A' + d);
            where += "/Module" + std::to_string(d);
            for (int i = 0; i < 60; ++i)
                file(where + "/File" + std::to_string(i) + (i % 2 ? ".C" : ".H"), 1024 + std::size_t(i * 7919 % 7168));
        }
        for (std::size_t size : {300000u, 1u << 20, 2u << 20, 3000001u}) file(top + "/Big/Large" + std::to_string(size) + ".BIN", size);
    }

    // One directory of many names, most of them empty files: its names are read ahead too.
    void flat_tree(const std::string& top) {
        directory(top);
        for (int i = 0; i < 2000; ++i) {
            std::string name = top + "/Empty" + std::to_string(i) + ".Dat";
            if (i % 97 == 0)
                file(name, std::size_t(i), 0644);
            else if (i % 89 == 0)
                file(name, 0, 0600);
            else
                file(name, 0);
        }
    }

    // What today's trees hold: sizes about every boundary of records, blocks and the read
    // ahead, holes, links of both kinds (a loop and one up the tree among them), a FIFO and a
    // socket, long and UTF-8 names, attributes, deep directories, tags, old and new times.
    void modern_tree(const std::string& top) {
        for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 10239u, 10240u, 10241u, 65536u, 262143u, 262144u, 262145u, 1048577u})
            file(top + "/Sizes/File" + std::to_string(size) + ".BIN", size);
        file(top + "/Sizes/Closed", 0, 0600);
        file(top + "/Sizes/Old.C", 100, 0644, 1500000000);
        int sparse = ::open(path(top + "/Holes.img").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(sparse, 0);
        ASSERT_EQ(::pwrite(sparse, "start", 5, 0), 5);
        ASSERT_EQ(::pwrite(sparse, "middle", 6, 3 << 20), 6);
        ASSERT_EQ(::ftruncate(sparse, 8 << 20), 0);
        ::close(sparse);
        file(top + "/Links/Target", 3000);
        fs::create_hard_link(path(top + "/Links/Target"), path(top + "/Links/Second"));
        fs::create_hard_link(path(top + "/Links/Target"), path(top + "/Links/Third"));
        file(top + "/Links/Empty", 0);
        fs::create_hard_link(path(top + "/Links/Empty"), path(top + "/Links/Empty2"));
        symlink("Target", top + "/Links/ToFile");
        symlink("../Sizes", top + "/Links/ToDirectory");
        symlink("nowhere", top + "/Links/Dangling");
        symlink("Loop2", top + "/Links/Loop1");
        symlink("Loop1", top + "/Links/Loop2");
        symlink("..", top + "/Links/Up");
        fifo(top + "/Fifo");
        socket_at(top + "/Socket");
        file(top + "/Long/" + std::string(150, 'n') + ".TXT", 200);
        std::string deep = top + "/Deep";
        for (int level = 0; level < 30; ++level) deep += "/Level" + std::to_string(level) + std::string(20, 'x');
        file(deep + "/File.TXT", 50);
        file(top + "/Names/\u00dcn\u00efc\u00f8d\u00e9-\u540d\u524d.txt", 77);
        for (int i = 0; i < 30; ++i) {
            file(top + "/Attributes/File" + std::to_string(i), std::size_t(i * 100));
            attributes(top + "/Attributes/File" + std::to_string(i), i);
        }
        directory(top + "/Empty/Directory");
        file(top + "/Cache/CACHEDIR.TAG", 0);
        write_file(top + "/Cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
        file(top + "/Cache/Held", 10);
        file(top + "/Tagged/.skipme", 0);
        file(top + "/Tagged/Held.C", 10);
    }

    // Names and kinds that a stranger may leave in a tree: control characters, a leading dash,
    // patterns, a FIFO named as a file, a file and a directory no one may read, a directory
    // linked to from inside itself, a name of 255 bytes.
    void hostile_tree(const std::string& top) {
        for (const char* name : {"new\nline", "tab\there", "escape\033[31m", "back\\slash", "-v", "--totals", "*?[x]",
                                 "quote'\"", "   ", "..."})
            file(top + "/Names/" + name, 64);
        fifo(top + "/Trap.TXT");
        file(top + "/Closed/Secret", 100, 0000);
        ::chmod(path(top + "/Closed").c_str(), 0000);
        symlink(".", top + "/Self");
        file(top + "/Names/" + std::string(255, 'z'), 10);
        file(top + "/Unreadable", 10, 0000);
    }
};

TEST_F(ParallelCreate, TheBenchmarksTreesGiveTheSameArchiveAndWords) {
    bench_tree("t");
    flat_tree("t/Flat");
    expect_same_everywhere("t", "Src");
    expect_same_everywhere("t", "Flat");
    expect_same_everywhere("t", "Big");
}

TEST_F(ParallelCreate, ModernAndHostileTreesGiveTheSameArchiveAndWords) {
    modern_tree("t/Modern");
    hostile_tree("t/Hostile");
    expect_same_everywhere("t", "Modern");
    expect_same_everywhere("t", "Hostile");
    ::chmod(path("t/Hostile/Closed").c_str(), 0755);
}

TEST_F(ParallelCreate, CompressedArchivesAreTheSameAsOnOneThread) {
    for (int i = 0; i < 300; ++i) file("t/Small/D" + std::to_string(i % 5) + "/File" + std::to_string(i), 1024 + std::size_t(i * 7919 % 7168));
    flat_tree("t/Small/Flat");
    expect_same_everywhere("t", "Small", compressed_rows());
}

// As another user, what may not be read is said, at its place among the other lines.
TEST_F(ParallelCreate, WhatAnotherUserMayNotReadIsSaidTheSame) {
    KT_REQUIRE_OTHER_USERS();
    fs::permissions(dir, fs::perms(0755));
    hostile_tree("t/Hostile");
    modern_tree("t/Modern");
    ASSERT_EQ(shell("chmod -R a+rX t/Modern && chmod 0755 t t/Hostile t/Hostile/Names").code, 0);
    const std::string kofer = kt::kofer_for_other_users();
    Outcome one;
    for (const std::string& threads : thread_counts) {
        fs::remove(path("other.tar"));
        kt::RunResult r = shell("cd t && exec env KOFER_THREADS=" + threads + " setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                                kofer + "' -cvf - Hostile Modern");
        Outcome outcome{.archive = r.out, .out = {}, .err = r.err, .code = r.code};
        if (threads == "0") {
            EXPECT_EQ(r.code, 4) << r.err;
            EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
            one = outcome;
        } else {
            EXPECT_TRUE(same_outcomes(one, outcome, threads));
        }
    }
    ::chmod(path("t/Hostile/Closed").c_str(), 0755);
}

// The tree of a system backup: set-id bits, devices and FIFOs, owners known and unknown.
TEST_F(ParallelCreate, TheSystemBackupTreeGivesTheSameArchiveAndWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root makes devices and gives files to others";
    KT_REQUIRE_TOOL("python3");
    write_file("tree.py", kt::system_tree_script);
    directory("t");
    auto made = shell("python3 -B tree.py t");
    ASSERT_EQ(made.code, 0) << made.err;
    expect_same_everywhere("t", "tree");
}

// ---- One thread where that is the way ----

class OneThread : public kt::TempDirTest {
protected:
    // The threads a run of kofer starts, as strace sees them.
    long threads_started(const std::string& line, const std::map<std::string, std::string>& env = {}) {
        kt::RunOptions opts{.env = env};
        opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
        if (!opts.env.contains("KOFER_THREADS")) opts.env["KOFER_THREADS"] = "";
        auto r = shell("strace -f -qq -e trace=clone,clone3 -o calls.txt " + line, opts);
        EXPECT_EQ(r.code, 0) << r.err;
        // (A program it runs is started by a clone too, one without CLONE_THREAD.)
        std::istringstream calls(read_file("calls.txt"));
        long threads = 0;
        for (std::string call; std::getline(calls, call);) threads += call.find("CLONE_THREAD") != std::string::npos;
        return threads;
    }
};

TEST_F(OneThread, SmallArchivesOneCoreDevicesAndChunksStartNoThread) {
    KT_REQUIRE_TOOL("strace");
    KT_REQUIRE_TOOL("taskset");
    for (int i = 0; i < 10; ++i) write_file("few/f" + std::to_string(i), "x");
    for (int i = 0; i < 600; ++i) write_file("many/d" + std::to_string(i % 6) + "/f" + std::to_string(i), "x");
    const std::string binary = "'" KOFER_BINARY "'";
    EXPECT_EQ(threads_started(binary + " -cf a.tar few"), 0) << "a few entries";
    EXPECT_EQ(threads_started("taskset -c 0 " + binary + " -cf a.tar many"), 0) << "one core";
    EXPECT_EQ(threads_started(binary + " -cf /dev/null many"), 0) << "a device";
    EXPECT_EQ(threads_started(binary + " -cf a.tar many", {{"KOFER_THREADS", "0"}}), 0) << "KOFER_THREADS=0";
    // A chunked archive: each chunk is handed on before the files after it are read.
    fs::create_directory(path("bin"));
    write_file("bin/handoff", "#!/bin/sh\nrm -f \"$1\"\n");
    fs::permissions(path("bin/handoff"), fs::perms(0755));
    EXPECT_EQ(threads_started(binary + " -cXf c.tar many", {{"PATH", path("bin").string() + ":" + std::getenv("PATH")}}), 0)
        << "-X";
    if (shell("nproc").out != "1\n") {
        EXPECT_GT(threads_started(binary + " -cf a.tar many"), 0) << "many entries";
    }
    EXPECT_GT(threads_started("taskset -c 0 " + binary + " -cf a.tar few", {{"KOFER_THREADS", "2"}}), 0) << "forced";
}

// ---- A file that changes while it is archived ----

// kofer -cf - d, its archive read from a pipe the test drains a little at a time: d holds two
// files of 4 MiB, more than kofer's blocks in flight, so that kofer waits on the pipe inside the
// data of the one the directory gives first while the other is open (a worker opened it ahead,
// or the walk reached it on one thread), and the test changes the other then.
class ChangedWhileRead : public kt::TempDirTest {
protected:
    struct Run {
        Outcome outcome;
        std::string changed;  // the name of the file changed
    };
    Run run(const std::string& threads, const std::string& change) {
        fs::remove_all(path("d"));
        write_file("d/one", std::string(4 << 20, '1'));
        write_file("d/two", std::string(4 << 20, '2'));
        int from_kofer = -1;
        pid_t pid = kt::start_kofer_piped({"-cf", "-", "d"}, dir, path("err"), threads, from_kofer);
        Run result;
        std::string& archive = result.outcome.archive;
        // Drained a KiB at a time until the second file is open in kofer, then changed.
        for (bool changed = false;;) {
            if (result.changed.empty() && archive.size() >= 1024) {
                std::string first = archive.substr(512, 100).c_str();  // the header after d/'s own
                result.changed = first == "d/one" ? "two" : "one";
            }
            if (!changed && !result.changed.empty() && is_open(pid, path("d/" + result.changed))) {
                EXPECT_EQ(shell("cd d && " + change + " " + result.changed).code, 0);
                changed = true;
            }
            char buffer[65536];
            ssize_t n = ::read(from_kofer, buffer, changed ? sizeof buffer : 1024);
            if (n <= 0) break;
            archive.append(buffer, std::size_t(n));
        }
        ::close(from_kofer);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        result.outcome.err = read_file("err");
        result.outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
    static bool is_open(pid_t pid, const fs::path& file) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
            if (fs::read_symlink(entry.path(), error) == file) return true;
        return false;
    }
};

TEST_F(ChangedWhileRead, AFileThatShrinksOrGrowsIsSaidToWithWorkersAsOnOneThread) {
    struct Change {
        const char* command;
        const char* said;
        std::size_t kept;  // bytes of the file's data in the archive, zeros after them
    } changes[] = {
        {"truncate -s 1M", "file shrunk by 3145728 bytes, padding with zeros.", 1 << 20},
        {"echo more >>", "file changed as we read it", 4 << 20},
    };
    for (const Change& change : changes)
        for (const std::string& threads : thread_counts) {
            Run r = run(threads, change.command);
            const Outcome& o = r.outcome;
            EXPECT_EQ(o.err, "kofer: d/" + r.changed + ": " + change.said + "\n") << change.command << ", " << threads;
            EXPECT_EQ(o.code, 4) << change.command << ", " << threads;
            auto members = kt::members_of(o.archive);
            ASSERT_EQ(members.size(), 3u) << threads;
            EXPECT_EQ(members[2].name, "d/" + r.changed);
            EXPECT_EQ(members[2].size, 4 << 20);
            char kept = r.changed == "one" ? '1' : '2';
            EXPECT_TRUE(members[2].data == std::string(change.kept, kept) + std::string((4 << 20) - change.kept, '\0'))
                << change.command << ", " << threads;
        }
}

}  // namespace
