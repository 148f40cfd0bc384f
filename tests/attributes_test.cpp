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
#include <map>
#include <regex>
#include <sstream>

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

// Without --xattrs-include, extraction restores the user namespace only, as GNU tar does
// on the same line; what it holds back is said, not counted.
TEST_F(Attributes, ExtractionTakesTheUserNamespaceUnlessAsked) {
    KT_REQUIRE_TOOL("tar");
    build_tree(false);
    sh_ok(kofer_binary + " --xattrs --acls -S -cf a.tar -C t . && mkdir k g");
    auto r = shell("cd k && " + kofer_binary + " --xattrs --acls -xf ../a.tar");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, std::string(block_line) +
                         "kofer: extended attributes outside the user namespace not restored (1 in all); "
                         "--xattrs-include='*' restores them\n");
    sh_ok("cd g && tar --xattrs --acls -xf ../a.tar");
    EXPECT_EQ(snapshot(path("k").string()), snapshot(path("g").string()));
    EXPECT_EQ(::getxattr(path("k/cap").c_str(), "security.capability", nullptr, 0), -1);
    EXPECT_GT(::getxattr(path("k/f").c_str(), "user.bin", nullptr, 0), 0);
}

// The patterns choose as GNU tar's do, on creation and on extraction. (GNU tar also stores
// the ACLs' own attributes with the others; kofer stores ACLs in their text form only.)
TEST_F(Attributes, PatternsChooseAsGnuTarChooses) {
    KT_REQUIRE_TOOL("tar");
    build_tree();
    const char* lines[] = {"--xattrs", "--xattrs-include='user.b*'", "--xattrs --xattrs-exclude='user.b*'",
                           "--xattrs-include='user.*' --xattrs-include='sec*' --xattrs-exclude='*text'",
                           "--xattrs --no-xattrs"};
    auto keys = [](const std::string& archive) {
        std::string found;
        std::regex key("SCHILY\\.xattr\\.([^=]*)=");
        for (auto m = std::sregex_iterator(archive.begin(), archive.end(), key); m != std::sregex_iterator(); ++m)
            if (!(*m)[1].str().starts_with("system.posix_acl_")) found += (*m)[1].str() + " ";
        return found;
    };
    for (const char* line : lines) {
        sh_ok(kofer_binary + " " + line + " -cf k.tar -C t f cap && tar " + line + " -cf g.tar -C t f cap");
        EXPECT_EQ(keys(read_file("k.tar")), keys(read_file("g.tar"))) << line;
        fs::remove_all(path("k"));
        fs::remove_all(path("g"));
        sh_ok("mkdir k g && tar --xattrs -cf all.tar -C t f cap && cd k && " + kofer_binary + " " + line +
              " -pxf ../all.tar 2>/dev/null && cd ../g && tar " + line + " -xf ../all.tar");
        EXPECT_EQ(snapshot(path("k").string()), snapshot(path("g").string())) << line;
    }
}

