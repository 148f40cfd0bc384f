// What is already on disk never turns extraction against the user: a link, a hard link,
// a set-user-ID file, a FIFO, a socket or a device at an entry's name is replaced, never
// written through; a link on the way that leads out of the extraction directory refuses
// the entry, and so does one the archive itself makes; modes come from the archive and
// the mask; a failed cut-back of a kernel copy is a short write. Each row runs with the kernel resolving the names beneath the
// directory (openat2) and with the walk kofer falls back on where the kernel lacks it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

constexpr const char* block_line = "kofer: blocksize = 20\n";

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = char('a' + (i * 7 + i / 511) % 26);
    return data;
}

// One hostile or faulty case. `disk` lines make what is there before the run, with paths
// relative to the test directory (x is where kofer runs, outside is beside it; '@'
// stands for the absolute path of outside):
//   file PATH MODE CONTENT | dir PATH MODE | link PATH TARGET | hard PATH EXISTING
//   fifo PATH | socket PATH | device PATH (a character device, as /dev/null)
// Afterwards x holds exactly `inside` (see tree_of), and nothing beside x (outside, the
// archive, the sentinel) differs in any byte, mode, link or time.
struct SafetyRow {
    std::string label;
    std::vector<std::string> disk;
    std::vector<Entry> archive;
    std::string flags = "-xf";
    std::string mask = "022";
    std::string err;  // after the blocksize line
    int code = 0;
    std::vector<std::string> inside;
    std::string limit = "";   // a file-size limit in 512-byte blocks (ulimit -f)
    std::string inject = "";  // a system call made to fail, as strace's inject= takes it
    bool needs_root = false;
};

const std::string outside_text = "outside: never to change";

