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
# sandbox that is ready to use. --remove deletes the sandbox, its storage and
# its processes; --stop ends its processes and keeps the rest.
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

# The absolute path of folder $1, links resolved.
real_dir() { cd -P -- "$1" >/dev/null && pwd -P; }

# podman's runtime stalls for 20 s on every container ("Exceeded conmon
# timeout waiting for container to exit") once the path of the container's
# directory in storage grows past about 150 characters, as a build tree a few
# folders deep gives. So everything podman keeps lives in a short folder of
# its own under TMPDIR (default /tmp), made by mktemp (a predictable name
# could be taken or planted by another user first) and recorded as the link
# DIR/state. Inside it, the file "tree" names DIR, so that a folder whose
# build tree went without `make clean` can be told and removed.
storage_parent() {
    local parent=${TMPDIR:-/tmp}
    while [ "${parent%/}" != "$parent" ] && [ "$parent" != / ]; do parent=${parent%/}; done
    case $parent/ in
        */./* | */../* | *//* | [!/]*)
            echo "TMPDIR is $parent, not a plain absolute path; set TMPDIR to one or unset it"; return 1 ;;
    esac
    if [ ! -d "$parent" ]; then
        echo "TMPDIR $parent is not a folder"
        return 1
    fi
    printf '%s\n' "$parent"
}
if ! parent=$(storage_parent); then
    say "$parent"
    exit 1
fi
state_pattern=${parent%/}/norva-sandbox-

# Whether $1 is a folder of ours that this script made: the whole path is the
# prefix and mktemp's six letters or digits (no further slash, no "..", no
# other folder), a real folder (not a link), owned by us, mode 700. Prints the
# reason otherwise.
our_folder() { # PATH
    local state=$1 owner mode
    case ${state#"$state_pattern"} in
        "$state" | *[!A-Za-z0-9]* | ? | ?? | ??? | ???? | ????? | ???????*)
            echo "$state is not a folder ${state_pattern}XXXXXX"; return 1 ;;
    esac
    if [ -L "$state" ] || [ ! -d "$state" ]; then
        echo "$state is not a folder but $(stat -c %F -- "$state" 2>/dev/null || echo missing)"
        return 1
    fi
    read -r owner mode < <(stat -c '%u %a' -- "$state")
    if [ "$owner" != "$(id -u)" ] || [ "$mode" != 700 ]; then
        echo "$state belongs to uid $owner with mode $mode, not to uid $(id -u) with mode 700"
        return 1
    fi
}

# The build tree's sandbox folder that storage folder $1 names in its file
# "tree" (a plain file of ours), if it names one.
tree_of() { # STATE
    local tree=$1/tree
    [ -f "$tree" ] && [ ! -L "$tree" ] && [ -O "$tree" ] || return 1
    IFS= read -r tree <"$tree" && [ -n "$tree" ] && printf '%s\n' "$tree"
}

# The storage folder DIR/state names, if it names one of ours that belongs to
# DIR (a folder made before the file "tree" existed has none and is taken as
# DIR's). Prints the reason otherwise.
checked_state() { # DIR
    local state tree
    state=$(readlink -- "$1/state")
    our_folder "$state" || return 1
    if tree=$(tree_of "$state") && [ "$tree" != "$1" ]; then
        echo "$state belongs to the build tree $tree, not to $1"
        return 1
    fi
    printf '%s\n' "$state"
}

# The environment that points podman, its exit command (conmon runs
# "podman container cleanup" with little more than HOME, XDG_RUNTIME_DIR and
# PATH, so containers.conf hands conmon the rest) and everything under them at
# the sandbox. The XDG folders are set to what HOME alone would give, so a
# caller's own settings cannot leak in; podman copies images through TMPDIR
# whatever image_copy_tmp_dir says. A plain user's podman 3 takes the
# storage driver from STORAGE_DRIVER only: with CONTAINERS_STORAGE_CONF set it
# picks overlay whenever fuse-overlayfs is installed.
sandbox_env() { # STATE
    cat <<ENV
HOME=$1/home
XDG_RUNTIME_DIR=$1/run
XDG_CONFIG_HOME=$1/home/.config
XDG_DATA_HOME=$1/home/.local/share
XDG_CACHE_HOME=$1/home/.cache
CONTAINERS_CONF=$1/home/.config/containers/containers.conf
CONTAINERS_STORAGE_CONF=$1/home/.config/containers/storage.conf
STORAGE_DRIVER=vfs
TMPDIR=$1/tmp
ENV
}

use_sandbox_env() { # STATE
    local line
    while IFS= read -r line; do
        export "${line?}"
    done < <(sandbox_env "$1")
    # Remote mode would send every command to some other engine.
    unset CONTAINER_HOST CONTAINER_CONNECTION
}

# Before anything that removes or changes a container or image: podman must
# really use the sandbox's vfs storage and keep every place it reports (in
# its answer to `podman info` and in its debug log, which differ between
# versions) inside the sandbox. Prints the reason when it does not.
points_at_sandbox() { # STATE
    local state=$1 info log line what path found=""
    if [ "$HOME" != "$state/home" ] || [ "$XDG_RUNTIME_DIR" != "$state/run" ]; then
        echo "HOME is $HOME and XDG_RUNTIME_DIR $XDG_RUNTIME_DIR, not the sandbox's $state/home and $state/run"
        return 1
    fi
    if ! info=$(podman --log-level=debug info --format json 2>"$state/info.log"); then
        echo "podman info failed: $(grep -v 'level=' "$state/info.log" | tail -n 3)"
        return 1
    fi
    log=$(sed -n 's/.*msg="Using \(graph root\|run root\|static dir\|tmp dir\|volume path\) \(.*\)"$/\1=\2/p
        s/.*msg="Initializing boltdb state at \(.*\)"$/database=\1/p' "$state/info.log")
    rm -f "$state/info.log"
    while IFS= read -r line; do
        case $line in
            *'"graphDriverName": "vfs"'*) found+=" driver" ;;
            *'"graphDriverName": '*) line=${line#*: }; echo "podman's storage driver is ${line%,}, not the sandbox's \"vfs\""; return 1 ;;
        esac
    done <<<"$info"
    info=$(sed -n 's/^ *"\(graphRoot\|runRoot\|volumePath\|imageCopyTmpDir\|configFile\)": "\(.*\)",\{0,1\}$/\1=\2/p' <<<"$info" \
        | sed 's/^graphRoot=/graph root=/; s/^runRoot=/run root=/; s/^volumePath=/volume path=/
            s/^imageCopyTmpDir=/image copy tmp dir=/; s/^configFile=/storage configuration=/')
    # Checked in this order, so that the first place named is the main one.
    for what in "graph root" "run root" "volume path" "image copy tmp dir" "static dir" "tmp dir" \
        database "storage configuration"; do
        while IFS= read -r line; do
            [ "${line%%=*}" = "$what" ] || continue
            path=${line#*=}
            found+=" $what"
            case $path/ in
                "$state"/*) ;;
                *) echo "podman's $what is $path, not inside the sandbox $state"; return 1 ;;
            esac
        done <<<"$info
$log"
    done
    for what in driver "graph root" "run root" "volume path" "tmp dir"; do
        case "$found " in
            *" $what "*) ;;
            *) echo "podman info names no $what; cannot tell where podman keeps it"; return 1 ;;
        esac
    done
}

# Processes of ours that belong to the sandbox: podman, conmon or the pause
# process (podman 3 names it "podman pause", later ones use catatonit), with
# the sandbox in their environment or command line (a pause.pid file could
# name a pid that has since gone to another program). One pass over /proc with
# the shell's own reads: a busy machine has hundreds of processes.
sandbox_pids() { # STATE
    local proc pid comm
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        if [ "$pid" = $$ ] || [ "$pid" = "${BASHPID:-}" ]; then continue; fi
        [ -O "$proc" ] || continue
        comm=
        read -r comm <"$proc/comm" 2>/dev/null || continue
        case $comm in
            podman | "podman pause" | conmon | catatonit) ;;
            *) continue ;;
        esac
        if grep -qzxF "XDG_RUNTIME_DIR=$1/run" "$proc/environ" 2>/dev/null \
            || grep -qzF "$1/" "$proc/cmdline" 2>/dev/null; then
            echo "$pid"
        fi
    done
}

# Ends them: TERM, about 2 s to go, then KILL for whatever ignored it. A
# round's scan takes 0.2 s on a machine with 1000 processes.
end_sandbox_processes() { # STATE
    local pids pid round
    pids=$(sandbox_pids "$1" | sort -u)
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for round in $(seq 15); do
        sleep 0.2
        pids=$(sandbox_pids "$1" | sort -u)
        [ -n "$pids" ] || return 0
        if [ "$round" -eq 6 ]; then
            for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
        fi
    done
    say "processes of the sandbox $1 are still running: ${pids//$'\n'/ }"
    return 1
}

# Removes the storage folder: its containers first (only once podman is known
# to work inside it), then its files; as a plain user the image layers belong
# to subordinate ids and need podman's user namespace to go. Runs in a
# subshell of its own, as it points podman at that folder.
remove_state() ( # STATE
    state=$1
    use_sandbox_env "$state"
    if command -v podman >/dev/null && [ -d "$state/home" ]; then
        if why=$(points_at_sandbox "$state"); then
            podman rm --all --force >/dev/null 2>&1 || true
            podman unshare rm -rf -- "$state/storage" "$state/run" 2>/dev/null || true
        else
            say "not asking podman to remove anything: $why"
        fi
    fi
    end_sandbox_processes "$state" || exit 1
    if ! rm -rf -- "$state" 2>/dev/null; then
        say "could not remove all of $state; files of subordinate ids are left there"
        exit 1
    fi
)

# The build tree is removed only once its storage folder is gone, so that a
# failed removal can be tried again.
remove_sandbox() { # DIR
    [ -e "$1" ] || [ -L "$1" ] || return 0
    local dir state
    dir=$(real_dir "$1")
    if [ -L "$dir/state" ]; then
        if state=$(checked_state "$dir"); then
            remove_state "$state" || return 1
        elif [ -e "$(readlink -- "$dir/state")" ]; then
            say "leaving it alone: $state"
        fi
    fi
    rm -rf -- "$dir"
}

# Storage folders of ours whose build tree went without `make clean` (a clone
# deleted, a build folder removed by hand): their file "tree" names a folder
# whose link "state" no longer leads back to them. Anything that is not
# provably such a folder of ours is left alone.
remove_orphans() {
    local state tree
    for state in "$state_pattern"*; do
        our_folder "$state" >/dev/null || continue
        tree=$(tree_of "$state") || continue
        [ "$(readlink -- "$tree/state" 2>/dev/null)" != "$state" ] || continue
        say "removing $state, the storage folder of $tree, which is gone"
        remove_state "$state" || true
    done
}

if [ $# -eq 2 ] && [ "$1" = --remove ]; then
    status=0
    remove_sandbox "$2" || status=1
    remove_orphans
    exit $status
fi
if [ $# -eq 2 ] && [ "$1" = --stop ]; then
    if [ -L "$2/state" ] && state=$(checked_state "$(real_dir "$2")"); then
        end_sandbox_processes "$state" || true
    fi
    remove_orphans
    exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO | --remove DIR | --stop DIR" >&2
    exit 2
fi
mkdir -p "$1"
dir=$(real_dir "$1")
hello=$2
rm -f "$dir/ready"
case $dir in
    *$'\n'*) say "refusing a sandbox folder whose name holds a line break: $dir"; exit 1 ;;
esac

if ! command -v podman >/dev/null; then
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
        say "note: /etc/subuid or /etc/subgid has no range for $user, so podman maps only your own ids; the demo and tests work, other images may not. Root can add them: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
    fi
fi

remove_orphans

# Measured with podman 4.3: 14 characters give 1.4 s a container, 15 give 21 s.
if [ ${#parent} -gt 14 ]; then
    say "TMPDIR $parent is longer than 14 characters and podman stalls on long storage paths; set a shorter TMPDIR or unset it"
    exit 1
fi
if [ -L "$dir/state" ] && [ ! -e "$(readlink -- "$dir/state")" ]; then
    rm -f "$dir/state" # its folder went, e.g. with a reboot that cleared /tmp
fi
if [ -L "$dir/state" ]; then
    if ! state=$(checked_state "$dir"); then
        say "refusing to use the sandbox's storage folder: $state; 'make clean' starts afresh"
        exit 1
    fi
else
    rm -rf "$dir/state"
    state=$(mktemp -d "${state_pattern}XXXXXX")
    # The link first: a folder that names its tree is never taken for an
    # orphan while its tree still points back at it.
    ln -s "$state" "$dir/state"
fi
if [ "$(tree_of "$state" || true)" != "$dir" ]; then
    printf '%s\n' "$dir" >"$state/tree.new"
    mv -f -- "$state/tree.new" "$state/tree"
fi
mkdir -p "$state/home/.config/containers" "$state/run" "$state/tmp"
chmod 700 "$state/home" "$state/run"

# The containers' files are run from the storage folder.
printf '#!/bin/sh\nexit 0\n' >"$state/tmp/exec-check"
chmod 700 "$state/tmp/exec-check"
if ! "$state/tmp/exec-check" 2>/dev/null; then
    say "nothing can be executed in $parent (mounted noexec?), so no container could start from storage there; set TMPDIR to a folder that allows it"
    exit 1
fi
rm -f "$state/tmp/exec-check"

sandbox_env "$state" >"$dir/env"
use_sandbox_env "$state"

# vfs needs no kernel overlay support or fuse, so it works as root and as a
# plain user, on a host or inside a container. Root's podman reads graphroot
# and runroot, a plain user's rootless_storage_path and XDG_RUNTIME_DIR.
cat >"$CONTAINERS_STORAGE_CONF" <<CONF
[storage]
driver = "vfs"
graphroot = "$state/storage"
runroot = "$state/run/containers"
rootless_storage_path = "$state/storage"
CONF

# File locks live in tmp_dir; the default lock table in /dev/shm is shared
# with every other podman of the same user and leaks slots. Without
# conmon_env_vars, podman 3's exit command reads no CONTAINERS_CONF and opens
# that table after all. podman 3.0 does not fall back to cgroupfs where
# systemd does not run the machine, and a plain user's sandbox has no user
# session bus of systemd's, so only root on a systemd machine keeps systemd.
write_containers_conf() { # RUNTIME ULIMITS-LINE
    local conmon_env line
    conmon_env='"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"'
    while IFS= read -r line; do
        conmon_env+=", \"$line\""
    done < <(sandbox_env "$state")
    cat >"$CONTAINERS_CONF" <<CONF
[containers]
netns = "none"
$2

[engine]
runtime = "$1"
cgroup_manager = "$cgroup_manager"
conmon_env_vars = [$conmon_env]
lock_type = "file"
tmp_dir = "$state/tmp"
volume_path = "$state/storage/volumes"
image_copy_tmp_dir = "$state/tmp"
events_logger = "file"
events_logfile_path = "$state/tmp/events.log"

[network]
network_config_dir = "$state/networks"
CONF
}

cgroup_manager=cgroupfs
if [ "$(id -u)" -eq 0 ] && [ -d /run/systemd/system ]; then
    cgroup_manager=systemd
fi

# The runtime and limits an earlier run chose, or for now just enough to
# import the image.
if [ -f "$dir/engine" ]; then
    { read -r runtime; read -r ulimits || true; } <"$dir/engine"
    write_containers_conf "$runtime" "$ulimits"
else
    write_containers_conf runc ""
fi

if ! why=$(points_at_sandbox "$state"); then
    say "refusing to touch any container or image: $why"
    exit 1
fi

if ! podman image exists hello-world 2>/dev/null; then
    rm -rf "$dir/image"
    mkdir -p "$dir/image"
    cp "$hello" "$dir/image/hello"
    # Owned by root inside the image, so a plain user without subordinate
    # ids can import it too.
    tar -C "$dir/image" --owner=0 --group=0 --numeric-owner -cf "$dir/hello-world.tar" hello
    import=(podman import --quiet --change 'CMD ["/hello"]' "$dir/hello-world.tar" hello-world)
    # Root's podman keeps its cache of blob digests in /var/lib/containers
    # whatever the configuration says, and an import writes to it; so it sees
    # a /var/lib of the sandbox's own, in a mount namespace of its own, or
    # does not import at all.
    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p "$state/var-lib"
        if ! unshare --mount --propagation private true 2>/dev/null; then
            say "refusing to import the hello-world image: root's podman would write its cache to /var/lib/containers, and no private mount namespace can be had here to keep it in the sandbox (unshare --mount failed)"
            exit 1
        fi
        # shellcheck disable=SC2016 # expanded by that sh
        import=(unshare --mount --propagation private -- sh -c \
            'mount --bind "$0" /var/lib && exec "$@"' "$state/var-lib" "${import[@]}")
    fi
    if ! out=$("${import[@]}" 2>&1); then
        say "podman cannot import the local hello-world image; its answer:"
        printf '%s\n' "$out" >&2
        exit 1
    fi
fi

# Pick a runtime and limits that can start a container here. Seen on some
# machines: crun refuses cgroups in hybrid mode, and root may be unable to
# raise RLIMIT_NOFILE to podman's default, so a lower limit is the fallback.
if [ ! -f "$dir/engine" ]; then
    found=false
    for runtime in crun runc; do
        command -v "$runtime" >/dev/null || continue
        for ulimits in "" 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'; do
            write_containers_conf "$runtime" "$ulimits"
            if podman run --rm hello-world >/dev/null 2>"$dir/probe.log"; then
                found=true
                break 2
            fi
        done
    done
    if ! $found; then
        say "podman cannot run a container here; its last answer:"
        cat "$dir/probe.log" >&2
        exit 1
    fi
    printf '%s\n%s\n' "$runtime" "$ulimits" >"$dir/engine"
fi

podman rm --all --force >/dev/null
touch "$dir/ready"
