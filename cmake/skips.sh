#!/bin/sh
# skips.sh BUILD: after ctest's summary, which names the tests that did not run, why each
# one skipped. One line a reason, after the numbers of the tests that gave it, as the
# summary numbers them:
#
#   Why the tests that did not run were skipped:
#           105: no libjemalloc.so.2 for this architecture (Debian: libjemalloc2)
#           92-93, 109-126: the kernel takes no seccomp filter here (...)
#
# Run by ctest once the tests have run (CTestCustom.cmake), while it still writes the run's
# log as LastTest.log.tmp: LastTest.log is then the log of the run before, so without the
# former it says nothing. It always exits 0, as ctest fails a run whose post-test command
# fails, and the reasons are for reading, never part of a verdict.
log=$1/Testing/Temporary/LastTest.log.tmp
[ -r "$log" ] || exit 0
# A test's part of the log starts with "N/TOTAL Testing: NAME"; GoogleTest writes a skip as
# "FILE:LINE: Skipped", the reason on the lines after it, then "[  SKIPPED ] NAME".
awk '
/^[0-9]+\/[0-9]+ Testing: / { test = $1 + 0; reason = ""; taking = 0; next }
/: Skipped$/ { taking = 1; next }
taking && /^\[  SKIPPED \] / {
    taking = 0
    why[test] = reason
    if (test > last) last = test
    next
}
taking { reason = reason (reason == "" ? "" : " ") $0 }
END {
    # The reasons in the order of their first test, numbers ascending, runs of consecutive
    # numbers as FIRST-LAST.
    for (t = 1; t <= last; t++) {
        if (!(t in why)) continue
        r = why[t]
        if (!(r in numbers)) { order[reasons++] = r; numbers[r] = t }
        else if (end[r] == t - 1) { sub(/-[0-9]+$/, "", numbers[r]); numbers[r] = numbers[r] "-" t }
        else numbers[r] = numbers[r] ", " t
        end[r] = t
    }
    if (reasons) print "Why the tests that did not run were skipped:"
    for (i = 0; i < reasons; i++) print "\t" numbers[order[i]] ": " order[i]
}' "$log" || true
