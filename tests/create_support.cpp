/*
 * Supports tests of an archiver from both ends: it decodes 512-byte tar header records back into
 * members, and it creates, lists and compares directory trees on disk. members_of walks an archive
 * by record, relying on the two field readers above it, while tree_lines is a printable form of
 * what snapshot collects. same_with_workers repeats a finished extraction and passes both trees to
 * same_tree, which leaves the comparison to a Python script run through the shell. A value from
 * clock_now_ns taken before the first run serves as the start time those two need. Generated data
 * comes from fixed or given seeds, so a failing test can be repeated.
 */
#include "create_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <sys/stat.h>

#include "harness.h"

namespace kt {

namespace {

// Reads a numeric header field in either of its two encodings. Octal text such as "0000644" and a
// NUL gives 420, a field of only blanks or NULs gives 0, and any other character gives -1. The
// caller must make sure that offset + width lies inside the record.
std::int64_t field_number(const std::string& record, std::size_t offset, std::size_t width) {
    std::int64_t value = 0;
    // Base-256: bit 7 of the first byte marks it, bit 6 is the sign; big-endian.
    if (static_cast<unsigned char>(record[offset]) & 0x80) {
        value = (record[offset] & 0x40) ? -1 : 0;
        // The first byte gives only its low six bits, below the sign chosen above: a field of all
        // 0xFF bytes comes out as -1, and 0x80, zeros, then 0x01 0x00 as 256. Shifts go through
        // unsigned because the value may be negative. In a 12-byte field the upper bits are
        // shifted out, so the low 64 remain.
        value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 6) | (record[offset] & 0x3F);
        for (std::size_t i = offset + 1; i < offset + width; ++i)
            value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8) | static_cast<unsigned char>(record[i]);
        return value;
    }
    for (std::size_t i = offset; i < offset + width; ++i) {
        char c = record[i];
        // Blanks and NULs are passed over wherever they stand, so leading padding and terminators
        // need no separate handling.
        if (c >= '0' && c <= '7') value = value * 8 + (c - '0');
        else if (c != ' ' && c != '\0') return -1;
    }
    return value;
}

// A field filled to its full width has no NUL; find then gives npos and the whole width is kept,
// as for a name of exactly 100 bytes.
std::string field_string(const std::string& record, std::size_t offset, std::size_t width) {
    std::string text = record.substr(offset, width);
    return text.substr(0, text.find('\0'));
}

}  // namespace

