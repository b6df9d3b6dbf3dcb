#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: buildflags_test.sh
#
# Configures a fresh tree as a Debian build does (build type None, the flags
# of dpkg-buildflags with all hardening exported) and checks that every word
# of CPPFLAGS and CXXFLAGS reaches each C++ compile line, of CPPFLAGS and
# CFLAGS each C compile line, of LDFLAGS each link line, and that nothing
# after them changes the optimisation.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v dpkg-buildflags >/dev/null; then
    echo "build flags test skipped: needs dpkg-buildflags"
    exit 0
fi

. "$here/checks.sh"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cd "$here/.." || exit 1
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
check "configure with the exported flags" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None
cmake --build "$build" --target norva norva_bench_banner -- VERBOSE=1 >"$build/log" 2>&1
check "build norva and a C program" test -x "$build/norva" -a -x "$build/bench/norva_bench_banner"

cxx_line=$(grep -E ' -c \S*cli/main\.cpp$' "$build/log")
c_line=$(grep -E ' -c \S*bench/banner\.c$' "$build/log")
link_line=$(grep -E ' -o norva ' "$build/log")
has_words() { # LINE WORDS
    local word
    for word in $2; do
        case " $1 " in *" $word "*) ;; *) return 1 ;; esac
    done
}
for flags in CPPFLAGS CXXFLAGS; do
    check "$flags on the C++ compile line" has_words "$cxx_line" "${!flags}"
done
for flags in CPPFLAGS CFLAGS; do
    check "$flags on the C compile line" has_words "$c_line" "${!flags}"
done
check "LDFLAGS on the link line" has_words "$link_line" "$LDFLAGS"
only_o2() { # LINE
    local word optimisations=""
    for word in $1; do
        case $word in -O*) optimisations+=" $word" ;; esac
    done
    [ "$optimisations" = " -O2" ]
}
check "only -O2 on the C++ compile line" only_o2 "$cxx_line"
check "only -O2 on the C compile line" only_o2 "$c_line"

finish buildflags
