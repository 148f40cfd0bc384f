#!/usr/bin/env python3
"""Benchmark kofer against the tars already on the machine.

Generates its data once (seeded, fixed modes and times), then times create, list,
verbose list and extract of a tree of many small files (S) and of a few large files (L),
extraction of both from a pipe, creation of L with 128 KiB blocks, -r of one small file to a
1 GiB archive of L's files twice (the cost of finding its end), list/extract of S with a
names file, with and without -s (N), and creation from one directory of 1,000,000 empty
files (M), whose peak memory is compared as well. Every figure is the median
of paired runs (kofer, then the peer, alternating), given as the ratio kofer/peer, with
each tool's ratio to the physical limit (cat, dd, cp -r). It also reports peak memory
and system calls per entry, and checks what it times: kofer's archives are listed by
GNU tar and every extraction is compared with the source tree. It closes with kofer's ratio
to the fastest peer of each operation.

P: creation on every core and on two, each paired with GNU tar on the same cores (taskset -c 0,1):
S create, and F, one directory of 300,000 empty files; and S create's peak memory with the workers
kofer starts on every core and on one thread (KOFER_THREADS=0).

C: compressed archives, on a copy of the system's python3 library (about 50 MB of text): kofer
-czf against GNU tar -czf and against GNU tar -cf - | pigz; -cjf, -cJf, --zstd, --lzop and -Z
against GNU tar's same option, --zstd against GNU tar -cf - | zstd -T0; --lzip against GNU tar
through lzip itself and through plzip (the `lzip` of GNU tar's --lzip may be either); --lzma
against GNU tar through lzma (its --lzma runs xz) and bsdtar --lzma; --lz4 against bsdtar --lz4
and GNU tar through lz4; extraction of each against GNU tar and bsdtar (and lbzip2 -dc | GNU tar
-x, GNU tar through plzip); and the size of each of kofer's outputs against that of the
single-threaded tool at its default level. `--cores 0,1` runs every tool of these rows on those
cores only (taskset); `--formats lzip,lz4` times those formats only.

E: extraction on every core and on two, each paired with GNU tar on the same cores (taskset -c
0,1): S extract; and its peak memory with the workers kofer starts on every core and on one
thread (KOFER_THREADS=0).

Usage: bench/run [--runs N] [--only S,L,N,M,E,P,C] [--out results.md] [--keep] [--kofer PATH] [--cores LIST]
                 [--formats LIST] [--data DIR]

--data DIR puts the generated data (and the archives) in DIR instead of /dev/shm: a real disk.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KOFER = os.path.join(ROOT, "build", "kofer")
FIXED_MTIME = 1700000000

PEERS = {
    "gnutar": ["tar"],
    "bsdtar": ["bsdtar"],
    "busybox": ["busybox", "tar"],
}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def have(cmd):
    return shutil.which(cmd) is not None


# ---------------------------------------------------------------- data


def make_small_tree(base, rng):
    """20,000 files of 1..8 KiB in 200 directories up to 4 deep, mixed-case names."""
    dirs = []
    for d in range(200):
        parts = ["Src"] + [f"Level{level}{chr(65 + d % 26)}" for level in range(d % 4)]
        dirs.append(os.path.join(*parts, f"Module{d:03d}"))
    names = []
    for i in range(20000):
        d = dirs[i % 200]
        name = os.path.join(d, f"File{i:05d}.{'CH'[i % 2]}")
        names.append(name)
    for d in dirs:
        os.makedirs(os.path.join(base, d), exist_ok=True)
    for name in names:
        size = rng.randint(1024, 8192)
        path = os.path.join(base, name)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        os.chmod(path, 0o644)
        os.utime(path, (FIXED_MTIME, FIXED_MTIME))
    for d in dirs:
        os.utime(os.path.join(base, d), (FIXED_MTIME, FIXED_MTIME))
    return names


def make_large_files(base, rng):
    os.makedirs(os.path.join(base, "Big"), exist_ok=True)
    chunk = rng.randbytes(1 << 20)
    for i in range(4):
        path = os.path.join(base, "Big", f"Large{i}.BIN")
        with open(path, "wb") as f:
            for j in range(128):
                f.write(chunk[j:] + chunk[:j])
        os.chmod(path, 0o644)
        os.utime(path, (FIXED_MTIME, FIXED_MTIME))


def make_flat_directory(base, count, name="Flat"):
    """One directory of `count` empty files, mixed-case names."""
    top = os.path.join(base, name)
    os.makedirs(top)
    for i in range(count):
        fd = os.open(os.path.join(top, f"Empty{i:07d}.Dat"), os.O_CREAT | os.O_WRONLY, 0o644)
        os.close(fd)
    os.utime(top, (FIXED_MTIME, FIXED_MTIME))
    return count


def data_root(need_bytes, given=None):
    if given:
        path = os.path.join(os.path.abspath(given), f"kofer-bench-{os.getpid()}")
        os.makedirs(path)
        return path
    shm = "/dev/shm"
    try:
        st = os.statvfs(shm)
        if st.f_bavail * st.f_frsize > need_bytes * 2:
            base = shm
        else:
            base = tempfile.gettempdir()
    except OSError:
        base = tempfile.gettempdir()
    path = os.path.join(base, f"kofer-bench-{os.getpid()}")
    os.makedirs(path)
    return path


# ---------------------------------------------------------------- running


def run(cmd, cwd, stdout=subprocess.DEVNULL, piped=None):
    """Runs cmd; with `piped`, its standard input is a pipe that cat fills from that file."""
    start = time.perf_counter()
    feeder = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE) if piped else None
    r = subprocess.run(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                       stdin=feeder.stdout if feeder else None)
    if feeder:
        feeder.stdout.close()
        feeder.wait()
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.decode(errors='replace')[:500]}")
    return elapsed


def peak_rss_kib(cmd, cwd, piped=None):
    # With `piped`, cat fills the tool's standard input; only the tool is measured.
    feeder = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE) if piped else None
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=feeder.stdout if feeder else None)
    if feeder:
        feeder.stdout.close()
        feeder.wait()
    lines = r.stderr.decode().strip().splitlines()
    return int(lines[-1]) if lines and lines[-1].isdigit() else None


def syscalls(cmd, cwd, piped=None):
    if not have("strace"):
        return None
    out = os.path.join(cwd, ".strace.out")
    feeder = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE) if piped else None
    subprocess.run(["strace", "-c", "-f", "-o", out] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, stdin=feeder.stdout if feeder else None)
    if feeder:
        feeder.stdout.close()
        feeder.wait()
    total = None
    with open(out) as f:
        for line in f:
            if line.strip().endswith("total"):
                # "% time" seconds usecs/call calls [errors] "total"
                fields = line.split()
                total = int(fields[3]) if len(fields) >= 5 else None
    os.unlink(out)
    return total


def tree_digest(base, lower=False):
    """Map of relative path -> sha1 of content ('dir' for directories)."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(base):
        rel = os.path.relpath(dirpath, base)
        for d in dirnames:
            key = os.path.normpath(os.path.join(rel, d))
            result[key.lower() if lower else key] = "dir"
        for f in filenames:
            key = os.path.normpath(os.path.join(rel, f))
            with open(os.path.join(dirpath, f), "rb") as fh:
                result[key.lower() if lower else key] = hashlib.sha1(fh.read()).hexdigest()
    return result


