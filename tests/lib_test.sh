#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: lib_test.sh
#
# The shell test library itself: each case writes a small test file that
# uses it, runs that in a bash of its own and checks the file's output and
# exit status.
set -u
here=$(cd -P -- "$(dirname -- "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
test_init lib

# Runs a test file made of the library's start, LINES and its end; leaves
# its output in $out and its status in $status.
run_file() { # LINES [ENVIRONMENT...]
    local file=$test_tmp/file.sh
    printf '%s\n' ". '$here/lib.sh'" "test_init fixture" "$1" >"$file"
    shift
    status=0
    out=$(env -u NORVA_STRICT_TESTS -u NORVA_TEST_VERBOSE "$@" bash "$file" 2>&1) || status=$?
}

test_case 'passed and failed cases are counted, a failure shows expected and got' '
    run_file "test_case one \"check_equal a a\"
test_case two \"check_equal left right\"
test_done"
    check_equal 1 "$status"
    check_match "^ok - one$" "$out"
    check_match "^FAIL - two" "$out"
    check_match "expected: .left." "$out"
    check_match "got: .right." "$out"
    check_equal "fixture: 1 passed, 1 failed" "$(tail -n 1 <<<"$out")"
'

test_case 'the first failing command ends its case' '
    run_file "test_case one \"false; echo after\"
test_done"
    check_equal 1 "$status"
    check_no_match after "$out"
'

test_case 'the body gets the extra arguments' '
    run_file "test_case \"row\" \"check_equal \\\"\\\$1-\\\$2\\\" \\\"x y-z\\\"\" \"x y\" z
test_done"
    check_equal 0 "$status"
    check_match "^ok - row$" "$out"
'

test_case 'a body and the commands a check runs see the file'"'"'s own variables' '
    run_file "name=mine; body=mine; log=mine; status=mine; what=mine; out=mine
same() { [ \"\$name\$body\$log\$status\$what\$out\" = mineminemineminemine\$1 ]; }
test_case case \"same mine\"
test_case wait \"wait_for 1 it same mine\"
test_case status \"check_status 0 same mine\"
test_done"
    check_equal "fixture: 3 passed, 0 failed" "$(tail -n 1 <<<"$out")"
'

test_case 'a function can be the body' '
    run_file "body() { check_equal \"\$1\" b; }
test_case fn body b
test_case fn2 body c
test_done"
    check_equal "fixture: 1 passed, 1 failed" "$(tail -n 1 <<<"$out")"
'

test_case 'clean-ups run last first, after a pass, a failure and a skip' '
    log=$test_tmp/order
    : >"$log"
    run_file "test_when_finished \"echo file >>$log\"
test_case pass \"test_when_finished \\\"echo a1 >>$log\\\"; test_when_finished \\\"echo a2 >>$log\\\"\"
test_case fail \"test_when_finished \\\"echo b >>$log\\\"; false\"
test_case skip \"test_when_finished \\\"echo c >>$log\\\"; test_skip why\"
test_done"
    check_equal "a2
a1
b
c
file" "$(cat "$log")"
'

test_case 'a failing clean-up fails its case' '
    run_file "test_case one \"test_when_finished false\"
test_done"
    check_equal 1 "$status"
    check_match "clean-up failed: false" "$out"
'

test_case 'file clean-ups run when the file is ended by a signal' '
    log=$test_tmp/signal
    : >"$log"
    run_file "test_when_finished \"echo cleaned >>$log\"
kill -TERM \$\$
sleep 5
test_done"
    check_equal 1 "$status"
    check_equal cleaned "$(cat "$log")"
'

test_case 'a signal during the file clean-ups does not cut them short' '
    log=$test_tmp/second
    : >"$log"
    run_file "test_when_finished \"echo last >>$log\"
test_when_finished \"kill -TERM \\\$\\\$; sleep 0.2; echo first >>$log\"
kill -TERM \$\$
sleep 5
test_done"
    check_equal 1 "$status"
    check_equal "first
last" "$(cat "$log")"
'

test_case 'a file that stops before test_done fails' '
    run_file "test_case one true
exit 0"
    check_equal 1 "$status"
    check_match "stopped before its end" "$out"
    check_equal "fixture: 1 passed, 1 failed" "$(tail -n 1 <<<"$out")"
'

# shellcheck disable=SC2034 # read in the case below
long_log='test_case long "seq 300; false"
test_done'
test_case 'a long log of a failing case: its end, or all of it under the strict setting' '
    run_file "$long_log"
    check_match "^    1[0-9]{2}$" "$out"
    check_no_match "^    100$" "$out"
    check_match "100 lines before" "$out"
    run_file "$long_log" NORVA_STRICT_TESTS=1
    check_match "^    1$" "$out"
'

test_case 'a failing set-up step ends the file before the cases' '
    run_file "test_setup \"the server\" sh -c \"echo its log; exit 3\"
test_case one true
test_done"
    check_equal 1 "$status"
    check_match "FAIL - set-up: the server .status 3." "$out"
    check_match "its log" "$out"
    check_no_match "^ok - one" "$out"
'

test_case 'a set-up step sets variables for the cases' '
    run_file "step() { shared=value; }
test_setup step step
test_case one \"check_equal value \\\"\\\$shared\\\"\"
test_done"
    check_equal 0 "$status"
'

declare -A files=(
    [skips]='test_case one true
test_case two "test_skip no tool"
test_done'
    [skip_all]='test_case one "test_skip no tool"
test_done'
    [not_applicable]='test_case one true
test_case two "test_not_applicable older release"
test_done'
    [require]='test_require no-such-command-here some-package
test_case one true
test_done'
)
# Name, file, strict or not, expected status, expected line.
skip_cases=(
    "a skip beside a pass|skips|0|0|skip - two: no tool"
    "a skip under the strict setting|skips|1|1|FAIL - two skipped under NORVA_STRICT_TESTS=1: no tool"
    "only skips|skip_all|0|77|fixture: 0 passed, 0 failed, 1 skipped"
    "only skips under the strict setting|skip_all|1|1|fixture: 0 passed, 1 failed"
    "not applicable under the strict setting|not_applicable|1|0|not applicable - two: older release"
    "not applicable counted apart|not_applicable|1|0|fixture: 1 passed, 0 failed, 1 not applicable$"
    "a missing command|require|0|77|fixture: skipped: no-such-command-here is missing"
    "a missing command under the strict setting|require|1|1|skipped under NORVA_STRICT_TESTS=1: no-such-command-here"
)
skip_case() { # NAME FILE STRICT STATUS LINE
    local strict=()
    [ "$3" = 1 ] && strict=(NORVA_STRICT_TESTS=1)
    run_file "${files[$2]}" "${strict[@]}"
    check_equal "$4" "$status"
    check_match "$5" "$out"
}
for row in "${skip_cases[@]}"; do
    IFS='|' read -r name file strict expected line <<<"$row"
    test_case "skips: $name" skip_case "$name" "$file" "$strict" "$expected" "$line"
done

test_case 'check_same_bytes tells a missing last newline' '
    printf "a\nb\n" >"$test_tmp/expected"
    printf "a\nb" >"$test_tmp/got"
    check_fails check_same_bytes "$test_tmp/expected" "$test_tmp/got"
    check_same_bytes "$test_tmp/expected" "$test_tmp/expected"
'

test_case 'a failing byte check in a case shows where the bytes differ' '
    printf "ab\n" >"$test_tmp/one"
    printf "aB\n" >"$test_tmp/two"
    run_file "test_case bytes \"check_same_bytes $test_tmp/one $test_tmp/two\"
test_done"
    check_equal 1 "$status"
    check_match "differ: (byte|char) 2" "$out"
    check_match "^ *> +a +B" "$out"
'

test_case 'check_match and check_no_match' '
    check_match "^b$" "a
b"
    check_fails check_match "^c$" "a
b"
    check_no_match "^c$" "a
b"
    check_fails check_no_match "^b$" "a
b"
'

test_case 'check_status compares the exit status' '
    check_status 3 sh -c "exit 3"
    check_fails check_status 0 sh -c "exit 3"
    check_fails check_fails true
'

test_case 'check_exists and check_missing, links included' '
    ln -s "$test_tmp/nowhere" "$test_tmp/dangling"
    check_exists "$test_tmp/dangling"
    check_fails check_missing "$test_tmp/dangling"
    check_missing "$test_tmp/nowhere"
'

test_case 'wait_for waits for its command and gives up at its bound' '
    marker=$test_tmp/marker
    (sleep 0.3 && touch "$marker") &
    wait_for 10 "the marker" test -e "$marker"
    started=${EPOCHREALTIME/./}
    check_fails wait_for 1 "nothing" false
    elapsed=$(( ${EPOCHREALTIME/./} - started ))
    check_match "^(1|2)[0-9]{6}$" "$elapsed"
'

# A file in namespaces of its own (test_in_own_namespaces) writes into each
# place they give it, starts a process that holds its output open for 20 s
# and says it is ready; with "stay" it then waits to be killed. What it
# wrote and started must be gone when it has ended, by itself or by a
# SIGKILL of the process its caller started, and no mount on a place may
# have changed here (mounts elsewhere are other tests' business).
ns_places=(/tmp /var/tmp /dev/shm /home /run/user /etc)
ns_name=norva-lib-ns-$$
ns_fixture() {
    printf '%s\n' ". '$here/lib.sh'" "test_in_own_namespaces '$here' -- \"\$@\"" \
        'for place in '"${ns_places[*]}"'; do : >"$place/$1" || exit 1; done' \
        'sleep 20 &' 'echo "ready as pid $$"' '[ "$2" != stay ] || sleep 60' >"$test_tmp/ns.sh"
    # Only where the namespaces failed them: the places themselves.
    local place
    for place in "${ns_places[@]}"; do test_when_finished "rm -f '$place/$ns_name'"; done
}
ns_mounts() {
    awk -v places=" ${ns_places[*]} " 'index(places, " " $5 " ")' /proc/self/mountinfo
}
# Runs FILE ARG... with bash as CTest runs a test, checks that its first
# line is LINE, kills it by SIGKILL and reads its output to the end, which
# comes only once every process that holds it has ended; ns_seconds is how
# long that took.
ns_killed() { # LINE FILE ARG...
    local line="" expected=$1 fd pid started
    shift
    exec {fd}< <(exec bash "$@")
    pid=$!
    read -r -t 20 line <&"$fd"
    check_equal "$expected" "$line"
    kill -KILL "$pid"
    started=$SECONDS
    cat <&"$fd"
    exec {fd}<&-
    # shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read it
    ns_seconds=$((SECONDS - started))
}
ns_nothing_left() { # MOUNTS-BEFORE SECONDS-TO-EOF
    local place
    for place in "${ns_places[@]}"; do check_missing "$place/$ns_name"; done
    check_equal "$1" "$(ns_mounts)"
    check_match '^[0-9]$' "$2"
}
test_case --needs root,unshare,setpriv 'a file in its own namespaces leaves no file, mount or process when it ends' '
    ns_fixture
    mounts=$(ns_mounts)
    started=$SECONDS
    out=$(bash "$test_tmp/ns.sh" "$ns_name")
    check_equal "ready as pid 1" "$out"
    ns_nothing_left "$mounts" "$((SECONDS - started))"
'
test_case --needs root,unshare,setpriv 'a file in its own namespaces leaves nothing when killed by SIGKILL' '
    ns_fixture
    mounts=$(ns_mounts)
    ns_killed "ready as pid 1" "$test_tmp/ns.sh" "$ns_name" stay
    ns_nothing_left "$mounts" "$ns_seconds"
'

# A file in its own namespaces takes INT and TERM as outside, where CTest
# starts it: neither ignored, so that a TERM the file sends a process it
# started ends it there too. Each line: where, and the mask of the two that
# the process ignores.
ns_signals() {
    {
        printf '%s\n' ". '$here/lib.sh'" "here='$here'"
        cat <<'EOF'
ignored() { echo "$1 $((0x$(awk '$1 == "SigIgn:" { print $2 }' /proc/self/status) & 0x4002))"; }
test_inside_own_namespaces || ignored outside
test_in_own_namespaces "$here" -- "$@"
ignored inside
EOF
    } >"$test_tmp/signals.sh"
    check_equal $'outside 0\ninside 0' "$(bash "$test_tmp/signals.sh")"
}
test_case --needs root,unshare,setpriv 'a file in its own namespaces ignores neither INT nor TERM' ns_signals

# A file with a /tmp of its own (test_in_own_tmp) reads a folder kept below
# the machine's /tmp at its path, writes into its /tmp, ends a child by TERM
# (which the namespaces must not hand down ignored), starts a process that
# holds its output open for 20 s and waits to be killed: a SIGKILL of the
# process its caller started leaves neither file nor process, and no mount.
own_tmp_fixture() { # KEPT
    printf '%s\n' ". '$here/lib.sh'" "test_in_own_tmp '$1' '$here' -- \"\$@\"" \
        ': >"/tmp/$1" || exit 1' 'sleep 10 &' 'kill -TERM $!; wait $!; ended=$?' \
        'echo "$(cat "$2/note") in $TMPDIR as pid $$, a child ended by TERM: $ended"' 'sleep 20 &' 'sleep 60' \
        >"$test_tmp/own-tmp.sh"
}
test_case --needs root,unshare 'a file with its own /tmp keeps a folder below it, and leaves nothing when killed' '
    kept=$(mktemp -d /tmp/norva-lib-kept-XXXXXX)
    test_when_finished "rm -rf \"$kept\" \"/tmp/$ns_name\""
    echo kept >"$kept/note"
    own_tmp_fixture "$kept"
    mounts=$(ns_mounts)
    ns_killed "kept in /tmp as pid 1, a child ended by TERM: 143" "$test_tmp/own-tmp.sh" "$ns_name" "$kept"
    check_missing "/tmp/$ns_name"
    check_equal "$mounts" "$(ns_mounts)"
    check_match "^[0-9]$" "$ns_seconds"
'

test_done
