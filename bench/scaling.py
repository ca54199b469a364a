"""The scaling and small-file modes: reduce on more or fewer CPUs, beside wc -l, cat and dd.

Scaling (--scaling). For words, urls and wordfreq (200 MB) by default, reduce runs under
taskset on 1, 2, 4 and 8 CPUs and on all the CPUs this process may use, interleaved in the
same runs with wc -l, cat and dd bs=512K under the same CPUs, each with the same page-cached
file as standard input and a file as standard output, once to warm up and --runs more
times. The table gives, per number of CPUs, the median seconds and MB/s of each, and
reduce's speed-up over one CPU. --chart FILE draws MB/s against CPUs as an SVG line chart:
one line per shape for reduce, dashed and dotted ones for wc -l and dd.

Small files (--small). For words, wordfreq and urls by default, files of 9, 12, 16, 24, 32,
48 and 64 MiB, just over the 8 MiB from which reduce reads a file with threads and up: reduce
on the first CPU this process may use (taskset), where it reads the file in order, against
reduce on all of them, interleaved, once to warm up and --runs more times. The table gives
the medians and their ratio: above 1, threads made that file slower.
"""

import collections
import os
import shutil
import statistics

from report import cpu_list, draw_scaling
from shapes import DATA, SMALL_MEBIBYTES, generate
from tools import DD, run_once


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


def scaling(args, bins, rep):
    if shutil.which("taskset") is None:
        raise SystemExit("taskset is not installed (Debian package util-linux)")
    results = {}  # shape: (size in MB, {(tool name, CPUs): seconds})
    for shape in args.shapes:
        data = generate(bins.gen, shape, args.megabytes)
        results[shape] = (os.path.getsize(data) / 1e6, scale_shape(bins, data, shape, args.runs))
    rep.setting(bins.build_dir, f"reduce, wc -l, cat and dd on {args.megabytes} MB of each "
                f"shape, on more or fewer CPUs; median of {args.runs} runs after a warm-up")
    for shape, (size_mb, seconds) in results.items():
        rep.say(f"\n{shape}\n")
        rows = []
        for n, cpus in cpu_sets():
            row = [n, cpus, f"{seconds[('reduce', 1)] / seconds[('reduce', n)]:.2f}"]
            for name in ("reduce", "wc -l", "cat", "dd"):
                row += [f"{seconds[(name, n)]:.3f}", f"{size_mb / seconds[(name, n)]:.0f}"]
            rows.append(row)
        rep.table(("CPUs", "taskset -c", "reduce's speed-up", "reduce (s)", "reduce MB/s",
                   "wc -l (s)", "wc -l MB/s", "cat (s)", "cat MB/s", "dd (s)", "dd MB/s"),
                  rows, "rlrrrrrrrrr")
    if args.chart:
        draw_scaling(results, [n for n, _ in cpu_sets()], args.chart)
    return 0


def small(args, bins, rep):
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
    rep.setting(bins.build_dir, f"reduce on one CPU and on all {len(cpus)}, median of "
                f"{args.runs} runs after a warm-up")
    rep.table(("shape", "MiB", "1 CPU (ms)", f"{len(cpus)} CPUs (ms)", "all / one"), rows,
              "lrrrr")
    return 0
