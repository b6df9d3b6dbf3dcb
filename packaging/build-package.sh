#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: build-package.sh DEB|RPM BUILD-DIR
#
# Builds norva the way a distribution does and packs it with cpack: build
# type None, so that optimisation and hardening are what the packager's
# CPPFLAGS, CFLAGS, CXXFLAGS and LDFLAGS say; the shared C++ runtime; and
# warnings that stay warnings. When none of the four is set, Debian's flags
# with all hardening (dpkg-buildflags) are used, or else rpm's.
set -euo pipefail
generator=$1
build=$2
cd "$(dirname "$0")/.."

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
