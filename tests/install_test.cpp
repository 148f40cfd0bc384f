// Installation as a packager runs it: into a staging directory (DESTDIR) below the prefix
// /usr, then the installed kofer, its manual page and the transfer program used from
// there, and make uninstall taking exactly those files away. The manual page itself:
// what the formatters say of it, and that it holds the words of kofer -M.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Every regular file below root, by relative name.
std::vector<std::string> files_below(const fs::path& root) {
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(fs::symlink_status(e.path()))) files.push_back(fs::relative(e.path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

bool executable(const fs::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

class Install : public kt::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        stage = path("stage");
        kt::RunOptions opts{.env = {{"DESTDIR", stage.string()}}};
        auto r = kt::run_program(KOFER_CMAKE, {"cmake", "--install", KOFER_BUILD_DIR, "--prefix", "/usr"}, opts);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    fs::path stage;
};

TEST_F(Install, ThreeFilesThatWorkFromThereAndUninstallTakesThemAway) {
    KT_REQUIRE_TOOL("man");
    KT_REQUIRE_TOOL("make");
    EXPECT_EQ(files_below(stage),
              (std::vector<std::string>{"usr/bin/kofer", "usr/lib/kofer/handoff", "usr/share/man/man1/kofer.1"}));
    const std::string kofer_bin = (stage / "usr/bin/kofer").string();
    EXPECT_TRUE(executable(kofer_bin));
    EXPECT_TRUE(executable(stage / "usr/lib/kofer/handoff"));
    EXPECT_EQ(kt::read_whole_file(stage / "usr/share/man/man1/kofer.1"), kt::read_whole_file(KOFER_MANUAL_PAGE));
    EXPECT_EQ(kt::read_whole_file(stage / "usr/lib/kofer/handoff"),
              kt::read_whole_file(fs::path(KOFER_SOURCE_DIR) / "tools/handoff"));

    // The installed kofer archives and lists, and hands chunks to the installed handoff
    // when its folder comes first in PATH.
    write_file("work/docs/notes.txt", "notes\n");
    kt::RunOptions in_work{.cwd = path("work").string()};
    in_work.env["PATH"] = (stage / "usr/lib/kofer").string() + ":" + std::getenv("PATH");
    in_work.env["KOFER_SPOOL"] = path("spool").string();
    auto created = kt::run_program(kofer_bin, {"kofer", "-cf", "../plain.tar", "docs"}, in_work);
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.code, 0);
    auto listed = kt::run_program(kofer_bin, {"kofer", "-tf", "../plain.tar"}, in_work);
    EXPECT_EQ(listed.out, "docs/\ndocs/notes.txt\n");
    EXPECT_EQ(listed.code, 0);
    auto chunked = kt::run_program(kofer_bin, {"kofer", "-cXf", "backup.tar", "docs"}, in_work);
    EXPECT_EQ(chunked.err, "");
    EXPECT_EQ(chunked.code, 0);
    EXPECT_EQ(files_below(path("spool")), std::vector<std::string>{"backup.tar.N0000000"});
    auto chunk = kt::run_program(kofer_bin, {"kofer", "-tf", "../spool/backup.tar.N0000000"}, in_work);
    EXPECT_EQ(chunk.out, listed.out);
    auto manual = kt::run_program(kofer_bin, {"kofer", "-M"});
    EXPECT_EQ(manual.out, kofer({"-M"}).out);
    EXPECT_EQ(manual.code, 0);

    // man renders the installed page without a warning.
    kt::RunOptions plain{.env = {{"MANWIDTH", "80"}}};
    auto page = kt::run_program("/usr/bin/env", {"env", "man", "--warnings", "-l",
                                                 (stage / "usr/share/man/man1/kofer.1").string()}, plain);
    EXPECT_EQ(page.err, "");
    EXPECT_EQ(page.code, 0);
    EXPECT_NE(page.out.find("kofer - file archiver for tape or other media"), std::string::npos) << page.out;

    // make uninstall, given the same prefix and staging directory, leaves no file.
    auto removed = kt::run_program("/usr/bin/env", {"env", "make", "-s", "-C", KOFER_SOURCE_DIR, "uninstall",
                                                    "DESTDIR=" + stage.string(), "PREFIX=/usr"});
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(files_below(stage), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(stage / "usr/lib/kofer")) << "the folder of its own goes too";
    EXPECT_TRUE(fs::is_directory(stage / "usr/bin")) << "folders others share stay";
}

// Whitespace-separated words; a word that ends in a dash after a letter (a compound
// broken at its hyphen) is joined to the next.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    bool join = false;
    for (std::string word; in >> word;) {
        if (join) words.back() += word;
        else words.push_back(word);
        const std::string& last = words.back();
        join = last.size() > 1 && last.back() == '-' && std::isalpha(static_cast<unsigned char>(last[last.size() - 2]));
    }
    return words;
}

TEST(ManualPage, GroffAndMandocFindNothingToWarnAbout) {
    KT_REQUIRE_TOOL("groff");
    KT_REQUIRE_TOOL("mandoc");
    auto groff = kt::run_program("/usr/bin/env", {"env", "groff", "-ww", "-z", "-man", KOFER_MANUAL_PAGE});
    EXPECT_EQ(groff.err, "");
    EXPECT_EQ(groff.code, 0);
    auto mandoc = kt::run_program("/usr/bin/env", {"env", "mandoc", "-T", "lint", "-W", "all", KOFER_MANUAL_PAGE});
    EXPECT_EQ(mandoc.out + mandoc.err, "");
    EXPECT_EQ(mandoc.code, 0);
}

// The roff page is made from the text of -M: set by groff (without hyphenation, so that a
// dash at a line end is the text's own), it holds the same words in the same order, the
// running heads and feet of both aside.
TEST(ManualPage, HoldsTheWordsOfDashMInTheirOrder) {
    KT_REQUIRE_TOOL("groff");
    auto set = kt::run_program("/usr/bin/env",
                               {"env", "groff", "-man", "-Tascii", "-rHY=0", "-P-cbou", KOFER_MANUAL_PAGE});
    ASSERT_EQ(set.code, 0) << set.err;
    std::string page;
    std::vector<std::string> page_lines;
    std::istringstream set_lines(set.out);
    for (std::string line; std::getline(set_lines, line);)
        if (!line.empty()) page_lines.push_back(line);
    ASSERT_GT(page_lines.size(), 2u);
    EXPECT_EQ(page_lines.front().substr(0, 8), "KOFER(1)");
    for (std::size_t i = 1; i + 1 < page_lines.size(); ++i) page += page_lines[i] + "\n";

    auto printed = kt::run_kofer({"-M"});
    ASSERT_EQ(printed.code, 0);
    std::string manual;
    std::istringstream manual_lines(printed.out);
    for (std::string line; std::getline(manual_lines, line);) {
        std::string shown;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i + 1 < line.size() && line[i + 1] == '\b') {
                ++i;  // struck over by the character after the backspace
                continue;
            }
            shown += line[i];
        }
        if (shown.starts_with("KOFER(1)") || shown.starts_with("Printed")) continue;
        manual += shown + "\n";
    }
    EXPECT_EQ(words_of(page), words_of(manual));
}

}  // namespace
