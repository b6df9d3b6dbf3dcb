#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: make-sandbox.sh DIR HELLO
#        make-sandbox.sh --remove DIR
#
# Makes DIR a throwaway podman environment: its own storage and its own
# containers.conf, the local image "hello-world" built around the static
# program HELLO, and no container. Point podman at it with
#   CONTAINERS_STORAGE_CONF=DIR/storage.conf CONTAINERS_CONF=DIR/containers.conf
# (DIR/env holds those two lines). Running it again keeps the image and
# removes every container. DIR/ready marks a sandbox that is ready to use.
# --remove deletes the sandbox and its storage.
set -euo pipefail

# podman's runtime stalls for 20 s on every container ("Exceeded conmon
# timeout waiting for container to exit") once the path of the container's
# directory in storage grows past about 150 characters, as a build tree a few
# folders deep gives. So the storage lives at a short path of its own, named
# after DIR and linked from DIR/state.
state_dir() { # DIR
    printf '/tmp/norva-sandbox-%s' "$(printf '%s' "$1" | sha256sum | cut -c1-12)"
}

if [ $# -eq 2 ] && [ "$1" = --remove ]; then
    [ -d "$2" ] || exit 0
    dir=$(cd "$2" && pwd)
    rm -rf "$(state_dir "$dir")" "$dir"
    exit 0
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO | --remove DIR" >&2
    exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
hello=$2
state=$(state_dir "$dir")
# shellcheck disable=SC2174 # only the last folder is new; its parent exists
mkdir -p -m 700 "$state"
if [ ! -O "$state" ]; then
    echo "make-sandbox: $state belongs to someone else" >&2
    exit 1
fi
ln -sfn "$state" "$dir/state"

rm -f "$dir/ready"
if ! command -v podman >/dev/null; then
    echo "make-sandbox: podman is not installed (Debian: apt-get install podman runc)" >&2
    # Outside CI the tests that need podman then skip (CTest reads 77 as skipped).
    [ "${CI:-}" = true ] && exit 1
    exit 77
fi

export CONTAINERS_STORAGE_CONF="$dir/storage.conf"
export CONTAINERS_CONF="$dir/containers.conf"
printf 'CONTAINERS_STORAGE_CONF=%s\nCONTAINERS_CONF=%s\n' "$CONTAINERS_STORAGE_CONF" "$CONTAINERS_CONF" >"$dir/env"

# vfs needs no kernel overlay support or fuse, so it works as root and as a
# plain user, on a host or inside a container.
cat >"$CONTAINERS_STORAGE_CONF" <<CONF
[storage]
driver = "vfs"
graphroot = "$state/storage"
runroot = "$state/run"
CONF

# Everything podman keeps besides storage stays in the sandbox too.
write_containers_conf() { # RUNTIME ULIMITS-LINE
    cat >"$CONTAINERS_CONF" <<CONF
[containers]
netns = "none"
$2

[engine]
runtime = "$1"
tmp_dir = "$state/tmp"
events_logger = "file"
events_logfile_path = "$state/tmp/events.log"

[network]
network_config_dir = "$state/networks"
CONF
}

# The runtime and limits an earlier run chose, or for now just enough to
# import the image.
if [ -f "$dir/engine" ]; then
    { read -r runtime; read -r ulimits || true; } <"$dir/engine"
    write_containers_conf "$runtime" "$ulimits"
else
    write_containers_conf runc ""
fi

if ! podman image exists hello-world 2>/dev/null; then
    rm -rf "$dir/image"
    mkdir -p "$dir/image"
    cp "$hello" "$dir/image/hello"
    tar -C "$dir/image" -cf "$dir/hello-world.tar" hello
    podman import --quiet --change 'CMD ["/hello"]' "$dir/hello-world.tar" hello-world >/dev/null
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
        echo "make-sandbox: podman cannot run a container here; its last answer:" >&2
        cat "$dir/probe.log" >&2
        exit 1
    fi
    printf '%s\n%s\n' "$runtime" "$ulimits" >"$dir/engine"
fi

podman rm --all --force >/dev/null
touch "$dir/ready"
