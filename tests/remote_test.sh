#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: remote_test.sh NORVA HELLO
#
# The built tool NORVA against podman's remote mode on three simulated ssh
# hosts. Each host is a network namespace on a private bridge, with an sshd
# of its own (own host key, key-only login, listening on its namespace
# address only) in front of its own podman service, whose storage is a
# sandbox with the local image "hello-world" built around HELLO. The test
# talks only to the addresses it gave its namespaces, and tears everything
# down again, also when a check fails. Needs root; skips (77) otherwise.
set -uo pipefail

norva=${NORVA_TEST_EXE:-$1}
hello=$2
here=$(cd "$(dirname "$0")" && pwd)
make_sandbox=$here/../sandbox/make-sandbox.sh
# shellcheck source=tests/checks.sh disable=SC1091 # checked on its own
. "$here/checks.sh"

hosts=3
concurrent=12
# Failures measured at well under a second; the bound leaves room for a
# loaded machine. Every call of the tool is cut off at the hard limit, so a
# stall fails the test instead of hanging it.
failure_bound=30
hard_limit=60
greeting='Hello from the hello-world image!
podman ran this program in the container "norva".
'

strict() { [ "${NORVA_STRICT_TESTS:-}" = 1 ]; }

skip() {
    echo "remote: skipped: $*"
    exit 77
}

require() { # COMMAND PACKAGE
    command -v "$1" >/dev/null && return
    if strict; then
        echo "remote: $1 is missing under NORVA_STRICT_TESTS=1: install $2 (scripts/ensure-deps.sh remote)"
        exit 1
    fi
    skip "$1 is missing (Debian: apt-get install $2, or run scripts/ensure-deps.sh remote as root)"
}

