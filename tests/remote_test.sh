#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: remote
# Usage: remote_test.sh NORVA HELLO
#
# The built tool NORVA against podman's remote mode on three simulated ssh
# hosts. Each host is a network namespace on a private bridge, with an sshd
# of its own (own host key, key-only login, listening on its namespace
# address only) in front of its own podman service, whose storage is a
# sandbox with the local image "hello-world" built around HELLO. The test
# talks only to the addresses it gave its namespaces. Needs root; skips (77)
# otherwise.
#
# The file first runs itself again as the first process of network, mount
# and pid namespaces of its own (unshare, which takes the child with it when
# it is killed), with fresh tmpfs over /run, /tmp, /var/tmp and /dev/shm.
# The bridge, the links, the hosts' namespaces (in that /run/netns), sshd's
# /run/sshd and every folder and process the test makes are then inside
# those namespaces, and end with them: a test killed at any moment, also by
# SIGKILL, leaves nothing on the machine. unshare holds back INT and TERM
# sent to it alone until the test ends; sent to the process group (Ctrl-C,
# timeout(1)) they reach the test, which then tears down as on any signal.
#
# The set-up comes first, as test_setup steps; nothing meant for a remote
# engine runs before the probe has shown that this podman goes remote. The
# tear-down is registered before the first thing is made, so it runs also
# when a step or case fails and on a signal. Then the cases, named after
# what the tool is asked for, on which host and how the client reaches it:
# a case runs the tool with `call`, podman itself with `podman_says` on the
# same command line, and compares. A case that breaks a host (stops its
# sshd, say) mends it with test_when_finished, so every host serves again
# for the next case. A new failure is a row of the failures table; any
# other case is a test_case among its neighbours. At the end the tear-down
# runs in the file's own shell, and the last cases check it left nothing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"

# The namespaces the file runs in. Its test folder is made only inside
# them, or where the file skips: one made before the exec would be left.
own_namespaces=(--net --mount --pid --fork --kill-child --mount-proc --propagation private)
if [ "${1:-}" != --in-namespaces ]; then
    if [ "$(id -u)" -ne 0 ]; then
        test_init remote
        test_skip_all "needs root to make network namespaces and a bridge"
    fi
    if ! unshare "${own_namespaces[@]}" -- true 2>/dev/null; then
        test_init remote
        test_require unshare util-linux
        test_skip_all "no network, mount and pid namespaces of this file's own here (unshare ${own_namespaces[*]})"
    fi
    exec unshare "${own_namespaces[@]}" -- bash "$0" --in-namespaces "$@"
fi
shift
norva=${NORVA_TEST_EXE:-$1}
hello=$2