std::vector<Member> members_of(const std::string& archive) {
    std::vector<Member> members;
    std::size_t at = 0;
    std::optional<std::string> long_name, long_link;  // from 'L' and 'K' entries, for the next member
    // A remainder shorter than one record is not looked at, so an archive without a zero record
    // simply ends the loop.
    while (at + 512 <= archive.size()) {
        std::string record = archive.substr(at, 512);
        if (record == std::string(512, '\0')) break;
        Member m;
        unsigned sum = 0;
        // The sum is taken with the eight bytes of the checksum field itself counted as spaces,
        // since the stored value cannot be part of its own sum.
        for (std::size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(record[i]);
        m.checksum_ok = field_number(record, 148, 8) == std::int64_t(sum);
        if (!m.checksum_ok) {
            // The failure is recorded without leaving the function, so the caller still gets the
            // members read before the bad record.
            ADD_FAILURE() << "record at byte " << at << " is not a valid header";
            break;
        }
        m.name = field_string(record, 0, 100);
        m.mode = unsigned(field_number(record, 100, 8));
        m.uid = field_number(record, 108, 8);
        m.gid = field_number(record, 116, 8);
        m.size = field_number(record, 124, 12);
        m.mtime = field_number(record, 136, 12);
        m.type = record[156];
        m.linkname = field_string(record, 157, 100);
        // Taken as raw bytes, not cut at a NUL, so that tests can tell apart magics that differ
        // only in their padding or version bytes.
        m.magic = record.substr(257, 8);
        m.uname = field_string(record, 265, 32);
        m.gname = field_string(record, 297, 32);
        m.devmajor = field_number(record, 329, 8);
        m.devminor = field_number(record, 337, 8);
        at += 512;
        // A hard link entry is taken to have no data records, whatever size its header states;
        // m.size still shows the stated number.
        std::int64_t data_size = m.type == '1' ? 0 : m.size;
        // Rounds up to whole records: 700 bytes take 1024, leaving a tail of 324, while 0 bytes
        // take none and 512 exactly one.
        std::size_t padded = std::size_t((data_size + 511) / 512 * 512);
        m.data = archive.substr(at, std::size_t(data_size));
        m.tail = archive.substr(at + std::size_t(data_size), padded - std::size_t(data_size));
        at += padded;
        // These entries are not members themselves. Their data, up to its NUL, waits for the next
        // ordinary header, and since each kind has its own slot, both may precede the same header
        // in either order.
        if (m.type == 'L' || m.type == 'K') {
            (m.type == 'L' ? long_name : long_link) = m.data.substr(0, m.data.find('\0'));
            continue;
        }
        if (long_name) m.name = *long_name;
        if (long_link) m.linkname = *long_link;
        m.long_name = long_name.has_value();
        m.long_link = long_link.has_value();
        // A long name belongs to one member only; left set, it would also rename every member
        // after this one.
        long_name.reset();
        long_link.reset();
        members.push_back(std::move(m));
    }
    return members;
}

std::vector<std::string> member_names(const std::vector<Member>& members) {
    std::vector<std::string> names;
    for (const Member& m : members) names.push_back(m.name);
    return names;
}

Tree snapshot(const std::filesystem::path& root, bool lower) {
    Tree tree;
    // The iterator does not enter symbolic links to directories, so the walk stays below root, and
    // root itself gets no entry.
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string relative = std::filesystem::relative(it->path(), root).string();
        // Only ASCII letters change. Names that differ in case alone then share one key, and the
        // one visited later replaces the other.
        if (lower)
            for (char& c : relative)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        struct stat st;
        // lstat describes a link itself rather than its target, so symbolic links come out as 'o'.
        // An entry that cannot be examined is left out.
        if (lstat(it->path().c_str(), &st) != 0) continue;
        Node node;
        node.kind = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
        node.mode = st.st_mode & 07777;
        node.mtime = st.st_mtime;
        node.ino = st.st_ino;
        node.nlink = st.st_nlink;
        if (node.kind == 'f') node.data = read_whole_file(it->path());
        tree[relative] = node;
    }
    return tree;
}

// Sets access and modification time alike, and on a symbolic link those of the link itself. A
// failed assertion returns from this function only; the caller goes on.
void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The order matters: the mode is set after the bytes, so a read-only mode cannot block the writing
// and the umask has no say, and the time comes last because writing would move it.
void make_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode, std::int64_t mtime) {
    std::filesystem::create_directories(path.parent_path());
    write_whole_file(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    set_mtime(path, mtime);
}

// Order is that of the map's keys, which carry no trailing slash: "a", "a-b", "a/x", because '-'
// sorts before '/'. So a directory's contents need not follow it directly.
std::vector<std::string> tree_lines(const std::filesystem::path& root, std::size_t longest) {
    std::vector<std::string> lines;
    for (auto& [name, node] : snapshot(root)) {
        if (node.kind == 'd')
            lines.push_back(name + "/");
        else
            lines.push_back(name + " " + (node.data.size() > longest ? std::to_string(node.data.size()) + " bytes" : node.data));
    }
    return lines;
}

// The engine's sequence is fixed by the C++ standard, so one seed gives the same bytes with every
// library.
std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = char(engine() & 0xFF);
    return bytes;
}

std::string spelling_bzip2_magic(std::string_view magics, std::size_t size) {
    static const unsigned char block_values[] = {2, 3, 7, 9, 15, 17, 19, 20, 23, 26, 29, 30,
                                                 33, 35, 38, 39, 41, 43, 44, 47};
    static const unsigned char end_values[] = {3, 5, 6, 7, 9, 10, 11, 14, 17, 21, 23, 26, 27, 28, 33, 35, 40, 43};
    // Each magic in three ranges of 16 values, after those of the one before.
    std::vector<unsigned char> values;
    // Each magic takes 48 byte values, one for each of its bits, so a second one starts at 48 and
    // its value 2 becomes 50. With five the highest is 47 + 192 = 239; a sixth would pass 255.
    for (std::size_t t = 0; t < magics.size(); ++t) {
        // Any letter other than 'e' selects the block's values.
        std::span<const unsigned char> one = magics[t] == 'e' ? std::span<const unsigned char>(end_values)
                                                              : std::span<const unsigned char>(block_values);
        for (unsigned char v : one) values.push_back(std::uint8_t(v + 48 * t));
    }
    std::mt19937 random(7);
    std::string text;
    // The size must be large enough for every value to be drawn at least once, since one that
    // never occurs leaves its bit in the map unset.
    while (text.size() < size) {
        char c = char(values[random() % values.size()]);
        std::size_t n = text.size();
        // A fourth equal byte is dropped and another drawn, so the text never holds more than
        // three in a row.
        if (n >= 3 && text[n - 1] == c && text[n - 2] == c && text[n - 3] == c) continue;
        text += c;
    }
    return text;
}

