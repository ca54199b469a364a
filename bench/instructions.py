"""The instructions mode: instructions executed per line, counted by callgrind, or under
qemu-user for another architecture.

Instructions (--instructions). reduce and the baseline each run once under callgrind
(valgrind) on the first 20 MB (20,000,000 bytes, cut back to a whole line) of each shape
(by default every timed shape and every band of count lengths),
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
"""

import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import tempfile

from build import QEMU_ARCHES, qemu_command
from shapes import count_lines, first_megabytes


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


def instructions(args, bins, rep):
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
    rep.setting(bins.build_dir, f"Instructions ({tool}) on the first {args.megabytes} MB of "
                "each shape, output to /dev/null")
    if not with_baseline:
        rep.table(("shape", "lines", "reduce instr/line", "reduce (M instr)"),
                  [(shape, lines, f"{mine / lines:.1f}", f"{mine / 1e6:.0f}")
                   for shape, (lines, _, mine, _) in zip(args.shapes, counts)], "lrrr")
        return 0
    rows = []
    for shape, (lines, baseline, mine, (share, threads)) in zip(args.shapes, counts):
        rows.append((shape, lines, f"{baseline / lines:.1f}", f"{mine / lines:.1f}",
                     f"{baseline / mine:.2f}", f"{baseline / 1e6:.0f}", f"{mine / 1e6:.0f}",
                     f"{100 * share:.1f}% of {threads}"))
    rep.table(("shape", "lines", "baseline instr/line", "reduce instr/line",
               "baseline / reduce", "baseline (M instr)", "reduce (M instr)",
               "main thread's share, threads"), rows, "lrrrrrrr")
    return 0
