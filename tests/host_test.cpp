// The host layer on POSIX: existing names looked up without regard to case, file
// status in the program's type bits, the device word and the local-time text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "host/host.h"
#include "inprocess.h"

namespace {

class CaseBlindLookup : public kt::TempDirTest {};

TEST_F(CaseBlindLookup, AnExistingArchiveIsFoundWhateverTheCaseOfItsName) {
    write_file("Backup.TAR", kt::archive_of({{.name = "one"}}));
    write_file("Sub/Dir/Arc.Tar", kt::archive_of({{.name = "two"}}));
    write_file("Names.Lst", "one\n");
    auto lowered = kofer({"-tf", "Backup.TAR"});  // the driver makes it backup.tar
    EXPECT_EQ(lowered.out, "one\n");
    EXPECT_EQ(lowered.code, 0);
    EXPECT_EQ(kofer({"-tf", "SUB/DIR/ARC.TAR"}).out, "two\n");
    EXPECT_EQ(kofer({"-tfsub/dir/arc.tar"}).out, "two\n");
    auto names = kofer({"-tf", "backup.tar", "-T", "NAMES.LST"});
    EXPECT_EQ(names.out, "one\n");
    EXPECT_EQ(names.code, 0);
}

TEST_F(CaseBlindLookup, AnExactNameWinsAndSeveralOthersAreNoMatch) {
    write_file("a.tar", kt::archive_of({{.name = "exact"}}));
    write_file("A.TAR", kt::archive_of({{.name = "upper"}}));
    write_file("b.Tar", kt::archive_of({{.name = "one"}}));
    write_file("B.tar", kt::archive_of({{.name = "other"}}));
    EXPECT_EQ(kofer({"-tf", "A.TAR"}).out, "exact\n") << "A.TAR is lower-cased to the exact a.tar";
    EXPECT_EQ(kofer({"-tfA.TAR"}).out, "upper\n");
    auto ambiguous = kofer({"-tf", "b.tar"});
    EXPECT_EQ(ambiguous.err, "b.tar: No such file or directory\n");
    EXPECT_EQ(ambiguous.code, 3);
}

class Host : public kt::InProcessTest {};

TEST_F(Host, StatusGivesTheProgramsTypeBitsAndLooksUpWithoutCase) {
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
        {"file.txt", 0x8000 | 0640}, {"DIR", 0x4000 | 0755}, {"PIPE", 0x1000 | 0600}, {"link", 0xA000 | 0777},
    };
    for (const Case& c : cases) {
        FileStatus status;
        ASSERT_EQ(host_status((dir.string() + "/" + c.name).c_str(), status), 0) << c.name;
        EXPECT_EQ(status.mode, c.mode) << c.name;
    }
    FileStatus status;
    ASSERT_EQ(host_status(path("FILE.TXT").c_str(), status), 0);
    EXPECT_EQ(status.size, 5);
    EXPECT_EQ(host_status(path("nothing").c_str(), status), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Host, TheDeviceWordMarksCharacterDevices) {
    int null_device = open("/dev/null", O_RDONLY);
    EXPECT_EQ(host_device_info(null_device), 0x80) << "a character device, not a terminal";
    close(null_device);
    write_file("plain", "");
    int plain = host_open_read(path("PLAIN").c_str());
    ASSERT_GE(plain, 0);
    EXPECT_EQ(host_device_info(plain), 0);
    close(plain);
}

// An open search answers for every entry of its directory, whichever one it is at: by the
// exact name, by the one name equal ignoring case, and not for a name that two entries
// share ignoring case. Its entries come once each, "." and ".." among them.
TEST_F(Host, AnOpenSearchAnswersLookupsOfAllItsEntries) {
    const std::map<std::string, std::string> files = {
        {"Alpha.TXT", "1"}, {"beta", "22"}, {"Gamma", "333"}, {"GAMMA", "4444"}, {"delta", "55555"}, {"Delta", "666666"}};
    for (const auto& [name, bytes] : files) write_file("d/" + name, bytes);
    const std::string d = path("d").string() + "/";
    FindRecord* search = host_find_first((d + "*.*").c_str());
    ASSERT_NE(search, nullptr);
    struct Lookup {
        const char* name;
        long long size;  // -1: not found
    };
    const Lookup lookups[] = {{"alpha.txt", 1}, {"ALPHA.TXT", 1}, {"beta", 2},     {"Gamma", 3}, {"GAMMA", 4},
                              {"gamma", -1},    {"delta", 5},     {"DELTA", -1},   {"Delta", 6}, {"epsilon", -1}};
    std::map<std::string, bool> reachable;
    do {
        reachable[host_find_name(search)] = host_find_reachable(search);
        for (const Lookup& l : lookups) {
            FileStatus status;
            int result = host_status((d + l.name).c_str(), status);
            EXPECT_EQ(result == 0 ? status.size : -1, l.size) << l.name << " at " << host_find_name(search);
        }
    } while (host_find_next(search) == 0);
    EXPECT_EQ(errno, ENOENT);
    host_find_close(search);
    EXPECT_EQ(reachable, (std::map<std::string, bool>{{".", true},
                                                      {"..", true},
                                                      {"Alpha.TXT", true},
                                                      {"beta", true},
                                                      {"Gamma", false},
                                                      {"GAMMA", false},
                                                      {"delta", true},
                                                      {"Delta", false}}));
}

TEST(HostTime, TheLocalTimeTextHasAZeroPaddedDay) {
    setenv("TZ", "UTC0", 1);
    char text[26];
    host_time_text(0, text);
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970\n");
    host_time_text(978696245, text);
    EXPECT_STREQ(text, "Fri Jan 05 12:04:05 2001\n");
    host_time_text(std::int64_t(1) << 32, text);  // beyond 32 bits
    EXPECT_STREQ(text, "Sun Feb 07 06:28:16 2106\n");
}

}  // namespace
