#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: make-sandbox.sh DIR HELLO
#        make-sandbox.sh --remove DIR
#        make-sandbox.sh --stop DIR
#
# Makes DIR a throwaway podman environment, for root and for a plain user
# alike: its own storage, run root, database, tmp dir, events, networks,
# volumes, locks, caches and (rootless) pause process, the local image
# "hello-world" built around the static program HELLO, and no container.
# DIR/env holds the NAME=VALUE lines that point podman at it:
#   set -a; . DIR/env; set +a
# Running it again keeps the image and removes every container, after
# checking that podman really works inside the sandbox. DIR/ready marks a
# sandbox that is ready to use, DIR/.norva-sandbox a folder this script made.
# --remove deletes the sandbox, its storage and its processes; --stop ends its
# processes and keeps the rest. Both act only on a sandbox that passes every
# check it passed when it was made, and refuse anything else. DIR must be
# named through no symbolic link, and every folder from / down to it must be
# root's or ours and, unless sticky, writable by no one else; the script
# then works from inside it. A make that fails removes what it made.
set -euo pipefail
# Settings a caller's shell may hand down change nothing here: CDPATH would
# make each cd print a folder and go somewhere else, and a wide umask would
# let others rewrite DIR/env.
unset CDPATH GLOBIGNORE
set +o noclobber +o noglob +o allexport
shopt -u nullglob failglob dotglob nocaseglob nocasematch
umask 022
export LC_ALL=C

say() { printf 'make-sandbox: %s\n' "$*" >&2; }
# This script's own folder, for the helper beside it.
case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
esac
case $here in /*) ;; *) here=$PWD/$here ;; esac
uid=$(id -u)

# The absolute path of folder $1, links resolved.
real_dir() { cd -P -- "$1" >/dev/null && pwd -P; }

# Device and inode of what $1 leads to: folders are told apart by these, as a
# link, a bind mount or another spelling gives one folder many paths.
same_file() { # PATH PATH
    local a b
    a=$(stat -L -c %d:%i -- "$1" 2>/dev/null) && b=$(stat -L -c %d:%i -- "$2" 2>/dev/null) && [ "$a" = "$b" ]
}

# Whether every folder from / down to the physical path $1 belongs to root or
# to us and, unless sticky, is writable by no one else: only then can no one
# else rename, swap or plant anything on the way to what is made there.
# Prints the first folder that fails, with its owner and mode.
trusted_path() { # PHYSICAL-PATH
    local folder=/ rest=${1#/} owner mode
    while :; do
        read -r owner mode < <(stat -c '%u %a' -- "$folder" 2>/dev/null) || {
            echo "the folder $folder cannot be read"; return 1
        }
        if { [ "$owner" != 0 ] && [ "$owner" != "$uid" ]; } \
            || { ((8#$mode & 8#022)) && ! ((8#$mode & 8#1000)); }; then
            echo "the folder $folder belongs to uid $owner with mode $mode"
            return 1
        fi
        [ -n "$rest" ] || return 0
        folder=${folder%/}/${rest%%/*}
        case $rest in */*) rest=${rest#*/} ;; *) rest="" ;; esac
    done
}

# The physical path of folder $1 once it is trusted. Prints the reason
# otherwise.
trusted_dir() { # PATH
    local physical why
    if ! physical=$(real_dir "$1" 2>/dev/null); then
        echo "$1 is not a folder"
        return 1
    fi
    if ! why=$(trusted_path "$physical"); then
        echo "$why"
        return 1
    fi
    printf '%s\n' "$physical"
}

# The system's words for why folder $1 cannot be entered; fails when it can.
enter_error() { # PATH
    local words
    words=$( (cd -P -- "$1") 2>&1 >/dev/null) && return 1
    printf '%s\n' "${words##*: }"
}

# The physical path of folder $2 once it can be entered and written and is
# trusted; WHAT names it in the reason printed otherwise.
usable_folder() { # WHAT PATH
    local physical why
    if why=$(enter_error "$2"); then
        echo "$1 $2 cannot be entered: $why"
        return 1
    fi
    physical=$(real_dir "$2")
    if ! why=$(trusted_path "$physical"); then
        echo "$1 $2 is not safe for the sandbox: $why; every folder down to it must be root's or yours and, unless sticky, writable by no one else"
        return 1
    fi
    if [ ! -w "$physical" ]; then
        echo "$1 $2 cannot be written by uid $uid"
        return 1
    fi
    printf '%s\n' "$physical"
}

