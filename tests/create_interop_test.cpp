// kofer's archives read by the common tars: a tree made here, archived by kofer, then
// listed and extracted by GNU tar, bsdtar, busybox tar and python3's tarfile, and by
// kofer itself.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "create_support.h"
#include "harness.h"

namespace {



// One row per foreign tar. Both commands run through the shell with the archive's path in the
// environment variable A, and the two flags hold the ways peers differ, so the same test bodies
// serve them all.
struct Peer {
    std::string tool;     // what must be installed
    std::string list;     // lists the archive $A, one name a line
    std::string extract;  // extracts $A into the current directory
    bool strips_slash;    // lists directories without their trailing '/'
    bool restores_directory_times;
};

// Lets a failing parameterized test name the tool instead of dumping the struct's bytes.
void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.tool; }

// The newlines are real ones inside the quoted argument: Python takes no "for" statement after a
// semicolon on the import line.
const char* const python_list =
    "python3 -c 'import sys, tarfile\n"
    "for m in tarfile.open(sys.argv[1]): print(m.name)' \"$A\"";
// The "fully trusted" filter restores every mode bit, as the other tars do for root.
const char* const python_extract =
    "python3 -c 'import sys, tarfile\n"
    "t = tarfile.open(sys.argv[1])\n"
    "t.extractall(\".\", **({\"filter\": \"fully_trusted\"} if hasattr(tarfile, \"fully_trusted_filter\") else {}))' "
    "\"$A\"";

const Peer peers[] = {
    {"tar", "tar -tf \"$A\"", "tar -xpf \"$A\"", false, true},
    {"bsdtar", "bsdtar -tf \"$A\"", "bsdtar -xpf \"$A\"", false, true},
    {"busybox", "busybox tar -tf \"$A\"", "busybox tar -xf \"$A\"", false, false},
    {"python3", python_list, python_extract, true, true},
};

// Each test gets a fresh source tree, kofer's archive of it, the entries parsed from that archive
// and a snapshot to compare against.
class Interop : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The counter grows by 2 before each use, so no two entries share a time by design and a
        // mix-up shows: the eight files get 1000000002 to 1000000016, the seven directories
        // 1000000018 to 1000000030.
        std::int64_t when = 1000000000;
        auto file = [&](const std::string& name, std::size_t size, unsigned mode) {
            kt::make_file(path("src/" + name), kt::random_bytes(size, unsigned(size) + 1), mode, when += 2);
        };
        // Sizes sit around tar's 512-byte block: 0 has no data, 511 needs one byte of padding, 512
        // none, and 513 takes a second block padded by 511. 10240 is exactly 20 blocks and 10241
        // spills into a 21st.
        file("Tree/zero.dat", 0, 0644);
        file("Tree/One Byte.TXT", 1, 0600);
        file("Tree/Sub.Dir/r511.bin", 511, 0640);
        file("Tree/Sub.Dir/R512.BIN", 512, 0644);
        file("Tree/Sub.Dir/Nested/Deeper/r513 file.bin", 513, 0755);
        file("Tree/Ten K.dat", 10240, 0644);
        file("Tree/Ten K Plus.dat", 10241, 0444);
        file("Tree/Big/Three MiB.bin", 3 * 1024 * 1024 + 77, 0644);
        std::filesystem::create_directories(path("src/Tree/Empty Dir"));
        std::filesystem::create_directories(path("src/Tree/Sub.Dir/Empty"));
        // Must come before the directory times are set, since a new name changes its parent's
        // modification time.
        ASSERT_EQ(link(path("src/Tree/Sub.Dir/r511.bin").c_str(), path("src/Tree/Hard Link.bin").c_str()), 0);
        ASSERT_EQ(chmod(path("src/Tree/Empty Dir").c_str(), 0750), 0);
        // Done after everything below these directories exists; creating an entry later would
        // overwrite the time set here.
        for (const char* d : {"Tree/Empty Dir", "Tree/Sub.Dir/Empty", "Tree/Sub.Dir/Nested/Deeper", "Tree/Sub.Dir/Nested",
                              "Tree/Sub.Dir", "Tree/Big", "Tree"})
            kt::set_mtime(path(std::string("src/") + d), when += 2);

        // Running inside src makes the stored names start with "Tree", and "../" keeps the archive
        // out of the tree being archived.
        kt::RunOptions in_src;
        in_src.cwd = path("src").string();
        auto r = kofer({"-cf", "../kofer.tar", "Tree"}, in_src);
        ASSERT_EQ(r.code, 0) << r.err;
        ASSERT_EQ(r.err, "");
        members = kt::members_of(read_file("kofer.tar"));
        // Snapshot keys are relative to Tree; the prefix makes them match archive names.
        for (const auto& [relative, node] : kt::snapshot(path("src/Tree"))) expected["Tree/" + relative] = node;
    }

    // Compares an extracted tree with the source, name for name: files by bytes,
    // mode and time; directories by mode, and by time when the extractor restores it.
    enum class Directories { exactly, modes_only, existence_only };
    void expect_same_tree(const kt::fs::path& root, Directories directories, const std::set<std::string>& absent = {}) {
        kt::Tree got;
        for (const auto& [relative, node] : kt::snapshot(root / "Tree")) got["Tree/" + relative] = node;
        std::set<std::string> want_names, got_names;
        for (const auto& [name, node] : expected)
            if (!absent.count(name)) want_names.insert(name);
        for (const auto& [name, node] : got) got_names.insert(name);
        EXPECT_EQ(got_names, want_names);
        for (const auto& [name, want] : expected) {
            auto it = got.find(name);
            // The name comparison above has already dealt with a missing entry; going on would
            // dereference the end iterator.
            if (it == got.end()) continue;
            const kt::Node& node = it->second;
            EXPECT_EQ(node.kind, want.kind) << name;
            if (want.kind == 'f') {
                // A plain truth check keeps a mismatch from printing up to 3 MiB of binary data.
                EXPECT_TRUE(node.data == want.data) << name << ": bytes differ";
                EXPECT_EQ(node.mode, want.mode) << name;
                EXPECT_EQ(node.mtime, want.mtime) << name;
                continue;
            }
            if (directories != Directories::existence_only) {
                EXPECT_EQ(node.mode, want.mode) << name;
            }
            if (directories == Directories::exactly) {
                EXPECT_EQ(node.mtime, want.mtime) << name;
            }
        }
    }

    std::vector<kt::Member> members;
    kt::Tree expected;
};

