#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: podman
# Usage: lock_table_test.sh MAKE-SANDBOX HELLO NORVA DEFAULT-STORAGE
#
# podman's lock tables in /dev/shm, root's libpod_lock and a plain user's
# libpod_rootless_lock_UID, are shared by every podman of that user on the
# machine: a podman of the sandbox that opens one takes or frees lock
# numbers there that may belong to real containers. As root, each case runs
# in a mount namespace of its own whose /dev/shm, /var/lib, /var/tmp and
# /run are empty, and the first three must still be empty when the case
# ends: sandboxes made, used by `norva start` and `norva status` and
# removed, as root and as a throwaway plain user with subordinate ids; and a
# sandbox made again while a podman of it runs, its configuration written
# slowly. The file runs in namespaces of its own (test_in_own_namespaces),
# so the throwaway user, its ids, its files and every process of it go when
# the file ends, killed or not. DEFAULT-STORAGE (norva_default_storage) must see a lock table
# whose bytes or inode change though its size and times stay. As a plain
# user, who can mount nothing, the rounds run with DEFAULT-STORAGE
# comparing podman's default places before and after them; the rest is not
# applicable.
set -uo pipefail
here=$(cd -P -- "$(dirname -- "$0")" >/dev/null && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
if [ "$(id -u)" -eq 0 ]; then
    test_in_own_namespaces "$(dirname -- "${1:-.}")" "$(dirname -- "${2:-.}")" "$(dirname -- "${3:-.}")" \
        "$(dirname -- "${4:-.}")" -- "$@"
fi
test_init lock_table_test
script=$(realpath -- "$1")
hello=$(realpath -- "$2")
norva=$(realpath -- "$3")
default_storage=$(realpath -- "$4")
test_require podman podman
test_require unshare util-linux
unset CONTAINER_HOST CONTAINER_CONNECTION

# A folder the throwaway user can read, for what it runs.
work=$(mktemp -d /tmp/norva-locks-XXXXXX) || test_fatal "cannot make a folder in /tmp"
chmod 755 "$work"
test_when_finished "rm -rf '$work'"

# One round as whoever runs it: a fresh sandbox in DIR (its storage in
# DIR's parent), norva start and norva status in it, its removal. Passed to
# a shell of its own as text, so that it runs as the plain user too.
round() { # SCRIPT HELLO NORVA DIR
    TMPDIR=${4%/*} "$1" "$4" "$2" >/dev/null || return 1
    (set -a && . "$4/env" && set +a && "$3" start >/dev/null && "$3" status >/dev/null) || return 1
    "$1" --remove "$4"
}

# Runs COMMAND in a mount namespace of its own whose /dev/shm, /var/lib,
# /var/tmp and /run are empty: a podman that took its defaults there
# reaches nothing of the machine's. Then, after a second for any late
# process to show, says what is in the first three, one line each:
# "/dev/shm:" and what it holds. (In /run root's runc keeps its state
# whatever podman is told.)
with_empty_places() { # COMMAND...
    # shellcheck disable=SC2016 # expanded by that bash
    unshare --mount --propagation private -- bash -c '
        for place in /dev/shm /var/lib /var/tmp /run; do
            mount -t tmpfs -o mode=1777 norva-empty "$place" || exit 125
        done
        status=0
        "$@" || status=$?
        sleep 1
        for place in /dev/shm /var/lib /var/tmp; do
            entries=$(cd "$place" && ls -A)
            # rpm makes its database in an empty /var/lib when podman asks
            # it which package a program came from (podman 5 for podman
            # info, where rpm is installed): not podman'"'"'s.
            [ "$place" != /var/lib ] || entries=$(grep -vxF rpm <<<"$entries")
            echo "$place: $(echo $entries)"
        done
        exit "$status"' bash "$@"
}
empty_places=$'/dev/shm: \n/var/lib: \n/var/tmp: '

# The throwaway user: a home of its own and, where useradd gave it none,
# subordinate ids in a range no one holds. Its /etc, home and files are the
# namespaces' own, and go with them.
user=norva-locks-$$
add_user() {
    local range
    useradd --no-log-init --create-home --home-dir "/home/$user" --shell /bin/bash --user-group "$user" || return 1
    grep -q "^$user:" /etc/subuid && grep -q "^$user:" /etc/subgid && return 0
    range=$("${script%/*}/free-id-range.sh") &&
        usermod --add-subuids "$range" --add-subgids "$range" "$user"
}
# Runs function FUNCTION of this file with ARGS as WHO (root, or the
# throwaway user), in an environment of only what it needs and in a mount
# namespace with empty places (with_empty_places), and prints what that
# prints.
run_as() { # root|user FUNCTION ARG...
    local who=$1 function=$2 home=$work
    shift 2
    local -a argv=(env -i PATH="$PATH" HOME="$home" LC_ALL=C)
    if [ "$who" = user ]; then
        home=$(getent passwd "$user" | cut -d: -f6)
        argv=(runuser -u "$user" -- env -i PATH="$PATH" HOME="$home" LC_ALL=C)
    fi
    # From a folder the user can enter too.
    cd "$work" && with_empty_places "${argv[@]}" bash -c "$(declare -f "$function")
        $function \"\$@\"" "$function" "$@"
}
# A folder for WHO's sandboxes: for root in $work, for the user in its home.
sandboxes_of() { # root|user
    local folder
    if [ "$1" = root ]; then
        folder=$work/root
    else
        folder=$(getent passwd "$user" | cut -d: -f6)/sandboxes
    fi
    [ -d "$folder" ] || mkdir -m 700 "$folder"
    [ "$1" = root ] || chown "$user:" "$folder"
    echo "$folder"
}

if [ "$(id -u)" -ne 0 ]; then
    test_case 'make, start, status and remove change no lock table and nothing else of podman'"'"'s defaults' '
        "$default_storage" record "$work/before"
        for i in 1 2 3; do
            mkdir -m 700 "$work/$i"
            round "$script" "$hello" "$norva" "$work/$i/sandbox"
        done
        "$default_storage" compare "$work/before"
    '
    test_case 'the cases in an empty /dev/shm' \
        'test_not_applicable "they need root, to mount an empty /dev/shm in a mount namespace of their own"'
    test_done
fi

# The throwaway user runs copies that it can read: the tree may lie below
# a folder that only root can enter, as a release root's clone in /root.
mkdir -p "$work/tools/sandbox"
cp -p "${script%/*}"/*.sh "${script%/*}"/*.pl "$work/tools/sandbox/"
cp -p "$hello" "$norva" "$default_storage" "$work/tools/"
script=$work/tools/sandbox/${script##*/}
hello=$work/tools/${hello##*/}
norva=$work/tools/${norva##*/}
default_storage=$work/tools/${default_storage##*/}

test_setup "a throwaway plain user with subordinate ids" add_user

# --- Rounds of make, start, status and remove, as root and as the user.
rounds() { # root|user
    local folder i out
    folder=$(sandboxes_of "$1")
    for i in 1 2 3 4; do
        out=$(run_as "$1" round "$script" "$hello" "$norva" "$folder/sandbox-$i")
        check_equal "$empty_places" "$out"
    done
}
test_case 'rounds of make, start, status and remove as root leave /dev/shm untouched' rounds root
test_case 'rounds of make, start, status and remove as a plain user leave /dev/shm untouched' rounds user

# --- A podman of the sandbox that starts while the sandbox script writes
# its configuration afresh (the exit command of a container that has just
# ended may) must find the whole of it, old or new. A cat first on PATH
# writes podman's configuration files two seconds late, as on a machine
# under load, while `podman ps` runs again and again in the sandbox.
slow_cat() {
    mkdir -p "$work/slow"
    # shellcheck disable=SC2016 # expanded by that sh
    printf '#!/bin/sh\ncase $(readlink /proc/$$/fd/1) in\n*/containers.conf* | */storage.conf*) sleep 2 ;;\nesac\nexec %s "$@"\n' \
        "$(command -v cat)" >"$work/slow/cat"
    chmod 755 "$work/slow" "$work/slow/cat"
}
made_again() { # SCRIPT HELLO DIR SLOW-BIN
    local lister status=0
    TMPDIR=${3%/*} "$1" "$3" "$2" >/dev/null || return 1
    (set -a && . "$3/env" && set +a && while :; do podman ps >/dev/null 2>&1; done) &
    lister=$!
    TMPDIR=${3%/*} PATH="$4:$PATH" "$1" "$3" "$2" >/dev/null || status=1
    kill "$lister"
    wait "$lister"
    "$1" --remove "$3" || status=1
    return "$status"
}
rewritten() { # root|user
    local folder out
    folder=$(sandboxes_of "$1")
    slow_cat
    out=$(run_as "$1" made_again "$script" "$hello" "$folder/rewritten" "$work/slow")
    check_equal "$empty_places" "$out"
}
test_case 'a podman that starts while the sandbox is made again finds its whole configuration, as root' rewritten root
test_case 'a podman that starts while the sandbox is made again finds its whole configuration, as a plain user' \
    rewritten user

# --- The default-storage check sees a lock table change the way podman
# changes it, in place through memory: the same size and times, other
# bytes; and one put in its place with the same size, bytes and times.
# Planted in an empty /dev/shm, as WHO's own table.
planted_table() { # DEFAULT-STORAGE TABLE HOW
    local before=$HOME/before
    head -c 4096 /dev/zero >"$2" && touch -d @1000000000 "$2" || return 1
    "$1" record "$before" || return 1
    if [ "$3" = in-place ]; then
        printf '\1' | dd of="$2" bs=1 seek=100 conv=notrunc status=none
    else
        cp -p "$2" "$2.copy" && mv "$2.copy" "$2"
    fi
    touch -d @1000000000 "$2"
    "$1" compare "$before" || true
    rm -f "$2"
}
table_seen() { # root|user in-place|replaced
    local table=/dev/shm/libpod_lock out
    [ "$1" = root ] || table=/dev/shm/libpod_rootless_lock_$(id -u "$user")
    out=$(run_as "$1" planted_table "$default_storage" "$table" "$2")
    check_match "^podman's default storage outside the sandbox: changed $table$" "$out"
}
while read -r who how; do
    test_case "the default-storage check sees $who's lock table changed ($how)" table_seen "$who" "$how"
done <<'CASES'
root in-place
root replaced
user in-place
user replaced
CASES

test_done