# The places the test, sshd and root's podman write in, each a fresh tmpfs
# of this mount namespace. What the test runs from (the tool, HELLO and this
# tree) stays where it is when it lies below one of them, as a clone in /tmp
# does: bound back from the folder the tmpfs hid, held open for that. The
# bind's source is named through /proc, which mount must not resolve to
# the path it spells.
private_places() { # PATH...
    local place mode fd path
    for place in /dev/shm /tmp /var/tmp /run; do
        mode=1777
        [ "$place" = /run ] && mode=755
        exec {fd}<"$place" || return
        mount -t tmpfs -o "mode=$mode" norva-remote "$place" || return
        for path in "$@"; do
            if [[ $path != "$place"/* ]] || [ -e "$path" ]; then
                continue
            fi
            if [ -d "/proc/self/fd/$fd/${path#"$place"/}" ]; then
                mkdir -p "$path" || return
            else
                mkdir -p "${path%/*}" && : >"$path" || return
            fi
            mount --no-canonicalize --bind "/proc/self/fd/$fd/${path#"$place"/}" "$path" || return
        done
        exec {fd}<&-
    done
}
private=$(private_places "$(cd "$here/.." && pwd -P)" "$(realpath "$norva")" "$(realpath "$hello")" 2>&1)
private_status=$?
# What the test makes in TMPDIR goes to the private /tmp too.
export TMPDIR=/tmp
test_init remote
[ "$private_status" -eq 0 ] || test_fatal "cannot make private /run, /tmp, /var/tmp and /dev/shm: $private"
ip link set lo up || test_fatal "loopback of the test's network namespace would not come up"
make_sandbox=$here/../sandbox/make-sandbox.sh

hosts=3
concurrent=12
# Failures measured at well under a second; the bound leaves room for a
# loaded machine. Every call of the tool is cut off at the hard limit, so a
# stall fails the case instead of hanging the test.
failure_bound=30
hard_limit=60
greeting='Hello from the hello-world image!
podman ran this program in the container "norva".
'

PATH=$PATH:/usr/sbin:/sbin
test_require ip iproute2
test_require ss iproute2
test_require sshd openssh-server
test_require ssh-keygen openssh-client
test_require podman podman
test_require setpriv util-linux
test_require unshare util-linux
sshd_path=$(command -v sshd)

# ---- Set-up and tear-down ----

# State the tear-down works from; filled in as the set-up goes. The pids of
# sshd and the podman services are in files ($work/pids, and the current
# one of each host in its folder), as cases restart them too.
work=""
bridge=""
namespaces=()
links=()
sandboxes=()
pids=()
torn_down=false

# Runs COMMAND with the environment that points podman at the sandbox DIR.
in_sandbox() { # DIR COMMAND...
    local dir=$1
    shift
    # shellcheck disable=SC1090,SC1091 # written by make-sandbox.sh
    (set -a && . "$dir/env" && set +a && PODMAN_IGNORE_CGROUPSV1_WARNING=1 exec "$@")
}

# Whether PID is still one of the test's own processes: its command line
# names the work folder (sshd's configuration, the service's socket). A pid
# that ended and came to another process is not.
ours() { # PID
    local args
    [ -n "$work" ] || return 1
    mapfile -d '' -t args 2>/dev/null <"/proc/$1/cmdline" || return 1
    [[ "${args[*]}" == *"$work"* ]]
}
gone() { ! ours "$1"; }

# Ends each process by its pid, and whatever still runs inside the
# namespaces (sshd's session children), then removes namespaces, links,
# sandboxes and the work folder. Works in the file's own shell and in the
# subshell the library runs it in when the file ends early. When the file
# is killed, its namespaces take all of it instead.
teardown() {
    $torn_down && return
    torn_down=true
    local dir pid ns link
    [ -n "$work" ] && [ -f "$work/pids" ] && mapfile -t pids <"$work/pids"
    for dir in "${sandboxes[@]}"; do
        [ -f "$dir/env" ] && in_sandbox "$dir" timeout 60 podman rm --all --force >/dev/null 2>&1
    done
    # CONT as well, for an sshd a case left stopped.
    for pid in "${pids[@]}"; do
        ours "$pid" && kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null
    done
    # Watched rather than waited for: a case's restart is another shell's
    # child, and bash reaps its own without being asked.
    for pid in "${pids[@]}"; do
        wait_for 20 "process $pid to end" gone "$pid"
    done
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
        ip netns delete "$ns" 2>/dev/null
    done
    for link in "${links[@]}"; do
        ip link show dev "$link" >/dev/null 2>&1 && ip link delete dev "$link"
    done
    for dir in "${sandboxes[@]}"; do
        "$make_sandbox" --remove "$dir"
    done
    [ -n "$work" ] && rm -rf "$work"
    return 0
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# One host: namespace NS on the bridge at ADDR, its sshd, its sandbox and
# the podman service on SOCK.
host_dir() { echo "$work/$1"; }
host_addr() { echo "$subnet.$((10 + $1))"; }
# The socket lies in the sandbox's storage folder, as root's podman of the
# sandbox can write nothing else, reached through a link in the host's
# folder, so that the service's command line names the work folder.
host_sock() { echo "$work/$1/sock/podman.sock"; }
host_ns() { echo "nvr-$tag-$1"; }

# Whether something in namespace NS listens on ADDRESS.
listening() { # NS ADDRESS
    [[ $(ip netns exec "$1" ss -Hltn "src $2") == *LISTEN* ]]
}

start_sshd() { # HOST
    local dir ns addr pid
    dir=$(host_dir "$1")
    ns=$(host_ns "$1")
    addr=$(host_addr "$1")
    ip netns exec "$ns" "$sshd_path" -D -f "$dir/sshd_config" -E "$dir/sshd.log" \
        </dev/null >>"$dir/sshd.out" 2>&1 &
    pid=$!
    echo "$pid" >>"$work/pids"
    echo "$pid" >"$dir/sshd.pid"
    wait_for 10 "sshd on host $1" listening "$ns" "$addr:22" || {
        cat "$dir/sshd.out" "$dir/sshd.log"
        return 1
    }
}

start_service() { # HOST
    local dir sock pid
    dir=$(host_dir "$1")
    sock=$(host_sock "$1")
    ln -sfn "$(readlink "$dir/sb/storage")" "$dir/sock"
    # A socket left by the service before is not this one's.
    rm -f "$sock"
    # Not inside the namespace: ip netns exec remounts /sys, and the runtime
    # then finds no cgroups. sshd reaches the socket by its path.
    # In a subshell that becomes podman, so that $! is podman's pid.
    # shellcheck disable=SC1090,SC1091 # written by make-sandbox.sh
    (set -a && . "$dir/sb/env" && set +a && PODMAN_IGNORE_CGROUPSV1_WARNING=1 exec podman system service --time=0 "unix://$sock") \
        </dev/null >>"$dir/service.log" 2>&1 &
    pid=$!
    echo "$pid" >>"$work/pids"
    echo "$pid" >"$dir/service.pid"
    wait_for 20 "the podman service of host $1" test -S "$sock" || {
        cat "$dir/service.log"
        return 1
    }
}

# Ends the process whose pid is in FILE of HOST's folder.
stop_host_process() { # HOST FILE
    local pid
    pid=$(cat "$(host_dir "$1")/$2")
    # It may end on the TERM before the CONT (for a stopped one) reaches it;
    # whether it has ended is what the wait looks at.
    if ours "$pid"; then
        kill -TERM "$pid" 2>/dev/null || true
        kill -CONT "$pid" 2>/dev/null || true
    fi
    wait_for 20 "the process in $2 of host $1 to end" gone "$pid"
}
stop_sshd() { stop_host_process "$1" sshd.pid; }
stop_service() { stop_host_process "$1" service.pid; }

# sshd on HOST again with AllowTcpForwarding no, a common hardening; and
# back to what podman needs.
set_forwarding() { # HOST no|local
    stop_sshd "$1"
    sed -i "s/^AllowTcpForwarding .*/AllowTcpForwarding $2/" "$(host_dir "$1")/sshd_config"
    start_sshd "$1"
}
forbid_forwarding() { set_forwarding "$1" no; }
allow_forwarding() { set_forwarding "$1" local; }

make_host() { # HOST
    local dir ns addr veth peer
    dir=$(host_dir "$1")
    ns=$(host_ns "$1")
    addr=$(host_addr "$1")
    veth=nvh$1$tag
    peer=nvn$1$tag
    mkdir "$dir" || return

    ip netns add "$ns" || return
    namespaces+=("$ns")
    ip link add "$veth" type veth peer name "$peer" netns "$ns" || return
    links+=("$veth")
    ip link set "$veth" master "$bridge" up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$addr/24" dev "$peer" &&
        ip -n "$ns" link set "$peer" up || return

    ssh-keygen -q -t ed25519 -N '' -C "host $1" -f "$dir/host_key" || return
    cat >"$dir/sshd_config" <<CONF
ListenAddress $addr:22
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
# What podman's ssh needs: a forwarded unix socket, and room for two
# logins per call when many calls come at once.
AllowStreamLocalForwarding yes
AllowTcpForwarding local
MaxStartups 100:30:200
LogLevel VERBOSE
CONF
    # OpenSSH 9.8 and later shut out an address whose connections keep
    # failing, as the failure cases' do on purpose; older ones lack the word.
    if "$sshd_path" -t -f "$dir/sshd_config" -o PerSourcePenalties=no 2>/dev/null; then
        echo "PerSourcePenalties no" >>"$dir/sshd_config"
    fi
    start_sshd "$1" || return
    printf '%s %s\n' "$addr" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$work/home/.ssh/known_hosts"

    sandboxes+=("$dir/sb")
    "$make_sandbox" "$dir/sb" "$hello" || return
    start_service "$1"
}

# Before any call meant for a remote engine: does this podman take
# CONTAINER_HOST and CONTAINER_CONNECTION? One that ignores them drives the
# local engine instead (podman 3 without --remote does), which for root is
# the machine's own. So the probe asks for a socket that does not exist: a
# podman that honours the variable fails and names that socket. Its calls
# run with a home, configuration and storage of the probe's own, in a mount
# namespace where the folders podman keeps things in by default are empty
# ones of that namespace: even a podman that answers locally touches
# nothing real.
make_probe() {
    probe=$work/probe
    mkdir -m 700 "$probe" "$probe/home" "$probe/run" || return
    cat >"$probe/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$probe/storage"
runroot = "$probe/run/storage"
rootless_storage_path = "$probe/storage"
CONF
    cat >"$probe/containers.conf" <<CONF
[engine]
cgroup_manager = "cgroupfs"
events_logger = "none"
lock_type = "file"
static_dir = "$probe/storage/libpod"
tmp_dir = "$probe/run/libpod"
volume_path = "$probe/storage/volumes"

[engine.service_destinations.probe]
uri = "unix://$probe/absent-connection.sock"

[network]
network_config_dir = "$probe/networks"
CONF
}

# Runs COMMAND in a mount namespace of its own, in which the folders podman
# keeps things in by default are empty ones.
shielded() { # COMMAND...
    # shellcheck disable=SC2016 # expanded by that sh
    unshare --mount --propagation private -- sh -c '
        for dir in /var/lib /var/tmp /run /dev/shm; do
            mount -t tmpfs -o mode=1777 norva-shield "$dir" || exit 125
        done
        exec "$@"' - "$@"
}

isolated() { # SEARCH-PATH [NAME=VALUE...] COMMAND...
    local search=$1
    shift
    shielded env -i PATH="$search" HOME="$probe/home" XDG_RUNTIME_DIR="$probe/run" \
        XDG_CONFIG_HOME="$probe/home/.config" XDG_DATA_HOME="$probe/home/.local/share" \
        XDG_CACHE_HOME="$probe/home/.cache" CONTAINERS_CONF="$probe/containers.conf" \
        CONTAINERS_STORAGE_CONF="$probe/storage.conf" "$@"
}

# podman 3 goes remote only with --remote on its command line, which the tool
# does not pass; a podman first on the client's PATH that adds it does.
make_wrapper() {
    mkdir "$work/client-bin" || return
    printf '#!/bin/sh\nexec %s --remote "$@"\n' "$(command -v podman)" >"$work/client-bin/podman" || return
    chmod 755 "$work/client-bin/podman" || return
    client_path=$work/client-bin:$PATH
}

# Whether a podman ps on the client's PATH with NAME=VALUE fails and names
# SOCKET; prints podman's answer when it does not.
goes_remote() { # NAME=VALUE SOCKET
    local answer
    answer=$(isolated "$client_path" "$1" timeout 30 podman ps --all --quiet 2>&1) && {
        printf 'it answered from the local engine, with exit status 0%s\n' "${answer:+: $answer}"
        return 1
    }
    [[ $answer == *"$2"* ]] && return
    printf 'it failed without naming %s: %s\n' "$2" "$answer"
    return 1
}

# sshd's run-time folder, where it confines its unprivileged part, is the
# private /run's own.
make_bridge() {
    ip addr add "$subnet.1/24" dev "$bridge" && ip link set "$bridge" up || return
    mkdir -m 755 /run/sshd
}

# The named connections, with the client key IDENTITY.
destinations() { # IDENTITY
    local host
    echo '[engine]'
    for host in $(seq "$hosts"); do
        printf '\n[engine.service_destinations.host%s]\nuri = "ssh://root@%s:22%s"\nidentity = "%s"\n' \
            "$host" "$(host_addr "$host")" "$(host_sock "$host")" "$1"
    done
}

# The client: its own home (for known_hosts), a key every host takes, a
# key none takes.
make_client() {
    mkdir -m 700 "$work/home" "$work/home/.ssh" "$work/out" || return
    ssh-keygen -q -t ed25519 -N '' -C client -f "$work/id" || return
    ssh-keygen -q -t ed25519 -N '' -C stranger -f "$work/stranger" || return
    cp "$work/id.pub" "$work/authorized_keys"
}

# The named connections for root, and a plain user's client, with the
# connections in its own containers.conf and a copy of the tool it can
# reach.
user_uid=65534
# What a plain user's podman leaves in /tmp when it has no runtime folder
# of its own; there must be no more of it afterwards than before.
user_tmp=("/tmp/containers-user-$user_uid" "/tmp/podman-run-$user_uid")
make_connections() {
    cp "$work/home/.ssh/known_hosts" "$work/known_hosts.written" || return
    destinations "$work/id" >"$work/client.conf" || return
    user_home=$work/user
    chmod 711 "$work" || return
    mkdir -m 700 "$user_home" "$user_home/.ssh" "$user_home/.config" "$user_home/.config/containers" "$user_home/run" || return
    cp "$work/id" "$user_home/id" || return
    cp "$work/known_hosts.written" "$user_home/.ssh/known_hosts" || return
    cp "$norva" "$user_home/norva" || return
    destinations "$user_home/id" >"$user_home/.config/containers/containers.conf" || return
    chown -R "$user_uid:$user_uid" "$user_home"
}

setup_started=$(now_us)
# The test's network namespace has no address or route but loopback's.
subnet=10.213.47
work=$(mktemp -d /tmp/nvr.XXXXXX) || test_fatal "cannot make the work folder in /tmp"
test_when_finished teardown
tag=${work##*.}
: >"$work/pids"

test_setup "the probe's home, configuration and storage" make_probe
version=$(isolated "$PATH" podman --version 2>&1) || test_skip_all "podman --version failed: $version"
version=${version##* }
generation=${version%%.*}
client_path=$PATH
if [ "$generation" = 3 ]; then
    test_setup "the --remote wrapper for podman 3" make_wrapper
fi
for row in "CONTAINER_HOST=unix://$probe/absent-host.sock|$probe/absent-host.sock" \
    "CONTAINER_CONNECTION=probe|$probe/absent-connection.sock"; do
    variable=${row%%|*}
    why=$(goes_remote "$variable" "${row#*|}") && continue
    # Either way nothing after this may run, as the tool would drive the
    # local engine; a generation the man page describes should have gone
    # remote, and says so.
    if [ "$generation" -ge 3 ] 2>/dev/null; then
        test_skip_all "podman $version does not take ${variable%%=*}, where it should: $why"
    fi
    test_skip_all "podman $version does not take ${variable%%=*}, so the tool would drive the local engine: $why"
done

# What the man page warns of: without --remote, podman 3 ignores both, and
# remote = true in containers.conf as well.
remote_conf() {
    sed 's/^\[engine\]$/&\nremote = true/' "$probe/containers.conf" >"$probe/remote.conf"
}
if [ "$generation" = 3 ]; then
    test_setup "a containers.conf with remote = true" remote_conf
    for row in "CONTAINER_HOST|CONTAINER_HOST=unix://$probe/absent-host.sock" \
        "CONTAINER_CONNECTION|CONTAINER_CONNECTION=probe" \
        "remote = true|CONTAINERS_CONF=$probe/remote.conf CONTAINER_HOST=unix://$probe/absent-host.sock"; do
        read -ra variables <<<"${row#*|}"
        test_case "podman 3 without --remote ignores ${row%%|*} and answers from the local engine" \
            check_status 0 isolated "$PATH" "${variables[@]}" timeout 30 podman ps --all --quiet
    done
fi

bridge=nvb$tag
ip link add "$bridge" type bridge || test_skip_all "cannot make a bridge here (no network administration rights)"
links+=("$bridge")
test_setup "the bridge $bridge at $subnet.1" make_bridge
test_setup "the client's home and keys" make_client
for host in $(seq "$hosts"); do
    test_setup "host $host: namespace, sshd, sandbox and podman service" make_host "$host"
done
# shellcheck disable=SC2034 # read in a case body
user_tmp_before=$(ls -d "${user_tmp[@]}" 2>/dev/null)
test_setup "the named connections, and the plain user's client" make_connections
setup_ms=$((($(now_us) - setup_started) / 1000))

# ---- What the cases use ----

# The client environment for HOST in MODE: root with ssh://... in
# CONTAINER_HOST, root with a named connection in CONTAINER_CONNECTION, a
# plain user with a named connection of its own, or root with one in its
# home.
client_env() { # MODE HOST
    printf '%s\n' "PATH=$client_path"
    case $1 in
        host) printf '%s\n' "HOME=$work/home" "CONTAINERS_CONF=$work/client.conf" \
            "CONTAINER_HOST=ssh://root@$(host_addr "$2"):22$(host_sock "$2")" "CONTAINER_SSHKEY=$work/id" ;;
        connection) printf '%s\n' "HOME=$work/home" "CONTAINERS_CONF=$work/client.conf" \
            "CONTAINER_CONNECTION=host$2" ;;
        user) printf '%s\n' "HOME=$user_home" "XDG_RUNTIME_DIR=$user_home/run" "CONTAINER_CONNECTION=host$2" ;;
        root-home) printf '%s\n' "HOME=$work/root-home" "CONTAINER_CONNECTION=host$2" ;;
    esac
}

