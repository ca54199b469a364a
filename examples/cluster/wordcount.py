#!/usr/bin/python3
"""Count words across a Dask cluster, with reduce doing every reduction.

    wordcount.py INPUT OUTPUT [--records] [--strict] [--workers N]
                 [--partitions N] [--no-combiner] [--scheduler ADDRESS] [--reduce PATH]
                 [--tmpdir DIR] [--timeout SECONDS] [--quiet] [--log FILE]

The job is a map-reduce in three steps:

1. Map: the client cuts INPUT into byte ranges of whole lines, one per map
   task. Each task turns its lines into key<TAB>count records (a word and 1,
   or with --records the key and count of each record), totals them with
   `LC_ALL=C sort | reduce` (the combiner; --no-combiner skips it) and splits
   the result into one piece per partition by a CRC-32 of the key.
2. Shuffle and reduce: partition task P depends on piece P of every map task,
   so the workers hand the pieces to each other; it totals them with
   `LC_ALL=C sort | reduce`.
3. Output: the client merges the partitions' totals into key byte order and
   writes them to a temporary file beside OUTPUT, renamed to OUTPUT at the end.

The output is complete or not written at all. Before any task runs, every
worker runs its reduce on a probe whose answer is known, and finds INPUT with
the size and modification time the client planned with. Each map task checks
both again when it opens INPUT and after its last read, reads exactly its
planned range, and hands the client a receipt of what it read, which the
client compares with its plan; the client checks INPUT once more at the end.

Any failure (of a task's sort or reduce, a word holding a NUL, a worker's
copy of INPUT that is not the client's, a lost scheduler, SIGINT or SIGTERM)
stops the job with one line on stderr, naming the task and worker where there
is one; OUTPUT is then left untouched, and the job removes the temporary files
of its tasks, here and on the workers. Dask's own logging, warnings and
tracebacks go to --log FILE, or nowhere.
"""

import argparse
import contextlib
import errno
import glob
import itertools
import logging
import operator
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

BLOCK = 1 << 20  # bytes read from INPUT, or from reduce, at a time
MAP_BYTES = 64 << 20  # at most this much of INPUT per map task
TICK = 0.25  # seconds between looks at the cluster while the tasks run
# The Dask event topic on which map tasks tell how much they have read, as
# (job id, map task, bytes). One for every job, so that the scheduler, which
# keeps a topic's last events, keeps no more for many jobs than for one.
READ_TOPIC = "wordcount-read"
TIMEOUT = 60  # default seconds to wait for the scheduler, and for a worker

# A task's failure, or a worker's unfitness, already put in words. A built-in
# class, so that it reaches the client as itself.
TaskError = ChildProcessError


class RecordFault(TaskError):
    """reduce's fault at line `line` of its input, `what` its message's end.
    A task tells it in other words, as a TaskError, before it ends."""

    def __init__(self, message, line, what):
        super().__init__(message)
        self.line = line
        self.what = what


# The start-up check's input and the one answer reduce gives to it, after
# `LC_ALL=C sort`: tabs before a key, case, a sign and trailing text, a total
# of zero left out, a count at the top of the range and spaces before one.
PROBE = (b"bee\t1\n\t\tant\t2\nant\t+5x\nAnt\t1\ncat\t-3\ncat\t3\n"
         b"dog\t9223372036854775807\neel\t 007\n")
PROBE_ANSWER = b"ant\t2\nAnt\t1\nant\t5\nbee\t1\ndog\t9223372036854775807\neel\t7\n"
# With --strict, a record that reduce --strict must stop at, as its first line.
STRICT_PROBE = b"ant\t5x\n"


class Failure(Exception):
    """The job failed; the message says where and why."""


class Stopped(BaseException):
    """SIGINT or SIGTERM reached the job."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# -- On the workers -----------------------------------------------------------


class WorkerJob:
    """The job as one process sees it: the programs and scratch directories its
    tasks have running there, which stop() ends and removes, and whether the
    process passed the start-up check."""

    def __init__(self, job):
        self.id = job["id"]
        self.tmpdir = job["tmpdir"] or tempfile.gettempdir()
        self.lock = threading.Lock()
        self.stopped = False
        self.checked = False
        self.procs = set()
        self.dirs = set()

    @staticmethod
    def on(worker, job):
        """The record of `job` on `worker`, made by its first task there."""
        jobs = worker.__dict__.setdefault("wordcount_jobs", {})
        return jobs.setdefault(job["id"], WorkerJob(job))

    def _check_running(self):
        if self.stopped:
            raise TaskError("the job was stopped")

    def popen(self, argv, **kwargs):
        with self.lock:
            self._check_running()
            proc = subprocess.Popen(argv, **kwargs)
            self.procs.add(proc)
        return proc

    def scratch(self):
        """A new directory for a sort's temporary files."""
        with self.lock:
            self._check_running()
            path = tempfile.mkdtemp(prefix=f"wordcount-{self.id}-", dir=self.tmpdir)
            self.dirs.add(path)
        return path

    def release(self, procs=(), path=None):
        with self.lock:
            self.procs.difference_update(procs)
            self.dirs.discard(path)
        if path:
            shutil.rmtree(path, ignore_errors=True)

    def stop(self):
        """End the job's programs and remove its scratch directories: its own
        and those of processes that died with the same TMPDIR."""
        with self.lock:
            self.stopped = True
            procs, dirs = list(self.procs), list(self.dirs)
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()  # not SIGKILL: sort then removes its own files
        for proc in procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for path in dirs + glob.glob(os.path.join(glob.escape(self.tmpdir),
                                                  f"wordcount-{self.id}-*")):
            shutil.rmtree(path, ignore_errors=True)


