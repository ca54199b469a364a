#!/usr/bin/env python3
"""Benchmarks reduce: speed beside other tools, instructions executed, scaling over CPUs.

Four modes measure its speed beside what people would use instead, the instructions it
executes, its speed on more or fewer CPUs, and whether threads ever slow a small file:

    python3 bench/run.py [--shapes A,B] [--tools A,B] [--megabytes N] [--runs N] [--chart FILE]
    python3 bench/run.py --instructions [--qemu ARCH] [--shapes A,B] [--megabytes N]
    python3 bench/run.py --scaling [--shapes A,B] [--megabytes N] [--runs N] [--chart FILE]
    python3 bench/run.py --small [--shapes A,B] [--runs N]

Every mode first builds reduce, the generator (bench/gen.cpp) and the stdio baseline
(bench/baseline.c) in the build directory, --build (default build/release, configured with
the release preset if it is not yet configured), then generates its inputs into bench/data/
(never committed), once per shape and size. The timed shapes, all of them by default:

    words urls long spaced crlf signed longcount totals fields midkeys mix wordfreq paths
    padcounts midcounts forms

(bench/gen.cpp describes each). Every table comes with the machine's processor and its
number of CPUs, and the CPUs this process may run on.

Timing, the default. For each shape (200 MB), every tool of --tools (default all of: reduce
reduce1 baseline mawk gawk datamash wc cat dd write; reduce1 is reduce on one CPU, under
taskset, where it reads a file as it reads a pipe; dd is dd bs=512K of=/dev/null, the
kernel's copy out of the page cache alone; write is dd bs=512K copying reduce's output on
the shape, made once beforehand, to standard output: each 512 KiB of it copied into place
and written, as the thread that writes reduce's output does, and nothing else) runs once to
warm up and --runs more times, interleaved, with standard input the page-cached data file
and standard output a file. It prints each tool's median time, MB/s, time over reduce's and
peak RSS (GNU time); then, per shape, reduce's time on all CPUs beside wc -l's and dd's
(and write's, if it ran); then reduce's time, the baseline's and their ratio; then reduce's
peak RSS on every shape and on two inputs made for memory alone (maxkey: keys of 1 MiB;
widefield: an ignored field of 256 MiB). --chart FILE draws every tool's MB/s on every shape
as an SVG bar chart (gnuplot).
reduce's output must equal the stdio baseline's on the shapes within the baseline's limits
(lines of at most 63 bytes before the line feed, totals within 32 bits): words, urls,
spaced, crlf, signed and fields. long, midkeys and mix have longer lines and longcount
larger totals, so they are not compared. A tool that fails on a shape (datamash on CR LF
line ends, say) is shown as failed there; one that is not installed, and cannot be, is
skipped with a note.

Instructions (--instructions). reduce and the baseline each run once under callgrind
(valgrind) on the first 20 MB (20,000,000 bytes, cut back to a whole line) of each shape,
output to /dev/null. The table gives the commit of the sources and, per shape, the lines,
the instructions per line of each, their ratio (baseline over reduce) and the total
instructions in millions. Unlike times, these counts repeat from run to run, however busy
the machine: they are the figures to compare across commits (on one machine: they depend on
the compiler, the C library and whether the processor has AVX2). A last column gives the
share of reduce's instructions that its main thread executes when it reads the same file
with threads, on all the CPUs this process may use (callgrind --separate-threads=yes): the
main thread only splices what the others reduced, and the smaller its share, the more the
threads can gain. reduce confines itself
with seccomp, which a process under valgrind cannot do (valgrind 3.19 refuses the call with
a warning; one that allowed it would have its own calls killed), so this mode builds in
build/callgrind, configured with -DREDUCE_SANDBOX=OFF, unless --build names another
directory built so.

--qemu ARCH counts another architecture's instructions instead, for ARCH one of arm64
armhf i386 ppc64el s390x riscv64 (or amd64, for a count made the same way on this one).
It cross-builds the three programs with Debian's compiler for ARCH (g++-TRIPLET, e.g.
g++-aarch64-linux-gnu) in build/qemu-ARCH, again without the sandbox, and runs each
under qemu-user (qemu-user-static), with the cross compiler's libraries as its root (-L),
translating one guest instruction at a time (-singlestep) and logging every translation
it executes (-d exec,nochain): one line of that log per guest instruction executed, read
from a pipe as qemu writes it and counted. Every instruction is counted, those of the
dynamic loader and C library included, and the counts repeat from run to run. It counts
reduce's alone, some 30 seconds per 20 MB and CPU: the baseline's, 20 times as many,
would take a quarter of an hour a shape. The generator runs under qemu too; its bytes are
the same on every architecture.

Small files (--small). For words, wordfreq and urls by default, files of 9, 12, 16, 24, 32,
48 and 64 MiB, just over the 8 MiB from which reduce reads a file with threads and up: reduce
on the first CPU this process may use (taskset), where it reads the file in order, against
reduce on all of them, interleaved, once to warm up and --runs more times. The table gives
the medians and their ratio: above 1, threads made that file slower.

Scaling (--scaling). For words, urls and wordfreq (200 MB) by default, reduce runs under
taskset on 1, 2, 4 and 8 CPUs and on all the CPUs this process may use, interleaved in the
same runs with wc -l, cat and dd bs=512K under the same CPUs, each with the same page-cached
file as standard input and a file as standard output, once to warm up and --runs more
times. The table gives, per number of CPUs, the median seconds and MB/s of each, and
reduce's speed-up over one CPU. --chart FILE draws MB/s against CPUs as an SVG line chart:
one line per shape for reduce, dashed and dotted ones for wc -l and dd.
"""

