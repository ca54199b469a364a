#!/usr/bin/env python3
"""Benchmarks reduce: speed beside other tools, instructions executed, scaling over CPUs.

Four modes measure its speed beside what people would use instead, the instructions it
executes, its speed on more or fewer CPUs, and whether threads ever slow a small file:

    python3 bench/run.py [--shapes A,B] [--tools A,B] [--megabytes N] [--runs N] [--chart FILE]
    python3 bench/run.py --instructions [--qemu ARCH] [--against REV | --variants A,B+C]
                         [--shapes A,B] [--megabytes N]
    python3 bench/run.py --scaling [--shapes A,B] [--megabytes N] [--runs N] [--chart FILE]
    python3 bench/run.py --small [--shapes A,B] [--runs N]

and every mode takes --cpus LIST (run on those CPUs alone, as taskset -c LIST would),
--build DIR and --no-document.

Every mode first builds reduce, the generator (bench/gen.cpp), the stdio baseline
(bench/baseline.c) and the lone writer (bench/writer.c) in the build directory, --build
(default build/release, configured with the release preset if it is not yet configured),
then generates its inputs into bench/data/ (never committed), once per shape and size. The
timed shapes, all of them by default:

    words urls long spaced crlf signed longcount totals fields midkeys mix wordfreq paths
    padcounts midcounts forms

and the bands of count lengths, digitsN[-signed][-runs] for N in 3, 7, 12 and 19, which
--instructions counts too by default, and words-sorted and mix-sorted, which --variants
counts (bench/gen.cpp describes each). --shapes takes sets of
shapes among its names: timed, bands, output (the shapes whose output is a third of their
input or more: urls long paths padcounts midcounts forms) and all. Every table comes with the
date, the command, the machine's processor and its number of CPUs, the CPUs the run used,
the load average as it began, the compiler and the commit.

doc/performance.md is written by these runs: bench/template.md holds its prose and, for
each of its sections of figures, the arguments of the run that writes it. A run whose
arguments are a section's (whatever its --runs, --megabytes or --build) rewrites that
section alone, and its chart if it has one; any other run, or one given --no-document, only
prints its tables.

Each mode's module describes it: timing.py the default, instructions.py --instructions,
scaling.py --scaling and --small; shapes.py holds the shapes and their data, build.py the
builds, tools.py the tools timed and running them, report.py the tables, the charts and
the document.
"""

import argparse
import os
import re
import shlex
import sys

from build import CALLGRIND_BUILD, QEMU_ARCHES, RELEASE_BUILD, ROOT, build
from instructions import instructions
import report
from report import Report, cpu_list
from scaling import scaling, small
import shapes
from shapes import SCALING_SHAPES, SETS, SMALL_SHAPES, VARIANT_SHAPES
from timing import timing
from tools import TOOL_IDS, note


def names(text, known, what):
    """The comma-separated names of text, each checked against known."""
    chosen = [n for n in text.split(",") if n]
    for n in chosen:
        if n not in known:
            raise SystemExit(f"unknown {what} {n}: choose from {','.join(known)}")
    return chosen


def cpu_numbers(text, parser):
    """The CPUs of a list such as taskset takes (0-3,8)."""
    cpus = set()
    for span in text.split(","):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", span)
        if not m:
            parser.error(f"--cpus: {span} is not a CPU or a span of them (0-7)")
        cpus |= set(range(int(m.group(1)), int(m.group(2) or m.group(1)) + 1))
    return cpus


