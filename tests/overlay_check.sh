#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: overlay_check.sh [--over PLACE]... [--keep FOLDER]... COMMAND...   (as root)
#
# Runs COMMAND in a mount namespace of its own in which each PLACE (by
# default /etc, /var and /run) is an overlay over the machine's, with an
# empty upper layer of this script's own that has the PLACE's owner and
# mode; everything that COMMAND and all it starts write, create or delete
# there lands in those layers, and nothing of it reaches the machine. Each
# FOLDER (a build tree, the TMPDIR of a sandbox's storage) is bound back
# over itself, as it was, wherever it lies: what is written there is
# COMMAND's own work, not counted, and lasts. A FOLDER that holds a PLACE is
# refused, as binding it back would hide that PLACE's overlay.
# Once COMMAND has ended, and a second later for any process it left to
# show, prints each path written, one line each ("/run/runc/...", a deletion
# as "deleted /etc/..."), and exits 1 if there is any, with COMMAND's status
# when it failed, 0 otherwise. Folders mounted below a PLACE (a /run/lock
# of its own, say) are not covered: their writes reach the machine.
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "overlay_check: run this as root" >&2; exit 2; }
places=() keep=()
while [ $# -ge 2 ]; do
    case $1 in
        --over) list=places ;;
        --keep) list=keep ;;
        *) break ;;
    esac
    if ! folder=$(realpath -e -- "$2") || [ ! -d "$folder" ]; then
        echo "overlay_check: no folder $2" >&2
        exit 2
    fi
    declare -n into=$list
    into+=("$folder")
    unset -n into
    shift 2
done
[ $# -gt 0 ] || { echo "usage: overlay_check.sh [--over PLACE]... [--keep FOLDER]... COMMAND..." >&2; exit 2; }
[ ${#places[@]} -gt 0 ] || places=(/etc /var /run)
# A folder bound back over itself covers all below it, an overlay too.
for folder in "${keep[@]}"; do
    for place in "${places[@]}"; do
        case $place/ in
            "${folder%/}"/*)
                echo "overlay_check: keeping $folder would hide the overlay over $place, inside it" >&2
                exit 2
                ;;
        esac
    done
done

layers=$(mktemp -d /tmp/norva-overlays-XXXXXX) || exit 1
trap 'rm -rf "$layers"' EXIT
for place in "${places[@]}"; do
    mkdir -p "$layers/upper$place" "$layers/work$place" || exit 1
    chown --reference="$place" "$layers/upper$place" && chmod --reference="$place" "$layers/upper$place" || exit 1
done

# shellcheck disable=SC2016 # expanded by that bash
unshare --mount --propagation private -- bash -c '
    layers=$1 count=$2 kept=$3
    shift 3
    places=("${@:1:count}")
    shift "$count"
    keep=("${@:1:kept}")
    shift "$kept"
    fds=()
    for folder in "${keep[@]}"; do
        exec {fd}<"$folder" || exit 125
        fds+=("$fd")
    done
    for place in "${places[@]}"; do
        options="lowerdir=$place,upperdir=$layers/upper$place,workdir=$layers/work$place"
        mount -t overlay -o "$options" norva-overlay "$place" || exit 125
    done
    # Through the descriptors, as the paths may now lead into an overlay.
    for i in "${!fds[@]}"; do
        mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "${keep[i]}" || exit 125
        eval "exec ${fds[i]}<&-"
    done
    status=0
    "$@" || status=$?
    sleep 1
    exit "$status"' overlay_check "$layers" "${#places[@]}" "${#keep[@]}" "${places[@]}" "${keep[@]}" "$@"
status=$?
if [ "$status" -eq 125 ]; then
    echo "overlay_check: cannot mount overlays over ${places[*]} here, or bind back ${keep[*]}" >&2
    exit 2
fi

# A deletion shows in an upper layer as a character device 0/0.
written=$(for place in "${places[@]}"; do
    (cd "$layers/upper$place" && find . -mindepth 1 \( -type c -printf 'deleted %P\n' -o ! -type d -printf '%P\n' \
        -o -type d -empty -printf '%P/\n' \) | sed "s|^\(deleted \)\{0,1\}|&${place//|/\\|}/|")
done | LC_ALL=C sort)
if [ -n "$written" ]; then
    printf '%s\n' "$written"
    echo "overlay_check: the command wrote the places above" >&2
    exit 1
fi
exit "$status"