import argparse
import collections
import concurrent.futures
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "bench", "data")
RELEASE_BUILD = os.path.join(ROOT, "build", "release")
CALLGRIND_BUILD = os.path.join(ROOT, "build", "callgrind")
GNU_TIME = "/usr/bin/time"

AWK_PROGRAM = (
    '$1 != k { if (NR > 1 && s != 0) print k "\\t" s; k = $1; s = 0 } { s += $2 } '
    'END { if (NR > 0 && s != 0) print k "\\t" s }'
)

# The timed shapes, in order, and whether the stdio baseline's output must equal reduce's:
# only where every line is at most 64 bytes with its line feed and every total within 32 bits.
SHAPES = {
    "words": True,
    "urls": True,
    "long": False,
    "spaced": True,
    "crlf": True,
    "signed": True,
    "longcount": False,
    "totals": True,
    "fields": True,
    "midkeys": False,
    "mix": False,
    "wordfreq": True,
    "paths": False,
    "padcounts": True,
    "midcounts": False,
    "forms": False,
}
SCALING_SHAPES = ["words", "urls", "wordfreq"]
SMALL_SHAPES = ["words", "wordfreq", "urls"]
SMALL_MEBIBYTES = [9, 12, 16, 24, 32, 48, 64]

# Inputs for reduce's memory alone, and their sizes in MB: the longest keys, and one
# enormous ignored field.
MEMORY_SHAPES = [("maxkey", 64), ("widefield", 260)]

# The kernel's copy of a file out of the page cache, in reduce's blocks, and nothing else.
DD = ["dd", "bs=512K", "of=/dev/null", "status=none"]
# Writing what reduce writes, and nothing else: dd copies reduce's output on the shape, out
# of the page cache, to standard output (a file, as reduce's is) in reduce's blocks, each
# read into its buffer and then written, as reduce's writing thread copies each block of
# lines into its buffer and then writes it. Its input is added per shape (if=).
DD_WRITE = ["dd", "bs=512K", "status=none"]

# id (for --tools), name in the tables, command, Debian package (None: this project's or
# coreutils')
Tool = collections.namedtuple("Tool", "id name cmd package")

# The programs of one build; gen is the command that runs the generator.
Binaries = collections.namedtuple("Binaries", "reduce baseline gen")

# The architectures that --qemu counts instructions of, by Debian's names: the GNU triplet
# of the cross compiler and its libraries, qemu-user's name, CMake's processor name.
Arch = collections.namedtuple("Arch", "triplet qemu processor")
QEMU_ARCHES = {
    "arm64": Arch("aarch64-linux-gnu", "aarch64", "aarch64"),
    "armhf": Arch("arm-linux-gnueabihf", "arm", "arm"),
    "i386": Arch("i686-linux-gnu", "i386", "i686"),
    "ppc64el": Arch("powerpc64le-linux-gnu", "ppc64le", "ppc64le"),
    "s390x": Arch("s390x-linux-gnu", "s390x", "s390x"),
    "riscv64": Arch("riscv64-linux-gnu", "riscv64", "riscv64"),
    "amd64": Arch("x86_64-linux-gnu", "x86_64", "x86_64"),
}


def tools_of(bins):
    return [
        Tool("reduce", "reduce", [bins.reduce], None),
        # On one CPU, reduce reads a file as it reads a pipe: its speed on one core.
        Tool("reduce1", "reduce, 1 CPU",
             ["taskset", "-c", str(min(os.sched_getaffinity(0))), bins.reduce], None),
        Tool("baseline", "stdio baseline", [bins.baseline], None),
        Tool("mawk", "mawk", ["mawk", "-F\t", AWK_PROGRAM], "mawk"),
        Tool("gawk", "gawk", ["gawk", "-F\t", AWK_PROGRAM], "gawk"),
        Tool("datamash", "datamash", ["datamash", "-g", "1", "sum", "2"], "datamash"),
        Tool("wc", "wc -l", ["wc", "-l"], None),
        Tool("cat", "cat", ["cat"], None),
        Tool("dd", "dd bs=512K", DD, None),
        Tool("write", "writing reduce's output", DD_WRITE, None),
    ]


def note(message):
    print(f"note: {message}", file=sys.stderr)


# Setting up: arguments, build, tools, data.


