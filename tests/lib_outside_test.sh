#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: lib_outside_test.sh
#
# The shell test library seen from outside. tests/lib_test.sh checks the
# library with the library, so a library that hid failures would pass it:
# this runner does not source it. It writes small test files that use the
# library, runs each in a bash of its own and holds the file's exit status
# and lines to what they must be, each line whole.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/norva-lib-outside-XXXXXX")
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# A command that dies by SIGNAL, leaving no core file behind.
crash() { # SIGNAL
    printf 'sh -c "ulimit -c 0; kill -%s \\$\\$"' "$1"
}

# Runs a file made of the library's start and LINES; it must end with
# STATUS, and print each LINE as one of its lines, each !LINE as none.
expect() { # NAME STATUS LINES [LINE | !LINE]...
    local name=$1 want=$2 status=0 out line wrong=() lines
    printf '%s\n' ". '$here/lib.sh'" "test_init fixture" "$3" >"$work/file.sh"
    shift 3
    out=$(cd "$work" && env -u NORVA_STRICT_TESTS -u NORVA_TEST_VERBOSE \
        bash "$work/file.sh" </dev/null 2>&1) || status=$?
    [ "$status" = "$want" ] || wrong+=("expected status $want, got $status")
    for line in "$@"; do
        if [[ $line == '!'* ]]; then
            if grep -Fxq -e "${line#!}" <<<"$out"; then
                wrong+=("expected no line '${line#!}'")
            fi
        elif ! grep -Fxq -e "$line" <<<"$out"; then
            wrong+=("expected the line '$line'")
        fi
    done
    if [ "${#wrong[@]}" -eq 0 ]; then
        passed=$((passed + 1))
        echo "ok - $name"
        return
    fi
    failed=$((failed + 1))
    echo "FAIL - $name"
    mapfile -t lines <<<"$out"
    printf '    %s\n' "${wrong[@]}" "the file wrote:"
    printf '    | %s\n' "${lines[@]}"
}

# A failed case fails the file, and the closing line counts it.
expect 'a failed case fails the file' 1 '
test_case one false
test_case two true
test_done' \
    'FAIL - one (status 1)' 'ok - two' 'fixture: 1 passed, 1 failed'
expect 'a failed case fails a file that then skips' 1 '
test_case one false
test_skip_all no tool' \
    'fixture: skipped: no tool' 'fixture: 0 passed, 1 failed'
expect 'a failed case fails a file that then is not applicable' 1 '
test_case one false
test_not_applicable older release' \
    'fixture: not applicable here: older release' 'fixture: 0 passed, 1 failed'
expect 'a file that stops before test_done fails' 1 '
test_case one true
exit 0' \
    'FAIL - fixture stopped before its end (status 0)' 'fixture: 1 passed, 1 failed'
expect 'a passing file passes' 0 '
test_case one true
test_done' \
    'ok - one' 'fixture: 1 passed, 0 failed'

# The first failing command ends its case, also where test_case is called
# in a condition; a failed check fails it, whatever follows.
expect 'the first failing command ends its case' 1 '
test_case one "false; echo went on"
test_done' \
    'FAIL - one (status 1)' '!    went on' 'fixture: 0 passed, 1 failed'
expect 'a case called in a condition, where bash ignores set -e, fails' 1 '
cases() { test_case one "false; echo went on"; test_case two true; }
cases || true
if cases; then :; fi
test_done' \
    'FAIL - one (status 1)' 'FAIL - two (status 1)' '!    went on' 'fixture: 0 passed, 4 failed'
for body in 'check_equal a b; check_equal a a' \
    'check_equal a b || true; check_equal a a' \
    '(check_match x y) || true' \
    'if check_missing /; then :; fi' \
    'check_fails true || test_skip why'; do
    expect "a failed check fails its case: $body" 1 "
test_case one '$body'
test_done" \
        '!ok - one' 'fixture: 0 passed, 1 failed'