# The command that runs a client program in MODE.
client_command() { # MODE
    if [ "$1" = user ]; then
        printf '%s\n' setpriv --reuid="$user_uid" --regid="$user_uid" --clear-groups
    fi
    printf '%s\n' timeout "$hard_limit"
}

# Runs the tool with WORD in a clean environment: the client's, then any
# NAME=VALUE given. Its output lands in out/NAME, its standard error in
# out/NAME.err, its exit status in out/NAME.status and in $status, its
# milliseconds in $elapsed_ms. A call still running at the hard limit fails.
call() { # NAME MODE HOST WORD [NAME=VALUE...]
    local name=$1 mode=$2 host=$3 word=$4 started tool=$norva
    shift 4
    local env=() command=()
    mapfile -t env < <(client_env "$mode" "$host")
    mapfile -t command < <(client_command "$mode")
    if [ "$mode" = user ]; then
        tool=$user_home/norva
    fi
    started=$(now_us)
    status=0
    env -i "${env[@]}" "$@" "${command[@]}" "$tool" "$word" >"$work/out/$name" 2>"$work/out/$name.err" ||
        status=$?
    elapsed_ms=$((($(now_us) - started) / 1000))
    echo "$status" >"$work/out/$name.status"
    if [ "$status" -eq 124 ]; then
        echo "$name: norva $word on host $host was still running after $hard_limit s" >&2
        return 1
    fi
}

