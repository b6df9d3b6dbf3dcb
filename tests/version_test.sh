#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: version_test.sh
#
# The version lives in CMakeLists.txt alone (the Makefile reads it from
# there, and so do the Debian package's metadata, through CMake); every
# other place that writes it down must agree: the banner, the man page,
# the RPM recipe, the Debian changelog, NEWS, the README, the pages of docs/,
# CI and the tests. The
# newest entries of the Debian changelog, the RPM recipe's changelog and NEWS
# must also give the same date, which the man page carries too.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init version
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || test_fatal "cannot enter $top"

version=$(sed -n 's/^project(norva VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
test_case 'CMakeLists.txt gives a version' '
    check_match "^[0-9]+(\.[0-9]+)+$" "$version"
'

# The Makefile's VERSION is the output of a command that reads CMakeLists.txt.
makefile_command=$(sed -n 's/^VERSION := \$(shell \(.*\))$/\1/p' Makefile)
test_case 'the Makefile reads its version from CMakeLists.txt' check_match 'CMakeLists\.txt$' "$makefile_command"
test_case "the Makefile's version is CMakeLists.txt's" check_equal "$version" "$(sh -c "$makefile_command")"

# Every "NORVA CLI N", "norva-N", "norva_N", "norva (N)", "norva N", the
# the RPM recipe's "Version: N" and its changelog's "- N-1", wherever they are.
# The project's own text files: no build folder (the Makefile's, or any
# with a CMake cache), no git folder, no tarball.
find_mentions() {
    mentions=$(find . \( -name .git -o -path './build*' -o -type d -exec test -e '{}/CMakeCache.txt' \; \) -prune -o \
        -type f ! -name '*.tar.gz' ! -path ./tests/version_test.sh -print0 |
        xargs -0 grep -InoE -e 'NORVA CLI [0-9][0-9.]*[0-9]' -e 'norva[-_ ]\(?[0-9]+\.[0-9.]*[0-9]')
    mentions+=$'\n'$(grep -noE -e '^Version: +[0-9.]+' -e ' - [0-9.]+-[0-9]+$' packaging/norva.spec |
        sed 's,^,./packaging/norva.spec:,')
}
test_setup "find the places that write the version down" find_mentions
test_case 'at least ten places are found' '
    check_status 0 test "$(grep -c . <<<"$mentions")" -ge 10
'
# FILE:LINE:TEXT, the version being the last number of TEXT (before a
# package release such as -1).
mention_agrees() { # MENTION
    check_equal "$version" "$(sed -E 's/^[^:]*:[0-9]+:.*[^0-9.]([0-9]+\.[0-9.]*[0-9])(-[0-9]+)?$/\1/' <<<"$1")"
}
while IFS= read -r mention; do
    place=${mention#./} text=${mention#*:*:}
    test_case "${place%%:"$text"} writes \"$text\"" mention_agrees "$mention"
done <<<"$mentions"

day() { date -u -d "$1" +%F; }
debian=$(day "$(sed -n '0,/^ -- /s/^ -- .*>  //p' packaging/changelog)")
rpm=$(day "$(sed -n '/^%changelog/,$s/^\* \([A-Za-z]* [A-Za-z]* [0-9]* [0-9]*\) .*/\1/p' packaging/norva.spec | head -1)")
news=$(sed -n "s/^norva $version (\\(.*\\))\$/\\1/p" NEWS)
page=$(sed -n 's/^\.TH NORVA 1 \([0-9-]*\) .*/\1/p' packaging/norva.1)
# case | the Debian changelog's date | the date found
test_case "the RPM recipe's newest changelog entry has the Debian changelog's date" check_equal "$debian" "$rpm"
test_case "NEWS gives this version that date" check_equal "$debian" "$news"
test_case "the man page carries it" check_equal "$debian" "$page"

test_done