done
expect 'a case that goes on after a failed check says so' 1 '
test_case one "check_equal a b || true"
test_done' \
    'FAIL - one (status 0 after a failed check)'
# A check run for another check, or polled, leaves the verdict to that one.
expect 'a check that fails for check_fails or check_status, or while polled' 0 '
tries=0
third() { tries=$((tries + 1)); check_equal 3 "$tries"; }
test_case fails "check_fails check_equal a b"
test_case status "check_status 1 check_match x y"
test_case polled "wait_for 5 \"the third try\" third"
test_done' \
    'ok - fails' 'ok - status' 'ok - polled' 'fixture: 3 passed, 0 failed'

# A body reads /dev/null: one that reads its input cannot eat the table.
expect 'a body that reads its input leaves the table alone' 0 '
while read -r row; do
    test_case "$row" "cat >/dev/null"
done <<EOF
a
b
c
EOF
test_done' \
    'ok - a' 'ok - b' 'ok - c' 'fixture: 3 passed, 0 failed'

# A command substitution fails the case as a plain command does.
expect 'a failing command substitution fails the case' 1 '
sub() { x=$(false; echo hi); }
test_case string "x=\$(false; echo hi)"
test_case function sub
test_done' \
    'FAIL - string (status 1)' 'FAIL - function (status 1)' 'fixture: 0 passed, 2 failed'

# A death by signal is no failure that check_fails expects, and matches
# check_status only where that status is asked for.
for signal in SEGV ABRT TERM; do
    expect "check_fails on a death by $signal" 1 "
test_case crash 'check_fails $(crash "$signal")'
test_done" \
        'FAIL - crash (status 1)' "    it died by signal $signal (status $(($(kill -l "$signal") + 128)))" \
        'fixture: 0 passed, 1 failed'
done
# A status of 129 to 192 is taken for a death by signal also where the
# command exits with it itself: nothing tells the two apart.
expect 'check_fails on an exit with status 129' 1 "
test_case hup 'check_fails sh -c \"exit 129\"'
test_done" \
    'FAIL - hup (status 1)' '    it died by signal HUP (status 129)'
# A program that could not be run is no failure that check_fails expects
# either, nor a status other than 126 or 127 for check_status.
printf 'echo not run\n' >"$work/not-executable"
for row in "126|$work/not-executable|not executable" "127|$work/missing|not found"; do
    IFS='|' read -r status program meaning <<<"$row"
    expect "check_fails and check_status on a program $meaning" 1 "
test_case fails 'check_fails $program'
test_case other 'check_status 1 $program'
test_case named 'check_status $status $program'
test_case allowed 'check_fails --allow $status $program'
test_done" \
        'FAIL - fails (status 1)' "    it could not be run: status $status, $meaning" \
        'FAIL - other (status 1)' "    expected status 1, got status $status, $meaning from: $program" \
        'ok - named' 'ok - allowed' 'fixture: 2 passed, 2 failed'
done
expect 'check_fails --allow takes only the statuses it names' 1 "
test_case pipe 'check_fails --allow PIPE,127 $(crash PIPE)'
test_case number 'check_fails --allow 143 $(crash TERM)'
test_case other 'check_fails --allow PIPE $(crash TERM)'
test_case plain 'check_fails --allow PIPE false'
test_case neither 'check_fails --allow NOSUCH false'
test_done" \
    'ok - pipe' 'ok - number' 'FAIL - other (status 1)' '    it died by signal TERM (status 143)' \
    'ok - plain' 'FAIL - neither (status 1)' '    check_fails: NOSUCH is neither a status nor a signal'"'"'s name' \
    'fixture: 3 passed, 2 failed'
expect 'check_fails on a plain failure' 0 "
test_case fails 'check_fails sh -c \"exit 3\"'
test_done" \
    'ok - fails'