# The storage folder goes in TMPDIR (default /tmp), made by mktemp (a
# predictable name could be taken or planted by another user first) and
# recorded as the link DIR/state. Inside it, the file "tree" names DIR, so
# that a folder whose build tree went without `make clean` can be told and
# removed. A TMPDIR that cannot be used is refused, never replaced by another
# place.
storage_parent() {
    local parent=${TMPDIR:-/tmp} physical
    while [ "${parent%/}" != "$parent" ] && [ "$parent" != / ]; do parent=${parent%/}; done
    case $parent/ in
        */./* | */../* | [!/]*)
            echo "TMPDIR is $parent, not a plain absolute path; set TMPDIR to one or unset it"; return 1 ;;
    esac
    physical=$(usable_folder TMPDIR "$parent") || { echo "$physical"; return 1; }
    printf '%s\n' "$physical"
}

# podman refuses a run root longer than 50 characters ("the specified runroot
# is longer than 50 characters"), also in the exit command that conmon runs
# with --runroot: that one fails, and podman then waits 20 s for each
# container ("Exceeded conmon timeout waiting for container to exit"), or
# podman 5 refuses every command. So the run root and the runtime folder live in a
# folder of their own with a short name, made by mktemp in /tmp whatever
# TMPDIR is, linked from the storage folder as "run"; its file "state" names
# the storage folder.
run_parent() {
    local why
    if ! why=$(usable_folder "/tmp, which holds the sandbox's run root," /tmp); then
        echo "$why"
        return 1
    fi
    printf '%s\n' "$why"
}

run_parent=""
if ! parent=$(storage_parent) || ! run_parent=$(run_parent); then
    say "${run_parent:-$parent}"
    exit 1
fi
state_template=${parent%/}/norva-sandbox-XXXXXX
run_template=${run_parent%/}/norva-run-XXXXXX

# Whether the last part of path $1 matches that of PATTERN, the regular
# expression for what mktemp makes of TEMPLATE. Prints the reason otherwise.
mktemp_name() { # PATH PATTERN TEMPLATE
    [[ ${1##*/} =~ ^${2##*/}$ ]] && return 0
    echo "$1 is not a folder $3"
    return 1
}

# Whether $1 is a folder of ours that mktemp made from TEMPLATE: named so, a
# real folder (not a link), owned by us, mode 700. Prints the reason
# otherwise.
our_folder() { # PATH TEMPLATE
    local path=$1 owner mode
    mktemp_name "$path" "${2%XXXXXX}[A-Za-z0-9]{6}" "$2" || return 1
    if [ -L "$path" ] || [ ! -d "$path" ]; then
        echo "$path is not a folder but $(stat -c %F -- "$path" 2>/dev/null || echo missing)"
        return 1
    fi
    read -r owner mode < <(stat -c '%u %a' -- "$path")
    if [ "$owner" != "$uid" ] || [ "$mode" != 700 ]; then
        echo "$path belongs to uid $owner with mode $mode, not to uid $uid with mode 700"
        return 1
    fi
}

# A new folder made by mktemp from TEMPLATE, once it is checked to be what
# mktemp makes; WHAT names it in the refusal otherwise.
new_folder() { # TEMPLATE WHAT
    local folder why
    if ! folder=$(mktemp -d "$1" 2>&1); then
        say "cannot make the $2 in ${1%/*}: ${folder##*: }"
        return 1
    fi
    if ! why=$(our_folder "$folder" "$1"); then
        say "refusing the $2 mktemp made: $why"
        return 1
    fi
    printf '%s\n' "$folder"
}

# The physical path of the folder that link $1 names, when it is a folder of
# ours made from TEMPLATE in a trusted folder: what the link names is
# checked, never a path built from it. Prints the reason otherwise, with the
# link named as SHOWN (by default LINK).
linked_folder() { # LINK TEMPLATE [SHOWN]
    local link=${3:-$1} target parent
    target=$(readlink -- "$1")
    mktemp_name "$target" "${2%XXXXXX}[A-Za-z0-9]{6}" "$2" || return 1
    case $target/ in
        */./* | */../* | *//* | [!/]*)
            echo "$link leads to $target, not to a plain absolute path"; return 1 ;;
    esac
    parent=${target%/*}
    if ! parent=$(trusted_dir "${parent:-/}"); then
        echo "$link leads into an unsafe place: $parent"
        return 1
    fi
    target=${parent%/}/${target##*/}
    our_folder "$target" "$2" || return 1
    printf '%s\n' "$target"
}

# The first line of file $1, a plain file of ours, if it holds one.
line_of() { # FILE
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    local line
    IFS= read -r line <"$1" && [ -n "$line" ] && printf '%s\n' "$line"
}

# The build tree's sandbox folder that storage folder $1 names in its file
# "tree", if it names one.
tree_of() { line_of "$1/tree"; }

# Replaces file $1 with what comes in, at once, by a rename: a podman that
# starts meanwhile reads the old file or the new one, never an empty or half
# written one. The exit command that conmon starts on its own when a
# container ends (as the first probe's may, while the next probe's settings
# are written) takes an empty containers.conf for no settings at all, and
# then opens podman's default lock table, root's /dev/shm/libpod_lock or a
# plain user's /dev/shm/libpod_rootless_lock_UID, to take (or, for a
# container run with --rm, free) the ended container's lock number there: a
# number that may belong to one of the machine's real containers.
replace_file() { # FILE
    rm -f -- "$1.new"
    (set -C && cat >"$1.new")
    mv -f -- "$1.new" "$1"
}