// Searches at every bit, not just at byte borders, because bzip2 blocks follow one another without
// alignment.
std::vector<std::uint64_t> bzip2_magics(const std::string& bytes, std::uint64_t magic) {
    std::vector<std::uint64_t> found;
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        for (int bit = 7; bit >= 0; --bit) {
            // The mask keeps the last 48 bits read, the newest at the bottom.
            window = (window << 1 | (std::uint8_t(bytes[i]) >> bit & 1)) & 0xffffffffffff;
            std::uint64_t end = i * 8 + std::uint64_t(8 - bit);
            // Before 48 bits are read the window still has zeros from its start. The default magic
            // begins with two zero bits, so without this check it could match after 46 bits, and
            // end - 48 would wrap around.
            if (window == magic && end >= 48) found.push_back(end - 48);
        }
    return found;
}

bool depth_first(const std::vector<std::string>& names) {
    std::vector<std::string> open;  // directory names (with '/') enclosing the current entry
    for (const std::string& name : names) {
        while (!open.empty() && name.compare(0, open.back().size(), open.back()) != 0) open.pop_back();
        // The search starts before the last character, to step over a directory's own slash:
        // "a/b/" gives the parent "a/", while "a/" finds none and counts as top level.
        std::size_t parent_end = name.find_last_of('/', name.size() >= 2 ? name.size() - 2 : 0);
        if (parent_end != std::string::npos) {
            std::string parent = name.substr(0, parent_end + 1);
            // The parent must be the innermost directory still open. After "a/", "a/b/", "a/c",
            // the entry "a/b/d" fails, because "a/c" has already closed "a/b/"; a parent that was
            // never listed fails too.
            if (open.empty() || open.back() != parent) return false;
        }
        if (name.back() == '/') open.push_back(name);
    }
    return true;
}

namespace {

// Compares two trees entry by entry: kind, permission bits, size and bytes, link target,
// device numbers, time to the second (or to the nanosecond), the first name of a file's
// inode when it has several (so hard links show as one file), and owner and group when
// asked. Sockets are not archived and not compared. Arguments: the two roots, what to
// compare ("owners": the owners and every bit, as root restores them; "modes": the bits
// less set-user-ID and set-group-ID, as another user gets them; ",ns" after either: times
// to the nanosecond; ",xattrs": the extended attributes too, ACLs and capabilities among them;
// ",since=NS" after those: times from NS nanoseconds on, the times of the runs that made the
// trees, count as one), and the names below the roots to compare (all of
// them when none is given). Prints every difference; exits 1 on any.
const char* const same_tree_script = R"PY(
import hashlib, os, stat, sys

first, second, what = sys.argv[1:4]
owners, nanoseconds, xattrs = what.startswith("owners"), ",ns" in what, ",xattrs" in what
since = int(what.split(",since=")[1]) if ",since=" in what else None
bits = 0o7777 if owners else 0o1777
tops = [os.fsencode(name) for name in sys.argv[4:]]

def snapshot(root):
    root = os.fsencode(root)
    tree, names = {}, {}
    paths = tops[:] if tops else [b"."]
    for top in paths[:]:
        if not os.path.isdir(os.path.join(root, top)) or os.path.islink(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(dirnames + filenames):
                paths.append(os.path.relpath(os.path.join(dirpath, name), root))
    for rel in paths:
        full = os.path.join(root, rel)
        st = os.lstat(full)
        m = st.st_mode
        if stat.S_ISSOCK(m):
            continue
        kind = ("d" if stat.S_ISDIR(m) else "l" if stat.S_ISLNK(m) else "p" if stat.S_ISFIFO(m) else
                "c" if stat.S_ISCHR(m) else "b" if stat.S_ISBLK(m) else "-")
        made_now = since is not None and st.st_mtime_ns >= since
        info = [kind, "now" if made_now else st.st_mtime_ns if nanoseconds else int(st.st_mtime)]
        if kind != "l":
            info.append(oct(m & bits))
        if kind == "-":
            with open(full, "rb") as f:
                info += [st.st_size, hashlib.sha256(f.read()).hexdigest()]
        if kind == "l":
            info.append(os.readlink(full))
        if kind in "cb":
            info.append((os.major(st.st_rdev), os.minor(st.st_rdev)))
        if owners:
            info += [st.st_uid, st.st_gid]
        if xattrs:
            info.append(sorted((n, os.getxattr(full, n, follow_symlinks=False))
                               for n in os.listxattr(full, follow_symlinks=False)))
        if kind != "d" and st.st_nlink > 1:
            info.append(b"inode of " + names.setdefault((st.st_dev, st.st_ino), rel))
        tree[rel] = info
    return tree

a, b = snapshot(first), snapshot(second)
bad = 0
for name in sorted(set(a) | set(b)):
    if a.get(name) != b.get(name):
        print(repr(name[:100]), first, repr(a.get(name))[:200], second, repr(b.get(name))[:200])
        bad += 1
print(len(a), "and", len(b), "entries,", bad, "differ")
sys.exit(1 if bad else 0)
)PY";

}  // namespace