def stop_on_worker(job, dask_worker):
    """Run by the client on every worker when the job ends, however it ends."""
    WorkerJob.on(dask_worker, job).stop()


def run_task(name, job, body):
    """Run body(WorkerJob) as task `name`, every failure a TaskError that names
    the task and its worker; check the worker first if no task has yet."""
    from distributed import get_worker

    worker = get_worker()
    here = WorkerJob.on(worker, job)
    try:
        if job["check_workers"] and not here.checked:
            problem = check_worker(job, here)
            if problem:
                raise TaskError(problem)
            here.checked = True
        return body(here)
    except TaskError as e:
        raise TaskError(f"{name} on worker {worker.address}: {e}") from None
    except OSError as e:
        raise TaskError(f"{name} on worker {worker.address}: {os_error(e)}") from None
    except Exception as e:
        raise TaskError(f"{name} on worker {worker.address}: {type(e).__name__}: {e}") from None


def os_error(e):
    return f"{e.filename}: {e.strerror}" if e.filename and e.strerror else str(e)


def check_worker(job, here):
    """What makes this process unfit to run the job's tasks, or None: INPUT not
    the client's, --tmpdir not a directory it can write, or a reduce program
    (and sort) that does not give the known answer to the probe, or with
    --strict does not refuse a malformed record."""
    if job["input"] is not None:
        try:
            with open(job["input"], "rb") as f:
                differs = input_differs(os.fstat(f.fileno()), job)
        except OSError as e:
            return f"cannot read INPUT {job['input']}: {e.strerror}"
        if differs:
            return f"INPUT {job['input']} is not the client's: {differs}"
    if resolve_reduce(job["reduce"]) is None:
        return f"reduce program not found or not executable: {job['reduce']}"
    try:
        answer = b"".join(sort_reduce([PROBE], dict(job, strict=False), here))
        if job["strict"]:
            # A reduce from before --strict ignores it and takes any record.
            try:
                got = shown(b"".join(sort_reduce([STRICT_PROBE], job, here)))
            except RecordFault as e:
                got = None if e.what == "malformed record" else repr(str(e))
            if got:
                return (f"{job['reduce']} does not check records with --strict: its answer "
                        f"to {shown(STRICT_PROBE)} is {got}")
    except TaskError as e:
        return f"{job['reduce']} failed on a probe: {e}"
    except OSError as e:  # no scratch directory for sort
        return f"cannot write in the temporary directory: {os_error(e)}"
    if answer != PROBE_ANSWER:
        pairs = itertools.zip_longest(answer.split(b"\n"), PROBE_ANSWER.split(b"\n"))
        n, (got, want) = next((n, pair) for n, pair in enumerate(pairs, 1) if pair[0] != pair[1])
        return (f"{job['reduce']} is not a working reduce: its answer to a probe has "
                f"{shown(got)} as line {n}, not {shown(want)}")
    return None


def shown(line):
    return "nothing" if line is None else repr(line.decode(errors="backslashreplace"))


