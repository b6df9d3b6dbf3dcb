#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: reproducible_test.sh
#
# Builds the .deb, the RPM and the source tarball in two copies of the
# project (fresh clones of the last commit, or copies of an unpacked
# tarball) at paths of different lengths, a few seconds apart, one under
# umask 077 and the other under 002, and checks that each pair is the same
# byte for byte: once with SOURCE_DATE_EPOCH unset, when the date is the
# last commit's (or the changelog's), and once with it set, when the
# packages must carry that date. Without rpmbuild the RPM's cases skip.
# The RPMs are built without their %check, which changes none of their
# bytes; the RPM of make rpm runs it.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
test_init reproducible
top=$(cd "$here/.." && pwd -P)

# The builds' compilers, cpack and rpmbuild keep files in TMPDIR.
export TMPDIR=$test_tmp/tmp
mkdir "$TMPDIR"
# The RPM's tests run a copy of the tool in TMPDIR as another user.
chmod 755 "$test_tmp" "$TMPDIR"

rpm=true
command -v rpmbuild >/dev/null || rpm=false
needs_rpm() {
    $rpm || test_skip "the RPM is left out: rpmbuild is missing (Debian: apt-get install rpm)"
}
version=$(sed -n 's/^project(norva VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

copy() { # DIR
    if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
        git clone -q "$top" "$1"
    else
        mkdir "$1" && (cd "$top" && find . -path './build*' -prune -o -name '*.tar.gz' -o -print0 |
            cpio -0 -pdm --quiet "$1")
    fi
}

copy_both() { # DIR-A DIR-B
    copy "$1" && copy "$2"
}

# The artefacts and logs go beside DIR, not into it: in an unpacked tarball
# the tarball packs every file of the tree, and the logs differ.
build_all() { # DIR UMASK: the three artefacts into DIR.out
    (
        umask "$2"
        cd "$1" || exit 1
        mkdir "$1.out" "$1.logs"
        packaging/build-package.sh DEB build-package >"$1.logs/deb" 2>&1 && cp build-package/norva_*.deb "$1.out/" &&
            if $rpm; then
                packaging/build-package.sh RPM build-rpm --no-check >"$1.logs/rpm" 2>&1 && cp build-rpm/norva-*.rpm "$1.out/"
            fi &&
            packaging/dist.sh "norva-$version" "$1.out" >"$1.logs/dist" 2>&1
    )
}
# Side by side, the second some seconds after the first; their statuses
# go to first_status and second_status.
build_both() { # DIR-A DIR-B
    local first
    build_all "$1" 077 &
    first=$!
    sleep 3
    second_status=0
    build_all "$2" 002 || second_status=$?
    first_status=0
    wait "$first" || first_status=$?
}
# A build's status was 0; if not, the ends of its logs say why.
check_built() { # STATUS DIR
    [ "$1" -eq 0 ] && return 0
    echo "the build in $2 ended with status $1:" >&2
    tail -n 20 "$2".logs/* >&2
    return 1
}
same_in_both() { # PATTERN DIR-A DIR-B
    local pattern=$1 first second
    [ "$pattern" != "norva-*.rpm" ] || needs_rpm
    # shellcheck disable=SC2206 # the pattern is meant to match
    first=("$2.out"/$pattern) second=("$3.out"/$pattern)
    check_exists "${first[0]}"
    check_exists "${second[0]}"
    check_same_bytes "${first[0]}" "${second[0]}"
}

for epoch in "" 1790000000; do
    what="SOURCE_DATE_EPOCH ${epoch:-unset}"
    a=$test_tmp/a${epoch:+-set}
    b=$test_tmp/a-much-longer-folder-name${epoch:+-set}
    test_setup "$what: two copies of the project" copy_both "$a" "$b"
    if [ -n "$epoch" ]; then export SOURCE_DATE_EPOCH=$epoch; else unset SOURCE_DATE_EPOCH; fi
    build_both "$a" "$b"

    test_case "$what: the build under umask 002 works" 'check_built "$1" "$2"' "$second_status" "$b"
    test_case "$what: the build under umask 077 works" 'check_built "$1" "$2"' "$first_status" "$a"
    while read -r kind pattern; do
        test_case "$what: the $kind is the same in both" same_in_both "$pattern" "$a" "$b"
    done <<rows
.deb norva_*.deb
RPM norva-*.rpm
tarball norva-$version.tar.gz
rows
    if [ -n "$epoch" ]; then
        day=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')
        test_case "$what: the .deb's files carry its date" '
            check_match " $day " "$(dpkg-deb -c "$a".out/norva_*.deb)"
        '
        test_case "$what: the RPM's build time is it" '
            needs_rpm
            check_equal "$epoch" "$(rpm -qp --qf "%{BUILDTIME}" "$a".out/norva-*.rpm 2>/dev/null)"
        '
        test_case "$what: the tarball's files carry it" '
            check_match " $day " "$(tar -tvzf "$a.out/norva-$version.tar.gz")"
        '
    fi
    rm -rf "$a" "$b"
done

test_done