class Op:
    def __init__(self, name, kind, kofer_cmd, peer_cmd, limit_cmd, setup=None, cleanup=None, cwd=None,
                 stdout=subprocess.DEVNULL, entries=1, piped=None, runs=None, memory=False):
        self.name, self.kind = name, kind
        self.kofer_cmd, self.peer_cmd, self.limit_cmd = kofer_cmd, peer_cmd, limit_cmd
        self.setup, self.cleanup, self.cwd, self.stdout, self.entries = setup, cleanup, cwd, stdout, entries
        # piped: the archive reaches the tools (and the limit) through a pipe that cat fills.
        # runs: fewer rounds for the long operations. memory: peak RSS is part of the result.
        self.piped, self.runs, self.memory = piped, runs, memory


def timed(op, cmd):
    if op.setup:
        op.setup()
    try:
        return run(cmd, op.cwd, op.stdout, op.piped)
    finally:
        if op.cleanup:
            op.cleanup()


def measure(op, peers, runs):
    runs = min(runs, op.runs) if op.runs else runs
    rows = []
    limit_times = [timed(op, op.limit_cmd) for _ in range(3)] if op.limit_cmd else None
    limit = statistics.median(limit_times) if limit_times else None
    kofer_all = []
    for peer in peers:
        pcmd = op.peer_cmd(peer)
        if pcmd is None:
            continue
        ratios, kt, pt = [], [], []
        for _ in range(runs):
            k = timed(op, op.kofer_cmd)
            p = timed(op, pcmd)
            ratios.append(k / p)
            kt.append(k)
            pt.append(p)
        kofer_all += kt
        rows.append((peer, statistics.median(ratios), statistics.median(kt), statistics.median(pt)))
    return rows, limit, (statistics.median(kofer_all) if kofer_all else None)


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--only", default="S,L,N,M,E,P,C")
    ap.add_argument("--data", default=None, help="generate the data in this directory (a real disk) instead of /dev/shm")
    ap.add_argument("--cores", default=None, help="run the C rows on these cores only (taskset -c)")
    ap.add_argument("--formats", default=None, help="the C rows of these formats only (gzip,lz4,...)")
    ap.add_argument("--out", default=None, help="write the Markdown table here too")
    ap.add_argument("--keep", action="store_true", help="keep the generated data")
    ap.add_argument("--kofer", default=None, help="the kofer binary to time (default: build/kofer)")
    args = ap.parse_args()
    global KOFER
    if args.kofer:
        KOFER = os.path.abspath(args.kofer)
    only = set(args.only.split(","))

    if not os.access(KOFER, os.X_OK):
        sys.exit(f"{KOFER} is missing: run make first")
    peers = [p for p, cmd in PEERS.items() if have(cmd[0])]
    if "gnutar" not in peers:
        sys.exit("GNU tar is needed to check kofer's archives")

    root = data_root(2 << 30, args.data)
    log(f"data in {root}")
    try:
        run_all(args, only, peers, root)
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


