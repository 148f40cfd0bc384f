// The header kinds of today's tars beside files, directories and links: volume labels,
// incremental-backup directories, multi-volume continuations, Solaris extended headers
// and access lists, extended attributes and access lists in pax records, and macOS's
// AppleDouble companions. Each archive is made by a peer where one can make it, and by
// hand where none can; each is listed, long-listed and extracted.
#include <sys/xattr.h>

#include <regex>

#include "create_support.h"
#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using kt::pax_record;

// Owners are pinned, so the long listing does not depend on who runs the test.
constexpr const char* gnu_owner = "--owner=root:0 --group=root:0";

struct KindRow {
    std::string label;
    const char* tool = nullptr;  // the peer that makes the archive; none: made by hand
    std::string peer{};          // shell command making a.tar in the test directory
    std::string archive{};
    bool attributes = false;     // the peer archives a file f that carries extended attributes
    std::string label_record{};  // the pax keyword the peer stores the security label under
    std::string listed{};        // -tf
    std::string long_listed{};   // -tvf; "{now}" stands for the date of the run
    std::string err{};           // -xf, after the blocksize line
    int code = 0;
    std::vector<std::string> tree{};
};

void PrintTo(const KindRow& row, std::ostream* out) { *out << row.label; }

std::vector<KindRow> kind_rows() {
    const std::string long_name(120, 'p');
    std::string acl_records = pax_record("SCHILY.acl.access", "user::rw-,user:1000:r--,group::r--,mask::r--,other::r--") +
                              pax_record("SCHILY.acl.default", "user::rwx\ngroup::r-x\nother::r-x\n") +
                              pax_record("SCHILY.xattr.user.comment", "hello world") +
                              pax_record("SCHILY.xattr.security.selinux", "system_u:object_r:tmp_t:s0\0"s) +
                              pax_record("SCHILY.xattr.system.posix_acl_access", "\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff"s) +
                              pax_record("LIBARCHIVE.xattr.user.comment", "aGVsbG8gd29ybGQ") +
                              pax_record("RHT.security.selinux", "system_u:object_r:tmp_t:s0");
    const std::string dated = " && touch -d @1000000000 ";
    return {
        {.label = "VolumeLabel", .tool = "tar",
         .peer = std::string("mkdir d && printf 'hello\\n' > d/f") + dated + "d/f && tar " + gnu_owner +
                 " -V 'my label' -cf a.tar d/f && rm -r d",
         .listed = "my label\nd/f\n",
         .long_listed = "V--------- 0/0        0 {now} my label--Volume Header--\n"
                        "-rw-r--r-- root/root  6 Sep 09 01:46 2001 d/f\n",
         .tree = {"d/", "d/f hello\n"}},
        // The directory's data is the list of its names.
        {.label = "IncrementalDirectory", .tool = "tar",
         .peer = std::string("mkdir d && printf 'hello\\n' > d/f && printf 'two\\n' > d/g") + dated + "d/f d/g d && tar " +
                 gnu_owner + " -g snapshot -cf a.tar d && rm -r d snapshot",
         .listed = "d/\nd/f\nd/g\n",
         .long_listed = "drwxr-xr-x root/root  7 Sep 09 01:46 2001 d/\n"
                        "-rw-r--r-- root/root  6 Sep 09 01:46 2001 d/f\n"
                        "-rw-r--r-- root/root  4 Sep 09 01:46 2001 d/g\n",
         .tree = {"d/", "d/f hello\n", "d/g two\n"}},
        // The second volume of two begins with the rest of big.
        {.label = "ContinuationOfAnEarlierVolume", .tool = "tar",
         .peer = std::string("head -c 30000 /dev/zero | tr '\\0' z > big && printf 'hello\\n' > f") + dated +
                 "big f && tar " + gnu_owner + " -M -L 20 -cf first.tar -f a.tar big f && rm big f first.tar",
         .listed = "big\nf\n",
         .long_listed = "?--------- 0/0    10032 Jan 01 00:00 1970 big unknown file type 'M'\n"
                        "-rw-r--r-- root/root  6 Sep 09 01:46 2001 f\n",
         .err = "kofer: big: continued from a previous volume, not extracted\n", .code = 4,
         .tree = {"f hello\n"}},
        // Solaris tar's extended header holds the records of a pax one.
        {.label = "SolarisExtendedHeader",
         .archive = kt::archive_of({{.name = "X/solaris", .data = pax_record("path", long_name) +
                                                                  pax_record("mtime", "1000000000.75"),
                                     .type = 'X'},
                                    {.name = "solaris", .data = "from solaris\n"}}),
         .listed = long_name + "\n", .long_listed = "-rw-r--r-- 0/0       13 Sep 09 01:46 2001 " + long_name + "\n",
         .tree = {long_name + " from solaris\n"}},
        // An access list goes with the file after it, under the file's own name.
        {.label = "SolarisAccessList",
         .archive = kt::archive_of({{.name = "f", .data = "user::rw-,group::r--,other::r--\0"s, .type = 'A'},
                                    {.name = "f", .data = "with a list\n"}}),
         .listed = "f\n", .long_listed = "-rw-r--r-- 0/0       12 Nov 05 00:53 1985 f\n", .tree = {"f with a list\n"}},
        {.label = "UnknownTypeLetter",
         .archive = kt::archive_of({{.name = "q", .data = "qq", .type = 'Q'}}),
         .listed = "q\n", .long_listed = "?rw-r--r-- 0/0        2 Nov 05 00:53 1985 q unknown file type 'Q'\n",
         .err = "kofer: Unknown file type 81 for q\n", .tree = {"q qq"}},
        {.label = "AclAndXattrRecords",
         .archive = kt::archive_of({{.name = "PaxHeaders/f", .data = acl_records, .type = 'x'},
                                    {.name = "f", .data = "attributes\n"}}),
         .listed = "f\n", .long_listed = "-rw-r--r-- 0/0       11 Nov 05 00:53 1985 f\n", .tree = {"f attributes\n"}},
        {.label = "AclAndXattrRecordsInAGlobalHeader",
         .archive = kt::archive_of({{.name = "GlobalHead", .data = acl_records, .type = 'g'},
                                    {.name = "f", .data = "attributes\n"}}),
         .listed = "f\n", .long_listed = "-rw-r--r-- 0/0       11 Nov 05 00:53 1985 f\n", .tree = {"f attributes\n"}},
        {.label = "AclAndXattrRecordsFromBsdtar", .tool = "bsdtar",
         .peer = "bsdtar --acls --xattrs --format pax --uid 0 --gid 0 --uname root --gname root -cf a.tar f && rm f",
         .attributes = true, .label_record = "LIBARCHIVE.xattr.security.selinux",
         .listed = "f\n", .long_listed = "-rw-r--r-- root/root 11 Sep 09 01:46 2001 f\n", .tree = {"f attributes\n"}},
        {.label = "AclAndXattrRecordsFromGnuTar", .tool = "tar",
         .peer = std::string("tar --format=posix --acls --xattrs --selinux ") + gnu_owner + " -cf a.tar f && rm f",
         .attributes = true, .label_record = "RHT.security.selinux",
         .listed = "f\n", .long_listed = "-rw-r--r-- root/root 11 Sep 09 01:46 2001 f\n", .tree = {"f attributes\n"}},
        // macOS's tar puts a file's resource fork and attributes in an AppleDouble file
        // "._NAME" before it: to anyone else that is a file like any other.
        {.label = "AppleDoubleCompanion",
         .archive = kt::archive_of({{.name = "dir/._file",
                                     .data = "\0\x05\x16\x07\0\x02\0\0Mac OS X        \0\x02\0\0"s},
                                    {.name = "dir/file", .data = "data fork\n"}}),
         .listed = "dir/._file\ndir/file\n",
         .long_listed = "-rw-r--r-- 0/0       28 Nov 05 00:53 1985 dir/._file\n"
                        "-rw-r--r-- 0/0       10 Nov 05 00:53 1985 dir/file\n",
         .tree = {"dir/", "dir/._file 28 bytes", "dir/file data fork\n"}},
    };
}

