#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: release_test.sh RELEASE   (as root; make release-test RELEASE=trixie)
#
# Tries the project on a fresh Debian RELEASE (trixie, bullseye, ...) as a
# new user would. debootstrap makes the root in a folder of its own, from the
# Debian archive in this machine's apt configuration; the root is entered in
# mount, pid, uts, ipc and cgroup namespaces of its own, with pivot_root, so
# that user namespaces and rootless podman work inside. Phase 1, with this
# machine's network: the release's own apt installs everything the README
# asks for, through scripts/ensure-deps.sh, and git. Phase 2, in a network
# namespace of its own with loopback only: from a fresh clone of the commit
# under test, `make demo`, `make test` and `make plain-user-test`, with
# NORVA_STRICT_TESTS=1. Root's own podman gets an image, a container named
# norva, another container and a volume first, and they must be exactly as
# they were afterwards. On every exit the namespaces' processes are killed,
# every mount is undone and the folder is removed; a last check names
# anything that is left.
# shellcheck disable=SC2317 # the clean-up's functions run from its trap
set -euo pipefail
me=release_test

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

release=${1:?usage: release_test.sh RELEASE (trixie, bullseye, ...)}
src=$(cd "$(dirname "$0")/.." && pwd)
strict=${NORVA_STRICT_TESTS:-}
# What the project cannot help, such as an archive that does not answer:
# one line, and a skip, unless a skip counts as a failure here.
cannot() {
    echo "$me: $release: $*"
    [ "$strict" = 1 ] && exit 1
    exit 77
}
if [ "$(id -u)" -ne 0 ]; then
    echo "$me: run this as root: it builds a Debian root and enters it in namespaces" >&2
    exit 1
fi
case $release in
    *[!a-z]* | '') echo "$me: not a Debian release name: $release" >&2; exit 2 ;;
esac
"$src/scripts/ensure-deps.sh" release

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
[ -n "$mirror" ] || cannot "no Debian archive for this machine's release in its apt configuration"
wget -q --spider --timeout=20 --tries=2 "$mirror/dists/$release/InRelease" \
    || cannot "the Debian archive in this machine's apt configuration cannot be reached"

# The root, its logs and what the namespaces need, in one folder of its own.
base=$(cd "${TMPDIR:-/var/tmp}" && pwd -P)
need_kib=$((6 * 1024 * 1024))
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
    echo "$me: $release needs 6 GiB free in $base, which has $((free_kib / 1024)) MiB" >&2
    exit 1
fi
scratch=$(mktemp -d "$base/norva-release-$release-XXXXXX")
root=$scratch/root
mkdir "$root"
cgroup_dirs=()
entry_pid=