def run_all(args, only, peers, root):
    rng = random.Random(20261223)
    src = os.path.join(root, "data")
    os.makedirs(src)
    work = os.path.join(root, "work")
    os.makedirs(work)
    names = make_small_tree(src, rng) if ("S" in only or "N" in only or "E" in only or "P" in only) else []
    if "L" in only:
        make_large_files(src, rng)
    flat_count = make_flat_directory(src, 1000000) if "M" in only else 0
    if "P" in only:
        make_flat_directory(src, 300000, "Flat300")

    out_tar = os.path.join(work, "out.tar")
    xdir = os.path.join(work, "x")

    def rm_out():
        if os.path.exists(out_tar):
            os.unlink(out_tar)

    def fresh_xdir():
        if os.path.exists(xdir):
            shutil.rmtree(xdir)
        os.makedirs(xdir)

    def rm_xdir():
        if os.path.exists(xdir):
            shutil.rmtree(xdir)

    results = []
    checks = []

    def suite(label, top, count):
        # kofer's own archive must be right: GNU tar lists every file of it, and kofer
        # extracts it to the source tree, name for name.
        own = os.path.join(work, f"{label.lower()}.kofer.tar")
        subprocess.run([KOFER, "-cf", own, top], cwd=src, check=True, stderr=subprocess.DEVNULL)
        listed = subprocess.run(["tar", "-tf", own], capture_output=True, check=True).stdout.decode().split("\n")
        files_in_tree = sum(len(f) for _, _, f in os.walk(os.path.join(src, top)))
        ok = sum(1 for n in listed if n and not n.endswith("/")) == files_in_tree
        checks.append((f"{label}: GNU tar lists every file of kofer's archive", ok))
        fresh_xdir()
        subprocess.run([KOFER, "-xf", own], cwd=xdir, check=True, stderr=subprocess.DEVNULL)
        checks.append((f"{label}: kofer extracts its own archive to the source tree",
                       tree_digest(os.path.join(src, top)) == tree_digest(os.path.join(xdir, top))))
        os.unlink(own)
        # Every tool lists and extracts the same archive, in a layout all of them read
        # (some busybox builds refuse the old layout kofer writes).
        arc = os.path.join(work, f"{label.lower()}.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", arc, top], cwd=src, check=True)
        fresh_xdir()
        subprocess.run([KOFER, "-xf", arc], cwd=xdir, check=True, stderr=subprocess.DEVNULL)
        checks.append((f"{label}: kofer's extraction of the shared archive equals the source tree",
                       tree_digest(os.path.join(src, top)) == tree_digest(os.path.join(xdir, top))))
        rm_xdir()

        cat_files = [os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(src, top)) for f in fs]
        cat_list = os.path.join(work, f"{label.lower()}.files")
        with open(cat_list, "w") as f:
            f.write("\0".join(cat_files))
        ops = [
            Op(f"{label} create", "create", [KOFER, "-cf", out_tar, top],
               lambda p: PEERS[p] + ["-cf", out_tar, top],
               ["sh", "-c", f"xargs -0 cat < '{cat_list}' > '{out_tar}'"], cleanup=rm_out, cwd=src,
               entries=count),
            Op(f"{label} list", "list", [KOFER, "-tf", arc], lambda p: PEERS[p] + ["-tf", arc],
               ["dd", f"if={arc}", "of=/dev/null", "bs=10240", "status=none"], cwd=work, entries=count),
            Op(f"{label} verbose list", "list", [KOFER, "-tvf", arc], lambda p: PEERS[p] + ["-tvf", arc],
               ["dd", f"if={arc}", "of=/dev/null", "bs=10240", "status=none"], cwd=work, entries=count),
            Op(f"{label} extract", "extract", [KOFER, "-xf", arc], lambda p: PEERS[p] + ["-xf", arc],
               ["cp", "-r", os.path.join(src, top), xdir], setup=fresh_xdir, cleanup=rm_xdir, cwd=xdir,
               entries=count),
            # The same archive through a pipe, as from cat, a network or a decompressor; the
            # limit is the pipe into one file.
            Op(f"{label} extract from a pipe", "extract", [KOFER, "-xf", "-"], lambda p: PEERS[p] + ["-xf", "-"],
               ["sh", "-c", f"cat > '{os.path.join(xdir, 'all')}'"], setup=fresh_xdir, cleanup=rm_xdir,
               cwd=xdir, entries=count, piped=arc),
        ]
        return arc, ops

    all_ops = []
    if "S" in only or "N" in only or "E" in only:
        s_arc, s_ops = suite("S", "Src", 20000)
        if "S" in only:
            all_ops += s_ops
        if "S" in only:
            all_ops += attribute_rows(src, work, out_tar, xdir, fresh_xdir, rm_xdir, rm_out, checks)
    if "L" in only:
        l_arc, l_ops = suite("L", "Big", 4)
        all_ops += l_ops
        all_ops.append(Op("L create -b 256", "create", [KOFER, "-b", "256", "-cf", out_tar, "Big"],
                          lambda p: None if p == "busybox" else PEERS[p] + ["-b", "256", "-cf", out_tar, "Big"],
                          ["sh", "-c", f"cat Big/* > '{out_tar}'"], cleanup=rm_out, cwd=src, entries=4))
        all_ops.append(append_row(src, work, checks))
    if "N" in only:
        archived = list(names)
        sample = sorted(random.Random(7).sample(range(len(archived)), 10000))
        in_order = [archived[i] for i in sample]
        # kofer's archive order is the directory order; take it from the archive itself.
        order = subprocess.run([KOFER, "-tf", s_arc], capture_output=True, check=True).stdout.decode().split("\n")
        position = {n: i for i, n in enumerate(order)}
        in_order.sort(key=lambda n: position.get(n, 0))
        shuffled = in_order[:]
        random.Random(11).shuffle(shuffled)
        ordered_file = os.path.join(work, "names.sorted")
        shuffled_file = os.path.join(work, "names.shuffled")
        with open(ordered_file, "w") as f:
            f.write("\n".join(in_order) + "\n")
        with open(shuffled_file, "w") as f:
            f.write("\n".join(shuffled) + "\n")
        for title, nf, sorted_flag in (("names", shuffled_file, []), ("names -s", ordered_file, ["-s"])):
            all_ops.append(Op(f"N list, {title}", "list", [KOFER] + sorted_flag + ["-tf", s_arc, "-T", nf],
                              lambda p, nf=nf: None if p == "busybox" else PEERS[p] + ["-tf", s_arc, "-T", nf], None, cwd=work,
                              entries=10000))
            all_ops.append(Op(f"N extract, {title}", "extract",
                              [KOFER] + sorted_flag + ["-xf", s_arc, "-T", nf],
                              lambda p, nf=nf: None if p == "busybox" else PEERS[p] + ["-xf", s_arc, "-T", nf], None,
                              setup=fresh_xdir, cleanup=rm_xdir, cwd=xdir, entries=10000))
        # busybox tar takes no names file. The reference rows: kofer without names.
        all_ops.append(Op("N list, no names (reference)", "list", [KOFER, "-tf", s_arc], lambda p: None, None,
                          cwd=work, entries=20000))
        all_ops.append(Op("N extract, no names (reference)", "extract", [KOFER, "-xf", s_arc], lambda p: None,
                          None, setup=fresh_xdir, cleanup=rm_xdir, cwd=xdir, entries=20000))

    if "M" in only:
        own = os.path.join(work, "m.kofer.tar")
        subprocess.run([KOFER, "-cf", own, "Flat"], cwd=src, check=True, stderr=subprocess.DEVNULL)
        listed = subprocess.run(["tar", "-tf", own], capture_output=True, check=True).stdout.decode().split("\n")
        checks.append(("M: GNU tar lists every file of kofer's archive",
                       sum(1 for n in listed if n and not n.endswith("/")) == flat_count))
        os.unlink(own)
        all_ops.append(Op("M create (1,000,000 empty files, one directory)", "create", [KOFER, "-cf", out_tar, "Flat"],
                          lambda p: PEERS[p] + ["-cf", out_tar, "Flat"], None, cleanup=rm_out, cwd=src,
                          entries=flat_count, runs=5, memory=True))

    if "E" in only:
        all_ops += extraction_rows(s_arc, xdir, fresh_xdir, rm_xdir)
    if "P" in only:
        all_ops += parallel_rows(src, out_tar, rm_out)

    compression_lines = compression_rows(args, src, work, checks) if "C" in only else []

    lines = ["| operation | peer | kofer/peer (median) | kofer s | peer s | kofer/limit | peer/limit |",
             "|---|---|---|---|---|---|---|"]
    mem_lines = ["| operation | tool | peak RSS KiB | syscalls/entry |", "|---|---|---|---|"]
    summary = ["| operation | fastest peer | peer s | kofer s | kofer / fastest peer |", "|---|---|---|---|---|"]
    for op in all_ops:
        log(f"timing {op.name}")
        rows, limit, kofer_median = measure(op, peers, args.runs)
        if not rows:
            k = statistics.median([timed(op, op.kofer_cmd) for _ in range(args.runs)])
            lines.append(f"| {op.name} | - | - | {k:.3f} | - | - | - |")
        for peer, ratio, k, p in rows:
            kl = f"{k / limit:.2f}" if limit else "-"
            pl = f"{p / limit:.2f}" if limit else "-"
            lines.append(f"| {op.name} | {peer} | {ratio:.2f} | {k:.3f} | {p:.3f} | {kl} | {pl} |")
            log(lines[-1])
        if rows:
            peer, ratio, k, p = min(rows, key=lambda row: row[3])
            summary.append(f"| {op.name} | {peer} | {p:.3f} | {k:.3f} | {ratio:.2f} |")
        if op.name.startswith(("S ", "L ", "M ")):
            rss_of = {}
            for tool, cmd in [("kofer", op.kofer_cmd)] + [(p, op.peer_cmd(p)) for p in peers]:
                if cmd is None:
                    continue
                if op.setup:
                    op.setup()
                rss = peak_rss_kib(cmd, op.cwd, op.piped)
                if op.cleanup:
                    op.cleanup()
                if op.setup:
                    op.setup()
                calls = syscalls(cmd, op.cwd, op.piped)
                if op.cleanup:
                    op.cleanup()
                per = f"{calls / op.entries:.1f}" if calls else "-"
                mem_lines.append(f"| {op.name} | {tool} | {rss} | {per} |")
                log(mem_lines[-1])
                rss_of[tool] = rss
            peer_rss = {t: r for t, r in rss_of.items() if t != "kofer" and r}
            if op.memory and peer_rss and rss_of.get("kofer"):
                # Against GNU tar, and against the peer that needs least.
                for peer in dict.fromkeys([p for p in ("gnutar",) if p in peer_rss] + [min(peer_rss, key=peer_rss.get)]):
                    summary.append(f"| {op.name}, peak RSS KiB | {peer} | {peer_rss[peer]} | {rss_of['kofer']} | "
                                   f"{rss_of['kofer'] / peer_rss[peer]:.2f} |")

    report = ["## Checks", ""] + [f"- {'ok' if ok else 'FAILED'}: {what}" for what, ok in checks]
    report += ["", "## Times", ""] + lines + ["", "## Memory and system calls", ""] + mem_lines
    if compression_lines:
        report += ["", "## Compressed archives" + (f" (cores {args.cores})" if args.cores else ""), ""]
        report += compression_lines
    report += ["", "## kofer / fastest peer", "", "(the peak-RSS rows: kofer / GNU tar, and kofer / the peer that needs least)",
               ""] + summary
    text = "\n".join(report) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if not all(ok for _, ok in checks):
        sys.exit(1)