def names(text, known, what):
    """The comma-separated names of text, each checked against known."""
    chosen = [n for n in text.split(",") if n]
    for n in chosen:
        if n not in known:
            raise SystemExit(f"unknown {what} {n}: choose from {','.join(known)}")
    return chosen


def parse_args():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0], epilog="See the top of bench/run.py for each mode.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--instructions", action="store_true",
                      help="count instructions under callgrind instead of timing")
    mode.add_argument("--scaling", action="store_true",
                      help="time reduce, wc -l, cat and dd on 1, 2, 4, 8 and all CPUs")
    mode.add_argument("--small", action="store_true",
                      help="time reduce on one CPU and on all on files of 9-64 MiB")
    parser.add_argument("--shapes", help="comma-separated shapes (default: all timed shapes; "
                        "words,urls,wordfreq for --scaling, words,wordfreq,urls for --small)")
    parser.add_argument("--tools", help="comma-separated tools, timing mode only (default all: "
                        "reduce,reduce1,baseline,mawk,gawk,datamash,wc,cat,dd,write)")
    parser.add_argument("--megabytes", type=int,
                        help="size of each input (default 200; 20 for --instructions)")
    parser.add_argument("--runs", type=int, default=5,
                        help="timed runs per tool, after one warm-up (default 5)")
    parser.add_argument("--chart", help="also draw an SVG chart here (gnuplot)")
    parser.add_argument("--qemu", choices=list(QEMU_ARCHES), metavar="ARCH",
                        help="with --instructions: count those of a cross build for ARCH "
                        f"under qemu-user, one of {','.join(QEMU_ARCHES)}")
    parser.add_argument("--build", help="build directory (default build/release; "
                        "build/callgrind for --instructions, build/qemu-ARCH with --qemu)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.tools and (args.instructions or args.scaling or args.small):
        parser.error("--tools is for the timing mode only")
    if args.chart and (args.instructions or args.small):
        parser.error("--instructions and --small draw no chart")
    if args.megabytes is not None and args.small:
        parser.error("--small has sizes of its own")
    if args.qemu and not args.instructions:
        parser.error("--qemu is for --instructions only")
    default_shapes = (SCALING_SHAPES if args.scaling else
                      SMALL_SHAPES if args.small else list(SHAPES))
    args.shapes = names(args.shapes, list(SHAPES), "shape") if args.shapes else default_shapes
    if args.megabytes is None:
        args.megabytes = 20 if args.instructions else 200
    if args.build is None:
        if args.qemu:
            args.build = os.path.join(ROOT, "build", f"qemu-{args.qemu}")
        else:
            args.build = CALLGRIND_BUILD if args.instructions else RELEASE_BUILD
    args.build = os.path.abspath(args.build)
    return args


def cmake(*arguments):
    if subprocess.run(["cmake", *arguments], cwd=ROOT, stdout=subprocess.DEVNULL).returncode:
        raise SystemExit(f"cmake {' '.join(arguments)} failed: to measure a commit whose "
                         "sources build, run bench/run.py from a git worktree of it")


def cache_value(build_dir, name):
    """A variable's value in the build's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def qemu_command(arch):
    """What runs a program of arch under qemu-user: the emulator and its library root."""
    return [shutil.which(f"qemu-{arch.qemu}-static") or shutil.which(f"qemu-{arch.qemu}"),
            "-L", "/" if arch.qemu == "x86_64" else f"/usr/{arch.triplet}"]


def cross_options(name):
    """CMake's options for a cross build for the architecture of that name."""
    arch = QEMU_ARCHES[name]
    if shutil.which(f"{arch.triplet}-g++") is None:
        raise SystemExit(f"no compiler for {name}: install g++-{arch.triplet}")
    if qemu_command(arch)[0] is None:
        raise SystemExit(f"no qemu-{arch.qemu}-static: install qemu-user-static")
    return ["-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={arch.processor}",
            f"-DCMAKE_C_COMPILER={arch.triplet}-gcc", f"-DCMAKE_CXX_COMPILER={arch.triplet}-g++",
            "-DREDUCE_TESTS=OFF"]


def build(build_dir, without_sandbox, cross=None):
    """Configures build_dir if it is not yet, builds the three programs, returns their paths.
    cross: the name of the architecture to build for, if not this one."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        if build_dir == RELEASE_BUILD:
            cmake("--preset", "release")
        else:
            extra = ["-DREDUCE_SANDBOX=OFF", "--no-warn-unused-cli"] if without_sandbox else []
            extra += cross_options(cross) if cross else []
            cmake("-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", *extra)
    if without_sandbox and (cache_value(build_dir, "REDUCE_SANDBOX") or "OFF") != "OFF":
        raise SystemExit(f"{build_dir} confines reduce, which valgrind cannot run: "
                         "give --build a directory configured with -DREDUCE_SANDBOX=OFF")
    cmake("--build", build_dir, "-j", str(os.cpu_count() or 2),
          "--target", "reduce", "reduce-gen", "reduce-baseline")
    bench = os.path.join(build_dir, "bench")
    gen = os.path.join(bench, "reduce-gen")
    return Binaries(os.path.join(build_dir, "reduce"), os.path.join(bench, "reduce-baseline"),
                    qemu_command(QEMU_ARCHES[cross]) + [gen] if cross else [gen])


def ensure_tools(tools):
    """Installs what is missing, where that can be done, and returns the tools there are."""
    wanted = [t.package for t in tools if t.package and shutil.which(t.cmd[0]) is None]
    if not os.path.exists(GNU_TIME):
        wanted.append("time")
    if wanted and os.geteuid() == 0 and shutil.which("apt-get"):
        note("installing " + " ".join(wanted))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq"] + wanted, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    present = []
    for t in tools:
        if os.path.isabs(t.cmd[0]) or shutil.which(t.cmd[0]):
            present.append(t)
        else:
            note(f"{t.name} is not installed (Debian package {t.package}): skipped")
    if not os.path.exists(GNU_TIME):
        note(f"GNU time ({GNU_TIME}) is not installed: no peak RSS")
    return present


def generate(gen, shape, megabytes):
    """The path of the shape's input of that size, generated unless it is there already."""
    path = os.path.join(DATA, f"{shape}-{megabytes}.tsv")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path + ".part", "wb") as out:
            subprocess.run([*gen, shape, str(megabytes)], stdout=out, check=True)
        os.rename(path + ".part", path)
    return path


