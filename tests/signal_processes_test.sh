#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: podman
# Usage: signal_processes_test.sh SIGNAL-PROCESSES
#
# sandbox/signal-processes.pl, as root or as a plain user: it takes only
# processes of ours whose name is exactly one of podman's, never another
# user's or a name that only holds one; a process number that another
# process takes while the script works on it (before the script holds it,
# or after it held and checked it) never brings the signal to that other
# one; and a process it cannot hold for any reason but its end fails it in
# one line, where one that ended meanwhile is passed over. The number is
# handed out again on purpose (ns_last_pid) in a pid namespace of the case's
# own, a plain user's inside a user namespace of its own, and strace holds
# the script in the window or makes pidfd_open fail. Root's run is in
# namespaces of the file's own (test_in_own_namespaces), so that whatever
# it starts or writes goes with it, however it ends.
set -uo pipefail
here=$(cd -P -- "$(dirname -- "$0")" >/dev/null && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
signal_processes=$(realpath -e -- "$1") || exit 1
if [ "$(id -u)" -eq 0 ]; then
    test_in_own_namespaces "${signal_processes%/*}" -- "$@"
    # The namespaces' own /tmp, rather than a caller's TMPDIR on the disk.
    export TMPDIR=/tmp
fi
test_init signal_processes_test

# Runs COMMAND; its output is in $out (and shown, for a failing case), its
# status in $status.
run() { # COMMAND...
    status=0
    out=$("$@" 2>&1) || status=$?
    printf '%s\n' "$out"
}
# Whether process PID still runs (and is no zombie waiting to be reaped).
alive() { [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ] && [ -e "/proc/$1" ]; }

# --- It takes only processes of ours whose name is exactly one of
# podman's, never another user's or a name that only holds one.
process_taken() { # NAME OWNER TAKEN
    local procs run_folder taken="" as=() pid
    # Where another user can run the program too. The copy takes TERM as
    # its default even where the caller ignores it.
    procs=$(mktemp -d /tmp/norva-procs-XXXXXX)
    chmod 755 "$procs"
    run_folder=$procs/run
    cp "$(command -v sleep)" "$procs/$1"
    [ "$2" = self ] || as=(setpriv --reuid "$2" --regid "$2" --clear-groups)
    ("${as[@]}" env --default-signal=TERM XDG_RUNTIME_DIR="$run_folder" "$procs/$1" 600 >/dev/null 2>&1) &
    pid=$!
    test_when_finished "kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf '$procs'"
    sleep 0.2
    run perl "$signal_processes" TERM "" "$run_folder"
    check_equal 0 "$status"
    [ "$3" = no ] || taken=$pid
    check_equal "$taken" "$out"
    sleep 0.2
    if [ "$3" = no ]; then check_status 0 alive "$pid"; else check_fails alive "$pid"; fi
}
while IFS='|' read -r needs name owner taken; do
    test_case ${needs:+--needs "$needs"} "$name of $owner taken: $taken" process_taken "$name" "$owner" "$taken"
done <<'CASES'
|podman|self|yes
|conmon|self|yes
|podmanx|self|no
|xconmon|self|no
root|podman|65534|no
CASES

# Runs bash -c CODE ARG... as the first process of a pid namespace of its
# own, with a /proc of its own, where it may set the number the next process
# gets; a plain user's inside a user namespace of its own, where it is root.
# Whatever it starts ends with it, and it ends with its caller. unshare of
# util-linux 2.36 and 2.37 hands TERM down ignored, which would keep every
# podman of the case alive whatever the script did, so env undoes that.
in_own_pids() { # CODE ARG...
    local as=()
    [ "$(id -u)" -eq 0 ] || as=(--user --map-root-user)
    setpriv --pdeathsig KILL -- unshare "${as[@]}" --pid --fork --kill-child --mount-proc -- \
        env --default-signal=INT,TERM bash -c "$@"
}
test_prereq own-pids in_own_pids 'echo 1 >/proc/sys/kernel/ns_last_pid'
test_prereq strace-inject strace -f -qq -o /dev/null -e inject=pidfd_open:error=ESRCH true

# In a pid namespace (in_own_pids), in FOLDER, which holds a copy of sleep
# named podman: a podman of the sandbox whose run folder is FOLDER/run, and
# signal-processes.pl TERM for that sandbox, under strace with INJECT, if
# any. With WINDOW "yes", INJECT holds the script in a syscall: once it is
# held there, the podman is killed and reaped, and a podman of another
# sandbox (run folder FOLDER/other) takes its number. Prints "pid PID" (the
# sandbox's podman), "status STATUS" (the script's), and "podman alive" or
# "podman ended" for the podman that has the number at the end; the
# script's output is in FOLDER/out.
number_taken_again() { # SCRIPT FOLDER INJECT WINDOW
    # Whether PID runs podman, the copy of sleep, within 10 s.
    started() { # PID
        local i
        for ((i = 0; i < 200; i++)); do
            [ "$(cat "/proc/$1/comm" 2>/dev/null)" = podman ] && return 0
            sleep 0.05
        done
        return 1
    }
    local script=$1 folder=$2 pid tracer perl="" held="" now status=0 trace=() tries
    # A number that no descriptor or small count shares.
    echo 999 >/proc/sys/kernel/ns_last_pid
    env XDG_RUNTIME_DIR="$folder/run" "$folder/podman" 600 &
    pid=$!
    echo "pid $pid"
    started "$pid" || echo "set-up: the sandbox's podman did not start"
    [ -z "$3" ] || trace=(strace -f -qq -o /dev/null -e inject="$3")
    "${trace[@]}" perl "$script" TERM "" "$folder/run" >"$folder/out" 2>&1 &
    tracer=$!
    if [ "$4" = yes ]; then
        # Held in the injected delay: stopped in a syscall on the podman's
        # number (pidfd_open, or a kill by number) or pidfd_send_signal, the
        # same at the same place twice 0.1 s apart, where any other stop
        # lasts microseconds.
        for ((tries = 0; tries < 100; tries++)); do
            [ -n "$perl" ] || perl=$(awk -v parent="$tracer" '$2 == "(perl)" && $4 == parent { print $1 }' /proc/[0-9]*/stat)
            now=""
            if [ -n "$perl" ] && [ "$(awk '{ print $3 }' "/proc/$perl/stat")" = t ]; then
                now=$(awk -v on="$(printf '0x%x' "$pid")" '$1 == 424 || $2 == on' "/proc/$perl/syscall")
            fi
            [ -n "$now" ] && [ "$now" = "$held" ] && break
            held=$now
            sleep 0.1
        done
        [ "$tries" -lt 100 ] || echo "set-up: the script was never held in its window"
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid
        env XDG_RUNTIME_DIR="$folder/other" "$folder/podman" 600 &
        [ "$!" = "$pid" ] || echo "set-up: the number $pid went to $! instead"
        started "$pid" || echo "set-up: the other podman did not start"
        [ "$(cat "/proc/$perl/syscall")" = "$held" ] || echo "set-up: the window closed before the number was taken again"
    fi
    wait "$tracer" || status=$?
    echo "status $status"
    # A TERM that came has ended it by now.
    sleep 0.2
    # Reaped at once by this shell, or a zombie still.
    now=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
    if [ -n "$now" ] && [ "$now" != Z ]; then echo "podman alive"; else echo "podman ended"; fi
}

# --- What the script signals is the process it checked, and a process it
# cannot hold (but for its end) fails it in one line, before any signal.
# OUTPUT's PID is the sandbox's podman, and EMFILE the system's words.
signal_what_checked() { # INJECT WINDOW STATUS OUTPUT FATE
    local folder=$test_tmp/case facts pid expected words
    mkdir "$folder"
    test_when_finished "rm -rf '$folder'"
    cp "$(command -v sleep)" "$folder/podman"
    run in_own_pids "$(declare -f number_taken_again)"$'\n'"number_taken_again \"\$@\"" \
        bash "$signal_processes" "$folder" "$1" "$2"
    facts=$out
    check_equal 0 "$status"
    check_no_match '^set-up: ' "$facts"
    pid=$(printf '%s\n' "$facts" | awk '$1 == "pid" { print $2 }')
    words=$(perl -MPOSIX -e '$! = POSIX::EMFILE; print "$!"')
    expected=${4//PID/$pid}
    expected=${expected//EMFILE/$words}
    run cat "$folder/out"
    check_equal "$expected" "$out"
    case $3 in
        fails) check_no_match '^status 0$' "$facts" ;;
        *) check_match "^status $3\$" "$facts" ;;
    esac
    check_match "^podman $5\$" "$facts"
}
while IFS='|' read -r name inject window status output fate; do
    test_case --needs setpriv,own-pids,strace-inject "$name" signal_what_checked "$inject" "$window" "$status" "$output" "$fate"
done <<'CASES'
nothing in the way: the podman is signalled||no|0|PID|ended
the number taken by another podman before pidfd_open: that one is left alone|pidfd_open:delay_enter=4000000|yes|0||alive
the number taken by another podman after the check: that one is left alone|kill,tgkill,pidfd_send_signal:delay_enter=4000000|yes|0||alive
pidfd_open fails (EMFILE): one line, a failure, and no signal|pidfd_open:error=EMFILE|no|fails|signal-processes.pl: cannot hold process PID (pidfd_open): EMFILE|alive
pidfd_open finds the process ended (ESRCH): passed over|pidfd_open:error=ESRCH|no|0||alive
CASES
test_done