def append_row(src, work, checks):
    """-r of one small file to a 1 GiB archive of eight files of 128 MiB: finding the end costs
    reading eight headers and seeking past the data. Before each run the archive is put back: cut
    at its end and lengthened with zeros again."""
    big = os.path.join(work, "l1g.tar")
    subprocess.run(["tar", "--format=gnu", "-cf", big, "Big"], cwd=src, check=True)
    subprocess.run(["tar", "--format=gnu", "-rf", big, "Big"], cwd=src, check=True)
    length = os.path.getsize(big)
    with tarfile.open(big) as archive:
        last = archive.getmembers()[-1]
    end = last.offset_data + (last.size + 511) // 512 * 512
    with open(os.path.join(src, "Small.txt"), "w") as f:
        f.write("a line for the log\n")

    def put_back():
        os.truncate(big, end)
        os.truncate(big, length)

    subprocess.run([KOFER, "-rf", big, "Small.txt"], cwd=src, check=True)
    listed = subprocess.run(["tar", "-tf", big], capture_output=True, check=True).stdout.decode().split("\n")
    files = sum(1 for name in listed if name.startswith("Big/Large"))
    checks.append(("L: GNU tar lists the file kofer -r appended to the 1 GiB archive, after its 8 files",
                   listed[-2:] == ["Small.txt", ""] and files == 8))
    put_back()
    return Op("L append one small file to a 1 GiB archive (-r)", "append", [KOFER, "-rf", big, "Small.txt"],
              lambda p: None if p == "busybox" else PEERS[p] + ["-rf", big, "Small.txt"], None,
              setup=put_back, cwd=src, entries=9)


