#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: podman
# Usage: sandbox_test.sh MAKE-SANDBOX HELLO
#
# The sandbox script against a real podman, as root or as a plain user: it
# refuses a podman that keeps anything outside the sandbox, a TMPDIR or a
# storage folder it cannot use safely, the removal of anything that is no
# sandbox, and an import that would write root's own cache; it ends processes
# that ignore TERM, ignores an exported CDPATH, can repeat a failed removal,
# works under a long TMPDIR, and removes the storage folders of build trees
# deleted without `make clean` while leaving alone whatever only looks like
# one or is the live one spelled another way. Each case makes its sandboxes
# and removes them again; all of them live in a TMPDIR of the file's own
# (inside the caller's TMPDIR), removed at the end. The cases that make a
# sandbox or show podman something say --needs podman; the refusals that
# come before the script looks for podman (TMPDIR, --remove and --stop of
# what is no sandbox) and the run without podman itself run everywhere.
#
# As root the file runs in mount and pid namespaces of its own with a /tmp
# of its own (test_in_own_tmp), where its folders, the sandboxes' run folders
# and every process it starts go with it, also when it is killed; /etc, /var
# and /run are the machine's, so that a write of the sandbox's podman there
# still shows. A plain user's run has the caller's TMPDIR and /tmp.
set -uo pipefail
here=$(cd -P -- "$(dirname -- "$0")" >/dev/null && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# Absolute, as a case changes folder.
script=$(realpath -- "$1")
hello=$(realpath -- "$2")
[ "$(id -u)" -ne 0 ] || test_in_own_tmp "${script%/*}" "$hello" -- "$script" "$hello"
test_init sandbox_test

# Physical, as the sandbox script names folders by their physical paths.
if ! work=$(mktemp -d "${TMPDIR:-/tmp}/nsbXXXXXX") || ! work=$(realpath -- "$work"); then
    test_fatal "cannot make a folder in ${TMPDIR:-/tmp}"
fi
export TMPDIR=$work
unset CONTAINER_HOST CONTAINER_CONNECTION
# The mount that folder $1 lies on, as the sandbox script records it.
mount_id() { # FOLDER
    local fd
    exec {fd}<"$1" && awk '$1 == "mnt_id:" { print $2 }' "/proc/$BASHPID/fdinfo/$fd"
}
# What is left of each storage folder goes as an orphan would, processes
# (ended first, as a folder in use is never swept) and all; then the folder.
remove_work() {
    local storage
    for storage in "$work"/norva-sandbox-*; do
        { [ -d "$storage" ] && [ ! -L "$storage" ] && [ -O "$storage" ]; } || continue
        chmod 700 "$storage"
        perl "${script%/*}/signal-processes.pl" KILL "$storage" "$(readlink "$storage/run")" >/dev/null
        printf '%s\nmount %s\n' "$work/gone" "$(mount_id "$work")" >"$storage/tree"
    done
    "$script" --stop "$work/gone" >/dev/null 2>&1
    rm -rf "$work"
}
test_when_finished remove_work

storage_of() { readlink -- "$1/storage"; }
run_of() { readlink -- "$(storage_of "$1")/run"; }
# Whether a process of ours still runs with the runtime folder RUN.
runs_in() { # RUN
    local proc
    for proc in /proc/[0-9]*; do
        [ -O "$proc" ] && grep -qzxF "XDG_RUNTIME_DIR=$1" "$proc/environ" 2>/dev/null && return 0
    done
    return 1
}
# A process named podman that ignores TERM, with XDG_RUNTIME_DIR=RUN; its pid
# is in $pid, and it is killed when the case ends.
planted_podman() { # RUN
    mkdir -p "$work/planted"
    [ -e "$work/planted/podman" ] || cp "$(command -v sleep)" "$work/planted/podman"
    # Started from a subshell, so that this shell does not report its end.
    pid=$( (trap '' TERM && exec env XDG_RUNTIME_DIR="$1" "$work/planted/podman" 600 >/dev/null 2>&1) &
        echo $!)
    test_when_finished "kill -KILL $pid 2>/dev/null || true; rm -rf '$work/planted'"
    sleep 0.2
}
# Whether process PID still runs (and is no zombie waiting to be reaped).
alive() { [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ] && [ -e "/proc/$1" ]; }
last_line() { printf '%s\n' "$1" | tail -n 1; }
# Runs COMMAND; its output is in $out (and shown, for a failing case), its
# status in $status.
run() { # COMMAND...
    status=0
    out=$("$@" 2>&1) || status=$?
    printf '%s\n' "$out"
}
# A sandbox the case removes again when it ends.
sandbox_for_case() { # DIR
    test_when_finished "'$script' --remove '$1' >/dev/null 2>&1"
}

# A sandbox made for the case at DIR, in a folder of the case's own (DIR's
# parent), both removed again when the case ends; its storage and run
# folders are in $storage and $run.
made_sandbox() { # DIR
    sandbox_for_case "$1"
    test_when_finished "rm -rf '${1%/*}'"
    "$script" "$1" "$hello" >/dev/null || return 1
    storage=$(storage_of "$1")
    run=$(run_of "$1")
}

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
foreign_place() { # WHAT OPTION
    local foreign=$work/foreign-${1// /-} bin=$work/bin-${1// /-} sandbox=$work/refused/sandbox
    if [ ${#foreign} -gt 50 ]; then
        # podman takes no run root longer than that: one in /tmp, as the
        # sandbox's own.
        foreign=$(mktemp -d /tmp/nsbXXXXXX)
        test_when_finished "rm -rf '$foreign'"
    fi
    fake_podman "$bin" "$2 $foreign"
    sandbox_for_case "$sandbox"
    run env PATH="$bin:$PATH" "$script" "$sandbox" "$hello"
    check_equal 1 "$status"
    # Root's podman sees that place read-only, and may say so first.
    check_match "^make-sandbox: refusing to touch any container or image: (podman's $1 is $foreign, not inside the sandbox $work/norva-sandbox-[A-Za-z0-9]{6}|podman info failed: .*$foreign.*: read-only file system)\$" \
        "$out"
    check_equal "" "$(find "$foreign" -name hello)"
    # The failed make took back all it made: the sandbox's folder, and
    # above it the folder "refused", and its storage folder.
    check_missing "$work/refused"
    check_missing "${out##* }"
}
while IFS='|' read -r what option; do
    test_case --needs podman "a podman with a foreign $what ($option) is refused, nothing imported, and removed" \
        foreign_place "$what" "$option"
done <<'CASES'
graph root|--root
run root|--runroot
tmp dir|--tmpdir
CASES

other_driver() {
    fake_podman "$work/bin-driver" --storage-driver overlay
    sandbox_for_case "$work/driver/sandbox"
    run env PATH="$work/bin-driver:$PATH" "$script" "$work/driver/sandbox" "$hello"
    check_equal 1 "$status"
    # podman itself may refuse the driver first.
    check_match "^make-sandbox: refusing to touch any container or image: (podman's storage driver is \"overlay\", not the sandbox's \"vfs\"\$|podman info failed: )" \
        "$(last_line "$out")"
}
test_case --needs podman 'a podman with another storage driver is refused' other_driver

# --- TMPDIR decides where the storage folder goes, and one that cannot hold
# it is refused in one line. Each leads to the test's own folder, never to
# anyone else's.
tmpdir_refused() { # TMPDIR REASON
    mkdir "$work/tmp"
    test_when_finished "rm -rf '$work/tmpdir' '$work/tmp'"
    run env TMPDIR="$1" "$script" "$work/tmpdir/sandbox" "$hello"
    check_equal 1 "$status"
    check_equal "make-sandbox: TMPDIR $2" "$out"
    check_missing "$work/tmpdir/sandbox/storage"
}
while IFS='|' read -r tmpdir reason; do
    test_case "TMPDIR $tmpdir is refused" tmpdir_refused "$tmpdir" "$reason"
done <<CASES
tmp|is tmp, not a plain absolute path; set TMPDIR to one or unset it
$work/.|is $work/., not a plain absolute path; set TMPDIR to one or unset it
/./${work#/}|is /./${work#/}, not a plain absolute path; set TMPDIR to one or unset it
$work/../${work##*/}|is $work/../${work##*/}, not a plain absolute path; set TMPDIR to one or unset it
CASES

# --- A TMPDIR that someone else could change under the script (a folder on
# the way that is theirs, or that others may write and is not sticky) is
# refused before anything is made, in it or in the build tree.
untrusted_tmpdir() { # TMPDIR FOLDER MODE OWNER
    mkdir -p "$1"
    test_when_finished "rm -rf '$work/theirs' '$work/open' '$work/untrusted'"
    chmod "$3" "$2"
    [ "$4" = "$(id -u)" ] || chown "$4:$4" "$2"
    run env TMPDIR="$1" "$script" "$work/untrusted/sandbox" "$hello"
    check_equal 1 "$status"
    check_equal "make-sandbox: TMPDIR $1 is not safe for the sandbox: the folder $2 belongs to uid $4 with mode $3; every folder down to it must be root's or yours and, unless sticky, writable by no one else" \
        "$out"
    check_missing "$work/untrusted"
    check_equal "" "$(ls -A "$1")"
}
# Only root can give a folder to another user.
while IFS='|' read -r what needs tmpdir folder mode owner; do
    test_case --needs "$needs" "a TMPDIR $what is refused" untrusted_tmpdir "$tmpdir" "$folder" "$mode" "$owner"
done <<CASES
of another user's (mode 755)|root|$work/theirs|$work/theirs|755|65534
below a folder that others may write||$work/open/tmp|$work/open|757|$(id -u)
below a folder that its group may write||$work/open/tmp|$work/open|775|$(id -u)
CASES

# --- Without podman the tests that need it skip, unless skips fail.
no_podman() { # NORVA_STRICT_TESTS STATUS
    mkdir "$work/no-podman"
    test_when_finished "rm -rf '$work/no-podman' '$work/skip'"
    for tool in bash mkdir rm id stat ls; do ln -s "$(command -v "$tool")" "$work/no-podman/$tool"; done
    run env NORVA_STRICT_TESTS="$1" PATH="$work/no-podman" "$script" "$work/skip/sandbox" "$hello"
    check_equal "$2" "$status"
}
while IFS='|' read -r strict expected what; do
    test_case "without podman the sandbox $what" no_podman "$strict" "$expected"
done <<'CASES'
|77|is skipped
1|1|fails under NORVA_STRICT_TESTS=1
CASES

# Only root's sandbox has a podman of its own, and only root can mount
# a noexec TMPDIR for itself here. The script looks for podman before it
# tries to execute anything in TMPDIR, so that refusal needs podman too.
no_mount_namespace() {
    mkdir "$work/no-unshare"
    test_when_finished "rm -rf '$work/no-unshare'"
    printf '#!/bin/sh\nexit 1\n' >"$work/no-unshare/unshare"
    chmod 755 "$work/no-unshare/unshare"
    sandbox_for_case "$work/no-ns/sandbox"
    run env PATH="$work/no-unshare:$PATH" "$script" "$work/no-ns/sandbox" "$hello"
    check_equal 1 "$status"
    check_equal "make-sandbox: refusing to make root's sandbox: its podman would write the machine's /etc, /var and /run, and no private mount namespace can be had here to keep it in the sandbox (unshare --mount failed)" \
        "$out"
    check_missing "$work/no-ns"
}
noexec_tmpdir() {
    # shellcheck disable=SC2016 # expanded by that sh
    run unshare --mount --propagation private sh -c \
        'mount -t tmpfs -o noexec,mode=700 tmpfs "$0" && "$1" "$0/sandbox" "$2"' "$work" "$script" "$hello"
    check_equal 1 "$status"
    check_equal "make-sandbox: nothing can be executed in $work (mounted noexec?), so no container could start from storage there; set TMPDIR to a folder that allows it" \
        "$(last_line "$out")"
}
test_case --needs root,podman "root's sandbox is refused without a private mount namespace" no_mount_namespace
test_case --needs root,podman 'a TMPDIR where nothing can be executed is refused' noexec_tmpdir

# --- Root's podman of the sandbox runs in a view of the machine that it
# cannot write: every place outside the sandbox is read-only, a mount below
# /tmp too, while the storage and run folders and the places of podman's own
# state are writable, the latter in folders of the run folder, where the next
# command finds them. The view's script runs with a probe in podman's stead,
# in a mount namespace whose $work/below is a tmpfs of the case's.
view_writes() {
    local sandbox=$work/view/sandbox storage run place expected="" got
    made_sandbox "$sandbox" || return 1
    test_when_finished "rm -rf '$work/below'"
    mkdir "$work/below"
    local -a closed=(/etc /var /var/tmp /run /tmp /dev/shm "$work/below")
    local -a open=("$storage" "$run" /run/runc /run/containers /run/lock /var/lib/containers /var/cache/containers
        /etc/cni/net.d)
    local -a places=("${closed[@]}" "${open[@]}")
    for place in "${closed[@]}"; do expected+="$place: Read-only file system"$'\n'; done
    for place in "${open[@]}"; do expected+="$place: written"$'\n'; done
    # shellcheck disable=SC2016 # expanded by those shells
    got=$(unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=700 tmpfs "$0" && exec "$@"' \
        "$work/below" unshare --mount --propagation private -- bash "$storage/bin/mount-view.sh" "$storage" "$run" \
        /bin/sh -c 'for place; do
            if words=$( (: >"$place/norva-probe") 2>&1); then echo "$place: written"; else echo "$place: ${words##*: }"; fi
        done' probe "${places[@]}" 2>&1)
    check_equal "$expected" "$got"$'\n'
    for place in /run/runc /var/lib/containers /etc/cni/net.d; do
        check_exists "$run/places$place/norva-probe"
        check_missing "$place/norva-probe"
    done
    check_missing "$work/below/norva-probe"
    # The caller's descriptors reach podman as they were: podman passes
    # some on to a container (--preserve-fds).
    echo three >"$work/view/three"
    echo four >"$work/view/four"
    # shellcheck disable=SC2016 # expanded by that sh
    check_equal "three four" "$(unshare --mount --propagation private -- bash "$storage/bin/mount-view.sh" \
        "$storage" "$run" /bin/sh -c 'echo $(cat <&3) $(cat <&4)' 3<"$work/view/three" 4<"$work/view/four" 2>&1)"
}
test_case --needs root,podman "root's podman of the sandbox writes only the sandbox" view_writes

# --- Should the view fail to be made, podman does not run: one line, and
# status 125. A make mends it.
broken_view() {
    local sandbox=$work/broken/sandbox storage run
    made_sandbox "$sandbox" || return 1
    rmdir "$run/places/layers"
    run "$storage/bin/podman" --version
    check_equal 125 "$status"
    check_match "^podman of the sandbox: cannot mount a tmpfs at $run/places/layers: mount: ." "$out"
    check_equal 1 "$(wc -l <<<"$out")"
    check_no_match "podman version" "$out"
    run "$script" "$sandbox" "$hello"
    check_equal 0 "$status"
    run "$storage/bin/podman" --version
    check_equal "0 $(podman --version)" "$status $out"
}
test_case --needs root,podman "root's podman of the sandbox does not run without its view" broken_view

# --- The podman that the sandbox's own runs is the machine's, never another
# sandbox's own, also when the script runs with a sandbox's PATH; and the
# sandbox's PATH leads to its own first.
machine_podman_taken() {
    local first=$work/first/sandbox second=$work/second/sandbox
    sandbox_for_case "$first"
    sandbox_for_case "$second"
    test_when_finished "rm -rf '$work/first' '$work/second'"
    "$script" "$first" "$hello" >/dev/null || return 1
    # shellcheck disable=SC2016 # expanded by that sh
    run sh -c 'set -a && . "$0/env" && set +a && exec "$1" "$2" "$3"' "$first" "$script" "$second" "$hello"
    check_equal 0 "$status"
    check_match " '$(command -v podman)' \"\\\$@\"\$" "$(tail -n 1 "$(storage_of "$second")/bin/podman")"
    # shellcheck disable=SC2016 # expanded by that sh
    check_equal "$(storage_of "$second")/bin/podman" "$(sh -c 'set -a && . "$0/env" && command -v podman' "$second")"
}
test_case --needs root,podman "root's sandbox runs the machine's podman, never another sandbox's own" machine_podman_taken

# --- Without its own podman, root's sandbox asks no podman to remove
# anything: the machine's would write the machine. The removal goes on.
no_own_podman() {
    local sandbox=$work/ownless/sandbox storage run
    made_sandbox "$sandbox" || return 1
    rm "$storage/bin/podman"
    run "$script" --remove "$sandbox"
    check_equal 0 "$status"
    check_equal "make-sandbox: not asking podman to remove anything: podman is $(command -v podman), not the sandbox's own $storage/bin/podman" \
        "$out"
    check_missing "$storage"
}
test_case --needs root,podman "root's sandbox without its own podman asks no podman to remove anything" no_own_podman

test_case --needs podman 'an exported CDPATH with a folder of the same name changes nothing' '
    mkdir -p "$work/decoy/build/sandbox" "$work/cdpath"
    test_when_finished "rm -rf \"$work/decoy\" \"$work/cdpath\""
    sandbox_for_case "$work/cdpath/build/sandbox"
    cd "$work/cdpath"
    run env CDPATH="$work/decoy" "$script" build/sandbox "$hello"
    check_equal 0 "$status"
    check_exists "$work/cdpath/build/sandbox/ready"
    check_equal "" "$(ls -A "$work/decoy/build/sandbox")"
    check_equal "$work/cdpath/build/sandbox" "$(head -n 1 "$(storage_of "$work/cdpath/build/sandbox")/tree")"
'

# --- A make that fails part way, with TMPDIR full (anyone may fill /tmp),
# takes back what it made, so that once there is room again the make and
# --remove work, and leave nothing behind. TMPDIR is a small tmpfs of the
# case's own, in a mount namespace of its own.
full_tmpdir() {
    mkdir "$work/full"
    test_when_finished "rmdir '$work/full'; rm -rf '$work/full-clone'"
    # shellcheck disable=SC2016 # expanded by that sh
    run unshare --mount --propagation private sh -c '
        export TMPDIR=$0/full
        mount -t tmpfs -o size=8m,mode=700 tmpfs "$TMPDIR" || exit 1
        head -c 9m /dev/zero >"$TMPDIR/filler" 2>/dev/null
        "$1" "$0/full-clone/sandbox" "$2" >/dev/null 2>&1
        echo "full: status $? and left" $(ls -A "$TMPDIR") $(ls -A "$0/full-clone" 2>&1 | sed "s/.*: //")
        rm "$TMPDIR/filler"
        "$1" "$0/full-clone/sandbox" "$2" >/dev/null 2>&1
        echo "room: status $?"
        "$1" --remove "$0/full-clone/sandbox"
        echo "removed: status $? and left" $(ls -A "$TMPDIR")' "$work" "$script" "$hello"
    check_equal "full: status 1 and left filler No such file or directory
room: status 0
removed: status 0 and left" "$out"
}
test_case --needs root,podman 'a make that fails on a full TMPDIR leaves nothing, and works once there is room' full_tmpdir

# --- A caller's umask 000 changes nothing: no folder or file the script
# writes (its folders made on the way, the sandbox's, the storage, run and
# configuration folders' files) may be written by others.
wide_umask() {
    local sandbox=$work/umask/sandbox storage
    sandbox_for_case "$sandbox"
    test_when_finished "rm -rf '$work/umask'"
    # shellcheck disable=SC2016 # expanded by that sh
    run sh -c 'umask 000 && exec "$0" "$1" "$2"' "$script" "$sandbox" "$hello"
    check_equal 0 "$status"
    storage=$(storage_of "$sandbox")
    check_equal "" "$(find "$work/umask" "$sandbox" "$storage" "$storage/home/.config/containers" "$(run_of "$sandbox")" \
        -maxdepth 1 ! -type l -perm /022)"
}
test_case --needs podman 'a umask of 000 leaves nothing the script writes writable by others' wide_umask

# --- A clone goes without `make clean`, and a run or a removal in another
# clone removes its storage folder, processes and all. Beside it lie
# folders that only look like such a one, each with a file of the user's.
lookalike() { # NAME MODE TREE-FILE-KIND
    local folder=$TMPDIR/norva-sandbox-$1
    mkdir "$folder"
    echo mine >"$folder/mine"
    case $3 in
        plain) printf '%s\nmount %s\n' "$work/never-was/sandbox" "$(mount_id "$work")" >"$folder/tree" ;;
        link)
            printf '%s\n' "$work/never-was/sandbox" >"$work/tree-file"
            ln -s "$work/tree-file" "$folder/tree"
            ;;
    esac
    chmod "$2" "$folder"
}
make_lookalikes() {
    lookalike mode55 755 plain
    lookalike notree 700 none
    lookalike lnkfil 700 link
    lookalike seven77 700 plain
    lookalike my.d-1 700 plain
    mkdir "$work/linked"
    echo mine >"$work/linked/mine"
    printf '%s\n' "$work/never-was/sandbox" >"$work/linked/tree"
    chmod 700 "$work/linked"
    ln -s "$work/linked" "$TMPDIR/norva-sandbox-symlnk"
    lookalikes="mode55 notree lnkfil seven77 my.d-1 symlnk"
    if [ "$(id -u)" -eq 0 ]; then
        lookalike others 700 plain
        chown -R 65534:65534 "$TMPDIR/norva-sandbox-others"
        lookalikes+=" others"
    fi
}
# (Plain-user look-alikes are all the user's own; root's "others" goes too.)
remove_lookalikes() {
    local name
    for name in mode55 notree lnkfil seven77 my.d-1 symlnk others; do rm -rf "$TMPDIR/norva-sandbox-$name"; done
    rm -rf "$work/linked" "$work/tree-file"
}
orphan_removed() { # run|--remove
    local gone=$work/gone-clone/build/sandbox other=$work/other/build/sandbox orphan orphan_run name
    sandbox_for_case "$other"
    [ "$1" = run ] || "$script" "$other" "$hello" >/dev/null
    test_when_finished "rm -rf '$work/gone-clone'"
    "$script" "$gone" "$hello" >/dev/null
    orphan=$(storage_of "$gone")
    orphan_run=$(run_of "$gone")
    # A container, so that the folder holds what podman made, and for a
    # plain user the pause process.
    # shellcheck source=/dev/null # written by the sandbox script
    (set -a && . "$gone/env" && podman create --name left hello-world >/dev/null 2>&1)
    rm -rf "$work/gone-clone"
    make_lookalikes
    test_when_finished remove_lookalikes
    if [ "$1" = run ]; then
        run "$script" "$other" "$hello"
    else
        run "$script" --remove "$other"
    fi
    check_equal 0 "$status"
    check_match "^make-sandbox: removing $orphan, the storage folder of $gone, which is gone\$" "$out"
    check_missing "$orphan"
    check_missing "$orphan_run"
    check_fails runs_in "$orphan_run"
    for name in $lookalikes; do
        check_equal "$name: mine" "$name: $(cat "$TMPDIR/norva-sandbox-$name/mine" 2>&1)"
    done
    if [ "$1" = run ]; then
        check_exists "$other/ready"
    else
        check_missing "$other"
    fi
}
test_case --needs podman 'a run in another clone removes the orphaned storage folder, not the look-alikes' orphan_removed run
test_case --needs podman 'a removal in another clone removes the orphaned storage folder, not the look-alikes' orphan_removed --remove

# --- A process of the sandbox that ignores TERM is killed, and a removal
# that failed halfway can be repeated until it succeeds.
stubborn_process() {
    local sandbox=$work/stubborn-clone/build/sandbox storage run pid
    "$script" "$sandbox" "$hello" >/dev/null
    sandbox_for_case "$sandbox"
    storage=$(storage_of "$sandbox")
    run=$(run_of "$sandbox")
    mkdir "$work/bin-rm"
    test_when_finished "rm -rf '$work/bin-rm' '$work/stubborn-clone'"
    planted_podman "$run"
    # An rm that fails on the storage folder's files, by any path: the
    # script removes them from inside the folder.
    # shellcheck disable=SC2016 # expanded by that sh
    printf '#!/bin/sh\nfor a in "$PWD/" "$@"; do case $a in %s/*) echo "rm: cannot remove $a" >&2; exit 1 ;; esac; done\nexec %s "$@"\n' \
        "$storage" "$(command -v rm)" >"$work/bin-rm/rm"
    chmod 755 "$work/bin-rm/rm"
    run env PATH="$work/bin-rm:$PATH" "$script" --remove "$sandbox"
    check_equal 1 "$status"
    # Gone, or a zombie that only waits for its parent to reap it.
    check_equal "" "$(awk '$3 != "Z" { print "still running" }' "/proc/$pid/stat" 2>/dev/null)"
    check_equal "symbolic link" "$(stat -c %F "$sandbox/storage" 2>&1)"
    run "$script" --remove "$sandbox"
    check_equal 0 "$status"
    check_missing "$storage"
    check_missing "$run"
    check_missing "$sandbox"
}
test_case --needs podman 'a failed removal keeps the link, kills a process that ignores TERM and can be repeated' stubborn_process

# --- --remove takes nothing but a sandbox: a link to a folder, or a folder
# that is no sandbox, is refused in one line and left as it was.
remove_refused() { # link|plain
    local target=$work/victim
    mkdir "$work/victim"
    echo mine >"$work/victim/mine"
    test_when_finished "rm -rf '$work/victim' '$work/victim-link'"
    if [ "$1" = link ]; then
        target=$work/victim-link
        ln -s "$work/victim" "$target"
    fi
    run "$script" --remove "$target"
    check_equal 1 "$status"
    if [ "$1" = link ]; then
        check_equal "make-sandbox: refusing to remove $target: $target is a symbolic link; name the folder by its own path" "$out"
        check_equal "symbolic link" "$(stat -c %F "$target")"
    else
        check_equal "make-sandbox: refusing to remove $target: it is no sandbox (it holds no .norva-sandbox)" "$out"
    fi
    check_equal mine "$(cat "$work/victim/mine")"
}
test_case '--remove refuses a link to a folder and leaves both' remove_refused link
test_case '--remove refuses a folder that is no sandbox and leaves it' remove_refused plain

# --- A storage link through "..", even to a folder of ours that looks like a
# storage folder, is refused by --remove and --stop, before anything of that
# folder (its files, a podman with its runtime folder) is touched.
dotdot_storage() { # --remove|--stop
    local sandbox=$work/dotdot/sandbox target=$TMPDIR/norva-sandbox-yyyyyy
    mkdir -p "$sandbox" "$TMPDIR/norva-sandbox-x" "$target/run"
    test_when_finished "rm -rf '$work/dotdot' '$TMPDIR/norva-sandbox-x' '$target'"
    chmod 700 "$target"
    echo mine >"$target/mine"
    echo "a sandbox of sandbox/make-sandbox.sh" >"$sandbox/.norva-sandbox"
    ln -s "$TMPDIR/norva-sandbox-x/../norva-sandbox-yyyyyy" "$sandbox/storage"
    # The folder's podman, by either spelling of its path.
    planted_podman "$target/run"
    local pids=$pid
    planted_podman "$TMPDIR/norva-sandbox-x/../norva-sandbox-yyyyyy/run"
    pids+=" $pid"
    run "$script" "$1" "$sandbox"
    check_equal 1 "$status"
    check_equal "make-sandbox: refusing to ${1#--} $sandbox: $sandbox/storage leads to $TMPDIR/norva-sandbox-x/../norva-sandbox-yyyyyy, not to a plain absolute path" \
        "$out"
    for pid in $pids; do
        check_status 0 alive "$pid"
    done
    check_equal mine "$(cat "$target/mine")"
    check_equal "symbolic link" "$(stat -c %F "$sandbox/storage")"
}
test_case 'a storage link through .. is refused by --remove, nothing removed or ended' dotdot_storage --remove
test_case 'a storage link through .. is refused by --stop, nothing ended' dotdot_storage --stop

# --- A TMPDIR that cannot be entered or written is refused in one line
# that names it and why, and nothing is made, there or anywhere else (a
# script that went on would make its storage in /).
unusable_tmpdir() { # TMPDIR REASON
    mkdir -p "$work/usable/read-only"
    : >"$work/usable/file"
    chmod 555 "$work/usable/read-only"
    test_when_finished "rm -rf '$work/usable' '$work/unusable'"
    run env TMPDIR="$1" "$script" "$work/unusable/sandbox" "$hello"
    check_equal 1 "$status"
    check_equal "make-sandbox: TMPDIR $1 $2" "$out"
    check_missing "$work/unusable"
    check_equal "" "$(ls -A "$work/usable/read-only")"
}
# As root every folder can be entered and written but a read-only mount's.
unusable_as_root() {
    # shellcheck disable=SC2016 # expanded by that sh
    run unshare --mount --propagation private sh -c \
        'mkdir "$0/ro" && mount -t tmpfs -o ro tmpfs "$0/ro" && TMPDIR=$0/ro "$1" "$0/unusable/sandbox" "$2"' \
        "$work" "$script" "$hello"
    rmdir "$work/ro"
    check_equal 1 "$status"
    check_equal "make-sandbox: TMPDIR $work/ro cannot be written by uid 0" "$out"
    check_missing "$work/unusable"
}
_test_plain_user() {
    [ "$(id -u)" -ne 0 ] && return
    echo "needs a plain user, as root may enter and write every folder"
    return 1
}
test_prereq --by-design plain _test_plain_user
while IFS='|' read -r needs tmpdir reason; do
    test_case ${needs:+--needs "$needs"} "TMPDIR $tmpdir is refused: $reason" unusable_tmpdir "$tmpdir" "$reason"
done <<CASES
|$work/missing|cannot be entered: No such file or directory
|$work/usable/file|cannot be entered: Not a directory
plain|/root|cannot be entered: Permission denied
plain|$work/usable/read-only|cannot be written by uid $(id -u)
CASES
test_case --needs root 'TMPDIR on a read-only mount is refused' unusable_as_root

# --- DIR named through a link (itself in any spelling, or any folder of a
# relative path), or below a folder that someone else may change, is
# refused by a make, --remove and --stop alike, in one line, and nothing
# there or where the link leads is made, changed or removed. The cases run
# in the folder trees.
# trees/real/sandbox is a sandbox's folder holding a file of the user's,
# trees/link a link to trees/real, trees/sandlink one to the sandbox itself,
# trees/open a folder that others may write and trees/theirs (for root)
# another user's, each with such a folder inside.
trees() {
    local tree
    mkdir -p "$work/trees/real" "$work/trees/open" "$work/trees/theirs"
    for tree in real open theirs; do
        mkdir "$work/trees/$tree/sandbox"
        echo "a sandbox of sandbox/make-sandbox.sh" >"$work/trees/$tree/sandbox/.norva-sandbox"
        echo mine >"$work/trees/$tree/sandbox/mine"
    done
    ln -s real "$work/trees/link"
    ln -s real/sandbox "$work/trees/sandlink"
    chmod 757 "$work/trees/open"
    [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$work/trees/theirs"
}
untrusted_dir() { # ACTION PATH REASON
    local verb="make a sandbox in" tree
    trees
    test_when_finished "rm -rf '$work/trees'"
    cd "$work/trees" || return 1
    case $1 in
        make) run "$script" "$2" "$hello" ;;
        *) verb=${1#--}; run "$script" "$1" "$2" ;;
    esac
    check_equal 1 "$status"
    check_equal "make-sandbox: refusing to $verb $2: $3" "$out"
    for tree in real open theirs; do
        check_equal "$tree: .norva-sandbox mine" "$tree: $(find "$work/trees/$tree/sandbox" -mindepth 1 -maxdepth 1 -printf "%f\n" | LC_ALL=C sort | paste -sd " ")"
    done
    check_missing "$work/trees/open/new"
}
trust_rule="every folder down to it must be root's or yours and, unless sticky, writable by no one else"
while IFS='|' read -r needs action path reason; do
    test_case ${needs:+--needs "$needs"} "$action ${path#"$work/"} is refused" untrusted_dir "$action" "$path" "$reason"
done <<CASES
|make|link/sandbox|link is a symbolic link; name the folder by its own path
|--remove|link/sandbox|link is a symbolic link; name the folder by its own path
|--stop|link/sandbox|link is a symbolic link; name the folder by its own path
|--remove|./link//sandbox/|link is a symbolic link; name the folder by its own path
|--remove|sandlink/|sandlink is a symbolic link; name the folder by its own path
|--remove|$work/trees/sandlink/..|$work/trees/sandlink is a symbolic link; name the folder by its own path
|--remove|$work/trees/sandlink/|$work/trees/sandlink is a symbolic link; name the folder by its own path
|--stop|$work/trees/sandlink/|$work/trees/sandlink is a symbolic link; name the folder by its own path
|--remove|$work/trees/sandlink/.|$work/trees/sandlink is a symbolic link; name the folder by its own path
|make|$work/trees/open/sandbox|the folder $work/trees/open belongs to uid $(id -u) with mode 757; $trust_rule
|make|$work/trees/open/new/sandbox|the folder $work/trees/open belongs to uid $(id -u) with mode 757; $trust_rule
|--remove|$work/trees/open/sandbox|the folder $work/trees/open belongs to uid $(id -u) with mode 757; $trust_rule
root|make|$work/trees/theirs/sandbox|the folder $work/trees/theirs belongs to uid 65534 with mode 755; $trust_rule
root|--remove|$work/trees/theirs/sandbox|the folder $work/trees/theirs belongs to uid 65534 with mode 755; $trust_rule
CASES

# --- Only a folder with the script's mark is a sandbox: an empty folder, a
# tree of an earlier script (env and a storage link beside the user's notes)
# and a folder of the user's with a dangling storage link are refused, and
# all they hold stays.
not_a_sandbox() { # ACTION KIND
    local folder=$work/plain/folder storage verb="make a sandbox in" reason
    mkdir -p "$folder"
    storage=$(mktemp -d "$work/norva-sandbox-XXXXXX")
    test_when_finished "rm -rf '$work/plain' '$storage'"
    case $2 in
        earlier)
            echo notes >"$folder/notes"
            : >"$folder/env"
            ln -s "$storage" "$folder/storage"
            ;;
        dangling)
            echo 'int main(void) { return 0; }' >"$folder/main.c"
            ln -s "$work/norva-sandbox-gone00" "$folder/storage"
            ;;
    esac
    before=$(cd "$folder" && ls -A)
    case $1 in
        make)
            reason="it is not empty and holds no .norva-sandbox"
            [ "$2" != empty ] || reason=""
            run "$script" "$folder" "$hello"
            ;;
        *)
            verb=${1#--} reason="it is no sandbox (it holds no .norva-sandbox)"
            run "$script" "$1" "$folder"
            ;;
    esac
    check_equal 1 "$status"
    check_equal "make-sandbox: refusing to $verb $folder: $reason" "$out"
    check_equal "$before" "$(cd "$folder" && ls -A)"
    check_exists "$storage"
}
while IFS='|' read -r action kind; do
    test_case "$action of a folder that is no sandbox ($kind) is refused, all it holds kept" not_a_sandbox "$action" "$kind"
done <<'CASES'
--remove|empty
--remove|earlier
--stop|earlier
make|earlier
make|dangling
CASES

# A sandbox made by hand: DIR with the mark, its storage folder in $work
# (named back by its file "tree"), linked from DIR/storage, and a run folder
# in /tmp, linked from the storage folder as "run" and naming it back.
# Sets storage and run_folder.
handmade_sandbox() { # DIR
    mkdir -p "$1"
    echo "a sandbox of sandbox/make-sandbox.sh" >"$1/.norva-sandbox"
    storage=$(mktemp -d "$work/norva-sandbox-XXXXXX")
    run_folder=$(mktemp -d /tmp/norva-run-XXXXXX)
    test_when_finished "perl '${script%/*}/signal-processes.pl' KILL '' '$run_folder' >/dev/null; rm -rf '$1' '$storage' '$run_folder'"
    # Links first, as the script makes them: a run of the script meanwhile
    # (another test's) never takes the folders for orphans.
    ln -s "$storage" "$1/storage"
    ln -s "$run_folder" "$storage/run"
    printf '%s\nmount %s\n' "$1" "$(mount_id "$1")" >"$storage/tree"
    printf '%s\nmount %s\n' "$storage" "$(mount_id "$storage")" >"$run_folder/storage"
}

# --- What a sandbox's links lead to is checked as its own folder was: a
# storage folder in a folder that others may write, and a run folder that
# names another storage folder (as another live sandbox's does), are
# refused by --remove and --stop, and nothing of theirs is removed or ended.
foreign_links() { # ACTION unsafe|other-run
    local sandbox=$work/links/sandbox expected other
    test_when_finished "rm -rf '$work/links'"
    handmade_sandbox "$sandbox"
    case $2 in
        unsafe)
            mkdir -m 757 "$work/links/open"
            mv "$storage" "$work/links/open/"
            storage=$work/links/open/${storage##*/}
            ln -sfn "$storage" "$sandbox/storage"
            expected="$sandbox/storage leads into an unsafe place: the folder $work/links/open belongs to uid $(id -u) with mode 757"
            ;;
        other-run)
            other=$(mktemp -d "$work/norva-sandbox-XXXXXX")
            test_when_finished "rm -rf '$other'"
            printf '%s\nmount %s\n' "$other" "$(mount_id "$other")" >"$run_folder/storage"
            expected="$run_folder is the run folder of $other, not of $storage"
            ;;
    esac
    echo mine >"$storage/mine"
    echo mine >"$run_folder/mine"
    planted_podman "$run_folder"
    run "$script" "$1" "$sandbox"
    check_equal 1 "$status"
    check_equal "make-sandbox: refusing to ${1#--} $sandbox: $expected" "$out"
    check_equal mine "$(cat "$storage/mine")"
    check_equal mine "$(cat "$run_folder/mine")"
    check_status 0 alive "$pid"
}
while IFS='|' read -r action kind what; do
    test_case "$action refuses $what, nothing removed or ended" foreign_links "$action" "$kind"
done <<'CASES'
--remove|unsafe|a storage folder in a folder that others may write
--stop|unsafe|a storage folder in a folder that others may write
--remove|other-run|a run folder that names another storage folder
--stop|other-run|a run folder that names another storage folder
CASES

# --- A process of the sandbox may start another as it ends (podman a
# conmon): a podman that, on TERM, leaves a conmon behind 0.25 s later,
# after a scan that found nothing, is ended too.
late_conmon() {
    local sandbox=$work/late/sandbox
    handmade_sandbox "$sandbox"
    mkdir -p "$work/late/bin"
    cp "$(command -v sleep)" "$work/late/bin/conmon"
    # shellcheck disable=SC2016 # expanded by that sh
    printf '#!/bin/sh\ntrap '\''kill $!; setsid sh -c "sleep 0.25; exec %s 600" </dev/null >/dev/null 2>&1 & exit 0'\'' TERM\nsleep 600 & wait $!\n' \
        "$work/late/bin/conmon" >"$work/late/bin/podman"
    chmod 755 "$work/late/bin/podman"
    (exec env XDG_RUNTIME_DIR="$run_folder" "$work/late/bin/podman" >/dev/null 2>&1) &
    sleep 0.2
    check_status 0 runs_in "$run_folder"
    run "$script" --stop "$sandbox"
    check_equal 0 "$status"
    sleep 0.3
    check_fails runs_in "$run_folder"
}
test_case 'a conmon that a podman leaves behind as it ends is ended too' late_conmon

# --- An orphan is not swept while a podman of its own runs (its pause
# process alone is no use of it); once that has ended, it is.
orphan_in_use() {
    local sandbox=$work/in-use/sandbox
    handmade_sandbox "$sandbox"
    rm -rf "$work/in-use"
    planted_podman "$run_folder"
    run "$script" --stop "$work/no-such-tree"
    check_equal "" "$out"
    check_exists "$storage/tree"
    check_exists "$run_folder/storage"
    kill -KILL "$pid"
    wait_for 5 "the planted podman to end" eval '! alive "$pid"'
    run "$script" --stop "$work/no-such-tree"
    check_equal "make-sandbox: removing $storage, the storage folder of $sandbox, which is gone" "$out"
    check_missing "$storage"
    check_missing "$run_folder"
}
test_case 'an orphan whose podman still runs is left until it has ended' orphan_in_use

# --- The live sandbox's storage folder is no orphan when a run names TMPDIR
# another way: through a link, with a double slash, through a bind mount.
alias_tmpdir() { # link|slashes|bind
    local sandbox=$work/alias-clone/build/sandbox storage run
    sandbox_for_case "$sandbox"
    "$script" "$sandbox" "$hello" >/dev/null
    storage=$(storage_of "$sandbox")
    run=$(run_of "$sandbox")
    case $1 in
        link)
            ln -s "$work" "$work/alias"
            test_when_finished "rm -f '$work/alias'"
            run env TMPDIR="$work/alias" "$script" --stop "$work/no-such-tree"
            ;;
        slashes) run env TMPDIR="${work%/*}//${work##*/}//" "$script" --stop "$work/no-such-tree" ;;
        hidden)
            # The tree out of sight, as in a mount namespace whose /var/tmp
            # is empty: its storage folder may not be taken for an orphan.
            # shellcheck disable=SC2016 # expanded by that sh
            run unshare --mount --propagation private sh -c \
                'mount -t tmpfs tmpfs "$0/alias-clone" && "$1" --stop "$0/no-such-tree"' "$work" "$script"
            ;;
        bind)
            mkdir "$work/bound"
            test_when_finished "rmdir '$work/bound'"
            # shellcheck disable=SC2016 # expanded by that sh
            run unshare --mount --propagation private sh -c \
                'mount --bind "$0" "$0/bound" && TMPDIR="$0/bound" "$1" --stop "$0/no-such-tree"' "$work" "$script"
            ;;
    esac
    check_equal 0 "$status"
    check_equal "" "$out"
    check_exists "$storage/tree"
    check_exists "$run/storage"
    check_exists "$sandbox/ready"
}
test_case --needs podman 'a run with TMPDIR through a link leaves the live storage folder alone' alias_tmpdir link
test_case --needs podman 'a run with TMPDIR spelled with double slashes leaves the live storage folder alone' alias_tmpdir slashes
test_case --needs root,podman 'a run with TMPDIR through a bind mount leaves the live storage folder alone' alias_tmpdir bind
test_case --needs root,podman 'a run that cannot see the tree (another mount namespace) leaves its storage folder alone' \
    alias_tmpdir hidden

