#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: id_range_test.sh
#
# sandbox/free-id-range.sh, which picks the subordinate ids the project
# advises: the range it prints overlaps no range of either file, takes the
# lowest gap that is wide enough, and is refused where a file cannot be
# read; the advice carries that range and no other.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init id_range
script=$(cd "$(dirname "$0")/.." && pwd)/sandbox/free-id-range.sh

# free_range SUBUID-LINES SUBGID-LINES: the script's answer for those files.
free_range() {
    printf '%s' "$1" >"$test_tmp/subuid"
    printf '%s' "$2" >"$test_tmp/subgid"
    "$script" "$test_tmp/subuid" "$test_tmp/subgid"
}
range_is() { # EXPECTED SUBUID-LINES SUBGID-LINES
    check_equal "$1" "$(free_range "$2" "$3")"
}

# case | expected | /etc/subuid | /etc/subgid
test_case 'empty files: the first range from 100000' range_is 100000-165535 "" ""
test_case "another user's range in subuid only is skipped for both" range_is 165536-231071 \
    $'alice:100000:65536\n' ""
test_case "another user's range in subgid only is skipped for both" range_is 165536-231071 \
    "" $'alice:100000:65536\n'
test_case 'a range that starts inside the default one moves it past its end' range_is 200000-265535 \
    $'alice:150000:50000\n' ""
test_case 'a gap that is wide enough is taken, a narrower one is not' range_is 300000-365535 \
    $'a:100000:65536\nb:165537:100000\nc:365536:65536\nd:431072:10\n' $'e:265537:34463\n'
test_case 'ranges out of order, and lines that are no range' range_is 231072-296607 \
    $'# note\nb:165536:65536\nbroken\na:100000:65536\n' ""
test_case 'ranges below 100000 leave it free' range_is 100000-165535 $'a:10000:5000\n' ""

test_case 'a file that cannot be read is refused, with its name' '
    [ "$(id -u)" -ne 0 ] || test_not_applicable "root reads any file"
    : >"$test_tmp/subgid"
    printf "a:100000:65536\n" >"$test_tmp/subuid"
    chmod 000 "$test_tmp/subuid"
    out=$("$script" "$test_tmp/subuid" "$test_tmp/subgid" 2>&1) && status=0 || status=$?
    check_equal 1 "$status"
    check_match "cannot read $test_tmp/subuid" "$out"
'
test_case 'the advice names the range that the script prints for this machine' '
    range=$("$script")
    advice=$("$script" --advice bob)
    check_equal "Root can add a range that no one holds here: usermod --add-subuids $range --add-subgids $range bob" "$advice"
'

test_done
