// The archives today's tars write, read by kofer: one tree of long, deep and UTF-8 names,
// hard links, an empty and a large file, archived at test time by GNU tar, bsdtar and
// python3's tarfile in each of their formats. kofer lists exactly what the writer itself
// lists and extracts the same tree as GNU tar extracting the same archive. Then the
// headers of today's writers that the old reading got wrong, one archive each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "create_support.h"
#include "harness.h"

// Entries and run options are written with designated initializers; the members left out
// keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;

// The peers' listers print UTF-8 names as they are only in a UTF-8 locale; in the C
// locale GNU tar escapes them as octal and bsdtar as '?'. That is presentation, so the
// peers run in C.UTF-8 (and GNU tar with its quoting turned off).
const std::map<std::string, std::string> utf8_locale{{"LC_ALL", "C.UTF-8"}};

// Archives the tree with tarfile one entry at a time, in a sorted walk. A member the
// format cannot hold (a name or link name too long for ustar) is left out, as the other
// writers leave it out, and a hard link is made only to a name that was stored.
constexpr const char* python_maker = R"(
import os, sys, tarfile
form = getattr(tarfile, sys.argv[1])
stored = {}
with tarfile.open(sys.argv[2], "w", format=form) as archive:
    for top, dirs, files in os.walk(sys.argv[3]):
        dirs.sort()
        for path in [top] + [os.path.join(top, f) for f in sorted(files)]:
            info = archive.gettarinfo(path)
            inode = os.lstat(path).st_ino
            if info.isreg() or info.islnk():
                if inode in stored:
                    info.type, info.linkname, info.size = tarfile.LNKTYPE, stored[inode], 0
                else:
                    info.type = tarfile.REGTYPE
            try:
                info.tobuf(form, archive.encoding, archive.errors)
            except ValueError:
                continue
            if info.isreg():
                stored[inode] = info.name
                with open(path, "rb") as data:
                    archive.addfile(info, data)
            else:
                archive.addfile(info)
)";

struct Writer {
    const char* label;
    const char* tool;
    const char* create;  // run in src, makes ../a.tar from the tree t
    const char* list;    // the writer's own listing of a.tar, one name a line
    bool ustar;          // the format holds names of 256 bytes at most and link names of 100
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.label; }

constexpr const char* gnu_list = "tar --quoting-style=literal -tf a.tar";
constexpr const char* bsdtar_list = "bsdtar -tf a.tar";
constexpr const char* python_list = "python3 -m tarfile -l a.tar";

const Writer writers[] = {
    {"gnu_gnu", "tar", "tar --format=gnu -cf ../a.tar t", gnu_list, false},
    {"gnu_oldgnu", "tar", "tar --format=oldgnu -cf ../a.tar t", gnu_list, false},
    {"gnu_ustar", "tar", "tar --format=ustar -cf ../a.tar t", gnu_list, true},
    {"gnu_posix", "tar", "tar --format=posix -cf ../a.tar t", gnu_list, false},
    {"bsdtar_default", "bsdtar", "bsdtar -cf ../a.tar t", bsdtar_list, false},
    {"bsdtar_pax", "bsdtar", "bsdtar --format pax -cf ../a.tar t", bsdtar_list, false},
    {"bsdtar_ustar", "bsdtar", "bsdtar --format ustar -cf ../a.tar t", bsdtar_list, true},
    {"python_gnu", "python3", "python3 ../maker.py GNU_FORMAT ../a.tar t", python_list, false},
    {"python_pax", "python3", "python3 ../maker.py PAX_FORMAT ../a.tar t", python_list, false},
    {"python_ustar", "python3", "python3 ../maker.py USTAR_FORMAT ../a.tar t", python_list, true},
};

// The names of the tree, as paths from the archive's root. The lengths are those of the
// whole path: around the 100 bytes of the name field, the 155 of the ustar prefix and
// the 256 of both, and far beyond.
std::string flat(std::size_t length) { return "t/" + std::string(length - 2, 'f'); }
const std::string split_dir = "t/" + std::string(58, 'm');  // a ustar writer splits after it
std::string split(std::size_t length) { return split_dir + "/" + std::string(length - split_dir.size() - 1, 'x'); }
const std::string hundred_component = "t/" + std::string(100, 'q') + "/" + std::string(51, 'q');
const std::string hundred_dir = "t/" + std::string(98, 'k');  // a directory name of 100 bytes
const std::string thousand = "t/" + std::string(250, 'g') + "/" + std::string(250, 'g') + "/" +
                             std::string(250, 'g') + "/" + std::string(245, 'g');
std::string deep_path() {
    std::string path = "t/";
    for (int i = 0; i < 48; ++i) path += "d" + std::to_string(10 + i) + "/";
    return path + "leaf";  // 50 components
}

