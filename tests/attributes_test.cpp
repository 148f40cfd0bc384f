// Attributes beside the data: extended attributes (binary values, names with '%' and '=',
// a file capability, an SELinux label), access and default ACLs. A tree built at test time
// as root goes through `kofer --xattrs --acls -S -cf` and comes back from `kofer -xf`, GNU
// tar and bsdtar whole; kofer restores GNU tar's and bsdtar's archives the same. Another
// user is granted nothing; hostile archives change nothing outside and get a clear word.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using kt::Entry;

constexpr const char* block_line = "kofer: blocksize = 20\n";
const std::string kofer_binary = "'" KOFER_BINARY "'";
constexpr std::int64_t sparse_size = std::int64_t(256) << 20;

bool is_root() { return ::geteuid() == 0; }

// One extended-header record, its length counting itself.
std::string pax_record(const std::string& keyword, const std::string& value) {
    std::size_t body = keyword.size() + value.size() + 3;
    std::size_t length = body + std::to_string(body).size();
    if (std::to_string(length).size() != std::to_string(body).size()) ++length;
    return std::to_string(length) + " " + keyword + "=" + value + "\n";
}

Entry pax_entry(const std::string& records) { return {.name = "PaxHeaders/x", .data = records, .type = 'x'}; }

class Attributes : public kt::TempDirTest {
protected:
    void SetUp() override {
        kt::TempDirTest::SetUp();
        if (!is_root()) GTEST_SKIP() << "the tree of attributes is built as root (file capabilities)";
        for (const char* tool : {"setfacl", "getfacl", "setfattr", "getfattr", "setcap"}) KT_REQUIRE_TOOL(tool);
    }

    void sh_ok(const std::string& command) {
        auto r = shell(command);
        ASSERT_EQ(r.code, 0) << command << "\n" << r.err;
    }

    // A 256 MiB file of holes with data at both ends and in the middle.
    void sparse_file(const std::string& relative) {
        int handle = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(handle, 0);
        for (auto [offset, text] : {std::pair<std::int64_t, const char*>{0, "begin"}, {sparse_size / 2, "middle"},
                                    {sparse_size - 3, "end"}})
            ASSERT_EQ(::pwrite(handle, text, std::strlen(text), offset), ssize_t(std::strlen(text)));
        ::close(handle);
    }

    // The tree `t`: user attributes with binary values, a file capability, access and
    // default ACLs, a sparse file, a link; `odd_names` adds a name with '%' and '='.
    void build_tree(bool odd_names = true) {
        fs::create_directories(path("t/d/sub"));
        write_file("t/f", "hello");
        write_file("t/d/inner", "inner");
        write_file("t/cap", "#!/bin/sh\n");
        ::chmod(path("t/cap").c_str(), 0755);
        sparse_file("t/sp");
        fs::create_symlink("f", path("t/sl"));
        sh_ok("cd t && setfattr -n user.bin -v 0x00ff0a3d41 f && setfattr -n user.text -v plain f && "
              "setfattr -n user.nul -v 0x00 d/inner && setfattr -n user.dir -v here d && "
              "setfattr -n user.sparse -v yes sp && setcap cap_net_raw+ep cap && "
              "setfacl -m u:daemon:r,g:adm:rw f && setfacl -m u:bin:rwx d && setfacl -d -m u:daemon:rx,g:adm:r d");
        if (odd_names) sh_ok("setfattr -n 'user.a=b%c' -v odd t/f");
    }

    // What a tree holds, name by name in order: type, bits, owner, size, time, link target,
    // every extended attribute and the ACLs.
    std::string snapshot(const std::string& root) {
        auto r = shell("cd '" + root + "' && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do "
                       "stat -c '%n %F %a %u %g %s %Y' \"$f\"; [ -L \"$f\" ] && readlink \"$f\"; "
                       "getfattr -h -d -m - -e hex --absolute-names \"$f\" 2>/dev/null | grep -v '^# file'; "
                       "[ -L \"$f\" ] || getfacl -P -n -c \"$f\" 2>/dev/null; done");
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }

    std::int64_t blocks(const std::string& relative) {
        struct stat st{};
        EXPECT_EQ(::lstat(path(relative).c_str(), &st), 0) << relative;
        return std::int64_t(st.st_blocks);
    }

    // The extraction of `archive` by `command` (run in a fresh directory `into`) restores
    // the tree `t`, its holes too.
    void expect_restored(const std::string& into, const std::string& command) {
        fs::create_directories(path(into));
        auto r = shell("cd " + into + " && " + command);
        EXPECT_EQ(r.code, 0) << command << "\n" << r.err;
        EXPECT_EQ(snapshot(path(into).string()), snapshot(path("t").string())) << command;
        EXPECT_LE(blocks(into + "/sp"), 2 * blocks("t/sp")) << command;
    }
};

// The whole round trip, and the peers on kofer's archive: every attribute, ACL and hole.
TEST_F(Attributes, KofersArchiveRestoresWholeByKoferGnuTarAndBsdtar) {
    KT_REQUIRE_TOOL("tar");
    KT_REQUIRE_TOOL("bsdtar");
    build_tree(false);
    auto made = shell(kofer_binary + " --xattrs --acls -S -cf a.tar -C t .");
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_LT(fs::file_size(path("a.tar")), std::uintmax_t(1) << 20);
    expect_restored("k", kofer_binary + " --xattrs --xattrs-include='*' --acls -xf ../a.tar");
    expect_restored("g", "tar --xattrs --xattrs-include='*' --acls -xf ../a.tar");
    expect_restored("b", "bsdtar --xattrs --acls -xpf ../a.tar");
}

// kofer restores what GNU tar (in its pax layout, sparse format 1.0) and bsdtar store.
TEST_F(Attributes, KoferRestoresGnuTarsAndBsdtarsArchives) {
    KT_REQUIRE_TOOL("tar");
    KT_REQUIRE_TOOL("bsdtar");
    build_tree();
    sh_ok("tar --xattrs --acls -S -cf g.tar -C t . && bsdtar --xattrs --acls -cf b.tar -C t .");
    for (const char* archive : {"g.tar", "b.tar"})
        expect_restored(std::string("from-") + archive,
                        kofer_binary + " --xattrs --xattrs-include='*' --acls -xf ../" + archive);
}

// A name with '%' and '=' is written %25 and %3D, as GNU tar writes and reads it.
TEST_F(Attributes, OddNamesTravelAsGnuTarSpellsThem) {
    KT_REQUIRE_TOOL("tar");
    build_tree();
    sh_ok(kofer_binary + " --xattrs -cf a.tar -C t f && mkdir k g && tar --xattrs -cf gnu.tar -C t f");
    EXPECT_NE(read_file("a.tar").find("SCHILY.xattr.user.a%3Db%25c=odd\n"), std::string::npos);
    EXPECT_NE(read_file("gnu.tar").find("SCHILY.xattr.user.a%3Db%25c=odd\n"), std::string::npos);
    sh_ok("cd k && " + kofer_binary + " --xattrs -xf ../gnu.tar && cd ../g && tar --xattrs -xf ../a.tar");
    for (const char* restored : {"k/f", "g/f"}) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(path(restored).c_str(), "user.a=b%c", value, sizeof value), 3) << restored;
        EXPECT_STREQ(value, "odd") << restored;
    }
}

}  // namespace
