#!/usr/bin/python3
"""Count words across a Dask cluster, with reduce doing every reduction.

    wordcount.py INPUT OUTPUT [--records] [--workers N] [--partitions N]
                 [--no-combiner] [--scheduler ADDRESS] [--reduce PATH]

The job is a map-reduce in three steps:

1. Map: INPUT is cut into byte ranges of whole lines, one per map task. Each
   task turns its lines into key<TAB>count records (a word and 1, or with
   --records the key and count of each record), totals them with
   `LC_ALL=C sort | reduce` (the combiner; --no-combiner skips it) and splits
   the result into one piece per partition by a CRC-32 of the key.
2. Shuffle and reduce: partition task P depends on piece P of every map task,
   so the workers hand the pieces to each other; it totals them with
   `LC_ALL=C sort | reduce`.
3. Output: the client merges the partitions' totals into key byte order and
   writes them to a temporary file beside OUTPUT, renamed to OUTPUT at the end.

A failure in any task (of its sort or reduce, or a word holding a NUL) stops
the job with exit status 1 and one line on stderr naming the task; OUTPUT is
then left untouched.
"""

import argparse
import logging
import operator
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import zlib

BLOCK = 1 << 20  # bytes read from INPUT, or from reduce, at a time
MAP_BYTES = 64 << 20  # at most this much of INPUT per map task

# A task's sort or reduce failed; the message says which task and why. A
# built-in class, so that it reaches the client as itself.
TaskError = ChildProcessError


