#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: services_test.sh save FILE | compare FILE
#
# save: writes down which systemd units are enabled for the next boot (the
# links below /etc/systemd/system). compare: checks that exactly the same
# are enabled now, so that a run between the two (`make test`, which may
# install packages such as openssh-server) left no service enabled that was
# not, and disabled none. Without systemd there is nothing to compare.
set -u
what=$1
file=$2

enabled() {
    find /etc/systemd/system -type l -printf '%P\n' 2>/dev/null | LC_ALL=C sort
}

case $what in
    save) enabled >"$file" ;;
    compare)
        . "$(dirname "$0")/checks.sh"
        now=$(enabled)
        expect_equal "no unit enabled that was not" "" "$(comm -13 "$file" - <<<"$now")"
        expect_equal "no unit disabled that was enabled" "" "$(comm -23 "$file" - <<<"$now")"
        if systemctl is-enabled --quiet ssh.service 2>/dev/null; then
            check "ssh.service is enabled only if it was before" grep -q 'wants/ssh\.service$' "$file"
        fi
        finish services
        ;;
    *) echo "usage: $0 save FILE | compare FILE" >&2; exit 2 ;;
esac