# The call NAME wrote nothing on standard error and exited 0.
check_clean_exit() { # NAME
    check_equal "" "$(cat "$work/out/$1.err")"
    check_equal 0 "$(cat "$work/out/$1.status")"
}

# The last call took less than SECONDS.
check_took_under() { # SECONDS
    [ "$elapsed_ms" -lt $(($1 * 1000)) ] && return 0
    echo "expected to end within $1 s, took $elapsed_ms ms" >&2
    return 1
}

# FILE's bytes, with a dot after them so that command substitution keeps
# its last newlines.
bytes_of() { # FILE
    cat "$1"
    echo .
}

# The last COUNT bytes of FILE in hexadecimal.
last_bytes() { # COUNT FILE
    tail -c "$1" "$2" | od -An -tx1 | tr -d ' \n'
}

# podman itself, as the client, for the listing the tool's must match;
# shielded when $shield is set (shield=1 client_podman ...).
shield=
client_podman() { # MODE HOST ARGS...
    local env=() command=()
    mapfile -t env < <(client_env "$1" "$2")
    mapfile -t command < <(client_command "$1")
    shift 2
    ${shield:+shielded} env -i "${env[@]}" "${command[@]}" podman "$@"
}

# podman straight on HOST's storage, bypassing ssh: what the host really has.
host_podman() { # HOST ARGS...
    local dir
    dir=$(host_dir "$1")
    shift
    in_sandbox "$dir/sb" podman "$@"
}

