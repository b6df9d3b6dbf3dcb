#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: .ci/kill_check.sh [--others CGROUP] BUILD   (as root)
#
# Each test that acts on the machine as root, killed once by SIGKILL at a
# random moment, must leave the machine as it was (.ci/machine_snapshot.sh
# says what is compared). The tests: the CTest tests of BUILD labelled
# podman (root's podman in the sandbox), lock_table (a throwaway user and
# its ids), sandbox (the sandbox script's cases), remote (network
# namespaces, a bridge, sshd), scripts (cleanup: mounts and cgroups;
# release_archive: network and pid namespaces), and the scripts
# that `make plain-user-test` (throwaway users, their podman) and `make
# machine-writes-test` (overlays, root's demo and podman tests) run. Each
# starts as CTest starts it (its command, folder and environment, read from
# `ctest --show-only=json-v1`; the script of a make target from the
# source tree, as make runs it), in a cgroup of the check's own, and the
# process killed is the one CTest kills on a timeout: its direct child. The
# fixtures' clean-ups that CTest runs after a test it killed run too. Then,
# once the kernel has ended what it ends (up to 10 s), the test's cgroup
# must be empty and the snapshot the same as before.
#
# The moment is drawn from [0, 9/10 of the test's usual run): CTest's own
# figure (BUILD/Testing/Temporary/CTestCostData.txt) or NORVA_KILL_USUAL
# ("NAME=SECONDS ...", for the make targets). NORVA_KILL_SEED=N draws the
# same moments again from the same figures; NORVA_KILL_AT="NAME=MS ..."
# kills those tests only, each after MS milliseconds, as the end prints.
#
# --others CGROUP (the cgroup's folder) names the cgroup of the runs beside
# this one: CI's, whose processes are not judged.
#
# What a killed test is proven to have left is removed again, so that what
# runs next finds the machine as it was, and named: the processes and
# cgroups in its cgroup; and, made since the snapshot and named as these
# tests name theirs (own_* below), users and groups (userdel -r, which
# refuses a user that still runs a process), network namespaces and links,
# and top-level entries of /tmp, /var/tmp, /dev/shm and /run/user. The
# check fails all the same.
set -uo pipefail
kill_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kill_src=$(cd "$kill_dir/.." && pwd)
# shellcheck source=.ci/cgroup_runs.sh
. "$kill_dir/cgroup_runs.sh"
# shellcheck source=.ci/machine_snapshot.sh
. "$kill_dir/machine_snapshot.sh"

# The CTest tests killed beside those labelled podman, and the make
# targets' scripts, as "TARGET SCRIPT [ARG...]", an ARG BUILD standing for
# the build folder.
kill_ctest_names='^(lock_table|remote|sandbox|cleanup|release_archive)$'
kill_make_targets=('plain-user-test tests/plain_user_test.sh' 'machine-writes-test tests/machine_writes_test.sh BUILD')
# How the killed tests name what they make, for the clean-up only.
own_users='^norva-'
own_netns='^nvr-'
own_links='^nv[bhn]'
own_entries='^/(tmp|var/tmp|dev/shm)/(norva-|nsb|nvr\.)|^/run/user/'