[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces and a bridge"
PATH=$PATH:/usr/sbin:/sbin
require ip iproute2
require ss iproute2
require sshd openssh-server
require ssh-keygen openssh-client
require podman podman
require setpriv util-linux
require unshare util-linux
sshd_path=$(command -v sshd)

# State the tear-down works from; filled in as the set-up goes.
work=""
bridge=""
namespaces=()
links=()
sandboxes=()
pids=()
made_privsep_dir=false
torn_down=false

# Runs COMMAND with the environment that points podman at the sandbox DIR.
in_sandbox() { # DIR COMMAND...
    local dir=$1
    shift
    # shellcheck disable=SC1091 # written by make-sandbox.sh
    (set -a && . "$dir/env" && set +a && PODMAN_IGNORE_CGROUPSV1_WARNING=1 exec "$@")
}

# Ends each process by its pid, and whatever still runs inside the
# namespaces (sshd's session children), then removes namespaces, links,
# sandboxes and the work folder.
teardown() {
    $torn_down && return
    torn_down=true
    local dir pid ns link
    for dir in "${sandboxes[@]}"; do
        [ -f "$dir/env" ] && in_sandbox "$dir" timeout 60 podman rm --all --force >/dev/null 2>&1
    done
    # CONT as well, for an sshd a check left stopped.
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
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
    # sshd's own run-time folder goes with the last sshd, in case another
    # test's sshd came to use it meanwhile.
    $made_privsep_dir && [ -z "$(sshd_processes)" ] && rmdir /run/sshd
}

sshd_processes() {
    local file name
    for file in /proc/[0-9]*/comm; do
        read -r name 2>/dev/null <"$file" && [ "$name" = sshd ] && echo "${file%/comm}"
    done
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

# A /24 in 10.0.0.0/8 that no route on this machine reaches yet, apart from
# the default route, and that no interface has an address in.
pick_subnet() {
    local third prefix
    for third in 47 83 119 151 187 223; do
        prefix=10.213.$third
        [ -z "$(ip -4 route show table all root "$prefix.0/24")" ] || continue
        ip -4 route show table all match "$prefix.0/24" | grep -qv '^default ' && continue
        [ -z "$(ip -4 -o addr show to "$prefix.0/24")" ] || continue
        echo "$prefix"
        return 0
    done
    return 1
}

wait_for() { # TENTHS COMMAND...
    local tries=$1
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Waits for a server to come up; ends the test with its log if it does not.
started_or_fail() { # WHAT LOG TENTHS COMMAND...
    local what=$1 log=$2
    shift 2
    wait_for "$@" && return
    echo "remote: $what did not start:"
    cat "$log"
    exit 1
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# One host: namespace NS on the bridge at ADDR, its sshd, its sandbox and
# the podman service on SOCK.
host_dir() { echo "$work/$1"; }
host_addr() { echo "$subnet.$((10 + $1))"; }
host_sock() { echo "$work/$1/podman.sock"; }
host_ns() { echo "nvr-$tag-$1"; }

start_sshd() { # HOST
    local dir ns addr
    dir=$(host_dir "$1")
    ns=$(host_ns "$1")
    addr=$(host_addr "$1")
    ip netns exec "$ns" "$sshd_path" -D -f "$dir/sshd_config" -E "$dir/sshd.log" &
    sshd_pid[$1]=$!
    pids+=("$!")
    started_or_fail "sshd on host $1" "$dir/sshd.log" 100 \
        sh -c "ip netns exec '$ns' ss -Hltn 'src $addr:22' | grep -q LISTEN"
}

start_service() { # HOST
    local dir sock
    dir=$(host_dir "$1")
    sock=$(host_sock "$1")
    # Not inside the namespace: ip netns exec remounts /sys, and the runtime
    # then finds no cgroups. sshd reaches the socket by its path.
    # In a subshell that becomes podman, so that $! is podman's pid.
    # shellcheck disable=SC1091 # written by make-sandbox.sh
    (set -a && . "$dir/sb/env" && set +a && PODMAN_IGNORE_CGROUPSV1_WARNING=1 exec podman system service --time=0 "unix://$sock") \
        >"$dir/service.log" 2>&1 &
    service_pid[$1]=$!
    pids+=("$!")
    started_or_fail "the podman service of host $1" "$dir/service.log" 200 test -S "$sock"
}

make_host() { # HOST
    local dir ns addr veth peer
    dir=$(host_dir "$1")
    ns=$(host_ns "$1")
    addr=$(host_addr "$1")
    veth=nvh$1$tag
    peer=nvn$1$tag
    mkdir "$dir"

    ip netns add "$ns" || exit 1
    namespaces+=("$ns")
    ip link add "$veth" type veth peer name "$peer" netns "$ns" || exit 1
    links+=("$veth")
    ip link set "$veth" master "$bridge" up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$addr/24" dev "$peer" &&
        ip -n "$ns" link set "$peer" up || exit 1

    ssh-keygen -q -t ed25519 -N '' -C "host $1" -f "$dir/host_key" || exit 1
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
    start_sshd "$1"
    printf '%s %s\n' "$addr" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >>"$work/home/.ssh/known_hosts"

    sandboxes+=("$dir/sb")
    "$make_sandbox" "$dir/sb" "$hello" >"$dir/sandbox.log" 2>&1 || {
        echo "remote: the sandbox of host $1 failed:"
        cat "$dir/sandbox.log"
        exit 1
    }
    start_service "$1"
}

setup_started=$(now_us)
subnet=$(pick_subnet) || skip "every candidate subnet in 10.213.0.0/16 is in use on this machine"
work=$(mktemp -d /tmp/nvr.XXXXXX)
tag=${work##*.}

# Before any call meant for a remote engine: does this podman take
# CONTAINER_HOST and CONTAINER_CONNECTION? One that ignores them drives the
# local engine instead (podman 3 without --remote does), which for root is
# the machine's own. So the probe asks for a socket that does not exist: a
# podman that honours the variable fails and names that socket. Its calls
# run with a home, configuration and storage of the probe's own, in a mount
# namespace where the folders podman keeps things in by default are empty
# ones of that namespace: even a podman that answers locally touches
# nothing real.
probe=$work/probe
mkdir -m 700 "$probe" "$probe/home" "$probe/run"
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

version=$(isolated "$PATH" podman --version 2>&1) || skip "podman --version failed: $version"
version=${version##* }
generation=${version%%.*}

# podman 3 goes remote only with --remote on its command line, which the tool
# does not pass; a podman first on the client's PATH that adds it does.
client_path=$PATH
if [ "$generation" = 3 ]; then
    mkdir "$work/client-bin"
    printf '#!/bin/sh\nexec %s --remote "$@"\n' "$(command -v podman)" >"$work/client-bin/podman"
    chmod 755 "$work/client-bin/podman"
    client_path=$work/client-bin:$PATH
fi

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
for row in "CONTAINER_HOST=unix://$probe/absent-host.sock|$probe/absent-host.sock" \
    "CONTAINER_CONNECTION=probe|$probe/absent-connection.sock"; do
    variable=${row%%|*}
    why=$(goes_remote "$variable" "${row#*|}") && continue
    # A generation the README describes must go remote; an older one may not.
    if strict && [ "$generation" -ge 3 ] 2>/dev/null; then
        echo "FAIL: podman $version does not take ${variable%%=*}, where it should: $why"
        exit 1
    fi
    skip "podman $version does not take ${variable%%=*}, so the tool would drive the local engine: $why"
done
if [ "$generation" = 3 ]; then
    # What the README warns of: without --remote, podman 3 ignores both, and
    # remote = true in containers.conf as well.
    sed 's/^\[engine\]$/&\nremote = true/' "$probe/containers.conf" >"$probe/remote.conf"
    for row in "CONTAINER_HOST|CONTAINER_HOST=unix://$probe/absent-host.sock" \
        "CONTAINER_CONNECTION|CONTAINER_CONNECTION=probe" \
        "remote = true|CONTAINERS_CONF=$probe/remote.conf CONTAINER_HOST=unix://$probe/absent-host.sock"; do
        read -ra variables <<<"${row#*|}"
        check "podman 3 without --remote ignores ${row%%|*} and answers from the local engine" \
            isolated "$PATH" "${variables[@]}" timeout 30 podman ps --all --quiet
    done
fi
bridge=nvb$tag
ip link add "$bridge" type bridge || skip "cannot make a bridge here (no network administration rights)"
links+=("$bridge")
ip addr add "$subnet.1/24" dev "$bridge" && ip link set "$bridge" up || exit 1
if [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd && made_privsep_dir=true
fi

# The client: its own home (for known_hosts), a key every host takes, a
# key none takes, and the named connections.
mkdir -m 700 "$work/home" "$work/home/.ssh"
ssh-keygen -q -t ed25519 -N '' -C client -f "$work/id" || exit 1
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$work/stranger" || exit 1
cp "$work/id.pub" "$work/authorized_keys"
declare -a sshd_pid service_pid
for host in $(seq "$hosts"); do
    make_host "$host"
done
cp "$work/home/.ssh/known_hosts" "$work/known_hosts.written"

# The named connections, with the client key IDENTITY.
destinations() { # IDENTITY
    local host
    echo '[engine]'
    for host in $(seq "$hosts"); do
        printf '\n[engine.service_destinations.host%s]\nuri = "ssh://root@%s:22%s"\nidentity = "%s"\n' \
            "$host" "$(host_addr "$host")" "$(host_sock "$host")" "$1"
    done
}
destinations "$work/id" >"$work/client.conf"

# A plain user's client, with the connections in its own containers.conf
# and a copy of the tool it can reach.
user_uid=65534
# What a plain user's podman leaves in /tmp when it has no runtime folder
# of its own; there must be no more of it afterwards than before.
user_tmp=("/tmp/containers-user-$user_uid" "/tmp/podman-run-$user_uid")
user_tmp_before=$(ls -d "${user_tmp[@]}" 2>/dev/null)
user_home=$work/user
chmod 711 "$work"
mkdir -m 700 "$user_home" "$user_home/.ssh" "$user_home/.config" "$user_home/.config/containers" "$user_home/run"
cp "$work/id" "$user_home/id"
cp "$work/known_hosts.written" "$user_home/.ssh/known_hosts"
cp "$norva" "$user_home/norva"
destinations "$user_home/id" >"$user_home/.config/containers/containers.conf"
chown -R "$user_uid:$user_uid" "$user_home"
mkdir "$work/out"
setup_ms=$((($(now_us) - setup_started) / 1000))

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
    [ "$1" = user ] && printf '%s\n' setpriv --reuid="$user_uid" --regid="$user_uid" --clear-groups
    printf '%s\n' timeout "$hard_limit"
}

# Runs the tool with WORD in a clean environment: the client's, then any
# NAME=VALUE given. Its output lands in out/NAME, its exit status in
# out/NAME.status and in $status, its milliseconds in $elapsed_ms.
call() { # NAME MODE HOST WORD [NAME=VALUE...]
    local name=$1 mode=$2 host=$3 word=$4 started tool=$norva
    shift 4
    local env=() command=()
    mapfile -t env < <(client_env "$mode" "$host")
    mapfile -t command < <(client_command "$mode")
    [ "$mode" = user ] && tool=$user_home/norva
    started=$(now_us)
    env -i "${env[@]}" "$@" "${command[@]}" "$tool" "$word" >"$work/out/$name" 2>"$work/out/$name.err"
    status=$?
    elapsed_ms=$((($(now_us) - started) / 1000))
    echo "$status" >"$work/out/$name.status"
    if [ "$status" -eq 124 ]; then
        echo "FAIL: $name: norva $word on host $host was still running after $hard_limit s"
        exit 1
    fi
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

expect_bytes() { # DESCRIPTION EXPECTED-TEXT FILE
    if [ "$2" = "$(cat "$3"; echo .)" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1; the difference, expected to got:"
        diff <(printf '%s' "${2%.}") "$3"
    fi
}

expect_grep() { # DESCRIPTION EXTENDED-REGEX FILE
    if grep -qE -- "$2" "$3"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1; no line matches '$2' in:"
        cat "$3"
    fi
}

# podman's own answer to the command line the tool runs for WORD, as the
# client in MODE with any NAME=VALUE, laid out as the tool lays it out: the
# error text, a newline, the output, a newline. In out/NAME.podman.
podman_says() { # NAME MODE HOST WORD [NAME=VALUE...]
    local name=$1 mode=$2 host=$3 word=$4
    shift 4
    local env=() command=() args=(ps --all --format json)
    [ "$word" = start ] && args=(run --name norva hello-world)
    mapfile -t env < <(client_env "$mode" "$host")
    mapfile -t command < <(client_command "$mode")
    env -i "${env[@]}" "$@" "${command[@]}" podman "${args[@]}" \
        >"$work/out/$name.podman-out" 2>"$work/out/$name.podman-err"
    { cat "$work/out/$name.podman-err"; echo; cat "$work/out/$name.podman-out"; echo; } >"$work/out/$name.podman"
}

# The tool's output for NAME is podman's own answer, byte for byte.
expect_same() { # DESCRIPTION NAME
    if cmp -s "$work/out/$2.podman" "$work/out/$2"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1; the difference, podman's to the tool's:"
        diff "$work/out/$2.podman" "$work/out/$2"
    fi
}

expect_clean_exit() { # NAME
    expect_equal "$1: exit status" 0 "$status"
    check "$1: nothing on standard error" test ! -s "$work/out/$1.err"
}

# The processes whose command line or environment (FILE in /proc/PID)
# holds TEXT, read without starting any that would hold it too.
processes_holding() { # FILE TEXT
    local file args
    for file in /proc/[0-9]*/"$1"; do
        mapfile -d '' -t args 2>/dev/null <"$file" || continue
        [[ "${args[*]}" == *"$2"* ]] && echo "${file%/*}: ${args[*]}"
    done
}

# The full ID of the container "norva" on HOST, from its own storage.
container_id() { host_podman "$1" ps --all --no-trunc --format '{{.ID}}'; }

# start, start again and status on every host in MODE.
check_hosts() { # MODE
    local mode=$1 host other id name before after listing
    for host in $(seq "$hosts"); do
        host_podman "$host" rm --all --force >/dev/null
    done
    for host in $(seq "$hosts"); do
        name=$mode-start-$host
        call "$name" "$mode" "$host" start
        expect_clean_exit "$name"
        expect_bytes "$name: the greeting, exactly" $'\n'"$greeting"$'\n.' "$work/out/$name"
        # The image by the name the host's podman gives it (podman 3 names
        # the imported image docker.io/library/hello-world).
        expect_equal "$name: one container on host $host" \
            "norva $(host_podman "$host" images --format '{{.Repository}}:{{.Tag}}')" \
            "$(host_podman "$host" ps --all --format '{{.Names}} {{.Image}}')"
    done
    for host in $(seq "$hosts"); do
        name=$mode-again-$host
        id=$(container_id "$host")
        call "$name" "$mode" "$host" start
        expect_clean_exit "$name"
        podman_says "$name" "$mode" "$host" start
        expect_same "$name: podman's own refusal, exactly" "$name"
        expect_grep "$name: podman refuses the name of the container there" \
            "the container name \"norva\" is already in use by \"?$id" "$work/out/$name"
    done
    for host in $(seq "$hosts"); do
        name=$mode-status-$host
        id=$(container_id "$host")
        # The listing says how long ago the container was made and how long
        # ago it ran, so podman's own listing can change from one moment to
        # the next. The tool's must be podman's just before or just after;
        # when both changed around it, the round is tried again.
        for _ in $(seq 20); do
            before=$(client_podman "$mode" "$host" ps --all --format json; echo .)
            call "$name" "$mode" "$host" status
            after=$(client_podman "$mode" "$host" ps --all --format json; echo .)
            listing=$(cat "$work/out/$name"; echo .)
            [ "$listing" = $'\n'"${before%.}"$'\n.' ] && after=$before
            [ "$listing" = $'\n'"${after%.}"$'\n.' ] || [ "$before" = "$after" ] && break
        done
        expect_clean_exit "$name"
        expect_bytes "$name: podman's listing, exactly" $'\n'"${after%.}"$'\n.' "$work/out/$name"
        expect_equal "$name: lists this host's container once" 1 "$(grep -c "\"Id\": \"$id\"" "$work/out/$name")"
        expect_equal "$name: lists one container" 1 "$(grep -c '"Id": ' "$work/out/$name")"
        for other in $(seq "$hosts"); do
            [ "$other" = "$host" ] && continue
            check "$name: no container of host $other" \
                sh -c "! grep -q \"\$1\" \"\$2\"" - "$(container_id "$other")" "$work/out/$name"
        done
    done
}

check_hosts host
check_hosts connection
check_hosts user

# Concurrent starts on one host: one makes the container, the others hear
# that the name is taken; none is lost to sshd turning logins away.
host_podman 1 rm --all --force >/dev/null
jobs_started=()
for n in $(seq "$concurrent"); do
    call "together-$n" host 1 start &
    jobs_started+=("$!")
done
for pid in "${jobs_started[@]}"; do
    wait "$pid"
done
greeted=0
refused=0
for n in $(seq "$concurrent"); do
    expect_equal "together-$n: exit status" 0 "$(cat "$work/out/together-$n.status")"
    check "together-$n: nothing on standard error" test ! -s "$work/out/together-$n.err"
    if [ "$(cat "$work/out/together-$n"; echo .)" = $'\n'"$greeting"$'\n.' ]; then
        greeted=$((greeted + 1))
    elif grep -q 'the container name "norva" is already in use' "$work/out/together-$n"; then
        refused=$((refused + 1))
    else
        echo "together-$n printed:"
        cat "$work/out/together-$n"
    fi
done
expect_equal "$concurrent starts at once: one greeting" 1 "$greeted"
expect_equal "$concurrent starts at once: the rest refused for the name" $((concurrent - 1)) "$refused"
expect_equal "$concurrent starts at once: one container" "norva" "$(host_podman 1 ps --all --format '{{.Names}}')"

check "known_hosts stays as the test wrote it" cmp "$work/known_hosts.written" "$work/home/.ssh/known_hosts"

# First contact. podman 4 and 5 check the host's key against known_hosts;
# with a file that lacks the host, they take the key offered and record it.
# With no file at all, podman 4 checks no key and says so ahead of the
# output, on every call, while podman 5 makes the file and records the key.
# podman 3 checks a key only when the address ends in ?secure=true, and then
# only a key the file lists: it takes an unlisted host's key without
# recording it, and with no file it says so and connects all the same.
recorded="$(host_addr 1) $(cut -d' ' -f1,2 "$(host_dir 1)/host_key.pub")"
wrong_home=$work/wrong-home
mkdir -m 700 "$wrong_home" "$wrong_home/.ssh"
printf '%s %s\n' "$(host_addr 1)" "$(cut -d' ' -f1,2 "$(host_dir 2)/host_key.pub")" >"$wrong_home/.ssh/known_hosts"
secure="CONTAINER_HOST=ssh://root@$(host_addr 1):22$(host_sock 1)?secure=true"
first_contact() { # NAME [NAME=VALUE...]: a call, and what podman said first
    call "$1" host 1 status "${@:2}"
    expect_clean_exit "$1"
    head -n 1 "$work/out/$1" >"$work/out/$1.first"
    expect_equal "$1: then the listing" 5d0a0a "$(tail -c 3 "$work/out/$1" | od -An -tx1 | tr -d ' \n')"
}
fresh=$work/no-known-hosts
mkdir -m 700 "$fresh"
for n in 1 2; do
    name=first-contact-no-file-$n
    first_contact "$name" HOME="$fresh"
    if [ "$generation" = 4 ]; then
        expect_grep "$name: podman 4's warning comes first" \
            'level=warning msg="please create a known_hosts file' "$work/out/$name.first"
    else
        expect_equal "$name: podman $generation says nothing first" "" "$(cat "$work/out/$name.first")"
    fi
done
case $generation in
    3) check "first-contact-no-file: podman 3 makes no known_hosts" test ! -e "$fresh/.ssh/known_hosts" ;;
    4) check "first-contact-no-file: podman 4 makes no known_hosts" test ! -e "$fresh/.ssh/known_hosts" ;;
    *) expect_equal "first-contact-no-file: podman $generation makes known_hosts with the host's key" \
        "$recorded" "$(grep -v '^$' "$fresh/.ssh/known_hosts")" ;;
esac
fresh=$work/empty-known-hosts
mkdir -m 700 "$fresh" "$fresh/.ssh"
: >"$fresh/.ssh/known_hosts"
first_contact first-contact-empty-file HOME="$fresh"
expect_equal "first-contact-empty-file: no warning" "" "$(cat "$work/out/first-contact-empty-file.first")"
if [ "$generation" = 3 ]; then
    check "first-contact-empty-file: podman 3 records nothing" test ! -s "$fresh/.ssh/known_hosts"
    first_contact any-key HOME="$wrong_home"
    expect_grep "any-key: podman 3 takes a key other than the one listed" \
        "\"Id\": \"$(container_id 1)\"" "$work/out/any-key"
    fresh=$work/secure-no-file
    mkdir -m 700 "$fresh"
    first_contact secure-no-file HOME="$fresh" "$secure"
    expect_grep "secure-no-file: podman 3 says it has no known_hosts first" \
        "level=error msg=\"open $fresh/.ssh/known_hosts: no such file or directory\"" "$work/out/secure-no-file.first"
    check "secure-no-file: podman 3 makes no known_hosts" test ! -e "$fresh/.ssh/known_hosts"
    first_contact secure-empty-file HOME="$work/empty-known-hosts" "$secure"
    expect_equal "secure-empty-file: no warning" "" "$(cat "$work/out/secure-empty-file.first")"
    check "secure-empty-file: podman 3 records nothing" test ! -s "$work/empty-known-hosts/.ssh/known_hosts"
else
    expect_equal "first-contact-empty-file: the host's key is recorded" \
        "$recorded" "$(grep -v '^$' "$fresh/.ssh/known_hosts")"
fi

# A connection name podman does not know: podman 5 refuses it; podman 3 and 4
# fall back to the local default engine, for the plain user here a socket in
# its runtime folder, which is the test's own and has none.
call unknown-connection user -unknown status
expect_clean_exit unknown-connection
podman_says unknown-connection user -unknown status
expect_same "unknown-connection: podman's own answer, exactly" unknown-connection
if [ "$generation" = 5 ]; then
    expect_grep "unknown-connection: podman 5 refuses the name" \
        'connection "host-unknown" not found' "$work/out/unknown-connection"
else
    expect_grep "unknown-connection: podman $generation tries the local default engine" \
        "dial unix /+$user_home/run/podman/podman.sock: connect: no such file or directory" \
        "$work/out/unknown-connection"
fi
# podman reads the containers.conf in a plain user's home; root's podman 5
# does too, podman 3 and 4 do not. Listing the connections asks no engine;
# for root it runs shielded all the same, as root's home has no storage
# settings.
root_home=$work/root-home
mkdir -m 700 "$root_home" "$root_home/.config" "$root_home/.config/containers"
destinations "$work/id" >"$root_home/.config/containers/containers.conf"
client_podman user 1 system connection list >"$work/out/user-connections"
expect_grep "a plain user's podman lists the connections in its home" '^host1 ' "$work/out/user-connections"
shield=1 client_podman root-home 1 system connection list >"$work/out/root-connections"
expect_equal "root's podman lists its connections" 0 "$?"
if [ "$generation" = 5 ]; then
    expect_grep "root's podman 5 lists the connections in its home" '^host1 ' "$work/out/root-connections"
else
    expect_equal "root's podman $generation lists none from its home" 0 "$(grep -c '^host1 ' "$work/out/root-connections")"
fi

# A host that takes the connection and never answers (its sshd frozen):
# podman waits for ever, and timeout(1) is what bounds the call. It signals
# its whole process group, so the shell and podman end with the tool.
kill -STOP "${sshd_pid[2]}"
frozen_limit=3
mapfile -t frozen_env < <(client_env host 2)
started=$(now_us)
env -i "${frozen_env[@]}" timeout "$frozen_limit" "$norva" status >"$work/out/frozen" 2>&1
status=$?
elapsed_ms=$((($(now_us) - started) / 1000))
kill -CONT "${sshd_pid[2]}"
expect_equal "frozen host: timeout ends the call" 124 "$status"
check "frozen host: ends soon after $frozen_limit s (took $elapsed_ms ms)" \
    test "$elapsed_ms" -lt $(((frozen_limit + 5) * 1000))
for _ in $(seq 50); do
    [ -z "$(processes_holding environ "HOME=$work/home")" ] && break
    sleep 0.1
done
expect_equal "frozen host: no client process is left" "" "$(processes_holding environ "HOME=$work/home")"

stop_sshd() { kill "${sshd_pid[$1]}" && wait "${sshd_pid[$1]}"; }
stop_service() { kill "${service_pid[$1]}" && wait "${service_pid[$1]}"; }
forbid_forwarding() { # HOST: sshd again, hardened with AllowTcpForwarding no
    stop_sshd "$1"
    sed -i 's/^AllowTcpForwarding local$/AllowTcpForwarding no/' "$(host_dir "$1")/sshd_config"
    start_sshd "$1"
}

# Failures, one per row: what is broken, the host, the part of podman's
# error text that tells this failure (an extended regex; how the rest is
# worded differs between podman versions), and how to break it, on top of
# any NAME=VALUE for the call. Each prints podman's own answer, that is its
# error text, then the runner's newline and the empty output's line; exits
# 0, and ends within the bound.
timings=()
refused_socket='ssh: rejected: connect failed \(open failed\)'
failures=(
    "a key the host does not take|1|ssh: handshake failed: ssh: unable to authenticate|:|CONTAINER_SSHKEY=$work/stranger"
    "another host's key in known_hosts|1|ssh: handshake failed: knownhosts: key mismatch|:|HOME=$wrong_home"
    "another host's key in known_hosts, with ?secure=true|1|ssh: handshake failed: ssh: host key mismatch|:|HOME=$wrong_home $secure"
    "sshd with AllowTcpForwarding no|1|$refused_socket|forbid_forwarding 1|"
    "sshd stopped|2|dial tcp $(host_addr 2):22: connect: connection refused|stop_sshd 2|"
    "the podman service stopped|3|$refused_socket|stop_service 3|"
)
for row in "${failures[@]}"; do
    IFS='|' read -r what host error breaker extra <<<"$row"
    # The first row is podman 4's and 5's, the second podman 3's.
    case $generation:$what in
        3:"another host's key in known_hosts" | [!3]:*secure=true) continue ;;
    esac
    read -ra extra <<<"$extra"
    $breaker
    name=failure-${what// /-}
    name=${name//[?,=]/}
    call "$name" host "$host" status "${extra[@]}"
    expect_clean_exit "$name"
    check "$name: ends within $failure_bound s (took $elapsed_ms ms)" test "$elapsed_ms" -lt $((failure_bound * 1000))
    timings+=("$what $elapsed_ms ms")
    podman_says "$name" host "$host" status "${extra[@]}"
    expect_same "$name: podman's own answer, exactly" "$name"
    expect_grep "$name: podman's error text" "^Error: .*$error" "$work/out/$name"
    expect_equal "$name: then two newlines" 0a0a0a "$(tail -c 3 "$work/out/$name" | od -An -tx1 | tr -d ' \n')"
done

teardown_started=$(now_us)
teardown
teardown_ms=$((($(now_us) - teardown_started) / 1000))
for ns in "${namespaces[@]}"; do
    check "namespace $ns is gone" sh -c "! ip netns list | grep -qw '$ns'"
done
for link in "${links[@]}"; do
    check "link $link is gone" sh -c "! ip link show dev '$link' >/dev/null 2>&1"
done
for pid in "${pids[@]}"; do
    check "process $pid has ended" sh -c "! kill -0 $pid 2>/dev/null"
done
check "the work folder is gone" test ! -e "$work"
expect_equal "the plain user's podman left nothing in /tmp" "$user_tmp_before" "$(ls -d "${user_tmp[@]}" 2>/dev/null)"
expect_equal "no process names the work folder" "" "$(processes_holding cmdline "$work")"

echo "remote: set-up $setup_ms ms for $hosts hosts, tear-down $teardown_ms ms"
printf 'remote: %s\n' "${timings[@]}"
finish remote
