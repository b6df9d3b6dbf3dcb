#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: make-sandbox.sh DIR HELLO
#        make-sandbox.sh --remove DIR
#        make-sandbox.sh --stop DIR
#
# Makes DIR a throwaway podman environment, for root and for a plain user
# alike: its own storage, run root, database, tmp dir, events, networks,
# volumes, locks, caches and (rootless) pause process, the local image
# "hello-world" built around the static program HELLO, and no container.
# DIR/env holds the NAME=VALUE lines that point podman at it:
#   set -a; . DIR/env; set +a
# Running it again keeps the image and removes every container, after
# checking that podman really works inside the sandbox. DIR/ready marks a
# sandbox that is ready to use, DIR/.norva-sandbox a folder this script made.
# --remove deletes the sandbox, its storage and its processes; --stop ends its
# processes and keeps the rest. Both act only on a sandbox that passes every
# check it passed when it was made, and refuse anything else. DIR must be
# named through no symbolic link, and every folder from / down to it must be
# root's or ours and, unless sticky, writable by no one else; the script
# then works from inside it. A make that fails removes what it made.
set -euo pipefail
# Settings a caller's shell may hand down change nothing here: CDPATH would
# make each cd print a folder and go somewhere else, and a wide umask would
# let others rewrite DIR/env.
unset CDPATH GLOBIGNORE
set +o noclobber +o noglob +o allexport
shopt -u nullglob failglob dotglob nocaseglob nocasematch
umask 022
export LC_ALL=C