def sort_reduce(chunks, reduce_path, task):
    """Pipe the byte strings in `chunks` through `LC_ALL=C sort | reduce`.

    Yields reduce's output in blocks of whole lines. Raises TaskError, with
    the failing program's own message, if sort or reduce does not exit 0.
    """
    # A worker has its own locale (a local one, the client's), and a
    # collating sort would split runs of equal keys apart.
    env = dict(os.environ, LC_ALL="C")
    procs = []
    try:
        try:
            sort = subprocess.Popen(["sort"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env)
            procs.append(sort)
            red = subprocess.Popen([reduce_path], stdin=sort.stdout, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
            procs.append(red)
        except OSError as e:
            raise TaskError(f"{task}: cannot run {e.filename}: {e.strerror}") from None
        sort.stdout.close()  # reduce holds the read end now

        # sort writes nothing until it has read all of its input, so feeding
        # it completely before reading reduce's output cannot deadlock.
        try:
            for chunk in chunks:
                sort.stdin.write(chunk)
            sort.stdin.close()
        except BrokenPipeError:
            pass  # sort died early; its status and message tell why

        tail = b""
        for block in iter(lambda: red.stdout.read(BLOCK), b""):
            cut = block.rfind(b"\n") + 1
            if cut:
                yield tail + block[:cut]
                tail = block[cut:]
            else:
                tail += block
        if tail:
            yield tail  # reduce ends every line, so this is only on a fault

        # Ask reduce first: when it fails, sort may die of the broken pipe.
        for proc, name in ((red, "reduce"), (sort, "sort")):
            err = proc.stderr.read().decode(errors="replace").strip()
            status = proc.wait()
            if status < 0:
                raise TaskError(f"{task}: {name} killed by {signal.Signals(-status).name}")
            if status > 0:
                why = err.splitlines()[-1] if err else f"{name} exited with status {status}"
                raise TaskError(f"{task}: {why}")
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


def line_start_after(f, pos):
    """Offset just past the first line feed at or after `pos` (the end if none)."""
    f.seek(pos)
    for block in iter(lambda: f.read(BLOCK), b""):
        lf = block.find(b"\n")
        if lf >= 0:
            return pos + lf + 1
        pos += len(block)
    return pos


def line_range(path, index, start, end):
    """The bytes [begin, finish) of INPUT that map task `index` owns.

    Its nominal range [start, end) moves forward to line boundaries: it begins
    after the first line feed at or after `start` (task 0 at 0) and ends after
    the first line feed at or after `end`, so that every line belongs to
    exactly one task. A line longer than a range can leave a task none.
    """
    with open(path, "rb") as f:
        begin = 0 if index == 0 else line_start_after(f, start)
        return begin, line_start_after(f, end)


def read_range(path, begin, finish):
    """Yield [begin, finish) of the file at `path` in blocks."""
    with open(path, "rb") as f:
        f.seek(begin)
        left = finish - begin
        while left > 0:
            block = f.read(min(BLOCK, left))
            if not block:
                break  # INPUT shrank while the job ran
            left -= len(block)
            yield block


def word_records(blocks, task):
    """key<TAB>1 records, one per word, from blocks of text."""
    carry = b""
    for block in blocks:
        if b"\0" in block:
            # reduce reads a NUL as the end of its record, so such a word
            # would lose its count without a trace.
            raise TaskError(f"{task}: a word holds a NUL byte, "
                            "which reduce would read as the end of its record")
        text = carry + block
        words = text.split()  # splits exactly at space, tab, LF, CR, VT and FF
        # A word at the very end of the block may go on in the next one.
        carry = words.pop() if words and not text[-1:].isspace() else b""
        if words:
            yield b"\t1\n".join(words) + b"\t1\n"
    if carry:
        yield carry + b"\t1\n"


def record_records(blocks):
    """key<TAB>count records, read as reduce reads them, from blocks of lines."""
    carry = b""
    for block in blocks:
        text = carry + block
        cut = text.rfind(b"\n") + 1
        carry = text[cut:]
        yield b"".join(map(normal_record, text[:cut].split(b"\n")[:-1]))
    if carry:
        yield normal_record(carry)  # a last line without a line feed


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
    """Split blocks of key<TAB>... lines into one byte string per partition."""
    parts = [[] for _ in range(partitions)]
    for block in blocks:
        for line in block.split(b"\n")[:-1]:
            parts[partition_of(line.partition(b"\t")[0], partitions)].append(line)
    return tuple(b"\n".join(part) + b"\n" if part else b"" for part in parts)


def map_task(index, path, start, end, job):
    """Map task `index`: its lines of INPUT as records, combined and partitioned."""
    begin, finish = line_range(path, index, start, end)
    task = f"map task {index} (bytes {begin}-{finish})"
    blocks = read_range(path, begin, finish)
    if job["records"]:
        records = record_records(blocks)
    else:
        records = word_records(blocks, task)
    if job["combiner"]:
        records = sort_reduce(records, job["reduce"], task)
    return split_by_key(records, job["partitions"])


def partition_task(index, pieces, reduce_path):
    """Partition task `index`: the totals of its pieces from every map task."""
    return b"".join(sort_reduce(pieces, reduce_path, f"partition task {index}"))


def run(client, args):
    """Run the job on `client`'s cluster; return the output lines in key order."""
    client.wait_for_workers(1, timeout=120)
    if args.scheduler:
        found = client.run(resolve_reduce, args.reduce)
        missing = sorted(worker for worker, path in found.items() if path is None)
        if missing:
            raise SystemExit(f"wordcount: reduce program not found or not executable "
                             f"on worker {', '.join(missing)}: {args.reduce}")
    threads = sum(client.nthreads().values())
    partitions = args.partitions or threads
    size = os.path.getsize(args.input)
    maps = max(2 * threads, -(-size // MAP_BYTES))
    job = {"records": args.records, "combiner": args.combiner,
           "partitions": partitions, "reduce": args.reduce}

    # Piece p of each map task is a future of its own, so partition task p
    # fetches from the map tasks' workers only the data it needs.
    pieces = []
    for m in range(maps):
        out = client.submit(map_task, m, args.input, size * m // maps,
                            size * (m + 1) // maps, job, pure=False)
        pieces.append([client.submit(operator.getitem, out, p, pure=False)
                       for p in range(partitions)])
    totals = [client.submit(partition_task, p, [piece[p] for piece in pieces],
                            args.reduce, pure=False)
              for p in range(partitions)]

    lines = []
    for part in client.gather(totals):
        lines += part.split(b"\n")[:-1]
    # By the key alone: sort put each partition in order of whole lines, which
    # has "a\x01\t1" before "a\t1", as tab is 0x09. That order is nearly this
    # one, and the partitions are runs that the sort merges.
    lines.sort(key=lambda line: line.partition(b"\t")[0])
    return lines


def write_atomically(path, lines):
    """Write `lines` to `path` through a temporary file beside it."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.")
    try:
        with os.fdopen(fd, "wb") as out:
            for i in range(0, len(lines), 65536):
                out.write(b"".join(line + b"\n" for line in lines[i:i + 65536]))
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp makes it private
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


def parse_args(argv):
    parser = argparse.ArgumentParser(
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

Without --scheduler the job starts a local cluster of --workers processes.
With --scheduler it runs on that cluster instead: INPUT must be at the same
path on every worker as here, every worker needs reduce (on its PATH, or at
the --reduce path), and OUTPUT is written here.

On success OUTPUT is replaced at once by a complete file. If sort or reduce
fails in any task, the job writes one line naming the task and carrying
the program's message, such as
  wordcount: map task 3 (bytes 1000-2000): reduce: line 12: count out of range
(the line number counts lines of that task's sorted records), exits 1 and
leaves OUTPUT as it was. Counts are totalled in parts, so with --records a
key whose counts leave the 64-bit range part-way can fault even though its
whole total fits. Exit status 2 means a wrong command line or, without
--scheduler, no reduce program.""")
    parser.add_argument("input", metavar="INPUT", help="text to count, or records with --records")
    parser.add_argument("output", metavar="OUTPUT", help="file to write the totals to")
    parser.add_argument("--records", action="store_true",
                        help="INPUT is key<TAB>count records: total them per key")
    parser.add_argument("--workers", type=positive, default=4, metavar="N",
                        help="worker processes of the local cluster (default 4; "
                             "ignored with --scheduler)")
    parser.add_argument("--partitions", type=positive, metavar="N",
                        help="partitions of the shuffle (default: one per worker thread)")
    parser.add_argument("--no-combiner", dest="combiner", action="store_false",
                        help="send map tasks' records to the shuffle without totalling them")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run on the cluster of this scheduler, e.g. tcp://HOST:8786")
    parser.add_argument("--reduce", default="reduce", metavar="PATH",
                        help="the reduce program (default: reduce on PATH, on each "
                             "worker's PATH with --scheduler)")
    args = parser.parse_args(argv)

    if args.scheduler:
        # Looked up on each worker when the job starts.
        if os.sep in args.reduce:
            args.reduce = os.path.abspath(args.reduce)
    else:
        path = resolve_reduce(args.reduce)
        if path is None:
            hint = "" if os.sep in args.reduce else " (put it on PATH or give --reduce PATH)"
            parser.error(f"reduce program not found or not executable: {args.reduce}{hint}")
        args.reduce = path
    if not os.path.isfile(args.input) or not os.access(args.input, os.R_OK):
        parser.error(f"cannot read INPUT: {args.input}")
    directory = os.path.dirname(os.path.abspath(args.output))
    if not os.access(directory, os.W_OK | os.X_OK):
        parser.error(f"cannot write OUTPUT in {directory}")
    args.input = os.path.abspath(args.input)
    return args


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text}")
    return value


def main(argv):
    args = parse_args(argv)
    # Imported here so that --help and a wrong command line answer at once.
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        sys.exit("wordcount: needs Dask: apt-get install python3-distributed, "
                 "and run this with /usr/bin/python3")

    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    try:
        if args.scheduler:
            with Client(args.scheduler) as client:
                lines = run(client, args)
        else:
            # The workers' scratch space goes with the job.
            with tempfile.TemporaryDirectory(prefix="wordcount-") as scratch, \
                    LocalCluster(n_workers=args.workers, processes=True, threads_per_worker=1,
                                 silence_logs=logging.CRITICAL,
                                 # Every server on the loopback, each HTTP server at a
                                 # port of its own (the scheduler's would want 8787).
                                 host="127.0.0.1", dashboard_address=None,
                                 scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                 worker_dashboard_address="127.0.0.1:0",
                                 local_directory=scratch) as cluster, \
                    Client(cluster) as client:
                lines = run(client, args)
        write_atomically(args.output, lines)
    except TaskError as e:
        print(f"wordcount: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # INPUT unreadable on a worker, a worker lost, ...
        print(f"wordcount: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
