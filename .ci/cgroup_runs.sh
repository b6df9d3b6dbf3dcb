# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# CI's runs, each in a cgroup v2 cgroup of its own below one of CI's, and
# ended through it: whatever the run started, also what left its process
# tree, and nothing else. Never by a process's number, which may be
# another's by the time it is used: bash reaps a run as soon as it ends.
# Sourced by .ci/run and by tests/cleanup_test.sh; it defines functions
# only. start and end_runs keep the runs in the caller's arrays running,
# name_of and started_at (by process number) and write to the caller's
# $logs folder.

# The cgroup v2 hierarchy's mount point (mountinfo writes a space, tab,
# newline and backslash in it as \040, \011, \012 and \134, the backslash
# undone last as every backslash there begins one of these), and this
# process's own cgroup in it, the path of the line "0::PATH".
own_cgroup() {
    local line point path
    path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    [ -n "$path" ] || return 1
    while read -r line; do
        [[ $line == *" - cgroup2 "* ]] || continue
        read -r _ _ _ _ point _ <<<"$line"
        point=${point//\\040/ }
        point=${point//\\011/$'\t'}
        point=${point//\\012/$'\n'}
        point=${point//\\134/\\}
        [ -f "$point${path%/}/cgroup.procs" ] || continue
        printf '%s\n' "$point${path%/}"
        return 0
    done </proc/self/mountinfo
    return 1
}
# A cgroup of this script's own, for its runs: ci_cgroup.
make_ci_cgroup() {
    local own
    if own=$(own_cgroup) && ci_cgroup=$(mktemp -d "$own/norva-ci-XXXXXX") && [ -f "$ci_cgroup/cgroup.kill" ]; then
        return 0
    fi
    echo "ci: no cgroup v2 cgroup with cgroup.kill (Linux 5.14 or later) to run in: the runs are ended only through one" >&2
    [ -z "${ci_cgroup:-}" ] || rmdir "$ci_cgroup"
    ci_cgroup=
    return 1
}

# Polls CGROUP's cgroup.events, for up to 10 s, for the line WANTED.
cgroup_says() { # CGROUP WANTED
    for _ in $(seq 100); do
        grep -qx "$2" "$1/cgroup.events" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The processes in CGROUP and the cgroups below it.
cgroup_processes() { # CGROUP
    find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null
}
# Sends TERM to every process of the run whose cgroup is CGROUP, so that
# the run's own clean-ups run. Frozen meanwhile, none of them ends and
# leaves its number to another between the listing and the signal.
term_run() { # CGROUP
    local pid status=0
    echo 1 >"$1/cgroup.freeze" || return 1
    if cgroup_says "$1" 'frozen 1'; then
        for pid in $(cgroup_processes "$1"); do kill -TERM "$pid" 2>/dev/null; done
    else
        echo "ci: $1 did not freeze: its run is not sent TERM"
        status=1
    fi
    echo 0 >"$1/cgroup.freeze" || status=1
    return "$status"
}
# Ends whatever is still running in CGROUP, naming it (frozen, as above),
# and removes the cgroup once the kernel says it is empty.
end_run() { # CGROUP
    local pid
    [ -d "$1" ] || return 0
    if echo 1 >"$1/cgroup.freeze" && cgroup_says "$1" 'frozen 1'; then
        for pid in $(cgroup_processes "$1"); do
            echo "ci: ended, left by its run: process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        done
    fi
    for _ in $(seq 100); do
        echo 1 >"$1/cgroup.kill"
        grep -qx 'populated 0' "$1/cgroup.events" && break
        sleep 0.1
    done
    find "$1" -depth -type d -exec rmdir {} + 2>/dev/null
    [ ! -d "$1" ] || { echo "ci: $1 stays: processes in it did not end"; return 1; }
}

# start NAME COMMAND...: the run NAME, in the background, in its cgroup and
# a session of its own. It moves itself into the cgroup before it execs, so
# that all it starts is born inside; once the ending has begun
# ($logs/.ending, apart from the runs' logs), it goes without running
# COMMAND.
# shellcheck disable=SC2154,SC2034 # logs is the caller's; so are the arrays, read there
start() { # NAME COMMAND...
    local name=$1 cgroup=$ci_cgroup/$1
    shift
    mkdir "$cgroup"
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs" || exit 1
        [ ! -e "$logs/.ending" ] || exit 143
        exec setsid "$@"
    ) >"$logs/$name" 2>&1 </dev/null &
    running[$!]=1
    name_of[$!]=$name
    started_at[$!]=$SECONDS
    echo "ci: started $name"
}
# Ends the runs still going: each is sent TERM, with everything it started
# (each has its own clean-up on SIGTERM), and waited for; then whatever is
# left in its cgroup is killed, and the cgroups go.
end_runs() {
    local pid dir
    : >"$logs/.ending"
    for pid in "${!running[@]}"; do term_run "$ci_cgroup/${name_of[$pid]}"; done
    for pid in "${!running[@]}"; do
        wait "$pid" 2>/dev/null
        echo "---------------- ${name_of[$pid]}, ended unfinished, log:"
        cat "$logs/${name_of[$pid]}"
    done
    running=()
    for dir in "$ci_cgroup"/*/; do
        [ -d "$dir" ] && end_run "${dir%/}"
    done
    rmdir "$ci_cgroup" || echo "ci: $ci_cgroup stays"
}