# ---------------------------------------------------------------- extraction on every core


def extraction_rows(s_arc, xdir, fresh_xdir, rm_xdir):
    """S extract against GNU tar on every core and on cores 0 and 1 (both tools under the same
    taskset), with its peak memory; and once more on one thread for the memory it needs so."""
    two = ["taskset", "-c", "0,1"]
    ops = []
    for cores, pre in (("every core", []), ("cores 0,1", two)):
        ops.append(Op(f"S extract, {cores}", "extract", pre + [KOFER, "-xf", s_arc],
                      lambda p, pre=pre: pre + ["tar", "-xf", s_arc] if p == "gnutar" else None, None,
                      setup=fresh_xdir, cleanup=rm_xdir, cwd=xdir, entries=20000, memory=not pre))
    ops.append(Op("S extract, one thread (KOFER_THREADS=0, for its memory)", "extract",
                  ["env", "KOFER_THREADS=0", KOFER, "-xf", s_arc], lambda p: None, None, setup=fresh_xdir,
                  cleanup=rm_xdir, cwd=xdir, entries=20000, runs=3))
    cores = len(os.sched_getaffinity(0))
    log(f"E: kofer starts {cores if cores > 1 else 0} workers on every core ({cores}), 2 on cores 0,1")
    return ops


# ---------------------------------------------------------------- creation on every core


