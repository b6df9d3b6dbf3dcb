#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: build-package.sh DEB|RPM BUILD-DIR [--no-check]
#
# DEB: builds norva the way Debian does and packs it with cpack: build type
# None, so that optimisation and hardening are what the packager's CPPFLAGS,
# CFLAGS, CXXFLAGS and LDFLAGS say; the shared C++ runtime; and warnings
# that stay warnings. When none of the four is set, Debian's flags with all
# hardening (dpkg-buildflags) are used, or else rpm's.
# RPM: packs the checkout as it is into BUILD-DIR/norva-VERSION.tar.gz and
# builds the RPM from it with the RPM recipe in packaging/, as `rpmbuild -ta` does.
#
# Either way the folders and files get the modes of umask 022, as the
# distributions' own build tools set it, and every date written is that of
# packaging/source-date.sh, so that the same sources give the same bytes.
# --no-check leaves out the RPM recipe's %check, which changes no byte of
# the package: for builds made only to compare their bytes.
set -euo pipefail
generator=$1
build=$2
check=()
[ "${3-}" != --no-check ] || check=(--nocheck)
cd "$(dirname "$0")/.."
umask 022
SOURCE_DATE_EPOCH=$(packaging/source-date.sh)
export SOURCE_DATE_EPOCH
mkdir -p "$build"
build=$(cd "$build" && pwd)

if [ "$generator" = RPM ]; then
    version=$(sed -n 's/^Version: *//p' packaging/norva.spec)
    packaging/dist.sh --allow-changes "norva-$version" "$build" >/dev/null
    # rpm's build steps keep their scripts in _tmppath: keep them here.
    rm -rf "$build/rpmbuild"
    mkdir -p "$build/rpmbuild/tmp"
    # Where rpm is not the system's package manager (Debian), its database
    # knows none of the build's requirements.
    nodeps=()
    rpm -q rpm >/dev/null 2>&1 || nodeps=(--nodeps)
    # rpm takes neither a tarball's path nor a _topdir that holds a space:
    # there it works through a link to BUILD-DIR, in a folder of its own in
    # TMPDIR, removed again however the script ends.
    top=$build
    case $build in
        *' '*)
            links=$(mktemp -d "${TMPDIR:-/tmp}/norva-rpm-XXXXXX")
            trap 'rm -rf "$links"' EXIT
            ln -s "$build" "$links/build"
            top=$links/build
            ;;
    esac
    rpmbuild -tb "${nodeps[@]}" "${check[@]}" --define "_topdir $top/rpmbuild" \
        --define "_tmppath $top/rpmbuild/tmp" "$top/norva-$version.tar.gz" >"$build/rpmbuild.log" 2>&1 ||
        { tail -n 40 "$build/rpmbuild.log" >&2; exit 1; }
    # The package itself; where rpm makes debuginfo packages, they stay there.
    rm -f "$build"/norva-*.rpm
    cp "$build"/rpmbuild/RPMS/*/"norva-$version"-*.rpm "$build/"
    exit
fi

if [ -z "${CPPFLAGS+set}${CFLAGS+set}${CXXFLAGS+set}${LDFLAGS+set}" ]; then
    if command -v dpkg-buildflags >/dev/null; then
        eval "$(DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all} dpkg-buildflags --export=sh)"
    elif command -v rpm >/dev/null; then
        CFLAGS=$(rpm --eval '%{?optflags}')
        CXXFLAGS=$CFLAGS
        LDFLAGS=$(rpm --eval '%{?build_ldflags}')
        export CFLAGS CXXFLAGS LDFLAGS
    else
        export CFLAGS="-g -O2" CXXFLAGS="-g -O2"
    fi
fi

# A new cache: CMake takes the flags from the environment only on a first run.
rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DNORVA_BUILD_TESTS=OFF -DNORVA_STATIC_RUNTIME=OFF -DNORVA_WERROR=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
cd "$build"
NORVA_PACKAGE=$generator cpack -G "$generator" >/dev/null
