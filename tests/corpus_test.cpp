// Archives written by other tar programs on other systems (tests/data/corpus): each is
// listed and extracted, and what kofer shows and makes is written down per file. The
// names, owners, sizes, types, modes and times are the ones the system's tar lists for
// them: pax 'x', GNU 'L' and 'K' and Solaris 'A' entries go with the entry they
// describe; both ustar magics and pax records bring owner names, other headers numbers;
// files get their archived times to the second, and symbolic links their own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "harness.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

struct CorpusRow {
    const char* file;          // below the corpus directory
    const char* flags;         // option letters added to -tv and -x
    const char* listing;       // standard output of -tvf, TZ=UTC
    const char* list_err;
    int list_code;
    const char* extract_err;   // standard error of -xf
    int extract_code;
    // "name/" for a directory, "name size mtime" (UTC) for a file, "name -> target size
    // mtime" for a symbolic link
    std::vector<std::string> tree;
    bool as_root = false;      // rewrites a file of mode 0, which only root may
};

const std::vector<CorpusRow>& corpus_rows() {
    static const std::vector<CorpusRow> rows = {
        {"commons-compress/FreeBSD_.tar", "",
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 1\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 12\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 123\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 1234\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 12345\n"
         "-rw-r--r-- sebb/sebb 27 Mar 28 22:10 2009 123450\n"
         "-rw-rw-r-- sebb/sebb 26 Mar 28 22:10 2009 123456\n"
         "-rw-r--r-- sebb/sebb 25 Mar 28 22:10 2009 123457\n"
         "-rw-r--r-- sebb/sebb 24 Mar 28 22:10 2009 123458\n"
         "-rw-r--r-- sebb/sebb 23 Mar 28 22:10 2009 123459\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"1 27 2009-03-28 22:10:21",
          "12 27 2009-03-28 22:10:21",
          "123 27 2009-03-28 22:10:21",
          "1234 27 2009-03-28 22:10:22",
          "12345 27 2009-03-28 22:10:22",
          "123450 27 2009-03-28 22:10:22",
          "123456 26 2009-03-28 22:10:22",
          "123457 25 2009-03-28 22:10:22",
          "123458 24 2009-03-28 22:10:22",
          "123459 23 2009-03-28 22:10:22"}},
        {"commons-compress/FreeBSD_ustar.tar", "",
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 1\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 12\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 123\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 1234\n"
         "-rw-rw-r-- sebb/sebb 27 Mar 28 22:10 2009 12345\n"
         "-rw-r--r-- sebb/sebb 27 Mar 28 22:10 2009 123450\n"
         "-rw-rw-r-- sebb/sebb 26 Mar 28 22:10 2009 123456\n"
         "-rw-r--r-- sebb/sebb 25 Mar 28 22:10 2009 123457\n"
         "-rw-r--r-- sebb/sebb 24 Mar 28 22:10 2009 123458\n"
         "-rw-r--r-- sebb/sebb 23 Mar 28 22:10 2009 123459\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"1 27 2009-03-28 22:10:21",
          "12 27 2009-03-28 22:10:21",
          "123 27 2009-03-28 22:10:21",
          "1234 27 2009-03-28 22:10:22",
          "12345 27 2009-03-28 22:10:22",
          "123450 27 2009-03-28 22:10:22",
          "123456 26 2009-03-28 22:10:22",
          "123457 25 2009-03-28 22:10:22",
          "123458 24 2009-03-28 22:10:22",
          "123459 23 2009-03-28 22:10:22"}},
        {"commons-compress/SunOS_cf.tar", "",
         "-rw-r--r-- sebb/other 27 Mar 28 18:21 2009 1\n"
         "-rw-r--r-- sebb/other 27 Mar 28 21:54 2009 12\n"
         "-rw-r--r-- sebb/other 27 Mar 28 21:54 2009 123\n"
         "-rw-r--r-- sebb/other 27 Mar 28 21:54 2009 1234\n"
         "-rw-r--r-- sebb/other 27 Mar 28 21:54 2009 12345\n"
         "-rw-r--r-- sebb/other 27 Mar 28 21:56 2009 123450\n"
         "-rw-r--r-- sebb/other 26 Mar 28 22:00 2009 123456\n"
         "-rw-r--r-- sebb/other 25 Mar 28 22:01 2009 123457\n"
         "-rw-r--r-- sebb/other 24 Mar 28 22:01 2009 123458\n"
         "-rw-r--r-- sebb/other 23 Mar 28 22:01 2009 123459\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"1 27 2009-03-28 18:21:02",
          "12 27 2009-03-28 21:54:20",
          "123 27 2009-03-28 21:54:25",
          "1234 27 2009-03-28 21:54:35",
          "12345 27 2009-03-28 21:54:37",
          "123450 27 2009-03-28 21:56:25",
          "123456 26 2009-03-28 22:00:20",
          "123457 25 2009-03-28 22:01:00",
          "123458 24 2009-03-28 22:01:10",
          "123459 23 2009-03-28 22:01:19"}},
        // A time in base-256: -1, a second before 1970, on disk too.
        {"commons-compress/preepoch-star.tar", "",
         "-rw-r--r-- stefan/stefan 0 Dec 31 23:59 1969 foo\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"foo 0 1969-12-31 23:59:59"}},
        // The link's time field begins with a NUL: time 0 (the system's tar reads on to 1978).
        {"commons-compress/simple-aix-native-tar.tar", "",
         "drwxrwxrwx clark/audit 0 Feb 24 21:32 2012 sample/\n"
         "lrwxrwxrwx clark/audit 0 Jan 01 00:00 1970 sample/link-to-txt-file.lnk -> text-file.txt\n"
         "-rw-rw-rw- clark/audit 0 Feb 24 21:31 2012 sample/text-file.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"sample/",
          "sample/link-to-txt-file.lnk -> text-file.txt 13 1970-01-01 00:00:00",
          "sample/text-file.txt 0 2012-02-24 21:31:55"}},
        {"commons-compress/test-times-bsd-folder.tar", "",
         "drwxrwxrwx 0/0        0 Mar 16 10:19 2022 test/\n"
         "-rw-rw-rw- 0/0       15 Mar 16 10:21 2022 test/test-times.txt\n",
         "kofer: blocksize = 9\n", 0,
         "kofer: blocksize = 9\n", 0,
         {"test/", "test/test-times.txt 15 2022-03-16 10:21:00"}},
        {"commons-compress/test-times-gnu.tar", "",
         "-rw-r--r-- andre/197609 16 Mar 14 01:25 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 16 2022-03-14 01:25:03"}},
        {"commons-compress/test-times-oldbsdtar.tar", "",
         "-rwxrwxrwx 1000/1000 15 Mar 17 01:52 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 15 2022-03-17 01:52:25"}},
        {"commons-compress/test-times-oldgnu.tar", "",
         "-rw-r--r-- andre/197609 16 Mar 14 01:25 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 16 2022-03-14 01:25:03"}},
        {"commons-compress/test-times-posix.tar", "",
         "-rw-r--r-- andre/197609 16 Mar 14 01:25 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 16 2022-03-14 01:25:03"}},
        {"commons-compress/test-times-star-folder.tar", "",
         "drwxrwxrwx 1000/1000  0 Mar 17 00:24 2022 test/\n"
         "-rwxrwxrwx 1000/1000 17 Mar 17 00:38 2022 test/test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test/", "test/test-times.txt 17 2022-03-17 00:38:20"}},
        {"commons-compress/test-times-ustar.tar", "",
         "-rw-r--r-- andre/197609 16 Mar 14 01:25 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 16 2022-03-14 01:25:03"}},
        {"commons-compress/test-times-v7.tar", "",
         "-rw-r--r-- 197609/197609 16 Mar 14 01:25 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 16 2022-03-14 01:25:03"}},
        {"commons-compress/test-times-xstar.tar", "",
         "-rwxrwxrwx andre/andre 15 Mar 14 04:11 2022 test-times.txt\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"test-times.txt 15 2022-03-14 04:11:22"}},
        // GNU long names: the 'L' and 'K' entries give the names of the entries after them.
        {"libarchive/test_compat_gtar_1.tar", "",
         "-rw-r--r-- tim/tim    0 Dec 09 05:43 2007 12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890\n"
         "lrwxr-xr-x tim/tim    0 Dec 09 05:44 2007 abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij -> 12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890\n",
         "kofer: blocksize = 20\n", 0,
         "kofer: blocksize = 20\n", 0,
         {"12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890 0 2007-12-09 05:43:23",
          "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij -> 12345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890 200 2007-12-09 05:44:03"}},
        // uid in base-256, gid of eight digits without terminator: the names are shown.
        {"libarchive/test_compat_gtar_2.tar", "",
         "-rw-rw-rw- test/big 119 Nov 21 22:25 2016 file_with_big_uid_gid\n",
         "kofer: blocksize = 4\n", 0,
         "kofer: blocksize = 4\n", 0,
         {"file_with_big_uid_gid 119 2016-11-21 22:25:59"}},
        {"libarchive/test_compat_perl_archive_tar.tar", "",
         "-rw-r--r-- john/john  5 Dec 01 14:38 2016 file1\n",
         "kofer: blocksize = 4\n", 0,
         "kofer: blocksize = 4\n", 0,
         {"file1 5 2016-12-01 14:38:19"}},
        // uid and gid of seven blanks and a NUL read as 0.
        {"libarchive/test_compat_plexus_archiver_tar.tar", "",
         "-rw-rw-r-- 0/0      177 Jul 05 18:11 2014 commons-logging-1.2/NOTICE.txt\n",
         "kofer: blocksize = 4\n", 0,
         "kofer: blocksize = 4\n", 0,
         {"commons-logging-1.2/", "commons-logging-1.2/NOTICE.txt 177 2014-07-05 18:11:36"}},
        // The access lists ('A') go with the entries after them: neither listed nor made.
        {"libarchive/test_compat_solaris_tar_acl.tar", "",
         "-rw-r--r-- 1000/root  0 Apr 25 12:56 2009 file-with-posix-acls\n"
         "drwxr-x--- 1000/root  0 Jan 14 21:14 2017 dir-with-posix-acls/\n"
         "-rw-r----- 1000/root  0 Jan 14 21:26 2017 file-with-nfsv4-acls\n"
         "drwxr-x--- root/root  0 Jan 14 21:27 2017 dir-with-nfsv4-acls/\n",
         "kofer: blocksize = 14\n", 0,
         "kofer: blocksize = 14\n", 0,
         {"dir-with-nfsv4-acls/",
          "dir-with-posix-acls/",
          "file-with-nfsv4-acls 0 2017-01-14 21:26:57",
          "file-with-posix-acls 0 2009-04-25 12:56:15"}},
        // The first directory's size field says 1 with no data after it: both are there.
        {"libarchive/test_compat_tar_directory_1.tar", "",
         "drwx------ 0/0        0 Jan 01 00:00 1970 directory1/\n"
         "drwx------ 0/0        0 Jan 01 00:00 1970 directory2/\n",
         "kofer: blocksize = 4\n", 0,
         "kofer: blocksize = 4\n", 0,
         {"directory1/", "directory2/"}},
        // The link's size field says 321 with no data after it; the link is restored.
        {"libarchive/test_compat_tar_hardlink_1.tar", "",
         "-r--r--r-- 1851/3   321 Apr 21 19:27 2004 xmcd-3.3.2/docs_d/READMf\n"
         "-r--r--r-- 1851/3     0 Apr 21 19:27 2004 xmcd-3.3.2/README link to xmcd-3.3.2/docs_d/READMf\n",
         "kofer: blocksize = 3\n", 0,
         "kofer: blocksize = 3\n", 0,
         {"xmcd-3.3.2/", "xmcd-3.3.2/README 321 2004-04-21 19:27:25", "xmcd-3.3.2/docs_d/",
          "xmcd-3.3.2/docs_d/READMf 321 2004-04-21 19:27:25"}},
        {"libarchive/test_read_format_tar_concatenated.tar", "",
         "-rw-r--r-- kevin/kevin 0 Jan 11 23:10 2014 file1\n",
         "kofer: blocksize = 6\n", 0,
         "kofer: blocksize = 6\n", 0,
         {"file1 0 2014-01-11 23:10:07"}},
        // With -i the second archive, after the first one's end mark, is read too.
        {"libarchive/test_read_format_tar_concatenated.tar", "i",
         "-rw-r--r-- kevin/kevin 0 Jan 11 23:10 2014 file1\n"
         "-rw-r--r-- kevin/kevin 0 Jan 11 23:10 2014 file2\n",
         "kofer: blocksize = 6\n"
         "kofer: Skipping to next file header...\n"
         "kofer: Skipping to next file header...\n", 0,
         "kofer: blocksize = 6\n"
         "kofer: Skipping to next file header...\n"
         "kofer: Skipping to next file header...\n", 0,
         {"file1 0 2014-01-11 23:10:07", "file2 0 2014-01-11 23:10:09"}},
    };
    return rows;
}