def parallel_rows(src, out_tar, rm_out):
    """S create and F create (300,000 empty files in one directory) against GNU tar, on every core
    and on cores 0 and 1 (both tools under the same taskset). S create on every core has its peak
    memory compared too, and is run once more on one thread for the memory it needs so."""
    two = ["taskset", "-c", "0,1"]
    ops = []
    for label, top, entries in (("S create", "Src", 20000), ("F create (300,000 empty files, one directory)", "Flat300", 300000)):
        for cores, pre in (("every core", []), ("cores 0,1", two)):
            ops.append(Op(f"{label}, {cores}", "create", pre + [KOFER, "-cf", out_tar, top],
                          lambda p, pre=pre, top=top: pre + ["tar", "-cf", out_tar, top] if p == "gnutar" else None,
                          None, cleanup=rm_out, cwd=src, entries=entries, runs=None if entries < 100000 else 5,
                          memory=label == "S create" and not pre))
    ops.append(Op("S create, one thread (KOFER_THREADS=0, for its memory)", "create",
                  ["env", "KOFER_THREADS=0", KOFER, "-cf", out_tar, "Src"], lambda p: None, None, cleanup=rm_out,
                  cwd=src, entries=20000, runs=3))
    cores = len(os.sched_getaffinity(0))
    log(f"P: kofer starts {max(1, cores - 1)} workers on every core ({cores}), 1 on cores 0,1")
    return ops


# ---------------------------------------------------------------- compressed archives


# A user attribute on every fourth file of S and an access ACL on every fiftieth (as the
# system keeps it: version 2, then tag, permissions and id of each entry).
def acl_value(uid):
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 4, uid), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
               (0x20, 4, 0xFFFFFFFF)]
    return b"\x02\0\0\0" + b"".join(t.to_bytes(2, "little") + p.to_bytes(2, "little") + i.to_bytes(4, "little")
                                   for t, p, i in entries)


def attribute_rows(src, work, out_tar, xdir, fresh_xdir, rm_xdir, rm_out, checks):
    # S with attributes: --xattrs --acls, S create and extract against GNU tar doing the same, and
    # bsdtar, which stores and (as root) restores both by default.
    top = "SrcX"
    shutil.rmtree(os.path.join(src, top), ignore_errors=True)
    shutil.copytree(os.path.join(src, "Src"), os.path.join(src, top), symlinks=True)
    files = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(src, top)) for f in fs)
    try:
        for i, f in enumerate(files):
            if i % 4 == 0:
                os.setxattr(f, "user.kofer-bench", b"value %d" % i, follow_symlinks=False)
            if i % 50 == 0:
                os.setxattr(f, "system.posix_acl_access", acl_value(1), follow_symlinks=False)
    except OSError as e:
        log(f"no attribute rows: {e}")
        return []
    arc = os.path.join(work, "sx.tar")
    subprocess.run(["tar", "--xattrs", "--acls", "-cf", arc, top], cwd=src, check=True)
    fresh_xdir()
    subprocess.run([KOFER, "--xattrs", "--acls", "-xf", arc], cwd=xdir, check=True, stderr=subprocess.DEVNULL)
    got = os.getxattr(os.path.join(xdir, files[0][len(src) + 1:]), "user.kofer-bench")
    checks.append(("S --xattrs --acls: kofer restores GNU tar's attributes", got == b"value 0"))
    rm_xdir()
    flags = ["--xattrs", "--acls"]
    gnu_or_bsd = lambda p, args: None if p == "busybox" else PEERS[p] + (flags if p == "gnutar" else []) + args
    return [
        Op("S create --xattrs --acls", "create", [KOFER] + flags + ["-cf", out_tar, top],
           lambda p: gnu_or_bsd(p, ["-cf", out_tar, top]), None, cleanup=rm_out, cwd=src, entries=len(files)),
        Op("S extract --xattrs --acls", "extract", [KOFER] + flags + ["-xf", arc],
           lambda p: gnu_or_bsd(p, ["-xf", arc]), None, setup=fresh_xdir, cleanup=rm_xdir, cwd=xdir,
           entries=len(files)),
    ]