std::vector<SafetyRow> safety_rows() {
    const Entry after{.name = "after", .data = "ok"};
    const std::string target = "file outside/target 0644 " + outside_text;
    const std::string big = pattern(9728 + 2 * 10240 + 100);
    return {
        // Existing objects at a file's name: each is removed, a new file made.
        {"LinksAtAFileName",
         {target, "file x/mine 0644 mine", "link x/in mine", "link x/out ../outside/target",
          "link x/abs @/target", "link x/dangling ../outside/missing", "link x/loop loop"},
         {{.name = "in", .data = "1"}, {.name = "out", .data = "2"}, {.name = "abs", .data = "3"},
          {.name = "dangling", .data = "4"}, {.name = "loop", .data = "5"}},
         "-xf", "022", "", 0,
         {"abs 644 3", "dangling 644 4", "in 644 1", "loop 644 5", "mine 644 mine", "out 644 2"}},
        {"HardLinkToAnOutsideFile",
         {target, "hard x/shared outside/target"},
         {{.name = "shared", .data = "new"}},
         "-xf", "022", "", 0, {"shared 644 new"}},
        {"SetUserIdFile",
         {"file x/suid 4755 old", "file x/sgid 2775 old"},
         {{.name = "suid", .data = "new"}, {.name = "sgid", .data = "new", .mode = 0600}},
         "-xpf", "022", "", 0, {"sgid 600 new", "suid 644 new"}},
        {"FifoAndSocket",
         {"fifo x/fifo", "socket x/socket"},
         {{.name = "fifo", .data = "f"}, {.name = "socket", .data = "s"}},
         "-xf", "022", "", 0, {"fifo 644 f", "socket 644 s"}},
        {"DeviceNode",
         {"device x/null"},
         {{.name = "null", .data = std::string(600, 'n')}},
         "-xf", "022", "", 0, {"null 644 (600 bytes)"}, "", "", true},
        {"TheArchiveUnderAnotherName",
         // A second name of the archive is still the archive; a link to it is only a link.
         {"hard x/again a.tar", "link x/pointer ../a.tar"},
         {{.name = "again", .data = "a"}, {.name = "pointer", .data = "p"}, after},
         "-xf", "022", "kofer: Could not make file again: Device or resource busy\n", 4,
         {"after 644 ok", "again 644 (ARCHIVE)", "pointer 644 p"}},
        // Links as parents: followed while they stay inside, refused when they lead out.
        {"LinksAsParents",
         {target, "dir x/real 0755", "link x/in real", "link x/out ../outside", "link x/abs @",
          "link x/around ../x/real", "link x/dangling missing", "link x/dangling_out ../outside/missing"},
         {{.name = "in/f", .data = "inside"}, {.name = "in/new/g", .data = "made"},
          {.name = "out/f", .data = "x"}, {.name = "out/sub/", .type = '5', .mode = 0755},
          {.name = "abs/f", .data = "x"},
          {.name = "around/f", .data = "x"}, {.name = "dangling/f", .data = "x"},
          {.name = "dangling_out/f", .data = "x"}, after},
         "-xf", "022",
         "kofer: out/f: would be written outside the extraction directory, not extracted\n"
         "kofer: out/sub: would be written outside the extraction directory, not extracted\n"
         "kofer: abs/f: would be written outside the extraction directory, not extracted\n"
         "kofer: around/f: would be written outside the extraction directory, not extracted\n"
         "kofer: Could not make file dangling/f: No such file or directory\n"
         "kofer: dangling_out/f: would be written outside the extraction directory, not extracted\n",
         4,
         {"abs -> @", "after 644 ok", "around -> ../x/real", "dangling -> missing",
          "dangling_out -> ../outside/missing", "in -> real", "out -> ../outside", "real/ 755",
          "real/f 644 inside", "real/new/ 755", "real/new/g 644 made"}},
        {"LinksUpFromBelowTheLastDirectory",
         // Names below the directory of the name before are resolved from it (a doubled
         // slash between them too); a link there that climbs above it is followed from the
         // top, and still refused when it leads out.
         {target, "dir x/a/b 0755", "dir x/c 0755", "link x/a/b/up ../../c", "link x/a/b/out ../../../outside"},
         {{.name = "a/e", .data = "5"}, {.name = "a//b/k", .data = "4"},
          {.name = "a/b/f", .data = "1"}, {.name = "a/b/up/g", .data = "2"}, {.name = "a/b/out/h", .data = "x"},
          {.name = "a/b/up/deeper/i", .data = "3"}, after},
         "-xf", "022", "kofer: a/b/out/h: would be written outside the extraction directory, not extracted\n", 4,
         {"a/ 755", "a/b/ 755", "a/b/f 644 1", "a/b/k 644 4", "a/b/out -> ../../../outside", "a/b/up -> ../../c",
          "a/e 644 5", "after 644 ok", "c/ 755", "c/deeper/ 755", "c/deeper/i 644 3", "c/g 644 2"}},
        {"ALinkReplacedOnTheWayToTheLastDirectory",
         // The directory of the names before is kept, but a link replaced on the way to it
         // leads elsewhere, however the names spell the way: `x/l` is `l` here. The names
         // after it go where the link now leads (outside: refused). The same where the link
         // replaced lies in the kept directory itself.
         {target},
         {{.name = "s1/", .type = '5', .mode = 0755}, {.name = "s2/", .type = '5', .mode = 0755},
          {.name = "x", .type = '2', .linkname = "."}, {.name = "l", .type = '2', .linkname = "s1"},
          {.name = "x/l/f1", .data = "1"}, {.name = "l", .type = '2', .linkname = "s2"},
          {.name = "x/l/f2", .data = "2"}, {.name = "l", .type = '2', .linkname = "../outside"},
          {.name = "x/l/f3", .data = "3"},
          {.name = "s3/", .type = '5', .mode = 0755}, {.name = "s3/m", .type = '2', .linkname = "."},
          {.name = "m", .type = '2', .linkname = "s3"}, {.name = "m/m/g1", .data = "g1"},
          {.name = "m/m/m", .data = "m"}, {.name = "m/m/g2", .data = "g2"}, after},
         "-xf", "022",
         "kofer: x/l/f3: would be written outside the extraction directory, not extracted\n"
         "kofer: Could not make file m/m/g2: Not a directory\n", 4,
         {"after 644 ok", "l -> ../outside", "m -> s3", "s1/ 755", "s1/f1 644 1", "s2/ 755", "s2/f2 644 2", "s3/ 755",
          "s3/g1 644 g1", "s3/m 644 m", "x -> ."}},
        {"LinksAtADirectoryName",
         {target, "dir x/real 0755", "link x/in real", "link x/out ../outside", "file x/plain 0644 p"},
         {{.name = "in/", .type = '5', .mode = 0755}, {.name = "in/f", .data = "1"},
          {.name = "out/", .type = '5', .mode = 0700}, {.name = "out/f", .data = "2"},
          {.name = "plain/", .type = '5', .mode = 0755}},
         "-xf", "022", "", 0,
         {"in/ 755", "in/f 644 1", "out/ 700", "out/f 644 2", "plain/ 755", "real/ 755"}},
        {"AReplacedLinkLeadsNoMore",
         {"dir x/real 0755", "link x/l real"},
         {{.name = "l/a", .data = "through"}, {.name = "l", .data = "file"}, {.name = "l/b", .data = "lost"}},
         "-xf", "022", "kofer: Could not make file l/b: Not a directory\n", 4,
         {"l 644 file", "real/ 755", "real/a 644 through"}},
        // Symbolic links the archive makes are made as stored and write nothing; a later
        // name that leads through one is resolved beneath x like any other, whatever the
        // chain, and refused where it would leave.
        {"LinksFromTheArchive",
         {target},
         {{.name = "root", .type = '2', .linkname = "/"}, {.name = "root/x", .data = "x"},
          {.name = "root/tmp/", .type = '5', .mode = 0755},
          {.name = "up", .type = '2', .linkname = ".."}, {.name = "up/x", .data = "x"},
          {.name = "up/../x", .data = "x"},
          {.name = "out", .type = '2', .linkname = "../outside"}, {.name = "out/target", .data = "x"},
          {.name = "chain1", .type = '2', .linkname = "chain2"}, {.name = "chain2", .type = '2', .linkname = "chain3"},
          {.name = "chain3", .type = '2', .linkname = "../outside"}, {.name = "chain1/target", .data = "x"},
          {.name = "self", .type = '2', .linkname = "self"}, {.name = "self/f", .data = "x"},
          {.name = "hard", .type = '1', .linkname = "out/target"},
          {.name = "tolink", .type = '1', .linkname = "out"},
          {.name = "sub/", .type = '5', .mode = 0755}, {.name = "in", .type = '2', .linkname = "sub"},
          {.name = "in/f", .data = "inside"}, {.name = "sub/back", .type = '2', .linkname = "../sub"},
          {.name = "sub/back/g", .data = "again"}, after},
         "-xf", "022",
         "kofer: root/x: would be written outside the extraction directory, not extracted\n"
         "kofer: root/tmp: would be written outside the extraction directory, not extracted\n"
         "kofer: up/x: would be written outside the extraction directory, not extracted\n"
         "kofer: up/../x: name contains '..', not extracted\n"
         "kofer: out/target: would be written outside the extraction directory, not extracted\n"
         "kofer: chain1/target: would be written outside the extraction directory, not extracted\n"
         "kofer: Could not make file self/f: Too many levels of symbolic links\n"
         "kofer: hard: cannot link to out/target: outside the extraction directory\n",
         4,
         {"after 644 ok", "chain1 -> chain2", "chain2 -> chain3", "chain3 -> ../outside", "in -> sub", "out -> ../outside",
          "root -> /", "self -> self", "sub/ 755", "sub/back -> ../sub", "sub/f 644 inside", "sub/g 644 again",
          "tolink -> ../outside", "up -> .."}},
        // A link on disk and one the archive makes over it, then a file over that: each is
        // replaced, what they point to never written.
        {"LinkMadeOverAPlantedLink",
         {target, "link x/planted ../outside", "link x/second @/target"},
         {{.name = "planted", .type = '2', .linkname = "../outside/target"}, {.name = "planted/x", .data = "x"},
          {.name = "second", .type = '2', .linkname = "../a.tar"}, {.name = "planted", .data = "mine"},
          {.name = "second", .data = "file"}, after},
         "-xf", "022",
         "kofer: planted/x: would be written outside the extraction directory, not extracted\n", 4,
         {"after 644 ok", "planted 644 mine", "second 644 file"}},
        // Entries other than files named as the archive: it stays as it is.
        {"NodesAndLinksNamedAsTheArchive",
         {"hard x/again a.tar"},
         {{.name = "again", .type = '2', .linkname = "elsewhere"}, {.name = "again", .type = '6'}, after},
         "-xf", "022",
         "kofer: again: cannot make symbolic link: Device or resource busy\n"
         "kofer: again: cannot make FIFO: Device or resource busy\n",
         4, {"after 644 ok", "again 644 (ARCHIVE)"}},
        // Modes: the archived bits through the mask (a user's way, which root asks for with
        // --no-same-permissions), exactly under -p; directories made on the way keep the
        // mask the user started with.
        {"ModesThroughAMask",
         {"dir x/was755 0755", "dir x/was700 0700"},
         {{.name = "open/", .type = '5', .mode = 0755}, {.name = "closed/", .type = '5', .mode = 0700},
          {.name = "was755/", .type = '5', .mode = 0700}, {.name = "was700/", .type = '5', .mode = 0755},
          {.name = "p/q/f", .data = "f", .mode = 0644}},
         "--no-same-permissions -xf", "077", "", 0,
         {"closed/ 700", "open/ 700", "p/ 700", "p/q/ 700", "p/q/f 600 f", "was700/ 700", "was755/ 700"}},
        {"ModesExactUnderP",
         {"dir x/was755 0755", "dir x/was700 0700"},
         {{.name = "open/", .type = '5', .mode = 0755}, {.name = "closed/", .type = '5', .mode = 0700},
          {.name = "was755/", .type = '5', .mode = 0700}, {.name = "was700/", .type = '5', .mode = 0755},
          {.name = "p/q/f", .data = "f", .mode = 0644}},
         "-xpf", "077", "", 0, {"closed/ 700", "open/ 755", "p/ 700", "p/q/ 700", "p/q/f 644 f", "was700/ 755", "was755/ 700"}},
        {"ModesUnderPWithTheUsualMask",
         {},
         {{.name = "wide/", .type = '5', .mode = 0777}, {.name = "p/q/", .type = '5', .mode = 0750}},
         "-xpf", "022", "", 0, {"p/ 755", "p/q/ 750", "wide/ 777"}},
        // -k keeps whatever is there, each an error as in GNU tar, and still refuses what
        // would leave the directory.
        {"KeepLeavesEveryObject",
         {target, "file x/mine 0644 mine", "link x/in mine", "link x/out ../outside/target",
          "link x/dangling ../outside/missing", "hard x/shared outside/target", "file x/suid 4755 old",
          "fifo x/fifo", "socket x/socket"},
         {{.name = "in", .data = "1"}, {.name = "out", .data = "2"}, {.name = "dangling", .data = "3"},
          {.name = "shared", .data = "4"}, {.name = "suid", .data = "5"}, {.name = "fifo", .data = "6"},
          {.name = "socket", .data = "7"}, after},
         "-xkf", "022",
         "kofer: Could not make file in: File exists\n"
         "kofer: Could not make file out: File exists\n"
         "kofer: Could not make file dangling: File exists\n"
         "kofer: Could not make file shared: File exists\n"
         "kofer: Could not make file suid: File exists\n"
         "kofer: Could not make file fifo: File exists\n"
         "kofer: Could not make file socket: File exists\n",
         4,
         {"after 644 ok", "dangling -> ../outside/missing", "fifo fifo", "in -> mine", "mine 644 mine",
          "out -> ../outside/target", "shared 644 " + outside_text, "socket socket", "suid 4755 old"}},
        {"KeepLeavesADevice",
         {"device x/null"},
         {{.name = "null", .data = "n"}},
         "-xkf", "022", "kofer: Could not make file null: File exists\n", 4, {"null char"}, "", "", true},
        {"KeepStillRefusesLinksOut",
         {target, "link x/out ../outside", "dir x/real 0755", "link x/in real"},
         {{.name = "out/f", .data = "x"}, {.name = "in/f", .data = "y"}},
         "-xkf", "022", "kofer: out/f: would be written outside the extraction directory, not extracted\n", 4,
         {"in -> real", "out -> ../outside", "real/ 755", "real/f 644 y"}},
        {"KeepLeavesDirectoryModes",
         {"dir x/was755 0755", "dir x/was700 0700", "link x/link was755"},
         {{.name = "was755/", .type = '5', .mode = 0700}, {.name = "was700/", .type = '5', .mode = 0755},
          {.name = "link/", .type = '5', .mode = 0755}, {.name = "new/", .type = '5', .mode = 0750}},
         "-xkpf", "077",
         // An existing directory is kept silently; a link at a directory's name is kept too.
         "kofer: Could not make directory link: File exists\n",
         4, {"link -> was755", "new/ 750", "was700/ 700", "was755/ 755"}},
        // A kernel copy stopped by the file-size limit 1024 bytes into a block; cutting the
        // file back fails. The file keeps what was copied, and the run says so.
        {"FailedCutBackIsAShortWrite",
         {},
         {{.name = "big", .data = big}, after},
         "-xf", "022",
         "kofer: Tried to write 10240 bytes to file, could only write 1024:\nbig: File too large\n", 4,
         {"after 644 ok", "big 644 PREFIX 20992"}, "41", "ftruncate:error=EIO"},
    };
}

