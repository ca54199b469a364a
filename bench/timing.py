"""The timing mode: every tool on every shape, interleaved, beside reduce.

Timing, the default. For each shape (200 MB), every tool of --tools runs once to warm up and
--runs more times, interleaved, with standard input the page-cached data file and standard
output a file, on all the CPUs this process may use, or on those of --cpus. The tools
(default all of: reduce reduce1 baseline mawk gawk wc cat dd write writer writer-read
writer-handed writer-turns writes):
- reduce1 is reduce on one CPU, under taskset, where it reads a file as it reads a pipe;
- dd is dd bs=512K of=/dev/null, the kernel's copy out of the page cache alone;
- write is dd bs=512K copying reduce's output on the shape, made once beforehand, to
  standard output: each 512 KiB of it copied into place and written, as the thread that
  writes reduce's output does, and nothing else;
- writer is the lone writer, bench/writer.c, which reads that output into memory, touches
  it, truncates standard output and then writes the output in 512 KiB pieces, and reports
  the time of its writes alone: the floor for writing that output;
- writer-read is the same writes while a thread for each CPU reads the input as reduce's
  threads do, and writer-handed those with each piece also copied into a buffer by another
  thread before it is written, as reduce's are: what reading with threads costs the writes,
  apart from reduce's own work; writer-turns is writer-read's writes made by two threads by
  turns, each writing the piece it copied into a buffer of its own;
- writes is reduce with bench/writes.c preloaded, which times its writes, in runs of its
  own after the others, on the shapes whose output is a third of their input or more.

It prints each tool's median time, MB/s, time over reduce's and peak RSS (GNU time, in the
warm-up run alone, as it adds its own fork and exec to the run it wraps); then, per shape,
the share of the input that reduce writes, and reduce's time beside wc -l's and dd's, and
beside write's and writer's if they ran, with the range of reduce's time over writer's on
the shapes whose output is a third of their input or more; on those shapes, reduce's time
beside the writers', where they ran, and where its time goes beside its writes; then
reduce's time, the baseline's and their ratio; then reduce's peak RSS on every shape and on
two inputs made for memory alone (maxkey: keys of 1 MiB; widefield: an ignored field of
256 MiB). --chart FILE draws every tool's MB/s on every shape as an SVG bar chart (gnuplot).

reduce's output must equal the stdio baseline's on the shapes within the baseline's limits
(lines of at most 63 bytes before the line feed, totals within 32 bits), which shapes.py
marks; the others (long, midkeys and mix have longer lines, longcount and the longer bands
larger totals) are not compared. A tool that fails on a shape is shown as failed there; one
that is not installed, and cannot be, is skipped with a note.
"""

import collections
import os
import statistics
import subprocess

from report import draw_tools
from shapes import DATA, MEMORY_SHAPES, comparable, generate
from tools import OUTPUT_TOOLS, ensure_tools, note, run_once, tools_of


def median_or_none(values):
    return statistics.median(values) if values else None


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
            # Peak RSS is taken in the warm-up alone: GNU time around a run adds its own
            # fork and exec, about a millisecond, to the time of the run it wraps.
            result = run_once(t.cmd, data, os.path.join(DATA, f"out.{shape}.{t.id}"),
                              with_rss=run == 0, own_time=t.own_time)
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
    """The tools as they run on shape: those that write reduce's output take it from a file
    that reduce wrote once, beforehand, and that stays as it is through the runs."""
    if not any(t.id in OUTPUT_TOOLS for t in tools):
        return tools
    written = os.path.join(DATA, f"out.{shape}.written")
    result = run_once([bins.reduce], data, written, with_rss=False)
    if result.status != 0:
        raise SystemExit(f"reduce failed on {shape} with status {result.status}: {result.error}")
    return [t._replace(cmd=t.cmd + [OUTPUT_TOOLS[t.id] + written]) if t.id in OUTPUT_TOOLS
            else t for t in tools]


# The share of its input that reduce writes on a shape, at which the output, not the reading,
# may set the pace: the shapes with the most output.
MOST_OUTPUT = 1 / 3


def output_share(shape, size_mb):
    """The share of its input, of size_mb MB, that reduce wrote on shape."""
    return os.path.getsize(os.path.join(DATA, f"out.{shape}.reduce")) / 1e6 / size_mb


