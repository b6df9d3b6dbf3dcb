#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: ctest-skips.sh BUILD-DIR
#
# Lists what the last ctest run in BUILD-DIR skipped, each with its reason,
# from the tests' output that ctest keeps in Testing/Temporary/LastTest.log:
# a GoogleTest test's "Skipped" message, a shell test's skipped file or case
# (tests/lib.sh's "NAME: skipped: REASON" and "skip - CASE: REASON"). ctest
# itself names a skipped test only, and its reason only with -V. Prints
# nothing when nothing was skipped.
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0

# Only lines of a test's output count, between its "Output:" rule and
# "<end of output>", so that the log's own lines never read as a skip.
skips=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[^:]*: /, "", name); next }
    /^Output:$/ { output = 1; gtest = ""; next }
    /^<end of output>$/ { output = 0; next }
    !output { next }
    /^[^ ]*:[0-9]+: Skipped$/ { gtest = "-"; next }
    gtest != "" && /^\[  SKIPPED \] / { print name ": " (gtest == "-" ? "skipped" : gtest); gtest = ""; next }
    gtest != "" { gtest = (gtest == "-" ? "" : gtest " ") $0; next }
    /^skip - / { print name ": " substr($0, 8); next }
    /^[^ ]+: skipped: / { sub(/^[^ ]+: skipped: /, ""); print name ": " $0 }
' "$log")
[ -n "$skips" ] || exit 0
mapfile -t lines <<<"$skips"
echo "Skipped, each with its reason (${#lines[@]}):"
printf '  %s\n' "${lines[@]}"
