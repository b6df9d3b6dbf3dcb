#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: scripts
# Usage: kill_check_test.sh   (as root; skips otherwise)
#
# The kill check of CI (.ci/kill_check.sh, sourced for its functions
# alone, and its snapshots, .ci/machine_snapshot.sh) on small stand-in
# tests, each killed by SIGKILL at a moment the case names: one that plants
# a user and subordinate ids, a link, a network namespace, a mount or files,
# one that leaves a process in its cgroup or one outside it in a namespace
# of its own, must fail the check, which names each and removes what it can
# prove the test made; one that leaves nothing, or whose processes the
# kernel ends with it, passes. The file runs in mount, network and pid
# namespaces of its own, with its own empty /tmp, /var/tmp, /dev/shm and
# /run and an overlay over /etc, so that what the stand-ins plant is seen
# nowhere else and goes with the file, however it ends, and no process of
# the machine is in the snapshots. Only the cgroups it makes are the
# machine's: if the file is killed, two empty ones stay below its own.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
if [ "${1:-}" != --private ]; then
    if [ "$(id -u)" -ne 0 ]; then
        test_init kill_check
        test_skip_all "needs root to make namespaces, mounts and cgroups"
    fi
    exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private -- bash "$0" --private
fi
# Read before the tmpfs covers /tmp, where the tree may lie.
# shellcheck source=.ci/kill_check.sh
. "$here/../.ci/kill_check.sh"
for place in /tmp /var/tmp /dev/shm /run; do
    mount -t tmpfs -o mode=1777 norva-kill-check "$place" || exit 1
done
mkdir -p /run/norva-etc/upper /run/norva-etc/work &&
    mount -t overlay -o lowerdir=/etc,upperdir=/run/norva-etc/upper,workdir=/run/norva-etc/work norva-etc /etc || exit 1
ip link set lo up || exit 1
test_init kill_check
set +e

# What kill_begin sets up, without its traps, which are the library's here.
own=$(own_cgroup) || test_skip_all "no cgroup v2 hierarchy here, through which the check runs its tests"
cgroup_root=$(snapshot_cgroup_root)
base=$(mktemp -d "$own/norva-kill-check-test-XXXXXX") || test_fatal "cannot make a cgroup in $own"
{ mkdir "$base/self" && echo "$$" >"$base/self/cgroup.procs"; } || test_fatal "cannot enter a cgroup of the file's own"
# The clean-up's own shell leaves the cgroup too, for it to go.
test_when_finished 'echo "$BASHPID" >"$own/cgroup.procs"; echo "$$" >"$own/cgroup.procs"; end_run "$base" >/dev/null'
work=$test_tmp/work
mkdir "$work"
forebears=""
repeat=""
# shellcheck disable=SC2034 # read by kill_one
declare -A dir_of=() env_of=() command_of=() cleanups_of=() setup=() usual_of=() moment_of=()
# Each moment as the case names it.
NORVA_KILL_AT="stand-in"

# Kills the stand-in SCRIPT after MS milliseconds; leaves the check's
# output in $out and its status in $status.
kill_stand_in() { # MS SCRIPT
    dir_of[stand-in]=$(printf '%q' "$test_tmp")
    env_of[stand-in]=$(printf '%q' "BASE=$base")
    cleanups_of[stand-in]=""
    command_of[stand-in]=$(printf '%q ' bash -c "$2")
    moment_of[stand-in]=$1
    status=0
    out=$(kill_one stand-in 2>&1) || status=$?
    echo "$out"
}
# What the check does not remove, gone before the next row (the overlay
# and the tmpfs mounts are the file's own).
forget_stand_in() {
    [ ! -d "$base/away" ] || end_run "$base/away" >/dev/null
    umount /mnt 2>/dev/null
    umount /run/netns 2>/dev/null
    rm -f /dev/shm/planted
    sed -i "/^planted:/d" /etc/passwd
}
# A row: what the stand-in leaves; its script; when it is killed; the
# status the check ends with; and the lines the check must write, each a
# regular expression, | between them; ~ between the fields.
while IFS='~' read -r what script moment expected lines; do
    [ -n "$what" ] || continue
    test_case "the check on a stand-in that $what" '
        test_when_finished forget_stand_in
        kill_stand_in "$2" "$1"
        check_equal "$3" "$status"
        IFS="|" read -ra wanted <<<"$4"
        for line in "${wanted[@]}"; do
            check_match "$line" "$out"
        done
    ' "$script" "$moment" "$expected" "$lines"
done <<'EOF'
leaves nothing~exec sleep 600~300~0~killed after [0-9]+ ms
ends by itself before its moment~true~1000~0~ended by itself
runs its processes in a pid namespace of its own, which the kernel ends with it~exec unshare --pid --fork --kill-child sleep 600~500~0~killed after
plants a user and subordinate ids~echo 'norva-planted:x:4000123:4000123::/nonexistent:/usr/sbin/nologin' >>/etc/passwd; echo 'norva-planted:4000123:65536' >>/etc/subuid; echo 'planted:x:4000124:4000124::/nonexistent:/usr/sbin/nologin' >>/etc/passwd; exec sleep 600~500~1~^    new: /etc/passwd: norva-planted:x:4000123:|^    new: /etc/subuid: norva-planted:4000123:65536$|^    new: /etc/passwd: planted:x:4000124|^    removed: the user norva-planted|^    stays: new: /etc/passwd: planted:
plants a link and a network namespace~ip link add nvb-planted type bridge; ip netns add nvr-planted; exec sleep 600~500~1~^    new: link: [0-9]+: nvb-planted:|^    new: netns: nvr-planted$|^    new: mount: .* /run/netns/nvr-planted |^    removed: the link nvb-planted$|^    removed: the network namespace nvr-planted$
plants a mount~mount -t tmpfs norva-planted /mnt; exec sleep 600~500~1~^    new: mount: .* /mnt .* tmpfs norva-planted
plants files~: >/tmp/norva-planted; : >/dev/shm/planted; exec sleep 600~500~1~^    new: entry: /tmp/norva-planted$|^    new: entry: /dev/shm/planted$|^    removed: /tmp/norva-planted$|^    stays: new: entry: /dev/shm/planted$
leaves a process in its cgroup~sleep 600 & exec sleep 600~500~1~^    left running in its cgroup: process [0-9]+ .*: sleep 600$
leaves a process outside its cgroup, in a namespace of its own~mkdir "$BASE/away"; (echo "$BASHPID" >"$BASE/away/cgroup.procs"; exec setsid unshare --uts sleep 600) & exec sleep 600~500~1~^    new: process [0-9]+ \(uid 0, cgroup [^)]*/away\): sleep 600$|^    new: namespace uts:\[[0-9]+\], held by process [0-9]+$
EOF
test_done