::testing::AssertionResult same_tree(const std::filesystem::path& scratch, const std::filesystem::path& first,
                                     const std::filesystem::path& second, bool owners,
                                     const std::vector<std::string>& tops, bool nanoseconds, std::int64_t made_from,
                                     bool attributes) {
    auto script = scratch / "same_tree.py";
    write_whole_file(script, same_tree_script);
    // The third argument reads like "owners,ns,xattrs,since=1700000000000000000"; since must stay
    // last, because the script converts all that follows it to a number. The quotes let paths hold
    // spaces, but a path or name must not hold a single quote.
    std::string command = "python3 -B '" + script.string() + "' '" + first.string() + "' '" + second.string() +
                          "' " + (owners ? "owners" : "modes") + (nanoseconds ? ",ns" : "") + (attributes ? ",xattrs" : "") +
                          (made_from > 0 ? ",since=" + std::to_string(made_from) : "");
    for (const std::string& name : tops) command += " '" + name + "'";
    auto r = run_shell(command);
    // A script that stops on an error also exits with a code other than 0, so it counts as a
    // difference, with its error text in the message.
    if (r.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.out << r.err;
}

std::int64_t clock_now_ns() {
    // The clock the file system stamps changes by, which may run behind the fine one: once it
    // has moved on, whatever was changed before is stamped earlier than what comes.
    auto coarse = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    std::int64_t before = coarse(), now = before;
    // Waits for the coarse clock's next tick: a change made just before the call may bear the
    // current tick's stamp, and returning that would not set it apart from later ones.
    while (now == before) {
        ::usleep(1000);
        now = coarse();
    }
    return now;
}

::testing::AssertionResult same_with_workers(const std::filesystem::path& dir, const std::string& x,
                                             const RunResult& first, std::int64_t first_started,
                                             const std::vector<std::string>& args, RunOptions options, bool owners) {
    namespace fs = std::filesystem;
    const fs::path where = dir / x, one_thread = dir / (x + ".one-thread");
    struct stat before{};
    // Bits and times are read before the rename, for use on the fresh directory.
    if (::stat(where.c_str(), &before) != 0) return ::testing::AssertionFailure() << "no " << where;
    // The old tree is moved aside so that the second run works under the very same path, and
    // messages that mention it can match.
    fs::rename(where, one_thread);
    fs::create_directory(where);
    ::chmod(where.c_str(), before.st_mode & 07777);
    // The script compares the top directory too. If a run adds nothing there its time stays as it
    // was, so the fresh directory must start with the old one's.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, where.c_str(), times, 0);
    options.cwd = where.string();
    options.env["KOFER_THREADS"] = "16";
    RunResult again = run_kofer(args, options);
    // A mismatch of output is held back rather than returned, so that the trees are still compared
    // and cleaned up.
    auto result = ::testing::AssertionSuccess();
    if (again.out != first.out || again.err != first.err || again.code != first.code)
        result = ::testing::AssertionFailure() << "one thread said:\n" << first.out << first.err << "(exit " << first.code
                                               << ")\nwith the workers:\n" << again.out << again.err << "(exit "
                                               << again.code << ")\n";
    // mkdtemp writes the final name into this array. The directory lies outside both trees, so the
    // script file stored there cannot show up as a difference.
    char scratch[] = "/tmp/kofer-same-XXXXXX";
    if (!::mkdtemp(scratch)) return ::testing::AssertionFailure() << "no scratch directory";
    auto trees = same_tree(scratch, one_thread, where, owners, {}, true, first_started, true);
    std::error_code ignored;
    // Directories without write or search permission could not be emptied by another user than
    // root, so they are opened first, and only after the comparison, which looks at modes. Links
    // are skipped because chmod would change their targets.
    for (auto& e : fs::recursive_directory_iterator(one_thread, ignored))
        if (!fs::is_symlink(e.symlink_status())) ::chmod(e.path().c_str(), 0700);
    fs::remove_all(one_thread, ignored);
    fs::remove_all(scratch, ignored);
    // A difference between the trees is reported in place of one in the output.
    if (!trees) return ::testing::AssertionFailure() << trees.message();
    return result;
}

// Builds the tree below its argument, as root: every kind of mode a system holds. The
// bits are set after the owner, whose change would clear set-id bits; directories get
// their times last.
const char* const system_tree_script = R"PY(
import os, stat, sys
root = sys.argv[1]
os.umask(0)
def place(name, uid, gid, mode, mtime_ns):
    path = os.path.join(root, name)
    os.chown(path, uid, gid, follow_symlinks=False)
    if not os.path.islink(path):
        os.chmod(path, mode)
    os.utime(path, ns=(mtime_ns, mtime_ns), follow_symlinks=False)
def file(name, mode, uid=0, gid=0, data=b"#!/bin/sh\necho hi\n", mtime_ns=1000000000 * 10**9):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)
    place(name, uid, gid, mode, mtime_ns)