# podman's own answer to the command line the tool runs for WORD, as the
# client in MODE with any NAME=VALUE, laid out as the tool lays it out: the
# error text, a newline, the output, a newline. In out/NAME.podman.
podman_says() { # NAME MODE HOST WORD [NAME=VALUE...]
    local name=$1 mode=$2 host=$3 word=$4
    shift 4
    local env=() command=() args=(ps --all --format json)
    if [ "$word" = start ]; then
        args=(run --name norva hello-world)
    fi
    mapfile -t env < <(client_env "$mode" "$host")
    mapfile -t command < <(client_command "$mode")
    env -i "${env[@]}" "$@" "${command[@]}" podman "${args[@]}" \
        >"$work/out/$name.podman-out" 2>"$work/out/$name.podman-err" || true
    { cat "$work/out/$name.podman-err"; echo; cat "$work/out/$name.podman-out"; echo; } >"$work/out/$name.podman"
}

# The tool's output for the call NAME is podman's own answer, byte for byte.
check_same_answer() { # NAME
    check_equal "$(bytes_of "$work/out/$1.podman")" "$(bytes_of "$work/out/$1")"
}

# The processes whose command line or environment (FILE in /proc/PID)
# holds TEXT, read without starting any that would hold it too.
processes_holding() { # FILE TEXT
    local file args
    for file in /proc/[0-9]*/"$1"; do
        mapfile -d '' -t args 2>/dev/null <"$file" || continue
        [[ "${args[*]}" == *"$2"* ]] && echo "${file%/*}: ${args[*]}"
    done
    return 0
}

# The full ID of the container "norva" on HOST, from its own storage.
container_id() { host_podman "$1" ps --all --no-trunc --format '{{.ID}}'; }

clear_hosts() {
    local host
    for host in $(seq "$hosts"); do
        host_podman "$host" rm --all --force >/dev/null || return
    done
}

# ---- Cases ----

