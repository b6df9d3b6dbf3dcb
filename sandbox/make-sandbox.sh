#!/usr/bin/env bash
# Usage: make-sandbox.sh DIR HELLO
#
# Makes DIR a throwaway podman environment: its own storage and its own
# containers.conf, the local image "hello-world" built around the static
# program HELLO, and no container. Point podman at it with
#   CONTAINERS_STORAGE_CONF=DIR/storage.conf CONTAINERS_CONF=DIR/containers.conf
# (DIR/env holds those two lines). Running it again keeps the image and
# removes every container. DIR/ready marks a sandbox that is ready to use.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO" >&2
    exit 2
fi
mkdir -p "$1"
dir=$(cd "$1" && pwd)
hello=$2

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
graphroot = "$dir/storage"
runroot = "$dir/run"
CONF

# Everything podman keeps besides storage stays in the sandbox too.
write_containers_conf() { # RUNTIME ULIMITS-LINE
    cat >"$CONTAINERS_CONF" <<CONF
[containers]
netns = "none"
$2

[engine]
runtime = "$1"
tmp_dir = "$dir/tmp"
events_logger = "file"
events_logfile_path = "$dir/tmp/events.log"

[network]
network_config_dir = "$dir/networks"
CONF
}

if ! podman image exists hello-world 2>/dev/null; then
    # A tiny conf is enough to import; the runtime is chosen below.
    write_containers_conf runc ""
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
    chosen=""
    for runtime in crun runc; do
        command -v "$runtime" >/dev/null || continue
        for ulimits in "" 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'; do
            write_containers_conf "$runtime" "$ulimits"
            if podman run --rm hello-world >/dev/null 2>"$dir/probe.log"; then
                chosen="$runtime $ulimits"
                break 2
            fi
        done
    done
    if [ -z "$chosen" ]; then
        echo "make-sandbox: podman cannot run a container here; its last answer:" >&2
        cat "$dir/probe.log" >&2
        exit 1
    fi
    echo "$chosen" >"$dir/engine"
fi

podman rm --all --force >/dev/null
touch "$dir/ready"
