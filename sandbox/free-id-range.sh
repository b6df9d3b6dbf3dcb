#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: free-id-range.sh [SUBUID SUBGID]   (default /etc/subuid /etc/subgid)
#        free-id-range.sh --advice USER
#
# Prints FIRST-LAST, the lowest range of 65536 ids from 100000 up that no
# line of SUBUID or SUBGID holds and that is no user's or group's own id:
# one range that can be given to a user as both its subordinate uids and
# gids without sharing a host id with anyone. Two users with overlapping
# ranges can each reach the other's files from their containers. Fails,
# saying why, where a file cannot be read. --advice prints the sentence that
# tells root how to give USER such a range, the command with this machine's
# free range in it, and never a range someone holds.
set -euo pipefail
if [ "${1:-}" = --advice ]; then
    if range=$("$0" 2>/dev/null); then
        echo "Root can add a range that no one holds here: usermod --add-subuids $range --add-subgids $range $2"
    else
        echo "Root can add a range that no line of /etc/subuid or /etc/subgid holds (docs/sandbox.md says how to pick one)."
    fi
    exit 0
fi
subuid=${1:-/etc/subuid}
subgid=${2:-/etc/subgid}
count=65536

# Every id taken, as "FIRST COUNT" lines: the ranges of both files (a file
# that is not there holds none) and each user's and group's own id.
taken() {
    local file
    for file in "$subuid" "$subgid"; do
        [ -e "$file" ] || continue
        if [ ! -r "$file" ]; then
            echo "free-id-range: cannot read $file, so no range is known to be free" >&2
            return 1
        fi
        awk -F: 'NF >= 3 && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ { print $2, $3 }' "$file"
    done
    getent passwd | awk -F: '$3 ~ /^[0-9]+$/ { print $3, 1 }'
    getent group | awk -F: '$3 ~ /^[0-9]+$/ { print $3, 1 }'
}

ids=$(taken)
sort -n -k1,1 <<<"$ids" | awk -v want="$count" '
    BEGIN { first = 100000 }
    NF == 2 && $1 + $2 > first {
        if ($1 >= first + want) exit
        first = $1 + $2
    }
    END {
        if (first + want - 1 > 4294967294) { print "free-id-range: no free range of " want " ids" > "/dev/stderr"; exit 1 }
        print first "-" first + want - 1
    }'
