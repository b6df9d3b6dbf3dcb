#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: scripts
# Usage: cleanup_test.sh   (as root; skips otherwise)
#
# The clean-ups of the release test (tests/release_test.sh) and of CI
# (.ci/run, whose runs' functions are .ci/cgroup_runs.sh) on folders, mounts
# and cgroups of this test's own, without a Debian root or a CI run: both
# files are sourced for their functions alone. The file runs in private
# mount and pid namespaces of its own, with its own empty /tmp, so that its
# folders and bind mounts are seen nowhere else and go with it, and its
# processes with its first one, however it ends; and in cgroups of its own
# that a keeper apart from it removes once it has ended, also when it was
# killed. The processes it starts run in cgroups below those, that the case
# which starts them makes and ends again, whether it passes or fails.
#
# The root's folder below folders whose names hold what mountinfo escapes
# (a space, tab, newline, backslash, and a backslash before "040"): a bind
# mount inside goes before the folder does, and where it cannot be undone
# the folder stays, said in one line. Ending the root's processes and a CI
# run's reaches what left the run's process tree and what it started
# meanwhile, and never a process outside whose number the script recorded;
# what starts once the ending has begun does not run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/release_test.sh
. "$here/release_test.sh"
# shellcheck source=.ci/cgroup_runs.sh
. "$here/../.ci/cgroup_runs.sh"
set +e
if [ "$(id -u)" -ne 0 ]; then
    test_init cleanup
    test_skip_all "needs root to mount and to make cgroups"
fi

# The file's cgroups, one below this process's own in each hierarchy, made
# as release_test.sh makes a root's, by a keeper apart from the file: it
# writes "ok" (or why there are none) and each cgroup, each ended by a NUL,
# then an empty one; once its input ends, when the file has ended in
# whatever way, it ends what still runs in them and removes them with all
# below. The kernel removes no cgroup by itself, and a SIGKILL leaves the
# file nothing to do it with. Its own folder is in a /tmp of its own.
if [ "${1:-}" = --keeper ]; then
    trap '' INT TERM HUP PIPE
    mount -t tmpfs -o mode=1777 norva-test /tmp || exit 1
    cgroup_dirs=() root_cgroup='' entry_pid='' base=/tmp
    scratch=$(mktemp -d /tmp/norva-cleanup-test-XXXXXX) || exit 1
    if make_cgroups >"$scratch/why"; then
        printf '%s\0' ok "${cgroup_dirs[@]}" ''
    else
        printf '%s\0' "$(cat "$scratch/why")" ''
    fi
    while read -r _; do :; done
    remove_root >&2
    exit 0
fi
# The file itself runs in those cgroups, so that every cgroup it makes is
# below them, and in mount and pid namespaces of its own, with an empty
# /tmp, so that its mounts, folders and processes go with it.
if [ "${1:-}" != --private ]; then
    coproc keeper { exec unshare --mount --propagation private -- bash "$0" --keeper; }
    # shellcheck disable=SC2154 # set by coproc, and unset once the keeper ends
    keeper_pid=$keeper_PID to_keeper=${keeper[1]} from_keeper=${keeper[0]}
    records=()
    while IFS= read -r -d '' record <&"$from_keeper" && [ -n "$record" ]; do records+=("$record"); done
    # Born in them, so that no moment of the file runs outside; this shell
    # goes back, so that the keeper's ending reaches the file alone.
    status=0
    for dir in "${records[@]:1}"; do
        echo "$$" >"$dir/cgroup.procs" || { echo "cleanup: cannot enter the file's cgroup $dir"; exit 1; }
    done
    # With INT and TERM as outside (see test_in_own_namespaces): the runs
    # the cases end by TERM must not ignore it.
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        env --default-signal=INT,TERM bash "$0" --private "${records[0]:-no keeper of its cgroups}" {to_keeper}>&- {from_keeper}>&- &
    entry=$!
    for dir in "${records[@]:1}"; do
        echo "$$" >"${dir%/*}/cgroup.procs" || { echo "cleanup: cannot leave the file's cgroup $dir"; status=1; }
    done
    wait "$entry" || status=$?
    exec {to_keeper}>&-
    wait "$keeper_pid"
    exit "$status"
fi
# What the file reads from its tree is read by now (bash reads the file
# itself through the descriptor it holds): a tree below /tmp, as dist-test
# unpacks one, is hidden from here on.
mount -t tmpfs -o mode=1777 norva-test /tmp || { echo "cleanup: no empty /tmp of the file's own"; exit 1; }
export TMPDIR=/tmp
test_init cleanup
[ "$2" = ok ] || test_skip_all "$2"

tmp=$(cd "$test_tmp" && pwd -P)
own=$(own_cgroup) || test_fatal "no cgroup v2 cgroup of the file's own, though its keeper made one"
test_cgroup=$(mktemp -d "$own/norva-cleanup-test-XXXXXX") || test_fatal "cannot make a cgroup in $own"
test_when_finished 'end_run "$test_cgroup"'