# start, start again and status on every host, in each client mode. A
# round's cases build on each other: start makes the container that start
# again is refused for and status lists; the other hosts' containers are
# there so that status shows it asks the right host. Every host then holds
# its container "norva", which later cases rely on.
start_case() { # MODE HOST
    local name=$1-start-$2
    call "$name" "$1" "$2" start
    check_clean_exit "$name"
    check_equal $'\n'"$greeting"$'\n.' "$(bytes_of "$work/out/$name")"
    # The image by the name the host's podman gives it (podman 3 names
    # the imported image docker.io/library/hello-world).
    check_equal "norva $(host_podman "$2" images --format '{{.Repository}}:{{.Tag}}')" \
        "$(host_podman "$2" ps --all --format '{{.Names}} {{.Image}}')"
}

again_case() { # MODE HOST
    local name=$1-again-$2 id
    id=$(container_id "$2")
    call "$name" "$1" "$2" start
    check_clean_exit "$name"
    podman_says "$name" "$1" "$2" start
    check_same_answer "$name"
    check_match "the container name \"norva\" is already in use by \"?$id" "$(cat "$work/out/$name")"
}

status_case() { # MODE HOST
    local name=$1-status-$2 id other before after listing
    id=$(container_id "$2")
    # The listing says how long ago the container was made and how long
    # ago it ran, each to the second and each from a clock read of its
    # own, so podman's own listing can change from one moment to the next,
    # and one answer can hold the one field before its second ticked and
    # the other after. The tool's must be podman's just before or just
    # after; where it is neither, the round is tried again, and a tool
    # that changed any byte fails every round.
    for _ in $(seq 20); do
        before=$(client_podman "$1" "$2" ps --all --format json; echo .)
        call "$name" "$1" "$2" status
        after=$(client_podman "$1" "$2" ps --all --format json; echo .)
        listing=$(bytes_of "$work/out/$name")
        if [ "$listing" = $'\n'"${before%.}"$'\n.' ]; then
            after=$before
        fi
        [ "$listing" != $'\n'"${after%.}"$'\n.' ] || break
    done
    check_clean_exit "$name"
    check_equal $'\n'"${after%.}"$'\n.' "$listing"
    # This host's container, once, and no other.
    check_equal 1 "$(grep -c "\"Id\": \"$id\"" "$work/out/$name")"
    check_equal 1 "$(grep -c '"Id": ' "$work/out/$name")"
    for other in $(seq "$hosts"); do
        if [ "$other" != "$2" ]; then
            check_no_match "$(container_id "$other")" "$(cat "$work/out/$name")"
        fi
    done
}

for mode in host connection user; do
    test_setup "$mode: no container on any host" clear_hosts
    for host in $(seq "$hosts"); do
        test_case "$mode-start-$host: the greeting, and the one container on host $host" start_case "$mode" "$host"
    done
    for host in $(seq "$hosts"); do
        test_case "$mode-again-$host: podman's own refusal of the taken name, exactly" again_case "$mode" "$host"
    done
    for host in $(seq "$hosts"); do
        test_case "$mode-status-$host: podman's listing, exactly, of host $host's container alone" status_case "$mode" "$host"
    done
done

# Concurrent starts on one host: one makes the container, the others hear
# that the name is taken; none is lost to sshd turning logins away.
together_case() {
    local n pid jobs_started=() greeted=0 refused=0
    host_podman 1 rm --all --force >/dev/null
    for n in $(seq "$concurrent"); do
        call "together-$n" host 1 start &
        jobs_started+=("$!")
    done
    for pid in "${jobs_started[@]}"; do
        wait "$pid" || true
    done
    for n in $(seq "$concurrent"); do
        check_clean_exit "together-$n"
        if [ "$(bytes_of "$work/out/together-$n")" = $'\n'"$greeting"$'\n.' ]; then
            greeted=$((greeted + 1))
        elif grep -q 'the container name "norva" is already in use' "$work/out/together-$n"; then
            refused=$((refused + 1))
        else
            echo "together-$n printed:"
            cat "$work/out/together-$n"
        fi
    done
    check_equal 1 "$greeted"
    check_equal $((concurrent - 1)) "$refused"
    check_equal norva "$(host_podman 1 ps --all --format '{{.Names}}')"
}
test_case "$concurrent starts at once: one greeting, the rest refused for the name, one container" together_case

test_case 'known_hosts stays as the test wrote it' '
    check_same_bytes "$work/known_hosts.written" "$work/home/.ssh/known_hosts"
'

# First contact. podman 4 and 5 check the host's key against known_hosts;
# with a file that lacks the host, they take the key offered and record it.
# With no file at all, podman 4 checks no key and says so ahead of the
# output, on every call, while podman 5 makes the file and records the key.
# podman 3 checks a key only when the address ends in ?secure=true, and then
# only a key the file lists: it takes an unlisted host's key without
# recording it, and with no file it says so and connects all the same.
make_homes() {
    # shellcheck disable=SC2034 # read in case bodies
    recorded="$(host_addr 1) $(cut -d' ' -f1,2 "$(host_dir 1)/host_key.pub")"
    wrong_home=$work/wrong-home
    mkdir -m 700 "$wrong_home" "$wrong_home/.ssh" "$work/no-known-hosts" "$work/secure-no-file" \
        "$work/empty-known-hosts" "$work/empty-known-hosts/.ssh" || return
    printf '%s %s\n' "$(host_addr 1)" "$(cut -d' ' -f1,2 "$(host_dir 2)/host_key.pub")" >"$wrong_home/.ssh/known_hosts"
    : >"$work/empty-known-hosts/.ssh/known_hosts"
    secure="CONTAINER_HOST=ssh://root@$(host_addr 1):22$(host_sock 1)?secure=true"
}
test_setup "homes for first contact" make_homes

