#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: mount-view.sh STORAGE RUN PODMAN ARG...
#        mount-view.sh --places
#
# Root's podman of a sandbox starts here, in a private mount namespace that
# the sandbox's own `podman` entered (unshare --mount --propagation private),
# and gets a view of the machine it cannot write: /etc, /var, /run, /tmp
# and /dev/shm are read-only. The places where podman, conmon, the runtime
# and the network back-ends keep state whatever they are told (runc's /run/runc, podman's image cache in
# /var/lib/containers, its short-name lock in /var/cache/containers, ...)
# are folders of the run folder RUN instead, bound there alike by every
# command, as conmon and the exit command it starts outlive the podman that
# made their namespace and later commands each come in a new one. STORAGE
# and RUN themselves are bound back, writable, from descriptors opened
# before anything was mounted. Then PODMAN runs with ARG. Any step that
# fails ends it with one line on standard error and status 125: podman never
# runs with less than this view. --places lists the folders that RUN/places
# must hold.
set -eu
# The places that get a folder of RUN's, below /etc, /var and /run: podman,
# its runtime and its network back-ends write there whatever they are told.
view_places=(run/runc run/crun run/containers run/libpod run/netns run/lock run/cni
    var/lib/containers var/lib/cni var/cache/containers etc/cni/net.d)
if [ "${1:-}" = --places ]; then
    printf '%s\n' layers "${view_places[@]}"
    exit 0
fi
storage=$1 run=$2 podman=$3
shift 3

# One line: mount's words, without its second one that points to dmesg.
fail() { # STEP WORDS
    printf 'podman of the sandbox: cannot %s: %s\n' "$1" "${2%%
*}" >&2
    exit 125
}
# Runs COMMAND; should it fail, ends with STEP and the command's own words.
step() { # STEP COMMAND...
    what=$1
    shift
    words=$("$@" 2>&1) || fail "$what" "$words"
}

# Binds SOURCE over TARGET, writable: a bind takes the read-only flag of the
# mount its source lies on, as when this view is entered from another one.
bind_writable() { # SOURCE TARGET [mount's OPTION]
    step "bind $1 over $2" mount ${3:+"$3"} --bind "$1" "$2"
    step "make $2 writable" mount -o remount,bind,rw "$2"
}

# The places below /TOP.
places_below() { # TOP
    for place in "${view_places[@]}"; do
        case $place in "$1"/*) echo "$place" ;; esac
    done
}

# Whether path POINT leads to the mount numbered ID, as the kernel says of
# a descriptor of it: a mount that another covers is reached by no path.
reached() { # ID POINT
    local fd key value
    { [ -d "$2" ] || [ -f "$2" ]; } && { exec {fd}<"$2"; } 2>/dev/null || return 1
    while read -r key value; do
        [ "$key" != mnt_id: ] || break
    done <"/proc/self/fdinfo/$fd"
    exec {fd}<&-
    [ "$key" = mnt_id: ] && [ "$value" = "$1" ]
}

# Makes every mount at /TOP or below that a path reaches read-only, as
# mountinfo names them (a space as \040); an overlay shows none of those
# below it.
readonly_below() { # TOP
    while read -r id _ _ _ point _; do
        case $point in *\\*) point=$(printf '%b' "$point") ;; esac
        case $point in
            "/$1" | "/$1"/*)
                reached "$id" "$point" || continue
                step "make $point read-only" mount -o remount,bind,ro "$point" ;;
        esac
    done </proc/self/mountinfo
}

# /TOP and all mounted below it, read-only, with each of its places bound
# from RUN. Where a place is missing on the machine, /TOP is an overlay over
# the machine's, whose upper layer on a tmpfs of this namespace's own holds
# the mount points (also those of STORAGE and RUN, should they lie below);
# elsewhere /TOP is bound over itself, as overlays stack only two deep and
# this view may be entered from another.
view_of() { # TOP
    top=$1
    for place in $(places_below "$top"); do
        [ -d "/$place" ] && [ ! -L "/$place" ] && continue
        mkdir "$places/layers/upper-$top" "$places/layers/work-$top"
        step "mount an overlay over /$top" mount -t overlay \
            -o "lowerdir=/$top,upperdir=$places/layers/upper-$top,workdir=$places/layers/work-$top" norva-view "/$top"
        for folder in $(places_below "$top") "${storage#/}" "${run#/}"; do
            case $folder in "$top"/*) mkdir -p "/$folder" ;; esac
        done
        break
    done
    if [ -d "$places/layers/upper-$top" ]; then
        step "make /$top read-only" mount -o remount,bind,ro "/$top"
    else
        step "bind /$top over itself" mount --rbind "/$top" "/$top"
        readonly_below "$top"
    fi
    for place in $(places_below "$top"); do
        bind_writable "$places/$place" "/$place"
    done
}

# The folders as they are now: once the view is mounted, their paths may
# lead into a read-only one. On descriptors no caller passes (from 10 up,
# as bash picks them): podman passes some on to containers.
if [ ! -d "$storage" ] || [ ! -d "$run" ]; then
    fail "find the sandbox's folders" "$storage or $run is missing"
fi
exec {storage_fd}<"$storage" {run_fd}<"$run"
places=$run/places
step "mount a tmpfs at $places/layers" mount -t tmpfs -o mode=700 norva-view "$places/layers"
for top in etc var run tmp dev/shm; do
    view_of "$top"
done
# Without --no-canonicalize, mount would resolve /proc/self/fd/N to a path,
# which now leads into the read-only view.
bind_writable "/proc/self/fd/$storage_fd" "$storage" --no-canonicalize
bind_writable "/proc/self/fd/$run_fd" "$run" --no-canonicalize
exec {storage_fd}<&- {run_fd}<&-
exec "$podman" "$@"
