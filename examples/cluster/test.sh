#!/usr/bin/env bash
# Tests of the Dask word count: its totals against reduce on one machine, and
# its failures, on a local cluster and on a scheduler and worker started apart.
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
cluster=()  # the scheduler and the worker started for the real cluster, in that order
stop_cluster() {
    local i
    for ((i = ${#cluster[@]} - 1; i >= 0; i--)); do
        kill "${cluster[i]}" 2>/dev/null
        wait "${cluster[i]}" 2>/dev/null
    done
    cluster=()
}
trap 'stop_cluster; rm -rf "$work"' EXIT
export LC_ALL=C  # the one-machine pipelines compare bytes
tab=$'\t'

passed=0 failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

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

# same STATUS NAME EXPECTED ACTUAL: the job exited with STATUS 0, wrote ACTUAL
# equal to EXPECTED and left nothing else beside it.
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
    else
        pass "$2"
    fi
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
    mkdir "$work/out$mode"
    start=$SECONDS
    wordcount "$work/text" "$work/out$mode/counts" --workers 4 $mode
    same $? "words, 4 workers, ${mode:-with the combiner}" \
        "$work/text.totals" "$work/out$mode/counts"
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

# Without the combiner the records reach the partitions as they were read, so
# each key must go to one partition however its lines are written.
for mode in "" --no-combiner; do
    mkdir "$work/out-records$mode" "$work/out-rules$mode"
    wordcount "$work/records" "$work/out-records$mode/totals" --records --workers 2 \
        --partitions 3 $mode
    same $? "records, compared with sort | reduce, ${mode:-with the combiner}" \
        "$work/records.totals" "$work/out-records$mode/totals"
    wordcount "$work/rules" "$work/out-rules$mode/totals" --records --workers 4 \
        --partitions 2 $mode
    same $? "records: reduce's rules for tabs, NUL and empty lines, ${mode:-with the combiner}" \
        "$work/rules.totals" "$work/out-rules$mode/totals"
done

# Failures: each must exit 1 with a line on stderr naming the task, and leave
# no temporary file and either no output or an earlier output as it was.
{
    head -n 3000 "$work/records"
    echo "bad${tab}99999999999999999999"
    tail -n +3001 "$work/records"
} > "$work/bad-records"
printf 'one two\nthree f\0ur five\n' > "$work/nul-text"
printf 'earlier\t1\n' > "$work/earlier"
map='wordcount: map task [0-9]+ \(bytes [0-9]+-[0-9]+\): '
while IFS='|' read -r name input options before pattern; do
    mkdir "$work/out-fail"
    [ -z "$before" ] || cp "$work/$before" "$work/out-fail/totals"
    wordcount "$work/$input" "$work/out-fail/totals" --workers 2 $options
    status=$?
    left=$(ls -A "$work/out-fail")
    if [ "$status" -ne 1 ]; then
        fail "$name: exit status $status, not 1"
    elif [ "$(grep -Ecx "$pattern" "$work/err")" -ne 1 ]; then
        fail "$name: stderr has no line /$pattern/: $(head -n 3 "$work/err")"
    elif [ "$left" != "${before:+totals}" ]; then
        fail "$name: files left behind: $left"
    elif [ -n "$before" ] && ! cmp -s "$work/$before" "$work/out-fail/totals"; then
        fail "$name: the earlier output changed"
    else
        pass "$name"
    fi
    rm -rf "$work/out-fail"
done <<EOF
a count out of range, in the combiner|bad-records|--records||${map}reduce: line [0-9]+: count out of range
a count out of range, in a partition|bad-records|--records --no-combiner||wordcount: partition task [0-9]+: reduce: line [0-9]+: count out of range
a count out of range, over an earlier output|bad-records|--records|earlier|${map}reduce: line [0-9]+: count out of range
a word with a NUL byte|nul-text|||${map}a word holds a NUL byte, which reduce would read as the end of its record
EOF

# A reduce that is not there stops the job before any cluster starts.
mkdir "$work/nobin" "$work/out-nobin"
touch "$work/nobin/reduce"  # not executable
while IFS='|' read -r name path options; do
    env PATH="$path" "$python" "$job" "$work/text" "$work/out-nobin/counts" $options \
        2>"$work/err"
    status=$?
    if [ "$status" -ne 2 ] || ! grep -q "reduce program not found or not executable" \
        "$work/err"; then
        fail "$name: exit status $status, stderr: $(tail -n 1 "$work/err")"
    elif [ -n "$(ls -A "$work/out-nobin")" ]; then
        fail "$name: files left behind: $(ls -A "$work/out-nobin")"
    else
        pass "$name"
    fi
done <<EOF
no reduce at the --reduce path|$PATH|--reduce $work/nobin/missing
a --reduce that is not executable|$PATH|--reduce $work/nobin/reduce
no reduce on PATH|$work/nobin|
EOF

# A real cluster on this machine's loopback: a scheduler and a worker started
# apart from the job, as on other machines. Only the worker has reduce, on its
# PATH, and only the worker's locale reaches the tasks.
mkdir "$work/bin" "$work/cluster" "$work/out-cluster"
ln -s "$reduce" "$work/bin/reduce"
/usr/bin/dask scheduler --host 127.0.0.1 --port 0 --dashboard-address 127.0.0.1:0 \
    --scheduler-file "$work/cluster/scheduler.json" >"$work/cluster/scheduler.log" 2>&1 &
cluster+=($!)
env "${locale[@]}" PATH="$work/bin:$PATH" /usr/bin/dask worker --host 127.0.0.1 \
    --dashboard-address 127.0.0.1:0 --nworkers 2 --nthreads 1 \
    --local-directory "$work/cluster" --scheduler-file "$work/cluster/scheduler.json" \
    >"$work/cluster/worker.log" 2>&1 &
cluster+=($!)
# The scheduler's address, once it has written the whole of its file. The
# bound only stops a scheduler that never starts; the job waits for a worker.
address=
for _ in $(seq 600); do
    address=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' \
        "$work/cluster/scheduler.json" 2>/dev/null) && break
    kill -0 "${cluster[0]}" 2>/dev/null || break
    sleep 0.1
done
# on_cluster ARGS...: run the job on that cluster from a PATH with no reduce.
on_cluster() {
    timeout 600 env PATH="$work/nobin" "$python" "$job" --scheduler "$address" "$@" \
        2>"$work/err"
}
worker='tcp://127\.0\.0\.1:[0-9]+'
if [ -z "$address" ]; then
    fail "a real cluster: no scheduler: $(tail -n 3 "$work/cluster/scheduler.log")"
else
    on_cluster "$work/records" "$work/out-cluster/totals" --records --partitions 3
    same $? "records on a real cluster, with the workers' reduce" \
        "$work/records.totals" "$work/out-cluster/totals"
    rm -f "$work/out-cluster/totals"

    on_cluster "$work/records" "$work/out-cluster/totals" --records --reduce no-such-reduce
    status=$?
    pattern="wordcount: reduce program not found or not executable on worker $worker(, $worker)*: no-such-reduce"
    if [ "$status" -ne 1 ] || [ "$(grep -Ecx "$pattern" "$work/err")" -ne 1 ]; then
        fail "a real cluster without reduce: exit status $status, stderr: $(head -n 3 "$work/err")"
    elif [ -n "$(ls -A "$work/out-cluster")" ]; then
        fail "a real cluster without reduce: files left behind: $(ls -A "$work/out-cluster")"
    else
        pass "a real cluster without reduce"
    fi
fi
stop_cluster

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
