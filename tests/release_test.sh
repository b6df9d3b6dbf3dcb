#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: release_test.sh [--whole-test] [--arch ARCH] RELEASE TARBALL
#        (as root; make release-test RELEASE=trixie)
#
# Tries the source tarball TARBALL (packaging/dist.sh's) on a fresh Debian
# RELEASE (trixie, bullseye, ...) as a new user would, for ARCH (i386, whose
# programs this machine's amd64 kernel runs too) or else this machine's own
# architecture. debootstrap makes
# the root in a folder of its own, from the Debian archive in this
# machine's apt configuration; the root is entered in mount, pid, uts, ipc
# and cgroup namespaces of its own, with pivot_root, so that user
# namespaces and rootless podman work inside. Phase 1, with this
# machine's network: the release's own apt installs everything `make test`
# installs, through scripts/ensure-deps.sh, and git. Phase 2, in a network
# namespace of its own with loopback only: in the tarball unpacked outside
# git, `make demo`, `make release-checks` (the part of `make test` whose
# answer hangs on the release; with --whole-test, `make test`) and
# `make plain-user-test`, with
# NORVA_STRICT_TESTS=1. Root's own podman gets the canaries of
# tests/canaries.sh first (an image, a container named norva, another
# container and a volume), and they must be exactly as they were
# afterwards. The set-up and the two phases fail the file at once; then
# each make target is a case, the canaries one and the last one that the
# root, once removed, leaves nothing behind. On every exit the namespaces'
# processes are killed through the root's cgroup, every mount is undone and
# the folder is removed, but never while anything is still mounted in it;
# then a last check names anything that is left. Where the archive cannot
# be reached, the file skips.
set -euo pipefail

# Set up inside the new namespaces, before pivot_root: fresh /proc, /sys,
# /dev, /tmp and /run, the cgroup hierarchies seen from this root's own
# cgroup, and loopback for the network namespace.
if [ "${1:-}" = --enter ]; then
    root=$2 net=$3 name=$4 command=$5
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    # Each cgroup hierarchy again, rooted at this root's cgroup. Where
    # cgroup v2 shares out controllers, processes may not live in a cgroup
    # that hands them on, so they move one level down, into "init".
    while read -r point type options; do
        [ "$point" = /sys/fs/cgroup ] || mkdir -p "$root$point"
        mount -t "$type" -o "$options" "$type" "$root$point"
        if [ "$type" = cgroup2 ]; then
            mkdir -p "$root$point/init"
            echo 0 >"$root$point/init/cgroup.procs"
        fi
    done <"$root/../cgroups"
    mount -t tmpfs -o mode=755 tmpfs "$root/dev"
    for dev in null zero full random urandom tty fuse net/tun; do
        [ -c "/dev/$dev" ] || continue
        mkdir -p "$(dirname "$root/dev/$dev")"
        touch "$root/dev/$dev"
        mount --bind "/dev/$dev" "$root/dev/$dev"
    done
    mkdir "$root/dev/pts" "$root/dev/shm" "$root/dev/mqueue"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t mqueue mqueue "$root/dev/mqueue"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mkdir -m 1777 "$root/run/lock"
    mkdir "$root/run/user"
    [ "$net" = loopback ] && ip link set lo up
    hostname "$name"
    cd "$root"
    mkdir -p .oldroot
    pivot_root . .oldroot
    umount -l /.oldroot
    rmdir /.oldroot
    cd /
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        TERM=dumb LANG=C.UTF-8 NORVA_STRICT_TESTS=1 CI=true bash -c "$command"
fi

# The root's clean-up and what it relies on. tests/cleanup_test.sh sources
# this file for them alone, with folders and cgroups of its own: sourced, it
# stops after them and the archive's functions that follow.
#
# Each process of the root runs in cgroups of the root's own (make_cgroups,
# contained), and is ended through the cgroup v2 one with cgroup.kill,
# which reaches at once every process in it, those that left the entry's
# process tree too, and nothing else: never by a process's number, which
# may be another's by the time it is used.