def discard_outputs(shape):
    """Removes what the tools wrote on shape but reduce's output, whose size the tables
    use: nothing reads them again, and on the shapes with the most output each is as large
    as reduce's, gigabytes in all."""
    prefix = f"out.{shape}."
    for name in os.listdir(DATA):
        if name.startswith(prefix) and name != prefix + "reduce":
            os.remove(os.path.join(DATA, name))


def outputs_match(shape):
    """Whether reduce's output on shape equals the stdio baseline's."""
    a = os.path.join(DATA, f"out.{shape}.reduce")
    b = os.path.join(DATA, f"out.{shape}.baseline")
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def print_timings(rep, results, tools, args, bins):
    rep.setting(bins.build_dir,
                f"{args.megabytes} MB per shape, median of {args.runs} runs after a warm-up")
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
    rep.table(("shape", "tool", "seconds", "MB/s", "time / reduce's", "peak RSS (KiB)"), rows,
              "llrrrr", document=False)
    rep.say("\nSeconds, every tool on every shape\n")
    rep.table(["shape"] + [t.name for t in tools],
              [[shape] + [f"{timings[t.id].seconds:.3f}" if timings[t.id].seconds is not None
                          else "failed" for t in tools] for shape, (_, timings) in results.items()],
              "l" + "r" * len(tools))
    for shape, (_, timings) in results.items():
        for t in tools:
            if timings[t.id].seconds is None:
                note(f"{t.name} failed on {shape}: {timings[t.id].error}")


def print_beside_copies(rep, results, ids):
    """Per shape, the share of the input that reduce writes, and reduce's time on all CPUs
    beside wc -l's and dd's, and their ratios; and, where they were timed, beside the time
    it takes dd to copy and write reduce's output, and the lone writer to write it."""
    with_write, with_writer = "write" in ids, "writer" in ids
    rep.say(f"\nreduce on all {len(os.sched_getaffinity(0))} CPUs of the run, beside counting "
            "the lines (wc -l) and copying the file (dd)" +
            (", and writing its output alone" if with_write or with_writer else "") + "\n")
    rows, heavy = [], []
    for shape, (size_mb, timings) in results.items():
        output = output_share(shape, size_mb)
        mine, wc, dd = (timings[t].seconds for t in ("reduce", "wc", "dd"))
        row = (shape, f"{output:.2f}", f"{mine * 1e3:.1f}", f"{wc * 1e3:.1f}", f"{dd * 1e3:.1f}",
               f"{mine / wc:.2f}", f"{mine / dd:.2f}")
        if with_write:
            write = timings["write"].seconds
            row += (f"{write * 1e3:.1f}", f"{write / wc:.2f}")
        if with_writer:
            writer = timings["writer"].seconds
            row += (f"{writer * 1e3:.1f}", f"{mine / writer:.2f}")
            if output >= MOST_OUTPUT:
                heavy.append((shape, mine / writer))
        rows.append(row)
    header = ("shape", "output / input", "reduce (ms)", "wc -l (ms)", "dd (ms)", "reduce / wc -l",
              "reduce / dd")
    if with_write:
        header += ("dd writing the output (ms)", "dd writing / wc -l")
    if with_writer:
        header += ("lone writer (ms)", "reduce / lone writer")
    rep.table(header, rows, "l" + "r" * (len(header) - 1))
    if heavy:
        ratios = sorted(ratio for _, ratio in heavy)
        span = f"{ratios[0]:.2f}" + (f" to {ratios[-1]:.2f}" if len(ratios) > 1 else "")
        rep.say(f"\nOn the shapes whose output is a third of their input or more "
                f"({', '.join(shape for shape, _ in heavy)}), reduce took {span} times as long "
                "as the lone writer took to write its output.")