def first_megabytes(gen, shape, megabytes):
    """The first megabytes million bytes of the shape, cut back to the last whole line."""
    path = os.path.join(DATA, f"{shape}-first{megabytes}.tsv")
    if not os.path.exists(path):
        with open(generate(gen, shape, megabytes), "rb") as f:
            head = f.read(megabytes * 10**6)
        with open(path + ".part", "wb") as out:
            out.write(head[:head.rfind(b"\n") + 1])
        os.rename(path + ".part", path)
    return path


def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            lines += block.count(b"\n")
    return lines


# What every table says about where it was measured.


def cpu_list(cpus):
    """CPU numbers as taskset writes them: 0-3,8."""
    spans = []
    for cpu in sorted(cpus):
        if spans and spans[-1][1] == cpu - 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def processor():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def machine():
    cpus = os.sched_getaffinity(0)
    return (f"machine: {processor()}, {os.cpu_count()} CPUs (os.cpu_count); this process may "
            f"use {len(cpus)} of them ({cpu_list(cpus)})")


def source_version():
    """The commit the sources are at, and the files that differ from it."""
    def git(*arguments):
        result = subprocess.run(["git", "-C", ROOT, *arguments], capture_output=True, text=True)
        return result.stdout if result.returncode == 0 else None
    commit = git("rev-parse", "--short", "HEAD")
    if commit is None:
        return "sources not in git"
    commit = commit.strip()
    changed = [line[3:] for line in git("status", "--porcelain").splitlines()]
    if not changed:
        return f"commit {commit}"
    shown = ", ".join(changed[:6]) + (", ..." if len(changed) > 6 else "")
    return f"commit {commit} with {len(changed)} files changed or added ({shown})"


def print_table(header, rows, align):
    """A Markdown table; align has one character per column, l or r."""
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---:" if a == "r" else "---" for a in align) + "|")
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")


# Running a program.

Run = collections.namedtuple("Run", "seconds rss status error")