# A cgroup of the root's own below this process's own in every hierarchy,
# and the hierarchies as the root mounts them ("MOUNTPOINT TYPE OPTIONS").
# Each cgroup is recorded as soon as it is made, for the clean-up; the
# cgroup v2 one, which ends the root's processes, also as root_cgroup.
make_cgroups() {
    local point type options path dir file
    : >"$scratch/cgroups" || return 1
    if [ "$(stat -fc %T /sys/fs/cgroup)" = tmpfs ]; then
        echo "/sys/fs/cgroup tmpfs mode=755" >>"$scratch/cgroups" || return 1
    fi
    while read -r point type options; do
        case $type in
            cgroup2) path=$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup) ;;
            *) path=$(awk -F: -v o=",$options," '$1 != 0 {
                    n = split($2, c, ","); hit = n > 0
                    for (i = 1; i <= n; i++) if (index(o, "," c[i] ",") == 0) hit = 0
                    if (hit) { print $3; exit } }' /proc/self/cgroup) ;;
        esac
        [ -n "$path" ] || { echo "no cgroup of this process in $point"; return 1; }
        dir=$point${path%/}/$(basename "$scratch")
        mkdir "$dir" || return 1
        cgroup_dirs+=("$dir")
        [ "$type" = cgroup2 ] && root_cgroup=$dir
        # A new v1 cpuset takes no process until it has cpus and memory nodes.
        for file in cpuset.cpus cpuset.mems; do
            if [ -f "$dir/$file" ]; then cat "${dir%/*}/$file" >"$dir/$file" || return 1; fi
        done
        echo "$point $type $options" >>"$scratch/cgroups" || return 1
    done < <(awk '{ split($0, half, " - "); split(half[2], f, " ")
                   if (f[1] != "cgroup" && f[1] != "cgroup2") next
                   n = split(f[3], o, ","); opts = ""
                   for (i = 1; i <= n; i++)
                       if (o[i] != "rw" && o[i] != "ro" && o[i] !~ /^release_agent=/) opts = opts (opts == "" ? "" : ",") o[i]
                   print $5, f[1], (opts == "" ? "defaults" : opts) }' /proc/self/mountinfo)
    if [ -z "$root_cgroup" ] || [ ! -f "$root_cgroup/cgroup.kill" ]; then
        echo "no cgroup v2 hierarchy with cgroup.kill here (Linux 5.14 or later): the root's processes are ended only through one"
        return 1
    fi
}

# contained OUTPUT COMMAND...: runs COMMAND in the root's cgroups, where the
# clean-up finds whatever it leaves, with its output to the file OUTPUT, and
# in the background, so that a signal reaches the traps at once. (A
# redirection of the call would take the clean-up's own words with it.) The
# entry moves itself into them before it execs, so that all it starts is
# born inside; once the clean-up has begun ($scratch/ending), it goes
# without running COMMAND, as the clean-up may have ended the cgroups'
# processes before it got there.
contained() {
    local output=$1
    shift
    (
        for dir in "${cgroup_dirs[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs" || exit 1; done
        [ ! -e "$scratch/ending" ] || exit 1
        exec "$@" >"$output" 2>&1
    ) &
    entry_pid=$!
    local status=0
    wait "$entry_pid" || status=$?
    entry_pid=
    return "$status"
}