def print_beside_writers(rep, results, ids):
    """Per shape whose output is a third of its input or more, reduce's time beside the lone
    writer's alone, with the input read beside it, with the buffers handed over too, and, if
    it ran, with two writers by turns instead."""
    turns = "writer-turns" in ids
    rep.say("\nOn the shapes with the most output: reduce beside the lone writer alone, with "
            "a thread for each CPU reading the input beside it as reduce's threads do, and with "
            "each buffer also filled by another thread before it is written" +
            (", or written by two threads by turns, each the one it filled" if turns else "") +
            "\n")
    # The writers beside the lone one, each with its column's name and its ratio's.
    beside = [("writer-read", "input read beside (ms)", "read beside / alone"),
              ("writer-handed", "and buffers handed over (ms)", "handed over / alone")]
    if turns:
        beside.append(("writer-turns", "or by turns (ms)", "by turns / alone"))
    rows = []
    for shape, (size_mb, timings) in results.items():
        if output_share(shape, size_mb) < MOST_OUTPUT:
            continue
        mine, alone = timings["reduce"].seconds, timings["writer"].seconds
        others = [timings[t].seconds for t, _, _ in beside]
        if None in [mine, alone] + others:
            continue  # one failed there, as the table of every tool shows
        handed = timings["writer-handed"].seconds
        rows.append((shape, f"{mine * 1e3:.1f}", f"{alone * 1e3:.1f}") +
                    tuple(f"{t * 1e3:.1f}" for t in others) +
                    tuple(f"{t / alone:.2f}" for t in others) +
                    (f"{mine / alone:.2f}", f"{mine / handed:.2f}"))
    header = (("shape", "reduce (ms)", "lone writer (ms)") + tuple(name for _, name, _ in beside) +
              tuple(ratio for _, _, ratio in beside) +
              ("reduce / lone writer", "reduce / handed over"))
    rep.table(header, rows, "l" + "r" * (len(header) - 1))


# Where one run of reduce's time went, in seconds: from the spawn until its code ran, then
# to the first write, from that to the end of the last, the time within the writes of that
# span and between them, and from the last write until the exit was seen.
Parts = collections.namedtuple("Parts", "whole start first writes inside between end")


def time_writes(bins, data, shape, runs):
    """reduce on shape, its writes timed by bench/writes.c, once to warm up and runs more
    times: the median of each of Parts, or None where the library could not time them."""
    env = dict(os.environ, LD_PRELOAD=bins.writes)
    out = os.path.join(DATA, f"out.{shape}.writes")
    parts = []
    for run in range(runs + 1):
        result = run_once([bins.reduce], data, out, with_rss=False, env=env)
        words = result.last.split()
        if result.status != 0 or len(words) != 6 or words[0] != "writes":
            note(f"reduce's writes could not be timed on {shape}: with bench/writes.c "
                 f"preloaded it ended with status {result.status} (where reading the clock "
                 "takes a system call, the sandbox forbids it)")
            return None
        n, running, first, last, inside = (int(w) for w in words[1:])
        if run == 0 or n == 0:
            continue
        spawned, ended = result.started, result.ended
        parts.append(Parts(ended - spawned, running - spawned, first - running, last - first,
                           inside, last - first - inside, ended - last))
    if not parts:
        return None
    return Parts(*(statistics.median(p[i] for p in parts) / 1e9 for i in range(len(Parts._fields))))


def print_writes(rep, results, writes):
    """Per shape whose output is a third of its input or more, where reduce's time went
    beside its writes, and the writes beside the lone writer's."""
    rep.say("\nWhere reduce's time goes on the shapes with the most output: from starting it "
            "until its own code runs, to its first write, from there to the end of its last "
            "(the time within the writes, and between them), and to its exit; "
            "medians of separate runs, its writes timed by bench/writes.c\n")
    rows = []
    for shape, parts in writes.items():
        alone = results[shape][1]["writer"].seconds if "writer" in results[shape][1] else None
        row = (shape,) + tuple(f"{x * 1e3:.2f}" for x in parts)
        row += (f"{alone * 1e3:.1f}", f"{parts.inside / alone:.2f}") if alone else ("-", "-")
        rows.append(row)
    header = ("shape", "whole run (ms)", "to its code (ms)", "to the first write (ms)",
              "first to last write (ms)", "within the writes (ms)", "between them (ms)",
              "after the last (ms)", "lone writer (ms)", "within the writes / lone writer")
    rep.table(header, rows, "l" + "r" * (len(header) - 1))