# A process outside the run under test, in a cgroup of its own, a session
# and process group leader whose number a script might hold: prints its
# number and its cgroup.
start_outsider() {
    local cgroup pid
    cgroup=$(mktemp -d "$test_cgroup/outsider-XXXXXX") || return 1
    pid=$( (echo "$BASHPID" >"$cgroup/cgroup.procs" && exec setsid sleep 600) >/dev/null 2>&1 & echo $!)
    wait_for 20 "the outsider in its cgroup" grep -qx "$pid" "$cgroup/cgroup.procs" || return 1
    echo "$pid $cgroup"
}
# What a run under test does: a process that ignores TERM, started apart
# from the run's process tree (its parent has gone); READY once it is
# there; then until TERM, more such processes one after another.
# shellcheck disable=SC2016,SC2034 # expanded by the run's own shell; the cases' bodies use it
run_script='trap "exit 0" TERM
( (trap "" TERM; exec sleep 600) >/dev/null 2>&1 & )
: >"$1"
while :; do (trap "" TERM; exec sleep 600) >/dev/null 2>&1 & sleep 0.1; done'

# A folder made as release_test.sh makes the root's, below a folder NAME, as
# base and scratch; in the root's /proc, a bind mount of a folder of this
# test, which holds the file kept.
root_folder_below() { # NAME
    cgroup_dirs=() root_cgroup='' entry_pid=''
    base=$tmp/$1
    mkdir -p "$base"
    scratch=$(mktemp -d "$base/norva-release-test-XXXXXX")
    kept=$(mktemp -d "$tmp/kept-XXXXXX")
    echo kept >"$kept/file"
    mkdir -p "$scratch/root/proc"
    mount --bind "$kept" "$scratch/root/proc"
    test_when_finished 'command umount -l "$scratch/root/proc" 2>/dev/null || true'
}
names=('a b' $'a\tb' $'a\nb' 'a\b' 'a\040b')

root_folder_goes() { # NAME
    root_folder_below "$1"
    remove_root
    check_missing "$scratch"
    check_equal kept "$(cat "$kept/file")"
}
root_folder_stays_while_mounted() { # NAME
    local status=0
    root_folder_below "$1"
    # An unmount that fails, as one can, for the mount it cannot undo.
    umount() { return 32; }
    remove_root >"$tmp/said" || status=$?
    check_equal 1 "$status"
    check_equal 1 "$(wc -l <"$tmp/said")"
    check_match "stays" "$(cat "$tmp/said")"
    check_equal kept "$(cat "$scratch/root/proc/file")"
    check_equal kept "$(cat "$kept/file")"
}
for name in "${names[@]}"; do
    shown=$(printf '%q' "$name")
    test_case "the root's folder below $shown goes, and not through a bind mount inside it" root_folder_goes "$name"
    test_case "the root's folder below $shown stays, said in one line, while a mount inside it cannot be undone" \
        root_folder_stays_while_mounted "$name"
done

# The root's own cgroups, as release_test.sh makes them.
root_cgroups() {
    cgroup_dirs=() root_cgroup='' entry_pid=''
    base=$tmp
    scratch=$(mktemp -d "$base/norva-release-test-XXXXXX")
    test_when_finished 'remove_root >/dev/null'
    make_cgroups
}
test_case "ending the root's processes reaches what left the entry's tree and what it started since, not the process holding the entry's old number" '
    root_cgroups
    read -r outsider outsider_cgroup < <(start_outsider)
    test_when_finished '"'"'end_run "$outsider_cgroup" >/dev/null'"'"'
    contained "$tmp/entry.log" bash -c "$run_script" run "$tmp/ready" &
    wait_for 20 "the entry to start its processes" test -e "$tmp/ready"
    # The entry has gone and its number is another'"'"'s now.
    entry_pid=$outsider
    remove_root
    check_equal "" "$(leftovers)"
    check_equal "$outsider" "$(cat "$outsider_cgroup/cgroup.procs")"
'
test_case "an entry started once the root's ending has begun does not run" '
    status=0
    root_cgroups
    end_processes
    contained "$tmp/entry.log" touch "$tmp/entry-ran" || status=$?
    check_equal 1 "$status"
    check_missing "$tmp/entry-ran"
'

# CI's state, as .ci/run has it while its runs go.
ci_runs() {
    # shellcheck disable=SC2034 # written by start
    declare -gA name_of=() started_at=() running=()
    logs=$(mktemp -d "$tmp/logs-XXXXXX")
    make_ci_cgroup
    # Whatever the case leaves, through the cgroup of them all.
    test_when_finished 'end_run "$ci_cgroup" >/dev/null'
}
test_case "ending CI's runs reaches what left a run's tree and what it started since, not the process holding a finished run's number" '
    ci_runs
    start going bash -c "$run_script" run "$logs/ready"
    start finished true
    pid=$!
    wait "$pid"
    wait_for 20 "the run to start its processes" test -e "$logs/ready"
    # The finished run was reaped; its number is another'"'"'s now.
    read -r outsider outsider_cgroup < <(start_outsider)
    test_when_finished '"'"'end_run "$outsider_cgroup" >/dev/null'"'"'
    unset "running[$pid]"
    running[$outsider]=1
    name_of[$outsider]=finished
    end_runs >"$tmp/ending.log" 2>&1 || true
    cat "$tmp/ending.log"
    check_missing "$ci_cgroup"
    check_match "left by its run: process [0-9]+: sleep 600" "$(cat "$tmp/ending.log")"
    check_equal "$outsider" "$(cat "$outsider_cgroup/cgroup.procs")"
'
test_case "a CI run started once the ending has begun does not run" '
    ci_runs
    : >"$logs/.ending"
    start late touch "$tmp/run-ran"
    wait "$!" || true
    check_missing "$tmp/run-ran"
'
test_done