main() {
    local build others=() status=0 name
    if [ "${1:-}" = --others ]; then
        others=("$2")
        shift 2
    fi
    build=$(cd "${1:?usage: kill_check.sh [--others CGROUP] BUILD}" && pwd) || exit 1
    [ "$(id -u)" -eq 0 ] || { echo "kill check: run this as root: the tests it kills act on the machine as root"; exit 1; }
    kill_begin || exit 1
    [ ${#others[@]} -eq 0 ] || others=("${others[0]#"$cgroup_root"}")
    kill_plan "$build" || exit 1
    for name in "${plan[@]}"; do
        kill_one "$name" "${others[@]}" || status=1
    done
    echo "kill check: to repeat these moments: NORVA_KILL_AT='${repeat# }'"
    [ "$status" -eq 0 ] && echo "kill check: every killed test left the machine as it was"
    return "$status"
}

# The check's cgroup (the check itself in its "self", each test in its
# "test"), its work folder, the seed and the check's forebears.
kill_begin() {
    local own pid
    own=$(own_cgroup) || { echo "kill check: no cgroup v2 hierarchy to run the tests in"; return 1; }
    cgroup_root=$(snapshot_cgroup_root)
    came_from=$own
    if ! base=$(mktemp -d "$own/norva-kill-check-XXXXXX") || ! mkdir "$base/self" ||
        ! echo "$$" >"$base/self/cgroup.procs"; then
        echo "kill check: cannot make a cgroup in $own"
        return 1
    fi
    work=$(mktemp -d /tmp/norva-kill-check-XXXXXX) || return 1
    trap kill_end EXIT
    trap 'exit 143' TERM INT HUP
    seed=${NORVA_KILL_SEED:-$((SRANDOM % 1000000))}
    RANDOM=$seed
    echo "kill check: seed $seed (NORVA_KILL_SEED=$seed draws the same moments from the same usual runs)"
    forebears=""
    pid=$PPID
    while [ "$pid" -gt 1 ]; do
        forebears+=" $pid"
        pid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$pid/stat" 2>/dev/null) || break
    done
    repeat=""
}

kill_end() {
    local status=$?
    trap '' TERM INT HUP
    [ -d "$base/test" ] && end_run "$base/test"
    echo "$$" >"$came_from/cgroup.procs"
    rmdir "$base/self" "$base" || echo "kill check: $base stays"
    rm -rf "$work"
    exit "$status"
}

# The tests in the order they are killed, plan; for each its folder,
# environment and command (each a list quoted for eval), its fixtures'
# clean-ups, and its usual run in milliseconds. The fixtures' set-ups go
# last, each run again to its end after its kill, so that the tests killed
# before them find the sandbox as make test left it.
kill_plan() { # BUILD
    local record fields name target script usual arg
    local -a args
    declare -gA dir_of=() env_of=() command_of=() cleanups_of=() setup=() usual_of=()
    plan=()
    local -a setups=()
    while IFS= read -r -d '' record; do
        eval "fields=($record)"
        name=${fields[0]}
        dir_of[$name]=${fields[1]}
        env_of[$name]=${fields[2]}
        cleanups_of[$name]=${fields[3]}
        command_of[$name]=${fields[5]}
        case ${fields[4]} in
            setup) setups+=("$name"); setup[$name]=1 ;;
            killed) plan+=("$name") ;;
        esac
    done < <(cd "$1" && ctest --show-only=json-v1 | python3 "$kill_dir/ctest_tests.py" "$kill_ctest_names")
    plan+=("${setups[@]}")
    for target in "${kill_make_targets[@]}"; do
        read -r name script arg <<<"$target"
        read -ra args <<<"${arg:-}"
        plan+=("$name")
        dir_of[$name]=$(printf '%q' "$kill_src")
        env_of[$name]=""
        cleanups_of[$name]=""
        command_of[$name]=$(printf '%q' "$kill_src/$script")
        for arg in "${args[@]}"; do
            [ "$arg" != BUILD ] || arg=$1
            command_of[$name]+=" $(printf '%q' "$arg")"
        done
    done
    [ ${#plan[@]} -gt 0 ] || { echo "kill check: no test to kill in $1"; return 1; }
    while read -r name usual; do
        usual_of[$name]=$usual
    done < <(awk '/^---/ { exit } NF == 3 { printf "%s %d\n", $1, $3 * 1000 }' \
        "$1/Testing/Temporary/CTestCostData.txt" 2>/dev/null)
    for target in ${NORVA_KILL_USUAL:-}; do
        usual_of[${target%%=*}]=$((${target#*=} * 1000))
    done
    if [ -n "${NORVA_KILL_AT:-}" ]; then
        declare -gA moment_of=()
        for target in $NORVA_KILL_AT; do
            moment_of[${target%%=*}]=${target#*=}
        done
        for name in "${!moment_of[@]}"; do
            [ -n "${command_of[$name]+set}" ] || { echo "kill check: NORVA_KILL_AT names $name, no test here"; return 1; }
        done
        local kept=()
        for name in "${plan[@]}"; do
            [ -z "${moment_of[$name]+set}" ] || kept+=("$name")
        done
        plan=("${kept[@]}")
    fi
}

# The moment to kill NAME at, in milliseconds.
kill_moment() { # NAME
    local usual=${usual_of[$1]:-10000}
    if [ -n "${NORVA_KILL_AT:-}" ]; then
        echo "${moment_of[$1]}"
    else
        echo $(((RANDOM * 32768 + RANDOM) % (usual * 9 / 10 + 1)))
    fi
}

# Starts test NAME in cgroup CGROUP, in the background, its output to LOG.
kill_start() { # NAME CGROUP LOG
    local -a folder environment command
    eval "folder=(${dir_of[$1]}) environment=(${env_of[$1]}) command=(${command_of[$1]})"
    (
        echo "$BASHPID" >"$2/cgroup.procs" || exit 1
        cd "${folder[0]}" || exit 1
        exec env "${environment[@]}" "${command[@]}"
    ) </dev/null >>"$3" 2>&1 &
}

# One test: snapshot, start, kill, clean-ups, the wait, and the verdict.
kill_one() { # NAME [OTHERS-CGROUP]
    local name=$1 test=$base/test moment began pid sleeper who cleanup cgroup left=0 took
    local not_judged=("${base#"$cgroup_root"}/self" "${@:2}")
    local before=$work/before after=$work/after log=$work/log
    rm -rf "$before" "$after"
    : >"$log"
    snapshot_take "$before" "${test#"$cgroup_root"}" "${not_judged[@]}" || { echo "kill check: $name: no snapshot"; return 1; }
    moment=$(kill_moment "$name")
    repeat+=" $name=$moment"
    mkdir "$test" || return 1
    began=${EPOCHREALTIME/./}
    kill_start "$name" "$test" "$log"
    pid=$!
    sleep "$((moment / 1000)).$(printf '%03d' $((moment % 1000)))" &
    sleeper=$!
    wait -n -p who "$pid" "$sleeper"
    took=$(((${EPOCHREALTIME/./} - began) / 1000))
    if [ "$who" = "$sleeper" ]; then
        # Not yet reaped: the number is still this test's. The shell's own
        # word on the killed job is no part of the check's.
        kill -KILL "$pid"
        wait "$pid" 2>/dev/null
        echo "kill check: $name: killed after $took ms (its usual run ${usual_of[$name]:-unknown} ms)"
    else
        wait "$pid"
        kill "$sleeper"
        wait "$sleeper" 2>/dev/null
        echo "kill check: $name: ended by itself after $took ms, before its moment $moment ms"
    fi
    for cleanup in ${cleanups_of[$name]:-}; do
        kill_start "$cleanup" "$test" "$log"
        wait "$!"
    done
    if ! cgroup_says "$test" 'populated 0'; then
        left=1
        for pid in $(cgroup_processes "$test"); do
            echo "    left running in its cgroup: $(snapshot_describe "$pid" "$(awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$pid/stat" 2>/dev/null)")"
        done
    fi
    while read -r cgroup; do
        left=1
        echo "    left a cgroup: ${cgroup#"$test"}"
    done < <(find "$test" -mindepth 1 -type d 2>/dev/null)
    end_run "$test" >/dev/null || echo "    its cgroup $test stays"
    kill_compare "$before" "$after" "${not_judged[@]}" || left=1
    if [ "$left" -ne 0 ]; then
        echo "    FAIL: $name left the machine changed; its log's end:"
        tail -n 20 "$log" | sed 's/^/    | /'
        kill_clean_up "$before" "$after" "${not_judged[@]}"
    fi
    if [ -n "${setup[$name]+set}" ]; then
        # The set-up once more, to its end, for the steps after the check.
        mkdir "$test" && kill_start "$name" "$test" "$log" && wait "$!"
        end_run "$test" >/dev/null
    fi
    return "$left"
}

# The snapshot again into AFTER, compared with BEFORE: taken again for up
# to 5 s while they differ, for what the kernel tears down in its own time
# (a network namespace's links).
kill_compare() { # BEFORE AFTER NOT-JUDGED...
    local differences deadline=$((${EPOCHREALTIME/./} + 5000000))
    while :; do
        rm -rf "$2"
        snapshot_take "$2" "/nonexistent" "${@:3}" || { echo "    no snapshot after"; return 1; }
        differences=$(snapshot_compare "$1" "$2" "$forebears") && return 0
        [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || break
        sleep 0.5
    done
    printf '%s\n' "$differences" | sed 's/^/    /'
    return 1
}

# Removes what the snapshots prove the killed test made (see the header),
# naming each, and then names what stays.
kill_clean_up() { # BEFORE AFTER NOT-JUDGED...
    local kind line name
    while IFS= read -r line; do
        kind=${line%%: *}
        line=${line#*: }
        name=${line%%:*}
        case $kind in
            /etc/passwd)
                { [[ $name =~ $own_users ]] && id -u "$name" >/dev/null 2>&1; } || continue
                kill_say "the user $name and its home" userdel -r "$name"
                ;;
            /etc/group)
                { [[ $name =~ $own_users ]] && getent group "$name" >/dev/null; } || continue
                kill_say "the group $name" groupdel "$name"
                ;;
            netns)
                [[ $line =~ $own_netns ]] || continue
                kill_say "the network namespace $line" ip netns delete "$line"
                ;;
            link)
                name=${line#*: }
                name=${name%%[:@]*}
                [[ $name =~ $own_links ]] || continue
                kill_say "the link $name" ip link delete "$name"
                ;;
            entry)
                { [[ $line =~ $own_entries ]] && [ -e "$line" ]; } || continue
                kill_say "$line" rm -rf --one-file-system -- "$line"
                ;;
        esac
    # Users first: userdel takes a user's own group and ids with it.
    done < <(LC_ALL=C comm -13 "$1/facts" "$2/facts" | grep '^/etc/passwd:'
        LC_ALL=C comm -13 "$1/facts" "$2/facts" | grep -v '^/etc/passwd:')
    rm -rf "$2"
    if ! snapshot_take "$2" /nonexistent "${@:3}"; then
        echo "    no snapshot after the clean-up"
    elif ! snapshot_compare "$1" "$2" "$forebears" >"$work/stays"; then
        sed 's/^/    stays: /' "$work/stays"
    fi
}

kill_say() { # WHAT COMMAND...
    if "${@:2}" >/dev/null 2>&1; then
        echo "    removed: $1"
    else
        echo "    could not remove $1 ($*)"
    fi
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
