# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What a test that acts on the machine as root could leave behind, taken
# before and after it, and the two compared: users, groups and subordinate
# ids, mounts, network links and addresses, named network namespaces, the
# entries of /tmp, /var/tmp, /dev/shm and /run/user, and the processes and
# namespaces outside the cgroups that are not judged. Sourced by
# .ci/kill_check.sh and tests/kill_check_test.sh; it defines functions only.
#
# What runs beside the check is no part of the answer: the processes in the
# cgroups named NOT-JUDGED (CI's other runs, the check's own), the release
# roots' folders in /var/tmp and the release tests' own in /tmp
# (tests/release_test.sh makes them there, and debootstrap its mounts below
# the first), and any process whose line of
# parents leads to one that was running before the snapshot, for the test
# could not have started it: what the test leaves outside its cgroup has
# lost its parents, and belongs to the first process (or to one of the
# check's own forebears, where one adopts orphans), or leads to a process
# of the test's cgroup.

# The places whose top-level entries count; /run/user one level deeper, as
# each user's runtime folder is made and removed with the user's session.
snapshot_places=(/tmp /var/tmp /dev/shm)
# The release tests' folders, as an extended regular expression.
snapshot_others='^/(var/tmp/norva-release-|tmp/norva-test-release_test-)'

# The cgroup v2 hierarchy's mount point (mountinfo's escapes undone, as in
# .ci/cgroup_runs.sh).
snapshot_cgroup_root() {
    awk '$0 ~ / - cgroup2 / { print $5; exit }' /proc/self/mountinfo |
        sed -e 's/\\040/ /g' -e 's/\\011/\t/g' -e 's/\\012/\n/g' -e 's/\\134/\\/g'
}

# COMMAND in the first process's network namespace; in this process's own
# where that one cannot be entered (a first process that may not be
# traced, as in some virtual machines: there the check runs in the
# machine's own namespaces).
snapshot_in_first_netns() { # COMMAND...
    if nsenter -t 1 -n true 2>/dev/null; then
        nsenter -t 1 -n "$@"
    else
        "$@"
    fi
}

# The facts that have no owner to tell, one a line, each starting with its
# kind, sorted: compared line by line. A line of /etc/shadow or gshadow is
# kept as its name and a checksum, so that no password hash reaches a log.
snapshot_facts() {
    local file line
    for file in /etc/passwd /etc/group /etc/subuid /etc/subgid; do
        [ -f "$file" ] && sed "s|^|$file: |" "$file"
    done
    for file in /etc/shadow /etc/gshadow; do
        [ -f "$file" ] || continue
        while IFS= read -r line; do
            printf '%s: %s (checksum %s)\n' "$file" "${line%%:*}" "$(printf '%s' "$line" | cksum | cut -d' ' -f1)"
        done <"$file"
    done
    # Without the mount's and its parent's numbers, which a mount made
    # again changes though it is the same.
    cut -d' ' -f3- /proc/1/mountinfo | awk -v others="$snapshot_others" \
        '$3 !~ others { print "mount: " $0 }'
    snapshot_in_first_netns ip -o link show | sed 's/^/link: /'
    # An address's lifetimes count down, and a new one is tentative until
    # the kernel has found it unique.
    snapshot_in_first_netns ip -o addr show |
        sed -E -e 's/ +(valid|preferred)_lft [^ ]+//g' -e 's/ tentative / /' -e 's/^/address: /'
    [ -d /run/netns ] && find /run/netns -mindepth 1 -maxdepth 1 -printf 'netns: %f\n'
    { find "${snapshot_places[@]}" -xdev -mindepth 1 -maxdepth 1 -printf 'entry: %p\n' 2>/dev/null || :; } |
        grep -Ev "^entry: ${snapshot_others#^}"
    [ ! -d /run/user ] || find /run/user -xdev -mindepth 1 -maxdepth 2 -printf 'entry: %p\n' 2>/dev/null
    return 0
}

