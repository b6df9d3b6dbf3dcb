#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by make-sandbox.sh: ending a sandbox's processes and removing it,
# its storage and run folders, and those of build trees that are gone. Each
# removal works from inside the folder it checked.

# Processes of ours that belong to the sandbox are podman, conmon or the
# pause process (podman 3 names it "podman pause", later ones use catatonit),
# with the sandbox's run folder as XDG_RUNTIME_DIR or either folder in their
# command line (a pause.pid file could name a pid that has since gone to
# another program); either folder may be "" (none). signal-processes.pl
# finds them in one pass over /proc and signals each through a pidfd it took
# before checking it again, as a process's number may be another's by the
# time a signal sent by number arrives. It prints those it found.
signal_sandbox() { # SIGNAL STATE RUN
    perl -- "${BASH_SOURCE[0]%/*}/signal-processes.pl" "$@"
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
remove_storage() ( # STATE RUN [undo]
    storage=$1 run=$2 podman_works=false
    if [ -n "$storage" ] && [ -n "$run" ] && [ -d "$storage/home" ] && command -v podman >/dev/null; then
        use_sandbox_env "$storage" "$run"
        if why=$(points_at_sandbox "$storage" "$run"); then
            podman_works=true
            podman rm --all --force >/dev/null 2>&1 || true
        elif [ "${3:-}" != undo ]; then
            say "not asking podman to remove anything: $why"
        fi
    fi
    end_sandbox_processes "$storage" "$run" || exit 1
    if $podman_works && [ "$EUID" -ne 0 ]; then
        podman unshare rm -rf -- "$storage/storage" "$run/containers" 2>/dev/null || true
        end_sandbox_processes "$storage" "$run" || exit 1
    fi
    # podman's files first: while the configuration and the run folder are
    # there, a failed removal can be repeated through podman. Then the
    # configuration, before the rest: a podman started with the sandbox's
    # environment from then on finds no file where CONTAINERS_CONF points and
    # refuses to run, where a podman without its settings would take its
    # defaults, the machine's lock table and storage among them.
    remove_in "$storage" storage || exit 1
    remove_in "$run" containers || exit 1
    remove_in "$storage" home/.config/containers/containers.conf || exit 1
    remove_in "$storage" "" || exit 1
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
remove_here() { # DIR STATE-TEMPLATE RUN-TEMPLATE
    local storage run
    if [ -L ./storage ] && [ -e ./storage ]; then
        storage=$(checked_storage "$1" "$2") || { say "refusing to remove $1: $storage"; return 1; }
        run=$(checked_run "$storage" "$3") || { say "refusing to remove $1: $run"; return 1; }
        remove_storage "$storage" "$run" || return 1
    fi
    empty_here "$1" "" && remove_upwards "$1" 1
}

# Removes sandbox folder DIR, once it passed every check; nothing when there
# is none. In a subshell, as it enters DIR.
# shellcheck disable=SC2154 # dir and refusal are what enter_dir answers
remove_sandbox() ( # DIR STATE-TEMPLATE RUN-TEMPLATE
    [ -e "$1" ] || [ -L "$1" ] || exit 0
    enter_dir "$1" || { say "refusing to remove $1: $refusal"; exit 1; }
    why=$(is_sandbox) || { say "refusing to remove $dir: $why"; exit 1; }
    remove_here "$dir" "$2" "$3"
)

# Ends the processes of DIR's sandbox, once it passed the same checks.
# shellcheck disable=SC2154 # dir and refusal are what enter_dir answers
stop_sandbox() ( # DIR STATE-TEMPLATE RUN-TEMPLATE
    [ -e "$1" ] || [ -L "$1" ] || exit 0
    enter_dir "$1" || { say "refusing to stop $1: $refusal"; exit 1; }
    why=$(is_sandbox) || { say "refusing to stop $dir: $why"; exit 1; }
    [ -L ./storage ] && [ -e ./storage ] || exit 0
    storage=$(checked_storage "$dir" "$2") || { say "refusing to stop $dir: $storage"; exit 1; }
    run=$(checked_run "$storage" "$3") || { say "refusing to stop $dir: $run"; exit 1; }
    end_sandbox_processes "$storage" "$run" || true
)

# Whether no process of ours but a pause process belongs to storage folder
# $1 or run folder $2: a plain user's podman leaves its pause process
# running after every command, so that one alone is no use of the sandbox.
unused() { # STATE RUN
    local pids pid comm
    pids=$(signal_sandbox 0 "$1" "$2") || return 1
    for pid in $pids; do
        comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        case $comm in catatonit | "podman pause") ;; *) return 1 ;; esac
    done
}

# Storage folders of ours whose build tree went without `make clean` (a clone
# deleted, a build folder removed by hand): their file "tree" names a folder
# whose link "storage" no longer leads back to them, and that folder is gone
# for sure (recorded_gone); and run folders of ours whose storage folder's
# link "run" no longer leads back to them, that storage folder gone for sure
# too. Neither while a process of theirs runs. Anything that is not provably
# such a folder of ours is left alone.
remove_orphans() { # STATE-TEMPLATE RUN-TEMPLATE
    local storage tree run
    for storage in "${1%XXXXXX}"*; do
        our_folder "$storage" "$1" >/dev/null || continue
        tree=$(tree_of "$storage") || continue
        if [ -L "$tree/storage" ] && same_file "$tree/storage" "$storage"; then continue; fi
        recorded_gone "$storage/tree" || continue
        run=$(checked_run "$storage" "$2") || continue
        unused "$storage" "$run" || continue
        say "removing $storage, the storage folder of $tree, which is gone"
        remove_storage "$storage" "$run" || true
    done
    for run in "${2%XXXXXX}"*; do
        our_folder "$run" "$2" >/dev/null || continue
        storage=$(line_of "$run/storage") || continue
        if [ -L "$storage/run" ] && same_file "$storage/run" "$run"; then continue; fi
        recorded_gone "$run/storage" || continue
        unused "" "$run" || continue
        say "removing $run, the run folder of $storage, which is gone"
        remove_storage "" "$run" || true
    done
}
