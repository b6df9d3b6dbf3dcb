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
what=${1:-}
file=${2:-}

enabled() {
    find /etc/systemd/system -type l -printf '%P\n' 2>/dev/null | LC_ALL=C sort
}

case $what in
    save)
        enabled >"$file"
        exit
        ;;
    compare) ;;
    *)
        echo "usage: $0 save FILE | compare FILE" >&2
        exit 2
        ;;
esac

# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init services
test_setup "read the units enabled before, from $file" test -r "$file"
now=$(enabled)

# The units that comm's option leaves: -13 those enabled only now, -23
# those enabled only before.
units_only_in() { # COMM-OPTION
    check_equal "" "$(comm "$1" "$file" - <<<"$now")"
}
# case | comm's option for the units that differ
test_case 'no unit enabled that was not' units_only_in -13
test_case 'no unit disabled that was enabled' units_only_in -23
test_case 'ssh.service is enabled only if it was before' '
    if systemctl is-enabled --quiet ssh.service 2>/dev/null; then
        check_match "wants/ssh\.service$" "$(cat "$file")"
    fi
'

test_done