def parse_args(arguments=None):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="See the top of bench/run.py, and of each mode's module in bench/.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--instructions", action="store_true",
                      help="count instructions under callgrind instead of timing")
    mode.add_argument("--scaling", action="store_true",
                      help="time reduce, wc -l, cat and dd on 1, 2, 4, 8 and all CPUs")
    mode.add_argument("--small", action="store_true",
                      help="time reduce on one CPU and on all on files of 9-64 MiB")
    parser.add_argument("--shapes", help="comma-separated shapes, or sets of them: "
                        f"{', '.join(SETS)} (default: timed; all for --instructions; "
                        "words,urls,wordfreq for --scaling, words,wordfreq,urls for --small)")
    parser.add_argument("--tools", help="comma-separated tools, timing mode only (default all: "
                        f"{','.join(TOOL_IDS)})")
    parser.add_argument("--cpus", metavar="LIST",
                        help="run on these CPUs alone, as taskset -c LIST would (e.g. 0-7): every "
                        "tool, reduce's threads and the counts under callgrind")
    parser.add_argument("--megabytes", type=int,
                        help="size of each input (default 200; 20 for --instructions)")
    parser.add_argument("--runs", type=int, default=5,
                        help="timed runs per tool, after one warm-up (default 5)")
    parser.add_argument("--chart", help="also draw an SVG chart here (gnuplot)")
    parser.add_argument("--qemu", choices=list(QEMU_ARCHES), metavar="ARCH",
                        help="with --instructions: count those of a cross build for ARCH "
                        f"under qemu-user, one of {','.join(QEMU_ARCHES)}")
    parser.add_argument("--against", metavar="REV",
                        help="with --instructions: count reduce as built at REV too, and the "
                        "change from it")
    parser.add_argument("--variants", metavar="A,B+C",
                        help="with --instructions: count reduce given options too, A as --A, "
                        "B+C as --B --C, on words, mix and the shapes of --shapes")
    parser.add_argument("--build", help="build directory (default build/release; "
                        "build/callgrind for --instructions, build/qemu-ARCH with --qemu)")
    parser.add_argument("--no-document", action="store_true",
                        help="print the tables alone, leaving doc/performance.md as it is")
    args = parser.parse_args(arguments)
    if args.cpus:
        args.cpus = cpu_numbers(args.cpus, parser)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.tools and (args.instructions or args.scaling or args.small):
        parser.error("--tools is for the timing mode only")
    if args.chart and (args.instructions or args.small):
        parser.error("--instructions and --small draw no chart")
    if args.megabytes is not None and args.small:
        parser.error("--small has sizes of its own")
    for option in ("qemu", "against", "variants"):
        if getattr(args, option) and not args.instructions:
            parser.error(f"--{option} is for --instructions only")
    if args.against and args.variants:
        parser.error("--against and --variants are counted apart")
    if args.variants:
        args.variants = [v for v in args.variants.split(",") if v]
        for v in args.variants:
            if not re.fullmatch(r"[a-z][a-z-]*(\+[a-z][a-z-]*)*", v):
                parser.error(f"--variants: {v} is not options' names joined by +")
    asked = shapes.chosen(args.shapes) if args.shapes else None
    if args.variants:
        args.shapes = VARIANT_SHAPES + [s for s in asked or [] if s not in VARIANT_SHAPES]
    else:
        args.shapes = asked or (SCALING_SHAPES if args.scaling else SMALL_SHAPES if args.small
                                else SETS["all"] if args.instructions else SETS["timed"])
    args.tools = names(args.tools, TOOL_IDS, "tool") if args.tools else None
    if args.megabytes is None:
        args.megabytes = 20 if args.instructions else 200
    if args.build is None:
        if args.qemu:
            args.build = os.path.join(ROOT, "build", f"qemu-{args.qemu}")
        else:
            args.build = CALLGRIND_BUILD if args.instructions else RELEASE_BUILD
    args.build = os.path.abspath(args.build)
    return args


def measured(args):
    """What a run measures, as far as the document's sections tell runs apart: not how many
    runs, how large the inputs, where the build is or whether it draws a chart."""
    mode = ("instructions" if args.instructions else "scaling" if args.scaling else
            "small" if args.small else "timing")
    return (mode, args.qemu, args.against, tuple(args.variants or ()), frozenset(args.shapes),
            frozenset(args.tools or TOOL_IDS), frozenset(args.cpus or ()))


def section_of(args):
    """The section of the document that this run writes, and that section's own arguments;
    or None, None."""
    for section in report.sections():
        theirs = parse_args(shlex.split(section.arguments))
        if measured(theirs) == measured(args):
            return section, theirs
    return None, None


def main():
    args = parse_args()
    if args.cpus:
        if not args.cpus <= os.sched_getaffinity(0):
            raise SystemExit(f"--cpus: this process may use {cpu_list(os.sched_getaffinity(0))}")
        os.sched_setaffinity(0, args.cpus)
    section, theirs = (None, None) if args.no_document else section_of(args)
    if section and args.chart is None and theirs.chart:
        args.chart = os.path.join(ROOT, theirs.chart)  # the document's chart, drawn anew
    bins = build(args.build, without_sandbox=args.instructions, cross=args.qemu)
    mode = (instructions if args.instructions else scaling if args.scaling else
            small if args.small else timing)
    rep = Report(" ".join(shlex.quote(a) for a in sys.argv[1:]))
    status = mode(args, bins, rep)
    if section:
        report.write_section(section.name, rep.lines)
    elif not args.no_document:
        note(f"no section of {os.path.relpath(report.DOCUMENT)} is made by this run: each one's "
             "command is at the top of it, and of bench/template.md")
    return status


if __name__ == "__main__":
    sys.exit(main())