# --- A TMPDIR of any length: podman's run root, which may not pass 50
# characters, is kept in a short folder of its own. A container start takes
# about a second here, and 20 s where podman's exit command fails.
long_tmpdir() {
    local long=$work/long sandbox=$work/long-clone/build/sandbox storage run start tool
    tool=$(dirname -- "$hello")/norva
    while [ ${#long} -lt 60 ]; do long+=x; done
    mkdir "$long"
    test_when_finished "rm -rf '$long' '$work/long-clone'"
    run env TMPDIR="$long" "$script" "$sandbox" "$hello"
    check_equal 0 "$status"
    check_exists "$sandbox/ready"
    storage=$(storage_of "$sandbox")
    run=$(run_of "$sandbox")
    check_equal "$long" "${storage%/*}"
    start=$SECONDS
    if [ -x "$tool" ]; then
        # shellcheck source=/dev/null # written by the sandbox script
        run sh -c 'set -a && . "$0/env" && set +a && exec "$1" start' "$sandbox" "$tool"
    else
        # shellcheck source=/dev/null # written by the sandbox script
        run sh -c 'set -a && . "$0/env" && set +a && exec podman run --rm hello-world' "$sandbox"
    fi
    check_equal 0 "$status"
    check_match "^Hello from the hello-world image" "$out"
    check_status 0 test $((SECONDS - start)) -lt 15
    run env TMPDIR="$long" "$script" --remove "$sandbox"
    check_equal 0 "$status"
    check_missing "$storage"
    check_missing "$run"
    check_missing "$sandbox"
}
test_case --needs podman 'a TMPDIR of 60 characters works: made, a container started, removed' long_tmpdir
test_done