# Ends every process in the root's cgroups, and waits until the kernel says
# none is left. Then the entry, if one runs, is waited for: it is this
# shell's child, in the cgroups or about to see $scratch/ending.
end_processes() {
    [ -n "$root_cgroup" ] && [ -d "$root_cgroup" ] || return 0
    : >"$scratch/ending" 2>/dev/null
    for _ in $(seq 100); do
        echo 1 >"$root_cgroup/cgroup.kill"
        grep -qx 'populated 0' "$root_cgroup/cgroup.events" && break
        sleep 0.1
    done
    if [ -n "$entry_pid" ]; then wait "$entry_pid" 2>/dev/null || true; fi
    entry_pid=
    return 0
}
# The mount points at or below FOLDER, each ended by a NUL, the deepest
# first (a folder sorts after the folder it is in). mountinfo writes a
# space, tab, newline and backslash in a mount point as \040, \011, \012
# and \134; as every backslash there begins one of these, the backslash's
# own is undone last.
mounts_below() { # FOLDER
    local point
    while read -r _ _ _ _ point _; do
        point=${point//\\040/ }
        point=${point//\\011/$'\t'}
        point=${point//\\012/$'\n'}
        point=${point//\\134/\\}
        case $point in "$1" | "$1"/*) printf '%s\0' "$point" ;; esac
    done </proc/self/mountinfo | LC_ALL=C sort -rz
}
# The processes in the root's cgroups: its namespaces' processes, wherever
# they moved to inside them. Only named, never ended by these numbers.
processes_left() {
    local dir
    for dir in "${cgroup_dirs[@]}"; do
        [ -d "$dir" ] && find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
    done | sort -un
}
leftovers() {
    local dir pid point
    for pid in $(processes_left); do
        echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
    while IFS= read -r -d '' point; do echo "mount $point"; done < <(mounts_below "$scratch")
    for dir in "${cgroup_dirs[@]}"; do
        [ -e "$dir" ] && echo "cgroup $dir"
    done
    [ -e "$scratch" ] && echo "folder $scratch"
    return 0
}
# Every step runs, whatever one of them says, and a signal does not cut it
# short; run again once all is gone, it finds nothing to do. The folder is
# removed only when nothing is mounted below it any more, after the
# unmounting: rm --one-file-system does not stop at a bind mount of the
# folder's own file system.
remove_root() {
    local point dir shown left=()
    trap '' INT TERM HUP
    end_processes
    # debootstrap mounts /proc and /sys in the root while it works; a run
    # cut short leaves them.
    while IFS= read -r -d '' point; do
        umount -l "$point" 2>/dev/null || true
    done < <(mounts_below "$scratch")
    for dir in "${cgroup_dirs[@]}"; do
        [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    [ -e "$scratch" ] || return 0
    while IFS= read -r -d '' point; do
        printf -v shown '%q' "$point"
        left+=("$shown")
    done < <(mounts_below "$scratch")
    if [ ${#left[@]} -gt 0 ]; then
        printf -v shown '%q' "$scratch"
        echo "$shown stays: still mounted after unmounting: ${left[*]}"
        return 1
    fi
    # Only the folder that mktemp made here.
    if [ -d "$scratch" ] && [ ! -L "$scratch" ] && [ "$(stat -c %u "$scratch")" = 0 ] &&
        [ "$(dirname "$scratch")" = "$base" ]; then
        rm -rf --one-file-system "$scratch"
    fi
    return 0
}

# The archive's side, which tests/release_archive_test.sh also sources this
# file for, with an archive of its own on loopback.
#
# fetch_release URI SUITE FILE: the suite's InRelease, or where the archive
# has none its Release, into FILE. Status 2 when the archive serves neither
# (wget's 8, the server's own error answer, for both); any other failure of
# wget, the network's, is 1 and names the file, never taken for absence.
fetch_release() {
    local name status
    for name in InRelease Release; do
        status=0
        wget -q --timeout=20 --tries=2 -O "$3" "${1%/}/dists/$2/$name" || status=$?
        [ "$status" -eq 0 ] && return 0
        rm -f "$3"
        if [ "$status" -ne 8 ]; then
            echo "cannot fetch ${1%/}/dists/$2/$name: wget's status $status"
            return 1
        fi
    done
    return 2
}
# served_sources SOURCES FOLDER: the lines of SOURCES ("URI SUITE
# COMPONENT...") whose suite the archive serves, each suite's Release file
# kept in FOLDER under the name of its line's number; each suite left out is
# named on stderr. Unstable has no -updates or -security suite, and testing
# may lack them.
served_sources() {
    local uri suite components number=0 status
    while read -r uri suite components; do
        [ -n "$uri" ] || continue
        number=$((number + 1))
        status=0
        fetch_release "$uri" "$suite" "$2/$number" >&2 || status=$?
        case $status in
            0) echo "$number $uri $suite $components" ;;
            2) echo "left out: $suite of $uri, as the archive serves no InRelease or Release for it" >&2 ;;
            *) return 1 ;;
        esac
    done <<<"$1"
}
# expired_valid_until FILE NOW: the Valid-Until date of the Release file
# FILE when it lies before NOW (seconds since the epoch), which apt refuses;
# nothing when the file has none or it is still to come. A date that date
# cannot read fails.
expired_valid_until() {
    local until seconds
    until=$(sed -n 's/^Valid-Until:[[:space:]]*//p' "$1" | head -n 1)
    [ -n "$until" ] || return 0
    seconds=$(date -d "$until" +%s) || { echo "$1: Valid-Until not a date: $until"; return 1; }
    [ "$seconds" -ge "$2" ] || echo "$until"
}
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

checks="release-checks"
if [ "${1:-}" = --whole-test ]; then
    checks="test"
    shift
fi
arch=() name_arch=
if [ "${1:-}" = --arch ]; then
    case ${2:-} in
        *[!a-z0-9]* | '') echo "usage: release_test.sh --arch ARCH RELEASE TARBALL; not a Debian architecture: '${2:-}'" >&2; exit 2 ;;
    esac
    arch=(--arch "$2") name_arch=-$2
    shift 2
fi
release=${1:-} tarball=${2:-}
case $release in
    *[!a-z]* | '') echo "usage: release_test.sh RELEASE TARBALL (trixie, bullseye, ...); not a Debian release name: '$release'" >&2; exit 2 ;;
esac
case $tarball in
    *.tar.gz) ;;
    *) echo "usage: release_test.sh RELEASE TARBALL; not a source tarball (NAME.tar.gz): '$tarball'" >&2; exit 2 ;;
