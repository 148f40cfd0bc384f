// The header layout creation writes on a POSIX host: every header with the "ustar  "
// magic and its owner's names (the gnu layout, the default), or the old layout that DOS
// tars read (--format=v7, and -o). Owners' names are looked up once per owner; busybox,
// which refuses a header without the magic, and GNU tar read kofer's archives with names.
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "create_support.h"
#include "harness.h"

namespace {

class HeaderLayout : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        kt::make_file(path("known.txt"), "8 bytes\n", 0640, 500000000);
    }
    // The first header of `kofer ARGS -cf out.tar known.txt`, the file owned by uid/gid.
    std::string header_of(const std::vector<std::string>& args, int uid, int gid) {
        EXPECT_EQ(chown(path("known.txt").c_str(), uid_t(uid), gid_t(gid)), 0);
        std::vector<std::string> line = args;
        for (const char* word : {"-cf", "out.tar", "known.txt"}) line.emplace_back(word);
        auto r = kofer(line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
        return read_file("out.tar").substr(0, 512);
    }
};

// The old layout's header of known.txt for the owner, with the magic and names when given.
std::string expected_header(const std::string& uid_field, const std::string& gid_field, bool magic,
                            const std::string& uname, const std::string& gname) {
    std::string header(512, '\0');
    header.replace(0, 9, "known.txt");
    header.replace(100, 8, std::string("   640 \0", 8));
    header.replace(108, 8, uid_field);
    header.replace(116, 8, gid_field);
    header.replace(124, 12, "         10 ");
    header.replace(136, 12, " 3563262400 ");
    if (magic) header.replace(257, 8, std::string("ustar  \0", 8));
    header.replace(265, uname.size(), uname);
    header.replace(297, gname.size(), gname);
    // The checksum as creation writes it: six digit positions padded with blanks, a NUL, a blank.
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    char text[16];
    std::snprintf(text, sizeof text, "%6o", sum);
    header.replace(148, 8, std::string(text, 6) + std::string(1, '\0') + " ");
    return header;
}

// Every byte of the gnu layout's header is the old layout's, but for the magic and the
// names, where this system has them; --numeric-owner leaves the names out, and -o and
// --format=v7 ask for the old layout.
TEST_F(HeaderLayout, TheGnuLayoutIsTheOldOneWithTheMagicAndTheOwnersNames) {
    const std::string root(std::string("     0 \0", 8)), daemon(std::string("     1 \0", 8));
    const std::string unknown_uid(std::string("  2322 \0", 8)), unknown_gid(std::string("  1067 \0", 8));
    struct Row {
        std::vector<std::string> args;
        int uid, gid;
        std::string want;
    } rows[] = {
        {{}, 0, 0, expected_header(root, root, true, "root", "root")},
        {{"--format=gnu"}, 1, 1, expected_header(daemon, daemon, true, "daemon", "daemon")},
        {{}, 1234, 567, expected_header(unknown_uid, unknown_gid, true, "", "")},
        {{}, 0, 567, expected_header(root, unknown_gid, true, "root", "")},
        {{"--numeric-owner"}, 1, 1, expected_header(daemon, daemon, true, "", "")},
        {{"--format=v7"}, 1, 1, expected_header(daemon, daemon, false, "", "")},
        {{"-o"}, 1, 1, expected_header(daemon, daemon, false, "", "")},
        {{"--format=v7", "--format=gnu"}, 1, 1, expected_header(daemon, daemon, true, "daemon", "daemon")},
        {{"-o", "--format=gnu"}, 1, 1, expected_header(daemon, daemon, true, "daemon", "daemon")},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const auto& word : row.args) line += word + " ";
        SCOPED_TRACE(line + std::to_string(row.uid) + ":" + std::to_string(row.gid));
        EXPECT_EQ(header_of(row.args, row.uid, row.gid), row.want);
    }
}

// A name that --format does not know is refused as GNU tar refuses it, with its exit
// code; nothing is written.
TEST_F(HeaderLayout, AnUnknownFormatIsRefusedAsGnuTarRefusesIt) {
    for (const std::string format : {"foo", "star", "GNU", ""}) {
        SCOPED_TRACE(format);
        auto r = kofer({"--format=" + format, "-cf", "out.tar", "known.txt"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "kofer: " + format + ": Invalid archive format\n");
        EXPECT_NE(r.err.find("kofer: valid options:\n"), std::string::npos) << "the usage text follows";
        EXPECT_FALSE(std::filesystem::exists(path("out.tar")));
    }
    KT_REQUIRE_TOOL("tar");
    auto gnu = shell("tar --format=foo -cf gnu.tar known.txt");
    EXPECT_EQ(gnu.code, 2);
    EXPECT_EQ(gnu.err.substr(0, gnu.err.find('\n') + 1), "tar: foo: Invalid archive format\n");
    auto missing = kofer({"-cf", "out.tar", "--format"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err.substr(0, missing.err.find('\n') + 1), "kofer: option '--format' requires an argument\n");
}

// One look-up of the user database per owner, and of the group database per group,
// however many files they own: the opens of /etc/passwd and /etc/group are as many for
// sixty files of three owners as for three.
TEST_F(HeaderLayout, EachOwnerIsLookedUpOnce) {
    KT_REQUIRE_TOOL("strace");
    const std::pair<int, int> owners[] = {{0, 0}, {1, 1}, {1234, 567}};
    auto opens = [&](const std::string& tree, int files) {
        for (int i = 0; i < files; ++i) {
            std::string name = tree + "/f" + std::to_string(i);
            kt::make_file(path(name), "x", 0644, 500000000);
            EXPECT_EQ(chown(path(name).c_str(), uid_t(owners[i % 3].first), gid_t(owners[i % 3].second)), 0);
        }
        auto r = shell("strace -f -e trace=open,openat -o trace.txt '" KOFER_BINARY "' -cf out.tar " + tree,
                       {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});  // the leak checker cannot run under ptrace
        EXPECT_EQ(r.code, 0) << r.err;
        std::string trace = read_file("trace.txt");
        std::map<std::string, int> count;
        for (const char* name : {"\"/etc/passwd\"", "\"/etc/group\""})
            for (std::size_t at = trace.find(name); at != std::string::npos; at = trace.find(name, at + 1)) ++count[name];
        return count;
    };
    auto three = opens("three", 3);
    EXPECT_GE(three["\"/etc/passwd\""], 3) << "each owner is looked up";
    EXPECT_EQ(opens("sixty", 60), three);
}

// GNU tar and busybox show the owners' names of kofer's archive, and busybox, which
// refuses a header without the magic, lists and extracts it.
TEST_F(HeaderLayout, PeersShowTheOwnersNames) {
    ASSERT_EQ(chown(path("known.txt").c_str(), 1, 1), 0);
    ASSERT_EQ(kofer({"-cf", "out.tar", "known.txt"}).code, 0);
    struct Peer { std::string tool, list; } peers[] = {
        {"tar", "tar -tvf out.tar"},
        {"busybox", "busybox tar -tvf out.tar"},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.tool);
        KT_REQUIRE_TOOL(peer.tool);
        auto r = shell(peer.list);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 25), "-rw-r----- daemon/daemon ") << r.out;
    }
    KT_REQUIRE_TOOL("busybox");
    std::filesystem::create_directory(path("x"));
    auto r = shell("cd x && busybox tar -xf ../out.tar");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file("x/known.txt"), "8 bytes\n");
    struct stat st{};
    ASSERT_EQ(stat(path("x/known.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_mtime, 500000000);
}

}  // namespace
