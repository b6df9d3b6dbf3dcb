#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: overlay_check.sh [--keep FOLDER]... COMMAND...   (as root)
#
# Runs COMMAND in a mount namespace of its own in which /etc, /var and /run
# are overlays over the machine's, each with an empty upper layer of this
# script's own; everything that COMMAND and all it starts write, create or
# delete there lands in those layers, and nothing of it reaches the machine.
# Each FOLDER (a build tree, the TMPDIR of a sandbox's storage) is bound
# back over itself, as it was, wherever it lies: what is written there is
# COMMAND's own work, not counted, and lasts.
# Once COMMAND has ended, and a second later for any process it left to
# show, prints each path written, one line each ("/run/runc/...", a deletion
# as "deleted /etc/..."), and exits 1 if there is any, with COMMAND's status
# when it failed, 0 otherwise. Folders mounted below those three (a /run/lock
# of its own, say) are not covered: their writes reach the machine.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "overlay_check: run this as root" >&2; exit 2; }
keep=()
while [ "${1:-}" = --keep ] && [ $# -ge 2 ]; do
    folder=$(realpath -e -- "$2") && [ -d "$folder" ] || { echo "overlay_check: no folder $2" >&2; exit 2; }
    keep+=("$folder")
    shift 2
done
[ $# -gt 0 ] || { echo "usage: overlay_check.sh [--keep FOLDER]... COMMAND..." >&2; exit 2; }

layers=$(mktemp -d /tmp/norva-overlays-XXXXXX) || exit 1
trap 'rm -rf "$layers"' EXIT

# shellcheck disable=SC2016 # expanded by that bash
unshare --mount --propagation private -- bash -c '
    layers=$1 count=$2
    shift 2
    fds=()
    for folder in "${@:1:count}"; do
        exec {fd}<"$folder" || exit 125
        fds+=("$fd")
    done
    for place in /etc /var /run; do
        mkdir -p "$layers/upper$place" "$layers/work$place" || exit 125
        options="lowerdir=$place,upperdir=$layers/upper$place,workdir=$layers/work$place"
        mount -t overlay -o "$options" norva-overlay "$place" || exit 125
    done
    # Through the descriptors, as the paths may now lead into an overlay.
    for i in "${!fds[@]}"; do
        mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "${@:i+1:1}" || exit 125
    done
    for fd in "${fds[@]}"; do
        eval "exec $fd<&-"
    done
    shift "$count"
    status=0
    "$@" || status=$?
    sleep 1
    exit "$status"' overlay_check "$layers" "${#keep[@]}" "${keep[@]}" "$@"
status=$?
if [ "$status" -eq 125 ]; then
    echo "overlay_check: cannot mount overlays over /etc, /var and /run here, or bind back ${keep[*]}" >&2
    exit 2
fi

# A deletion shows in an upper layer as a character device 0/0.
written=$(cd "$layers/upper" && find . -mindepth 2 \( -type c -printf 'deleted %P\n' -o ! -type d -printf '%P\n' \
    -o -type d -empty -printf '%P/\n' \) | sed 's|^\(deleted \)\{0,1\}|&/|' | LC_ALL=C sort)
if [ -n "$written" ]; then
    printf '%s\n' "$written"
    echo "overlay_check: the command wrote the places above" >&2
    exit 1
fi
exit "$status"
