#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: sandbox_test.sh MAKE-SANDBOX HELLO
#
# The sandbox script against a real podman, as root or as a plain user: it
# refuses a podman that keeps anything outside the sandbox, a storage folder
# it cannot use safely, and an import that would write root's own cache; it
# ends processes that ignore TERM, ignores an exported CDPATH, can repeat a
# failed removal, and removes the storage folders of build trees deleted
# without `make clean` while leaving alone whatever only looks like one.
# Everything lives in a TMPDIR of the test's own, removed at the end.
set -uo pipefail
here=$(cd -P -- "$(dirname -- "$0")" >/dev/null && pwd)
# shellcheck source=tests/checks.sh
. "$here/checks.sh"
script=$1
hello=$2

if ! command -v podman >/dev/null; then
    echo "sandbox_test: podman is not installed" >&2
    [ "${NORVA_STRICT_TESTS:-}" = 1 ] && exit 1
    exit 77
fi

# Short: podman stalls on long storage paths.
work=$(mktemp -d /tmp/nsbXXXXXX)
export TMPDIR=$work
unset CONTAINER_HOST CONTAINER_CONNECTION
pids=()
cleanup() {
    local pid state
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    # What is left of each storage folder goes as an orphan would.
    for state in "$TMPDIR"/norva-sandbox-*; do
        [ -d "$state" ] && [ ! -L "$state" ] && [ -O "$state" ] && chmod 700 "$state" \
            && printf '%s\n' "$work/gone" >"$state/tree"
    done
    "$script" --stop "$work/gone" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

storage_of() { readlink -- "$1/state"; }
# Whether a process of ours still runs with the sandbox's runtime folder.
runs_in() { # STATE
    local proc
    for proc in /proc/[0-9]*; do
        [ -O "$proc" ] && grep -qzxF "XDG_RUNTIME_DIR=$1/run" "$proc/environ" 2>/dev/null && return 0
    done
    return 1
}
last_line() { printf '%s\n' "$1" | tail -n 1; }

# A podman first on PATH that adds global options to every command.
fake_podman() { # DIR OPTION...
    local dir=$1
    shift
    mkdir -p "$dir"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v podman)" "$*" >"$dir/podman"
    chmod 755 "$dir/podman"
}

