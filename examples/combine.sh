#!/bin/sh
# reduce as its own combiner. Totals are sums, so reducing each sorted shard, then
# merging the shards' totals and reducing again, gives the totals of the whole input.
set -e
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Some records: a word and a count, in no order, then split into three shards.
tr -cs 'A-Za-z' '\n' < text.txt | tr 'A-Z' 'a-z' | grep . |
    awk '{ print $0 "\t" length($0) }' > "$work/records"
split -n l/3 "$work/records" "$work/shard."

for shard in "$work"/shard.*; do
    LC_ALL=C sort "$shard" | reduce > "$shard.totals"
done
LC_ALL=C sort -m "$work"/shard.*.totals | reduce > "$work/combined"
LC_ALL=C sort "$work/records" | reduce > "$work/whole"

if cmp -s "$work/combined" "$work/whole"; then
    echo "combined totals equal the totals of the whole: $(wc -l < "$work/whole") keys"
else
    echo "combined totals differ" >&2
    exit 1
fi
grep -E '^(ledger|ship|the)	' "$work/combined"