fs::path corpus_dir() { return KOFER_CORPUS_DIR; }

std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> tree;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            tree.push_back(name + "/");
            continue;
        }
        if (S_ISLNK(st.st_mode)) name += " -> " + fs::read_symlink(e.path()).string();
        std::tm tm{};
        gmtime_r(&st.st_mtime, &tm);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        tree.push_back(name + " " + std::to_string(st.st_size) + " " + when);
    }
    std::sort(tree.begin(), tree.end());
    return tree;
}

class Corpus : public kt::TempDirTest, public ::testing::WithParamInterface<CorpusRow> {};

void PrintTo(const CorpusRow& row, std::ostream* out) { *out << row.file << " " << row.flags; }

TEST_P(Corpus, ListedAndExtractedAsWrittenDown) {
    const CorpusRow& row = GetParam();
    if (row.as_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to rewrite a file of mode 0";
    // kofer works on a copy: the archives in the repository are never touched.
    fs::copy_file(corpus_dir() / row.file, path("a.tar"));
    fs::create_directory(path("x"));
    kt::RunOptions in_x{.cwd = path("x").string()};
    auto listed = kofer({std::string("-tv") + row.flags + "f", "../a.tar"}, in_x);
    EXPECT_EQ(listed.out, row.listing);
    EXPECT_EQ(listed.err, row.list_err);
    EXPECT_EQ(listed.code, row.list_code);
    auto extracted = kofer({std::string("-x") + row.flags + "f", "../a.tar"}, in_x);
    EXPECT_EQ(extracted.out, "");
    EXPECT_EQ(extracted.err, row.extract_err);
    EXPECT_EQ(extracted.code, row.extract_code);
    EXPECT_EQ(tree_of(path("x")), row.tree);
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(corpus_rows()),
                         [](const ::testing::TestParamInfo<CorpusRow>& row) {
                             std::string name = fs::path(row.param.file).stem().string() + row.param.flags;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(
                                 static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

// An entry passed over because it was not requested passes the same records as one
// that is extracted: the size field of the directory before does not swallow the next.
TEST_F(Corpus, RequestedNameAfterADirectoryWithASize) {
    fs::copy_file(corpus_dir() / "libarchive/test_compat_tar_directory_1.tar", path("a.tar"));
    fs::create_directory(path("x"));
    auto r = kofer({"-xf", "../a.tar", "directory2"}, {.cwd = path("x").string()});
    EXPECT_EQ(r.err, "kofer: blocksize = 4\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(tree_of(path("x")), std::vector<std::string>{"directory2/"});
}

// A file added to the corpus must get its row.
TEST(CorpusTable, HasARowForEveryFile) {
    ASSERT_TRUE(fs::is_directory(corpus_dir())) << corpus_dir();
    std::set<std::string> files, rows;
    for (auto& e : fs::recursive_directory_iterator(corpus_dir()))
        if (e.is_regular_file() && e.path().extension() == ".tar")
            files.insert(fs::relative(e.path(), corpus_dir()).string());
    for (const CorpusRow& row : corpus_rows()) rows.insert(row.file);
    EXPECT_EQ(files, rows);
}

}  // namespace
