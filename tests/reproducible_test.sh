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
# packages must carry that date.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd -P)

. "$here/checks.sh"

# The builds' compilers, cpack and rpmbuild keep files in TMPDIR.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
mkdir "$TMPDIR"
# The RPM's tests run a copy of the tool in TMPDIR as another user.
chmod 755 "$scratch" "$TMPDIR"

rpm=true
if ! command -v rpmbuild >/dev/null; then
    echo "reproducible: the RPM is left out: rpmbuild is missing (Debian: apt-get install rpm)"
    rpm=false
    [ "${NORVA_STRICT_TESTS:-}" = 1 ] && failed=$((failed + 1))
fi
version=$(sed -n 's/^project(norva VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

copy() { # DIR
    if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
        git clone -q "$top" "$1"
    else
        mkdir "$1" && (cd "$top" && find . -path './build*' -prune -o -name '*.tar.gz' -o -print0 |
            cpio -0 -pdm --quiet "$1")
    fi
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
                packaging/build-package.sh RPM build-rpm >"$1.logs/rpm" 2>&1 && cp build-rpm/norva-*.rpm "$1.out/"
            fi &&
            packaging/dist.sh "norva-$version" "$1.out" >"$1.logs/dist" 2>&1
    ) || { tail -n 20 "$1".logs/*; return 1; }
}

compare() { # WHAT DIR-A DIR-B
    local name
    check "$1: both built" test -n "$(ls "$2.out" 2>/dev/null)"
    for name in $(cd "$2.out" && ls norva*); do
        check "$1: $name is the same in both" cmp "$2.out/$name" "$3.out/$name"
    done
}

for epoch in "" 1790000000; do
    what="SOURCE_DATE_EPOCH ${epoch:-unset}"
    a=$scratch/a${epoch:+-set}
    b=$scratch/a-much-longer-folder-name${epoch:+-set}
    copy "$a" && copy "$b"
    if [ -n "$epoch" ]; then export SOURCE_DATE_EPOCH=$epoch; else unset SOURCE_DATE_EPOCH; fi
    # Side by side, the second some seconds after the first.
    build_all "$a" 077 &
    first=$!
    sleep 3
    build_all "$b" 002
    check "$what: the build under umask 002 works" test $? -eq 0
    wait "$first"
    check "$what: the build under umask 077 works" test $? -eq 0
    compare "$what" "$a" "$b"
    if [ -n "$epoch" ]; then
        check "$what: the .deb's files carry its date" sh -c \
            "dpkg-deb -c '$a'.out/norva_*.deb | grep -q ' $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M') '"
        if $rpm; then
            expect_equal "$what: the RPM's build time is it" "$epoch" \
                "$(rpm -qp --qf '%{BUILDTIME}' "$a".out/norva-*.rpm 2>/dev/null)"
        fi
        check "$what: the tarball's files carry it" sh -c \
            "tar -tvzf '$a.out/norva-$version.tar.gz' | grep -q ' $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M') '"
    fi
    rm -rf "$a" "$b"
done

finish reproducible