// As another user: no file capability, no attribute the user may not set; each refusal
// said once with its count, and counted.
TEST_F(Attributes, AnotherUserIsGrantedNothing) {
    KT_REQUIRE_TOOL("setpriv");
    build_tree(false);
    sh_ok("setfattr -n trusted.kofer -v secret t/f && setfattr -n trusted.other -v x t/d/inner");
    sh_ok(kofer_binary + " --xattrs --acls -S -cf a.tar -C t .");
    // A scratch directory of its own under /tmp, where that user can reach it.
    std::string scratch = "/tmp/kofer-attrs-" + std::to_string(::getpid());
    fs::remove_all(scratch);
    fs::create_directories(scratch + "/x");
    fs::copy_file(path("a.tar"), scratch + "/a.tar");
    fs::permissions(scratch, fs::perms::all);
    fs::permissions(scratch + "/x", fs::perms::all);
    auto r = kt::run_shell("cd " + scratch + "/x && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                           kofer_binary + " --xattrs --xattrs-include='*' --acls -xf ../a.tar");
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("kofer: file capabilities not set: only root sets them (1 in all)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kofer: extended attributes of the trusted namespace not set: Operation not permitted (2 in all)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(::getxattr((scratch + "/x/cap").c_str(), "security.capability", nullptr, 0), -1);
    EXPECT_EQ(::getxattr((scratch + "/x/f").c_str(), "trusted.kofer", nullptr, 0), -1);
    struct stat st{};
    ASSERT_EQ(::stat((scratch + "/x/cap").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_GT(::getxattr((scratch + "/x/f").c_str(), "user.bin", nullptr, 0), 0);
    fs::remove_all(scratch);
}

// Another user sets attributes of the user namespace only on what its owner may write: a
// file archived read-only still gets them, and its own bits after them, as bsdtar restores
// it (GNU tar 1.34 refuses the attribute and then the file's data); no bit is left wider.
TEST_F(Attributes, AnotherUserRestoresTheAttributesOfReadOnlyFiles) {
    KT_REQUIRE_TOOL("setpriv");
    KT_REQUIRE_TOOL("bsdtar");
    struct Row {
        const char* name;
        unsigned mode;
    };
    const Row rows[] = {{"ro", 0444}, {"rx", 0555}, {"none", 0000}, {"rodir", 0555}, {"rodir/in", 0400}};
    fs::create_directories(path("t/rodir"));
    for (const Row& row : rows) {
        if (std::string(row.name) != "rodir") write_file(std::string("t/") + row.name, row.name);
        sh_ok(std::string("setfattr -n user.kofer -v ") + row.name + " t/" + row.name);
    }
    for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) ::chmod(path(std::string("t/") + it->name).c_str(), it->mode);
    sh_ok(kofer_binary + " --xattrs -cf a.tar -C t .");
    std::string scratch = "/tmp/kofer-readonly-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    ASSERT_EQ(::chown(scratch.c_str(), 65534, 65534), 0);
    fs::copy_file(path("a.tar"), scratch + "/a.tar");
    ASSERT_EQ(::chmod((scratch + "/a.tar").c_str(), 0644), 0);
    const std::pair<const char*, std::string> tools[] = {
        {"kofer", "'" + kt::kofer_for_other_users() + "' --xattrs -xf"},
        {"kofer-p", "'" + kt::kofer_for_other_users() + "' --xattrs -xpf"},
        {"bsdtar", "bsdtar --xattrs -xf"}};
    for (const auto& [label, command] : tools) {
        SCOPED_TRACE(label);
        std::string into = scratch + "/" + label;
        auto r = kt::run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \"umask 027; mkdir '" + into +
                               "' && cd '" + into + "' && exec " + command + " ../a.tar\"");
        EXPECT_EQ(r.code, 0) << r.err;
        for (const Row& row : rows) {
            std::string there = into + "/" + row.name;
            char value[32] = {};
            EXPECT_EQ(::lgetxattr(there.c_str(), "user.kofer", value, sizeof value), ssize_t(std::strlen(row.name)))
                << row.name;
            EXPECT_STREQ(value, row.name);
            struct stat st{};
            ASSERT_EQ(::lstat(there.c_str(), &st), 0) << row.name;
            unsigned want = std::string(label) == "kofer-p" ? row.mode : row.mode & ~0027u;
            EXPECT_EQ(st.st_mode & 07777, want) << row.name;
        }
    }
    shell("chmod -R u+rwx '" + scratch + "'");
    fs::remove_all(scratch);
}

// --selinux stores the label as RHT.security.selinux, as GNU tar does, and restores it,
// where the kernel lets root set the attribute.
TEST_F(Attributes, SelinuxLabelTravels) {
    write_file("f", "x");
    if (shell("setfattr -n security.selinux -v system_u:object_r:tmp_t:s0 f").code != 0)
        GTEST_SKIP() << "this kernel does not let security.selinux be set here";
    sh_ok(kofer_binary + " --selinux -cf a.tar f && mkdir x");
    EXPECT_NE(read_file("a.tar").find("RHT.security.selinux=system_u:object_r:tmp_t:s0\n"), std::string::npos);
    EXPECT_EQ(read_file("a.tar").find("SCHILY.xattr"), std::string::npos);
    sh_ok("cd x && " + kofer_binary + " --selinux -xf ../a.tar");
    char label[64] = {};
    EXPECT_GT(::getxattr(path("x/f").c_str(), "security.selinux", label, sizeof label), 0);
    EXPECT_STREQ(label, "system_u:object_r:tmp_t:s0");
}

// A file system that holds no ACLs (nor attributes) is said so once for all.
TEST_F(Attributes, NoAclsOnTheFileSystemIsSaidOnce) {
    build_tree(false);
    sh_ok(kofer_binary + " --xattrs --acls -S -cf a.tar -C t . && mkdir ram");
    if (shell("mount -t ramfs none ram").code != 0) GTEST_SKIP() << "no ramfs can be mounted here";
    auto r = shell("cd ram && " + kofer_binary + " --xattrs --acls -xf ../a.tar");
    shell("umount ram");
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, std::string(block_line) +
                     "kofer: ACLs not set: Operation not supported (3 in all)\n"
                     "kofer: extended attributes of the user namespace not set: Operation not supported (5 in all)\n"
                     "kofer: extended attributes outside the user namespace not restored (1 in all); "
                     "--xattrs-include='*' restores them\n");
}

// No attribute call without the options; with them one listing a name.
TEST_F(Attributes, NoAttributeCallsUnlessAsked) {
    KT_REQUIRE_TOOL("strace");
    build_tree(false);
    auto calls = [&](const std::string& line) {
        // The leak checker cannot run under ptrace.
        auto r = shell("strace -f -qq -c -o calls.txt -e trace=%file,desc " + kofer_binary + " " + line +
                           " >/dev/null 2>&1; cat calls.txt",
                       {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
        std::map<std::string, long> counts;
        std::regex row(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$)");
        std::istringstream lines(r.out);
        for (std::string text; std::getline(lines, text);) {
            std::smatch m;
            if (std::regex_match(text, m, row)) counts[m[2]] = std::stol(m[1]);
        }
        return counts;
    };
    sh_ok(kofer_binary + " --xattrs --acls -S -cf a.tar -C t . && mkdir x");
    auto names = [](std::map<std::string, long> counts) {
        long n = 0;
        for (const char* call : {"listxattr", "llistxattr", "flistxattr", "getxattr", "lgetxattr", "fgetxattr",
                                 "setxattr", "lsetxattr", "fsetxattr"})
            n += counts[call];
        return n;
    };
    EXPECT_EQ(names(calls("-S -cf plain.tar -C t .")), 0);
    EXPECT_EQ(names(calls("-xf ../a.tar -C x")), 0);
    // One listing for each of the 7 objects below the top.
    auto listed = calls("--xattrs --acls -cf b.tar -C t d f sl cap sp");
    EXPECT_EQ(listed["flistxattr"] + listed["llistxattr"], 7);
}

// Hostile archives: attributes aimed through links or at names a later entry replaces,
// values too large or malformed, ACLs that do not parse. Nothing outside the extraction
// directory changes, and each gets a clear word.
struct HostileRow {
    const char* what;
    std::vector<Entry> entries;
    int code;
    std::vector<std::string> said;  // lines standard error holds
};

const std::string capability = std::string("\x01\x00\x00\x02\x00\x20\x00\x00", 8) + std::string(12, '\0');

std::vector<HostileRow> hostile_rows() {
    auto cap = [](const std::string& name, const std::string& data = "new") {
        return std::vector<Entry>{pax_entry(pax_record("SCHILY.xattr.security.capability", capability)),
                                  {.name = name, .data = data, .mode = 0755}};
    };
    auto with = [](std::vector<Entry> first, std::vector<Entry> then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    return {
        {"a capability on a link's name replaces the link", with({{.name = "lnk", .type = '2', .linkname = "../victim"}}, cap("lnk")), 0, {}},
        {"a capability through a link out", with({{.name = "up", .type = '2', .linkname = ".."}}, cap("up/victim")), 4,
         {"kofer: up/victim: would be written outside the extraction directory, not extracted"}},
        {"a capability on a name a later link takes", with(cap("f"), {{.name = "f", .type = '2', .linkname = "../victim"}}), 0, {}},
        {"a capability on a hard link to what was there",
         with({pax_entry(pax_record("SCHILY.xattr.security.capability", capability))},
              {{.name = "hl", .type = '1', .linkname = "inside"}}),
         0, {}},
        {"a capability on a directory", with({pax_entry(pax_record("SCHILY.xattr.security.capability", capability))},
                                             {{.name = "dir/", .type = '5', .mode = 0755}}),
         4, {"kofer: file capabilities not set: only a regular file takes one (1 in all)"}},
        {"a value too large", {pax_entry(pax_record("SCHILY.xattr.user.big", std::string(100000, 'v'))), {.name = "big", .data = "b"}}, 4,
         {"kofer: big: cannot set user.big: Argument list too long"}},
        {"an attribute without a name", {pax_entry(pax_record("SCHILY.xattr.", "v")), {.name = "m", .data = "m"}}, 4,
         {"kofer: Malformed extended header; the rest of it is ignored"}},
        {"a name with a NUL in it", {pax_entry(pax_record(std::string("SCHILY.xattr.user.a\0b", 21), "v")), {.name = "m", .data = "m"}}, 4,
         {"kofer: Malformed extended header; the rest of it is ignored"}},
        {"an ACL that does not parse", {pax_entry(pax_record("SCHILY.acl.access", "garbage")), {.name = "a", .data = "a"}}, 4,
         {"kofer: a: access ACL not set: bad entry 'garbage'"}},
        {"an ACL of an unknown user",
         {pax_entry(pax_record("SCHILY.acl.access", "user::rw-,user:no-such-user-kofer:r--,group::r--,mask::r--,other::r--")),
          {.name = "a", .data = "a"}},
         4, {"kofer: a: access ACL not set: unknown user no-such-user-kofer"}},
        {"an ACL without its owner entry", {pax_entry(pax_record("SCHILY.acl.access", "group::r--,other::r--")), {.name = "a", .data = "a"}}, 4,
         {"kofer: a: access ACL not set: no owner, group or other entry"}},
    };
}

TEST_F(Attributes, HostileArchivesChangeNothingOutside) {
    for (const HostileRow& row : hostile_rows()) {
        fs::remove_all(path("x"));
        fs::create_directories(path("x"));
        write_file("victim", "precious");
        write_file("x/inside", "there before");
        write_file("a.tar", kt::archive_of(row.entries));
        auto r = shell("cd x && " + kofer_binary + " --xattrs --xattrs-include='*' --acls -xf ../a.tar");
        EXPECT_EQ(r.code, row.code) << row.what << "\n" << r.err;
        for (const std::string& line : row.said) EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << row.what << "\n" << r.err;
        EXPECT_EQ(read_file("victim"), "precious") << row.what;
        for (const char* untouched : {"victim", "x/inside"})
            EXPECT_EQ(::llistxattr(path(untouched).c_str(), nullptr, 0), 0) << row.what << ": " << untouched;
    }
}

// bsdtar's fourth field gives the id where this system lacks the name.
TEST_F(Attributes, AclIdsStandInForUnknownNames) {
    write_file("a.tar", kt::archive_of({pax_entry(pax_record(
                                            "SCHILY.acl.access",
                                            "user::rw-,user:no-such-user-kofer:r--:4242,group::r--,mask::r--,other::r--")),
                                        {.name = "a", .data = "a"}}));
    sh_ok("mkdir x && cd x && " + kofer_binary + " --acls -xf ../a.tar");
    EXPECT_NE(shell("getfacl -n x/a").out.find("user:4242:r--\n"), std::string::npos);
}

}  // namespace