def timestamp(ns):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(ns // 10**9)) + f".{ns % 10**9:09d}"


def input_differs(st, job):
    """How INPUT as `st` finds it differs from the client's plan, or None."""
    what = []
    if st.st_size != job["size"]:
        what.append(f"{st.st_size} bytes, not {job['size']}")
    if st.st_mtime_ns != job["mtime"]:
        what.append(f"modified {timestamp(st.st_mtime_ns)}, not {timestamp(job['mtime'])}")
    return "; ".join(what) or None


def sort_reduce(chunks, job, here, reducing=True):
    """Pipe the byte strings in `chunks` through `LC_ALL=C sort | reduce`, or
    through the sort alone if not `reducing`.

    Yields the output in blocks of whole lines. Raises TaskError, with the
    failing program's own message, if sort or reduce does not exit 0, and
    for a fault of reduce's at a line of its input a RecordFault. sort keeps
    its temporary files in a directory of its own, removed after.
    """
    # A worker has its own locale (a local one, the client's), and a
    # collating sort would split runs of equal keys apart.
    env = dict(os.environ, LC_ALL="C")
    scratch = here.scratch()
    procs = []
    try:
        try:
            sort = here.popen(["sort", "-T", scratch], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            procs.append(sort)
            last = sort
            if reducing:
                argv = [job["reduce"]] + ["--strict"] * job["strict"]
                last = red = here.popen(argv, stdin=sort.stdout,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
                procs.append(red)
                sort.stdout.close()  # reduce holds the read end now
        except OSError as e:
            raise TaskError(f"cannot run {e.filename}: {e.strerror}") from None

        # sort writes nothing until it has read all of its input, so feeding
        # it completely before reading reduce's output cannot deadlock.
        try:
            for chunk in chunks:
                sort.stdin.write(chunk)
            sort.stdin.close()
        except BrokenPipeError:
            pass  # sort died early; its status and message tell why

        tail = b""
        for block in iter(lambda: last.stdout.read(BLOCK), b""):
            cut = block.rfind(b"\n") + 1
            if cut:
                yield tail + block[:cut]
                tail = block[cut:]
            else:
                tail += block
        if tail:
            yield tail  # reduce ends every line, so this is only on a fault

        # Ask reduce first: when it fails, sort may die of the broken pipe.
        for proc, name in reversed(list(zip(procs, ("sort", "reduce")))):
            err = proc.stderr.read().decode(errors="replace").strip()
            status = proc.wait()
            if status < 0:
                raise TaskError(f"{name} killed by {signal.Signals(-status).name}")
            if status > 0:
                message = err.splitlines()[-1] if err else f"{name} exited with status {status}"
                fault = re.fullmatch(r"reduce: line ([0-9]+): (.+)", message)
                if name == "reduce" and fault:
                    raise RecordFault(message, int(fault[1]), fault[2])
                raise TaskError(message)
    finally:
        # Only when the task stops early. SIGTERM, not SIGKILL: sort then
        # removes any temporary files it has made.
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
            proc.wait()
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        here.release(procs, scratch)


def sorted_line(chunks, n, job, here):
    """Line `n`, from 1, of the byte strings in `chunks` after `LC_ALL=C sort`."""
    seen = 0
    with contextlib.closing(sort_reduce(chunks, job, here, reducing=False)) as blocks:
        for block in blocks:
            lines = block.split(b"\n")[:-1]
            if seen + len(lines) >= n:
                return lines[n - seen - 1]
            seen += len(lines)
    raise TaskError(f"sort gave {seen} lines, fewer than the {n} reduce read")


def input_line(f, begin, finish, record, job):
    """The number, from 1, of the first line of INPUT in [begin, finish) that
    gives `record` (one of the map task's records), or None."""
    key = record.partition(b"\t")[0]
    if job["strict"]:
        def holds(line):
            return line == record
    elif job["records"]:
        def holds(line):
            return normal_record(line) == record + b"\n"
    else:
        def holds(line):
            return key in line.split()
    number = 1 + sum(block.count(b"\n") for block in read_range(f, 0, begin, job, {}))
    carry = b""
    for block in itertools.chain(read_range(f, begin, finish, job, {}), [b"\n"]):
        text = carry + block
        cut = text.rfind(b"\n") + 1
        whole, carry = text[:cut], text[cut:]
        if key not in whole:  # most blocks, for a rare key
            number += whole.count(b"\n")
            continue
        for line in whole.split(b"\n")[:-1]:
            if holds(line):
                return number
            number += 1
    return None


def shown_key(key, most=40):
    """`key` as shown in a failure, cut short past `most` bytes."""
    text = shown(key[:most])
    return text if len(key) <= most else f"{text[:-1]}...{text[-1]} of {len(key)} bytes"


def read_range(f, begin, finish, job, receipt):
    """Yield bytes [begin, finish) of INPUT, open as `f`, in blocks, proving
    that they are the bytes the client planned: INPUT as planned when the read
    starts and after it ends, a line feed before `begin` and at `finish` - 1
    (but at the ends of INPUT), and every byte between. receipt["read"] counts
    the bytes read."""
    differs = input_differs(os.fstat(f.fileno()), job)
    if differs:
        raise TaskError(f"INPUT {job['input']} is not the one planned: {differs}")
    if 0 < begin < job["size"]:  # a range at the end of INPUT has nothing to read
        f.seek(begin - 1)
        if f.read(1) != b"\n":
            raise TaskError(f"INPUT {job['input']} has no line feed before byte {begin}, "
                            "unlike the client's")
    f.seek(begin)
    pos, last = begin, b"\n"
    while pos < finish:
        block = f.read(min(BLOCK, finish - pos))
        if not block:
            raise TaskError(f"INPUT {job['input']} ends at byte {pos}, "
                            f"short of the {finish} planned")
        pos += len(block)
        receipt["read"] = pos - begin
        last = block[-1:]
        yield block
    if finish < job["size"] and last != b"\n":
        raise TaskError(f"INPUT {job['input']} has no line feed at byte {finish - 1}, "
                        "unlike the client's")
    differs = input_differs(os.fstat(f.fileno()), job)
    if differs:
        raise TaskError(f"INPUT {job['input']} changed while this task read it: {differs}")


def word_records(blocks):
    """key<TAB>1 records, one per word, from blocks of text."""
    carry = b""
    for block in blocks:
        if b"\0" in block:
            # reduce reads a NUL as the end of its record, so such a word
            # would lose its count without a trace.
            raise TaskError("a word holds a NUL byte, "
                            "which reduce would read as the end of its record")
        text = carry + block
        words = text.split()  # splits exactly at space, tab, LF, CR, VT and FF
        # A word at the very end of the block may go on in the next one.
        carry = words.pop() if words and not text[-1:].isspace() else b""
        if words:
            yield b"\t1\n".join(words) + b"\t1\n"
    if carry:
        yield carry + b"\t1\n"


def record_records(blocks, strict):
    """key<TAB>count records, read as reduce reads them, from blocks of lines;
    if `strict`, the lines as they are, for reduce --strict to judge."""
    carry = b""
    for block in blocks:
        text = carry + block
        cut = text.rfind(b"\n") + 1
        carry = text[cut:]
        yield text[:cut] if strict else b"".join(map(normal_record, text[:cut].split(b"\n")[:-1]))
    if carry:  # a last line without a line feed
        yield carry + b"\n" if strict else normal_record(carry)


def normal_record(line):
    """`line` as key<TAB>count<LF>, or b"" if reduce would skip it.

    A NUL ends the record, tabs before the key are skipped, the key is the
    first field and the count text the second; further fields are dropped.
    """
    line = line.split(b"\0", 1)[0].lstrip(b"\t")
    if not line:
        return b""
    key, _, rest = line.partition(b"\t")
    count = rest.lstrip(b"\t").partition(b"\t")[0]
    return key + b"\t" + count + b"\n"


def partition_of(key, partitions):
    """The partition of `key`: the same in every process, unlike hash()."""
    return zlib.crc32(key) % partitions


def split_by_key(blocks, partitions):
    """Split blocks of key<TAB>... lines into one byte string per partition.

    A block's lines are joined again before the next block is split, so that
    the lines of no more than one block are objects of their own at a time.
    """
    parts = [[] for _ in range(partitions)]
    for block in blocks:
        lines = [[] for _ in range(partitions)]
        for line in block.split(b"\n")[:-1]:
            lines[partition_of(line.partition(b"\t")[0], partitions)].append(line)
        for part, some in zip(parts, lines):
            if some:
                part.append(b"\n".join(some) + b"\n")
    return tuple(b"".join(part) for part in parts)


def map_task(index, begin, finish, job):
    """Map task `index`: bytes [begin, finish) of INPUT as records, combined and
    partitioned, and last its receipt: (begin, finish, bytes read, size, mtime)."""

    from distributed import get_worker

    def body(here):
        worker = get_worker()

        def tell(read):
            worker.log_event(READ_TOPIC, (job["id"], index, read))

        receipt = {"read": 0}
        with open(job["input"], "rb") as f:
            records = task_records(f, begin, finish, job, receipt, tell)
            if job["combiner"]:
                records = sort_reduce(records, job, here)
            try:
                pieces = split_by_key(records, job["partitions"])
            except RecordFault as e:
                # The line reduce names is one of the sorted records, which
                # the user never sees: find that record's line of INPUT.
                record = sorted_line(task_records(f, begin, finish, job, {}), e.line, job,
                                     here)
                number = input_line(f, begin, finish, record, job)
                where = f" at INPUT line {number}" if number else ""
                key = shown_key(record.partition(b"\t")[0])
                raise TaskError(f"reduce: {e.what}{where} (key {key})") from None
        return pieces + ((begin, finish, receipt["read"], job["size"], job["mtime"]),)

    return run_task(map_name(index, begin, finish), job, body)


def task_records(f, begin, finish, job, receipt, tell=None):
    """The records of bytes [begin, finish) of INPUT, open as `f`; tell(bytes)
    is called with the bytes taken so far, at most every TICK seconds as they
    are taken and once at the end."""
    blocks = read_range(f, begin, finish, job, receipt)
    if tell:
        blocks = told(blocks, tell)
    return record_records(blocks, job["strict"]) if job["records"] else word_records(blocks)


def told(blocks, tell):
    read, last = 0, time.monotonic()
    for block in blocks:
        yield block
        read += len(block)
        if time.monotonic() - last >= TICK:
            tell(read)
            last = time.monotonic()
    tell(read)


def map_name(index, begin, finish):
    return f"map task {index} (bytes {begin}-{finish})"


def partition_task(index, pieces, job):
    """Partition task `index`: the totals of its pieces from every map task."""

    def body(here):
        try:
            return b"".join(sort_reduce(pieces, job, here))
        except RecordFault as e:
            key = shown_key(sorted_line(pieces, e.line, job, here).partition(b"\t")[0])
            raise TaskError(f"reduce: {e.what} (key {key})") from None

    return run_task(f"partition task {index}", job, body)


# -- On the client ------------------------------------------------------------


class Report:
    """The job's standard error: a line for each failure and wait, and on a
    terminal a line of progress, redrawn in place."""

    def __init__(self, stream, quiet):
        self.stream = stream
        self.quiet = quiet
        self.live = not quiet and stream.isatty()
        self.shown = ""

    def line(self, text):
        self._clear()
        self.stream.write(f"wordcount: {text}\n")
        self.stream.flush()

    def wait(self, text):
        if not self.quiet:
            self.line(text)

    def progress(self, text):
        if self.live and text != self.shown:
            self.stream.write(f"\rwordcount: {text}\x1b[K")
            self.stream.flush()
            self.shown = text

    def finish(self):
        """Leave the last progress line on the terminal."""
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
            self.shown = ""

    def _clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.shown = ""


def size_text(n):
    for unit in ("B", "kB", "MB", "GB"):
        if n < 1000:
            break
        n /= 1000
    else:
        unit = "TB"
    return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"


def line_start_after(f, pos):
    """Offset just past the first line feed at or after `pos` (the end if none)."""
    f.seek(pos)
    for block in iter(lambda: f.read(1 << 16), b""):
        lf = block.find(b"\n")
        if lf >= 0:
            return pos + lf + 1
        pos += len(block)
    return pos


def plan_ranges(path, size, maps):
    """Cut INPUT into `maps` ranges [begin, finish) of whole lines.

    Cut m moves forward from m/maps of INPUT to just past the next line feed,
    so that every line belongs to exactly one range. A line longer than a
    range can leave a range empty.
    """
    with open(path, "rb") as f:
        cuts = [0] + [line_start_after(f, size * m // maps) for m in range(1, maps)] + [size]
    return [(cuts[m], min(cuts[m + 1], size)) for m in range(maps)]


# The first SIGINT or SIGTERM, once one has come.
stopped_by = None


def stop_signals():
    """SIGINT (unless the job was started with it ignored) and SIGTERM raise
    Stopped; a second one ends the job at once.

    The handler's exception surfaces wherever the main thread is, and where
    that is a finalizer (a Dask future's, run whenever one is dropped), Python
    prints it to the log and drops it. So the signal is also kept, and
    check_stopped() raises it again where the job waits, and before its output
    goes in place."""

    def stop(signum, frame):
        global stopped_by
        stopped_by = signum
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        raise Stopped(signum)

    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)


def check_stopped():
    if stopped_by is not None:
        raise Stopped(stopped_by)


def ignore_sigint():
    """Run on a local cluster's workers: Ctrl-C, which a terminal sends to every
    process of the job, is for the client alone, which stops the job in order."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # and so for their sort and reduce


class Deadline:
    """--timeout: seconds from now, or None for no limit."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds if seconds else None

    def left(self, most=None):
        """Seconds left, but no more than `most`; None for no limit and no `most`."""
        if self.end is None:
            return most
        left = max(0.0, self.end - time.monotonic())
        return left if most is None else min(most, left)

    def passed(self):
        return self.end is not None and time.monotonic() >= self.end

    def __str__(self):
        return f"{self.seconds:g} s"


def wait_for(attempt, fails, timeout, waiting, gave_up, report):
    """attempt(seconds) again and again until it does not raise `fails`, for
    up to `timeout`: its result. Says `waiting` once the first attempt, of a
    second, has failed, and fails with `gave_up`."""
    deadline = Deadline(timeout)
    said = False
    while True:
        check_stopped()
        try:
            # The first attempt leaves time for the line before the end.
            return attempt(max(deadline.left(5) if said else min(1, timeout / 2 or 1), 0.1))
        except fails:
            if deadline.passed():
                raise Failure(f"{gave_up} within {deadline}") from None
        if not said:
            report.wait(waiting)
            said = True


def connect(address, timeout, report):
    """A client of the scheduler at `address`, waiting for it up to `timeout`."""
    from distributed import Client

    def attempt(seconds):
        try:
            return Client(address, timeout=seconds)
        except OSError:
            raise  # refused, timed out, or not a scheduler that answers: wait
        except Exception as e:
            # Waiting mends none of the others (TLS not set up, a transport
            # Dask lacks), and a Client that failed so, collected while the
            # next one starts, hangs the job for good.
            raise Failure(f"cannot connect to the scheduler at {address}: "
                          f"{type(e).__name__}: {e}") from None

    return wait_for(attempt, OSError, timeout, f"waiting for the scheduler at {address}",
                    f"no scheduler answered at {address}", report)


def wait_for_workers(client, address, timeout, report):
    wait_for(lambda seconds: client.wait_for_workers(1, timeout=seconds), TimeoutError,
             timeout, f"waiting for workers at {address}",
             f"no worker joined the scheduler at {address}", report)


def check_here(job, dask_worker):
    """Run by the client on every worker at the start: check_worker(), which
    then the worker's tasks need not do again."""
    here = WorkerJob.on(dask_worker, job)
    problem = check_worker(job, here)
    here.checked = problem is None
    return problem


def check_workers(client, job):
    """Fail unless every worker passes the start-up check; name the workers
    that do not, with the first one's fault."""
    found = client.run(check_here, job)
    bad = sorted((problem, worker) for worker, problem in found.items() if problem)
    if bad:
        problem = bad[0][0]
        workers = ", ".join(worker for p, worker in bad if p == problem)
        others = len(bad) - len(workers.split(", "))
        more = f" (and {others} more workers with other faults)" if others else ""
        raise Failure(f"worker {workers}: {problem}{more}")


class Tasks:
    """The job's tasks on the cluster: their futures, names and progress."""

    def __init__(self, client, job, ranges):
        partitions = job["partitions"]
        self.client = client
        self.job = job
        self.names = {}
        prefix = f"wordcount-{job['id']}"
        # Piece p of each map task is a future of its own, so partition task p
        # fetches from the map tasks' workers only the data it needs.
        pieces, self.receipts = [], {}
        # What each map task has told it has read, written only by _told,
        # which the client's own thread runs.
        self.reading = [0] * len(ranges)
        client.subscribe_topic(READ_TOPIC, self._told)
        for m, (begin, finish) in enumerate(ranges):
            key = f"{prefix}-map-{m}"
            self.names[key] = name = map_name(m, begin, finish)
            out = client.submit(map_task, m, begin, finish, job, key=key)
            pieces.append([])
            for p in range(partitions):
                self.names[f"{key}-piece-{p}"] = f"{name}, piece {p}"
                pieces[-1].append(client.submit(operator.getitem, out, p, key=f"{key}-piece-{p}"))
            self.names[f"{key}-receipt"] = name
            receipt = client.submit(operator.getitem, out, partitions, key=f"{key}-receipt")
            self.receipts[receipt] = (m, begin, finish)
        self.totals = []
        for p in range(partitions):
            key = f"{prefix}-partition-{p}"
            self.names[key] = f"partition task {p}"
            self.totals.append(client.submit(partition_task, p, [piece[p] for piece in pieces],
                                             job, key=key))

    def watch(self, report, address, timeout):
        """Wait for every task, showing progress; fail at the first task that
        fails, or when a cluster started apart has had no worker for `timeout`
        (a local cluster's workers are restarted by its own processes)."""
        from distributed import wait

        start = time.monotonic()
        pending = set(self.receipts) | set(self.totals)
        total, done = len(pending), 0
        ranges = [finish - begin for _, begin, finish in self.receipts.values()]
        maps_done = set()
        without_workers = None
        while True:
            check_stopped()
            read = sum(size if m in maps_done else min(told, size)
                       for m, (told, size) in enumerate(zip(self.reading, ranges)))
            report.progress(f"{done} of {total} tasks done, {size_text(read)} of "
                            f"{size_text(self.job['size'])} read, "
                            f"{time.monotonic() - start:.1f} s")
            if not pending:
                return
            try:
                finished = wait(list(pending), timeout=TICK, return_when="FIRST_COMPLETED").done
            except TimeoutError:
                finished = ()
            for fut in finished:
                pending.discard(fut)
                if fut.status == "error":
                    raise Failure(self.failure(fut))
                if fut.status != "finished":  # lost with the scheduler, most likely
                    raise RuntimeError(f"{self.names[fut.key]}: {fut.status}")
                if fut in self.receipts:
                    maps_done.add(self.receipts[fut][0])
                done += 1
            if not self.job["check_workers"] or self.client.scheduler_info().get("workers"):
                without_workers = None
            elif without_workers is None:
                report.wait(f"waiting for workers at {address}")
                without_workers = Deadline(timeout)
            elif without_workers.passed():
                raise Failure(f"no worker left at the scheduler at {address} "
                              f"for {without_workers}")

    def check_receipts(self):
        """Fail unless every map task read exactly the bytes planned for it."""
        receipts = self.client.gather(list(self.receipts))
        for fut, receipt in zip(self.receipts, receipts):
            _, begin, finish = self.receipts[fut]
            planned = (begin, finish, finish - begin, self.job["size"], self.job["mtime"])
            if tuple(receipt) != planned:
                raise Failure(f"{self.names[fut.key]}: read {receipt[2]} bytes of INPUT "
                              f"of {receipt[3]} bytes modified {timestamp(receipt[4])}, "
                              f"not {planned[2]} of {planned[3]} modified "
                              f"{timestamp(planned[4])} as planned")

    def failure(self, fut):
        exc = fut.exception()
        if isinstance(exc, TaskError):
            return str(exc)
        name = self.names.get(fut.key, fut.key)
        if type(exc).__name__ == "KilledWorker":
            last = getattr(exc.last_worker, "address", exc.last_worker)
            return (f"{self.names.get(exc.task, exc.task)}: {exc.allowed_failures + 1} "
                    f"workers died while running it, the last {last}")
        return f"{name}: {type(exc).__name__}: {exc}"

    def lines(self):
        """The output lines in key order."""
        lines = []
        for part in self.client.gather(self.totals):
            lines += part.split(b"\n")[:-1]
        # By the key alone: sort put each partition in order of whole lines,
        # which has "a\x01\t1" before "a\t1", as tab is 0x09. That order is
        # nearly this one, and the partitions are runs that the sort merges.
        lines.sort(key=lambda line: line.partition(b"\t")[0])
        return lines

    def _told(self, event):
        job, m, read = event[1]
        if job == self.job["id"]:
            self.reading[m] = max(self.reading[m], read)

    def cancel(self):
        self.client.cancel(list(self.receipts) + self.totals, force=True)
        self.client.unsubscribe_topic(READ_TOPIC)


def run(client, args, job, report, address):
    """Run the job on `client`'s cluster; return the output lines in key order."""
    tasks = None
    try:
        wait_for_workers(client, address, args.timeout, report)
        if job["check_workers"]:
            check_workers(client, job)
        threads = sum(client.nthreads().values())
        job = dict(job, partitions=args.partitions or threads)
        maps = max(2 * threads, -(-job["size"] // MAP_BYTES))
        tasks = Tasks(client, job, plan_ranges(job["input"], job["size"], maps))
        tasks.watch(report, address, args.timeout)
        tasks.check_receipts()
        lines = tasks.lines()
    except Exception as e:
        if client.status != "running":
            raise Failure(f"lost the scheduler at {address}") from None
        if isinstance(e, Failure):
            raise
        raise Failure(f"{type(e).__name__}: {e}") from None
    finally:
        # However the job ends, end what it still runs and remove its
        # temporary files (a second SIGINT or SIGTERM cuts this short).
        if client.status == "running":
            if tasks:
                in_time(tasks.cancel, 10)
            in_time(lambda: client.run(stop_on_worker, job, on_error="ignore"), 10)
    differs = input_differs(os.stat(job["input"]), job)
    if differs:
        raise Failure(f"INPUT {job['input']} changed while the job ran: {differs}")
    return lines


def in_time(call, seconds):
    """call(), its failure ignored, waiting for it no more than `seconds`."""

    def quietly():
        with contextlib.suppress(Exception):
            call()

    thread = threading.Thread(target=quietly, daemon=True)
    thread.start()
    thread.join(seconds)


def write_atomically(path, lines):
    """Write `lines` to `path` through a temporary file beside it, put in
    place unless the job has been stopped."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.")
    try:
        with os.fdopen(fd, "wb") as out:
            for i in range(0, len(lines), 65536):
                out.write(b"".join(line + b"\n" for line in lines[i:i + 65536]))
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp makes it private
        # In place now or never: a stop that has come keeps the output out,
        # and one that comes after finds the job done, as it then says.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        check_stopped()
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def resolve_reduce(name):
    """The absolute path of the reduce program `name`, or None if it is not one."""
    path = shutil.which(name) if os.sep not in name else name
    if path and os.path.isfile(path) and os.access(path, os.X_OK):
        return os.path.abspath(path)
    return None


class Usage(Failure):
    """A wrong command line: exit status 2."""


class Parser(argparse.ArgumentParser):
    """Tells a wrong command line in one line, as every failure is told."""

    def error(self, message):
        self.fail(f"{message} (wordcount.py --help tells more)")

    def fail(self, message):
        sys.stderr.write(f"wordcount: {message}\n")
        sys.exit(2)


def parse_args(argv):
    parser = Parser(
        prog="wordcount.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="""\
Count the words of INPUT on a Dask cluster, with reduce doing every
reduction, and write word<TAB>total lines to OUTPUT in byte order of the
words (LC_ALL=C sort order).

Map tasks each take a range of whole lines of INPUT, emit word<TAB>1
records and total them with `LC_ALL=C sort | reduce` (the combiner). The
shuffle sends each record to one of N partitions by a CRC-32 of its key, and
each partition task totals its records with `LC_ALL=C sort | reduce`. The
totals go to a temporary file beside OUTPUT, renamed to OUTPUT at the end.""",
        epilog="""\
A word is a maximal run of bytes other than space, tab, line feed, CR, VT
and FF; words are bytes, not decoded text. A word holding a NUL byte is a
fault, since reduce reads a NUL as the end of a record.

With --records, INPUT holds key<TAB>count records, read as reduce reads
them (tabs before the key skipped, key = first field, count = second, a
line with no field skipped), and OUTPUT gets the nonzero total of each key.
With --strict as well, every reduce runs with --strict and is given INPUT's
lines as they are, so that a line reduce --strict does not take for a record
(a space for the tab, a count with text after it) stops the job, with the
INPUT line reduce stopped at (in sorted order: not always the first such
line). On words --strict changes nothing, as the job writes the records.
reduce's --check-order is not used: every reduce the job runs reads the output
of the job's own LC_ALL=C sort, which it would always find in order.

Without --scheduler the job starts a local cluster of --workers processes.
With --scheduler it runs on that cluster instead: INPUT must be at the same
path on every worker as here, every worker needs reduce (on its PATH, or at
the --reduce path), and OUTPUT is written here. The job waits up to
--timeout for the scheduler to answer, for a worker to join, and for one to
come back if all leave while it runs, and says so on stderr when it waits.

Before any task runs, each worker runs its reduce on a small probe and
compares the answer with the known one (with --strict, also on a record it
must refuse), and finds INPUT with the size and
modification time it has here; each map task checks them again when it
opens INPUT and after its last read, and proves it read exactly the bytes
planned for it, and the job checks INPUT here once more at the end. Any
difference is a failure: the output is complete or not written at all.

Disk: each task's sort keeps its temporary files in a directory of its own
in --tmpdir (by default the worker's TMPDIR, or /tmp; on a local cluster a
directory of the job's), removed when the task ends. With the combiner, the
map tasks' sorts hold about 1.2 bytes per byte of INPUT they read, and a map
task reads at most 64 MB: up to about 100 MB for each worker thread, and no
more than about 0.7 times INPUT in all (measured with 12 workers: 0.15 GB at
300 MB, 0.65 GB at 1 GB, 1.2 GB at 3 GB). With --no-combiner the partition
tasks' sorts hold every word's record at once: about 1.2 times INPUT in all
(3.6 GB at 3 GB), shared among the workers.

Memory: with the combiner a worker stays under about 90 MB, however large
INPUT is. With --no-combiner every word's record crosses the shuffle, held
by the workers until the partition tasks have taken it: a worker grows to
about 80 MB plus 3 times INPUT divided by the number of workers (0.9 GB
each for 3 GB on 12), and Dask spills what passes its memory limit to the
worker's local directory.

On success OUTPUT is replaced at once by a complete file. On a failure the
job writes one line naming the task and worker where there is one, and
carrying the program's message where there is one, such as
  wordcount: map task 3 (bytes 1000-2000) on worker tcp://node7:40123:
  reduce: count out of range at INPUT line 31 (key 'ant')
(on one line; a fault of reduce's in a partition task names the key alone),
exits 1 and leaves OUTPUT as it was. Counts are totalled in parts, so with
--records a key whose counts leave the 64-bit range part-way can fault even
though its whole total fits. SIGINT (Ctrl-C) or SIGTERM stops the job with
one line, removes its temporary files here and on the workers and leaves
OUTPUT as it was; a second one ends it at once. Once the new OUTPUT is in
place, the job is done and neither stops it. Exit status 2 means a wrong
command line or, without --scheduler, no working reduce program here.

On a terminal, stderr shows the tasks done, the bytes of INPUT the map tasks
have read so far and the time taken while the job runs; --quiet leaves only
failures.""")
    parser.add_argument("input", metavar="INPUT", help="text to count, or records with --records")
    parser.add_argument("output", metavar="OUTPUT", help="file to write the totals to")
    parser.add_argument("--records", action="store_true",
                        help="INPUT is key<TAB>count records: total them per key")
    parser.add_argument("--workers", type=positive, default=4, metavar="N",
                        help="worker processes of the local cluster (default 4; "
                             "ignored with --scheduler)")
    parser.add_argument("--partitions", type=positive, metavar="N",
                        help="partitions of the shuffle (default: one per worker thread)")
    parser.add_argument("--strict", action="store_true",
                        help="run every reduce with --strict: with --records, a line of "
                             "INPUT that is not a record stops the job")
    parser.add_argument("--no-combiner", dest="combiner", action="store_false",
                        help="send map tasks' records to the shuffle without totalling them")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the cluster of this scheduler, e.g. tcp://HOST:8786")
    parser.add_argument("--reduce", default="reduce", metavar="PATH",
                        help="the reduce program (default: reduce on PATH, on each "
                             "worker's PATH with --scheduler)")
    parser.add_argument("--tmpdir", metavar="DIR",
                        help="where the tasks' sorts keep their temporary files, on "
                             "every worker (see Disk below)")
    parser.add_argument("--timeout", type=seconds, default=TIMEOUT, metavar="SECONDS",
                        help=f"wait no longer for the scheduler, and for a worker "
                             f"(default {TIMEOUT}; 0 waits for ever)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress and no lines about waiting")
    parser.add_argument("--log", metavar="FILE",
                        help="append Dask's own logging, warnings and tracebacks to FILE "
                             "(by default they are dropped)")
    args = parser.parse_args(argv)

    if args.scheduler is not None:
        # Looked up on each worker when the job starts.
        if os.sep in args.reduce:
            args.reduce = os.path.abspath(args.reduce)
    else:
        path = resolve_reduce(args.reduce)
        if path is None:
            hint = "" if os.sep in args.reduce else " (put it on PATH or give --reduce PATH)"
            parser.fail(f"reduce program not found or not executable: {args.reduce}{hint}")
        args.reduce = path
        if args.tmpdir and not (os.path.isdir(args.tmpdir) and
                                os.access(args.tmpdir, os.W_OK | os.X_OK)):
            parser.fail(f"cannot write in --tmpdir {args.tmpdir}")
    if args.tmpdir:
        args.tmpdir = os.path.abspath(args.tmpdir)
    problem = unreadable(args.input)
    if problem:
        parser.fail(f"cannot read INPUT {args.input}: {problem}")
    if same_file(args.input, args.output):
        parser.fail(f"OUTPUT {args.output} is INPUT {args.input}, "
                    "which the totals would replace")
    directory = os.path.dirname(os.path.abspath(args.output))
    if not os.access(directory, os.W_OK | os.X_OK):
        parser.fail(f"cannot write OUTPUT in {directory}")
    args.input = os.path.abspath(args.input)
    return args


def unreadable(path):
    """Why INPUT at `path` cannot be read here, as the system says, or None."""
    try:
        # Not blocking: a FIFO would wait here for a writer.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        return e.strerror
    try:
        mode = os.fstat(fd).st_mode
    finally:
        os.close(fd)
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    if not stat.S_ISREG(mode):
        return "not a regular file"  # the job reads it at planned offsets
    return None


def same_file(input_path, output_path):
    """Whether OUTPUT names the file INPUT names, by another path or a link."""
    try:
        return os.path.samefile(input_path, output_path)
    except OSError:  # no OUTPUT yet
        return False


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text}")
    return value


def seconds(text):
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text}")
    return value


def scheduler_address(text):
    """`text` if it is a scheduler address Dask can use; Usage if it is not."""
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import backends, get_backend

    def wrong(why):
        return Usage(f"not a scheduler address: {text!r}: {why}")

    scheme, location = parse_address(text)
    try:
        get_backend(scheme)
    except ValueError:
        raise wrong(f"no such scheme as {scheme}:// (Dask has {', '.join(sorted(backends))})") \
            from None
    if scheme in ("tcp", "tls"):
        try:
            host, port = parse_host_port(location, 8786)
        except ValueError:
            port = location.rpartition("]")[2].rpartition(":")[2]
            if ":" in location and not port.isdigit():
                raise wrong(f"the port, {port!r}, is not a number") from None
            raise wrong("not HOST or HOST:PORT (an IPv6 address in brackets)") from None
        if not host:
            raise wrong("no host")
        if not 0 < port < 65536:
            raise wrong("the port is not from 1 to 65535")
        try:
            parse_host_port(location)
        except ValueError:
            # As Dask's own client and workers refuse it.
            raise wrong(f"no port (a scheduler started without --port listens at "
                        f"{location}:8786)") from None
    return text


def run_job(args, report):
    # From here on Dask's logging, warnings and tracebacks, of this process and
    # of a local cluster's, go to --log; the job's own lines go to `report`.
    log = os.open(args.log or os.devnull, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    os.dup2(log, 2)
    os.close(log)
    stop_signals()
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise Failure("needs Dask: apt-get install python3-distributed, "
                      "and run this with /usr/bin/python3") from None

    st = os.stat(args.input)
    job = {"id": uuid.uuid4().hex[:12], "input": args.input, "size": st.st_size,
           "mtime": st.st_mtime_ns, "records": args.records, "combiner": args.combiner,
           "reduce": args.reduce, "strict": args.strict, "tmpdir": args.tmpdir,
           "check_workers": args.scheduler is not None}
    if args.scheduler is not None:
        address = scheduler_address(args.scheduler)
        with connect(address, args.timeout, report) as client:
            lines = run(client, args, job, report, address)
    else:
        # The cluster's processes and, unless --tmpdir says otherwise, the
        # tasks' temporary files are in a directory that goes with the job.
        with tempfile.TemporaryDirectory(prefix="wordcount-") as scratch:
            job["tmpdir"] = args.tmpdir or scratch
            here = WorkerJob(job)
            problem = check_worker(dict(job, input=None), here)
            if problem:
                raise Usage(problem)
            try:
                with LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1,
                                  # Every server on the loopback, each HTTP server at
                                  # a port of its own (the scheduler's would want 8787).
                                  host="127.0.0.1", dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                  worker_dashboard_address="127.0.0.1:0",
                                  local_directory=scratch) as cluster, \
                        Client(cluster) as client:
                    client.run(ignore_sigint)
                    lines = run(client, args, job, report, cluster.scheduler_address)
            finally:
                here.stop()  # what workers that died left in --tmpdir
    try:
        write_atomically(args.output, lines)
    except OSError as e:
        raise Failure(f"cannot write OUTPUT {args.output}: {e.strerror}") from None
    report.finish()
    return 0


def main(argv):
    args = parse_args(argv)
    report = Report(os.fdopen(os.dup(2), "w", errors="backslashreplace"), args.quiet)
    try:
        return run_job(args, report)
    except Usage as e:
        report.line(str(e))
        return 2
    except Failure as e:
        report.line(str(e))
        return 1
    except Stopped as e:
        report.line(f"stopped by {signal.Signals(e.signum).name}; no output written")
        # Die of the signal, as the shell that started the job expects.
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum
    except Exception as e:  # a fault of this program: still one line
        report.line(f"{type(e).__name__}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
