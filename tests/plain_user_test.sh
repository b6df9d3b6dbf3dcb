#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: plain_user_test.sh   (as root; make plain-user-test)
#
# Shows that the demo and the podman tests leave a plain user's own podman
# world alone. Makes a throwaway user with subordinate ids and puts into its
# own default storage the canaries of tests/canaries.sh: an image
# "hello-world", a container named "norva", another container and a volume.
# Then, as that user, from a fresh clone in its home (in an unpacked
# tarball: a fresh copy of its files, as make dist packs them), each a case: `make
# demo` with XDG_RUNTIME_DIR set as a login session has it, the podman tests
# with it unset (none may be skipped), and `make clean`. Afterwards the
# user's own containers, images and volume must be exactly as they were, and
# nothing of the sandbox may be left running or in /tmp, /var/tmp or
# /dev/shm. A second throwaway user, without subordinate ids, then runs
# `make demo` and `make clean`, which must work too. The file runs in
# namespaces of its own (test_in_own_namespaces): the users, their ids,
# homes and files, and every process of theirs go when it ends, in whatever
# way it ends, so that nothing needs removing by name or number.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/lib.sh
. "$src/tests/lib.sh"
# shellcheck source=tests/canaries.sh
. "$src/tests/canaries.sh"
if [ "$(id -u)" -ne 0 ]; then
    test_init plain_user_test
    test_fatal "run this as root: it makes throwaway users"
fi
if ! test_inside_own_namespaces; then
    # Packages go onto the machine itself, before the namespaces' own /etc
    # would take their configuration with it.
    "$src/scripts/ensure-deps.sh" build podman || {
        echo "FAIL - set-up: the packages to build and run podman"
        exit 1
    }
    test_in_own_namespaces "$src" -- "$@"
fi
test_init plain_user_test
# A git checkout is cloned for the users; other trees are copied.
in_git=false
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$src" && pwd -P)" ] && in_git=true

# add_user NAME with|without: a user with a home, the runtime folder a login
# session would have, subordinate ids or none, and a fresh clone of the
# commit under test in ~/norva. A name that is taken already stops it.
add_user() {
    local uid home range
    useradd --no-log-init --create-home --home-dir "/home/$1" --shell /bin/bash --user-group "$1" || return 1
    uid=$(id -u "$1") && home=$(getent passwd "$1" | cut -d: -f6) || return 1
    if [ "$2" = without ]; then
        sed -i "/^$1:/d" /etc/subuid /etc/subgid 2>/dev/null || true
    elif ! grep -q "^$1:" /etc/subuid 2>/dev/null || ! grep -q "^$1:" /etc/subgid 2>/dev/null; then
        # A range no one holds, where useradd gave none: the one the sandbox
        # script would advise.
        range=$("$src/sandbox/free-id-range.sh") || return 1
        usermod --add-subuids "$range" --add-subgids "$range" "$1" || return 1
    fi
    mkdir -m 700 "/run/user/$uid" && chown "$1:" "/run/user/$uid" || return 1
    copy_source "$home" || return 1
    chown -R "$1:" "$home/norva"
}
# The commit under test, or the unpacked tarball's files, in HOME/norva.
copy_source() { # HOME
    if ! $in_git; then
        # make dist's own choice of files: none of the build folders.
        "$src/packaging/dist.sh" norva-source "$1" >/dev/null &&
            mkdir "$1/norva" && tar -xzf "$1/norva-source.tar.gz" -C "$1/norva" --strip-components=1 &&
            rm "$1/norva-source.tar.gz"
        return
    fi
    # From a copy of the files where git refuses to clone (a shallow or
    # foreign-owned checkout).
    git -c safe.directory="$src" clone --quiet "$src" "$1/norva" && return 0
    rm -rf "$1/norva"
    mkdir "$1/norva" && git -c safe.directory="$src" -C "$src" archive HEAD | tar -x -C "$1/norva"
}

# as_user NAME session|bare SCRIPT: runs SCRIPT in bash as the user, in its
# home, with a login-like environment; "session" adds XDG_RUNTIME_DIR.
as_user() {
    local home runtime=()
    home=$(getent passwd "$1" | cut -d: -f6)
    [ "$2" = session ] && runtime=("XDG_RUNTIME_DIR=/run/user/$(id -u "$1")")
    runuser -u "$1" -- env -i HOME="$home" USER="$1" LOGNAME="$1" SHELL=/bin/bash \
        PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 NORVA_STRICT_TESTS=1 "${runtime[@]}" \
        bash -c "set -euo pipefail; cd; $3" </dev/null
}

