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

skip() {
    echo "remote: skipped: $*"
    exit 77
}

require() { # COMMAND PACKAGE
    command -v "$1" >/dev/null && return
    if [ "${NORVA_STRICT_TESTS:-}" = 1 ]; then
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
    (set -a && . "$dir/env" && set +a && exec "$@")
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
    (set -a && . "$dir/sb/env" && set +a && exec podman system service --time=0 "unix://$sock") \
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
    printf '%s\n' "PATH=$PATH"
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

# podman itself, as the client, for the listing the tool's must match.
client_podman() { # MODE HOST ARGS...
    local env=() command=()
    mapfile -t env < <(client_env "$1" "$2")
    mapfile -t command < <(client_command "$1")
    shift 2
    env -i "${env[@]}" "${command[@]}" podman "$@"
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
        expect_equal "$name: one container on host $host" "norva localhost/hello-world:latest" \
            "$(host_podman "$host" ps --all --format '{{.Names}} {{.Image}}')"
    done
    for host in $(seq "$hosts"); do
        name=$mode-again-$host
        id=$(container_id "$host")
        call "$name" "$mode" "$host" start
        expect_clean_exit "$name"
        expect_bytes "$name: podman refuses the name, exactly" \
            "Error: creating container storage: the container name \"norva\" is already in use by $id. You have to remove that container to be able to reuse that name: that name is already in use"$'\n\n\n.' \
            "$work/out/$name"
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

# First contact. With no known_hosts file at all, podman checks no host key
# and says so ahead of the output, on every call; with a known_hosts file
# that lacks the host, it takes the key offered and records it.
fresh=$work/no-known-hosts
mkdir -m 700 "$fresh"
for n in 1 2; do
    name=first-contact-no-file-$n
    call "$name" host 1 status HOME="$fresh"
    expect_clean_exit "$name"
    head -n 1 "$work/out/$name" >"$work/out/$name.first"
    expect_grep "$name: podman's warning comes first" \
        'level=warning msg="please create a known_hosts file' "$work/out/$name.first"
    expect_equal "$name: then the listing" 5d0a0a "$(tail -c 3 "$work/out/$name" | od -An -tx1 | tr -d ' \n')"
done
check "first-contact-no-file: no known_hosts is made" test ! -e "$fresh/.ssh/known_hosts"
fresh=$work/empty-known-hosts
mkdir -m 700 "$fresh" "$fresh/.ssh"
: >"$fresh/.ssh/known_hosts"
call first-contact-empty-file host 1 status HOME="$fresh"
expect_clean_exit first-contact-empty-file
expect_equal "first-contact-empty-file: no warning" "" "$(head -n 1 "$work/out/first-contact-empty-file")"
check "first-contact-empty-file: the host's key is recorded" grep -qFx \
    "$(host_addr 1) $(cut -d' ' -f1,2 "$(host_dir 1)/host_key.pub")" "$fresh/.ssh/known_hosts"

# A connection name podman does not know is no error to it: it falls back to
# the local default engine, for the plain user here a socket in its runtime
# folder, which is the test's own and has none.
fallback=$user_home/run/podman/podman.sock
call unknown-connection user -unknown status
expect_clean_exit unknown-connection
expect_grep "unknown-connection: podman tries the local default engine" \
    "dial unix //$fallback: connect: no such file or directory" "$work/out/unknown-connection"
# podman reads the containers.conf in a plain user's home, and not root's.
root_home=$work/root-home
mkdir -m 700 "$root_home" "$root_home/.config" "$root_home/.config/containers"
destinations "$work/id" >"$root_home/.config/containers/containers.conf"
client_podman user 1 system connection list >"$work/out/user-connections"
expect_grep "a plain user's podman lists the connections in its home" '^host1 ' "$work/out/user-connections"
client_podman root-home 1 system connection list >"$work/out/root-connections"
expect_equal "root's podman lists none from its home" 0 "$(grep -c '^host1 ' "$work/out/root-connections")"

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

wrong_home=$work/wrong-home
mkdir -m 700 "$wrong_home" "$wrong_home/.ssh"
printf '%s %s\n' "$(host_addr 1)" "$(cut -d' ' -f1,2 "$(host_dir 2)/host_key.pub")" >"$wrong_home/.ssh/known_hosts"
stop_sshd() { kill "${sshd_pid[$1]}" && wait "${sshd_pid[$1]}"; }
stop_service() { kill "${service_pid[$1]}" && wait "${service_pid[$1]}"; }
forbid_forwarding() { # HOST: sshd again, hardened with AllowTcpForwarding no
    stop_sshd "$1"
    sed -i 's/^AllowTcpForwarding local$/AllowTcpForwarding no/' "$(host_dir "$1")/sshd_config"
    start_sshd "$1"
}

# Failures, one per row: what is broken, the host, podman's error line
# (a whole-line pattern), and how to break it, on top of any NAME=VALUE for
# the call. Each prints podman's error text, then the runner's newline and
# the empty output's line, exits 0, and ends within the bound.
timings=()
refused_socket='Error: unable to connect to Podman socket: .*: ssh: rejected: connect failed \(open failed\)'
failures=(
    "a key the host does not take|1|Error: failed to connect: ssh: handshake failed: ssh: unable to authenticate, .*|:|CONTAINER_SSHKEY=$work/stranger"
    "another host's key in known_hosts|1|Error: failed to connect: ssh: handshake failed: knownhosts: key mismatch|:|HOME=$wrong_home"
    "sshd with AllowTcpForwarding no|1|$refused_socket|forbid_forwarding 1|"
    "sshd stopped|2|Error: failed to connect: dial tcp $(host_addr 2):22: connect: connection refused|stop_sshd 2|"
    "the podman service stopped|3|$refused_socket|stop_service 3|"
)
for row in "${failures[@]}"; do
    IFS='|' read -r what host error breaker extra <<<"$row"
    $breaker
    name=failure-${what// /-}
    call "$name" host "$host" status ${extra:+"$extra"}
    expect_clean_exit "$name"
    tail -n 3 "$work/out/$name" | head -n 1 >"$work/out/$name.error"
    expect_grep "$name: podman's error text" "^$error\$" "$work/out/$name.error"
    expect_equal "$name: then two newlines" 0a0a0a "$(tail -c 3 "$work/out/$name" | od -An -tx1 | tr -d ' \n')"
    check "$name: ends within $failure_bound s (took $elapsed_ms ms)" test "$elapsed_ms" -lt $((failure_bound * 1000))
    timings+=("$what $elapsed_ms ms")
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
