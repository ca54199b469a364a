#!/bin/sh
# The ten most frequent words of a short text: split it into words, one per line, sort
# them in byte order, give each a count of 1, total each word, and rank the totals.
# Ties are broken by the word, so that the result is the same everywhere.
cd "$(dirname "$0")" &&
tr -cs 'A-Za-z' '\n' < text.txt | tr 'A-Z' 'a-z' |
    LC_ALL=C sort | sed 's/$/\t1/' | reduce |
    LC_ALL=C sort -k2,2nr -k1,1 | head