say() { printf 'make-sandbox: %s\n' "$*" >&2; }
# This script's own folder, for the helper beside it.
case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
esac
case $here in /*) ;; *) here=$PWD/$here ;; esac
# shellcheck source=sandbox/path-trust.sh
. "$here/path-trust.sh"
# shellcheck source=sandbox/storage-folders.sh
. "$here/storage-folders.sh"
# shellcheck source=sandbox/podman-config.sh
. "$here/podman-config.sh"
# shellcheck source=sandbox/removal.sh
. "$here/removal.sh"
# shellcheck source=sandbox/own-podman.sh
. "$here/own-podman.sh"

# The storage folder goes in TMPDIR (default /tmp), made by mktemp (a
# predictable name could be taken or planted by another user first) and
# recorded as the link DIR/storage. Inside it, the file "tree" names DIR, so
# that a folder whose build tree went without `make clean` can be told and
# removed. A TMPDIR that cannot be used is refused, never replaced by another
# place.
storage_parent() {
    local parent=${TMPDIR:-/tmp} physical
    while [ "${parent%/}" != "$parent" ] && [ "$parent" != / ]; do parent=${parent%/}; done
    case $parent/ in
        */./* | */../* | [!/]*)
            echo "TMPDIR is $parent, not a plain absolute path; set TMPDIR to one or unset it"; return 1 ;;
    esac
    physical=$(usable_folder TMPDIR "$parent") || { echo "$physical"; return 1; }
    printf '%s\n' "$physical"
}

# podman refuses a run root longer than 50 characters ("the specified runroot
# is longer than 50 characters"), also in the exit command that conmon runs
# with --runroot: that one fails, and podman then waits 20 s for each
# container ("Exceeded conmon timeout waiting for container to exit"), or
# podman 5 refuses every command. So the run root and the runtime folder live in a
# folder of their own with a short name, made by mktemp in /tmp whatever
# TMPDIR is, linked from the storage folder as "run"; its file "storage" names
# the storage folder.
run_parent() {
    local why
    if ! why=$(usable_folder "/tmp, which holds the sandbox's run root," /tmp); then
        echo "$why"
        return 1
    fi
    printf '%s\n' "$why"
}

run_parent=""
if ! parent=$(storage_parent) || ! run_parent=$(run_parent); then
    say "${run_parent:-$parent}"
    exit 1
fi
storage_template=${parent%/}/norva-sandbox-XXXXXX
run_template=${run_parent%/}/norva-run-XXXXXX

if [ $# -eq 2 ] && [ "$1" = --remove ]; then
    status=0
    remove_sandbox "$2" "$storage_template" "$run_template" || status=1
    remove_orphans "$storage_template" "$run_template"
    exit $status
fi
if [ $# -eq 2 ] && [ "$1" = --stop ]; then
    status=0
    stop_sandbox "$2" "$storage_template" "$run_template" || status=1
    remove_orphans "$storage_template" "$run_template"
    exit $status
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO | --remove DIR | --stop DIR" >&2
    exit 2
fi
# The folders that this run makes, and removes again should it fail.
made_folders=0 made_mark=false made_storage=false made_run=false
storage="" run=""
hello=$2
case $hello in /*) ;; *) hello=$PWD/$hello ;; esac

# The deepest folder on the way to DIR that is there already: DIR's own
# folders are made only below one that passed every check.
existing=$1
while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
    existing=$(parent_of "$existing")
    made_folders=$((made_folders + 1))
done
if ! why=$(enter_dir "$existing" || { printf '%s\n' "$refusal"; exit 1; }); then
    say "refusing to make a sandbox in $1: $why"
    exit 1
fi
mkdir -p -- "$1"
if ! enter_dir "$1"; then
    say "refusing to make a sandbox in $1: $refusal"
    exit 1
fi
# Should the make fail from here on, what it made goes again: a storage
# folder, a run folder, the build tree's folder and its files.
undo_make() {
    if $made_storage; then
        remove_storage "$storage" "$run" undo && rm -f ./storage || return 1
    elif $made_run; then
        remove_storage "" "$run" undo && rm -f -- "$storage/run" || return 1
    fi
    if $made_mark; then
        empty_here "$dir" "" && remove_upwards "$dir" "$made_folders"
    fi
}
trap 'status=$?; trap - EXIT; [ "$status" -eq 0 ] || undo_make || true; exit "$status"' EXIT
# Only an empty folder becomes a sandbox, so that --remove never takes
# anything else with it.
if [ -n "$(ls -A)" ] && ! why=$(is_sandbox); then
    say "refusing to make a sandbox in $dir: it is not empty and holds no .norva-sandbox"
    exit 1
fi
if [ ! -f ./.norva-sandbox ]; then
    made_mark=true
    echo "a sandbox of sandbox/make-sandbox.sh" >./.norva-sandbox
fi
rm -f ./ready

if ! podman=$(machine_podman); then
    say "podman is not installed; install podman, runc and uidmap (Debian: apt-get install podman runc uidmap)"
    # The tests that need podman then skip (CTest reads 77 as skipped),
    # unless skips count as failures.
    [ "${NORVA_STRICT_TESTS:-}" = 1 ] && exit 1
    exit 77
fi

# A plain user's podman needs newuidmap, and subordinate ids for images whose
# files belong to other users. The local image's files all belong to root, so
# it works without them.
if [ "$(id -u)" -ne 0 ]; then
    user=$(id -un)
    if ! command -v newuidmap >/dev/null || ! command -v newgidmap >/dev/null; then
        say "newuidmap and newgidmap are missing; podman needs them as a plain user: install uidmap (Debian: apt-get install uidmap)"
        exit 1
    fi
    if ! grep -qE "^($user|$(id -u)):" /etc/subuid 2>/dev/null \
        || ! grep -qE "^($user|$(id -u)):" /etc/subgid 2>/dev/null; then
        say "note: /etc/subuid or /etc/subgid has no range for $user, so podman maps only your own ids; the demo and tests work, other images may not. $("$here/free-id-range.sh" --advice "$user")"
    fi
fi

remove_orphans "$storage_template" "$run_template"

if [ -L ./storage ] && [ ! -e ./storage ]; then
    rm -f ./storage # its folder went, e.g. with a reboot that cleared TMPDIR
fi
if [ -L ./storage ]; then
    if ! storage=$(checked_storage "$dir" "$storage_template") || ! run=$(checked_run "$storage" "$run_template"); then
        say "refusing to use the sandbox's storage folder: ${run:-$storage}; 'make clean' starts afresh"
        exit 1
    fi
    # podman's database keeps the run root it was made with, so a storage
    # folder whose run folder went is made afresh.
    if [ -z "$run" ]; then
        remove_storage "$storage" "" || exit 1
        rm -f ./storage
    fi
fi
if [ ! -L ./storage ]; then
    rm -rf ./storage
    storage=$(new_folder "$storage_template" "storage folder") || exit 1
    made_storage=true
    # The link first: a folder that names its tree is never taken for an
    # orphan while its tree still points back at it.
    ln -s "$storage" ./storage
fi
# From here on everything is made inside folders that only we can write, and
# the storage folder is checked to be still the one made or checked above.
storage_id=$(stat -c %d:%i -- "$storage")
record=$(place_record "$dir" .)
if [ "$(cat "$storage/tree" 2>/dev/null || true)" != "$record" ]; then
    printf '%s\n' "$record" | replace_file "$storage/tree"
fi
if [ -z "$run" ]; then
    rm -f "$storage/run"
    run=$(new_folder "$run_template" "run folder") || exit 1
    $made_storage || made_run=true
    # As above, the link first.
    ln -s "$run" "$storage/run"
    place_record "$storage" "$storage" | replace_file "$run/storage"
fi
mkdir -p "$storage/home/.config/containers" "$storage/tmp"
chmod 700 "$storage/home"

# The containers' files are run from the storage folder. The check is
# written afresh, never through something already there.
if [ "$(stat -c %d:%i -- "$storage")" != "$storage_id" ] || [ -L "$storage/tmp" ] || [ ! -O "$storage/tmp" ]; then
    say "refusing to go on: $storage is no longer the storage folder it was"
    exit 1
fi
rm -f "$storage/tmp/exec-check"
(set -C && printf '#!/bin/sh\nexit 0\n' >"$storage/tmp/exec-check")
chmod 700 "$storage/tmp/exec-check"
if ! "$storage/tmp/exec-check" 2>/dev/null; then
    say "nothing can be executed in $parent (mounted noexec?), so no container could start from storage there; set TMPDIR to a folder that allows it"
    exit 1
fi
rm -f "$storage/tmp/exec-check"

# Root's podman sees the machine through a view of the sandbox's own.
if [ "$EUID" -eq 0 ]; then
    write_own_podman "$storage" "$run" "$podman" "$here/mount-view.sh" || exit 1
fi
sandbox_env "$storage" "$run" | replace_file ./env
use_sandbox_env "$storage" "$run"

write_storage_conf "$storage" "$run"

# The runtime and limits an earlier run chose, or for now just enough to
# import the image.
if [ -f ./engine ]; then
    { read -r runtime; read -r ulimits || true; } <./engine
    write_containers_conf "$storage" "$run" "$runtime" "$ulimits"
else
    write_containers_conf "$storage" "$run" runc ""
fi

if ! why=$(points_at_sandbox "$storage" "$run"); then
    say "refusing to touch any container or image: $why"
    exit 1
fi

if ! podman image exists hello-world 2>/dev/null; then
    rm -rf ./image
    mkdir -p ./image
    cp -- "$hello" ./image/hello
    # Owned by root inside the image, so a plain user without subordinate
    # ids can import it too.
    tar -C ./image --owner=0 --group=0 --numeric-owner -cf ./hello-world.tar hello
    import=(podman import --quiet --change 'CMD ["/hello"]' ./hello-world.tar hello-world)
    if ! out=$("${import[@]}" 2>&1); then
        say "podman cannot import the local hello-world image; its answer:"
        printf '%s\n' "$out" >&2
        exit 1
    fi
fi

# Pick a runtime and limits that can start a container here. Seen on some
# machines: crun refuses cgroups in hybrid mode, and root may be unable to
# raise RLIMIT_NOFILE to podman's default, so a lower limit is the fallback.
if [ ! -f ./engine ]; then
    found=false
    for runtime in crun runc; do
        command -v "$runtime" >/dev/null || continue
        for ulimits in "" 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'; do
            write_containers_conf "$storage" "$run" "$runtime" "$ulimits"
            if podman run --rm hello-world >/dev/null 2>./probe.log; then
                found=true
                break 2
            fi
        done
    done
    if ! $found; then
        say "podman cannot run a container here; its last answer:"
        cat ./probe.log >&2
        exit 1
    fi
    printf '%s\n%s\n' "$runtime" "$ulimits" >./engine
fi

podman rm --all --force >/dev/null
touch ./ready
