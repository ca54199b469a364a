"""The tools timed beside reduce, installing those that are missing, and running one."""

import collections
import os
import shutil
import subprocess
import sys
import time

from build import Binaries

GNU_TIME = "/usr/bin/time"

AWK_PROGRAM = (
    '$1 != k { if (NR > 1 && s != 0) print k "\\t" s; k = $1; s = 0 } { s += $2 } '
    'END { if (NR > 0 && s != 0) print k "\\t" s }'
)

# The kernel's copy of a file out of the page cache, in reduce's blocks, and nothing else.
DD = ["dd", "bs=512K", "of=/dev/null", "status=none"]
# Writing what reduce writes, and nothing else: dd copies reduce's output on the shape, out
# of the page cache, to standard output (a file, as reduce's is) in reduce's blocks, each
# read into its buffer and then written, as reduce's writing thread copies each block of
# lines into its buffer and then writes it. Its input is added per shape (if=).
DD_WRITE = ["dd", "bs=512K", "status=none"]

# id (for --tools), name in the tables, command, Debian package (None: this project's or
# coreutils'), and whether the tool prints its own time on standard error's last line, to be
# taken instead of the time of its whole run.
Tool = collections.namedtuple("Tool", "id name cmd package own_time", defaults=(False,))

# The tools whose input is reduce's output on the shape, added to their command per shape.
OUTPUT_TOOLS = {"write": "if=", "writer": "", "writer-read": "", "writer-handed": "",
                "writer-turns": ""}


def tools_of(bins):
    return [
        Tool("reduce", "reduce", [bins.reduce], None),
        # On one CPU, reduce reads a file as it reads a pipe: its speed on one core.
        Tool("reduce1", "reduce, 1 CPU",
             ["taskset", "-c", str(min(os.sched_getaffinity(0))), bins.reduce], None),
        Tool("baseline", "stdio baseline", [bins.baseline], None),
        Tool("mawk", "mawk", ["mawk", "-F\t", AWK_PROGRAM], "mawk"),
        Tool("gawk", "gawk", ["gawk", "-F\t", AWK_PROGRAM], "gawk"),
        Tool("wc", "wc -l", ["wc", "-l"], None),
        Tool("cat", "cat", ["cat"], None),
        Tool("dd", "dd bs=512K", DD, None),
        Tool("write", "writing reduce's output", DD_WRITE, None),
        # Writing reduce's output from memory already touched, its writes alone timed: the
        # floor for any program that writes that output (bench/writer.c).
        Tool("writer", "lone writer", [bins.writer], None, own_time=True),
        # The same writes while a thread for each CPU reads the input as reduce's threads do,
        # and then with each buffer also filled by another thread before it is written: what
        # reading with threads costs the writes, apart from reduce's own work.
        Tool("writer-read", "lone writer, input read beside", [bins.writer, "-r"], None,
             own_time=True),
        Tool("writer-handed", "lone writer, input read beside, buffers handed over",
             [bins.writer, "-r", "-h"], None, own_time=True),
        # Or two threads by turns, each writing the piece that it copied into its buffer: the
        # floor for a program whose thread that fills a buffer also writes it.
        Tool("writer-turns", "lone writer, input read beside, two writers by turns",
             [bins.writer, "-r", "-t"], None, own_time=True),
    ]


# And writes: reduce again, its own writes timed (timing.time_writes), in runs of its own.
TOOL_IDS = [t.id for t in tools_of(Binaries("", "", [], "", "", ""))] + ["writes"]


def note(message):
    print(f"note: {message}", file=sys.stderr)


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


# One run of a program: seconds, peak RSS in KiB (None without GNU time), exit status, the
# first line of standard error and its last, and when it was started and seen to end, in
# nanoseconds of CLOCK_MONOTONIC (time.monotonic_ns).
Run = collections.namedtuple("Run", "seconds rss status error last started ended")


def run_once(cmd, data, out_path, with_rss=True, own_time=False, through_pipe=False, env=None):
    """Runs cmd with data on standard input and out_path as standard output, in env (None:
    this process's environment); with own_time, the seconds are those that cmd prints on the
    last line of its standard error; with through_pipe, standard input is a pipe that data is
    copied into."""
    rss_path = out_path + ".rss"
    use_time = with_rss and os.path.exists(GNU_TIME)
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_path] + cmd if use_time else cmd
    with open(data, "rb") as stdin, open(out_path, "wb") as stdout:
        started = time.monotonic_ns()
        if through_pipe:
            with subprocess.Popen(wrapped, stdin=subprocess.PIPE, stdout=stdout,
                                  stderr=subprocess.PIPE, env=env) as run:
                # Standard error is read only at the end: it is no more than a line or two.
                try:
                    shutil.copyfileobj(stdin, run.stdin, 1 << 20)
                    run.stdin.close()
                except BrokenPipeError:  # it stopped reading: its status says why
                    pass
                result = subprocess.CompletedProcess(wrapped, run.wait(), None, run.stderr.read())
        else:
            result = subprocess.run(wrapped, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                    env=env)
        ended = time.monotonic_ns()
        elapsed = (ended - started) / 1e9
        # ext4 starts writing the file's pages to disk as a file truncated and written again
        # is closed: the next run waits for that here, rather than writing beside it.
        os.fsync(stdout.fileno())
    rss = None
    if use_time and os.path.exists(rss_path):
        with open(rss_path) as f:
            words = f.read().split()
        os.remove(rss_path)
        if words and words[-1].isdigit():
            rss = int(words[-1])
    error = result.stderr.decode(errors="replace").strip().splitlines()
    last = error[-1] if error else ""
    if own_time and result.returncode == 0:
        try:
            elapsed = float(last)
        except ValueError:
            return Run(elapsed, rss, 1, "printed no time", last, started, ended)
    return Run(elapsed, rss, result.returncode, error[0] if error else "", last, started, ended)