esac
# From here on the library's cases and set-up steps say what failed.
set +e
src=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tests/lib.sh
. "$src/tests/lib.sh"
# shellcheck source=tests/canaries.sh
. "$src/tests/canaries.sh"
test_init "release_test-$release$name_arch"
tarball=$(realpath -e "$tarball") || test_fatal "no source tarball $2"
# Its one top folder, as packaging/dist.sh names it.
folder=$(basename "$tarball" .tar.gz)
[ "$(id -u)" -eq 0 ] || test_fatal "run this as root: it builds a Debian root and enters it in namespaces"
test_setup "the packages the release test needs" "$src/scripts/ensure-deps.sh" release

# The archive: this machine's own apt sources, as "URI SUITE COMPONENT...",
# with its release's name in each suite replaced by RELEASE (bookworm-updates
# becomes trixie-updates). Suites named otherwise are left out.
host_sources() {
    local codename file
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && NF >= 4 { $1 = ""; print }'
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'function flush() {
                 if (types ~ /(^| )deb( |$)/ && enabled != "no")
                     for (u in uris) for (s in suites) print uris[u], suites[s], components
                 types = ""; enabled = ""; components = ""; delete uris; delete suites
             }
             /^[ \t]*#/ { next }
             /^[ \t]*$/ { flush(); next }
             { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
             key == "types" { types = $0 }
             key == "enabled" { enabled = tolower($0) }
             key == "uris" { split($0, uris, " ") }
             key == "suites" { split($0, suites, " ") }
             key == "components" { components = $0 }
             END { flush() }' "$file"
    done | awk -v from="$codename" -v to="$release" '
        $2 == from || index($2, from "-") == 1 { $2 = to substr($2, length(from) + 1); print }' | sort -u
}
sources=$(host_sources)
mirror=$(awk -v r="$release" '$2 == r { sub(/\/+$/, "", $1); print $1; exit }' <<<"$sources")
# What the project cannot help is a skip (a failure under NORVA_STRICT_TESTS=1).
[ -n "$mirror" ] || test_skip_all "$release: no Debian archive for this machine's release in its apt configuration"
wget -q --spider --timeout=20 --tries=2 "$mirror/dists/$release/InRelease" ||
    test_skip_all "$release: the Debian archive in this machine's apt configuration cannot be reached"