def run_once(cmd, data, out_path, with_rss=True):
    """Runs cmd with data on standard input and out_path as standard output."""
    rss_path = out_path + ".rss"
    use_time = with_rss and os.path.exists(GNU_TIME)
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_path] + cmd if use_time else cmd
    with open(data, "rb") as stdin, open(out_path, "wb") as stdout:
        start = time.perf_counter()
        result = subprocess.run(wrapped, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    rss = None
    if use_time and os.path.exists(rss_path):
        with open(rss_path) as f:
            words = f.read().split()
        os.remove(rss_path)
        if words and words[-1].isdigit():
            rss = int(words[-1])
    error = result.stderr.decode(errors="replace").strip().splitlines()
    return Run(elapsed, rss, result.returncode, error[0] if error else "")


def median_or_none(values):
    return statistics.median(values) if values else None


# The timing mode.

# One tool on one shape: median seconds (None if it failed), peak RSS in KiB (None without
# GNU time), and the failure's status and first line of standard error, if it failed.
Timing = collections.namedtuple("Timing", "seconds rss status error")


def time_shape(tools, data, shape, runs):
    """Runs every tool once to warm up and runs more times, interleaved: a Timing per id."""
    times = {t.id: [] for t in tools}
    rss = {t.id: None for t in tools}
    failure = {}
    for run in range(runs + 1):
        for t in tools:
            if t.id in failure:
                continue
            result = run_once(t.cmd, data, os.path.join(DATA, f"out.{shape}.{t.id}"))
            if result.status != 0:
                failure[t.id] = result
                continue
            if run > 0:
                times[t.id].append(result.seconds)
            if result.rss is not None:
                rss[t.id] = max(rss[t.id] or 0, result.rss)
    if "reduce" in failure:
        f = failure["reduce"]
        raise SystemExit(f"reduce failed on {shape} with status {f.status}: {f.error}")
    timings = {}
    for t in tools:
        f = failure.get(t.id)
        timings[t.id] = Timing(None if f else median_or_none(times[t.id]), rss[t.id],
                               f.status if f else 0, f.error if f else "")
    return timings


def for_shape(tools, bins, data, shape):
    """The tools as they run on shape: writing reduce's output takes it from a file that
    reduce wrote once, beforehand, and that stays as it is through the runs."""
    if not any(t.id == "write" for t in tools):
        return tools
    written = os.path.join(DATA, f"out.{shape}.written")
    result = run_once([bins.reduce], data, written, with_rss=False)
    if result.status != 0:
        raise SystemExit(f"reduce failed on {shape} with status {result.status}: {result.error}")
    return [t._replace(cmd=t.cmd + [f"if={written}"]) if t.id == "write" else t for t in tools]


def outputs_match(shape):
    """Whether reduce's output on shape equals the stdio baseline's."""
    a = os.path.join(DATA, f"out.{shape}.reduce")
    b = os.path.join(DATA, f"out.{shape}.baseline")
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def print_timings(results, tools, args):
    print(f"\n{args.megabytes} MB per shape, median of {args.runs} runs after a warm-up")
    print(machine() + "\n")
    rows = []
    for shape, (size_mb, timings) in results.items():
        reduce_time = timings["reduce"].seconds if "reduce" in timings else None
        for t in tools:
            r = timings[t.id]
            rss = r.rss if r.rss is not None else "-"
            if r.seconds is None:
                rows.append((shape, t.name, f"failed ({r.status})", "-", "-", rss))
                continue
            ratio = f"{r.seconds / reduce_time:.2f}" if reduce_time else "-"
            rows.append((shape, t.name, f"{r.seconds:.3f}", f"{size_mb / r.seconds:.0f}",
                         ratio, rss))
    print_table(("shape", "tool", "seconds", "MB/s", "time / reduce's", "peak RSS (KiB)"),
                rows, "llrrrr")
    for shape, (_, timings) in results.items():
        for t in tools:
            if timings[t.id].seconds is None:
                note(f"{t.name} failed on {shape}: {timings[t.id].error}")


def print_beside_copies(results, with_write):
    """Per shape, reduce's time on all CPUs beside wc -l's and dd's, and their ratios; and,
    if it was timed, beside the time it takes to write reduce's output alone."""
    print("\nreduce on all CPUs, beside counting the lines (wc -l) and copying the file (dd)" +
          (", and writing its output alone" if with_write else "") + "\n")
    rows = []
    for shape, (_, timings) in results.items():
        mine, wc, dd = (timings[t].seconds for t in ("reduce", "wc", "dd"))
        row = (shape, f"{mine:.3f}", f"{wc:.3f}", f"{dd:.3f}", f"{mine / wc:.2f}",
               f"{mine / dd:.2f}")
        if with_write:
            write = timings["write"].seconds
            row += (f"{write:.3f}", f"{write / wc:.2f}")
        rows.append(row)
    header = ("shape", "reduce (s)", "wc -l (s)", "dd (s)", "reduce / wc -l", "reduce / dd")
    if with_write:
        header += ("writing the output (s)", "writing / wc -l")
    print_table(header, rows, "l" + "r" * (len(header) - 1))


def print_against_baseline(results, checks):
    """Per shape, reduce's time (on all CPUs, and on one if timed), the baseline's, their
    ratios and whether the outputs agree."""
    print("\nreduce and the stdio baseline\n")
    rows = []
    one_cpu = all("reduce1" in timings for _, timings in results.values())
    for shape, (_, timings) in results.items():
        theirs = timings["baseline"].seconds
        row = [shape]
        for tool in ("reduce", "reduce1") if one_cpu else ("reduce",):
            mine = timings[tool].seconds
            row += [f"{mine:.3f}", f"{theirs / mine:.2f}" if theirs and mine else "-"]
        row += [f"{theirs:.3f}" if theirs is not None else "failed", checks.get(shape, "not compared")]
        rows.append(tuple(row))
    header = ("shape", "reduce (s)", "baseline / reduce")
    if one_cpu:
        header += ("reduce, 1 CPU (s)", "baseline / reduce, 1 CPU")
    print_table(header + ("baseline (s)", "output"), rows, "l" + "rr" * (2 if one_cpu else 1) + "rl")


def print_memory(results, bins, timed_megabytes):
    """reduce's peak RSS on every timed shape, and on the inputs made for memory alone."""
    print("\nreduce's peak RSS\n")
    rows = [(f"{shape} ({timed_megabytes} MB)", timings["reduce"].rss or "-")
            for shape, (_, timings) in results.items()]
    for shape, megabytes in MEMORY_SHAPES:
        data = generate(bins.gen, shape, megabytes)
        result = run_once([bins.reduce], data, os.path.join(DATA, f"out.{shape}"))
        if result.status != 0:
            raise SystemExit(f"reduce failed on {shape} with status {result.status}")
        rows.append((f"{shape} ({megabytes} MB)", result.rss or "-"))
    print_table(("input", "peak RSS (KiB)"), rows, "lr")


def timing(args, bins):
    chosen = names(args.tools, [t.id for t in tools_of(bins)], "tool") if args.tools else None
    tools = ensure_tools([t for t in tools_of(bins) if chosen is None or t.id in chosen])
    ids = {t.id for t in tools}
    results = {}  # shape: (size in MB, {tool id: Timing})
    checks = {}  # shape: whether reduce's output equals the baseline's, in words
    for shape in args.shapes:
        data = generate(bins.gen, shape, args.megabytes)
        results[shape] = (os.path.getsize(data) / 1e6,
                          time_shape(for_shape(tools, bins, data, shape), data, shape, args.runs))
        baseline_ran = "baseline" in ids and results[shape][1]["baseline"].seconds is not None
        if SHAPES[shape] and "reduce" in ids and baseline_ran:
            same = outputs_match(shape)
            checks[shape] = "equal" if same else "DIFFERENT"
            print(f"{shape}: reduce's output {'equals' if same else 'DIFFERS FROM'} the baseline's",
                  flush=True)

    print_timings(results, tools, args)
    if {"reduce", "wc", "dd"} <= ids:
        print_beside_copies(results, "write" in ids)
    if {"reduce", "baseline"} <= ids:
        print_against_baseline(results, checks)
    if "reduce" in ids:
        print_memory(results, bins, args.megabytes)
    if args.chart:
        draw_tools(results, tools, args.chart)
    return 1 if "DIFFERENT" in checks.values() else 0


def gnuplot(script):
    if shutil.which("gnuplot") is None:
        note("gnuplot is not installed (Debian package gnuplot-nox): no chart")
        return
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def draw_tools(results, tools, path):
    """Bars of MB/s, clustered by shape, one bar per tool."""
    table = os.path.join(DATA, "chart.dat")
    with open(table, "w") as f:
        f.write("shape " + " ".join(f'"{t.name}"' for t in tools) + "\n")
        for shape, (size_mb, timings) in results.items():
            rates = [size_mb / timings[t.id].seconds if timings[t.id].seconds else None
                     for t in tools]
            f.write(shape + " " + " ".join("?" if r is None else f"{r:.0f}" for r in rates) + "\n")
    width = max(760, 150 + 18 * len(tools) * len(results))
    gnuplot(f"""
set terminal svg size {width},400 font "sans,11"
set output "{path}"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "MB/s (log scale)"
set logscale y
set yrange [10:*]
set key outside right top
set xtics nomirror
set grid ytics
plot for [i=2:{len(tools) + 1}] "{table}" using i:xtic(1) title columnheader(i)
""")


# The instructions mode.


def callgrind_totals(program, data, one_cpu):
    """{thread number: instructions} that program executes reading data under callgrind, its
    output thrown away; on one CPU, or on all this process may use.

    It runs as ./NAME from its own directory with only PATH in its environment, so that its
    stack starts at the same place wherever the build and whoever runs it: the C library's
    string functions execute more or fewer instructions as their buffers' alignment moves.
    """
    valgrind = shutil.which("valgrind")
    pinned = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] if one_cpu else []
    with tempfile.TemporaryDirectory() as tmp:
        with open(data, "rb") as stdin:
            result = subprocess.run(
                pinned + [valgrind, "--tool=callgrind", "--separate-threads=yes",
                          f"--callgrind-out-file={tmp}/callgrind.out",
                          "./" + os.path.basename(program)],
                cwd=os.path.dirname(program), env={"PATH": "/usr/bin:/bin"}, stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise SystemExit(f"{program} under valgrind ended with status {result.returncode}:\n"
                             + result.stderr[-2000:])
        threads = {}
        for name in os.listdir(tmp):
            with open(os.path.join(tmp, name)) as f:
                text = f.read()
            thread = re.search(r"^thread:\s*(\d+)", text, re.M)
            total = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
            if thread and total:
                threads[int(thread.group(1))] = int(total.group(1))
    if 1 not in threads:
        raise SystemExit(f"no instruction total in callgrind's output for {program}")
    return threads


def callgrind(program, data):
    """Instructions that program executes reading data, on one CPU, where reduce reads a
    file as it reads a pipe, with one thread: the instructions of that path, not those of
    threads that valgrind would run one by one."""
    return sum(callgrind_totals(program, data, one_cpu=True).values())


def callgrind_threads(program, data):
    """The share of the instructions that program's main thread executes reading data with
    threads, on every CPU this process may use, and the number of threads."""
    threads = callgrind_totals(program, data, one_cpu=False)
    return threads[1] / sum(threads.values()), len(threads)


def under_qemu(arch):
    """A counter like callgrind's: the guest instructions that a program of arch executes
    reading data under qemu-user, its output thrown away, run as callgrind runs it. Each
    run has a CPU of its own, since qemu's log makes it slow."""
    cpus = queue.Queue()
    for cpu in sorted(os.sched_getaffinity(0)):
        cpus.put(cpu)

    def count(program, data):
        cpu = cpus.get()
        try:
            return count_on(program, data, cpu)
        finally:
            cpus.put(cpu)

    def count_on(program, data, cpu):
        log_out, log_in = os.pipe()
        with open(data, "rb") as stdin, tempfile.TemporaryFile() as stderr:
            run = subprocess.Popen(
                ["taskset", "-c", str(cpu), *qemu_command(arch),
                 "-singlestep", "-d", "exec,nochain", "-D", f"/proc/self/fd/{log_in}",
                 "./" + os.path.basename(program)],
                cwd=os.path.dirname(program), env={"PATH": "/usr/bin:/bin"}, stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=stderr, pass_fds=(log_in,))
            os.close(log_in)
            # One line "Trace ..." per instruction: counted where a line feed comes before
            # it, the first line's too, and those cut by the end of a read where the next
            # read ends them.
            mark = b"\nTrace "
            executed, tail = 0, b"\n"
            with open(log_out, "rb", buffering=0) as log:
                while block := log.read(1 << 20):
                    executed += (tail + block).count(mark)
                    tail = block[-(len(mark) - 1):]
            if run.wait() != 0:
                stderr.seek(0)
                raise SystemExit(f"{program} under qemu ended with status {run.returncode}:\n"
                                 + stderr.read().decode(errors="replace")[-2000:])
        return executed
    return count


def count_shape(bins, count, shape, megabytes, with_baseline):
    """Lines, the baseline's (None without it) and reduce's instructions, and with the
    baseline the share of reduce's main thread reading with threads, on the shape's first
    megabytes."""
    data = first_megabytes(bins.gen, shape, megabytes)
    if not with_baseline:
        return count_lines(data), None, count(bins.reduce, data), None
    return (count_lines(data), count(bins.baseline, data), count(bins.reduce, data),
            callgrind_threads(bins.reduce, data))


def instructions(args, bins):
    if args.qemu:
        arch = QEMU_ARCHES[args.qemu]
        version = subprocess.run([qemu_command(arch)[0], "--version"], capture_output=True,
                                 text=True).stdout.splitlines()[0]
        count, tool = under_qemu(arch), f"{args.qemu} guest, {version}, -singlestep"
    elif shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (Debian package valgrind)")
    else:
        count, tool = callgrind, "callgrind"
    for shape in args.shapes:  # one at a time: several jobs must not write one file at once
        first_megabytes(bins.gen, shape, args.megabytes)
    jobs = max(1, min(4, (os.cpu_count() or 2) // 2))
    with_baseline = not args.qemu
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        counts = list(pool.map(
            lambda s: count_shape(bins, count, s, args.megabytes, with_baseline), args.shapes))
    print(f"\nInstructions ({tool}) on the first {args.megabytes} MB of each shape, output to "
          f"/dev/null; {source_version()}")
    print(machine() + "\n")
    if not with_baseline:
        print_table(("shape", "lines", "reduce instr/line", "reduce (M instr)"),
                    [(shape, lines, f"{mine / lines:.1f}", f"{mine / 1e6:.0f}")
                     for shape, (lines, _, mine, _) in zip(args.shapes, counts)], "lrrr")
        return 0
    rows = []
    for shape, (lines, baseline, mine, (share, threads)) in zip(args.shapes, counts):
        rows.append((shape, lines, f"{baseline / lines:.1f}", f"{mine / lines:.1f}",
                     f"{baseline / mine:.2f}", f"{baseline / 1e6:.0f}", f"{mine / 1e6:.0f}",
                     f"{100 * share:.1f}% of {threads}"))
    print_table(("shape", "lines", "baseline instr/line", "reduce instr/line",
                 "baseline / reduce", "baseline (M instr)", "reduce (M instr)",
                 "main thread's share, threads"), rows, "lrrrrrrr")
    return 0


# The scaling mode.


def cpu_sets():
    """The first 1, 2, 4 and 8 CPUs this process may use, and all of them, as taskset lists."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = sorted({n for n in (1, 2, 4, 8) if n < len(cpus)} | {len(cpus)})
    return [(n, cpu_list(cpus[:n])) for n in counts]


def scale_shape(bins, data, shape, runs):
    """{(tool name, CPUs): median seconds} for reduce, wc -l and cat under each CPU set."""
    tools = [("reduce", [bins.reduce]), ("wc -l", ["wc", "-l"]), ("cat", ["cat"]), ("dd", DD)]
    times = collections.defaultdict(list)
    for run in range(runs + 1):
        for n, cpus in cpu_sets():
            for name, cmd in tools:
                result = run_once(["taskset", "-c", cpus] + cmd, data,
                                  os.path.join(DATA, f"out.scaling.{shape}"), with_rss=False)
                if result.status != 0:
                    raise SystemExit(f"{name} on CPUs {cpus} failed with status "
                                     f"{result.status}: {result.error}")
                if run > 0:
                    times[(name, n)].append(result.seconds)
    return {key: statistics.median(values) for key, values in times.items()}


def scaling(args, bins):
    if shutil.which("taskset") is None:
        raise SystemExit("taskset is not installed (Debian package util-linux)")
    results = {}  # shape: (size in MB, {(tool name, CPUs): seconds})
    for shape in args.shapes:
        data = generate(bins.gen, shape, args.megabytes)
        results[shape] = (os.path.getsize(data) / 1e6, scale_shape(bins, data, shape, args.runs))
    for shape, (size_mb, seconds) in results.items():
        print(f"\n{shape}, {args.megabytes} MB, median of {args.runs} runs after a warm-up")
        print(machine() + "\n")
        rows = []
        for n, cpus in cpu_sets():
            row = [n, cpus, f"{seconds[('reduce', 1)] / seconds[('reduce', n)]:.2f}"]
            for name in ("reduce", "wc -l", "cat", "dd"):
                row += [f"{seconds[(name, n)]:.3f}", f"{size_mb / seconds[(name, n)]:.0f}"]
            rows.append(row)
        print_table(("CPUs", "taskset -c", "reduce's speed-up", "reduce (s)", "reduce MB/s",
                     "wc -l (s)", "wc -l MB/s", "cat (s)", "cat MB/s", "dd (s)", "dd MB/s"),
                    rows, "rlrrrrrrrrr")
    if args.chart:
        draw_scaling(results, args.chart)
    return 0


def small(args, bins):
    if shutil.which("taskset") is None:
        raise SystemExit("taskset is not installed (Debian package util-linux)")
    cpus = sorted(os.sched_getaffinity(0))
    sets = [(1, cpu_list(cpus[:1])), (len(cpus), cpu_list(cpus))]
    rows = []
    for shape in args.shapes:
        for mebibytes in SMALL_MEBIBYTES:
            data = generate(bins.gen, shape, mebibytes)
            times = collections.defaultdict(list)
            for run in range(args.runs + 1):
                for n, cpu_set in sets:
                    result = run_once(["taskset", "-c", cpu_set, bins.reduce], data,
                                      os.path.join(DATA, f"out.small.{shape}"), with_rss=False)
                    if result.status != 0:
                        raise SystemExit(f"reduce on {shape} failed with status "
                                         f"{result.status}: {result.error}")
                    if run > 0:
                        times[n].append(result.seconds)
            one, every = (statistics.median(times[n]) for n, _ in sets)
            rows.append([shape, mebibytes, f"{one * 1000:.1f}", f"{every * 1000:.1f}",
                         f"{every / one:.2f}"])
    print(f"\nreduce on one CPU and on all {len(cpus)}, median of {args.runs} runs after a "
          "warm-up")
    print(machine() + "\n")
    print_table(("shape", "MiB", "1 CPU (ms)", f"{len(cpus)} CPUs (ms)", "all / one"), rows,
                "lrrrr")
    return 0


def draw_scaling(results, path):
    """MB/s against CPUs: a line per shape for reduce, dashed ones for wc -l and dd."""
    plots = []
    for i, (shape, (size_mb, seconds)) in enumerate(results.items()):
        table = os.path.join(DATA, f"scaling.{shape}.dat")
        with open(table, "w") as f:
            f.write("CPUs reduce wc dd\n")
            for n, _ in cpu_sets():
                rates = [size_mb / seconds[(name, n)] for name in ("reduce", "wc -l", "dd")]
                f.write(f"{n} " + " ".join(f"{r:.0f}" for r in rates) + "\n")
        color = i + 1
        plots += [
            f'"{table}" using 1:2 with linespoints lw 2 lc {color} pt 7 title "reduce, {shape}"',
            f'"{table}" using 1:3 with linespoints dt 2 lc {color} pt 4 title "wc -l, {shape}"',
            f'"{table}" using 1:4 with linespoints dt 3 lc {color} pt 6 title "dd, {shape}"',
        ]
    ticks = ", ".join(str(n) for n, _ in cpu_sets())
    gnuplot(f"""
set terminal svg size 760,420 font "sans,11"
set output "{path}"
set xlabel "CPUs (taskset)"
set ylabel "MB/s"
set logscale x 2
set xtics ({ticks})
set yrange [0:*]
set key outside right top
set grid
plot {", ".join(plots)}
""")


def main():
    args = parse_args()
    bins = build(args.build, without_sandbox=args.instructions, cross=args.qemu)
    if args.instructions:
        return instructions(args, bins)
    if args.scaling:
        return scaling(args, bins)
    if args.small:
        return small(args, bins)
    return timing(args, bins)


if __name__ == "__main__":
    sys.exit(main())