void PrintTo(const SafetyRow& row, std::ostream* out) { *out << row.label; }

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// One line per object below `root`: "name/ MODE" for a directory, "name MODE CONTENT" for
// a file (a long content by its size), "name -> TARGET" for a link, "name fifo", "name
// socket", "name char"; in path order.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> tree;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
        if (S_ISDIR(st.st_mode)) {
            tree.push_back(name + "/ " + mode);
        } else if (S_ISLNK(st.st_mode)) {
            tree.push_back(name + " -> " + fs::read_symlink(e.path()).string());
        } else if (S_ISFIFO(st.st_mode)) {
            tree.push_back(name + " fifo");
        } else if (S_ISSOCK(st.st_mode)) {
            tree.push_back(name + " socket");
        } else if (S_ISCHR(st.st_mode)) {
            tree.push_back(name + " char");
        } else {
            std::string content = kt::read_whole_file(e.path());
            if (content.size() > 32) content = "(" + std::to_string(content.size()) + " bytes)";
            tree.push_back(name + " " + mode + " " + content);
        }
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

// Everything about the objects beside x that a write through a name would change.
std::string snapshot_beside(const fs::path& dir) {
    std::ostringstream out;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == dir / "x") {
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(it->path());
    }
    paths.push_back(dir);
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        struct stat st{};
        ::lstat(p.c_str(), &st);
        out << p.string() << " " << std::oct << st.st_mode << std::dec << " " << st.st_mtim.tv_sec << "."
            << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) out << " " << kt::read_whole_file(p);
        if (S_ISLNK(st.st_mode)) out << " -> " << fs::read_symlink(p).string();
        out << "\n";
    }
    return out.str();
}

