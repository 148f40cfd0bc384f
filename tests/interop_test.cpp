// Archives made at test time by other tars: kofer lists exactly the names the peer
// lists, and its long listing agrees with the peer's own on type, permissions, owner,
// size, date and name.
#include <sstream>

#include "harness.h"

namespace {

// One long-listing line reduced to what every lister shows.
struct Line {
    char type = '?';      // '-', 'd', 'l', 'h' (hard link), 'p' (FIFO)
    std::string permissions{};
    std::string size{};
    std::string date{};     // YYYY-MM-DD
    std::string time{};     // HH:MM, empty when the lister shows the year instead
    std::string name{};
    std::string target{};   // link target, or empty
    std::string owner{};    // owner/group as shown; compared on its own
    bool operator==(const Line& other) const {
        return type == other.type && permissions == other.permissions && size == other.size &&
               date == other.date && (time.empty() || other.time.empty() || time == other.time) &&
               name == other.name && target == other.target;
    }
};

std::ostream& operator<<(std::ostream& out, const Line& l) {
    return out << l.type << l.permissions << ' ' << l.size << ' ' << l.date << ' ' << l.time << ' ' << l.name
               << " [" << l.target << ']';
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();  // python's lister ends lines with a blank
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> words_of(const std::string& line, std::size_t count, std::string& rest) {
    std::istringstream in(line);
    std::vector<std::string> words(count);
    for (std::string& w : words) in >> w;
    std::getline(in >> std::ws, rest);
    return words;
}

// The name and link target; a link marked "-" by its lister is a hard link.
void name_and_target(std::string rest, Line& line) {
    for (const std::string marker : {" link to ", " -> "}) {
        std::size_t at = rest.find(marker);
        if (at == std::string::npos) continue;
        line.target = rest.substr(at + marker.size());
        rest.resize(at);
        if (marker == " link to " || line.type == '-') line.type = 'h';
        break;
    }
    line.name = rest;
}

std::string month_number(const std::string& month) {
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::string number = std::to_string(months.find(month) / 3 + 1);
    return number.size() == 1 ? "0" + number : number;
}

std::string two_digits(const std::string& day) { return day.size() == 1 ? "0" + day : day; }

// kofer: "-rw-r--r-- 0/0        6 Feb 03 04:05 2001 name"
Line parse_kofer(const std::string& text) {
    std::string rest;
    auto w = words_of(text, 7, rest);
    Line line{w[0][0] == 'f' ? 'p' : w[0][0], w[0].substr(1), w[2], w[6] + "-" + month_number(w[3]) + "-" + w[4], w[5]};
    line.owner = w[1];
    name_and_target(rest, line);
    return line;
}

// GNU tar, busybox tar and our python lister: "-rw-r--r-- root/root 6 2001-02-03 04:05[:06] name"
Line parse_iso(const std::string& text) {
    std::string rest;
    auto w = words_of(text, 5, rest);
    Line line{w[0][0], w[0].substr(1), w[2], w[3], w[4].substr(0, 5)};
    line.owner = w[1];
    name_and_target(rest, line);
    return line;
}

// bsdtar: "-rw-r--r--  0 root   root        6 Feb  3  2001 name"
Line parse_bsdtar(const std::string& text) {
    std::string rest;
    auto w = words_of(text, 8, rest);
    // The test's dates are old, so bsdtar shows the year in place of the time.
    Line line{w[0][0], w[0].substr(1), w[4], w[7] + "-" + month_number(w[5]) + "-" + two_digits(w[6])};
    line.owner = w[2] + "/" + w[3];
    name_and_target(rest, line);
    return line;
}

// python's tarfile, asked through its own API.
const char python_lister[] = R"(
import stat, sys, tarfile, time
for m in tarfile.open(sys.argv[1]):
    kind = 'd' if m.isdir() else 'l' if m.issym() else 'h' if m.islnk() else 'p' if m.isfifo() else '-'
    name = m.name + ('/' if m.isdir() else '')
    link = (' -> ' + m.linkname) if m.issym() else (' link to ' + m.linkname) if m.islnk() else ''
    print(kind + stat.filemode(m.mode)[1:], m.uname + '/' + m.gname, m.size,
          time.strftime('%Y-%m-%d %H:%M', time.gmtime(m.mtime)), name + link)
)";

const char python_maker[] = R"(
import sys, tarfile
fmt = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT}[sys.argv[1]]
with tarfile.open(sys.argv[2], 'w', format=fmt) as t:
    for n in sys.argv[3:]:
        t.add(n)
)";