TEST_F(Interop, ArchiveHoldsTheTreeUnderItsOwnNamesDepthFirst) {
    std::set<std::string> names;
    // Directory entries end in '/', which the snapshot's keys lack: "Tree/Big/" becomes
    // "Tree/Big".
    for (const auto& m : members) names.insert(m.name.back() == '/' ? m.name.substr(0, m.name.size() - 1) : m.name);
    std::set<std::string> want{"Tree"};
    for (const auto& [name, node] : expected) want.insert(name);
    EXPECT_EQ(names, want);
    EXPECT_TRUE(kt::depth_first(kt::member_names(members)));
    // The two names of r511.bin must give one ordinary entry and one of type '1', not two copies
    // of the data.
    int links = 0;
    for (const auto& m : members) links += m.type == '1';
    EXPECT_EQ(links, 1);
}

// Every header carries the magic and the owner names, so busybox, which refuses a header
// without the magic, reads kofer's archives as the other peers do.
class PeerReads : public Interop, public ::testing::WithParamInterface<Peer> {};

// The names are joined in archive order, so a peer listing them in another order fails too.
TEST_P(PeerReads, ListsKofersArchiveWithItsNames) {
    const Peer& peer = GetParam();
    KT_REQUIRE_TOOL(peer.tool);
    std::string want;
    for (const auto& m : members) {
        std::string name = m.name;
        if (peer.strips_slash && name.back() == '/') name.pop_back();
        want += name + "\n";
    }
    kt::RunOptions opts;
    opts.env["A"] = path("kofer.tar").string();
    auto r = shell(peer.list, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

TEST_P(PeerReads, ExtractsKofersArchiveWithIdenticalBytesModesAndTimes) {
    const Peer& peer = GetParam();
    KT_REQUIRE_TOOL(peer.tool);
    std::filesystem::create_directories(path("x"));
    kt::RunOptions opts;
    opts.cwd = path("x").string();
    opts.env["A"] = path("kofer.tar").string();
    // The fixed mask makes the result independent of the caller's. None of the file modes has a
    // group or other write bit, so 022 takes nothing from them even where an extractor applies it:
    // 0640 stays 0640.
    auto r = shell("umask 022; " + peer.extract, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    expect_same_tree(path("x"), peer.restores_directory_times ? Directories::exactly : Directories::modes_only);
}

// The tool name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Peers, PeerReads, ::testing::ValuesIn(peers),
                         [](const ::testing::TestParamInfo<Peer>& peer_info) { return peer_info.param.tool; });

TEST_F(Interop, GnuTarRestoresTheHardLink) {
    KT_REQUIRE_TOOL("tar");
    std::filesystem::create_directories(path("x"));
    kt::RunOptions opts;
    opts.cwd = path("x").string();
    ASSERT_EQ(shell("tar -xf ../kofer.tar", opts).code, 0);
    struct stat a, b;
    ASSERT_EQ(lstat(path("x/Tree/Hard Link.bin").c_str(), &a), 0);
    ASSERT_EQ(lstat(path("x/Tree/Sub.Dir/r511.bin").c_str(), &b), 0);
    // Equal bytes would also pass for a copy; a shared inode with a link count of 2 proves one
    // file with two names.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
}

TEST_F(Interop, KoferExtractsItsOwnArchiveIntoTheSameTree) {
    std::filesystem::create_directories(path("x"));
    kt::RunOptions opts;
    opts.cwd = path("x").string();
    auto r = kofer({"-xpf", "../kofer.tar"}, opts);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "kofer: blocksize = 20\n");
    // Hard links come back as links to their target; directories are left with their
    // times to the files inside.
    expect_same_tree(path("x"), Directories::existence_only, {});
    // The tree comparison cannot tell a link from an identical copy, so each type '1' entry is
    // checked to be the same file as its target.
    for (const auto& m : members) {
        if (m.type == '1') {
            EXPECT_TRUE(std::filesystem::equivalent(path("x/" + m.name), path("x/" + m.linkname))) << m.name;
        }
    }
}

}  // namespace