enum class Resolution { kernel, walk };

class SafetyTable : public kt::TempDirTest,
                    public ::testing::WithParamInterface<std::tuple<SafetyRow, Resolution>> {
protected:
    std::string fill(std::string text) const {
        const std::string outside = path("outside").string();
        for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, outside);
        return text;
    }
    void make(const std::string& line) {
        auto w = words_of(fill(line));
        ASSERT_GE(w.size(), 2u) << line;
        fs::path p = path(w[1]);
        fs::create_directories(p.parent_path());
        const std::string& kind = w[0];
        if (kind == "file") {
            std::size_t at = 0;
            for (int field = 0; field < 3; ++field) at = line.find(' ', at) + 1;
            kt::write_whole_file(p, line.substr(at));
            ASSERT_EQ(::chmod(p.c_str(), mode_t(std::stoul(w[2], nullptr, 8))), 0) << line;
        } else if (kind == "dir") {
            fs::create_directory(p);
            ASSERT_EQ(::chmod(p.c_str(), mode_t(std::stoul(w[2], nullptr, 8))), 0) << line;
        } else if (kind == "link") {
            fs::create_symlink(w[2], p);
        } else if (kind == "hard") {
            fs::create_hard_link(path(w[2]), p);
        } else if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << line;
        } else if (kind == "socket") {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(p.string().size(), sizeof address.sun_path) << line;
            std::strcpy(address.sun_path, p.c_str());
            ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << line;
            ::close(s);
        } else if (kind == "device") {
            ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << line;
        } else {
            FAIL() << "unknown object in " << line;
        }
    }
};