struct Peer {
    const char* label;
    const char* tool;
    const char* create;   // run in the source directory; the names follow
    const char* names;    // lists the names of out.tar
    const char* verbose;  // long listing of out.tar
    Line (*parse)(const std::string&);
    bool fifo;            // whether the peer's format stores a FIFO
};

std::ostream& operator<<(std::ostream& out, const Peer& p) { return out << p.label; }

const Peer peers[] = {
    {"gnu_v7", "tar", "tar --format=v7 -cf ../out.tar", "tar -tf out.tar", "tar -tvf out.tar", parse_iso, false},
    {"gnu_ustar", "tar", "tar --format=ustar -cf ../out.tar", "tar -tf out.tar", "tar -tvf out.tar", parse_iso, true},
    {"gnu_gnu", "tar", "tar --format=gnu -cf ../out.tar", "tar -tf out.tar", "tar -tvf out.tar", parse_iso, true},
    {"bsdtar_ustar", "bsdtar", "bsdtar --format ustar -cf ../out.tar", "bsdtar -tf out.tar", "bsdtar -tvf out.tar",
     parse_bsdtar, true},
    {"busybox", "busybox", "busybox tar -cf ../out.tar", "busybox tar -tf out.tar", "busybox tar -tvf out.tar",
     parse_iso, true},
    {"python_ustar", "python3", "python3 ../maker.py ustar ../out.tar", "python3 -m tarfile -l out.tar",
     "python3 lister.py out.tar", parse_iso, true},
    {"python_gnu", "python3", "python3 ../maker.py gnu ../out.tar", "python3 -m tarfile -l out.tar",
     "python3 lister.py out.tar", parse_iso, true},
};

class Interop : public kt::TempDirTest, public testing::WithParamInterface<Peer> {
protected:
    // Files of 0, 6, 511, 512 and 513 bytes, an executable, a directory with a file in
    // it, a hard and a symbolic link, a FIFO and a name of 99 characters, all dated
    // 2001-02-03 04:05:06 UTC.
    void make_archive() {
        const Peer& peer = GetParam();
        KT_REQUIRE_TOOL(peer.tool);
        write_file("maker.py", python_maker);
        write_file("lister.py", python_lister);
        const std::string long_name(99, 'n');
        std::string names = "hello.txt empty f511 f512 f513 run.sh dir hard sym " + long_name;
        if (peer.fifo) names += " fifo";
        std::string setup =
            "mkdir src && cd src && printf 'hello\\n' > hello.txt && : > empty && "
            "head -c 511 /dev/zero | tr '\\0' a > f511 && head -c 512 /dev/zero > f512 && "
            "head -c 513 /dev/zero > f513 && chmod 600 f513 && printf '#!/bin/sh\\n' > run.sh && chmod 755 run.sh && "
            "mkdir dir && chmod 750 dir && echo in > dir/inner && ln f513 hard && ln -s hello.txt sym && "
            "mkfifo fifo && echo long > " + long_name + " && touch -h -d @981173106 * dir/inner dir && " +
            peer.create + " " + names;
        auto made = shell(setup);
        ASSERT_EQ(made.code, 0) << made.err;
    }
};

TEST_P(Interop, NamesAreExactlyThoseThePeerLists) {
    make_archive();
    if (HasFatalFailure() || IsSkipped()) return;
    auto theirs = shell(GetParam().names);
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    auto ours = kofer({"-tf", "out.tar"});
    EXPECT_EQ(lines_of(ours.out), lines_of(theirs.out));
    EXPECT_EQ(ours.code, 0) << ours.err;
    EXPECT_EQ(lines_of(ours.out).size(), GetParam().fifo ? 12u : 11u);
}

TEST_P(Interop, LongListingAgreesWithThePeers) {
    make_archive();
    if (HasFatalFailure() || IsSkipped()) return;
    auto theirs = shell(GetParam().verbose);
    ASSERT_EQ(theirs.code, 0) << theirs.err;
    auto ours = kofer({"-tvf", "out.tar"});
    ASSERT_EQ(ours.code, 0) << ours.err;
    std::vector<Line> expected, actual;
    for (const std::string& l : lines_of(theirs.out)) expected.push_back(GetParam().parse(l));
    for (const std::string& l : lines_of(ours.out)) actual.push_back(parse_kofer(l));
    EXPECT_EQ(actual, expected) << ours.out << "\n" << theirs.out;
    // The owner as the peer shows it: the names of either ustar magic, the numbers of v7.
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i)
        EXPECT_EQ(actual[i].owner, expected[i].owner) << actual[i].name;
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, testing::ValuesIn(peers),
                         [](const testing::TestParamInfo<Peer>& peer) { return std::string(peer.param.label); });

}  // namespace
