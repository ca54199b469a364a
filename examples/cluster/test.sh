#!/usr/bin/env bash
# Tests of the Dask word count: its totals against reduce on one machine; its
# failures, each told in one line with the output left as it was; how it
# waits, shows progress and stops; on a local cluster and on a scheduler and
# workers started apart. Where a test acts "mid-run", a reduce that holds
# until the test lets it go puts the job where the test wants it.
# Usage: examples/cluster/test.sh PATH-OF-REDUCE
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 PATH-OF-REDUCE" >&2
    exit 2
fi
reduce=$(realpath "$1")
job=$(realpath "$(dirname "$0")")/wordcount.py
python=/usr/bin/python3  # Debian's, which sees Debian's dask
work=$(mktemp -d)
# ended PID [TARGET]: wait for the process PID to end, and give its exit
# status. One still running 60 s on is killed (TARGET, by default PID itself;
# a process group as -PGID) and gets 124, and a line says so: a process that
# hangs fails its test, not the whole run.
ended() {
    local i
    for ((i = 0; i < 600; i++)); do
        kill -0 "$1" 2>/dev/null || {
            wait "$1"
            return
        }
        sleep 0.1
    done
    echo "process $1 still running 60 s on: killed"
    kill -KILL -- "${2:-$1}" 2>/dev/null
    wait "$1" 2>/dev/null
    return 124
}
# end PID: SIGTERM to the process PID, and its end waited for.
end() {
    kill "$1" 2>/dev/null
    ended "$1" 2>/dev/null
}
cluster=()  # the scheduler and the workers started for the real cluster, in that order
stop_cluster() {
    local i
    for ((i = ${#cluster[@]} - 1; i >= 0; i--)); do
        end "${cluster[i]}"
    done
    cluster=()
}
# A reduce that holds (below) in $held: the pid of the one that holds now.
held=$work/held
holding=
# release: let the reduce that holds go on, if it is still there.
release() {
    if [ -n "$holding" ] && kill -0 "$holding" 2>/dev/null; then
        timeout 10 bash -c 'echo >"$1"' _ "$held/go"
    fi
    holding=
}
trap 'release; stop_cluster; rm -rf "$work"' EXIT
export LC_ALL=C  # the one-machine pipelines compare bytes
# Every temporary file of the jobs on a local cluster goes here, to be found
# if it is left behind.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
tab=$'\t'
worker='tcp://127\.0\.0\.1:[0-9]+'  # a worker's address in the job's lines

passed=0 failed=0 skipped=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
skip() { echo "skipped: $1"; skipped=$((skipped + 1)); }

# The job runs in a collating locale, where a sort without LC_ALL=C would
# split runs of equal keys (C.UTF-8 would not show that: it sorts by code
# point). localedef comes with glibc, its sources with Debian's locales package.
mkdir "$work/locale"
if ! localedef -i en_US -f UTF-8 "$work/locale/en_US.UTF-8" 2>"$work/err"; then
    echo "cannot build the en_US.UTF-8 locale (Debian's locales package has its sources):" >&2
    cat "$work/err" >&2
    exit 1
fi
locale=(LOCPATH="$work/locale" LC_ALL=en_US.UTF-8)

# wordcount ARGS...: run the job on a local cluster with the reduce under
# test, its stderr in $work/err. The timeout only stops a job that hangs.
wordcount() {
    timeout 600 env "${locale[@]}" "$python" "$job" --reduce "$reduce" "$@" 2>"$work/err"
}

# fresh [EARLIER]: an empty output directory $work/out, or one holding a copy
# of EARLIER as the output of an earlier run, $work/out/totals.
fresh() {
    rm -rf "$work/out"
    mkdir "$work/out"
    [ -z "${1:-}" ] || cp "$1" "$work/out/totals"
}

# same STATUS NAME EXPECTED ACTUAL: the job exited with STATUS 0, wrote ACTUAL
# equal to EXPECTED, left nothing else beside it and, its stderr not being a
# terminal, wrote nothing there.
same() {
    local dir
    dir=$(dirname "$4")
    if [ "$1" -ne 0 ]; then
        fail "$2: exit status $1: $(head -n 3 "$work/err")"
    elif ! cmp -s "$3" "$4"; then
        fail "$2: output differs from the one-machine totals"
        diff <(head -c 100000 "$3" | cat -A) <(head -c 100000 "$4" | cat -A) | head -n 10
    elif [ "$(ls -A "$dir")" != "$(basename "$4")" ]; then
        fail "$2: other files left beside the output: $(ls -A "$dir" | tr '\n' ' ')"
    elif [ -s "$work/err" ]; then
        fail "$2: stderr is not empty: $(head -n 3 "$work/err")"
    else
        pass "$2"
    fi
}

# lines_match FILE PATTERNS: the lines of FILE are as many as the lines of
# PATTERNS, and each matches its extended regular expression whole.
lines_match() {
    local -a want=() got=()
    local i
    [ -z "$2" ] || mapfile -t want <<<"$2"
    mapfile -t got <"$1"
    [ "${#want[@]}" -eq "${#got[@]}" ] || return 1
    for i in "${!want[@]}"; do
        [[ ${got[i]} =~ ^(${want[i]})$ ]] || return 1
    done
}

# outcome NAME STATUS WANT PATTERNS [EARLIER]: the job exited with status
# WANT, its stderr is the lines PATTERNS, and $work/out holds what fresh left
# there: nothing, or EARLIER's copy unchanged.
outcome() {
    local left
    left=$(ls -A "$work/out")
    if [ "$2" -ne "$3" ]; then
        fail "$1: exit status $2, not $3: $(head -n 3 "$work/err")"
    elif ! lines_match "$work/err" "$4"; then
        fail "$1: stderr is not /$4/ but: $(head -n 5 "$work/err")"
    elif [ "$left" != "${5:+totals}" ]; then
        fail "$1: files left behind: $left"
    elif [ -n "${5:-}" ] && ! cmp -s "$5" "$work/out/totals"; then
        fail "$1: the earlier output changed"
    else
        pass "$1"
    fi
}

# A reduce that holds: its call number $(cat held/at), counted over every
# process from hold_at on, the start-up probes included, takes all of its
# input (so the task that runs it has read its range of INPUT by then), tells
# its pid through the fifo held/ready and waits for a line on held/go before
# it runs reduce on that input. What a test does meanwhile happens while the
# job runs, at the point the test chose, however loaded the machine.
mkdir "$held"
mkfifo "$held/ready" "$held/go"
echo 0 >"$held/at"
cat >"$held/reduce" <<EOF
#!/bin/bash
exec 9>>"$held/lock"
flock 9
n=\$((\$(cat "$held/count") + 1))
echo "\$n" >"$held/count"
exec 9>&-
if [ "\$n" -eq "\$(cat "$held/at")" ]; then
    cat >"$held/input.\$\$"
    exec <"$held/input.\$\$"
    rm "$held/input.\$\$"
    echo "\$\$" >"$held/ready"
    read -r _ <"$held/go"
fi
exec "$reduce"
EOF
chmod +x "$held/reduce"
hold_at() { echo 0 >"$held/count"; echo "$1" >"$held/at"; holding=; }
# wait_for_hold: wait until reduce holds; false if none does within 120 s
# (which only a job that never gets there takes).
wait_for_hold() {
    holding=
    read -r -t 120 holding <>"$held/ready"
    [ -n "$holding" ]
}

# stopped NAME STATUS SIGNAL EARLIER DIR...: the job, stopped by SIGNAL while
# reduce held, died of it with one line, left $work/out as fresh EARLIER made
# it, ended the reduce that held and left every DIR as empty as it was
# before the job ran.
stopped() {
    local name=$1 status=$2 sig=$3 earlier=$4 dir
    shift 4
    outcome "$name: the line, the exit status, the output" "$status" \
        $((128 + $(kill -l "$sig"))) "wordcount: stopped by SIG$sig; no output written" \
        "$earlier"
    if kill -0 "$holding" 2>/dev/null; then
        fail "$name: the reduce that held is still running"
    else
        pass "$name: the tasks' programs ended"
    fi
    holding=
    for dir; do
        if [ -n "$(ls -A "$dir")" ]; then
            fail "$name: left in $dir: $(ls -A "$dir" | tr '\n' ' ')"
            rm -rf "${dir:?}"/*
        else
            pass "$name: nothing left in $(basename "$dir")"
        fi
    done
}

# Text of about 40 MB from a fixed seed: words of letters, of UTF-8 and of
# bytes that are not UTF-8, with control bytes below tab (which a sort of
# whole word<TAB>1 lines puts out of order), case variants, a few words of
# most of a MiB that span read blocks, between runs of every separator. It
# starts with a separator and ends in the middle of a word.
"$python" - "$work/text" <<'EOF'
import random, sys
rng = random.Random(20240611)
letters = b"abcdefghijklmnopqrstuvwxyz"
to_letters = bytes(letters[b % 26] for b in range(256))
others = bytes(b for b in range(1, 256) if b not in b" \t\n\r\v\f")
def word():
    kind = rng.random()
    n = rng.randint(1, 12)
    if kind < 0.75:
        w = bytes(rng.choice(letters) for _ in range(n))
        return w.capitalize() if rng.random() < 0.1 else w
    if kind < 0.85:
        return "".join(rng.choice("aéüßœжд日本語") for _ in range(n)).encode()
    return bytes(rng.choice(others) for _ in range(n))
vocab = list({word() for _ in range(40000)})
weights = [1 / (rank + 1) for rank in range(len(vocab))]
seps = [b" ", b"\n", b"\t", b"\r\n", b"\r", b"\v", b"\f", b" \t ", b"\n\n", b"\f\r\v"]
sep_weights = [60, 12, 5, 5, 3, 3, 3, 3, 3, 3]
out = [b"\n"]
for round in range(40):
    words = rng.choices(vocab, weights, k=100000)
    words += [word() + b"~" + word() for _ in range(2000)]  # mostly seen once
    rng.shuffle(words)
    for w, s in zip(words, rng.choices(seps, sep_weights, k=len(words))):
        out += (w, s)
    if round % 10 == 0:
        out += (b"\n", rng.randbytes(rng.randint(700000, 1000000)).translate(to_letters), b" ")
out[-1] = b"end"
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(out))
EOF

# The same count on one machine: every separator to a line feed, then reduce.
tr -s ' \t\n\r\v\f' '\n' < "$work/text" | grep -av '^$' | sort | sed 's/$/\t1/' |
    "$reduce" > "$work/text.totals"
# That pipeline must count every word Python's bytes.split() (the same six
# separators) finds, or it is no yardstick.
read -r words counted < <("$python" - "$work/text" "$work/text.totals" <<'EOF'
import sys
text, totals = (open(path, "rb").read() for path in sys.argv[1:])
print(len(text.split()), sum(int(line.rsplit(b"\t", 1)[1]) for line in totals.splitlines()))
EOF
)
if [ "$counted" = "$words" ]; then
    pass "the one-machine pipeline counts all $words words"
else
    fail "the one-machine pipeline counts $counted words, not $words"
fi


for mode in "" --no-combiner; do
    fresh
    start=$SECONDS
    wordcount "$work/text" "$work/out/counts" --workers 4 $mode
    same $? "words, 4 workers, ${mode:-with the combiner}" "$work/text.totals" "$work/out/counts"
    echo "    ($((SECONDS - start)) s)"
done

# Records: keys with spaces, CRs and UTF-8, signed counts and counts with
# trailing text, extra fields, runs of tabs, keys whose records cancel out.
"$python" - "$work/records" <<'EOF'
import random, sys
rng = random.Random(7)
keys = [b"ant", b"Ant", b"bee hive", b"caf\xc3\xa9", b"dog\r", b"e", b"\xff\xfe"]
keys += [b"k%d" % i for i in range(300)]
counts = [b"%d", b"+%d", b"%d\r", b"%dab", b"00%d", b" %d"]
lines = []
for _ in range(6000):
    key, n = rng.choice(keys), rng.randint(-1000, 1000)
    sep = rng.choice([b"\t", b"\t\t"])
    extra = rng.choice([b"", b"", b"\tjunk\tmore"])
    lines.append(key + sep + rng.choice(counts) % n + extra)
lines += [b"zero\t5", b"zero\t-5", b"nocount", b"max\t9223372036854775807"]
rng.shuffle(lines)
with open(sys.argv[1], "wb") as f:
    f.write(b"\n".join(lines))  # the last line has no line feed
EOF
sort "$work/records" | "$reduce" > "$work/records.totals"

# The rules a plain sort | reduce cannot check: tabs before the key, NUL, empty
# and tab-only lines, a key without count, and lines longer than the map
# tasks' nominal ranges (67 bytes in 8 tasks), which leave some tasks no line.
printf '%b\n' '\t\tant\t2' 'ant\t\t3\tx' 'bee\0\t9' '' '\t\t' '\0cow\t5' 'cat' \
    'dog\t-4' 'dog\t4' 'ant\r\t1' 'eel\t 7x' > "$work/rules"
printf 'ant\t5\nant\r\t1\neel\t7\n' > "$work/rules.totals"
# A last line without a line feed that holds most of the map tasks' nominal
# cuts, which leaves them nothing to read at the very end.
long=$(printf 'x%.0s' $(seq 300))
printf 'ant\t1\n%s\t5' "$long" > "$work/last"
printf 'ant\t1\n%s\t5\n' "$long" > "$work/last.totals"

# Without the combiner the records reach the partitions as they were read, so
# each key must go to one partition however its lines are written.
for mode in "" --no-combiner; do
    fresh
    wordcount "$work/records" "$work/out/totals" --records --workers 2 --partitions 3 $mode
    same $? "records, compared with sort | reduce, ${mode:-with the combiner}" \
        "$work/records.totals" "$work/out/totals"
    fresh
    wordcount "$work/rules" "$work/out/totals" --records --workers 4 --partitions 2 $mode
    same $? "records: reduce's rules for tabs, NUL and empty lines, ${mode:-with the combiner}" \
        "$work/rules.totals" "$work/out/totals"
    fresh
    wordcount "$work/last" "$work/out/totals" --records --workers 4 $mode
    same $? "records: a long last line without a line feed, ${mode:-with the combiner}" \
        "$work/last.totals" "$work/out/totals"
done

# Records as reduce --strict takes them: keys with spaces, CRs and UTF-8,
# signs, leading zeros, a space before the count, further fields, CR LF, the
# top of the range, empty lines; with --strict the job gives what
# sort | reduce --strict gives, with and without the combiner.
"$python" - "$work/strict" <<'EOF'
import random, sys
rng = random.Random(11)
keys = [b"ant", b"Ant", b"bee hive", b"caf\xc3\xa9", b"dog\r", b"\xff\xfe"]
keys += [b"k%d" % i for i in range(300)]
counts = [b"%d", b"+%d", b"-%d", b"-00%d", b" %d", b" -%d", b"%d\r", b"%d\tjunk"]
lines = [rng.choice(keys) + b"\t" + rng.choice(counts) % rng.randint(0, 1000)
         for _ in range(6000)]
lines += [b"", b"", b"max\t9223372036854775807"]
rng.shuffle(lines)
with open(sys.argv[1], "wb") as f:
    f.write(b"\n".join(lines))  # the last line has no line feed
EOF
sort "$work/strict" | "$reduce" --strict > "$work/strict.totals" ||
    fail "the records for --strict are not all records to reduce --strict"
for mode in "" --no-combiner; do
    fresh
    wordcount "$work/strict" "$work/out/totals" --records --strict --workers 2 $mode
    same $? "records, --strict, compared with sort | reduce --strict, ${mode:-with the combiner}" \
        "$work/strict.totals" "$work/out/totals"
done

# Failures in the tasks: each exits 1 with one line naming the task and its
# worker, and leaves either no output or an earlier output as it was. A
# fault of reduce's names the key and, in a map task, the line of INPUT.
{
    head -n 3000 "$work/records"
    echo "bad${tab}99999999999999999999"
    tail -n +3001 "$work/records"
} > "$work/bad-records"
# Two counts whose total leaves the range, in the first map task's range.
{
    head -n 999 "$work/records"
    echo "big${tab}9223372036854775807"
    echo "big${tab}1"
    tail -n +1000 "$work/records"
} > "$work/over-records"
# A word too long for reduce in the middle of the 40 MB text.
half=$(($(wc -l <"$work/text") / 2))
{
    head -n "$half" "$work/text"
    printf 'one '
    head -c 1100000 /dev/zero | tr '\0' q
    printf ' two\n'
    tail -n +$((half + 1)) "$work/text"
} > "$work/long-word"
# A space for the tab, in the middle of records for --strict.
{
    head -n 3000 "$work/strict"
    echo "ant 2"
    tail -n +3001 "$work/strict"
} > "$work/strict-bad"
printf 'one two\nthree f\0ur five\n' > "$work/nul-text"
printf 'earlier\t1\n' > "$work/earlier"
cat >"$work/killer" <<EOF
#!/bin/bash
# A reduce that kills the worker process that runs it.
if grep -q spawn_main /proc/\$PPID/cmdline; then kill -KILL \$PPID; fi
exec "$reduce"
EOF
chmod +x "$work/killer"
map="wordcount: map task [0-9]+ \(bytes [0-9]+-[0-9]+\) on worker $worker: "
while IFS='|' read -r name input options earlier pattern; do
    fresh "$earlier"
    wordcount "$work/$input" "$work/out/totals" --workers 2 $options
    outcome "$name" $? 1 "$pattern" "$earlier"
done <<EOF
a count out of range, in the combiner|bad-records|--records||${map}reduce: count out of range at INPUT line 3001 \(key 'bad'\)
a count out of range, in a partition|bad-records|--records --no-combiner||wordcount: partition task [0-9]+ on worker $worker: reduce: count out of range \(key 'bad'\)
a count out of range, over an earlier output|bad-records|--records|$work/earlier|${map}reduce: count out of range at INPUT line 3001 \(key 'bad'\)
a total out of range, in the combiner|over-records|--records||${map}reduce: total out of range at INPUT line 1000 \(key 'big'\)
a word too long in the middle of a large INPUT|long-word|||${map}reduce: key longer than 1048576 bytes at INPUT line $((half + 1)) \(key 'q{40}\.\.\.' of 1100000 bytes\)
a space for the tab, with --strict|strict-bad|--records --strict||${map}reduce: malformed record at INPUT line 3001 \(key 'ant 2'\)
a space for the tab, with --strict, in a partition|strict-bad|--records --strict --no-combiner||wordcount: partition task [0-9]+ on worker $worker: reduce: malformed record \(key 'ant 2'\)
a word with a NUL byte|nul-text|||${map}a word holds a NUL byte, which reduce would read as the end of its record
a reduce that kills its worker, each time|last|--reduce $work/killer||wordcount: map task [0-9]+ \(bytes [0-9]+-[0-9]+\): [0-9]+ workers died while running it, the last $worker
EOF

# A wrong command line, or no working reduce here, is told in one line with
# exit status 2, before any cluster starts; a scheduler that no wait would
# reach, in one line with exit status 1, at once.
mkdir "$work/nobin"
touch "$work/nobin/reduce"  # not executable
cat=$(type -P cat)
# A reduce from before --strict, which ignored every option.
printf '#!/bin/sh\nexec "%s"\n' "$reduce" >"$work/lax"
chmod +x "$work/lax"
while IFS='|' read -r name status path options pattern; do
    fresh
    timeout -k 5 60 env PATH="$path" "$python" "$job" "$work/text" "$work/out/counts" \
        $options 2>"$work/err"
    outcome "$name" $? "$status" "wordcount: $pattern"
done <<EOF
no reduce at the --reduce path|2|$PATH|--reduce $work/nobin/missing|reduce program not found or not executable: $work/nobin/missing
a --reduce that is not executable|2|$PATH|--reduce $work/nobin/reduce|reduce program not found or not executable: $work/nobin/reduce
no reduce on PATH|2|$work/nobin||reduce program not found or not executable: reduce \(put it on PATH or give --reduce PATH\)
a program that is not reduce, as --reduce|2|$PATH|--reduce $cat|$cat is not a working reduce: its answer to a probe has .+ as line 1, not 'ant\\\\t2'
a reduce that ignores --strict|2|$PATH|--reduce $work/lax --strict|$work/lax does not check records with --strict: its answer to 'ant\\\\t5x\\\\n' is 'ant\\\\t5\\\\n'
a --tmpdir that is not there|2|$PATH|--reduce $reduce --tmpdir $work/nowhere|cannot write in --tmpdir $work/nowhere
a port that is not a number|2|$PATH|--scheduler 127.0.0.1:8796x|not a scheduler address: '127\.0\.0\.1:8796x': the port, '8796x', is not a number
an IPv6 address without brackets|2|$PATH|--scheduler tcp://::1|not a scheduler address: 'tcp://::1': not HOST or HOST:PORT \(an IPv6 address in brackets\)
a port out of range|2|$PATH|--scheduler tcp://127.0.0.1:65536|not a scheduler address: 'tcp://127\.0\.0\.1:65536': the port is not from 1 to 65535
an address without host|2|$PATH|--scheduler tcp://:8786|not a scheduler address: 'tcp://:8786': no host
an unknown scheme|2|$PATH|--scheduler tpc://127.0.0.1:8786|not a scheduler address: 'tpc://127\.0\.0\.1:8786': no such scheme as tpc:// \(Dask has .*\)
an address without a port|2|$PATH|--scheduler tcp://127.0.0.1|not a scheduler address: 'tcp://127\.0\.0\.1': no port \(a scheduler started without --port listens at 127\.0\.0\.1:8786\)
a host name alone|2|$PATH|--scheduler localhost|not a scheduler address: 'localhost': no port \(a scheduler started without --port listens at localhost:8786\)
TLS with nothing set up for it|1|$PATH|--scheduler tls://127.0.0.1:8786 --timeout 30|cannot connect to the scheduler at tls://127\.0\.0\.1:8786: TypeError: .+
an option it does not have|2|$PATH|--workers 2 --wokers 3|unrecognized arguments: --wokers 3 \(wordcount\.py --help tells more\)
EOF

# An INPUT that cannot be read is told with the system's reason, and an
# OUTPUT that is INPUT, however it is named, is refused: both with exit
# status 2, before any work, the input left as it was.
mkdir "$work/same" "$work/same/sub"
cp "$work/rules" "$work/same/in"
ln -s in "$work/same/link"
ln "$work/same/in" "$work/same/hard"
ln -s loop "$work/same/loop"
mkfifo "$work/same/fifo"
listed=$(ls -A "$work/same")
# refused NAME STATUS PATTERN: outcome, and $work/same as it was.
refused() {
    outcome "$1" "$2" 2 "wordcount: $3"
    cmp -s "$work/rules" "$work/same/in" || fail "$1: INPUT changed"
    [ "$(ls -A "$work/same")" = "$listed" ] || fail "$1: files left beside INPUT"
}
while IFS='|' read -r name input reason; do
    fresh
    (cd "$work/same" && exec timeout -k 5 60 "$python" "$job" --reduce "$reduce" --records \
        "$input" "$work/out/totals") 2>"$work/err"
    refused "INPUT $name" $? "cannot read INPUT $input: $reason"
done <<EOF
that is not there|nosuch|No such file or directory
that is a directory|sub|Is a directory
under a file|in/x|Not a directory
that is a FIFO|fifo|not a regular file
in a loop of symbolic links|loop|Too many levels of symbolic links
EOF
if [ "$(id -u)" -eq 0 ]; then
    skip "INPUT that may not be read: root may read every file"
else
    chmod 0 "$work/same/in"
    fresh
    (cd "$work/same" && exec timeout -k 5 60 "$python" "$job" --reduce "$reduce" --records \
        in "$work/out/totals") 2>"$work/err"
    status=$?
    chmod 644 "$work/same/in"
    refused "INPUT that may not be read" $status "cannot read INPUT in: Permission denied"
fi
while IFS='|' read -r name output; do
    fresh
    (cd "$work/same" && exec timeout -k 5 60 "$python" "$job" --reduce "$reduce" --records \
        in "$output") 2>"$work/err"
    refused "OUTPUT $name" $? "OUTPUT $output is INPUT in, which the totals would replace"
done <<EOF
that is INPUT|in
that is INPUT by another path|sub/../in
that is a symbolic link to INPUT|link
that is a hard link to INPUT|hard
EOF

# INPUT changing while the job runs. With one worker thread the tasks run one
# at a time: reduce's calls are the probe here, the two map tasks' combiners
# (two map tasks for each worker thread), then the partition task's. INPUT
# is cut to half once the task of the call held has read its range: the map
# task that comes next finds it so, or the job at its end.
head -c 2000000 "$work/text" > "$work/text-2m"
while IFS='|' read -r name at pattern; do
    cp "$work/text-2m" "$work/shrinking"
    fresh
    hold_at "$at"
    wordcount "$work/shrinking" "$work/out/totals" --workers 1 --partitions 1 \
        --reduce "$held/reduce" &
    running=$!
    wait_for_hold || fail "$name: reduce's call $at never came"
    truncate -s 1000000 "$work/shrinking"
    release
    wait "$running"
    outcome "$name" $? 1 "$pattern"
done <<EOF
INPUT shrinks between two map tasks|2|${map}INPUT $work/shrinking is not the one planned: 1000000 bytes, not 2000000; modified .+, not .+
INPUT shrinks after the map tasks read it|4|wordcount: INPUT $work/shrinking changed while the job ran: 1000000 bytes, not 2000000; modified .+, not .+
EOF

# on_terminal ARGS...: run ARGS with its stderr on a pseudo-terminal, and
# copy what it writes there to stdout as it comes; ARGS's exit status.
cat >"$work/on-terminal.py" <<'EOF'
import os, pty, subprocess, sys
main, side = pty.openpty()
job = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=side)
os.close(side)
while True:
    try:
        block = os.read(main, 65536)
    except OSError:  # EIO: the job has closed the terminal
        break
    if not block:
        break
    sys.stdout.buffer.write(block)
    sys.stdout.buffer.flush()
sys.exit(job.wait())
EOF
on_terminal() { "$python" "$work/on-terminal.py" "$@"; }
# states: the progress states shown in $work/shown so far, one a line.
states() { tr '\r' '\n' <"$work/shown" | sed 's/\x1b\[K$//' | grep -v '^$'; }
# wait_for_state PATTERN: wait until a state shown matches PATTERN; false if
# none does within 60 s.
wait_for_state() {
    local i
    for ((i = 0; i < 600; i++)); do
        states | grep -Eqx "$1" && return 0
        sleep 0.1
    done
    return 1
}
# last_state_is NAME PATTERN: the last state shown matches PATTERN, on a line
# of its own.
last_state_is() {
    if ! states | tail -n 1 | grep -Eqx "$2"; then
        fail "$1: the last state is $(states | tail -n 1 | cat -A)"
    elif [ "$(tail -c 2 "$work/shown" | od -An -c | tr -d ' ')" != '\r\n' ]; then
        fail "$1: the last state is not left on its own line"
    else
        return 0
    fi
    return 1
}

# While the map tasks read, the progress shows what they have read. With one
# worker thread, the first map task's reduce holds once its task has read
# its range, and no task is done until it goes on.
fresh
hold_at 2  # the probe here, then the first map task's combiner
timeout 600 env "${locale[@]}" "$python" "$work/on-terminal.py" "$python" "$job" \
    --reduce "$held/reduce" --workers 1 --partitions 1 "$work/text-2m" "$work/out/counts" \
    >"$work/shown" 2>"$work/err" &
running=$!
name="on a terminal, while a map task reads"
if ! wait_for_hold; then
    fail "$name: reduce never held"
elif wait_for_state 'wordcount: 0 of 3 tasks done, [0-9.]+ [kM]B of 2\.0 MB read, [0-9.]+ s'; then
    pass "$name: what it has read, before any task is done"
else
    fail "$name: no state shows what it has read: $(states | uniq | head -n 3 | tr '\n' '|')"
fi
release
wait "$running"
status=$?
if [ "$status" -ne 0 ]; then
    fail "$name: exit status $status"
elif last_state_is "$name" 'wordcount: 3 of 3 tasks done, 2\.0 MB of 2\.0 MB read, [0-9.]+ s'; then
    pass "$name: then all of it, every task done"
fi

# SIGTERM to the job, and SIGINT to all of its processes as Ctrl-C on a
# terminal sends it, while a map task's reduce holds: the job dies of the
# signal with one line, ends the tasks' programs and removes its temporary
# files: its local cluster's in TMPDIR, the sorts' in --tmpdir. The job is
# the leader of a process group of its own with SIGINT as by default, as a
# terminal would start it (a script's background job has SIGINT ignored).
for sig in TERM INT; do
    mkdir "$work/tmp-$sig" "$work/sort-$sig"
    fresh "$work/earlier"
    hold_at 2  # the probe here, then the first map task's combiner
    env "${locale[@]}" TMPDIR="$work/tmp-$sig" "$python" -c '
import os, signal, sys
os.setpgid(0, 0)
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$python" "$job" "$work/text" "$work/out/totals" \
        --workers 2 --reduce "$held/reduce" --tmpdir "$work/sort-$sig" 2>"$work/err" &
    running=$!
    if wait_for_hold; then
        [ -n "$(ls -A "$work/sort-$sig")" ] ||
            fail "SIG$sig: no sort directory in --tmpdir while a task runs"
        if [ "$sig" = INT ]; then kill -INT -- -"$running"; else kill -TERM "$running"; fi
    else
        fail "SIG$sig: reduce never held"
    fi
    ended "$running" -"$running"
    stopped "SIG$sig to a job on a local cluster" $? "$sig" "$work/earlier" \
        "$work/tmp-$sig" "$work/sort-$sig"
done

# SIGTERM raised in the job at a chosen point: "finalizer", in one that runs
# just after the job has submitted its tasks, as a Dask future's runs whenever
# the job lets go of one, and where Python drops what a signal's handler
# raises; "replace", just after the job has put its output in place.
cat >"$work/signal-at.py" <<'EOF'
import importlib.util, os, signal, sys

spec = importlib.util.spec_from_file_location("wordcount", sys.argv[2])
wordcount = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wordcount)


class SignalledWhenDropped:
    def __del__(self):
        signal.raise_signal(signal.SIGTERM)


submit = wordcount.Tasks.__init__


def submit_then_signal(self, *args):
    submit(self, *args)
    SignalledWhenDropped()


replace = os.replace


def replace_then_signal(source, target):
    replace(source, target)
    if os.path.basename(target) == "totals":
        signal.raise_signal(signal.SIGTERM)


if __name__ == "__main__":  # not in the cluster's processes, which import this
    os.setpgid(0, 0)  # with them, to be killed together if it hangs
    if sys.argv[1] == "finalizer":
        wordcount.Tasks.__init__ = submit_then_signal
    else:
        os.replace = replace_then_signal
    sys.exit(wordcount.main(sys.argv[3:]))
EOF
# The job stops though a map task's reduce holds, which only a stop it has
# seen ends; the output is in place though SIGTERM came.
fresh "$work/earlier"
hold_at 2  # the probe here, then the first map task's combiner
env "${locale[@]}" "$python" "$work/signal-at.py" finalizer "$job" "$work/text" \
    "$work/out/totals" --workers 2 --reduce "$held/reduce" 2>"$work/err" &
ended $! -$!
outcome "SIGTERM in a finalizer" $? 143 "wordcount: stopped by SIGTERM; no output written" \
    "$work/earlier"
fresh "$work/earlier"
timeout 600 env "${locale[@]}" "$python" "$work/signal-at.py" replace "$job" "$work/text" \
    "$work/out/totals" --workers 2 --reduce "$reduce" 2>"$work/err"
same $? "SIGTERM just after the output is in place" "$work/text.totals" "$work/out/totals"

if [ -n "$(ls -A "$work/tmp")" ]; then
    fail "the jobs on a local cluster left in TMPDIR: $(ls -A "$work/tmp" | tr '\n' ' ')"
else
    pass "the jobs on a local cluster left nothing in TMPDIR"
fi

# A real cluster on this machine's loopback: a scheduler and two workers
# started apart from the job, as on other machines, each in a directory of
# its own, A and B, with only the workers having reduce on their PATH, and
# only the workers' locale reaching the tasks. A path through /proc/self/cwd
# is the same path on every worker but names a file of the worker's own
# directory: INPUT or a reduce that differs on one worker.
mkdir "$work/bin" "$work/cluster" "$work/cluster-tmp" "$work/A"
ln -s "$reduce" "$work/bin/reduce"
ln -s "$work/records" "$work/A/records"
ln -s "$reduce" "$work/A/reduce"
mkdir "$work/A/tmp"
# like_A: B as A is (B itself stays: it is its worker's working directory).
like_A() {
    rm -rf "${work:?}/B"/*
    cp -a "$work/A/." "$work/B"
}
mkdir "$work/B"
like_A
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
address=tcp://127.0.0.1:$port

# on_cluster ARGS...: run the job on that cluster from A, with a PATH that
# has no reduce; its stderr in $work/err.
on_cluster() {
    (cd "$work/A" && exec timeout 600 env PATH="$work/nobin" "$python" "$job" \
        --scheduler "$address" "$@") 2>"$work/err"
}
# start_worker SITE: a worker process started in $work/SITE.
start_worker() {
    mkdir -p "$work/cluster/tmp-$1"
    (cd "$work/$1" && exec env "${locale[@]}" PATH="$work/bin:$PATH" \
        TMPDIR="$work/cluster/tmp-$1" /usr/bin/dask worker \
        "$address" --host 127.0.0.1 --dashboard-address 127.0.0.1:0 --nworkers 1 \
        --nthreads 1 --local-directory "$work/cluster" >"$work/cluster/$1.log" 2>&1) &
    cluster+=($!)
}
# wait_for_line FILE TEXT: wait until FILE has a line with TEXT; false if it
# has none within 120 s.
wait_for_line() {
    local i
    for ((i = 0; i < 1200; i++)); do
        grep -qF "$2" "$1" && return 0
        sleep 0.1
    done
    return 1
}

# A job started before its scheduler waits for it and then for a worker,
# saying so, and goes on when they come. Meanwhile jobs with --timeout 1 give
# up: one with no scheduler, one with a scheduler and no worker.
mkdir "$work/out-first"
(cd "$work/A" && exec timeout 600 env PATH="$work/nobin" "$python" "$job" \
    --scheduler "$address" --timeout 300 "$work/records" "$work/out-first/totals" \
    --records --partitions 3) 2>"$work/err-first" &
first=$!
fresh
on_cluster "$work/records" "$work/out/totals" --records --timeout 1
outcome "no scheduler, --timeout 1" $? 1 "wordcount: waiting for the scheduler at $address
wordcount: no scheduler answered at $address within 1 s"

wait_for_line "$work/err-first" "waiting for the scheduler" ||
    fail "the job started first never said it waits for the scheduler"
/usr/bin/dask scheduler --host 127.0.0.1 --port "$port" --dashboard-address 127.0.0.1:0 \
    --scheduler-file "$work/cluster/scheduler.json" >"$work/cluster/scheduler.log" 2>&1 &
cluster+=($!)
# Listening once it has written the whole of its file.
for _ in $(seq 1200); do
    "$python" -c 'import json, sys; json.load(open(sys.argv[1]))' \
        "$work/cluster/scheduler.json" 2>/dev/null && break
    kill -0 "${cluster[0]}" 2>/dev/null || break
    sleep 0.1
done
fresh
on_cluster "$work/records" "$work/out/totals" --records --timeout 1
outcome "a scheduler without workers, --timeout 1" $? 1 "wordcount: waiting for workers at $address
wordcount: no worker joined the scheduler at $address within 1 s"

wait_for_line "$work/err-first" "waiting for workers" ||
    fail "the job started first never said it waits for workers"
start_worker A
start_worker B
wait "$first"
status=$?
mv "$work/err-first" "$work/err"
if [ "$status" -ne 0 ] || ! cmp -s "$work/records.totals" "$work/out-first/totals"; then
    fail "a job started before its cluster: exit status $status: $(head -n 3 "$work/err")"
elif ! lines_match "$work/err" "wordcount: waiting for the scheduler at $address
wordcount: waiting for workers at $address"; then
    fail "a job started before its cluster: stderr: $(head -n 5 "$work/err")"
else
    pass "a job started before its cluster waits, says so, and counts with the workers' reduce"
fi
"$python" -c 'import sys; from distributed import Client
Client(sys.argv[1], timeout=120).wait_for_workers(2, timeout=120)' "$address" 2>/dev/null ||
    fail "the two workers never both joined"

# What differs on worker B fails the job at its start-up check, naming the
# worker; so does a reduce no worker has.
reduce_at_B=(--reduce /proc/self/cwd/reduce)
while IFS='|' read -r name change options pattern; do
    like_A
    (cd "$work/B" && eval "$change")
    fresh
    on_cluster /proc/self/cwd/records "$work/out/totals" --records $options
    outcome "$name" $? 1 "wordcount: $pattern"
done <<EOF
a shorter INPUT on a worker|rm records; head -c 30000 ../records >records||worker $worker: INPUT /proc/self/cwd/records is not the client's: 30000 bytes, not [0-9]+; modified .+, not .+
INPUT missing on a worker|rm records||worker $worker: cannot read INPUT /proc/self/cwd/records: No such file or directory
INPUT of the same size but another time on a worker|rm records; cp ../records records; touch -d @86400 records||worker $worker: INPUT /proc/self/cwd/records is not the client's: modified 1970-01-0[12] .+, not .+
a program that is not reduce on a worker|rm reduce; ln -s $cat reduce|--reduce /proc/self/cwd/reduce|worker $worker: /proc/self/cwd/reduce is not a working reduce: its answer to a probe has .+ as line 1, not 'ant\\\\t2'
a reduce that ignores --strict on a worker|rm reduce; ln -s $work/lax reduce|--reduce /proc/self/cwd/reduce --strict|worker $worker: /proc/self/cwd/reduce does not check records with --strict: its answer to 'ant\\\\t5x\\\\n' is 'ant\\\\t5\\\\n'
a reduce that fails on a worker|rm reduce; ln -s $(type -P false) reduce|--reduce /proc/self/cwd/reduce|worker $worker: /proc/self/cwd/reduce failed on a probe: reduce exited with status 1
no --tmpdir on a worker|rmdir tmp|--tmpdir /proc/self/cwd/tmp|worker $worker: cannot write in the temporary directory: /proc/self/cwd/tmp/wordcount-.+: No such file or directory
no reduce on any worker|:|--reduce no-such-reduce|worker $worker, $worker: reduce program not found or not executable: no-such-reduce
EOF
like_A

# Progress: on a terminal, the tasks done of all and the bytes read, redrawn
# in place, and the last state left on a line of its own; with --quiet, or on
# a pipe (every run above), nothing.
size=$(wc -c <"$work/records")
for quiet in "" --quiet; do
    fresh
    (cd "$work/A" && exec timeout 600 env PATH="$work/nobin" "$python" "$work/on-terminal.py" \
        "$python" "$job" --scheduler "$address" "$work/records" "$work/out/totals" --records \
        $quiet) >"$work/shown"
    status=$?
    name="on a terminal${quiet:+, with --quiet}"
    if [ "$status" -ne 0 ] || ! cmp -s "$work/records.totals" "$work/out/totals"; then
        fail "$name: exit status $status, or wrong totals"
    elif [ -n "$quiet" ]; then
        if [ -s "$work/shown" ]; then
            fail "$name: it showed $(head -c 300 "$work/shown" | cat -A)"
        else
            pass "$name: nothing shown"
        fi
    elif ! states | head -n 1 |
        grep -Eqx 'wordcount: 0 of [0-9]+ tasks done, .+ of [0-9.]+ kB read, [0-9.]+ s'; then
        fail "$name: the first state is $(states | head -n 1 | cat -A)"
    elif last_state_is "$name" \
        'wordcount: ([0-9]+) of \1 tasks done, ([0-9.]+ kB) of \2 read, [0-9.]+ s'; then
        pass "$name: progress from none to all of the $size bytes, redrawn in place"
    fi
done

left=$(cd "$work/cluster" && ls -d tmp-*/wordcount-* 2>/dev/null)
if [ -n "$left" ]; then
    fail "the jobs on the cluster left on the workers: $left"
else
    pass "the jobs on the cluster left nothing in the workers' TMPDIR"
fi

# SIGTERM to a job on the cluster while a map task's reduce holds on a worker:
# it ends the tasks' programs there and removes their sorts' directories.
fresh "$work/earlier"
hold_at 3  # the probes on the two workers, then a map task's combiner
(cd "$work/A" && exec env PATH="$work/nobin" "$python" "$job" --scheduler "$address" \
    --reduce "$held/reduce" --tmpdir "$work/cluster-tmp" "$work/text" "$work/out/totals") \
    2>"$work/err" &
running=$!
if wait_for_hold; then
    [ -n "$(ls -A "$work/cluster-tmp")" ] ||
        fail "SIGTERM on the cluster: no sort directory in --tmpdir while a task runs"
    kill -TERM "$running"
else
    fail "SIGTERM on the cluster: reduce never held"
fi
ended "$running"
stopped "SIGTERM to a job on a cluster" $? TERM "$work/earlier" "$work/cluster-tmp"

# The workers all gone while a map task's reduce holds: the job says it waits
# for workers and gives up after --timeout. With one worker left, whose
# task holds, no other can take the task up when it goes.
end "${cluster[2]}"
cluster=("${cluster[@]:0:2}")
fresh "$work/earlier"
hold_at 2  # the probe on the one worker, then a map task's combiner
(cd "$work/A" && exec timeout 600 env PATH="$work/nobin" "$python" "$job" \
    --scheduler "$address" --reduce "$held/reduce" --timeout 1 "$work/text" \
    "$work/out/totals") 2>"$work/err" &
running=$!
wait_for_hold || fail "the workers gone: reduce never held"
end "${cluster[1]}"
cluster=("${cluster[0]}")
wait "$running"
outcome "the workers gone while the job runs" $? 1 "wordcount: waiting for workers at $address
wordcount: no worker left at the scheduler at $address for 1 s" "$work/earlier"
release
start_worker A
"$python" -c 'import sys; from distributed import Client
Client(sys.argv[1], timeout=120).wait_for_workers(1, timeout=120)' "$address" 2>/dev/null ||
    fail "a worker started again never joined"

# The scheduler killed while a map task's reduce holds: the job stops at once
# with one line, and leaves the earlier output.
fresh "$work/earlier"
hold_at 2  # the probe on the one worker, then a map task's combiner
(cd "$work/A" && exec timeout 600 env PATH="$work/nobin" "$python" "$job" \
    --scheduler "$address" --reduce "$held/reduce" "$work/text" "$work/out/totals") \
    2>"$work/err" &
running=$!
wait_for_hold || fail "the scheduler killed: reduce never held"
{
    kill -KILL "${cluster[0]}"
    wait "${cluster[0]}"
} 2>/dev/null
wait "$running"
outcome "the scheduler killed while the job runs" $? 1 \
    "wordcount: lost the scheduler at $address" "$work/earlier"
release
stop_cluster

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