# The root, its logs and what the namespaces need, in one folder of its own.
base=$(cd "${TMPDIR:-/var/tmp}" && pwd -P) || test_fatal "no folder ${TMPDIR:-/var/tmp} for the root"
need_kib=$((6 * 1024 * 1024))
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
[ "${free_kib:-0}" -ge "$need_kib" ] ||
    test_fatal "$release needs 6 GiB free in $base, which has $((${free_kib:-0} / 1024)) MiB"
scratch=$(mktemp -d "$base/norva-release-$release$name_arch-XXXXXX") || test_fatal "cannot make a folder in $base"
root=$scratch/root
results=$root/root/results
cgroup_dirs=() root_cgroup=
entry_pid=

# On every exit, a signal's too: the root goes, and whatever is left is
# named and fails the file.
root_gone() {
    local left
    remove_root
    left=$(leftovers)
    [ -z "$left" ] && return 0
    echo "$_test_name: left behind:"
    printf '%s\n' "$left" | sed 's/^/    /'
    return 1
}
test_when_finished root_gone

test_setup "a folder and cgroups of the root's own" make_cgroups

# Only the suites the archive serves go into the root's sources, and the
# main one must be among them. A snapshot of the archive may serve testing
# and unstable with Release files whose Valid-Until has passed: apt in the
# root, and only there, is told to take them (configure_apt), and only
# when one of its suites' files is such.
mkdir "$scratch/release-files" || test_fatal "cannot make $scratch/release-files"
served=$(served_sources "$sources" "$scratch/release-files" 2>"$scratch/left-out") || {
    cat "$scratch/left-out"
    test_fatal "the Release files of $release's suites from this machine's archive"
}
sed "s/^/==== $_test_name: /" "$scratch/left-out"
sources=$(cut -d' ' -f2- <<<"$served")
awk -v r="$release" '$2 == r { found = 1 } END { exit !found }' <<<"$sources" ||
    test_fatal "$release: the archive no longer serves its InRelease or Release"
now=$(date +%s)
expired=()
while read -r number uri suite _; do
    until=$(expired_valid_until "$scratch/release-files/$number" "$now") || test_fatal "$until"
    [ -z "$until" ] && continue
    expired+=("$suite")
    echo "==== $_test_name: $suite of $uri was valid until $until: the root's apt does not check Valid-Until"
done <<<"$served"

# step WHAT LOG COMMAND...: a set-up step of minutes, contained, with its
# output in LOG, shown when it fails (and with NORVA_TEST_VERBOSE=1). A
# failure fails the file at once, as nothing after it could mean anything.
step() {
    local what=$1 log=$2 started=$SECONDS
    shift 2
    echo "==== $_test_name: $what"
    if ! contained "$log" "$@"; then
        echo "    ... the end of its output:"
        tail -n 40 "$log" | sed 's/^/    /'
        test_fatal "$what"
    fi
    [ "${NORVA_TEST_VERBOSE:-}" = 1 ] && sed 's/^/    /' "$log"
    echo "==== $_test_name: $what took $((SECONDS - started)) s"
}
# The root entered, before its COMMAND: namespaces made for this one entry
# (loopback only when unshare --net comes first).
enter=(unshare --mount --pid --fork --kill-child --uts --ipc --cgroup --propagation private --
    bash "$src/tests/release_test.sh" --enter "$root")

mkdir "$root" || test_fatal "cannot make $root"
# debootstrap has a script for each release it knew of when it was made;
# for a newer one, testing above all, sid's, the one that its testing and
# unstable have.
script=/usr/share/debootstrap/scripts/$release
if [ ! -e "$script" ]; then
    script=/usr/share/debootstrap/scripts/sid
    echo "==== $_test_name: debootstrap has no script for $release: sid's is used"
fi
step "debootstrap $release$name_arch from this machine's archive" "$scratch/debootstrap.log" \
    debootstrap "${arch[@]}" "$release" "$root" "$mirror" "$script"

