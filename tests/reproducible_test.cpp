// Reproducible archives: --sort, --mtime, --clamp-mtime, --owner, --group, --numeric-owner,
// --mode and --pax-option make the same bytes of the same files, however they were made,
// when and by whom; each option read as GNU tar reads it, checked on the same line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli/date_argument.h"
#include "create_support.h"
#include "harness.h"

namespace {

bool running_as_root() { return ::geteuid() == 0; }

void set_time(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The files of the package, in the order they are made.
const std::vector<std::string> package_files{
    "pkg/README",       "pkg/b",          "pkg/B",  "pkg/_underscore", "pkg/src/z10.c",
    "pkg/src/z9.c",     "pkg/src/a-b.h",  "pkg/src/a.b.h",  "pkg/caf\xc3\xa9",
    "pkg/doc/" + std::string(70, 'n') + "/" + std::string(70, 'm'),
};

class Reproducible : public kt::TempDirTest {
protected:
    // The package below `root`, its files made in the order given or the other way round,
    // with times `shift` seconds (and some nanoseconds) on from the other copy's and, as
    // root, the owner `owner`.
    void package_make(const std::string& root, bool reversed, std::int64_t shift, int owner) {
        std::vector<std::string> order = package_files;
        if (reversed) std::reverse(order.begin(), order.end());
        for (const std::string& name : order) {
            kt::make_file(path(root + "/" + name), "contents of " + name + "\n", 0644, 0);
            set_time(path(root + "/" + name), 1600000000 + shift, long(shift % 1000) * 1000);
        }
        std::filesystem::create_directories(path(root + "/pkg/empty"));
        ASSERT_EQ(symlink("README", path(root + "/pkg/link").c_str()), 0);
        ASSERT_EQ(link(path(root + "/pkg/b").c_str(), path(root + "/pkg/src/hard").c_str()), 0);
        if (running_as_root()) {
            auto walked = shell("chown -hR " + std::to_string(owner) + ":" + std::to_string(owner) + " " + root);
            ASSERT_EQ(walked.code, 0) << walked.err;
        }
        for (const std::string& directory : {"pkg/doc/" + std::string(70, 'n'), std::string("pkg/src"), std::string("pkg/doc"),
                                             std::string("pkg/empty"), std::string("pkg")})
            set_time(path(root + "/" + directory), 1600000500 + shift, 0);
    }

    std::string archive_of(const std::string& root, const std::vector<std::string>& options, const std::string& name) {
        std::vector<std::string> line = options;
        for (const std::string& word : {std::string("-cf"), "../" + name, std::string("pkg")}) line.push_back(word);
        auto r = kofer(line, {.cwd = path(root).string()});
        EXPECT_EQ(r.code, 0) << r.err;
        return read_file(name);
    }
};

struct CopiesRow {
    std::string name;
    std::vector<std::string> options;
};

void PrintTo(const CopiesRow& row, std::ostream* out) { *out << row.name; }

class TwoCopies : public Reproducible, public ::testing::WithParamInterface<CopiesRow> {};

const std::vector<std::string> fixed{"--sort=name", "--mtime=2024-01-01 00:00:00Z", "--owner=0", "--group=0",
                                     "--numeric-owner"};
const std::string pax_names = "--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime";

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Two copies of a package, their files made in other orders (so that their directories
// list them in other orders where the file system keeps that order), with other times and
// owners, give the same archive byte for byte under the reproducible options, in each
// format and compressed; without them the archives differ.
TEST_P(TwoCopies, GiveTheSameBytesUnderTheReproducibleOptions) {
    package_make("one", false, 0, 1);
    package_make("two", true, 86400 + 777, 2);
    const CopiesRow& row = GetParam();
    std::string first = archive_of("one", row.options, "one.tar");
    std::string second = archive_of("two", row.options, "two.tar");
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(first == second) << "the two archives differ";
    std::vector<std::string> loose = row.options;
    loose.erase(std::remove_if(loose.begin(), loose.end(), [](const std::string& word) {
                    return word.starts_with("--mtime") || word.starts_with("--sort");
                }),
                loose.end());
    EXPECT_NE(archive_of("one", loose, "one-loose.tar"), archive_of("two", loose, "two-loose.tar"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, TwoCopies,
    ::testing::Values(CopiesRow{"pax", with(with({"--format=pax"}, fixed), {pax_names})},
                      CopiesRow{"posix_gzip", with(with({"--posix", "-z"}, fixed), {pax_names})},
                      CopiesRow{"posix_bzip2", with(with({"--posix", "-j"}, fixed), {pax_names})},
                      CopiesRow{"posix_xz", with(with({"--posix", "-J"}, fixed), {pax_names})},
                      CopiesRow{"posix_zstd", with(with({"--posix", "--zstd"}, fixed), {pax_names})},
                      CopiesRow{"posix_lzma", with(with({"--posix", "--lzma"}, fixed), {pax_names})},
                      CopiesRow{"posix_lzip", with(with({"--posix", "--lzip"}, fixed), {pax_names})},
                      CopiesRow{"posix_lzop", with(with({"--posix", "--lzop"}, fixed), {pax_names})},
                      CopiesRow{"posix_lz4", with(with({"--posix", "--lz4"}, fixed), {pax_names})},
                      CopiesRow{"posix_compress", with(with({"--posix", "-Z"}, fixed), {pax_names})},
                      CopiesRow{"gnu_zstd_19", with(with({"--zstd", "--options=zstd:compression-level=19"}, fixed), {})},
                      CopiesRow{"gnu", fixed}, CopiesRow{"oldgnu", with({"--format=oldgnu"}, fixed)},
                      CopiesRow{"ustar", with({"--format=ustar"}, fixed)}, CopiesRow{"v7", with({"-H", "v7"}, fixed)}),
    [](const auto& row) { return row.param.name; });

// The names of the archive, with the x headers left out.
std::vector<std::string> file_names(const std::string& archive) {
    std::vector<std::string> names;
    for (const kt::Member& m : kt::members_of(archive))
        if (m.type != 'x') names.push_back(m.name);
    return names;
}

// The entries of a directory as the file system lists them, by serial number, or by name.
std::vector<std::string> listed(const kt::fs::path& directory, const std::string& order) {
    auto r = kt::run_shell("python3 -c 'import os, sys\n"
                           "d = sys.argv[1]; names = os.listdir(d)\n"
                           "if sys.argv[2] == \"inode\": names.sort(key=lambda n: os.lstat(os.path.join(d, n)).st_ino)\n"
                           "for n in names: print(n)' '" + directory.string() + "' " + order);
    std::vector<std::string> names;
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t end = r.out.find('\n', at);
        names.push_back("dir/" + r.out.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// --sort=name archives a directory's entries in the byte order of their names, as GNU
// tar does; --sort=inode in the order of their serial numbers; --sort=none (the default)
// as the directory lists them.
TEST_F(Reproducible, SortPutsEachDirectorysEntriesInOrder) {
    KT_REQUIRE_TOOL("python3");
    for (const char* name : {"b", "B", "a", "_", "Z", "caf\xc3\xa9", "10", "9", "a.b", "a-b", "~", "A0"})
        kt::make_file(path(std::string("dir/") + name), name, 0644, 1600000000);
    std::vector<std::string> by_name = listed(path("dir"), "none");
    std::sort(by_name.begin(), by_name.end());
    by_name.insert(by_name.begin(), "dir/");
    struct Row {
        std::vector<std::string> options;
        std::vector<std::string> expected;
    } rows[] = {
        {{"--sort=name"}, by_name},
        {{"--sort=inode"}, with({"dir/"}, listed(path("dir"), "inode"))},
        {{"--sort=none"}, with({"dir/"}, listed(path("dir"), "none"))},
        {{}, with({"dir/"}, listed(path("dir"), "none"))},
        {{"--sort=inode", "--sort=name"}, by_name},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options.empty() ? "" : row.options.back());
        auto r = kofer(with(row.options, {"-cf", "a.tar", "dir"}));
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(file_names(read_file("a.tar")), row.expected);
    }
    KT_REQUIRE_TOOL("tar");
    ASSERT_EQ(shell("tar --sort=name -cf gnu.tar dir").code, 0);
    EXPECT_EQ(file_names(read_file("gnu.tar")), by_name);
}

struct SameLineRow {
    std::string name;
    std::vector<std::string> options;
};

void PrintTo(const SameLineRow& row, std::ostream* out) { *out << row.name; }

class AsGnuTar : public Reproducible, public ::testing::WithParamInterface<SameLineRow> {};

// --owner, --group, --mode and --mtime (with --clamp-mtime) give each file what GNU tar's
// give it on the same line: with --format=ustar the archives are the same bytes (pax for
// the times to the nanosecond).
TEST_P(AsGnuTar, TheSameLineGivesTheSameArchive) {
    KT_REQUIRE_TOOL("tar");
    const SameLineRow& row = GetParam();
    kt::make_file(path("src/f"), "read only\n", 0444, 1500000000);
    kt::make_file(path("src/x"), "runs\n", 0744, 1600000000);
    set_time(path("src/x"), 1600000000, 250000000);
    kt::make_file(path("src/new"), "new\n", 0640, 1800000000);
    kt::make_file(path("ref"), "", 0644, 1700000000);
    set_time(path("ref"), 1700000000, 123456789);
    std::filesystem::create_directories(path("src/d"));
    ASSERT_EQ(chmod(path("src/d").c_str(), 02755), 0);
    ASSERT_EQ(symlink("f", path("src/link").c_str()), 0);
    set_time(path("src/d"), 1550000000, 0);
    set_time(path("src"), 1550000000, 0);
    std::string words;
    for (const std::string& word : row.options) words += " '" + word + "'";
    // The same file-creation mask for both: --mode's clauses that name no users keep to it.
    kt::RunOptions utc{.env = {{"TZ", "UTC"}}};
    auto ours = shell("umask 022 && '" KOFER_BINARY "' --sort=name" + words + " -cf kofer.tar src", utc);
    auto theirs = shell("umask 022 && tar --sort=name" + words + " -cf gnu.tar src", utc);
    ASSERT_EQ(ours.code, 0) << ours.err;
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    EXPECT_EQ(ours.err, "");
    std::string a = read_file("kofer.tar"), b = read_file("gnu.tar");
    if (a == b) return;
    ADD_FAILURE() << "the archives differ";
    auto x = kt::members_of(a), y = kt::members_of(b);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        EXPECT_EQ(std::tuple(x[i].name, x[i].mode, x[i].uid, x[i].gid, x[i].uname, x[i].gname, x[i].mtime),
                  std::tuple(y[i].name, y[i].mode, y[i].uid, y[i].gid, y[i].uname, y[i].gname, y[i].mtime));
}

const std::string pax_times = "--pax-option=delete=atime,delete=ctime";

INSTANTIATE_TEST_SUITE_P(
    Options, AsGnuTar,
    ::testing::Values(
        SameLineRow{"owner_known", {"--format=ustar", "--owner=daemon"}},
        SameLineRow{"owner_number", {"--format=ustar", "--owner=1234"}},
        SameLineRow{"owner_number_known", {"--format=ustar", "--owner=2"}},
        SameLineRow{"owner_name_and_id", {"--format=ustar", "--owner=builder:77"}},
        SameLineRow{"owner_id_only", {"--format=ustar", "--owner=:5"}},
        SameLineRow{"owner_unknown_name", {"--format=ustar", "--owner=nosuchuser"}},
        SameLineRow{"group_known", {"--format=ustar", "--group=bin"}},
        SameLineRow{"group_number", {"--format=ustar", "--group=42"}},
        SameLineRow{"group_name_and_id", {"--format=ustar", "--group=staff:9"}},
        SameLineRow{"owners_numeric", {"--format=ustar", "--owner=daemon", "--group=bin", "--numeric-owner"}},
        SameLineRow{"mode_add_for_all", {"--format=ustar", "--mode=+w"}},
        SameLineRow{"mode_set_read", {"--format=ustar", "--mode==r"}},
        SameLineRow{"mode_search_where_any", {"--format=ustar", "--mode=a+X"}},
        SameLineRow{"mode_copy_group", {"--format=ustar", "--mode=u=g"}},
        SameLineRow{"mode_octal", {"--format=ustar", "--mode=755"}},
        SameLineRow{"mode_octal_zero", {"--format=ustar", "--mode=0"}},
        SameLineRow{"mode_octal_long", {"--format=ustar", "--mode=00644"}},
        SameLineRow{"mode_set_id", {"--format=ustar", "--mode=g+s,o+t"}},
        SameLineRow{"mode_clauses", {"--format=ustar", "--mode=ug=rwx,o-x"}},
        SameLineRow{"mode_nothing", {"--format=ustar", "--mode=="}},
        SameLineRow{"mode_operators", {"--format=ustar", "--mode=u-w,g=u,o+r-x"}},
        SameLineRow{"mode_reproducible", {"--format=ustar", "--mode=go-w,u+rw"}},
        SameLineRow{"mtime_seconds", {"--format=ustar", "--mtime=@1700000000"}},
        SameLineRow{"mtime_date", {"--format=ustar", "--mtime=2020-01-01 12:00:00"}},
        SameLineRow{"mtime_date_zone", {"--format=ustar", "--mtime=2020-01-01T12:00Z"}},
        SameLineRow{"mtime_of_a_file", {"--format=ustar", "--mtime=./ref"}},
        SameLineRow{"mtime_clamped", {"--format=ustar", "--mtime=@1600000000", "--clamp-mtime"}},
        SameLineRow{"mtime_fraction", {"--format=pax", pax_times, "--mtime=@1700000000.25"}},
        SameLineRow{"mtime_of_a_file_to_the_nanosecond", {"--format=pax", pax_times, "--mtime=./ref"}},
        SameLineRow{"mtime_clamped_to_the_nanosecond", {"--format=pax", pax_times, "--mtime=./ref", "--clamp-mtime"}},
        SameLineRow{"exthdr_name", {"--format=pax", "--pax-option=delete=atime,delete=ctime,exthdr.name=H/%d/%f/%n%%"}},
        SameLineRow{"mtime_record_of_every_entry", {"--format=pax", pax_times, "--pax-option=mtime:=7"}},
        SameLineRow{"delete_by_pattern", {"--format=pax", "--pax-option=delete=*time"}}),
    [](const auto& row) { return row.param.name; });

// %p in the name of an extended header is the process number, as in GNU tar.
TEST_F(Reproducible, TheProcessNumberNamesTheHeadersAskingForIt) {
    kt::make_file(path("f"), "x", 0644, 1600000000);
    set_time(path("f"), 1600000000, 5);
    auto r = shell("echo $$ > pid && exec '" KOFER_BINARY "' --format=pax --pax-option=exthdr.name=P%p/%f -cf a.tar f");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string pid = read_file("pid");
    pid.pop_back();
    auto members = kt::members_of(read_file("a.tar"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "P" + pid + "/f");
    EXPECT_EQ(members[0].type, 'x');
}

// KEYWORD=VALUE goes in a global header at the start, named and timed as globexthdr.name
// and globexthdr.mtime say; KEYWORD:=VALUE in every entry's extended header (which the
// change times make here); both are what the readers of pax headers see.
TEST_F(Reproducible, PaxOptionRecordsReachTheReaders) {
    KT_REQUIRE_TOOL("python3");
    kt::make_file(path("d/f"), "x", 0644, 1600000000);
    auto r = kofer({"--format=pax", "--pax-option=comment=made here,globexthdr.name=G.%n,globexthdr.mtime=@1234567",
                    "--pax-option=delete=atime,note:=every entry", "-cf", "a.tar", "d"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto members = kt::members_of(read_file("a.tar"));
    ASSERT_GE(members.size(), 1u);
    EXPECT_EQ(members[0].name, "G.1");
    EXPECT_EQ(members[0].type, 'g');
    EXPECT_EQ(members[0].mtime, 1234567);
    EXPECT_EQ(members[0].data, "21 comment=made here\n");
    auto listed_by_python = shell("python3 -c 'import tarfile\n"
                                  "t = tarfile.open(\"a.tar\")\n"
                                  "print(t.pax_headers.get(\"comment\"))\n"
                                  "for m in t: print(m.name, m.pax_headers.get(\"note\"))'");
    EXPECT_EQ(listed_by_python.out, "made here\nd every entry\nd/f every entry\n") << listed_by_python.err;
    KT_REQUIRE_TOOL("tar");
    auto gnu = shell("tar -tf a.tar");
    EXPECT_EQ(gnu.out, "d/\nd/f\n");
    EXPECT_EQ(gnu.code, 0) << gnu.err;
}

struct RefusalRow {
    std::vector<std::string> options;
    std::string message;  // the first lines of standard error
    int code = 1;         // a usage error, with the usage text; 2 for a value GNU tar ends on
};

// What the options cannot mean is refused before anything is written, in GNU tar's words:
// as a usage error, or where GNU tar ends without its usage text, with its exit code.
TEST_F(Reproducible, WhatTheOptionsCannotMeanIsRefused) {
    kt::make_file(path("f"), "x", 0644, 1600000000);
    const RefusalRow rows[] = {
        {{"--sort=size"},
         "kofer: invalid argument 'size' for '--sort'\nValid arguments are:\n  - 'none'\n  - 'name'\n  - 'inode'\n"},
        {{"--clamp-mtime"}, "kofer: --clamp-mtime needs a date specified using --mtime\n"},
        {{"--mtime=someday"}, "kofer: unknown date format 'someday'\n"},
        {{"--owner=builder:x1"}, "kofer: x1: Invalid owner or group ID\n", 2},
        {{"--group=:"}, "kofer: : Invalid owner or group ID\n", 2},
        {{"--mode=u+q"}, "kofer: Invalid mode given on option\n", 2},
        {{"--mode=8"}, "kofer: Invalid mode given on option\n", 2},
        {{"--mode=u+r,"}, "kofer: Invalid mode given on option\n", 2},
        {{"--pax-option=delete=atime"}, "kofer: --pax-option can be used only on POSIX archives\n"},
        {{"--format=ustar", "--pax-option=delete=atime"}, "kofer: --pax-option can be used only on POSIX archives\n"},
        {{"--format=pax", "--pax-option=linkdata"}, "kofer: Keyword linkdata is unknown or not yet implemented\n"},
        {{"--format=pax", "--pax-option=GNU.sparse.size:=1"}, "kofer: Keyword GNU.sparse.size cannot be overridden\n"},
        {{"--format=pax", "--pax-option=exthdr.mtime=soon"}, "kofer: unknown date format 'soon'\n"},
        {{"--format=ustar", "--xattrs"}, "kofer: --xattrs can be used only on POSIX archives\n"},
        {{"--format=ustar", "-S"}, "kofer: GNU features wanted on incompatible archive format\n"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.options[0]);
        auto r = kofer(with(row.options, {"-cf", "a.tar", "f"}));
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(r.err.substr(0, row.message.size()), row.message);
        if (row.code == 1) {
            EXPECT_NE(r.err.find("kofer: valid options:\n"), std::string::npos) << "the usage text follows";
        } else {
            EXPECT_EQ(r.err, row.message);
        }
        EXPECT_FALSE(std::filesystem::exists(path("a.tar")));
    }
}

// -H is --format, in both syntaxes; --posix is --format=pax.
TEST_F(Reproducible, TheFormatIsNamedAsGnuTarNamesIt) {
    kt::make_file(path("f"), "x", 0644, 1600000000);
    const std::string posix("ustar\0" "00", 8);
    struct Row {
        std::vector<std::string> line;
        std::string magic;
    } rows[] = {
        {{"-H", "ustar", "-cf", "a.tar", "f"}, posix},
        {{"-Hustar", "-cf", "a.tar", "f"}, posix},
        {{"cHf", "ustar", "a.tar", "f"}, posix},
        {{"--posix", "-cf", "a.tar", "f"}, posix},
        {{"--format=posix", "-cf", "a.tar", "f"}, posix},
        {{"-H", "oldgnu", "-cf", "a.tar", "f"}, std::string("ustar  \0", 8)},
        {{"-cf", "a.tar", "f"}, std::string("ustar  \0", 8)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line[0] + " " + row.line[1]);
        auto r = kofer(row.line);
        ASSERT_EQ(r.code, 0) << r.err;
        auto members = kt::members_of(read_file("a.tar"));
        ASSERT_FALSE(members.empty());
        EXPECT_EQ(members.back().magic, row.magic);
    }
}

// The times of --mtime to the nanosecond: a fraction of the epoch form or of the seconds
// of a date, or a file's own; before 1970 the fraction counts back.
TEST(DateArgument, KeepsTheNanosecondsOfAFraction) {
    struct Row {
        const char* text;
        std::int64_t seconds;
        long nanoseconds;
    } rows[] = {
        {"@1700000000.25", 1700000000, 250000000},
        {"@1700000000,5", 1700000000, 500000000},
        {"@1.123456789999", 1, 123456789},
        {"@-1.5", -2, 500000000},
        {"@-3", -3, 0},
        {"2020-01-01 00:00:01.5Z", 1577836801, 500000000},
        {"2020-01-01T00:00Z", 1577836800, 0},
    };
    for (const Row& row : rows) {
        std::int64_t seconds = 0;
        long nanoseconds = -1;
        ASSERT_EQ(date_argument_read(row.text, seconds, nanoseconds), DateReading::read) << row.text;
        EXPECT_EQ(seconds, row.seconds) << row.text;
        EXPECT_EQ(nanoseconds, row.nanoseconds) << row.text;
    }
}

}  // namespace