def node(name, kind, mode, device=0, uid=0, gid=0):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mknod(path, kind | mode, device)
    place(name, uid, gid, mode, 1000000002 * 10**9)
for d in ["tree/bin", "tree/dev", "tree/shared", "tree/sticky", "tree/closed"]:
    os.makedirs(os.path.join(root, d), exist_ok=True)
file("tree/bin/su-root", 0o4755)
file("tree/bin/su-daemon", 0o4750, 1, 1)
file("tree/bin/sg-daemon", 0o2755, 0, 1)
file("tree/bin/both", 0o6711)
file("tree/bin/su-no-x", 0o4644)
file("tree/bin/su-nobody", 0o4755, 65534, 65534)
file("tree/bin/sg-nobody", 0o2750, 65534, 65534)
os.link(os.path.join(root, "tree/bin/su-root"), os.path.join(root, "tree/hard-su"))
file("tree/unknown", 0o640, 4242, 4243, b"an owner this system does not know\n")
file("tree/nobody", 0o600, 65534, 65534, b"nobody's\n")
file("tree/g664", 0o664, data=b"group-writable\n")
file("tree/w666", 0o666, data=b"world-writable\n")
file("tree/subsecond", 0o644, data=b"s\n", mtime_ns=1700000000123456789)
file("tree/shared/inside", 0o664, 0, 1)
file("tree/closed/inside", 0o644)
node("tree/dev/fifo", stat.S_IFIFO, 0o662)
node("tree/dev/null", stat.S_IFCHR, 0o604, os.makedev(1, 3))
node("tree/dev/loop", stat.S_IFBLK, 0o460, os.makedev(7, 200), 0, 6)
os.symlink("bin/su-root", os.path.join(root, "tree/link"))
place("tree/link", 4242, 4243, 0, 1000000003 * 10**9)
for name, mode, gid, when in [("tree/shared", 0o2775, 1, 1100000000500000000), ("tree/sticky", 0o1777, 0, 1100000001 * 10**9),
                              ("tree/closed", 0o500, 0, 1100000002 * 10**9), ("tree/bin", 0o755, 0, 1100000003 * 10**9),
                              ("tree/dev", 0o755, 0, 1100000004 * 10**9), ("tree", 0o755, 0, 1100000005 * 10**9)]:
    place(name, 0, gid, mode, when)
)PY";

}  // namespace kt
