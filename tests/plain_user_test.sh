#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: plain_user_test.sh   (as root; make plain-user-test)
#
# Shows that the demo and the podman tests leave a plain user's own podman
# world alone. Makes a throwaway user with subordinate ids and puts into its
# own default storage an image "hello-world", a container named "norva",
# another container and a volume. Then, as that user, from a fresh clone in
# its home: `make demo` with XDG_RUNTIME_DIR set as a login session has it,
# the podman tests with it unset, and `make clean`. Afterwards the user's own
# containers, images and volume must be exactly as they were, no podman test
# may have been skipped, and nothing of the sandbox may be left running or in
# /tmp, /var/tmp or /dev/shm. A second throwaway user, without subordinate
# ids, then runs `make demo` and `make clean`, which must work too. The users
# and their files go again at the end.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/checks.sh
. "$src/tests/checks.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "plain_user_test: run this as root: it makes and removes throwaway users" >&2
    exit 1
fi
"$src/scripts/ensure-deps.sh" build podman
command -v git >/dev/null || { echo "plain_user_test: needs git for the fresh clone" >&2; exit 1; }

log=$(mktemp -d /tmp/norva-plain-user-XXXXXX)
users=()

# Processes of a throwaway user are all ours: end each by its pid.
end_user_processes() { # UID
    local pids pid
    for _ in 1 2 3; do
        pids=$(ps -u "$1" -o pid= || true)
        [ -n "$pids" ] || return 0
        for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
        sleep 0.5
    done
}
remove_user() { # NAME
    local uid home
    uid=$(id -u "$1") || return 0
    home=$(getent passwd "$1" | cut -d: -f6)
    end_user_processes "$uid"
    userdel --remove "$1" 2>/dev/null || true
    rm -rf "$home" "/run/user/$uid"
    find /tmp /var/tmp /dev/shm -xdev -maxdepth 1 -user "$uid" -exec rm -rf {} + 2>/dev/null || true
    sed -i "/^$1:/d" /etc/subuid /etc/subgid 2>/dev/null || true
}
cleanup() {
    for name in "${users[@]}"; do remove_user "$name"; done
    rm -rf "$log"
}
trap cleanup EXIT

