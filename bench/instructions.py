"""The instructions mode: instructions executed per line, counted by callgrind, or under
qemu-user for another architecture.

Instructions (--instructions). reduce and the baseline each run once under callgrind
(valgrind) on the first 20 MB (20,000,000 bytes, cut back to a whole line) of each shape
(by default every timed shape and every band of count lengths), output to /dev/null. The
table gives the commit of the sources and, per shape, the lines,
the instructions per line of each, their ratio (baseline over reduce) and the total
instructions in millions. Unlike times, these counts repeat from run to run, however busy
the machine: they are the figures to compare across commits (on one machine: they depend on
the compiler, the C library and whether the processor has AVX2). A last column gives the
share of reduce's instructions that its main thread executes when it reads the same file
with threads, on all the CPUs this process may use (callgrind --separate-threads=yes): the
main thread only splices what the others reduced, and the smaller its share, the more the
threads can gain. reduce confines itself with seccomp, which a process under valgrind
cannot do (valgrind 3.19 refuses the call with a warning; one that allowed it would have its
own calls killed), so this mode builds in build/callgrind, configured with
-DREDUCE_SANDBOX=OFF, unless --build names another directory built so.

--against REV counts reduce as it is at REV (any git revision) beside this tree's: REV's
sources are exported under build/against/ and built there as this tree's are (the
generator, the baseline and the inputs stay this tree's), and the table gives, per shape,
the instructions per line of REV and of this tree and the change in percent, beside the
baseline's, and names every shape more than 2% above REV. It leaves out the main thread's
share, to be quick.

--variants A,B+C counts reduce given options beside reduce given none: A as --A, B+C as
--B --C (strict, check-order, strict+check-order), on words, mix, words-sorted and
mix-sorted (the same with their keys in byte order, which --check-order accepts) and the
shapes that --shapes names, with each one's change in percent; where an option refuses a
shape, the table gives reduce's message instead.

A count repeats exactly for the same program, arguments and input under the same counter,
C library and processor, so each is kept in bench/data/instructions.json, under a digest of
all of these, and made only once: counting again after a change to src/ counts only what
changed. The main thread's share, which depends on the threads' timing, is counted anew on
every run.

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
"""

import concurrent.futures
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading

from build import QEMU_ARCHES, build_revision, qemu_command
from report import processor
from shapes import DATA, count_lines, first_megabytes

# The rise in instructions per line, in percent, above which --against names a shape.
RISE = 2.0

KEPT = os.path.join(DATA, "instructions.json")


class Stopped(Exception):
    """A program counted that ended with a status other than 0, and the last line it wrote
    to standard error itself (valgrind's lines, which start with ==, left out)."""

    def __init__(self, program, status, stderr):
        said = [line for line in stderr.splitlines() if line and not line.startswith("==")]
        self.said = said[-1].removeprefix(os.path.basename(program) + ": ") if said else (
            f"status {status}")
        super().__init__(f"{program} ended with status {status}:\n{stderr[-2000:]}")