# The user's own podman world, as its own podman lists it (canaries_world
# from the user's clone).
own_world() { # NAME
    as_user "$1" session '. norva/tests/canaries.sh && canaries_world'
}
# The user's files and folders in the shared temporary places, and its
# processes (its own podman's pause process among them).
user_leftovers() { # NAME
    local uid
    uid=$(id -u "$1")
    find /tmp /var/tmp /dev/shm -xdev -maxdepth 1 -user "$uid" | sort
    ps -u "$uid" -o pid=,args= || true
}
# What the cases compare with: the user's world and leftovers now.
note_before() { # NAME
    world_before=$(own_world "$1") && left_before=$(user_leftovers "$1")
}

# run_as NAME session|bare SCRIPT: as as_user, its output shown (for a
# failing case) and kept in $out, its status in $status.
run_as() {
    status=0
    out=$(as_user "$@" 2>&1) || status=$?
    printf '%s\n' "$out"
}

# The range the note on missing subordinate ids advises is held by no line
# of /etc/subuid or /etc/subgid: the first user's range among them.
advice_is_free() { # OUTPUT
    local range first last
    range=$(sed -n 's/.*usermod --add-subuids \([0-9]*-[0-9]*\) .*/\1/p' <<<"$1")
    check_match '^[0-9]+-[0-9]+$' "$range"
    first=${range%-*} last=${range#*-}
    check_equal "" "$(awk -F: -v f="$first" -v l="$last" '$2 <= l && $2 + $3 - 1 >= f' /etc/subuid /etc/subgid)"
}
# The demo greets, and shows podman refusing the name the canary took;
# without subordinate ids it notes that first, with a range no one holds.
demo_works() { # NAME with|without
    run_as "$1" session 'cd norva && make demo'
    check_equal 0 "$status"
    check_match 'Hello from the hello-world image!' "$out"
    check_match '"norva" is already in use' "$out"
    if [ "$2" = without ]; then
        check_match "has no range for $1" "$out"
        advice_is_free "$out"
    fi
}
clean_works() { # NAME
    run_as "$1" session 'cd norva && make clean'
    check_equal 0 "$status"
    check_missing "$(getent passwd "$1" | cut -d: -f6)/norva/build"
}
leftovers_are() { # NAME BEFORE
    [ "$(user_leftovers "$1")" = "$2" ]
}
# An ended process stays listed until its parent reaps it: waits a while
# for the leftovers to be as before, then shows any difference.
nothing_left() { # NAME BEFORE
    wait_for 10 "$1's leftovers to go" leftovers_are "$1" "$2" || true
    check_equal "$2" "$(user_leftovers "$1")"
}

user=norva-check-$$
test_setup "a user $user with subordinate ids and a fresh clone" add_user "$user" with
test_setup "$user's own podman world: an image, two containers, a volume" \
    as_user "$user" session '. norva/tests/canaries.sh && canaries_make'
test_setup "$user's world as its podman lists it" note_before "$user"

test_case "$user's own podman lists its canaries" check_canaries_listed "$world_before"
test_case "make demo as $user greets and shows podman refusing the taken name" demo_works "$user" with
test_case "ctest -L podman as $user passes, without XDG_RUNTIME_DIR, none skipped" '
    run_as "$user" bare "make -C norva --no-print-directory build >/dev/null && cd norva/build && ctest -L podman --output-on-failure"
    check_equal 0 "$status"
    check_match "^100% tests passed, 0 tests failed out of [1-9]" "$out"
    # ctest writes "Skipped", "***Skipped" and "Not Run".
    check_no_match "skipped|not run|did not run" "${out,,}"
'
test_case "make clean as $user removes the build tree" clean_works "$user"
test_case "$user's own podman world is as it was after the demo, the tests and make clean" '
    check_canaries_unchanged "$1" "$(own_world "$user")"
' "$world_before"
test_case "nothing of $user's is left in /tmp, /var/tmp, /dev/shm or running" nothing_left "$user" "$left_before"

# Without subordinate ids podman maps only the user's own ids: the demo's
# image holds only files of root, so it works, after a note on what to add.
bare_user=norva-nosub-$$
test_setup "a user $bare_user without subordinate ids and a fresh clone" add_user "$bare_user" without
bare_before=$(user_leftovers "$bare_user")
test_case "make demo as $bare_user works and notes the missing subordinate ids" demo_works "$bare_user" without
test_case "make clean as $bare_user removes the build tree" clean_works "$bare_user"
test_case "nothing of $bare_user's is left in /tmp, /var/tmp, /dev/shm or running" nothing_left "$bare_user" "$bare_before"
test_done