# The mount that folder $1 lies on, by the number the kernel gives it: a
# path seen from another mount namespace, or after a disk was unmounted,
# leads to another mount, with another number, even where it looks the same.
mount_id() { # FOLDER
    local fd key value id=""
    exec {fd}<"$1" || return 1
    while read -r key value; do
        [ "$key" != mnt_id: ] || id=$value
    done <"/proc/$BASHPID/fdinfo/$fd"
    exec {fd}<&-
    [ -n "$id" ] && printf '%s\n' "$id"
}

# What the files "tree" and "state" hold: the physical path of a folder,
# then the mount of FOLDER, the folder itself as it is held (its path may
# lead elsewhere by then).
place_record() { # PATH FOLDER
    local id
    id=$(mount_id "$2") || return 1
    printf '%s\nmount %s\n' "$1" "$id"
}

# Whether the folder that record $1 names is gone for sure: the deepest
# folder on its path that is still there lies on the mount it was recorded
# on. Where that leads to another mount (another mount namespace, as a test
# may make, an unmounted disk, a bind mount gone), the folder may only be out
# of sight, and is not taken for gone; nor is one whose record has no mount.
recorded_gone() { # RECORD-FILE
    local path line folder
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    { IFS= read -r path && IFS= read -r line; } <"$1" || return 1
    case $path:$line in /*:"mount "[0-9]*) ;; *) return 1 ;; esac
    folder=$path
    while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do
        folder=${folder%/*}
        folder=${folder:-/}
    done
    [ -d "$folder" ] && [ "$(mount_id "$folder" 2>/dev/null)" = "${line#mount }" ]
}

# The storage folder that the link ./state names, once it is one of ours
# that belongs to the sandbox folder we are in, $1 (a folder whose make
# ended before it wrote the file "tree" belongs to the tree whose link leads
# to it). Prints the reason otherwise.
checked_state() { # DIR
    local state tree
    state=$(linked_folder ./state "$state_template" "$1/state") || { echo "$state"; return 1; }
    if tree=$(tree_of "$state") && ! same_file "$tree" .; then
        echo "$state belongs to the build tree $tree, not to $1"
        return 1
    fi
    printf '%s\n' "$state"
}

# The run folder of storage folder $1: the folder its link "run" names, once
# it is one of ours that names $1 back (or, as a make that ended early may
# leave, names nothing yet); nothing when there is none (or it went, as /tmp
# may be cleared at boot). Prints the reason when it is neither.
checked_run() { # STATE
    local run named
    if [ -L "$1/run" ]; then
        [ -e "$1/run" ] || return 0
        run=$(linked_folder "$1/run" "$run_template") || { echo "$run"; return 1; }
        if [ -e "$run/state" ] || [ -L "$run/state" ]; then
            if ! named=$(line_of "$run/state") || ! same_file "$named" "$1"; then
                echo "$run is the run folder of ${named:-something else}, not of $1"
                return 1
            fi
        fi
        printf '%s\n' "$run"
    elif [ -e "$1/run" ]; then
        echo "$1/run is no link to a run folder"
        return 1
    fi
}

# The folder that holds what path $1 names, as dirname says.
parent_of() { # PATH
    local path=$1
    while [ "${path%/}" != "$path" ]; do path=${path%/}; done
    case $path in
        "") echo / ;;
        */*) path=${path%/*}; echo "${path:-/}" ;;
        *) echo . ;;
    esac
}

# Whether path $1, as spelled, leads through no symbolic link: where a link
# leads is nobody's promise, so a folder is named by its own path. Prints the
# first link otherwise.
no_link_on_way() { # PATH
    local prefix="" shown="" part parts
    [[ $1 == /* ]] || prefix=.
    IFS=/ read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        case $part in "" | .) continue ;; esac
        prefix+=/$part
        shown=${prefix#./}
        if [ -L "$prefix" ]; then
            echo "$shown is a symbolic link; name the folder by its own path"
            return 1
        fi
    done
}

# Enters folder $1 once it is reached through no link and every folder from
# / down to it is trusted: from then on it is worked on only as ".", which
# is checked to be the folder that was checked. Sets dir to its physical
# path (for messages and records, never for work), and refusal otherwise.
enter_dir() { # PATH
    local why
    refusal=""
    case $1 in
        *$'\n'*) refusal="its name holds a line break"; return 1 ;;
    esac
    why=$(no_link_on_way "$1") || { refusal=$why; return 1; }
    if why=$(enter_error "$1"); then
        refusal="it cannot be entered: $why"
        return 1
    fi
    cd -P -- "$1" || return 1
    dir=$(pwd -P)
    if ! why=$(trusted_path "$dir"); then
        refusal="$why; every folder down to it must be root's or yours and, unless sticky, writable by no one else"
        return 1
    fi
    if ! same_file . "$dir" || [ ! -O . ]; then
        refusal="it is not a folder of uid $uid"
        return 1
    fi
}

# Whether the folder we are in is a sandbox folder: it holds the mark this
# script writes. Prints the reason otherwise.
is_sandbox() {
    if [ ! -f ./.norva-sandbox ] || [ -L ./.norva-sandbox ] || [ ! -O ./.norva-sandbox ]; then
        echo "it is no sandbox (it holds no .norva-sandbox)"
        return 1
    fi
}

# The environment that points podman, its exit command (conmon runs
# "podman container cleanup" with little more than HOME, XDG_RUNTIME_DIR and
# PATH, so containers.conf hands conmon the rest) and everything under them at
# the sandbox. The XDG folders are set to what HOME alone would give, so a
# caller's own settings cannot leak in; podman copies images through TMPDIR
# whatever image_copy_tmp_dir says. A plain user's podman 3 takes the
# storage driver from STORAGE_DRIVER only: with CONTAINERS_STORAGE_CONF set it
# picks overlay whenever fuse-overlayfs is installed.
sandbox_env() { # STATE RUN
    cat <<ENV
HOME=$1/home
XDG_RUNTIME_DIR=$2
XDG_CONFIG_HOME=$1/home/.config
XDG_DATA_HOME=$1/home/.local/share
XDG_CACHE_HOME=$1/home/.cache
CONTAINERS_CONF=$1/home/.config/containers/containers.conf
CONTAINERS_STORAGE_CONF=$1/home/.config/containers/storage.conf
STORAGE_DRIVER=vfs
TMPDIR=$1/tmp
ENV
}

use_sandbox_env() { # STATE RUN
    local line
    while IFS= read -r line; do
        export "${line?}"
    done < <(sandbox_env "$1" "$2")
    # Remote mode would send every command to some other engine.
    unset CONTAINER_HOST CONTAINER_CONNECTION
}

# Before anything that removes or changes a container or image: podman must
# really use the sandbox's vfs storage and keep every place it reports (in
# its answer to `podman info` and in its debug log, which differ between
# versions) inside the sandbox's storage or run folder. Prints the reason
# when it does not.
points_at_sandbox() { # STATE RUN
    local state=$1 run=$2 info log line what path found=""
    if [ "$HOME" != "$state/home" ] || [ "$XDG_RUNTIME_DIR" != "$run" ]; then
        echo "HOME is $HOME and XDG_RUNTIME_DIR $XDG_RUNTIME_DIR, not the sandbox's $state/home and $run"
        return 1
    fi
    if ! info=$(podman --log-level=debug info --format json 2>"$state/info.log"); then
        echo "podman info failed: $(grep -v 'level=' "$state/info.log" | tail -n 3)"
        return 1
    fi
    log=$(sed -n 's/.*msg="Using \(graph root\|run root\|static dir\|tmp dir\|volume path\) \(.*\)"$/\1=\2/p
        s/.*msg="Initializing boltdb state at \(.*\)"$/database=\1/p' "$state/info.log")
    rm -f "$state/info.log"
    while IFS= read -r line; do
        case $line in
            *'"graphDriverName": "vfs"'*) found+=" driver" ;;
            *'"graphDriverName": '*) line=${line#*: }; echo "podman's storage driver is ${line%,}, not the sandbox's \"vfs\""; return 1 ;;
        esac
    done <<<"$info"
    info=$(sed -n 's/^ *"\(graphRoot\|runRoot\|volumePath\|imageCopyTmpDir\|configFile\)": "\(.*\)",\{0,1\}$/\1=\2/p' <<<"$info" \
        | sed 's/^graphRoot=/graph root=/; s/^runRoot=/run root=/; s/^volumePath=/volume path=/
            s/^imageCopyTmpDir=/image copy tmp dir=/; s/^configFile=/storage configuration=/')
    # Checked in this order, so that the first place named is the main one.
    for what in "graph root" "run root" "volume path" "image copy tmp dir" "static dir" "tmp dir" \
        database "storage configuration"; do
        while IFS= read -r line; do
            [ "${line%%=*}" = "$what" ] || continue
            path=${line#*=}
            found+=" $what"
            case $path/ in
                "$state"/* | "$run"/*) ;;
                *) echo "podman's $what is $path, not inside the sandbox $state"; return 1 ;;
            esac
        done <<<"$info
$log"
    done
    for what in driver "graph root" "run root" "volume path" "tmp dir"; do
        case "$found " in
            *" $what "*) ;;
            *) echo "podman info names no $what; cannot tell where podman keeps it"; return 1 ;;
        esac
    done
}

# Processes of ours that belong to the sandbox are podman, conmon or the
# pause process (podman 3 names it "podman pause", later ones use catatonit),
# with the sandbox's run folder as XDG_RUNTIME_DIR or either folder in their
# command line (a pause.pid file could name a pid that has since gone to
# another program); either folder may be "" (none). signal-processes.pl
# finds them in one pass over /proc and signals each through a pidfd it took
# before checking it again, as a process's number may be another's by the
# time a signal sent by number arrives. It prints those it found.
signal_sandbox() { # SIGNAL STATE RUN
    perl -- "$here/signal-processes.pl" "$@"
}

# Ends them: TERM for each one a scan finds, KILL for whatever is still
# there after about 1.5 s. One of them may start another while they are
# ended (conmon the exit command of its container, podman a conmon), and a
# scan may miss a process that was being forked, so they count as gone only
# once two scans 0.2 s apart find none. A round's scan takes 0.02 s with
# 200 processes.
end_sandbox_processes() { # STATE RUN
    local pids round signal=TERM quiet=0
    for round in $(seq 16); do
        [ "$round" -le 7 ] || signal=KILL
        pids=$(signal_sandbox "$signal" "$1" "$2") || {
            say "cannot end the processes of the sandbox ${1:-$2}"
            return 1
        }
        if [ -z "$pids" ]; then
            quiet=$((quiet + 1))
            [ "$quiet" -lt 2 ] || return 0
        else
            quiet=0
        fi
        sleep 0.2
    done
    say "processes of the sandbox ${1:-$2} are still running: ${pids//$'\n'/ }"
    return 1
}

# Removes the storage folder and its run folder (either may be ""), both
# checked by the caller: their containers first (only once podman is known
# to work inside them), then every process of theirs, the exit commands of
# those containers too; only once none is left, their files. As a plain
# user the image layers belong to subordinate ids and need podman's user
# namespace to go, whose pause process is ended again afterwards. Runs in a
# subshell of its own, as it points podman at those folders. With "undo" it
# takes back a make that failed, which has said why podman cannot be asked.
remove_state() ( # STATE RUN [undo]
    state=$1 run=$2 podman_works=false
    if [ -n "$state" ] && [ -n "$run" ] && [ -d "$state/home" ] && command -v podman >/dev/null; then
        use_sandbox_env "$state" "$run"
        if why=$(points_at_sandbox "$state" "$run"); then
            podman_works=true
            podman rm --all --force >/dev/null 2>&1 || true
        elif [ "${3:-}" != undo ]; then
            say "not asking podman to remove anything: $why"
        fi
    fi
    end_sandbox_processes "$state" "$run" || exit 1
    if $podman_works && [ "$uid" -ne 0 ]; then
        podman unshare rm -rf -- "$state/storage" "$run/containers" 2>/dev/null || true
        end_sandbox_processes "$state" "$run" || exit 1
    fi
    # podman's files first: while the configuration and the run folder are
    # there, a failed removal can be repeated through podman. Then the
    # configuration, before the rest: a podman started with the sandbox's
    # environment from then on finds no file where CONTAINERS_CONF points and
    # refuses to run, where a podman without its settings would take its
    # defaults, the machine's lock table and storage among them.
    remove_in "$state" storage || exit 1
    remove_in "$run" containers || exit 1
    remove_in "$state" home/.config/containers/containers.conf || exit 1
    remove_in "$state" "" || exit 1
    remove_in "$run" "" || exit 1
)

# Removes PART of checked folder $1 (nothing when $1 is ""), or with PART ""
# all it holds and then the folder itself: from inside the folder, once "."
# is still a folder of ours with mode 700, and the folder itself from its
# parent, once its name there still leads to the folder emptied (rmdir takes
# nothing but an empty folder).
remove_in() ( # FOLDER PART
    [ -n "$1" ] || exit 0
    cd -P -- "$1" 2>/dev/null || exit 0
    held=$(stat -c %d:%i .)
    if [ ! -O . ] || [ "$(stat -c %a .)" != 700 ]; then
        say "not removing anything of $1: it is no longer the folder of ours it was"
        exit 1
    fi
    empty_here "$1" "$2" || exit 1
    [ -z "$2" ] || exit 0
    cd -P .. && [ "$(stat -c %d:%i -- "${1##*/}" 2>/dev/null)" = "$held" ] && rmdir -- "${1##*/}"
)