TEST_P(SafetyTable, ReplacesWhatIsThereAndWritesNothingOutside) {
    const auto& [row, resolution] = GetParam();
    if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root; skipping";
    std::string strace;
    if (resolution == Resolution::walk || !row.inject.empty()) {
        KT_REQUIRE_TOOL("strace");
        std::string calls, injects;
        if (resolution == Resolution::walk) {
            calls = "openat2";
            injects = " -e inject=openat2:error=ENOSYS";
        }
        if (!row.inject.empty()) {
            std::string call = row.inject.substr(0, row.inject.find(':'));
            calls += (calls.empty() ? "" : ",") + call;
            injects += " -e inject=" + row.inject;
        }
        strace = "strace -f -o /dev/null -e trace=" + calls + injects + " ";
    }
    fs::create_directory(path("x"));
    fs::create_directory(path("outside"));
    write_file("sentinel", "sentinel: never to change");
    write_file("a.tar", kt::archive_of(row.archive));
    for (const std::string& line : row.disk) make(line);
    const std::string before = snapshot_beside(dir);

    std::string command = "umask " + row.mask + "; ";
    if (!row.limit.empty()) command += "trap '' XFSZ; ulimit -f " + row.limit + "; ";
    // A FIFO opened for writing would block for ever: the run is given 20 seconds.
    command += "exec timeout 20 " + strace + "'" KOFER_BINARY "' " + row.flags + " ../a.tar";
    kt::RunOptions run{.cwd = path("x").string()};
    if (!strace.empty()) run.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    auto r = shell(command, run);

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, block_line + fill(row.err));
    EXPECT_EQ(r.code, row.code);
    std::vector<std::string> inside = row.inside;
    for (std::string& line : inside) {
        line = fill(line);
        if (line == "again 644 (ARCHIVE)")
            line = "again 644 (" + std::to_string(kt::archive_of(row.archive).size()) + " bytes)";
        if (std::size_t at = line.find(" PREFIX "); at != std::string::npos) {
            std::size_t size = std::stoul(line.substr(at + 8));
            line = line.substr(0, at) + " (" + std::to_string(size) + " bytes)";
            std::string name = line.substr(0, line.find(' '));
            EXPECT_EQ(read_file("x/" + name), row.archive[0].data.substr(0, size)) << name;
        }
    }
    EXPECT_EQ(tree_of(path("x")), inside);
    EXPECT_EQ(snapshot_beside(dir), before) << "something beside the extraction directory changed";
    EXPECT_EQ(read_file("sentinel"), "sentinel: never to change");
}

