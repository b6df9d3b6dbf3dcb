#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: machine_writes_test.sh BUILD-DIR   (as root; make machine-writes-test)
#
# The sandbox's podman writes nothing of the machine's: root's `make demo`
# and root's podman tests (ctest -L podman in BUILD-DIR), each run by
# tests/overlay_check.sh with overlays over /etc, /var and /run, must leave
# their upper layers empty; and a throwaway plain user's `make demo`, in a
# clone of its own, with overlays over its home, its runtime folder (both in
# a folder of this test's) and /dev/shm, likewise. The tree and BUILD-DIR
# are bound back over themselves, wherever they lie, as what is written
# there is the demo's and the tests' own.
#
# The file runs in mount and pid namespaces of its own with a /tmp of its
# own (test_in_own_tmp), TMPDIR too: the sandboxes' storage and run folders,
# the layers, the plain user's home and clone, every mount and every
# process go with it, also when it is killed. BUILD-DIR is an overlay there
# whose upper layer lies in that /tmp, so that the sandbox the demo and the
# tests make in it, whose storage is in that /tmp, goes too, and BUILD-DIR
# stays as it was. The plain user lives in an /etc of this test's, in a
# mount namespace that goes with it, so nothing of it is left on the
# machine.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "machine_writes_test: run this as root"; exit 77; }
[ $# -eq 1 ] || { echo "usage: machine_writes_test.sh BUILD-DIR" >&2; exit 2; }
here=$(cd -P -- "$(dirname -- "$0")" && pwd)
tree=$(cd -P -- "$here/.." && pwd)
build=$(cd -P -- "$1" && pwd) || exit 2
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
test_in_own_tmp "$tree" "$build" -- "$build"
keep=(--keep "$tree" --keep "$build")
status=0

# BUILD-DIR as an overlay, its upper layer with BUILD-DIR's owner and mode.
if ! build_layer=$(mktemp -d /tmp/norva-build-XXXXXX) || ! mkdir "$build_layer/upper" "$build_layer/work" ||
    ! chown --reference="$build" "$build_layer/upper" || ! chmod --reference="$build" "$build_layer/upper" ||
    ! mount -t overlay -o "lowerdir=$build,upperdir=$build_layer/upper,workdir=$build_layer/work" norva-build "$build"; then
    echo "machine_writes_test: cannot mount an overlay over $build"
    exit 1
fi

# Names the part and says whether it passed.
part() { # NAME COMMAND...
    local name=$1
    shift
    echo "machine_writes_test: $name"
    if "$@"; then
        echo "machine_writes_test: $name: nothing of the machine's written"
    else
        echo "machine_writes_test: $name: FAILED"
        status=1
    fi
}

# The check itself, as a part runs it, with a command that writes a file
# into each place and one into a kept folder: it must fail naming exactly
# the former, or a part that passes would prove nothing.
sees_writes() { # EXPECTED CHECK...
    local expected=$1 seen
    shift
    if seen=$("$@" 2>/dev/null) || [ "$seen" != "$expected" ]; then
        echo "machine_writes_test: the check was to name $expected; it named: $seen"
        return 1
    fi
}

canaries=(/etc/norva-canary /run/norva-canary /var/norva-canary)
part "root's writes, seen" sees_writes "$(printf '%s\n' "${canaries[@]}")" "$here/overlay_check.sh" "${keep[@]}" \
    touch "${canaries[@]}" "$build/norva-canary"
# make splits a BUILD that holds a space: one inside the tree goes by its
# path from there.
case $build in
    "$tree"/*) build_arg=${build#"$tree"/} ;;
    *) build_arg=$build ;;
esac
part "root's make demo" "$here/overlay_check.sh" "${keep[@]}" \
    make --no-print-directory -C "$tree" demo BUILD="$build_arg"
part "root's podman tests" "$here/overlay_check.sh" "${keep[@]}" \
    sh -c 'cd "$0" && ctest --output-on-failure -L podman' "$build"

# The plain user's part, inside a mount namespace of its own whose /etc and
# /var are overlays with throwaway upper layers: useradd writes only there
# (its users, and lastlog and faillog in /var/log). In /tmp, whatever
# TMPDIR is, as an upper layer may not lie below its own lower one.
# shellcheck disable=SC2016 # expanded by that bash
plain_user() {
    local scratch
    scratch=$(mktemp -d /tmp/norva-writes-XXXXXX) || return 1
    chmod 755 "$scratch"
    unshare --mount --propagation private -- bash -c '
        set -euo pipefail
        scratch=$1 tree=$2 here=$3
        for place in etc var; do
            mkdir "$scratch/$place-upper" "$scratch/$place-work"
            options="lowerdir=/$place,upperdir=$scratch/$place-upper,workdir=$scratch/$place-work"
            mount -t overlay -o "$options" norva-users "/$place"
        done
        useradd --home-dir "$scratch/home" --create-home --shell /bin/bash --user-group norva-writes
        uid=$(id -u norva-writes)
        mkdir -m 700 "$scratch/runtime"
        chown norva-writes: "$scratch/runtime"
        git=(git -c safe.directory="$tree")
        if ! "${git[@]}" clone --quiet "$tree" "$scratch/norva" 2>/dev/null; then
            mkdir "$scratch/norva" && "${git[@]}" -C "$tree" archive HEAD | tar -x -C "$scratch/norva"
        fi
        chown -R norva-writes: "$scratch/norva"
        as_user=(runuser -u norva-writes -- env -i HOME="$scratch/home" USER=norva-writes LOGNAME=norva-writes
            PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$scratch/runtime")
        result=0
        check=("$here/overlay_check.sh" --over "$scratch/home" --over "$scratch/runtime" --over /dev/shm
            --keep "$scratch/norva")
        # As for root: the check must see the plain user write each place.
        canaries=(/dev/shm/norva-canary "$scratch/home/canary" "$scratch/runtime/canary")
        if seen=$("${check[@]}" "${as_user[@]}" touch "${canaries[@]}" "$scratch/norva/canary" 2>/dev/null) ||
            [ "$seen" != "$(printf "%s\n" "${canaries[@]}")" ]; then
            echo "machine_writes_test: the check was to name the plain user'"'"'s ${canaries[*]}; it named: $seen"
            result=1
        fi
        rm -f "$scratch/norva/canary"
        "${check[@]}" "${as_user[@]}" make --no-print-directory -C "$scratch/norva" demo JOBS=4 </dev/null || result=1
        "${as_user[@]}" make --no-print-directory -C "$scratch/norva" clean </dev/null >/dev/null || result=1
        # Ended, or zombies only until their parent reaps them.
        for _ in $(seq 15); do
            left=$(ps -u "$uid" -o stat=,pid=,args= | awk '\''$1 !~ /^Z/'\'' || true)
            [ -n "$left" ] || break
            sleep 0.2
        done
        [ -z "$left" ] || { echo "machine_writes_test: processes of the plain user left: $left"; result=1; }
        exit "$result"' plain_user "$scratch" "$tree" "$here"
    local result=$?
    rm -rf "$scratch"
    return "$result"
}
part "a plain user's make demo" plain_user
exit "$status"