# Ends what runs in the root: the namespace's init by its pid first, so that
# the kernel ends every process in its namespace; then unshare (or
# debootstrap) itself.
end_entry() {
    [ -n "$entry_pid" ] || return 0
    local pid
    for pid in $(ps -o pid= --ppid "$entry_pid" 2>/dev/null || true); do kill -KILL "$pid" 2>/dev/null || true; done
    kill -KILL "$entry_pid" 2>/dev/null || true
    wait "$entry_pid" 2>/dev/null || true
    entry_pid=
}
mounts_below() { # FOLDER
    awk -v below="$1/" 'index($5, below) == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# The processes in the root's cgroups: its namespaces' processes, wherever
# they moved to inside them.
processes_left() {
    local dir
    for dir in "${cgroup_dirs[@]}"; do
        [ -d "$dir" ] && find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
    done | sort -un
}
leftovers() {
    local dir pid
    for pid in $(processes_left); do
        echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    done
    mounts_below "$scratch" | sed 's/^/mount /'
    for dir in "${cgroup_dirs[@]}"; do
        [ -e "$dir" ] && echo "cgroup $dir"
    done
    [ -e "$scratch" ] && echo "folder $scratch"
    return 0
}
cleanup() {
    local status=$? point dir pid left
    trap '' INT TERM HUP
    # Every step runs, whatever one of them says.
    set +e
    end_entry
    for _ in $(seq 50); do
        [ -z "$(processes_left)" ] && break
        for pid in $(processes_left); do kill -KILL "$pid" 2>/dev/null || true; done
        sleep 0.1
    done
    # debootstrap mounts /proc and /sys in the root while it works; a run
    # cut short leaves them.
    for point in $(mounts_below "$scratch"); do umount -l "$point" 2>/dev/null || true; done
    for dir in "${cgroup_dirs[@]}"; do
        [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    # Only the folder that mktemp made here, never through a mount.
    if [ -d "$scratch" ] && [ ! -L "$scratch" ] && [ "$(stat -c %u "$scratch")" = 0 ] \
        && [ "$(dirname "$scratch")" = "$base" ] && [ -z "$(mounts_below "$scratch")" ]; then
        rm -rf --one-file-system "$scratch"
    fi
    left=$(leftovers)
    if [ -n "$left" ]; then
        echo "$me: $release: left behind:"
        printf '%s\n' "$left" | sed 's/^/    /'
        [ "$status" -eq 0 ] && status=1
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A cgroup of the root's own below this process's own in every hierarchy,
# and the hierarchies as the root mounts them ("MOUNTPOINT TYPE OPTIONS").
: >"$scratch/cgroups"
if [ "$(stat -fc %T /sys/fs/cgroup)" = tmpfs ]; then
    echo "/sys/fs/cgroup tmpfs mode=755" >>"$scratch/cgroups"
fi
while read -r point type options; do
    case $type in
        cgroup2) path=$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup) ;;
        *) path=$(awk -F: -v o=",$options," '$1 != 0 {
                n = split($2, c, ","); hit = n > 0
                for (i = 1; i <= n; i++) if (index(o, "," c[i] ",") == 0) hit = 0
                if (hit) { print $3; exit } }' /proc/self/cgroup) ;;
    esac
    [ -n "$path" ] || { echo "$me: no cgroup of this process in $point" >&2; exit 1; }
    dir=$point${path%/}/$(basename "$scratch")
    mkdir "$dir"
    cgroup_dirs+=("$dir")
    # A new v1 cpuset takes no process until it has cpus and memory nodes.
    for file in cpuset.cpus cpuset.mems; do
        [ -f "$dir/$file" ] && cat "${dir%/*}/$file" >"$dir/$file"
    done
    echo "$point $type $options" >>"$scratch/cgroups"
done < <(awk '{ split($0, half, " - "); split(half[2], f, " ")
               if (f[1] != "cgroup" && f[1] != "cgroup2") next
               n = split(f[3], o, ","); opts = ""
               for (i = 1; i <= n; i++)
                   if (o[i] != "rw" && o[i] != "ro" && o[i] !~ /^release_agent=/) opts = opts (opts == "" ? "" : ",") o[i]
               print $5, f[1], (opts == "" ? "defaults" : opts) }' /proc/self/mountinfo)

# contained OUTPUT COMMAND...: runs COMMAND in the root's cgroups, where the
# clean-up finds whatever it leaves, with its output to the file OUTPUT (-
# for this script's own), and in the background, so that a signal reaches
# the traps at once. (A redirection of the call would take the clean-up's
# own words with it.)
contained() {
    local output=$1
    shift
    (
        for dir in "${cgroup_dirs[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
        [ "$output" = - ] || exec >"$output" 2>&1
        exec "$@"
    ) &
    entry_pid=$!
    local status=0
    wait "$entry_pid" || status=$?
    entry_pid=
    return "$status"
}

# enter host|loopback COMMAND: runs COMMAND in bash inside the root, in
# namespaces made for this one entry.
enter() {
    local flags=(--mount --pid --fork --kill-child --uts --ipc --cgroup --propagation private)
    [ "$1" = loopback ] && flags+=(--net)
    contained - unshare "${flags[@]}" -- bash "$src/tests/release_test.sh" --enter "$root" "$1" "$release" "$2"
}

step() { echo "==== $me: $release: $*"; }

step "debootstrap from this machine's archive"
started=$SECONDS
if ! contained "$scratch/debootstrap.log" debootstrap "$release" "$root" "$mirror"; then
    tail -n 30 "$scratch/debootstrap.log"
    echo "$me: $release: debootstrap failed"
    exit 1