INSTANTIATE_TEST_SUITE_P(Rows, SafetyTable,
                         ::testing::Combine(::testing::ValuesIn(safety_rows()),
                                            ::testing::Values(Resolution::kernel, Resolution::walk)),
                         [](const auto& param_info) {
                             return std::get<0>(param_info.param).label +
                                    (std::get<1>(param_info.param) == Resolution::kernel ? "_Kernel" : "_Walk");
                         });

// A link that the archive replaces on the way to the directory of the names before takes
// the names after it where it now leads, as with GNU tar on the same archive: the second
// file in the second directory, the third (through a link out) refused.
class StaleDirectory : public kt::TempDirTest {};

TEST_F(StaleDirectory, NamesGoWhereTheReplacedLinkLeadsAsWithGnuTar) {
    KT_REQUIRE_TOOL("tar");
    const std::vector<Entry> entries{
        {.name = "s1/", .type = '5', .mode = 0755}, {.name = "s2/", .type = '5', .mode = 0755},
        {.name = "x", .type = '2', .linkname = "."}, {.name = "l", .type = '2', .linkname = "s1"},
        {.name = "x/l/f1", .data = "1"}, {.name = "l", .type = '2', .linkname = "s2"},
        {.name = "x/l/f2", .data = "2"}, {.name = "l", .type = '2', .linkname = "../outside"},
        {.name = "x/l/f3", .data = "3"}};
    write_file("a.tar", kt::archive_of(entries));
    for (const char* sub : {"mine", "theirs", "outside"}) fs::create_directory(path(sub));
    auto mine = kofer({"-xf", "../a.tar"}, {.cwd = path("mine").string()});
    auto theirs = shell("tar -xf ../a.tar", {.cwd = path("theirs").string()});
    EXPECT_EQ(mine.err, std::string(block_line) +
                            "kofer: x/l/f3: would be written outside the extraction directory, not extracted\n");
    EXPECT_EQ(mine.code, 4);
    EXPECT_NE(theirs.code, 0) << "GNU tar refuses x/l/f3 too";
    const std::vector<std::string> expected{"l -> ../outside", "s1/ 755", "s1/f1 644 1", "s2/ 755", "s2/f2 644 2",
                                            "x -> ."};
    EXPECT_EQ(tree_of(path("mine")), expected);
    EXPECT_EQ(tree_of(path("theirs")), expected);
    EXPECT_TRUE(fs::is_empty(path("outside")));
    // With the workers forced many, and files they write around the links, the same.
    std::vector<Entry> busy;
    for (const Entry& entry : entries) {
        busy.push_back(entry);
        for (int i = 0; i < 20; ++i) busy.push_back({.name = "s1/busy" + std::to_string(i), .data = "busy"});
    }
    write_file("b.tar", kt::archive_of(busy));
    fs::create_directory(path("workers"));
    auto workers = kofer({"-xf", "../b.tar"}, {.cwd = path("workers").string(), .env = {{"KOFER_THREADS", "16"}}});
    EXPECT_EQ(workers.err, mine.err);
    EXPECT_EQ(workers.code, 4);
    std::vector<std::string> with_busy = expected;
    for (int i = 0; i < 20; ++i) with_busy.push_back("s1/busy" + std::to_string(i) + " 644 busy");
    std::sort(with_busy.begin(), with_busy.end());
    EXPECT_EQ(tree_of(path("workers")), with_busy);
    EXPECT_TRUE(fs::is_empty(path("outside")));
}

