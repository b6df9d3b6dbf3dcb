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
# /tmp, /var/tmp or /dev/shm. The user and its files go again at the end.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/checks.sh
. "$src/tests/checks.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "plain_user_test: run this as root: it makes and removes a throwaway user" >&2
    exit 1
fi
"$src/scripts/ensure-deps.sh" build podman
command -v git >/dev/null || { echo "plain_user_test: needs git for the fresh clone" >&2; exit 1; }

user=norva-check-$$
useradd --create-home --shell /bin/bash --user-group "$user"
uid=$(id -u "$user")
home=$(getent passwd "$user" | cut -d: -f6)
rundir=/run/user/$uid
log=$(mktemp -d /tmp/norva-plain-user-XXXXXX)

# Processes of the throwaway user are all ours: end each by its pid.
end_user_processes() {
    local pids pid
    for _ in 1 2 3; do
        pids=$(ps -u "$uid" -o pid= || true)
        [ -n "$pids" ] || return 0
        for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
        sleep 0.5
    done
}
cleanup() {
    end_user_processes
    userdel --remove "$user" 2>/dev/null || true
    rm -rf "$home" "$rundir" "$log"
    find /tmp /var/tmp /dev/shm -xdev -maxdepth 1 -user "$uid" -exec rm -rf {} + 2>/dev/null || true
    sed -i "/^$user:/d" /etc/subuid /etc/subgid 2>/dev/null || true
}
trap cleanup EXIT

# Subordinate ids as useradd gives them where /etc/subuid exists, or a free
# range above every one taken.
if ! grep -q "^$user:" /etc/subuid 2>/dev/null || ! grep -q "^$user:" /etc/subgid 2>/dev/null; then
    start=$(cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: 'BEGIN { top = 100000 }
        $3 > 0 && $2 + $3 > top { top = $2 + $3 } END { print top }')
    usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" "$user"
fi
# The runtime folder a login session would have.
mkdir -p /run/user
mkdir -m 700 "$rundir"
chown "$user:" "$rundir"

# The commit under test, as a fresh clone would have it; from a copy of its
# files where git refuses to clone (a shallow or foreign-owned checkout).
if ! git -c safe.directory="$src" clone --quiet "$src" "$home/norva" 2>"$log/clone"; then
    rm -rf "$home/norva"
    mkdir "$home/norva"
    git -c safe.directory="$src" -C "$src" archive HEAD | tar -x -C "$home/norva"
fi
chown -R "$user:" "$home/norva"

# as_user session|bare SCRIPT: runs SCRIPT in bash as the user, in its home,
# with a login-like environment; "session" adds XDG_RUNTIME_DIR.
as_user() {
    local runtime=()
    [ "$1" = session ] && runtime=("XDG_RUNTIME_DIR=$rundir")
    runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 CI=true "${runtime[@]}" \
        bash -c "set -euo pipefail; cd; $2" </dev/null
}

# The user's own podman world, as its own podman lists it.
own_world() {
    # shellcheck disable=SC2016 # expanded by the user's shell
    as_user session '
        podman ps --all --no-trunc --format "container {{.ID}} {{.Names}} {{.Image}} {{.Status}} {{.CreatedAt}}"
        podman images --no-trunc --format "image {{.ID}} {{.Repository}}:{{.Tag}} {{.CreatedAt}}"
        podman volume ls --format "volume {{.Name}} {{.Mountpoint}}"
        cat "$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
        podman info --format "storage {{.Store.GraphRoot}} {{.Store.RunRoot}} {{.Store.VolumePath}}"
    ' 2>/dev/null
}
# Files and folders of the user's in the shared temporary places, and its
# processes (its own podman's pause process among them).
user_leftovers() {
    find /tmp /var/tmp /dev/shm -xdev -maxdepth 1 -user "$uid" | sort
    ps -u "$uid" -o pid=,args= || true
}

# shellcheck disable=SC2016 # expanded by the user's shell
as_user session '
    mkdir canary
    printf "canary\n" >canary/canary
    tar -C canary --owner=0 --group=0 --numeric-owner -cf canary.tar canary
    podman import --quiet canary.tar localhost/hello-world:latest
    podman create --name norva localhost/hello-world:latest /canary
    podman create --name canary-other localhost/hello-world:latest /canary
    podman volume create canary-volume
    printf "canary volume\n" >"$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
' >"$log/canaries" 2>&1 || { cat "$log/canaries"; exit 1; }
before=$(own_world)
left_before=$(user_leftovers)
echo "plain_user_test: user $user (uid $uid) has its own podman world:"
printf '%s\n' "$before" | sed 's/^/    /'

greeting='Hello from the hello-world image!'
if as_user session 'cd norva && make demo' >"$log/demo" 2>&1; then
    check "make demo as a plain user prints the greeting" grep -qF "$greeting" "$log/demo"
    check "make demo as a plain user shows podman refusing the taken name" grep -qF '"norva" is already in use' "$log/demo"
else
    check "make demo as a plain user" false
fi
if ! as_user bare 'cd norva && ctest --test-dir build -L podman --output-on-failure' >"$log/ctest" 2>&1; then
    check "ctest -L podman as a plain user" false
fi
check "ctest -L podman as a plain user ran tests" grep -qE '^100% tests passed, 0 tests failed out of [1-9]' "$log/ctest"
check "no podman test was skipped" bash -c "! grep -qiE 'skipped|not run|did not run' '$log/ctest'"
as_user session 'cd norva && make clean' >"$log/clean" 2>&1 || check "make clean as a plain user" false

after=$(own_world)
expect_equal "the user's own podman world after the demo, the tests and make clean" "$before" "$after"
# An ended process stays listed until its parent reaps it.
for _ in $(seq 20); do
    left_after=$(user_leftovers)
    [ "$left_after" = "$left_before" ] && break
    sleep 0.5
done
expect_equal "the user's files in /tmp, /var/tmp, /dev/shm and its processes" "$left_before" "$left_after"
check "make clean removed the build tree" test ! -e "$home/norva/build"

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
finish plain_user_test