# The processes, one a line: number, start time, parent, uid, and whether
# it is the test's (test), not judged (other) or judged (out); kernel
# threads left out. The start time tells a process from a later one that
# got its number.
snapshot_processes() { # TEST-CGROUP NOT-JUDGED...
    local test=$1
    shift
    {
        printf 'cgroups %s\n' "$test" "$@"
        # A process that ends meanwhile is no error.
        grep -H '^0::' /proc/[0-9]*/cgroup 2>/dev/null || :
        cat /proc/[0-9]*/stat 2>/dev/null || :
        # The owner of /proc/PID is the process's effective uid.
        stat -c 'uid %n %u' /proc/[0-9]* 2>/dev/null || :
    } | awk '
        function under(path, top) { return path == top || index(path, top "/") == 1 }
        $1 == "cgroups" { if (!test) test = $2; else others[$2] = 1; next }
        $1 == "uid" { sub("^/proc/", "", $2); uid[$2] = $3; next }
        /^\/proc\/[0-9]+\/cgroup:0::/ {
            pid = $0; sub("^/proc/", "", pid); sub("/.*", "", pid)
            path = $0; sub("^[^:]*:0::", "", path); cgroup[pid] = path; next
        }
        {
            # After the command name, which may hold spaces and parentheses.
            rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
            ppid[$1] = f[2]; start[$1] = f[20]; pids[$1] = 1
        }
        END {
            for (pid in pids) {
                if (pid == 2 || ppid[pid] == 2) continue
                kind = "out"
                if (under(cgroup[pid], test)) kind = "test"
                else for (o in others) if (under(cgroup[pid], o)) kind = "other"
                print pid, start[pid], ppid[pid], uid[pid], kind
            }
        }' | sort -n
}

# The namespaces of each process, as "NUMBER TYPE:[INODE]".
snapshot_namespaces() {
    { find /proc/[0-9]*/ns -mindepth 1 -maxdepth 1 -type l -printf '%h %l\n' 2>/dev/null || :; } |
        sed -E 's|^/proc/([0-9]+)/ns |\1 |'
}

# A snapshot into folder DIR: facts, processes and namespaces.
snapshot_take() { # DIR TEST-CGROUP NOT-JUDGED...
    local dir=$1
    shift
    mkdir -p "$dir" &&
        snapshot_facts | LC_ALL=C sort >"$dir/facts" &&
        snapshot_processes "$@" >"$dir/processes" &&
        snapshot_namespaces >"$dir/namespaces"
}

# The processes of AFTER that are new since BEFORE and judged (see the
# header), as "NUMBER START"; FOREBEARS are the check's own forebears.
snapshot_new_processes() { # BEFORE AFTER FOREBEARS
    awk -v forebears="$3" '
        BEGIN { n = split(forebears, f, " "); for (i = 1; i <= n; i++) adopter[f[i]] = 1; adopter[1] = 1 }
        FNR == NR { old[$1 " " $2] = 1; next }
        { parent[$1] = $3; kind[$1] = $5; key[$1] = $1 " " $2 }
        END {
            for (pid in key) {
                if (kind[pid] != "out" || key[pid] in old) continue
                judged = 0
                for (p = parent[pid]; ; p = parent[p]) {
                    if (p in adopter || kind[p] == "test" || !(p in key)) { judged = 1; break }
                    if (kind[p] == "other" || key[p] in old) break
                }
                if (judged) print key[pid]
            }
        }' "$1/processes" "$2/processes" | sort -n
}

# What a process is, in one line: its uid, cgroup and command line, read
# now (it may have ended: then said so).
snapshot_describe() { # NUMBER START
    local stat cmd cgroup
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo "process $1: ended since"; return; }
    stat=${stat##*) }
    read -ra stat <<<"$stat"
    [ "${stat[19]}" = "$2" ] || { echo "process $1: ended since"; return; }
    cmd=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)
    cgroup=$(sed -n 's/^0:://p' "/proc/$1/cgroup" 2>/dev/null)
    echo "process $1 (uid $(stat -c %u "/proc/$1" 2>/dev/null), cgroup $cgroup): ${cmd% }"
}

# Names every difference between the snapshots in folders BEFORE and AFTER,
# one a line, and fails if there is any: facts new or gone, processes new
# and judged, and the namespaces they hold that no process held before.
snapshot_compare() { # BEFORE AFTER FOREBEARS
    local status=0 line pid start
    while IFS= read -r line; do
        echo "new: $line"
        status=1
    done < <(LC_ALL=C comm -13 "$1/facts" "$2/facts")
    while IFS= read -r line; do
        echo "gone: $line"
        status=1
    done < <(LC_ALL=C comm -23 "$1/facts" "$2/facts")
    while read -r pid start; do
        echo "new: $(snapshot_describe "$pid" "$start")"
        status=1
        while read -r line; do
            echo "new: namespace $line, held by process $pid"
        done < <(awk -v pid="$pid" 'FNR == NR { old[$2] = 1; next } $1 == pid && !($2 in old) { print $2 }' \
            "$1/namespaces" "$2/namespaces")
    done < <(snapshot_new_processes "$1" "$2" "$3")
    return "$status"
}