// System calls of one extraction run under strace: total calls and failed ones.
std::pair<long, long> traced_calls(const fs::path& cwd, const std::string& archive) {
    kt::RunOptions opts{.cwd = cwd.string()};
    opts.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
    // The calls of one thread, whose count does not hang on how the threads meet.
    opts.env["KOFER_THREADS"] = "0";
    auto r = kt::run_shell("strace -f -c -o ../calls.txt '" KOFER_BINARY "' -xf " + archive, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string summary = kt::read_whole_file(cwd / "../calls.txt");
    fs::remove(cwd / "../calls.txt");
    return kt::strace_totals(summary);
}

// A file costs its open, write, close and time stamp into an empty directory, and one
// call more over an existing tree (the old file's removal), with no failed call: the
// names of a directory come together, so a taken name predicts the next.
class SafetyCost : public kt::TempDirTest {};

TEST_F(SafetyCost, ReplacingAFileCostsOneCall) {
    KT_REQUIRE_TOOL("strace");
    constexpr int fewer = 100, more = 300, records_per_file = 2;
    for (int count : {fewer, more}) {
        std::vector<Entry> entries{{.name = "d/", .type = '5', .mode = 0755}};
        for (int i = 0; i < count; ++i) entries.push_back({.name = "d/f" + std::to_string(i), .data = "data"});
        write_file("a" + std::to_string(count) + ".tar", kt::archive_of(entries));
        fs::create_directory(path("x" + std::to_string(count)));
    }
    auto run = [&](int count) {
        return traced_calls(path("x" + std::to_string(count)), "../a" + std::to_string(count) + ".tar");
    };
    constexpr long more_files = more - fewer, blocks_read = more_files * records_per_file / 20 + 1;
    auto [fewer_empty, fewer_empty_errors] = run(fewer);
    auto [more_empty, more_empty_errors] = run(more);
    auto [fewer_over, fewer_over_errors] = run(fewer);
    auto [more_over, more_over_errors] = run(more);
    ASSERT_GT(fewer_empty, 0);
    EXPECT_LE(more_empty - fewer_empty, 4 * more_files + blocks_read + 10) << "into an empty directory";
    EXPECT_EQ(more_empty_errors, fewer_empty_errors);
    EXPECT_LE(more_over - fewer_over, 5 * more_files + blocks_read + 10) << "over an existing tree";
    EXPECT_EQ(more_over_errors, fewer_over_errors);
}

}  // namespace

