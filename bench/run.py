#!/usr/bin/env python3
"""Times reduce against what people would use instead, on the same page-cached files.

    python3 bench/run.py [--megabytes N] [--runs N] [--chart FILE]

Builds the release preset, generates the data (bench/data/, never committed), then for each
shape runs every tool once to warm up and --runs more times, interleaved, with stdin the
data file and stdout a file. It prints the median time, MB/s, each tool's time over
reduce's, and peak RSS (GNU time), and checks that reduce's output equals the stdio
baseline's on the shapes within the baseline's limits (lines of at most 63 bytes before
the line feed, totals within 32 bits). A tool that is not installed, and cannot be, is
skipped with a note.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
DATA = os.path.join(ROOT, "bench", "data")
REDUCE = os.path.join(BUILD, "reduce")
BASELINE = os.path.join(BUILD, "bench", "reduce-baseline")
GEN = os.path.join(BUILD, "bench", "reduce-gen")

AWK_PROGRAM = (
    '$1 != k { if (NR > 1 && s != 0) print k "\\t" s; k = $1; s = 0 } { s += $2 } '
    'END { if (NR > 0 && s != 0) print k "\\t" s }'
)

# name, command, Debian package that provides it (None: part of this project or coreutils)
TOOLS = [
    ("reduce", [REDUCE], None),
    ("stdio baseline", [BASELINE], None),
    ("mawk", ["mawk", "-F\t", AWK_PROGRAM], "mawk"),
    ("gawk", ["gawk", "-F\t", AWK_PROGRAM], "gawk"),
    ("datamash", ["datamash", "-g", "1", "sum", "2"], "datamash"),
    ("wc -l", ["wc", "-l"], None),
    ("cat", ["cat"], None),
]

# shape, whether the baseline's output must equal reduce's
SHAPES = [("words", True), ("urls", True), ("long", False)]

# Inputs for reduce's memory alone: the longest keys, and one enormous ignored field.
MEMORY_SHAPES = [("maxkey", 64), ("widefield", 260)]


def note(message):
    print(f"note: {message}", file=sys.stderr)


def ensure_tools():
    """Installs what is missing, where that can be done, and returns what is there."""
    wanted = [pkg for _, cmd, pkg in TOOLS if pkg and shutil.which(cmd[0]) is None]
    if not os.path.exists("/usr/bin/time"):
        wanted.append("time")
    if wanted and os.geteuid() == 0 and shutil.which("apt-get"):
        note("installing " + " ".join(wanted))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq"] + wanted, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    present = []
    for name, cmd, pkg in TOOLS:
        if os.path.isabs(cmd[0]) or shutil.which(cmd[0]):
            present.append((name, cmd))
        else:
            note(f"{name} is not installed (Debian package {pkg}): skipped")
    if not os.path.exists("/usr/bin/time"):
        note("GNU time (/usr/bin/time) is not installed: no peak RSS")
    return present


def build():
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j", str(os.cpu_count() or 2)],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def generate(shape, megabytes):
    path = os.path.join(DATA, f"{shape}-{megabytes}.tsv")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path + ".part", "wb") as out:
            subprocess.run([GEN, shape, str(megabytes)], stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def run_once(cmd, data, out_path):
    """Wall time in seconds and peak RSS in KiB (None without GNU time)."""
    rss_path = out_path + ".rss"
    wrapped = ["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd \
        if os.path.exists("/usr/bin/time") else cmd
    with open(data, "rb") as stdin, open(out_path, "wb") as stdout:
        start = time.perf_counter()
        result = subprocess.run(wrapped, stdin=stdin, stdout=stdout)
        elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed with status {result.returncode}")
    rss = None
    if os.path.exists(rss_path):
        with open(rss_path) as f:
            rss = int(f.read().split()[-1])
        os.remove(rss_path)
    return elapsed, rss


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=200, help="size of each input")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per tool, after one warm-up")
    parser.add_argument("--chart", help="also draw the table as an SVG chart here (gnuplot)")
    args = parser.parse_args()

    build()
    tools = ensure_tools()
    rows = []
    failed = False
    for shape, comparable in SHAPES:
        data = generate(shape, args.megabytes)
        size_mb = os.path.getsize(data) / 1e6
        times = {name: [] for name, _ in tools}
        rss = {name: 0 for name, _ in tools}
        for run in range(args.runs + 1):
            for name, cmd in tools:
                elapsed, peak = run_once(cmd, data, os.path.join(DATA, f"out.{shape}.{name}"))
                if run > 0:
                    times[name].append(elapsed)
                if peak is not None:
                    rss[name] = max(rss[name], peak)
        if comparable:
            same = same_file(os.path.join(DATA, f"out.{shape}.reduce"),
                             os.path.join(DATA, f"out.{shape}.stdio baseline"))
            print(f"{shape}: reduce's output {'equals' if same else 'DIFFERS FROM'} the baseline's")
            failed |= not same
        reduce_time = statistics.median(times["reduce"])
        for name, _ in tools:
            t = statistics.median(times[name])
            rows.append((shape, name, t, size_mb / t, t / reduce_time, rss[name]))

    print(f"\n{args.megabytes} MB per shape, median of {args.runs} runs after a warm-up\n")
    print("| shape | tool | seconds | MB/s | time / reduce's | peak RSS (KiB) |")
    print("|---|---|---:|---:|---:|---:|")
    for shape, name, t, rate, ratio, peak in rows:
        print(f"| {shape} | {name} | {t:.3f} | {rate:.0f} | {ratio:.2f} | {peak} |")

    print("\nreduce's peak RSS on inputs made for memory:\n")
    print("| input | peak RSS (KiB) |")
    print("|---|---:|")
    for shape, megabytes in MEMORY_SHAPES:
        data = generate(shape, megabytes)
        _, peak = run_once([REDUCE], data, os.path.join(DATA, f"out.{shape}"))
        print(f"| {shape} ({megabytes} MB) | {peak} |")

    if args.chart:
        draw(rows, args.chart)
    return 1 if failed else 0


def draw(rows, path):
    if shutil.which("gnuplot") is None:
        note("gnuplot is not installed (Debian package gnuplot-nox): no chart")
        return
    shapes = list(dict.fromkeys(r[0] for r in rows))
    names = list(dict.fromkeys(r[1] for r in rows))
    table = os.path.join(DATA, "chart.dat")
    with open(table, "w") as f:
        f.write("tool " + " ".join(shapes) + "\n")
        for name in names:
            rates = [next(r[3] for r in rows if r[0] == s and r[1] == name) for s in shapes]
            f.write('"' + name + '" ' + " ".join(f"{x:.0f}" for x in rates) + "\n")
    script = f"""
set terminal svg size 760,380 font "sans,11"
set output "{path}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "MB/s (log scale)"
set logscale y
set yrange [10:*]
set key top right
set xtics nomirror
set grid ytics
plot for [i=2:{len(shapes) + 1}] "{table}" using i:xtic(1) title columnheader(i)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    sys.exit(main())
