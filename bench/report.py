"""What the modes report: the setting of every table (machine, CPUs, compiler, commit,
date), Markdown tables, SVG charts, and doc/performance.md, whose sections the modes write.

The document is made from bench/template.md, whose prose it copies, and whose lines

    <!-- section NAME: ARGUMENTS -->

each stand for the section that `python3 bench/run.py ARGUMENTS` writes. A run writes its
own section and copies every other from the document as it was, between the lines
`<!-- begin NAME: ... -->` and `<!-- end NAME -->`; so running one mode replaces its section
alone. The template's line `<!-- sections -->` becomes the list of sections and commands."""

import collections
import os
import re
import shutil
import subprocess
import time

import build
from build import ROOT
from shapes import DATA
from tools import note

TEMPLATE = os.path.join(ROOT, "bench", "template.md")
DOCUMENT = os.path.join(ROOT, "doc", "performance.md")

SECTION = re.compile(r"^<!-- section ([\w-]+): (.*) -->$")
BEGIN = re.compile(r"^<!-- begin ([\w-]+): .* -->$")
END = re.compile(r"^<!-- end ([\w-]+) -->$")

# A section of the document: its name, and the arguments of the run that writes it.
Section = collections.namedtuple("Section", "name arguments")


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
    """The processor's name, and whether it is virtual and has AVX2 (on x86, instruction
    counts depend on it)."""
    name, flags = "unknown processor", []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and name == "unknown processor":
                    name = line.split(":", 1)[1].strip()
                elif line.startswith("flags") and not flags:
                    flags = line.split(":", 1)[1].split()
    except OSError:
        pass
    traits = [t for t, flag in (("a virtual machine", "hypervisor"), ("AVX2", "avx2"))
              if flag in flags]
    return name + (f" ({', '.join(traits)})" if traits else "")


def machine():
    cpus = os.sched_getaffinity(0)
    return (f"{processor()}, {os.cpu_count()} CPUs, of which this run used {len(cpus)} "
            f"({cpu_list(cpus)})")


def markdown_table(header, rows, align):
    """A Markdown table's lines; align has one character per column, l or r."""
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if a == "r" else "---" for a in align) + "|"]
    return lines + ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]


class Report:
    """What a run prints, and the part of it that becomes its section of the document."""

    def __init__(self, command):
        self.command = command
        self.lines = []
        self.load = os.getloadavg()[0]  # how busy the machine was as the run began

    def say(self, text="", document=True):
        """Prints text, and keeps it for the document unless document is false."""
        print(text, flush=True)
        if document:
            self.lines += text.split("\n")

    def setting(self, build_dir, what):
        """The line that opens a table: what was measured, and on what."""
        self.say(f"\n{what}.\nMeasured {time.strftime('%Y-%m-%d')} by `python3 bench/run.py "
                 f"{self.command}` on {machine()}, with a load average of {self.load:.1f} as "
                 f"the run began; {build.compiler(build_dir)}; {build.source_version()}.\n")

    def table(self, header, rows, align, document=True):
        self.say("\n".join(markdown_table(header, rows, align)), document)


# The document.


def sections():
    """The template's sections, in order."""
    with open(TEMPLATE) as f:
        return [Section(*m.groups()) for m in map(SECTION.match, f.read().splitlines()) if m]


def trimmed(lines):
    """lines without the empty lines at their start and end."""
    start, end = 0, len(lines)
    while start < end and not lines[start].strip():
        start += 1
    while end > start and not lines[end - 1].strip():
        end -= 1
    return lines[start:end]


def written_sections():
    """{name: lines} of the sections the document holds now."""
    if not os.path.exists(DOCUMENT):
        return {}
    found, name = {}, None
    with open(DOCUMENT) as f:
        for line in f.read().splitlines():
            if name is not None and END.match(line):
                name = None
            elif name is not None:
                found[name].append(line)
            elif m := BEGIN.match(line):
                name = m.group(1)
                found[name] = []
    return {name: trimmed(lines) for name, lines in found.items()}


def write_section(name, lines):
    """Rewrites the document with the section of that name made of lines."""
    content = written_sections()
    content[name] = trimmed(lines)
    with open(TEMPLATE) as f:
        template = f.read().splitlines()
    out = []
    for line in template:
        if line == "<!-- sections -->":
            out += [f"- {s.name}: `python3 bench/run.py {s.arguments}`" for s in sections()]
        elif m := SECTION.match(line):
            section, arguments = m.groups()
            # Blank lines about the content, so that no marker is read as part of a table.
            out += [f"<!-- begin {section}: python3 bench/run.py {arguments} -->", ""]
            out += content.get(section) or [
                f"Not measured yet: `python3 bench/run.py {arguments}` writes this section."]
            out += ["", f"<!-- end {section} -->"]
        else:
            out.append(line)
    with open(DOCUMENT + ".part", "w") as f:
        f.write("\n".join(out).rstrip("\n") + "\n")
    os.rename(DOCUMENT + ".part", DOCUMENT)
    print(f"\nwrote section {name} of {os.path.relpath(DOCUMENT)}")


# Charts.


def gnuplot(script):
    if shutil.which("gnuplot") is None:
        note("gnuplot is not installed (Debian package gnuplot-nox): no chart")
        return
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def draw_tools(results, tools, path):
    """Bars of MB/s, clustered by shape, one bar per tool. results: {shape: (size in MB,
    {tool id: Timing})}."""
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


def draw_scaling(results, counts, path):
    """MB/s against CPUs: a line per shape for reduce, dashed ones for wc -l and dd.
    results: {shape: (size in MB, {(tool name, CPUs): seconds})}; counts: the CPU counts."""
    plots = []
    for i, (shape, (size_mb, seconds)) in enumerate(results.items()):
        table = os.path.join(DATA, f"scaling.{shape}.dat")
        with open(table, "w") as f:
            f.write("CPUs reduce wc dd\n")
            for n in counts:
                rates = [size_mb / seconds[(name, n)] for name in ("reduce", "wc -l", "dd")]
                f.write(f"{n} " + " ".join(f"{r:.0f}" for r in rates) + "\n")
        color = i + 1
        plots += [
            f'"{table}" using 1:2 with linespoints lw 2 lc {color} pt 7 title "reduce, {shape}"',
            f'"{table}" using 1:3 with linespoints dt 2 lc {color} pt 4 title "wc -l, {shape}"',
            f'"{table}" using 1:4 with linespoints dt 3 lc {color} pt 6 title "dd, {shape}"',
        ]
    gnuplot(f"""
set terminal svg size 760,420 font "sans,11"
set output "{path}"
set xlabel "CPUs (taskset)"
set ylabel "MB/s"
set logscale x 2
set xtics ({", ".join(str(n) for n in counts)})
set yrange [0:*]
set key outside right top
set grid
plot {", ".join(plots)}
""")