# Removes PART of the folder we are in, $1, or with PART "" all it holds.
empty_here() { # FOLDER PART
    if [ -n "$2" ]; then
        rm -rf -- "./$2" 2>/dev/null && return 0
        say "could not remove all of $1/$2; files of subordinate ids are left there"
        return 1
    fi
    find . -mindepth 1 -delete 2>/dev/null && return 0
    say "could not remove all of $1; files of subordinate ids are left there"
    return 1
}

# Leaves the folder we are in, $1, for its parent and removes it there, once
# its name there still leads to it and it is empty; then as many of the
# folders above as COUNT says, each the same way.
remove_upwards() { # FOLDER COUNT
    local held name=${1##*/} count=$2
    while [ "$count" -gt 0 ]; do
        held=$(stat -c %d:%i .)
        cd -P .. || return 1
        [ "$(stat -c %d:%i -- "$name" 2>/dev/null)" = "$held" ] && rmdir -- "$name" || return 1
        name=$(pwd -P)
        name=${name##*/}
        count=$((count - 1))
    done
}

# Removes the sandbox folder we are in, $1 (its physical path), and all it
# holds; its storage folder first, so that a failed removal keeps the link
# and can be tried again. A link that leads nowhere any more (its folder
# went, e.g. with a reboot that cleared /tmp) holds nothing to remove.
remove_here() { # DIR
    local state run
    if [ -L ./state ] && [ -e ./state ]; then
        state=$(checked_state "$1") || { say "refusing to remove $1: $state"; return 1; }
        run=$(checked_run "$state") || { say "refusing to remove $1: $run"; return 1; }
        remove_state "$state" "$run" || return 1
    fi
    empty_here "$1" "" && remove_upwards "$1" 1
}

# Removes sandbox folder DIR, once it passed every check; nothing when there
# is none. In a subshell, as it enters DIR.
remove_sandbox() ( # DIR
    [ -e "$1" ] || [ -L "$1" ] || exit 0
    enter_dir "$1" || { say "refusing to remove $1: $refusal"; exit 1; }
    why=$(is_sandbox) || { say "refusing to remove $dir: $why"; exit 1; }
    remove_here "$dir"
)

# Ends the processes of DIR's sandbox, once it passed the same checks.
stop_sandbox() ( # DIR
    [ -e "$1" ] || [ -L "$1" ] || exit 0
    enter_dir "$1" || { say "refusing to stop $1: $refusal"; exit 1; }
    why=$(is_sandbox) || { say "refusing to stop $dir: $why"; exit 1; }
    [ -L ./state ] && [ -e ./state ] || exit 0
    state=$(checked_state "$dir") || { say "refusing to stop $dir: $state"; exit 1; }
    run=$(checked_run "$state") || { say "refusing to stop $dir: $run"; exit 1; }
    end_sandbox_processes "$state" "$run" || true
)

# Whether no process of ours belongs to storage folder $1 or run folder $2.
unused() { # STATE RUN
    local pids
    pids=$(signal_sandbox 0 "$1" "$2") && [ -z "$pids" ]
}

# Storage folders of ours whose build tree went without `make clean` (a clone
# deleted, a build folder removed by hand): their file "tree" names a folder
# whose link "state" no longer leads back to them, and that folder is gone
# for sure (recorded_gone); and run folders of ours whose storage folder's
# link "run" no longer leads back to them, that storage folder gone for sure
# too. Neither while a process of theirs runs. Anything that is not provably
# such a folder of ours is left alone.
remove_orphans() {
    local state tree run
    for state in "${state_template%XXXXXX}"*; do
        our_folder "$state" "$state_template" >/dev/null || continue
        tree=$(tree_of "$state") || continue
        if [ -L "$tree/state" ] && same_file "$tree/state" "$state"; then continue; fi
        recorded_gone "$state/tree" || continue
        run=$(checked_run "$state") || continue
        unused "$state" "$run" || continue
        say "removing $state, the storage folder of $tree, which is gone"
        remove_state "$state" "$run" || true
    done
    for run in "${run_template%XXXXXX}"*; do
        our_folder "$run" "$run_template" >/dev/null || continue
        state=$(line_of "$run/state") || continue
        if [ -L "$state/run" ] && same_file "$state/run" "$run"; then continue; fi
        recorded_gone "$run/state" || continue
        unused "" "$run" || continue
        say "removing $run, the run folder of $state, which is gone"
        remove_state "" "$run" || true
    done
}

if [ $# -eq 2 ] && [ "$1" = --remove ]; then
    status=0
    remove_sandbox "$2" || status=1
    remove_orphans
    exit $status
fi
if [ $# -eq 2 ] && [ "$1" = --stop ]; then
    status=0
    stop_sandbox "$2" || status=1
    remove_orphans
    exit $status
fi
if [ $# -ne 2 ]; then
    echo "usage: $0 DIR HELLO | --remove DIR | --stop DIR" >&2
    exit 2
fi
# The folders that this run makes, and removes again should it fail.
made_folders=0 made_mark=false made_state=false made_run=false
state="" run=""
hello=$2
case $hello in /*) ;; *) hello=$PWD/$hello ;; esac

# The deepest folder on the way to DIR that is there already: DIR's own
# folders are made only below one that passed every check.
existing=$1
while [ ! -e "$existing" ] && [ ! -L "$existing" ]; do
    existing=$(parent_of "$existing")
    made_folders=$((made_folders + 1))
done
if ! why=$(enter_dir "$existing" || { printf '%s\n' "$refusal"; exit 1; }); then
    say "refusing to make a sandbox in $1: $why"
    exit 1
fi
mkdir -p -- "$1"
if ! enter_dir "$1"; then
    say "refusing to make a sandbox in $1: $refusal"
    exit 1
fi
# Should the make fail from here on, what it made goes again: a storage
# folder, a run folder, the build tree's folder and its files.
undo_make() {
    if $made_state; then
        remove_state "$state" "$run" undo && rm -f ./state || return 1
    elif $made_run; then
        remove_state "" "$run" undo && rm -f -- "$state/run" || return 1
    fi
    if $made_mark; then
        empty_here "$dir" "" && remove_upwards "$dir" "$made_folders"
    fi
}
trap 'status=$?; trap - EXIT; [ "$status" -eq 0 ] || undo_make || true; exit "$status"' EXIT
# Only an empty folder becomes a sandbox, so that --remove never takes
# anything else with it.
if [ -n "$(ls -A)" ] && ! why=$(is_sandbox); then
    say "refusing to make a sandbox in $dir: it is not empty and holds no .norva-sandbox"
    exit 1
fi
if [ ! -f ./.norva-sandbox ]; then
    made_mark=true
    echo "a sandbox of sandbox/make-sandbox.sh" >./.norva-sandbox
fi
rm -f ./ready

if ! command -v podman >/dev/null; then
    say "podman is not installed; install podman, runc and uidmap (Debian: apt-get install podman runc uidmap)"
    # The tests that need podman then skip (CTest reads 77 as skipped),
    # unless skips count as failures.
    [ "${NORVA_STRICT_TESTS:-}" = 1 ] && exit 1
    exit 77
fi

# A plain user's podman needs newuidmap, and subordinate ids for images whose
# files belong to other users. The local image's files all belong to root, so
# it works without them.
if [ "$(id -u)" -ne 0 ]; then
    user=$(id -un)
    if ! command -v newuidmap >/dev/null || ! command -v newgidmap >/dev/null; then
        say "newuidmap and newgidmap are missing; podman needs them as a plain user: install uidmap (Debian: apt-get install uidmap)"
        exit 1
    fi
    if ! grep -qE "^($user|$(id -u)):" /etc/subuid 2>/dev/null \
        || ! grep -qE "^($user|$(id -u)):" /etc/subgid 2>/dev/null; then
        say "note: /etc/subuid or /etc/subgid has no range for $user, so podman maps only your own ids; the demo and tests work, other images may not. Root can add them: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 $user"
    fi
fi

remove_orphans

if [ -L ./state ] && [ ! -e ./state ]; then
    rm -f ./state # its folder went, e.g. with a reboot that cleared TMPDIR
fi
if [ -L ./state ]; then
    if ! state=$(checked_state "$dir") || ! run=$(checked_run "$state"); then
        say "refusing to use the sandbox's storage folder: ${run:-$state}; 'make clean' starts afresh"
        exit 1
    fi
    # podman's database keeps the run root it was made with, so a storage
    # folder whose run folder went is made afresh.
    if [ -z "$run" ]; then
        remove_state "$state" "" || exit 1
        rm -f ./state
    fi
fi
if [ ! -L ./state ]; then
    rm -rf ./state
    state=$(new_folder "$state_template" "storage folder") || exit 1
    made_state=true
    # The link first: a folder that names its tree is never taken for an
    # orphan while its tree still points back at it.
    ln -s "$state" ./state
fi
# From here on everything is made inside folders that only we can write, and
# the storage folder is checked to be still the one made or checked above.
state_id=$(stat -c %d:%i -- "$state")
record=$(place_record "$dir" .)
if [ "$(cat "$state/tree" 2>/dev/null || true)" != "$record" ]; then
    printf '%s\n' "$record" | replace_file "$state/tree"
fi
if [ -z "$run" ]; then
    rm -f "$state/run"
    run=$(new_folder "$run_template" "run folder") || exit 1
    $made_state || made_run=true
    # As above, the link first.
    ln -s "$run" "$state/run"
    place_record "$state" "$state" | replace_file "$run/state"
fi
mkdir -p "$state/home/.config/containers" "$state/tmp"
chmod 700 "$state/home"

# The containers' files are run from the storage folder. The check is
# written afresh, never through something already there.
if [ "$(stat -c %d:%i -- "$state")" != "$state_id" ] || [ -L "$state/tmp" ] || [ ! -O "$state/tmp" ]; then
    say "refusing to go on: $state is no longer the storage folder it was"
    exit 1
fi
rm -f "$state/tmp/exec-check"
(set -C && printf '#!/bin/sh\nexit 0\n' >"$state/tmp/exec-check")
chmod 700 "$state/tmp/exec-check"
if ! "$state/tmp/exec-check" 2>/dev/null; then
    say "nothing can be executed in $parent (mounted noexec?), so no container could start from storage there; set TMPDIR to a folder that allows it"
    exit 1
fi
rm -f "$state/tmp/exec-check"

sandbox_env "$state" "$run" | replace_file ./env
use_sandbox_env "$state" "$run"

# vfs needs no kernel overlay support or fuse, so it works as root and as a
# plain user, on a host or inside a container. Root's podman reads graphroot,
# a plain user's rootless_storage_path (podman 3 reads nothing else; podman 5
# warns on every command when both are set, and graphroot wins).
graph_setting=graphroot
[ "$uid" -eq 0 ] || graph_setting=rootless_storage_path
replace_file "$CONTAINERS_STORAGE_CONF" <<CONF
[storage]
driver = "vfs"
$graph_setting = "$state/storage"
runroot = "$run/containers"
CONF

# File locks live in tmp_dir; the default lock table in /dev/shm is shared
# with every other podman of the same user and leaks slots. Without
# conmon_env_vars, podman 3's exit command reads no CONTAINERS_CONF and opens
# that table after all. podman 3.0 does not fall back to cgroupfs where
# systemd does not run the machine, and a plain user's sandbox has no user
# session bus of systemd's, so only root on a systemd machine keeps systemd.
write_containers_conf() { # RUNTIME ULIMITS-LINE
    local conmon_env line
    conmon_env='"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"'
    while IFS= read -r line; do
        conmon_env+=", \"$line\""
    done < <(sandbox_env "$state" "$run")
    replace_file "$CONTAINERS_CONF" <<CONF
[containers]
netns = "none"
$2

[engine]
runtime = "$1"
cgroup_manager = "$cgroup_manager"
conmon_env_vars = [$conmon_env]
lock_type = "file"
tmp_dir = "$state/tmp"
volume_path = "$state/storage/volumes"
image_copy_tmp_dir = "$state/tmp"
events_logger = "file"
events_logfile_path = "$state/tmp/events.log"

[network]
network_config_dir = "$state/networks"
CONF
}

cgroup_manager=cgroupfs
if [ "$(id -u)" -eq 0 ] && [ -d /run/systemd/system ]; then
    cgroup_manager=systemd
fi

# The runtime and limits an earlier run chose, or for now just enough to
# import the image.
if [ -f ./engine ]; then
    { read -r runtime; read -r ulimits || true; } <./engine
    write_containers_conf "$runtime" "$ulimits"
else
    write_containers_conf runc ""
fi

if ! why=$(points_at_sandbox "$state" "$run"); then
    say "refusing to touch any container or image: $why"
    exit 1
fi

if ! podman image exists hello-world 2>/dev/null; then
    rm -rf ./image
    mkdir -p ./image
    cp -- "$hello" ./image/hello
    # Owned by root inside the image, so a plain user without subordinate
    # ids can import it too.
    tar -C ./image --owner=0 --group=0 --numeric-owner -cf ./hello-world.tar hello
    import=(podman import --quiet --change 'CMD ["/hello"]' ./hello-world.tar hello-world)
    # Root's podman keeps its cache of blob digests in /var/lib/containers
    # whatever the configuration says, and an import writes to it; so it sees
    # a /var/lib of the sandbox's own, in a mount namespace of its own, or
    # does not import at all.
    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p "$state/var-lib"
        if ! unshare --mount --propagation private true 2>/dev/null; then
            say "refusing to import the hello-world image: root's podman would write its cache to /var/lib/containers, and no private mount namespace can be had here to keep it in the sandbox (unshare --mount failed)"
            exit 1
        fi
        # shellcheck disable=SC2016 # expanded by that sh
        import=(unshare --mount --propagation private -- sh -c \
            'mount --bind "$0" /var/lib && exec "$@"' "$state/var-lib" "${import[@]}")
    fi
    if ! out=$("${import[@]}" 2>&1); then
        say "podman cannot import the local hello-world image; its answer:"
        printf '%s\n' "$out" >&2
        exit 1
    fi
fi

# Pick a runtime and limits that can start a container here. Seen on some
# machines: crun refuses cgroups in hybrid mode, and root may be unable to
# raise RLIMIT_NOFILE to podman's default, so a lower limit is the fallback.
if [ ! -f ./engine ]; then
    found=false
    for runtime in crun runc; do
        command -v "$runtime" >/dev/null || continue
        for ulimits in "" 'default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]'; do
            write_containers_conf "$runtime" "$ulimits"
            if podman run --rm hello-world >/dev/null 2>./probe.log; then
                found=true
                break 2
            fi
        done
    done
    if ! $found; then
        say "podman cannot run a container here; its last answer:"
        cat ./probe.log >&2
        exit 1
    fi
    printf '%s\n%s\n' "$runtime" "$ulimits" >./engine
fi

podman rm --all --force >/dev/null
touch ./ready