# A status call on host 1, and what podman said first, in $first.
first_contact() { # NAME [NAME=VALUE...]
    call "$1" host 1 status "${@:2}"
    check_clean_exit "$1"
    first=$(head -n 1 "$work/out/$1")
    # Then the listing, and the runner's newline.
    check_equal 5d0a0a "$(last_bytes 3 "$work/out/$1")"
}

no_file_case() { # N
    first_contact "first-contact-no-file-$1" HOME="$work/no-known-hosts"
    if [ "$generation" = 4 ]; then
        check_match 'level=warning msg="please create a known_hosts file' "$first"
    else
        check_equal "" "$first"
    fi
}
said_first="podman $generation says nothing first"
[ "$generation" = 4 ] && said_first="podman 4's warning comes first"
test_case "first-contact-no-file-1: $said_first" no_file_case 1
test_case "first-contact-no-file-2: $said_first, again" no_file_case 2
case $generation in
    3 | 4)
        test_case "first-contact-no-file: podman $generation makes no known_hosts" '
            check_missing "$work/no-known-hosts/.ssh/known_hosts"
        '
        ;;
    *)
        test_case "first-contact-no-file: podman $generation makes known_hosts with the host's key" '
            check_equal "$recorded" "$(grep -v "^$" "$work/no-known-hosts/.ssh/known_hosts")"
        '
        ;;
esac

if [ "$generation" = 3 ]; then
    test_case 'first-contact-empty-file: no warning, and podman 3 records nothing' '
        first_contact first-contact-empty-file HOME="$work/empty-known-hosts"
        check_equal "" "$first"
        check_same_bytes /dev/null "$work/empty-known-hosts/.ssh/known_hosts"
    '
    test_case 'any-key: podman 3 takes a key other than the one listed' '
        first_contact any-key HOME="$wrong_home"
        check_match "\"Id\": \"$(container_id 1)\"" "$(cat "$work/out/any-key")"
    '
    test_case 'secure-no-file: podman 3 says it has no known_hosts first, and makes none' '
        first_contact secure-no-file HOME="$work/secure-no-file" "$secure"
        check_match "level=error msg=\"open $work/secure-no-file/.ssh/known_hosts: no such file or directory\"" "$first"
        check_missing "$work/secure-no-file/.ssh/known_hosts"
    '
    test_case 'secure-empty-file: no warning, and podman 3 records nothing' '
        first_contact secure-empty-file HOME="$work/empty-known-hosts" "$secure"
        check_equal "" "$first"
        check_same_bytes /dev/null "$work/empty-known-hosts/.ssh/known_hosts"
    '
else
    test_case "first-contact-empty-file: no warning, and the host's key is recorded" '
        first_contact first-contact-empty-file HOME="$work/empty-known-hosts"
        check_equal "" "$first"
        check_equal "$recorded" "$(grep -v "^$" "$work/empty-known-hosts/.ssh/known_hosts")"
    '
fi

# A connection name podman does not know: podman 5 refuses it; podman 3 and 4
# fall back to the local default engine, for the plain user here a socket in
# its runtime folder, which is the test's own and has none.
unknown_case() {
    call unknown-connection user -unknown status
    check_clean_exit unknown-connection
    podman_says unknown-connection user -unknown status
    check_same_answer unknown-connection
    if [ "$generation" = 5 ]; then
        check_match 'connection "host-unknown" not found' "$(cat "$work/out/unknown-connection")"
    else
        check_match "dial unix /+$user_home/run/podman/podman.sock: connect: no such file or directory" \
            "$(cat "$work/out/unknown-connection")"
    fi
}
if [ "$generation" = 5 ]; then
    test_case "unknown-connection: podman's own answer, exactly: podman 5 refuses the name" unknown_case
else
    test_case "unknown-connection: podman's own answer, exactly: podman $generation tries the local default engine" unknown_case
fi

# podman reads the containers.conf in a plain user's home; root's podman 5
# does too, podman 3 and 4 do not. Listing the connections asks no engine;
# for root it runs shielded all the same, as root's home has no storage
# settings.
test_case "a plain user's podman lists the connections in its home" '
    check_match "^host1 " "$(client_podman user 1 system connection list)"
'
make_root_home() {
    mkdir -m 700 "$work/root-home" "$work/root-home/.config" "$work/root-home/.config/containers" || return
    destinations "$work/id" >"$work/root-home/.config/containers/containers.conf"
}
test_setup "root's home with the connections in its containers.conf" make_root_home
root_home_case() {
    local listing status=0
    listing=$(shield=1 client_podman root-home 1 system connection list) || status=$?
    check_equal 0 "$status"
    if [ "$generation" = 5 ]; then
        check_match '^host1 ' "$listing"
    else
        check_no_match '^host1 ' "$listing"
    fi
}
if [ "$generation" = 5 ]; then
    test_case "root's podman 5 lists the connections in its home" root_home_case
else
    test_case "root's podman $generation lists none from its home" root_home_case
fi