def print_against_baseline(rep, results, checks):
    """Per shape, reduce's time (on all CPUs, and on one if timed), the baseline's, their
    ratios and whether the outputs agree."""
    rep.say("\nreduce and the stdio baseline\n")
    rows = []
    one_cpu = all("reduce1" in timings for _, timings in results.values())
    for shape, (_, timings) in results.items():
        theirs = timings["baseline"].seconds
        row = [shape]
        for tool in ("reduce", "reduce1") if one_cpu else ("reduce",):
            mine = timings[tool].seconds
            row += [f"{mine:.3f}", f"{theirs / mine:.2f}" if theirs and mine else "-"]
        row += [f"{theirs:.3f}" if theirs is not None else "failed",
                checks.get(shape, "not compared")]
        rows.append(tuple(row))
    header = ("shape", "reduce (s)", "baseline / reduce")
    if one_cpu:
        header += ("reduce, 1 CPU (s)", "baseline / reduce, 1 CPU")
    rep.table(header + ("baseline (s)", "output"), rows, "l" + "rr" * (2 if one_cpu else 1) + "rl")


def print_memory(rep, results, bins, timed_megabytes):
    """reduce's peak RSS on every timed shape, and on the inputs made for memory alone, read
    from a pipe, from a file on one CPU, and from a file on all the CPUs of the run (for the
    timed shapes, that of their warm-up run)."""
    n = len(os.sched_getaffinity(0))
    one_cpu = ["taskset", "-c", str(min(os.sched_getaffinity(0))), bins.reduce]
    rep.say(f"\nreduce's peak RSS (KiB), reading a pipe, a file on 1 CPU and a file on {n}\n")
    rows = []
    inputs = [(shape, timed_megabytes, timings["reduce"].rss)
              for shape, (_, timings) in results.items()]
    for shape, megabytes, timed in inputs + [(s, m, None) for s, m in MEMORY_SHAPES]:
        data = generate(bins.gen, shape, megabytes)
        out = os.path.join(DATA, f"out.{shape}.memory")
        row = [f"{shape} ({megabytes} MB)"]
        ways = (("pipe", [bins.reduce], True), ("one", one_cpu, False),
                ("all", [bins.reduce], False))
        for way, cmd, pipe in ways:
            if way == "all" and timed is not None:
                row.append(timed)
                continue
            result = run_once(cmd, data, out, through_pipe=pipe)
            if result.status != 0:
                raise SystemExit(f"reduce failed on {shape} with status {result.status}")
            row.append(result.rss or "-")
        rows.append(row)
    rep.table(("input", "a pipe", "a file, 1 CPU", f"a file, {n} CPUs"), rows, "lrrr")


def timing(args, bins, rep):
    tools = ensure_tools([t for t in tools_of(bins) if args.tools is None or t.id in args.tools])
    ids = {t.id for t in tools}
    results = {}  # shape: (size in MB, {tool id: Timing})
    checks = {}  # shape: whether reduce's output equals the baseline's, in words
    writes = {}  # shape: Parts, on the shapes with the most output
    for shape in args.shapes:
        data = generate(bins.gen, shape, args.megabytes)
        results[shape] = (os.path.getsize(data) / 1e6,
                          time_shape(for_shape(tools, bins, data, shape), data, shape, args.runs))
        if "reduce" in ids and (args.tools is None or "writes" in args.tools) and \
                output_share(shape, results[shape][0]) >= MOST_OUTPUT:
            parts = time_writes(bins, data, shape, args.runs)
            if parts is not None:
                writes[shape] = parts
        baseline_ran = "baseline" in ids and results[shape][1]["baseline"].seconds is not None
        if comparable(shape) and "reduce" in ids and baseline_ran:
            same = outputs_match(shape)
            checks[shape] = "equal" if same else "DIFFERENT"
            print(f"{shape}: reduce's output {'equals' if same else 'DIFFERS FROM'} the baseline's",
                  flush=True)
        discard_outputs(shape)

    print_timings(rep, results, tools, args, bins)
    if {"reduce", "wc", "dd"} <= ids:
        print_beside_copies(rep, results, ids)
    if {"reduce", "writer", "writer-read", "writer-handed"} <= ids:
        print_beside_writers(rep, results, ids)
    if writes:
        print_writes(rep, results, writes)
    if {"reduce", "baseline"} <= ids:
        print_against_baseline(rep, results, checks)
    if "reduce" in ids:
        print_memory(rep, results, bins, args.megabytes)
    if args.chart:  # in MB/s of the input, which the tools that write the output do not read
        draw_tools(results, [t for t in tools if t.id not in OUTPUT_TOOLS], args.chart)
    return 1 if "DIFFERENT" in checks.values() else 0