# The root's apt takes the Release files whose Valid-Until has passed, when
# there are any: the one thing it is told, in a file of its own.
configure_apt() {
    [ ${#expired[@]} -gt 0 ] || return 0
    printf '%s\n' "// The archive's Release files of ${expired[*]} are past their Valid-Until." \
        'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/50release-test-valid-until"
}
test_setup "the root's apt told of expired Release files" configure_apt

# Its apt sources, name, network and ids, the source tarball unpacked into
# root's home (outside any git checkout, as a user would have it), and the
# phases' scripts beside it. The users that
# the tests make in the root get ids of their own, apart from this machine's
# and any other root's: the kernel knows a process by its numeric ids alone,
# and this machine's tests end a user's processes by them.
configure_root() {
    local block=$(((16 + $$ % 2032) * 1048576))
    awk '{ printf "deb %s %s", $1, $2; for (i = 3; i <= NF; i++) printf " %s", $i; print "" }' \
        <<<"$sources" >"$root/etc/apt/sources.list" &&
        cp /etc/resolv.conf "$root/etc/resolv.conf" &&
        printf '127.0.1.1\t%s\n' "$release" >>"$root/etc/hosts" &&
        sed -i -E '/^(UID|GID|SUB_UID|SUB_GID)_(MIN|MAX)[[:space:]]/d' "$root/etc/login.defs" &&
        printf '%s\n' "UID_MIN $block" "UID_MAX $((block + 999))" "GID_MIN $block" "GID_MAX $((block + 999))" \
            "SUB_UID_MIN $((block + 1000))" "SUB_UID_MAX $((block + 1048575))" \
            "SUB_GID_MIN $((block + 1000))" "SUB_GID_MAX $((block + 1048575))" >>"$root/etc/login.defs" &&
        tar -xzf "$tarball" -C "$root/root" --no-same-owner && [ -f "$root/root/$folder/Makefile" ] || return 1
    printf 'folder=%q\n' "$folder" >"$root/root/folder.sh" || return 1
    printf '%s\n' demo "$checks" plain-user-test >"$root/root/targets" || return 1
    cat >"$root/root/phase-1.sh" <<'EOF' || return 1
set -euo pipefail
. /root/folder.sh
apt-get update -qq
"/root/$folder/scripts/ensure-deps.sh" build podman check package package-check rpm bench remote archive
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq git >/dev/null
echo "podman: $(podman --version)"
EOF
    # Phase 2 keeps each make target's output and status, and root's own
    # podman world before and after, in /root/results for the cases.
    cat >"$root/root/phase-2.sh" <<'EOF'
set -uo pipefail
. /root/folder.sh
. "/root/$folder/tests/canaries.sh"
mkdir /root/results
cd /root
canaries_make >results/canaries.log 2>&1 || { cat results/canaries.log; echo "root's canaries could not be made"; exit 1; }
canaries_world >results/world-before
cd "/root/$folder"
while read -r target; do
    started=$SECONDS
    status=0
    make "$target" >"/root/results/$target.log" 2>&1 || status=$?
    echo "$status $((SECONDS - started))" >"/root/results/$target.status"
    echo "make $target: status $status after $((SECONDS - started)) s"
done </root/targets
canaries_world >/root/results/world-after
EOF
}
test_setup "the root's apt sources, ids, unpacked tarball and phases" configure_root

step "phase 1: installing what the tests install, with $release's apt" "$scratch/phase-1.log" \
    "${enter[@]}" host "$release" 'bash /root/phase-1.sh'
step "phase 2: a new user's steps, loopback only" "$scratch/phase-2.log" \
    unshare --net -- "${enter[@]}" loopback "$release" 'bash /root/phase-2.sh'
sed 's/^/    /' "$scratch/phase-2.log"

make_passed() { # TARGET
    local status seconds
    read -r status seconds <"$results/$1.status"
    echo "make $1 took $seconds s; its output:"
    cat "$results/$1.log"
    check_equal 0 "$status"
}
for target in demo "$checks" plain-user-test; do
    test_case "make $target passes in $release$name_arch, loopback only" make_passed "$target"
done
test_case "root's own podman world in $release$name_arch is as it was, canaries and all" '
    check_canaries_unchanged "$(cat "$results/world-before")" "$(cat "$results/world-after")"
'
test_case "$release$name_arch's root goes and leaves no process, mount, cgroup or folder" '
    remove_root || true
    check_equal "" "$(leftovers)"
'
test_done