def python_library():
    """The system's python3 standard library, the largest one there is."""
    found = []
    for base in ("/usr/lib", "/usr/local/lib"):
        if os.path.isdir(base):
            found += [os.path.join(base, d) for d in os.listdir(base) if re.fullmatch(r"python3\.\d+", d)]
    return max(found, key=lambda d: sum(len(f) for _, _, f in os.walk(d))) if found else None


def make_text_tree(base, rng, size=56 << 20):
    """Text-like files of source-like words, `size` bytes in all."""
    words = [w.encode() for w in "def return self import if else for in while class None True False "
             "archive record block header size name data print value list dict".split()]
    made, i = 0, 0
    while made < size:
        d = os.path.join(base, f"pkg{i // 100:03d}")
        os.makedirs(d, exist_ok=True)
        n = rng.randint(2000, 60000)
        text = b" ".join(rng.choice(words) + (b"\n" if rng.random() < 0.1 else b"") for _ in range(n // 6))
        with open(os.path.join(d, f"mod{i:05d}.py"), "wb") as f:
            f.write(text)
        made += len(text)
        i += 1


def compression_rows(args, src, work, checks):
    top = os.path.join(src, "pylib")
    lib = python_library()
    # Links are copied as the files they name (kofer archives no symbolic links); the compiled
    # caches are left out, and generated text makes up what is missing of 56 MB.
    if lib:
        shutil.copytree(lib, top, ignore=shutil.ignore_patterns("__pycache__"), ignore_dangling_symlinks=True)
    else:
        os.makedirs(top)
    subprocess.run(["chmod", "-R", "u+rwX", top], check=True)
    size = sum(os.lstat(os.path.join(dp, f)).st_size for dp, _, fs in os.walk(top) for f in fs)
    if size < 56 << 20:
        make_text_tree(os.path.join(top, "generated"), random.Random(5), (56 << 20) - size)
        size = 56 << 20
    log(f"compression tree: {size / 1e6:.1f} MB from {lib or 'generated text'}")
    pre = ["taskset", "-c", args.cores] if args.cores else []
    kofer = pre + [KOFER]
    out = os.path.join(work, "c.out")
    xdir = os.path.join(work, "cx")
    plain = os.path.join(work, "c.tar")
    subprocess.run([KOFER, "-cf", plain, "pylib"], cwd=src, check=True, stderr=subprocess.DEVNULL)

    def sh(command):
        return pre + ["sh", "-c", command]

    def fresh():
        if os.path.exists(xdir):
            shutil.rmtree(xdir)
        os.makedirs(xdir)

    def paired(cmds, cwd, setup=None, runs=None):
        """Median seconds of each command, run in turn, round after round."""
        times = [[] for _ in cmds]
        for _ in range(runs or args.runs):
            for i, cmd in enumerate(cmds):
                if setup:
                    setup()
                times[i].append(run(cmd, cwd))
        return [statistics.median(t) for t in times]

    # Each format: kofer's option, the single-threaded tool at its default level, and GNU tar's
    # way to it: its own option, or the tool through -I where it has none (lz4), where its own
    # runs another program (--lzma runs xz) or may (`lzip` may be plzip).
    tools = {"gzip": ("-z", "gzip -6", ["-z"]), "bzip2": ("-j", "bzip2 -9", ["-j"]), "xz": ("-J", "xz -6 -T1", ["-J"]),
             "zstd": ("--zstd", "zstd -3 -T1 -q", ["--zstd"]), "lzip": ("--lzip", "lzip.lzip -6", ["-I", "lzip.lzip"]),
             "lzop": ("--lzop", "lzop -3", ["--lzop"]), "lz4": ("--lz4", "lz4 -1", ["-I", "lz4"]),
             "lzma": ("--lzma", "lzma -6", ["-I", "lzma"]), "compress": ("-Z", "compress", ["-Z"])}
    if args.formats:
        tools = {f: t for f, t in tools.items() if f in args.formats.split(",")}
    lines = ["(medians of paired runs, kofer and its peers in turn; the machine is shared, so single "
             "figures are noisy)", "",
             "| operation | peer | kofer s | peer s | kofer/peer |", "|---|---|---|---|---|"]
    size_lines = ["| format | kofer bytes | single-threaded tool bytes | kofer/tool |", "|---|---|---|---|"]
    slow = {"xz": 3, "bzip2": 3, "lzma": 3, "lzip": 3}
    for fmt, (flag, tool, gnu) in tools.items():
        program = tool.split()[0]
        if not have(program):
            continue
        runs = min(args.runs, slow.get(fmt, args.runs))
        arc = os.path.join(work, f"c.tar.{fmt}")
        kofer_create = kofer + ["-c" + ("" if flag.startswith("--") else flag[1]) + "f", arc, "pylib"]
        if flag.startswith("--"):
            kofer_create = kofer + [flag, "-cf", arc, "pylib"]
        peers = [("GNU tar " + " ".join(gnu), pre + ["tar"] + gnu + ["-cf", out, "pylib"])]
        if fmt == "gzip" and have("pigz"):
            peers.append(("GNU tar | pigz", sh(f"tar -cf - pylib | pigz -6 > '{out}'")))
        if fmt == "zstd":
            peers.append(("GNU tar | zstd -T0", sh(f"tar -cf - pylib | zstd -3 -T0 -q > '{out}'")))
        if fmt == "lzip" and have("plzip"):
            peers.append(("GNU tar -I plzip", pre + ["tar", "-I", "plzip", "-cf", out, "pylib"]))
        if fmt in ("lz4", "lzma") and have("bsdtar"):
            peers.append(("bsdtar " + flag, pre + ["bsdtar", flag, "-cf", out, "pylib"]))
        times = paired([kofer_create] + [c for _, c in peers], src, runs=runs)
        for (label, _), t in zip(peers, times[1:]):
            lines.append(f"| create {flag} | {label} | {times[0]:.3f} | {t:.3f} | {times[0] / t:.2f} |")
            log(lines[-1])
        # kofer's stream is a standard one holding exactly kofer's own plain archive.
        subprocess.run(kofer_create, cwd=src, check=True, stderr=subprocess.DEVNULL)
        inner = subprocess.run([program, "-dc", arc], capture_output=True, check=True).stdout
        with open(plain, "rb") as f:
            checks.append((f"C: {fmt} -dc of kofer's {flag} archive is kofer's plain archive", inner == f.read()))
        single = subprocess.run(["sh", "-c", f"{tool} -c < '{plain}' | wc -c"], capture_output=True,
                                check=True).stdout
        ours, theirs = os.path.getsize(arc), int(single)
        size_lines.append(f"| {fmt} | {ours} | {theirs} | {ours / theirs:.3f} |")
        # Extraction of the archive GNU tar wrote with the same option.
        peer_arc = os.path.join(work, f"peer.tar.{fmt}")
        subprocess.run(["tar"] + gnu + ["-cf", peer_arc, "pylib"], cwd=src, check=True)
        for label, source in (("GNU tar's archive", peer_arc), ("kofer's archive", arc)):
            x = [("GNU tar " + " ".join(gnu), pre + ["tar"] + gnu + ["-xf", source])]
            if have("bsdtar"):
                x.append(("bsdtar", pre + ["bsdtar", "-xf", source]))
            if fmt == "bzip2" and have("lbzip2"):
                x.append(("lbzip2 -dc | GNU tar", sh(f"lbzip2 -dc '{source}' | tar -xf -")))
            if fmt == "lzip" and have("plzip"):
                x.append(("GNU tar -I plzip", pre + ["tar", "-I", "plzip", "-xf", source]))
            kx = kofer + ["-xf", source]
            # Extraction takes a second at most: all the runs, as the machine is shared.
            times = paired([kx] + [c for _, c in x], xdir, setup=fresh)
            for (peer, _), t in zip(x, times[1:]):
                lines.append(f"| extract {flag}, {label} | {peer} | {times[0]:.3f} | {t:.3f} | {times[0] / t:.2f} |")
                log(lines[-1])
        fresh()
        subprocess.run(kofer + ["-xf", arc], cwd=xdir, check=True, stderr=subprocess.DEVNULL)
        checks.append((f"C: kofer extracts its {flag} archive to the source tree",
                       tree_digest(top) == tree_digest(os.path.join(xdir, "pylib"))))
        shutil.rmtree(xdir)
        for path in (arc, peer_arc, out):
            if os.path.exists(path):
                os.unlink(path)
    return lines + ["", "Sizes (the tool reading kofer's plain archive):", ""] + size_lines


if __name__ == "__main__":
    main()
