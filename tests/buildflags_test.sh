#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: buildflags_test.sh
#
# Configures a fresh tree as a Debian build does (build type None, the flags
# of dpkg-buildflags with all hardening exported) and checks that every word
# of CPPFLAGS and CXXFLAGS reaches each C++ compile line, of CPPFLAGS and
# CFLAGS each C compile line, of LDFLAGS each link line, that nothing after
# them changes the optimisation, and that such a build has neither -Werror
# nor the static C++ runtime. Then builds a package with flags of its own,
# which packaging/build-package.sh must take over dpkg-buildflags'.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v dpkg-buildflags >/dev/null; then
    echo "build flags test skipped: needs dpkg-buildflags"
    exit 0
fi

. "$here/checks.sh"

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# The compilers and cpack keep files in TMPDIR: a folder of the test's own.
export TMPDIR=$build/tmp
mkdir "$TMPDIR"
cd "$here/.." || exit 1
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
check "configure with the exported flags" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None
# The project's one C program is the benchmark's, which needs the static
# libraries; without them only the C++ lines are checked.
targets=(norva)
if [ -d "$build/bench" ]; then
    targets+=(norva_bench_banner)
else
    echo "build flags test: no C compile line to check: the benchmark is not built here"
fi
cmake --build "$build" --target "${targets[@]}" -- VERBOSE=1 >"$build/log" 2>&1
check "build ${targets[*]}" test -x "$build/norva"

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
if [ -d "$build/bench" ]; then
    check "the C program is built" test -x "$build/bench/norva_bench_banner"
    for flags in CPPFLAGS CFLAGS; do
        check "$flags on the C compile line" has_words "$c_line" "${!flags}"
    done
fi
check "LDFLAGS on the link line" has_words "$link_line" "$LDFLAGS"
only_o2() { # LINE
    local word optimisations=""
    for word in $1; do
        case $word in -O*) optimisations+=" $word" ;; esac
    done
    [ "$optimisations" = " -O2" ]
}
check "only -O2 on the C++ compile line" only_o2 "$cxx_line"
[ -d "$build/bench" ] && check "only -O2 on the C compile line" only_o2 "$c_line"
count_words() { # LINE PATTERN
    local word n=0
    for word in $1; do
        # shellcheck disable=SC2254 # the pattern is meant to match
        case $word in $2) n=$((n + 1)) ;; esac
    done
    echo "$n"
}
expect_equal "one stack protector flag" 1 "$(count_words "$cxx_line" '-fstack-protector*')"
expect_equal "one _FORTIFY_SOURCE" 1 "$(count_words "$cxx_line" '-D_FORTIFY_SOURCE=*')"
expect_equal "one -z now" 1 "$(count_words "$link_line" '*-z,now*')"
expect_equal "no -Werror" 0 "$(count_words "$cxx_line" '-Werror')"
expect_equal "the shared C++ runtime" 0 "$(count_words "$link_line" '-static-lib*')"

# The packager's own flags win over dpkg-buildflags; what they lack of the
# hardening is added.
package=$build/package
check "build-package.sh with flags of its own" env CPPFLAGS=-DNORVA_PACKAGER_MARK CXXFLAGS="-O1 -g" \
    CFLAGS="-O1 -g" LDFLAGS=-Wl,-z,relro "$here/../packaging/build-package.sh" DEB "$package"
commands=$(grep '"command"' "$package/compile_commands.json")
every_line_has() { # TEXT WORD...
    local text=$1 word
    shift
    for word; do
        if grep -v -q -e " $word " <<<"$text"; then return 1; fi
    done
}
check "they are on every compile line" every_line_has "$commands" -DNORVA_PACKAGER_MARK -O1
check "dpkg-buildflags' -O2 is on none" test "$(grep -c -e ' -O2 ' "$package/compile_commands.json")" = 0
check "the hardening they lack is added" sh -c "readelf -d '$package/norva' | grep -q 'FLAGS.*BIND_NOW'"

finish buildflags