def callgrind_totals(program, arguments, data, cpu=None):
    """{thread number: instructions} that program executes reading data under callgrind, its
    output thrown away, given arguments; on that CPU alone, or on all this process may use.

    It runs as ./NAME from its own directory with only PATH in its environment, so that its
    stack starts at the same place wherever the build and whoever runs it: the C library's
    string functions execute more or fewer instructions as their buffers' alignment moves.
    """
    valgrind = shutil.which("valgrind")
    pinned = ["taskset", "-c", str(cpu)] if cpu is not None else []
    with tempfile.TemporaryDirectory() as tmp:
        with open(data, "rb") as stdin:
            result = subprocess.run(
                pinned + [valgrind, "--tool=callgrind", "--separate-threads=yes",
                          f"--callgrind-out-file={tmp}/callgrind.out",
                          "./" + os.path.basename(program), *arguments],
                cwd=os.path.dirname(program), env={"PATH": "/usr/bin:/bin"}, stdin=stdin,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise Stopped(program, result.returncode, result.stderr)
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


def callgrind(program, arguments, data, cpu):
    """Instructions that program executes reading data, on one CPU, where reduce reads a
    file as it reads a pipe, with one thread: the instructions of that path, not those of
    threads that valgrind would run one by one."""
    return sum(callgrind_totals(program, arguments, data, cpu).values())


def callgrind_threads(program, data):
    """The share of the instructions that program's main thread executes reading data with
    threads, on every CPU this process may use, and the number of threads."""
    threads = callgrind_totals(program, (), data)
    return threads[1] / sum(threads.values()), len(threads)


def each_on_a_cpu(count_on):
    """count_on(program, arguments, data, cpu) as a count(program, arguments, data) that
    runs on a CPU that no other count of it holds: counts on one CPU run at once without
    sharing it, and the count of each is the same whichever CPU it gets."""
    cpus = queue.Queue()
    for cpu in sorted(os.sched_getaffinity(0)):
        cpus.put(cpu)

    def count(program, arguments, data):
        cpu = cpus.get()
        try:
            return count_on(program, arguments, data, cpu)
        finally:
            cpus.put(cpu)
    return count


def under_qemu(arch):
    """A counter like callgrind's: the guest instructions that a program of arch executes
    reading data under qemu-user on a given CPU, its output thrown away, run as callgrind
    runs it."""
    def count_on(program, arguments, data, cpu):
        log_out, log_in = os.pipe()
        with open(data, "rb") as stdin, tempfile.TemporaryFile() as stderr:
            run = subprocess.Popen(
                ["taskset", "-c", str(cpu), *qemu_command(arch),
                 "-singlestep", "-d", "exec,nochain", "-D", f"/proc/self/fd/{log_in}",
                 "./" + os.path.basename(program), *arguments],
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
                raise Stopped(program, run.returncode, stderr.read().decode(errors="replace"))
        return executed
    return count_on


def first_line(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout or result.stderr).splitlines()[0]


def counter(args):
    """The function that counts a program's instructions on some data, given arguments; what
    to call it in a table; and what its counts depend on besides program, arguments and
    data."""
    if args.qemu:
        arch = QEMU_ARCHES[args.qemu]
        version = first_line([qemu_command(arch)[0], "--version"])
        libc = os.path.join(f"/usr/{arch.triplet}", "lib", "libc.so.6")
        stat = os.stat(libc) if os.path.exists(libc) else None
        depends = [version, args.qemu, libc, stat and stat.st_size, stat and stat.st_mtime_ns]
        return (each_on_a_cpu(under_qemu(arch)), f"{args.qemu} guest, {version}, -singlestep",
                depends)
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is not installed (Debian package valgrind)")
    depends = [first_line(["valgrind", "--version"]), first_line(["ldd", "--version"]),
               processor()]
    return each_on_a_cpu(callgrind), "callgrind", depends


def kept(count, depends):
    """count, with each count it makes kept in bench/data/instructions.json under a digest of
    what it depends on, and taken from there when asked for again."""
    lock = threading.Lock()

    def load():
        if not os.path.exists(KEPT):
            return {}
        with open(KEPT) as f:
            return json.load(f)

    def digest_of(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def kept_count(program, arguments, data):
        stat = os.stat(data)
        key = hashlib.sha256(json.dumps(
            [depends, digest_of(program), list(arguments), os.path.basename(data), stat.st_size,
             stat.st_mtime_ns]).encode()).hexdigest()
        with lock:
            known = load().get(key)
        if known is not None:
            return known
        executed = count(program, arguments, data)
        with lock:
            store = load()
            store[key] = executed
            with open(KEPT + ".part", "w") as f:
                json.dump(store, f, indent=0)
            os.replace(KEPT + ".part", KEPT)
        return executed
    return kept_count


def change(new, old):
    """The change from old to new in percent, signed; one too small to show is +0.00%."""
    return f"{round(100 * (new - old) / old, 2) + 0.0:+.2f}%"


def instructions(args, bins, rep):
    count, tool, depends = counter(args)
    count = kept(count, depends)
    data = {shape: first_megabytes(bins.gen, shape, args.megabytes) for shape in args.shapes}
    with_baseline = not args.qemu
    plain = not (args.against or args.variants)
    if args.against:
        revision, name = build_revision(args.against, args.qemu)
    variants = {v: ["--" + part for part in v.split("+")] for v in args.variants or []}

    # Every count to make, by what it is and its shape; the baseline's first, as the longest.
    tasks = {}
    for shape in args.shapes:
        if with_baseline:
            tasks[("baseline", shape)] = (count, bins.baseline, (), data[shape])
        tasks[("reduce", shape)] = (count, bins.reduce, (), data[shape])
        if args.against:
            tasks[("against", shape)] = (count, revision, (), data[shape])
        for v, arguments in variants.items():
            tasks[(v, shape)] = (count, bins.reduce, arguments, data[shape])
        if plain and with_baseline:
            tasks[("threads", shape)] = (callgrind_threads, bins.reduce, data[shape])
    jobs = max(1, min(8, len(os.sched_getaffinity(0)) // 2))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {key: pool.submit(*task) for key, task in tasks.items()}
        got = {}
        for key, future in futures.items():
            try:
                got[key] = future.result()
            except Stopped as stop:  # an option may refuse a shape: that is a finding too
                if key[0] not in variants:
                    raise SystemExit(str(stop))
                got[key] = stop
    lines = {shape: count_lines(data[shape]) for shape in args.shapes}

    what = (f"Instructions ({tool}) on the first {args.megabytes} MB of each shape, output to "
            "/dev/null")
    if args.against:
        what += f": this tree beside {name} (--against {args.against})"
    rep.setting(bins.build_dir, what)
    per_line = {key: executed / lines[key[1]] for key, executed in got.items()
                if key[0] != "threads" and not isinstance(executed, Stopped)}
    if args.against:
        print_against(rep, args.shapes, lines, per_line, name, with_baseline)
    elif args.variants:
        header = ["shape", "lines", "reduce instr/line"]
        for v in variants:
            header += [f"{v} instr/line", f"{v} change"]
        rows = []
        for shape in args.shapes:
            mine = per_line[("reduce", shape)]
            row = [shape, lines[shape], f"{mine:.1f}"]
            for v in variants:
                if isinstance(got[(v, shape)], Stopped):
                    row += [f"stops: {got[(v, shape)].said}", "-"]
                else:
                    row += [f"{per_line[(v, shape)]:.1f}", change(per_line[(v, shape)], mine)]
            rows.append(row)
        rep.table(header, rows, "l" + "r" * (len(header) - 1))
    elif not with_baseline:
        rep.table(("shape", "lines", "reduce instr/line", "reduce (M instr)"),
                  [(shape, lines[shape], f"{per_line[('reduce', shape)]:.1f}",
                    f"{got[('reduce', shape)] / 1e6:.0f}") for shape in args.shapes], "lrrr")
    else:
        rows = []
        for shape in args.shapes:
            baseline, mine = got[("baseline", shape)], got[("reduce", shape)]
            share, threads = got[("threads", shape)]
            rows.append((shape, lines[shape], f"{baseline / lines[shape]:.1f}",
                         f"{mine / lines[shape]:.1f}", f"{baseline / mine:.2f}",
                         f"{baseline / 1e6:.0f}", f"{mine / 1e6:.0f}",
                         f"{100 * share:.1f}% of {threads}"))
        rep.table(("shape", "lines", "baseline instr/line", "reduce instr/line",
                   "baseline / reduce", "baseline (M instr)", "reduce (M instr)",
                   "main thread's share, threads"), rows, "lrrrrrrr")
    return 0


def print_against(rep, shapes, lines, per_line, name, with_baseline):
    """This tree's instructions per line beside the revision's, and the shapes that rose."""
    header = ["shape", "lines"] + (["baseline instr/line"] if with_baseline else [])
    header += [f"{name} instr/line", "this tree instr/line", "change"]
    header += ["baseline / this tree"] if with_baseline else []
    rows, rises = [], []
    for shape in shapes:
        old, new = per_line[("against", shape)], per_line[("reduce", shape)]
        row = [shape, lines[shape]]
        row += [f"{per_line[('baseline', shape)]:.1f}"] if with_baseline else []
        row += [f"{old:.1f}", f"{new:.1f}", change(new, old)]
        row += [f"{per_line[('baseline', shape)] / new:.2f}"] if with_baseline else []
        rows.append(row)
        if 100 * (new - old) / old > RISE:
            rises.append(f"{shape} ({change(new, old)})")
    rep.table(header, rows, "l" + "r" * (len(header) - 1))
    rep.say(f"\nMore than {RISE:g}% above {name}: " + (", ".join(rises) if rises else "none") + ".")
