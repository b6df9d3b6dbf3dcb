#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: scripts
# Usage: release_archive_test.sh
#
# The release test's (tests/release_test.sh) reading of the Debian archive,
# sourced for its functions alone, against an archive of this test's own:
# python3's web server on loopback, in network and pid namespaces the file
# makes for itself (in a user namespace of its own too, for a plain user),
# where the server ends with the file, as the namespace's first process; and
# in a mount namespace of its own with an empty /tmp, where its folder lives
# and goes with it, also when the file is killed. A
# suite goes into the root's sources with its InRelease, or with its Release
# where it has no InRelease, and is left out, named, where the archive
# serves neither; an archive that cannot be reached is a failure, never
# taken for a suite's absence. A Release file's Valid-Until is reported
# only once it has passed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# The file's test folder is made only in the namespaces, or where the file
# skips: exec would leave one made before it behind.
if [ "${1:-}" != --loopback ]; then
    userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
    namespaces=("${userns[@]}" --mount --propagation private --net --pid --fork --kill-child)
    if ! unshare "${namespaces[@]}" -- true 2>/dev/null; then
        test_init release_archive
        test_require unshare util-linux
        test_skip_all "no mount, network and pid namespaces of this file's own here (unshare ${namespaces[*]})"
    fi
    exec unshare "${namespaces[@]}" -- bash "$0" --loopback
fi
# shellcheck source=tests/release_test.sh
. "$here/release_test.sh"
set +e
# What the file reads from its tree is read by now (bash reads the file
# itself through the descriptor it holds): a tree below /tmp, as dist-test
# unpacks one, is hidden from here on. TMPDIR too is this /tmp, whatever the
# caller's was.
mount -t tmpfs -o mode=1777 norva-test /tmp || { echo "release_archive: no empty /tmp of the file's own"; exit 1; }
# A working folder below /tmp is hidden now too, and a python3 that enters
# it first (a pyenv shim) would fail.
cd /tmp || exit 1
export TMPDIR=/tmp
test_init release_archive
test_require python3 python3
test_require wget wget
test_require ip iproute2

ip link set lo up || test_fatal "loopback of the file's network namespace would not come up"
# The archive: suite "signed" with its InRelease, "plain" with its Release
# alone, and "absent" with neither.
archive=$test_tmp/archive
mkdir -p "$archive/dists/signed" "$archive/dists/plain" "$archive/dists/absent"
printf '%s\n' 'Suite: signed' >"$archive/dists/signed/InRelease"
printf '%s\n' 'Suite: plain' >"$archive/dists/plain/Release"
uri=http://127.0.0.1:8080/
python3 -m http.server --bind 127.0.0.1 --directory "$archive" 8080 >"$test_tmp/server.log" 2>&1 &
wait_for 20 "the archive on loopback" wget -q --spider "${uri}dists/signed/InRelease" ||
    test_fatal "the archive on loopback did not start: $(cat "$test_tmp/server.log")"

test_case "the suites the archive serves, with InRelease or Release, are kept with their files; the others are named" '
    files=$test_tmp/served
    mkdir "$files"
    sources=$(printf "%s\n" "$uri signed main" "$uri absent main contrib" "$uri plain main")
    served=$(served_sources "$sources" "$files" 2>"$test_tmp/left-out")
    check_equal "1 $uri signed main
3 $uri plain main" "$served"
    check_equal "Suite: signed" "$(cat "$files/1")"
    check_equal "Suite: plain" "$(cat "$files/3")"
    check_missing "$files/2"
    said="left out: absent of $uri, as the archive serves no InRelease or Release for it"
    check_equal "$said" "$(cat "$test_tmp/left-out")"
'
test_case "an archive that cannot be reached fails the suites, naming the file, and is not taken for their absence" '
    status=0
    # Nothing listens on port 9 of this loopback.
    served_sources "http://127.0.0.1:9 signed main" "$test_tmp" >"$test_tmp/kept" 2>"$test_tmp/said" || status=$?
    check_equal 1 "$status"
    check_equal "" "$(cat "$test_tmp/kept")"
    check_match "^cannot fetch http://127.0.0.1:9/dists/signed/InRelease: wget" "$(cat "$test_tmp/said")"
    check_missing "$test_tmp/1"
'

# A Release file's Valid-Until, against a now of 1 June 2026 at noon UTC:
# expected is what expired_valid_until prints.
now=$(date -d "2026-06-01 12:00:00 UTC" +%s)
valid_until_is() { # FIELD EXPECTED
    printf '%s\n' "Origin: Debian" "Suite: testing" ${1:+"$1"} "Components: main" >"$test_tmp/Release"
    check_equal "$2" "$(expired_valid_until "$test_tmp/Release" "$now")"
}
while IFS='|' read -r what field expected; do
    test_case "Valid-Until $what" valid_until_is "$field" "$expected"
done <<'EOF'
passed is reported|Valid-Until: Sat, 30 May 2026 08:08:01 UTC|Sat, 30 May 2026 08:08:01 UTC
passed by a second is reported|Valid-Until: Mon, 01 Jun 2026 11:59:59 UTC|Mon, 01 Jun 2026 11:59:59 UTC
still to come is not|Valid-Until: Sat, 06 Jun 2026 08:08:01 UTC|
absent is not|
EOF
test_case "a Valid-Until that is no date fails, naming it" '
    printf "%s\n" "Suite: testing" "Valid-Until: soon" >"$test_tmp/Release"
    check_fails expired_valid_until "$test_tmp/Release" "$now"
    check_match "Valid-Until not a date: soon" "$(expired_valid_until "$test_tmp/Release" "$now")"
'
test_done
