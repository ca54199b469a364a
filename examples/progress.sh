#!/bin/sh
# Progress on a long run: pv counts the records on their way into reduce and draws its
# bar on standard error, while the totals go to standard output as usual.
command -v pv >/dev/null || { echo "progress.sh: needs pv (apt-get install pv)" >&2; exit 1; }
seq 1 3000000 | awk '{ print "k" int($1 / 100000) "\t" $1 % 3 }' |
    pv -f -l -N records | reduce | tail -n 3