expect 'check_status on a death by signal' 1 "
test_case one 'check_status 1 $(crash SEGV)'
test_case number 'check_status 139 $(crash SEGV)'
test_case name 'check_status SEGV $(crash SEGV)'
test_case sig-name 'check_status SIGSEGV $(crash SEGV)'
test_case other 'check_status ABRT $(crash SEGV)'
test_case neither 'check_status NOSUCH true'
test_done" \
    'FAIL - one (status 1)' \
    "    expected status 1, got status 139, died by signal SEGV from: sh -c ulimit -c 0; kill -SEGV \$\$" \
    'ok - number' 'ok - name' 'ok - sig-name' 'FAIL - other (status 1)' \
    "    expected status 134, died by signal ABRT, got status 139, died by signal SEGV from: sh -c ulimit -c 0; kill -SEGV \$\$" \
    'FAIL - neither (status 1)' '    check_status: NOSUCH is neither a status nor a signal'"'"'s name' \
    'fixture: 3 passed, 3 failed'
expect 'check_status SIGSEGV in bash'"'"'s POSIX mode' 0 "
set -o posix
test_case sig-name 'check_status SIGSEGV $(crash SEGV)'
test_done" \
    'ok - sig-name'
expect 'a case that dies by a signal names it' 1 '
test_case dies "kill -TERM \$BASHPID"
test_done' \
    'FAIL - dies (status 143, died by signal TERM)'

# A case's missing prerequisite skips that case alone, with the reason, and
# fails it under the strict setting; one missing by design makes it not
# applicable, never a failure.
needs='
test_prereq absent sh -c "echo first; echo the tool is absent; exit 1"
test_prereq --by-design other-system false
test_case --needs absent skipped false
test_case --needs "" plain true
test_case --needs sh,absent second false
test_case --needs absent,other-system by-design false
test_case --needs no-such-command-here command false
test_case --needs sh present true
test_done'
expect 'a case whose prerequisite is missing is skipped, the others run' 0 "$needs" \
    'skip - skipped: the tool is absent' 'ok - plain' 'skip - second: the tool is absent' \
    'not applicable - by-design: needs other-system, which is missing here' \
    'skip - command: no-such-command-here is missing (Debian: apt-get install no-such-command-here, or run scripts/ensure-deps.sh as root)' \
    'ok - present' 'fixture: 2 passed, 0 failed, 3 skipped, 1 not applicable'
expect 'a missing prerequisite under the strict setting' 1 "export NORVA_STRICT_TESTS=1
$needs" \
    'FAIL - skipped skipped under NORVA_STRICT_TESTS=1: the tool is absent' 'ok - plain' \
    'not applicable - by-design: needs other-system, which is missing here' \
    'fixture: 2 passed, 3 failed, 1 not applicable'
expect 'only cases with missing prerequisites' 77 '
test_case --needs no-such-command-here one true
test_done' \
    'fixture: 0 passed, 0 failed, 1 skipped'
expect 'a prerequisite is checked once, at the first case that needs it' 0 '
test_prereq counted sh -c "echo checked >>checks"
test_case before "test ! -e checks"
test_case --needs counted one true
test_case --needs counted two true
test_case count "check_equal checked \"\$(cat checks)\""
test_done' \
    'fixture: 4 passed, 0 failed'
expect 'a case with a missing prerequisite called in a condition fails' 1 '
test_case --needs no-such-command-here one true || true
test_done' \
    'FAIL - one (status 1)' 'fixture: 0 passed, 1 failed'
if [ "$(id -u)" -eq 0 ]; then
    root_line='ok - root'
else
    root_line="not applicable - root: needs root, and this run is uid $(id -u)'s"
fi
expect 'root is met for root alone, and not applicable otherwise' 0 "export NORVA_STRICT_TESTS=1
test_case --needs root root 'check_equal 0 \"\$(id -u)\"'
test_done" \
    "$root_line"

echo "lib-outside: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