namespace {

// The count of one system call in an `strace -c` summary; 0 when it was not made.
long calls_of(const std::string& summary, const std::string& call) {
    std::istringstream lines(summary);
    for (std::string line; std::getline(lines, line);) {
        auto words = words_of(line);
        if (words.size() >= 5 && words.back() == call) return std::stol(words[3]);
    }
    return 0;
}

// The contents of the file at the end of a name too long to be spelt as one path.
std::string read_deep(const fs::path& root, const std::string& name) {
    int at = ::open(root.c_str(), O_PATH | O_DIRECTORY);
    std::size_t start = 0;
    for (std::size_t slash; at >= 0 && (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        int next = ::openat(at, name.substr(start, slash - start).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
        ::close(at);
        at = next;
    }
    if (at < 0) return "(no directory)";
    int file = ::openat(at, name.substr(start).c_str(), O_RDONLY | O_NOFOLLOW);
    ::close(at);
    if (file < 0) return "(no file)";
    char bytes[64];
    ssize_t length = ::read(file, bytes, sizeof bytes);
    ::close(file);
    return std::string(bytes, std::size_t(std::max<ssize_t>(length, 0)));
}

std::string nested(int depth, const std::string& component, const std::string& last) {
    std::string name;
    for (int i = 0; i < depth; ++i) name += component + "/";
    return name + last;
}

// Deep names, both with the kernel resolving them and with the walk, which the run is made
// to use by refusing openat2 as a kernel without it does. The cost of a name is linear in
// its depth (each directory on the way one open more than the level above it), no handle
// is held per level, and both ways take and refuse the same names: any length as a whole,
// no component longer than the file system's limit.
class DeepNames : public kt::TempDirTest, public ::testing::WithParamInterface<Resolution> {
protected:
    // kofer -xf a.tar in x, as `prefix` starts it (a shell's ulimit, say), under strace
    // when it counts the calls or the walk is wanted.
    kt::RunResult run(const std::vector<Entry>& entries, const std::string& prefix, bool count) {
        // Each name in a GNU long-name entry before its own.
        std::vector<Entry> archive;
        for (const Entry& entry : entries) {
            archive.push_back({.name = "././@LongLink", .data = entry.name + '\0', .type = 'L'});
            archive.push_back(entry);
            archive.back().name.resize(std::min<std::size_t>(entry.name.size(), 99));
        }
        write_file("a.tar", kt::archive_of(archive));
        fs::remove_all(path("calls.txt"));
        std::string strace;
        if (count || GetParam() == Resolution::walk) {
            strace = "strace -f -o ../calls.txt ";
            // Counting traces every call; otherwise only openat2 stops the run.
            strace += count ? "-c " : "--seccomp-bpf -e trace=openat2 ";
            if (GetParam() == Resolution::walk) strace += "-e inject=openat2:error=ENOSYS ";
        }
        kt::RunOptions options{.cwd = path("x").string()};
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the leak checker cannot run under ptrace
        auto r = shell(prefix + "exec timeout 60 " + strace + "'" KOFER_BINARY "' -xf ../a.tar", options);
        summary = count ? read_file("calls.txt") : "";
        return r;
    }
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory(path("x"));
    }
    void TearDown() override {
        shell("rm -rf x");  // deeper than a path can name, which rm walks by handles
        TempDirTest::TearDown();
    }
    std::string summary;
};

TEST_P(DeepNames, TenThousandLevelsCostAnOpenALevel) {
    KT_REQUIRE_TOOL("strace");
    constexpr int depth = 10000;
    const std::string name = nested(depth, "d", "f");
    auto r = run({{.name = name, .data = "deep"}}, "", true);
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_deep(path("x"), name), "deep");
    EXPECT_EQ(calls_of(summary, "mkdirat"), depth);
    long opens = calls_of(summary, "openat") + calls_of(summary, "openat2");
    EXPECT_GE(opens, depth);
    EXPECT_LE(opens, depth + 20) << summary;
}

TEST_P(DeepNames, FifteenHundredLevelsInAThousandHandles) {
    if (GetParam() == Resolution::walk) KT_REQUIRE_TOOL("strace");
    const std::string name = nested(1500, "d", "f");
    auto r = run({{.name = name, .data = "deep"}}, "ulimit -n 1024; ", false);
    EXPECT_EQ(r.err, block_line);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_deep(path("x"), name), "deep");
}

TEST_P(DeepNames, BothWaysTakeAndRefuseTheSameNames) {
    if (GetParam() == Resolution::walk) KT_REQUIRE_TOOL("strace");
    const std::string component(200, 'c'), too_long(256, 'l');
    const std::string long_name = nested(30, component, "f");  // 6000 bytes, more than PATH_MAX
    const std::vector<Entry> entries{
        {.name = long_name, .data = "long"},
        {.name = nested(2, component, too_long), .data = "refused"},
        {.name = too_long + "/f", .data = "refused"},
        {.name = nested(30, component, "g"), .data = "again"},
    };
    auto r = run(entries, "", false);
    EXPECT_EQ(r.err, std::string(block_line) + "kofer: Could not make file " + entries[1].name +
                         ": File name too long\n"
                         "kofer: Could not make file " + entries[2].name + ": File name too long\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(read_deep(path("x"), long_name), "long");
    EXPECT_EQ(read_deep(path("x"), entries[3].name), "again");
}

INSTANTIATE_TEST_SUITE_P(Ways, DeepNames, ::testing::Values(Resolution::kernel, Resolution::walk),
                         [](const auto& way) { return way.param == Resolution::kernel ? "Kernel" : "Walk"; });

}  // namespace