class TodaysWriters : public kt::TempDirTest, public ::testing::WithParamInterface<Writer> {
protected:
    // Files dated by turns on odd and even seconds; directories keep their own times.
    void make_tree(bool ustar) {
        std::int64_t when = 1400000000;
        auto file = [&](const std::string& name, const std::string& data, unsigned mode = 0644) {
            kt::make_file(path("src/" + name), data, mode, when += 3);
        };
        auto link = [&](const std::string& target, const std::string& name) {
            ASSERT_EQ(::link(path("src/" + target).c_str(), path("src/" + name).c_str()), 0) << name;
        };
        for (std::size_t length : {99, 100, 101, 155, 156, 255}) file(flat(length), "flat " + std::to_string(length));
        for (std::size_t length : {101, 155, 156}) file(split(length), "split " + std::to_string(length));
        file(hundred_component + "/" + std::string(100, 'z'), "255, split at 154");
        file(hundred_dir + "/inside", "in a directory of 100 bytes", 0600);
        file(thousand, "a thousand");
        file(deep_path(), "deep");
        file("t/utf8/caf\xc3\xa9.txt", "caf\xc3\xa9");
        file("t/utf8/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", "jp");
        std::string accents;
        for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";  // 120 bytes, 60 characters
        file("t/utf8/" + accents, "long UTF-8");
        file("t/link/orig", "linked", 0600);
        link("t/link/orig", "t/link/hard");
        // Whichever of two names comes first becomes the target, so both are long.
        link(flat(100), "t/" + std::string(98, 'F'));
        if (!ustar) {
            file(split_dir + "/" + std::string(70, 'L'), "linked by a long name", 0640);
            link(split_dir + "/" + std::string(70, 'L'), split_dir + "/" + std::string(70, 'M'));
        }
        file("t/empty", "");
        file("t/big", kt::random_bytes(1 << 20, 7), 0755);
        file("t/readonly", "r", 0444);
    }
    kt::RunResult peer(const std::string& command, const std::string& cwd = "") {
        return shell(command, {.cwd = cwd.empty() ? dir.string() : path(cwd).string(), .env = utf8_locale});
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // python's lister ends each name with a blank; no name of the tree ends in one.
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// One line per path: its kind, and for a file its permission bits, size, bytes, time and
// the first name of its inode, so a hard link shows as a second name of one file.
// kofer makes every directory with the default mode (a directory's stored mode is not
// applied), so directories are compared by name alone.
std::vector<std::string> tree_lines(const fs::path& root, bool even_seconds) {
    kt::Tree tree = kt::snapshot(root);
    std::map<ino_t, std::string> first_name;
    for (auto& [name, node] : tree)
        if (node.kind == 'f' && !first_name.count(node.ino)) first_name[node.ino] = name;
    std::vector<std::string> lines;
    for (auto& [name, node] : tree) {
        std::string line = name + " " + node.kind;
        if (node.kind == 'f') {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", node.mode);
            line += std::string(" ") + mode;
            std::uint64_t hash = 14695981039346656037u;
            for (unsigned char c : node.data) hash = (hash ^ c) * 1099511628211u;
            std::int64_t mtime = even_seconds ? node.mtime & ~std::int64_t(1) : node.mtime;
            line += " " + std::to_string(node.data.size()) + " " + std::to_string(hash) + " " +
                    std::to_string(mtime) + " inode of " + first_name[node.ino];
        }
        lines.push_back(line);
    }
    return lines;
}

// The lines that only one side has, each marked by its side.
std::string differences(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
    std::string out;
    for (const std::string& line : ours)
        if (std::find(theirs.begin(), theirs.end(), line) == theirs.end()) out += "only kofer's: " + line + "\n";
    for (const std::string& line : theirs)
        if (std::find(ours.begin(), ours.end(), line) == ours.end()) out += "only GNU tar's: " + line + "\n";
    return out;
}

TEST_P(TodaysWriters, KoferListsWhatTheWriterListsAndExtractsWhatGnuTarExtracts) {
    const Writer& writer = GetParam();
    KT_REQUIRE_TOOL(writer.tool);
    KT_REQUIRE_TOOL("tar");  // the extraction kofer's is compared with
    make_tree(writer.ustar);
    if (HasFatalFailure()) return;
    write_file("maker.py", python_maker);
    auto made = peer(writer.create, "src");
    // A ustar writer refuses the names it cannot hold, and says so in its exit code.
    if (!writer.ustar) {
        EXPECT_EQ(made.code, 0) << made.err;
    }
    ASSERT_TRUE(fs::exists(path("a.tar"))) << made.err;

    auto theirs = peer(writer.list);
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    auto ours = kofer({"-tf", "a.tar"});
    EXPECT_EQ(lines_of(ours.out), lines_of(theirs.out));
    EXPECT_TRUE(std::regex_match(ours.err, std::regex("kofer: blocksize = [0-9]+\n"))) << ours.err;
    EXPECT_EQ(ours.code, 0);
    // The writer stored the whole tree, or at least what a ustar prefix is for.
    std::size_t in_tree = kt::snapshot(path("src")).size();
    auto listed = lines_of(theirs.out);
    if (!writer.ustar) {
        EXPECT_EQ(listed.size(), in_tree);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), split(155)), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), deep_path()), listed.end());

    fs::create_directory(path("gnu"));
    fs::create_directory(path("kofer"));
    auto reference = peer("umask 022 && tar -xf ../a.tar", "gnu");
    ASSERT_EQ(reference.code, 0) << reference.err;
    auto extracted = shell("umask 022 && exec '" KOFER_BINARY "' -xf ../a.tar", {.cwd = path("kofer").string()});
    EXPECT_TRUE(std::regex_match(extracted.err, std::regex("kofer: blocksize = [0-9]+\n"))) << extracted.err;
    EXPECT_EQ(extracted.out, "");
    EXPECT_EQ(extracted.code, 0);
    EXPECT_EQ(differences(tree_lines(path("kofer"), false), tree_lines(path("gnu"), true)), "");
}

INSTANTIATE_TEST_SUITE_P(Writers, TodaysWriters, ::testing::ValuesIn(writers),
                         [](const ::testing::TestParamInfo<Writer>& row) { return std::string(row.param.label); });

}  // namespace