fi
echo "debootstrap took $((SECONDS - started)) s"
awk '{ printf "deb %s %s", $1, $2; for (i = 3; i <= NF; i++) printf " %s", $i; print "" }' \
    <<<"$sources" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.1.1\t%s\n' "$release" >>"$root/etc/hosts"
# The users that the tests make in the root get ids of their own, apart from
# this machine's and any other root's: the kernel knows a process by its
# numeric ids alone, and this machine's tests end a user's processes by them.
block=$(((16 + $$ % 2032) * 1048576))
sed -i -E '/^(UID|GID|SUB_UID|SUB_GID)_(MIN|MAX)[[:space:]]/d' "$root/etc/login.defs"
printf '%s\n' "UID_MIN $block" "UID_MAX $((block + 999))" "GID_MIN $block" "GID_MAX $((block + 999))" \
    "SUB_UID_MIN $((block + 1000))" "SUB_UID_MAX $((block + 1048575))" \
    "SUB_GID_MIN $((block + 1000))" "SUB_GID_MAX $((block + 1048575))" >>"$root/etc/login.defs"

# The commit under test, cloned afresh into root's home.
git -c safe.directory='*' clone --quiet --no-hardlinks "$src" "$root/root/norva"

# The two phases' scripts, in root's home inside the root.
cat >"$root/root/phase-1.sh" <<'EOF'
set -euo pipefail
apt-get update -qq
/root/norva/scripts/ensure-deps.sh build podman check package package-check rpm bench remote
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq git >/dev/null
echo "podman: $(podman --version)"
EOF
cat >"$root/root/phase-2.sh" <<'EOF'
set -uo pipefail
# What root's own podman holds, as it lists it.
world() {
    podman ps --all --no-trunc --format "container {{.ID}} {{.Names}} {{.Image}} {{.Status}} {{.CreatedAt}}"
    podman images --no-trunc --format "image {{.ID}} {{.Repository}}:{{.Tag}} {{.CreatedAt}}"
    podman volume ls --format "volume {{.Name}} {{.Mountpoint}}"
    cat "$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
    podman info --format "storage {{.Store.GraphRoot}} {{.Store.RunRoot}} {{.Store.VolumePath}}"
}
(
    set -e
    cd /root
    mkdir canary
    printf 'canary\n' >canary/canary
    tar -C canary --owner=0 --group=0 --numeric-owner -cf canary.tar canary
    podman import --quiet canary.tar localhost/hello-world:latest
    podman create --name norva localhost/hello-world:latest /canary
    podman create --name canary-other localhost/hello-world:latest /canary
    podman volume create canary-volume
    printf 'canary volume\n' >"$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
) >/root/canaries.log 2>&1 || { cat /root/canaries.log; echo "root's canaries could not be made"; exit 1; }
before=$(world 2>/dev/null)
echo "root's own podman world:"
printf '%s\n' "$before" | sed 's/^/    /'
for canary in '^container .* norva ' '^container .* canary-other ' '^image .* localhost/hello-world:latest ' '^canary volume$'; do
    grep -q "$canary" <<<"$before" || { echo "root's podman does not list its canaries"; exit 1; }
done
failed=0 summary=
cd /root/norva
for target in demo test plain-user-test; do
    echo "==== make $target"
    started=$SECONDS
    if make "$target"; then result=passed; else result=FAILED failed=1; fi
    summary+="make $target: $result ($((SECONDS - started)) s)"$'\n'
    echo "==== make $target: $result"
done
after=$(world 2>/dev/null)
if [ "$before" = "$after" ]; then
    summary+="root's own podman world: unchanged"
else
    summary+="root's own podman world: CHANGED"
    failed=1
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after")
fi
echo "==== summary"
printf '%s\n' "$summary"
exit "$failed"
EOF

step "phase 1: installing what the README asks for, with $release's apt"
started=$SECONDS
enter host 'bash /root/phase-1.sh'
echo "phase 1 took $((SECONDS - started)) s"

step "phase 2: the README's steps, loopback only"
started=$SECONDS
status=0
enter loopback 'bash /root/phase-2.sh' || status=$?
echo "phase 2 took $((SECONDS - started)) s"
if [ "$status" -eq 0 ]; then step passed; else step FAILED; fi
exit "$status"