# --- A podman that keeps something outside the sandbox is refused before
# anything is imported, run or removed.
while IFS='|' read -r what option; do
    foreign=$work/foreign-${what// /-}
    fake_podman "$work/bin-${what// /-}" "$option $foreign"
    sandbox=$work/refused/sandbox
    out=$(PATH=$work/bin-${what// /-}:$PATH "$script" "$sandbox" "$hello" 2>&1)
    expect_equal "podman with a foreign $what: exit status" 1 $?
    expect_equal "podman with a foreign $what: the reason" \
        "make-sandbox: refusing to touch any container or image: podman's $what is $foreign, not inside the sandbox $(storage_of "$sandbox")" \
        "$(last_line "$out")"
    check "podman with a foreign $what: not ready" test ! -e "$sandbox/ready"
    expect_equal "podman with a foreign $what: nothing imported there" "" \
        "$(find "$foreign" "$(storage_of "$sandbox")" -name hello 2>/dev/null)"
    "$script" --remove "$sandbox" >/dev/null 2>&1
    check "podman with a foreign $what: removed" test ! -e "$sandbox"
done <<'CASES'
graph root|--root
run root|--runroot
tmp dir|--tmpdir
CASES

fake_podman "$work/bin-driver" --storage-driver overlay
out=$(PATH=$work/bin-driver:$PATH "$script" "$work/driver/sandbox" "$hello" 2>&1)
expect_equal "podman with another storage driver: exit status" 1 $?
case $(last_line "$out") in
    "make-sandbox: refusing to touch any container or image: podman's storage driver is \"overlay\", not the sandbox's \"vfs\"" \
        | "make-sandbox: refusing to touch any container or image: podman info failed: "*) r=refused ;;
    *) r=$out ;;
esac
expect_equal "podman with another storage driver: the reason" refused "$r"
"$script" --remove "$work/driver/sandbox" >/dev/null 2>&1

# --- TMPDIR decides where the storage folder goes, and one that cannot hold
# it is refused in one line. Each leads to the test's own folder, never to
# anyone else's.
mkdir "$work/tmp"
while IFS='|' read -r tmpdir reason; do
    out=$(TMPDIR=$tmpdir "$script" "$work/tmpdir/sandbox" "$hello" 2>&1)
    expect_equal "TMPDIR $tmpdir: exit status" 1 $?
    expect_equal "TMPDIR $tmpdir: the reason" "make-sandbox: TMPDIR $reason" "$out"
    check "TMPDIR $tmpdir: no storage folder" test ! -e "$work/tmpdir/sandbox/state"
done <<CASES
tmp|is tmp, not a plain absolute path; set TMPDIR to one or unset it
$work/.|is $work/., not a plain absolute path; set TMPDIR to one or unset it
/./${work#/}|is /./${work#/}, not a plain absolute path; set TMPDIR to one or unset it
$work/../${work##*/}|is $work/../${work##*/}, not a plain absolute path; set TMPDIR to one or unset it
$work/tmp|$work/tmp is longer than 14 characters and podman stalls on long storage paths; set a shorter TMPDIR or unset it
CASES
rm -rf "$work/tmpdir" "$work/tmp"

# --- Without podman the tests that need it skip, unless skips fail.
mkdir "$work/no-podman"
for tool in bash mkdir rm; do ln -s "$(command -v "$tool")" "$work/no-podman/$tool"; done
NORVA_STRICT_TESTS='' PATH=$work/no-podman "$script" "$work/skip/sandbox" "$hello" 2>/dev/null
expect_equal "no podman: skipped" 77 $?
NORVA_STRICT_TESTS=1 PATH=$work/no-podman "$script" "$work/skip/sandbox" "$hello" 2>/dev/null
expect_equal "no podman under NORVA_STRICT_TESTS=1: failed" 1 $?

if [ "$(id -u)" -eq 0 ]; then
    # --- Root's import never goes without a /var/lib of the sandbox's own.
    mkdir "$work/no-unshare"
    printf '#!/bin/sh\nexit 1\n' >"$work/no-unshare/unshare"
    chmod 755 "$work/no-unshare/unshare"
    out=$(PATH=$work/no-unshare:$PATH "$script" "$work/no-ns/sandbox" "$hello" 2>&1)
    expect_equal "no mount namespace: exit status" 1 $?
    expect_equal "no mount namespace: the reason" \
        "make-sandbox: refusing to import the hello-world image: root's podman would write its cache to /var/lib/containers, and no private mount namespace can be had here to keep it in the sandbox (unshare --mount failed)" \
        "$out"
    "$script" --remove "$work/no-ns/sandbox" >/dev/null 2>&1

    # --- A TMPDIR where nothing can be executed.
    # shellcheck disable=SC2016 # expanded by that sh
    out=$(unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o noexec,mode=700 tmpfs "$0" && "$1" "$0/sandbox" "$2"' \
        "$work" "$script" "$hello" 2>&1)
    expect_equal "noexec TMPDIR: exit status" 1 $?
    expect_equal "noexec TMPDIR: the reason" \
        "make-sandbox: nothing can be executed in $work (mounted noexec?), so no container could start from storage there; set TMPDIR to a folder that allows it" \
        "$(last_line "$out")"
fi

# --- An exported CDPATH with a folder of the same name changes nothing.
mkdir -p "$work/decoy/build/sandbox" "$work/clone1"
out=$(cd "$work/clone1" && CDPATH=$work/decoy "$script" build/sandbox "$hello" 2>&1)
expect_equal "CDPATH exported: exit status" 0 $?
check "CDPATH exported: the sandbox is where it was asked for" test -e "$work/clone1/build/sandbox/ready"
expect_equal "CDPATH exported: the folder of that name in CDPATH is untouched" "" "$(ls -A "$work/decoy/build/sandbox")"
expect_equal "CDPATH exported: the storage folder names its build tree" "$work/clone1/build/sandbox" \
    "$(cat "$(storage_of "$work/clone1/build/sandbox")/tree")"
orphan1=$(storage_of "$work/clone1/build/sandbox")
# A container, so that the folder holds what podman made, and for a plain
# user the pause process.
(set -a && . "$work/clone1/build/sandbox/env" && podman create --name left hello-world >/dev/null 2>&1)

# --- Clone 1 goes without `make clean`. Beside its storage folder lie
# folders that only look like such a one, each with a file of the user's.
rm -rf "$work/clone1"
lookalike() { # NAME MODE TREE-FILE-KIND
    local folder=$TMPDIR/norva-sandbox-$1
    mkdir "$folder"
    echo mine >"$folder/mine"
    case $3 in
        plain) printf '%s\n' "$work/never-was/sandbox" >"$folder/tree" ;;
        link)
            printf '%s\n' "$work/never-was/sandbox" >"$work/tree-file"
            ln -s "$work/tree-file" "$folder/tree"
            ;;
    esac
    chmod "$2" "$folder"
}
lookalike mode55 755 plain
lookalike notree 700 none
lookalike lnkfil 700 link
mkdir "$work/linked"
echo mine >"$work/linked/mine"
printf '%s\n' "$work/never-was/sandbox" >"$work/linked/tree"
chmod 700 "$work/linked"
ln -s "$work/linked" "$TMPDIR/norva-sandbox-symlnk"
lookalikes="mode55 notree lnkfil symlnk"
if [ "$(id -u)" -eq 0 ]; then
    lookalike others 700 plain
    chown -R 65534:65534 "$TMPDIR/norva-sandbox-others"
    lookalikes+=" others"
fi

mkdir "$work/clone2"
out=$("$script" "$work/clone2/build/sandbox" "$hello" 2>&1)
expect_equal "a run in another clone: exit status" 0 $?
check "a run in another clone: says it removes the orphan" grep -qxF \
    "make-sandbox: removing $orphan1, the storage folder of $work/clone1/build/sandbox, which is gone" <<<"$out"
check "a run in another clone: the orphan is gone" test ! -e "$orphan1"
check "a run in another clone: no process of the orphan is left" eval "! runs_in '$orphan1'"
for name in $lookalikes; do
    expect_equal "a run in another clone: $name is left alone" mine "$(cat "$TMPDIR/norva-sandbox-$name/mine" 2>&1)"
done
check "a run in another clone: its own sandbox is ready" test -e "$work/clone2/build/sandbox/ready"

# --- The same for `make clean` in another clone.
mkdir "$work/clone3"
"$script" "$work/clone3/build/sandbox" "$hello" >/dev/null 2>&1
orphan3=$(storage_of "$work/clone3/build/sandbox")
rm -rf "$work/clone3"
out=$("$script" --remove "$work/clone2/build/sandbox" 2>&1)
expect_equal "removal in another clone: exit status" 0 $?
check "removal in another clone: the orphan is gone" test ! -e "$orphan3"
for name in $lookalikes; do
    expect_equal "removal in another clone: $name is left alone" mine "$(cat "$TMPDIR/norva-sandbox-$name/mine" 2>&1)"
done
rm -rf "$TMPDIR"/norva-sandbox-* "$work/linked"
# (Plain-user look-alikes are all the user's own; root's "others" goes too.)

# --- A process of the sandbox that ignores TERM is killed, and a removal
# that failed halfway can be repeated until it succeeds.
sandbox=$work/clone4/build/sandbox
"$script" "$sandbox" "$hello" >/dev/null 2>&1
state=$(storage_of "$sandbox")
mkdir "$work/stubborn"
cp "$(command -v sleep)" "$work/stubborn/podman"
# Started from a subshell, so that this shell does not report its end.
pids+=("$( (trap '' TERM && exec env XDG_RUNTIME_DIR="$state/run" "$work/stubborn/podman" 600 >/dev/null 2>&1) &
    echo $!)")
sleep 0.2
mkdir "$work/bin-rm"
# shellcheck disable=SC2016 # expanded by that sh
printf '#!/bin/sh\nfor a; do case $a in %s*) echo "rm: cannot remove $a" >&2; exit 1 ;; esac; done\nexec %s "$@"\n' \
    "$state" "$(command -v rm)" >"$work/bin-rm/rm"
chmod 755 "$work/bin-rm/rm"
PATH=$work/bin-rm:$PATH "$script" --remove "$sandbox" >/dev/null 2>&1
expect_equal "a failed removal: exit status" 1 $?
# Gone, or a zombie that only waits for this shell to reap it.
expect_equal "a process that ignores TERM: killed" "" \
    "$(awk '$3 != "Z" { print "still running" }' "/proc/${pids[-1]}/stat" 2>/dev/null)"
check "a failed removal: the link to the storage folder is kept" test -L "$sandbox/state"
"$script" --remove "$sandbox" >/dev/null 2>&1
expect_equal "the removal repeated: exit status" 0 $?
check "the removal repeated: the storage folder is gone" test ! -e "$state"
check "the removal repeated: the build tree's sandbox is gone" test ! -e "$sandbox"

finish sandbox_test