# add_user NAME with|without: a user with a home, the runtime folder a login
# session would have, subordinate ids or none, and a fresh clone of the
# commit under test in ~/norva.
add_user() {
    useradd --create-home --shell /bin/bash --user-group "$1"
    users+=("$1")
    local uid home start
    uid=$(id -u "$1")
    home=$(getent passwd "$1" | cut -d: -f6)
    if [ "$2" = without ]; then
        sed -i "/^$1:/d" /etc/subuid /etc/subgid 2>/dev/null || true
    elif ! grep -q "^$1:" /etc/subuid 2>/dev/null || ! grep -q "^$1:" /etc/subgid 2>/dev/null; then
        # A free range above every one taken, where useradd gave none.
        start=$(cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: 'BEGIN { top = 100000 }
            $3 > 0 && $2 + $3 > top { top = $2 + $3 } END { print top }')
        usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" "$1"
    fi
    mkdir -p /run/user
    mkdir -m 700 "/run/user/$uid"
    chown "$1:" "/run/user/$uid"
    # From a copy of the files where git refuses to clone (a shallow or
    # foreign-owned checkout).
    if ! git -c safe.directory="$src" clone --quiet "$src" "$home/norva" 2>"$log/clone"; then
        rm -rf "$home/norva"
        mkdir "$home/norva"
        git -c safe.directory="$src" -C "$src" archive HEAD | tar -x -C "$home/norva"
    fi
    chown -R "$1:" "$home/norva"
}

# as_user NAME session|bare SCRIPT: runs SCRIPT in bash as the user, in its
# home, with a login-like environment; "session" adds XDG_RUNTIME_DIR.
as_user() {
    local home runtime=()
    home=$(getent passwd "$1" | cut -d: -f6)
    [ "$2" = session ] && runtime=("XDG_RUNTIME_DIR=/run/user/$(id -u "$1")")
    runuser -u "$1" -- env -i HOME="$home" USER="$1" LOGNAME="$1" SHELL=/bin/bash \
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 CI=true "${runtime[@]}" \
        bash -c "set -euo pipefail; cd; $3" </dev/null
}

# The user's own podman world, as its own podman lists it.
own_world() { # NAME
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_user "$1" session '
        podman ps --all --no-trunc --format "container {{.ID}} {{.Names}} {{.Image}} {{.Status}} {{.CreatedAt}}"
        podman images --no-trunc --format "image {{.ID}} {{.Repository}}:{{.Tag}} {{.CreatedAt}}"
        podman volume ls --format "volume {{.Name}} {{.Mountpoint}}"
        cat "$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
        podman info --format "storage {{.Store.GraphRoot}} {{.Store.RunRoot}} {{.Store.VolumePath}}"
    ' 2>/dev/null
}
# The user's files and folders in the shared temporary places, and its
# processes (its own podman's pause process among them).
user_leftovers() { # NAME
    local uid
    uid=$(id -u "$1")
    find /tmp /var/tmp /dev/shm -xdev -maxdepth 1 -user "$uid" | sort
    ps -u "$uid" -o pid=,args= || true
}
# An ended process stays listed until its parent reaps it.
expect_no_leftovers() { # NAME BEFORE
    local now
    for _ in $(seq 20); do
        now=$(user_leftovers "$1")
        [ "$now" = "$2" ] && break
        sleep 0.5
    done
    expect_equal "$1's files in /tmp, /var/tmp, /dev/shm and its processes" "$2" "$now"
}

greeting='Hello from the hello-world image!'
expect_demo() { # NAME LOG
    check "make demo as $1 prints the greeting" grep -qF "$greeting" "$2"
    check "make demo as $1 shows podman refusing the taken name" grep -qF '"norva" is already in use' "$2"
}

user=norva-check-$$
add_user "$user" with
# shellcheck disable=SC2016 # expanded by the user's shell
as_user "$user" session '
    mkdir canary
    printf "canary\n" >canary/canary
    tar -C canary --owner=0 --group=0 --numeric-owner -cf canary.tar canary
    podman import --quiet canary.tar localhost/hello-world:latest
    podman create --name norva localhost/hello-world:latest /canary
    podman create --name canary-other localhost/hello-world:latest /canary
    podman volume create canary-volume
    printf "canary volume\n" >"$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
' >"$log/canaries" 2>&1 || { cat "$log/canaries"; exit 1; }
before=$(own_world "$user")
left_before=$(user_leftovers "$user")
echo "plain_user_test: user $user has its own podman world:"
printf '%s\n' "$before" | sed 's/^/    /'

as_user "$user" session 'cd norva && make demo' >"$log/demo" 2>&1 || check "make demo as $user" false
expect_demo "$user" "$log/demo"
if ! as_user "$user" bare 'cd norva/build && ctest -L podman --output-on-failure' >"$log/ctest" 2>&1; then
    check "ctest -L podman as $user" false
fi
check "ctest -L podman as $user passed" grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$log/ctest"
check "no podman test was skipped" bash -c "! grep -qiE 'skipped|not run|did not run' '$log/ctest'"
as_user "$user" session 'cd norva && make clean' >"$log/clean" 2>&1 || check "make clean as $user" false

expect_equal "$user's own podman world after the demo, the tests and make clean" "$before" "$(own_world "$user")"
expect_no_leftovers "$user" "$left_before"
check "make clean as $user removed the build tree" test ! -e "$(getent passwd "$user" | cut -d: -f6)/norva/build"

echo "---- make demo, as $user:"
cat "$log/demo"
echo "---- ctest -L podman, as $user:"
if [ "$failed" -ne 0 ]; then
    cat "$log/ctest"
    echo "---- make clean, as $user:"
    cat "$log/clean"
else
    grep -E 'tests passed|Test +#' "$log/ctest"
fi

# Without subordinate ids podman maps only the user's own ids: the demo's
# image holds only files of root, so it works, after a note on what to add.
bare_user=norva-nosub-$$
add_user "$bare_user" without
left_before=$(user_leftovers "$bare_user")
as_user "$bare_user" session 'cd norva && make demo' >"$log/demo-bare" 2>&1 || check "make demo as $bare_user" false
expect_demo "$bare_user" "$log/demo-bare"
check "make demo as $bare_user notes the missing subordinate ids" \
    grep -qF "has no range for $bare_user" "$log/demo-bare"
as_user "$bare_user" session 'cd norva && make clean' >"$log/clean-bare" 2>&1 || check "make clean as $bare_user" false
expect_no_leftovers "$bare_user" "$left_before"
if [ "$failed" -ne 0 ]; then
    echo "---- make demo and make clean, as $bare_user:"
    cat "$log/demo-bare" "$log/clean-bare"
fi
finish plain_user_test
