#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: ctest_skips_test.sh
#
# scripts/ctest-skips.sh, which make check runs after ctest: from a ctest
# log (fixtures/ctest-log-with-skips) it lists each skipped GoogleTest test,
# shell test file and shell case with its reason, a message of many lines
# joined, and nothing that is no skip: a passing case's name, a case not
# applicable, a line of the log outside any test's output. Without a log,
# or with one without skips, it says nothing.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init ctest_skips
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../scripts/ctest-skips.sh

with_log() { # LOG-FILE
    mkdir -p "$test_tmp/build/Testing/Temporary" &&
        cp "$1" "$test_tmp/build/Testing/Temporary/LastTest.log"
}

test_case 'each skip, with its reason, and nothing else' '
    with_log "$here/fixtures/ctest-log-with-skips"
    check_equal "Skipped, each with its reason (3):
  Fault.NeedsRoot: needs root and a private mount namespace (unshare --mount)
  completion: zsh is missing (Debian: apt-get install zsh)
  install: man -l shows the page: man is missing (Debian: apt-get install man-db)" "$("$script" "$test_tmp/build")"
'
test_case 'a log without skips: nothing said' '
    grep -v -e "Skipped" -e "^skip - " -e ": skipped: " "$here/fixtures/ctest-log-with-skips" >"$test_tmp/no-skips"
    with_log "$test_tmp/no-skips"
    check_equal "" "$("$script" "$test_tmp/build")"
'
test_case 'no log: nothing said' '
    check_equal "" "$("$script" "$test_tmp/no-such-build")"
'

test_done