// The long listing's date of the run, in place of "{now}".
bool listing_matches(const std::string& expected, const std::string& actual) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    std::size_t from = 0;
    for (std::size_t at; (at = expected.find("{now}", from)) != std::string::npos; from = at + 5)
        pattern += std::regex_replace(expected.substr(from, at - from), special, R"(\$&)") +
                   "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2} [0-9]{4}";
    pattern += std::regex_replace(expected.substr(from), special, R"(\$&)");
    return std::regex_match(actual, std::regex(pattern));
}

std::vector<std::string> extracted(const fs::path& root) { return kt::tree_lines(root, 20); }

// A POSIX access list in the form the system keeps it as an attribute: a version, then
// entries of tag, permissions and id, little-endian.
std::string access_list_attribute() {
    struct AclEntry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    constexpr std::uint32_t no_id = 0xFFFFFFFF;
    const AclEntry entries[] = {{0x01, 6, no_id}, {0x02, 4, 1000}, {0x04, 4, no_id}, {0x10, 4, no_id}, {0x20, 4, no_id}};
    std::string bytes;
    auto put = [&](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) bytes += char((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return bytes;
}

class HeaderKinds : public kt::TempDirTest, public ::testing::WithParamInterface<KindRow> {
protected:
    // The file f with a user attribute, and where the system allows them, a security
    // label and an access list. Gives the pax keywords the archive must then carry.
    std::vector<std::string> make_attributed_file(const std::string& label_record) {
        kt::make_file(path("f"), "attributes\n", 0644, 1000000000);
        std::vector<std::string> keywords;
        const std::string comment = "hello world";
        if (::setxattr(path("f").c_str(), "user.comment", comment.data(), comment.size(), 0) != 0) return keywords;
        keywords.push_back("xattr.user.comment");
        const std::string label = "system_u:object_r:tmp_t:s0\0"s;
        if (::setxattr(path("f").c_str(), "security.selinux", label.data(), label.size(), 0) == 0)
            keywords.push_back(label_record);
        const std::string acl = access_list_attribute();
        if (::setxattr(path("f").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0)
            keywords.push_back("SCHILY.acl.access");
        kt::set_mtime(path("f"), 1000000000);
        return keywords;
    }
};

TEST_P(HeaderKinds, AreListedAndExtractedForWhatTheyAre) {
    const KindRow& row = GetParam();
    if (row.tool) {
        KT_REQUIRE_TOOL(row.tool);
        std::vector<std::string> keywords;
        if (row.attributes) {
            keywords = make_attributed_file(row.label_record);
            if (keywords.empty()) GTEST_SKIP() << "this file system keeps no extended attributes; skipping";
        }
        auto made = shell(row.peer);
        ASSERT_EQ(made.code, 0) << made.err;
        std::string archive = read_file("a.tar");
        for (const std::string& keyword : keywords)
            EXPECT_NE(archive.find(keyword), std::string::npos) << "the peer did not store " << keyword;
    } else {
        write_file("a.tar", row.archive);
    }
    // Peers end their archives on blocks of their own sizes.
    const std::regex blocksize_line("kofer: blocksize = [0-9]+\n");
    auto listed = kofer({"-tf", "a.tar"});
    EXPECT_EQ(listed.out, row.listed);
    EXPECT_TRUE(std::regex_match(listed.err, blocksize_line)) << listed.err;
    EXPECT_EQ(listed.code, 0);
    auto long_listed = kofer({"-tvf", "a.tar"});
    EXPECT_TRUE(listing_matches(row.long_listed, long_listed.out)) << long_listed.out;
    EXPECT_EQ(long_listed.code, 0);
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::regex_replace(r.err, blocksize_line, ""), row.err);
    EXPECT_TRUE(std::regex_search(r.err, blocksize_line)) << r.err;
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(extracted(path("x")), row.tree);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeaderKinds, ::testing::ValuesIn(kind_rows()),
                         [](const ::testing::TestParamInfo<KindRow>& row) { return row.param.label; });

}  // namespace
