// The host layer on POSIX: existing names looked up exactly as spelt, file status in the
// program's type bits, the device word and the local-time text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "host/host.h"
#include "inprocess.h"

namespace {

class ExactLookup : public kt::TempDirTest {};

// Names reach the file spelt so, and no other: on this host two names that differ only in
// case are two files.
TEST_F(ExactLookup, AnArchiveIsFoundByItsNameAsTyped) {
    write_file("Backup.TAR", kt::archive_of({{.name = "one"}}));
    write_file("Sub/Dir/Arc.Tar", kt::archive_of({{.name = "two"}}));
    write_file("Names.Lst", "one\n");
    auto typed = kofer({"-tf", "Backup.TAR"});
    EXPECT_EQ(typed.out, "one\n");
    EXPECT_EQ(typed.code, 0);
    EXPECT_EQ(kofer({"-tf", "Sub/Dir/Arc.Tar"}).out, "two\n");
    auto names = kofer({"-tf", "Backup.TAR", "-T", "Names.Lst"});
    EXPECT_EQ(names.out, "one\n");
    EXPECT_EQ(names.code, 0);
    auto other_case = kofer({"-tf", "backup.tar"});
    EXPECT_EQ(other_case.err, "backup.tar: No such file or directory\n");
    EXPECT_EQ(other_case.code, 3);
}

TEST_F(ExactLookup, NamesThatDifferOnlyInCaseAreDifferentFiles) {
    write_file("a.tar", kt::archive_of({{.name = "lower"}}));
    write_file("A.TAR", kt::archive_of({{.name = "upper"}}));
    EXPECT_EQ(kofer({"-tf", "A.TAR"}).out, "upper\n");
    EXPECT_EQ(kofer({"-tfA.TAR"}).out, "upper\n");
    EXPECT_EQ(kofer({"-tf", "a.tar"}).out, "lower\n");
}

class Host : public kt::InProcessTest {};

TEST_F(Host, StatusGivesTheProgramsTypeBitsAndLooksUpExactly) {
    write_file("File.Txt", "12345");
    chmod(path("File.Txt").c_str(), 0640);
    std::filesystem::create_directory(path("Dir"));
    chmod(path("Dir").c_str(), 0755);
    mkfifo(path("pipe").c_str(), 0600);
    symlink("File.Txt", path("link").c_str());
    struct Case {
        const char* name;
        unsigned mode;
    };
    const Case cases[] = {
        {"File.Txt", 0x8000 | 0640}, {"Dir", 0x4000 | 0755}, {"pipe", 0x1000 | 0600}, {"link", 0xA000 | 0777},
    };
    for (const Case& c : cases) {
        FileStatus status;
        ASSERT_EQ(host_status(nullptr, (dir.string() + "/" + c.name).c_str(), status), 0) << c.name;
        EXPECT_EQ(status.mode, c.mode) << c.name;
    }
    FileStatus status;
    ASSERT_EQ(host_status_followed(nullptr, path("link").c_str(), status), 0);
    EXPECT_EQ(status.mode, 0x8000 | 0640) << "followed, the link gives its target's status";
    EXPECT_EQ(status.size, 5);
    std::string target;
    ASSERT_EQ(host_read_link(nullptr, path("link").c_str(), target), 0);
    EXPECT_EQ(target, "File.Txt");
    for (const char* missing : {"FILE.TXT", "file.txt", "DIR", "nothing"}) {
        EXPECT_EQ(host_status(nullptr, path(missing).c_str(), status), -1) << missing;
        EXPECT_EQ(errno, ENOENT) << missing;
    }
}

TEST_F(Host, TheDeviceWordMarksCharacterDevices) {
    int null_device = open("/dev/null", O_RDONLY);
    EXPECT_EQ(host_device_info(null_device), 0x80) << "a character device, not a terminal";
    close(null_device);
    write_file("plain", "");
    int plain = host_open_read(nullptr, path("plain").c_str());
    ASSERT_GE(plain, 0);
    EXPECT_EQ(host_device_info(plain), 0);
    close(plain);
}

// A look-up given the open search of the entry it is at goes relative to the search's
// directory, and every other name to the disk: each name reaches the file spelt so,
// whichever entry the search is at. Its entries come once each, "." and ".." among them.
TEST_F(Host, AnOpenSearchAndTheDiskGiveTheSameExactAnswers) {
    const std::map<std::string, std::string> files = {
        {"Alpha.TXT", "1"}, {"beta", "22"}, {"Gamma", "333"}, {"GAMMA", "4444"}, {"delta", "55555"}, {"Delta", "666666"}};
    for (const auto& [name, bytes] : files) write_file("d/" + name, bytes);
    const std::string d = path("d").string() + "/";
    FileStatus directory;
    FindRecord* search = host_find_first(nullptr, (d + "*.*").c_str(), false, directory);
    ASSERT_NE(search, nullptr);
    struct Lookup {
        const char* name;
        long long size;  // -1: not found
    };
    const Lookup lookups[] = {{"Alpha.TXT", 1}, {"alpha.txt", -1}, {"beta", 2},  {"Gamma", 3}, {"GAMMA", 4},
                              {"gamma", -1},    {"delta", 5},      {"DELTA", -1}, {"Delta", 6}, {"epsilon", -1}};
    std::multiset<std::string> seen;
    do {
        seen.insert(host_find_name(search));
        EXPECT_EQ(host_find_name_length(search), std::strlen(host_find_name(search)));
        for (const Lookup& l : lookups) {
            FileStatus status;
            const FindRecord* in = host_find_name(search) == std::string_view(l.name) ? search : nullptr;
            int result = host_status(in, (d + l.name).c_str(), status);
            EXPECT_EQ(result == 0 ? status.size : -1, l.size) << l.name << " at " << host_find_name(search);
        }
    } while (host_find_next(search) == 0);
    EXPECT_EQ(errno, ENOENT);
    host_find_close(search);
    EXPECT_EQ(seen, (std::multiset<std::string>{".", "..", "Alpha.TXT", "beta", "Gamma", "GAMMA", "delta", "Delta"}));
}

TEST(HostTime, TheLocalTimeTextHasAZeroPaddedDay) {
    setenv("TZ", "UTC0", 1);
    TimeText text;
    ASSERT_TRUE(host_time_text(0, text));
    EXPECT_STREQ(text.text, "Thu Jan 01 00:00:00 1970\n");
    ASSERT_TRUE(host_time_text(978696245, text));
    EXPECT_STREQ(text.text, "Fri Jan 05 12:04:05 2001\n");
    ASSERT_TRUE(host_time_text(std::int64_t(1) << 32, text));  // beyond 32 bits
    EXPECT_STREQ(text.text, "Sun Feb 07 06:28:16 2106\n");
    // Years of more than four digits are told whole; a year past what the calendar holds
    // cannot be told at all.
    ASSERT_TRUE(host_time_text(std::int64_t(1) << 40, text));
    EXPECT_STREQ(text.text, "Mon Feb 20 00:36:16 36812\n");
    ASSERT_TRUE(host_time_text(-(std::int64_t(1) << 40), text));
    EXPECT_STREQ(text.text, "Sat Nov 12 23:23:44 -32873\n");
    EXPECT_FALSE(host_time_text(INT64_MAX, text));
    EXPECT_FALSE(host_time_text(67768036191676800, text));
}

}  // namespace
