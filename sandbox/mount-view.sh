#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Usage: mount-view.sh STORAGE RUN PODMAN ARG...
#
# Root's podman of a sandbox starts here, in a private mount namespace that
# the sandbox's own `podman` entered (unshare --mount --propagation private),
# and gets a view of the machine it cannot write: /etc, /var and /run are
# overlays over the machine's, with upper layers on a tmpfs of this
# namespace's own, and read-only; /tmp and /dev/shm are read-only binds. The
# places where podman, conmon, the runtime and the network back-ends keep
# state whatever they are told (runc's /run/runc, podman's image cache in
# /var/lib/containers, its short-name lock in /var/cache/containers, ...)
# are folders of the run folder RUN instead, bound there alike by every
# command, as conmon and the exit command it starts outlive the podman that
# made their namespace and later commands each come in a new one. STORAGE
# and RUN themselves are bound back, writable, from descriptors opened
# before anything was mounted. Then PODMAN runs with ARG. Any step that
# fails ends it with one line on standard error and status 125: podman never
# runs with less than this view.
set -eu
storage=$1 run=$2 podman=$3
shift 3

fail() {
    printf 'podman of the sandbox: cannot %s: %s\n' "$1" "$2" >&2
    exit 125
}
# Runs COMMAND; should it fail, ends with STEP and the command's own words.
step() { # STEP COMMAND...
    what=$1
    shift
    words=$("$@" 2>&1) || fail "$what" "$words"
}

# The folders as they are now: once the overlays are mounted, their paths
# may lead into a read-only layer.
exec 3<"$storage" 4<"$run" || fail "open $storage and $run" "see above"
places=$run/places
step "mount a tmpfs at $places/layers" mount -t tmpfs -o mode=700 norva-view "$places/layers"
for top in etc var run; do
    mkdir "$places/layers/upper-$top" "$places/layers/work-$top"
    step "mount an overlay over /$top" mount -t overlay \
        -o "lowerdir=/$top,upperdir=$places/layers/upper-$top,workdir=$places/layers/work-$top" norva-view "/$top"
done
# Each folder mounted only where it is there by now: podman, its runtime and
# its network back-ends write below these whatever containers.conf says.
for place in run/runc run/crun run/containers run/libpod run/netns run/lock run/cni \
    var/lib/containers var/lib/cni var/cache/containers etc/cni/net.d; do
    mkdir -p "/$place"
    step "bind $places/$place over /$place" mount --bind "$places/$place" "/$place"
done
for top in etc var run; do
    step "make /$top read-only" mount -o remount,bind,ro "/$top"
done
for top in tmp dev/shm; do
    step "bind /$top over itself" mount --bind "/$top" "/$top"
    step "make /$top read-only" mount -o remount,bind,ro "/$top"
done
# Without --no-canonicalize, mount would resolve /proc/self/fd/N to a path,
# which now leads into the read-only view.
step "bind $storage back" mount --no-canonicalize --bind /proc/self/fd/3 "$storage"
step "bind $run back" mount --no-canonicalize --bind /proc/self/fd/4 "$run"
exec 3<&- 4<&-
exec "$podman" "$@"
