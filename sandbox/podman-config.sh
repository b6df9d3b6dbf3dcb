#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by make-sandbox.sh: the environment that points podman at a
# sandbox, and the check that podman really keeps everything there.

# The PATH that conmon gets, and root's sandbox after its own podman.
machine_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# Replaces file $1 with what comes in, at once, by a rename: a podman that
# starts meanwhile reads the old file or the new one, never an empty or half
# written one. The exit command that conmon starts on its own when a
# container ends (as the first probe's may, while the next probe's settings
# are written) takes an empty containers.conf for no settings at all, and
# then opens podman's default lock table, root's /dev/shm/libpod_lock or a
# plain user's /dev/shm/libpod_rootless_lock_UID, to take (or, for a
# container run with --rm, free) the ended container's lock number there: a
# number that may belong to one of the machine's real containers.
replace_file() { # FILE
    rm -f -- "$1.new"
    (set -C && cat >"$1.new")
    mv -f -- "$1.new" "$1"
}

# The environment that points podman, its exit command (conmon runs
# "podman container cleanup" with little more than HOME, XDG_RUNTIME_DIR and
# PATH, so containers.conf hands conmon the rest) and everything under them at
# the sandbox. The XDG folders are set to what HOME alone would give, so a
# caller's own settings cannot leak in; podman copies images through TMPDIR
# whatever image_copy_tmp_dir says. A plain user's podman 3 takes the
# storage driver from STORAGE_DRIVER only: with CONTAINERS_STORAGE_CONF set it
# picks overlay whenever fuse-overlayfs is installed. Root's PATH leads to
# the sandbox's own podman first (own-podman.sh).
sandbox_env() { # STATE RUN
    [ "$EUID" -ne 0 ] || echo "PATH=$1/bin:$machine_path"
    cat <<ENV
HOME=$1/home
XDG_RUNTIME_DIR=$2
XDG_CONFIG_HOME=$1/home/.config
XDG_DATA_HOME=$1/home/.local/share
XDG_CACHE_HOME=$1/home/.cache
CONTAINERS_CONF=$1/home/.config/containers/containers.conf
CONTAINERS_STORAGE_CONF=$1/home/.config/containers/storage.conf
STORAGE_DRIVER=vfs
TMPDIR=$1/tmp
ENV
}

# The same for this script's own commands, whose PATH stays the caller's
# after root's sandbox's own podman.
use_sandbox_env() { # STATE RUN
    local line
    while IFS= read -r line; do
        case $line in
            PATH=*) export PATH="$1/bin:$PATH" ;;
            *) export "${line?}" ;;
        esac
    done < <(sandbox_env "$1" "$2")
    # Remote mode would send every command to some other engine.
    unset CONTAINER_HOST CONTAINER_CONNECTION
}

# Before anything that removes or changes a container or image: podman must
# really use the sandbox's vfs storage and keep every place it reports (in
# its answer to `podman info` and in its debug log, which differ between
# versions) inside the sandbox's storage or run folder. Prints the reason
# when it does not.
points_at_sandbox() { # STATE RUN
    local storage=$1 run=$2 info log line what path found=""
    if [ "$HOME" != "$storage/home" ] || [ "$XDG_RUNTIME_DIR" != "$run" ]; then
        echo "HOME is $HOME and XDG_RUNTIME_DIR $XDG_RUNTIME_DIR, not the sandbox's $storage/home and $run"
        return 1
    fi
    if [ "$EUID" -eq 0 ] && [ "$(command -v podman)" != "$storage/bin/podman" ]; then
        echo "podman is $(command -v podman || echo missing), not the sandbox's own $storage/bin/podman"
        return 1
    fi
    if ! info=$(podman --log-level=debug info --format json 2>"$storage/info.log"); then
        echo "podman info failed: $(grep -v 'level=' "$storage/info.log" | tail -n 3)"
        return 1
    fi
    log=$(sed -n 's/.*msg="Using \(graph root\|run root\|static dir\|tmp dir\|volume path\) \(.*\)"$/\1=\2/p
        s/.*msg="Initializing boltdb state at \(.*\)"$/database=\1/p' "$storage/info.log")
    rm -f "$storage/info.log"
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
                "$storage"/* | "$run"/*) ;;
                *) echo "podman's $what is $path, not inside the sandbox $storage"; return 1 ;;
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

# vfs needs no kernel overlay support or fuse, so it works as root and as a
# plain user, on a host or inside a container. Root's podman reads graphroot,
# a plain user's rootless_storage_path (podman 3 reads nothing else; podman 5
# warns on every command when both are set, and graphroot wins).
write_storage_conf() { # STATE RUN
    local graph_setting=graphroot
    [ "$EUID" -eq 0 ] || graph_setting=rootless_storage_path
    replace_file "$1/home/.config/containers/storage.conf" <<CONF
[storage]
driver = "vfs"
$graph_setting = "$1/storage"
runroot = "$2/containers"
CONF
}

# cgroupfs for all: podman 3.0 does not fall back to it where systemd does
# not run the machine, a plain user's sandbox has no user session bus of
# systemd's, and for root systemd would keep a transient unit of each
# container in the machine's /run/systemd/transient, which no mount
# namespace of the sandbox's covers. For the same reason containers' logs
# are files of the storage folder, never the machine's journal, which some
# systems' podman takes by default. File locks live in tmp_dir; the default
# lock table in /dev/shm is shared with every other podman of the same user
# and leaks slots. Without conmon_env_vars, podman 3's exit command reads no
# CONTAINERS_CONF and opens that table after all.
write_containers_conf() { # STATE RUN RUNTIME ULIMITS-LINE
    local conmon_env line
    conmon_env="\"PATH=$machine_path\""
    while IFS= read -r line; do
        [ "${line%%=*}" = PATH ] || conmon_env+=", \"$line\""
    done < <(sandbox_env "$1" "$2")
    replace_file "$1/home/.config/containers/containers.conf" <<CONF
[containers]
netns = "none"
log_driver = "k8s-file"
$4

[engine]
runtime = "$3"
cgroup_manager = "cgroupfs"
conmon_env_vars = [$conmon_env]
lock_type = "file"
tmp_dir = "$1/tmp"
volume_path = "$1/storage/volumes"
image_copy_tmp_dir = "$1/tmp"
events_logger = "file"
events_logfile_path = "$1/tmp/events.log"

[network]
network_config_dir = "$1/networks"
CONF
}
