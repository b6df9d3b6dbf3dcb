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

say() { printf 'make-sandbox: %s\n' "$*" >&2; }

# podman's runtime stalls for 20 s on every container ("Exceeded conmon
# timeout waiting for container to exit") once the path of the container's
# directory in storage grows past about 150 characters, as a build tree a few
# folders deep gives. So everything podman keeps lives in a short folder of
# its own, made by mktemp (a predictable name could be taken or planted by
# another user first) and recorded as the link DIR/state.
state_pattern=/tmp/norva-sandbox-

# The storage folder DIR/state names, if it names one of ours: a real folder
# (not a link), owned by us, mode 700. Prints the reason otherwise.
checked_state() { # DIR
    local state
    state=$(readlink -- "$1/state")
    case ${state#"$state_pattern"} in
        "$state" | "" | */* | .*) echo "$1/state names $state, not a folder $state_pattern*"; return 1 ;;
    esac
    if [ -L "$state" ] || [ ! -d "$state" ]; then
        echo "$state is not a folder but $(stat -c %F -- "$state" 2>/dev/null || echo missing)"
        return 1
    fi
    local owner mode
    read -r owner mode < <(stat -c '%u %a' -- "$state")
    if [ "$owner" != "$(id -u)" ] || [ "$mode" != 700 ]; then
        echo "$state belongs to uid $owner with mode $mode, not to uid $(id -u) with mode 700"
        return 1
    fi
    printf '%s\n' "$state"
}

# The environment that points podman, its exit command (conmon runs
# "podman container cleanup" with little more than HOME, XDG_RUNTIME_DIR and
# PATH, so containers.conf hands conmon the rest) and everything under them at
# the sandbox. The XDG folders are set to what HOME alone would give, so a
# caller's own settings cannot leak in. A plain user's podman 3 takes the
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
# really keep its storage, run root and volumes in the sandbox. Prints the
# reason when it does not.
points_at_sandbox() { # STATE
    local state=$1 info line what path
    if [ "$HOME" != "$state/home" ] || [ "$XDG_RUNTIME_DIR" != "$state/run" ]; then
        echo "HOME is $HOME and XDG_RUNTIME_DIR $XDG_RUNTIME_DIR, not the sandbox's $state/home and $state/run"
        return 1
    fi
    if ! info=$(podman info --format \
        'graph root={{.Store.GraphRoot}}
run root={{.Store.RunRoot}}
volume path={{.Store.VolumePath}}
storage driver={{.Store.GraphDriverName}}' 2>/dev/null); then
        echo "podman info failed: $(podman info 2>&1 | grep -v 'level=warning' | tail -n 3)"
        return 1
    fi
    while IFS= read -r line; do
        what=${line%%=*}
        path=${line#*=}
        if [ "$what" = "storage driver" ]; then
            [ "$path" = vfs ] || { echo "podman's storage driver is $path, not the sandbox's vfs"; return 1; }
            continue
        fi
        case $path/ in
            "$state"/*) ;;
            *) echo "podman's $what is $path, not inside the sandbox $state"; return 1 ;;
        esac
    done <<<"$info"
}

# Processes of ours that belong to the sandbox: podman, conmon or the pause
# process, with the sandbox in their environment or command line.
sandbox_pids() { # STATE
    local proc pid uid
    uid=$(id -u)
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        if [ "$pid" = $$ ] || [ "$pid" = "${BASHPID:-}" ]; then continue; fi
        [ "$(stat -c %u -- "$proc" 2>/dev/null)" = "$uid" ] || continue
        # podman 3 names its pause process "podman pause".
        case $(cat -- "$proc/comm" 2>/dev/null) in
            podman | "podman pause" | conmon | catatonit) ;;
            *) continue ;;
        esac
        if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "XDG_RUNTIME_DIR=$1/run" \
            || tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qF "$1/"; then
            echo "$pid"
        fi
    done
}

end_sandbox_processes() { # STATE
    local pids pid
    pids=$(sandbox_pids "$1")
    [ -n "$pids" ] || return 0
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        pids=$(sandbox_pids "$1")
        [ -n "$pids" ] || return 0
        sleep 0.1
    done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Removes the storage folder: its containers first (only once podman is known
# to work inside it), then its files; as a plain user the image layers belong
# to subordinate ids and need podman's user namespace to go.
remove_state() { # STATE
    local state=$1 why
    use_sandbox_env "$state"
    if command -v podman >/dev/null && [ -d "$state/home" ]; then
        if why=$(points_at_sandbox "$state"); then
            podman rm --all --force >/dev/null 2>&1 || true
            podman unshare rm -rf -- "$state/storage" "$state/run" 2>/dev/null || true
        else
            say "not asking podman to remove anything: $why"
        fi
    fi
    end_sandbox_processes "$state"
    if ! rm -rf -- "$state" 2>/dev/null; then
        say "could not remove all of $state; files of subordinate ids are left there"
        return 1
    fi
}

remove_sandbox() { # DIR
    [ -e "$1" ] || [ -L "$1" ] || return 0
    local dir state status=0
    dir=$(cd "$1" && pwd)
    if [ -L "$dir/state" ]; then
        if state=$(checked_state "$dir"); then
            remove_state "$state" || status=1
        elif [ -e "$(readlink -- "$dir/state")" ]; then
            say "leaving it alone: $state"
        fi
    fi
    rm -rf -- "$dir"
    return $status
}

if [ $# -eq 2 ] && [ "$1" = --remove ]; then
    remove_sandbox "$2"
    exit
fi
if [ $# -eq 2 ] && [ "$1" = --stop ]; then
    if [ -L "$2/state" ] && state=$(checked_state "$(cd "$2" && pwd)"); then
        end_sandbox_processes "$state"
    fi
    exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO | --remove DIR | --stop DIR" >&2
    exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
hello=$2
rm -f "$dir/ready"

if ! command -v podman >/dev/null; then
    say "podman is not installed; install podman, runc and uidmap (Debian: apt-get install podman runc uidmap)"
    # Outside CI the tests that need podman then skip (CTest reads 77 as skipped).
    [ "${CI:-}" = true ] && exit 1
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
    ln -s "$state" "$dir/state"
fi
mkdir -p "$state/home/.config/containers" "$state/run" "$state/tmp"
chmod 700 "$state/home" "$state/run"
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
    # a /var/lib of the sandbox's own, in a mount namespace of its own.
    if [ "$(id -u)" -eq 0 ] && mkdir -p "$state/var-lib" \
        && unshare --mount --propagation private true 2>/dev/null; then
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