# A host that takes the connection and never answers (its sshd frozen):
# podman waits for ever, and timeout(1) is what bounds the call. It signals
# its whole process group, so the shell and podman end with the tool.
resume() { # PID
    if ours "$1"; then
        kill -CONT "$1"
    fi
}
no_client_left() { [ -z "$(processes_holding environ "HOME=$work/home")" ]; }
frozen_case() {
    local pid limit=3 started env=()
    pid=$(cat "$(host_dir 2)/sshd.pid")
    ours "$pid"
    test_when_finished "resume $pid"
    kill -STOP "$pid"
    mapfile -t env < <(client_env host 2)
    started=$(now_us)
    status=0
    env -i "${env[@]}" timeout "$limit" "$norva" status >"$work/out/frozen" 2>&1 || status=$?
    elapsed_ms=$((($(now_us) - started) / 1000))
    resume "$pid"
    check_equal 124 "$status"
    check_took_under $((limit + 5))
    wait_for 5 "the client processes to end" no_client_left || true
    check_equal "" "$(processes_holding environ "HOME=$work/home")"
}
test_case "frozen host: timeout ends the call soon after 3 s, and no client process is left" frozen_case

# Failures, one per row: what is broken, the podman generations the row is
# for (all, or numbers, N+ for N and later), the host, the part of podman's
# error text that tells this failure (an extended regex; how the rest is
# worded differs between podman versions), how to break it and how to mend
# it again, and any NAME=VALUE for the call. Each prints podman's own
# answer, that is its error text, then the runner's newline and the empty
# output's line; exits 0, and ends within the bound. podman 3 checks a key
# only with ?secure=true (see first contact above), podman 4 and later
# always.
refused_socket='ssh: rejected: connect failed \("?open failed"?\)'
failures=(
    "a key the host does not take|all|1|ssh: handshake failed: ssh: unable to authenticate|:|:|CONTAINER_SSHKEY=$work/stranger"
    "another host's key in known_hosts|4+|1|ssh: handshake failed: knownhosts: key mismatch|:|:|HOME=$wrong_home"
    "another host's key in known_hosts, with ?secure=true|3|1|ssh: handshake failed: ssh: host key mismatch|:|:|HOME=$wrong_home $secure"
    "sshd with AllowTcpForwarding no|all|1|$refused_socket|forbid_forwarding 1|allow_forwarding 1|"
    "sshd stopped|all|2|dial tcp $(host_addr 2):22: connect: connection refused|stop_sshd 2|start_sshd 2|"
    "the podman service stopped|all|3|$refused_socket|stop_service 3|start_service 3|"
)
failure_case() { # WHAT HOST ERROR BREAK MEND [NAME=VALUE...]
    local what=$1 host=$2 error=$3 name
    name=failure-${what// /-}
    name=${name//[?,=]/}
    test_when_finished "$5"
    $4
    # podman 5 stamps its warnings with the second: the tool's call comes
    # between two of podman's own, again until those two agree, so that all
    # three fell in the same second.
    for _ in 1 2 3; do
        podman_says "$name-before" host "$host" status "${@:6}"
        call "$name" host "$host" status "${@:6}"
        podman_says "$name" host "$host" status "${@:6}"
        cmp -s "$work/out/$name-before.podman" "$work/out/$name.podman" && break
    done
    echo "$what $elapsed_ms ms" >>"$test_tmp/timings"
    check_clean_exit "$name"
    check_took_under "$failure_bound"
    check_same_answer "$name"
    check_match "^Error: .*$error" "$(cat "$work/out/$name")"
    # Then the runner's newline and the empty output's line.
    check_equal 0a0a0a "$(last_bytes 3 "$work/out/$name")"
}
# Whether this podman's generation is one of GENERATIONS: all, N or N+.
for_generation() { # GENERATIONS
    local word
    for word in $1; do
        case $word in
            all | "$generation") return 0 ;;
            *+) [ "$generation" -ge "${word%+}" ] 2>/dev/null && return 0 ;;
        esac
    done
    return 1
}
for row in "${failures[@]}"; do
    IFS='|' read -r what generations host error breaker mender extra <<<"$row"
    for_generation "$generations" || continue
    read -ra extra <<<"$extra"
    test_case "failure, $what: podman's own answer, exactly, exit 0, within $failure_bound s" \
        failure_case "$what" "$host" "$error" "$breaker" "$mender" "${extra[@]}"
done

# ---- Tear-down, and what it leaves ----

teardown_started=$(now_us)
teardown
teardown_ms=$((($(now_us) - teardown_started) / 1000))

test_case 'tear-down: no namespace is left' '
    for ns in "${namespaces[@]}"; do
        check_no_match "^$ns( |\$)" "$(ip netns list)"
    done
'
test_case 'tear-down: no link is left' '
    for link in "${links[@]}"; do
        check_fails ip link show dev "$link"
    done
'
test_case 'tear-down: every sshd and podman service has ended' '
    [ "${#pids[@]}" -gt 0 ]
    for pid in "${pids[@]}"; do
        check_fails ours "$pid"
    done
'
test_case 'tear-down: the work folder is gone' 'check_missing "$work"'
test_case "tear-down: the plain user's podman left nothing in /tmp" '
    check_equal "$user_tmp_before" "$(ls -d "${user_tmp[@]}" 2>/dev/null)"
'
test_case 'tear-down: no process names the work folder' '
    check_equal "" "$(processes_holding cmdline "$work")"
'

echo "remote: set-up $setup_ms ms for $hosts hosts, tear-down $teardown_ms ms"
[ -f "$test_tmp/timings" ] && sed 's/^/remote: /' "$test_tmp/timings"
test_done
