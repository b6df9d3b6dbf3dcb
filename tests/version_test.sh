#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: version_test.sh
#
# The version lives in CMakeLists.txt alone (the Makefile reads it from
# there); every other place that writes it down must agree: the banner, the
# man page, norva.spec, the Debian changelog, NEWS, the README and the tests.
# The newest entries of the Debian changelog, norva.spec's changelog and NEWS
# must also give the same date, which the man page carries too.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tests/checks.sh"
cd "$top" || exit 1

version=$(sed -n 's/^project(norva VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
check "CMakeLists.txt gives a version" test -n "$version"
# The Makefile's VERSION is the output of a command that reads CMakeLists.txt.
# shellcheck disable=SC2016 # the pattern matches a literal $(shell
makefile_command=$(sed -n 's/^VERSION := \$(shell \(.*\))$/\1/p' Makefile)
check "the Makefile reads its version from CMakeLists.txt" grep -q 'CMakeLists.txt$' <<<"$makefile_command"
expect_equal "the Makefile's version" "$version" "$(sh -c "$makefile_command")"

# Every "NORVA CLI N", "norva-N", "norva_N", "norva (N)", "norva N", the
# norva.spec's "Version: N" and its changelog's "- N-1", wherever they are.
# The project's own text files: no build folder (the Makefile's, or any
# with a CMake cache), no git folder, no tarball.
mentions=$(find . \( -name .git -o -path './build*' -o -type d -exec test -e '{}/CMakeCache.txt' \; \) -prune -o \
    -type f ! -name '*.tar.gz' ! -path ./tests/version_test.sh -print0 |
    xargs -0 grep -InoE -e 'NORVA CLI [0-9][0-9.]*[0-9]' -e 'norva[-_ ]\(?[0-9]+\.[0-9.]*[0-9]')
mentions+=$'\n'$(grep -noE -e '^Version: +[0-9.]+' -e ' - [0-9.]+-[0-9]+$' packaging/norva.spec | sed 's,^,./packaging/norva.spec:,')
check "the places are found" test "$(grep -c . <<<"$mentions")" -ge 10
while IFS= read -r mention; do
    found=$(sed -E 's/^[^:]*:[0-9]+:.*[^0-9.]([0-9]+\.[0-9.]*[0-9])(-[0-9]+)?$/\1/' <<<"$mention")
    expect_equal "${mention%%:*}: ${mention#*:}" "$version" "$found"
done <<<"$mentions"

day() { date -u -d "$1" +%F; }
debian=$(day "$(sed -n '0,/^ -- /s/^ -- .*>  //p' packaging/changelog)")
rpm=$(day "$(sed -n '/^%changelog/,$s/^\* \([A-Za-z]* [A-Za-z]* [0-9]* [0-9]*\) .*/\1/p' packaging/norva.spec | head -1)")
news=$(sed -n "s/^norva $version (\\(.*\\))\$/\\1/p" NEWS)
page=$(sed -n 's/^\.TH NORVA 1 \([0-9-]*\) .*/\1/p' packaging/norva.1)
expect_equal "norva.spec's newest changelog entry has the Debian changelog's date" "$debian" "$rpm"
expect_equal "NEWS gives this version that date" "$debian" "$news"
expect_equal "the man page carries it" "$debian" "$page"

finish version
