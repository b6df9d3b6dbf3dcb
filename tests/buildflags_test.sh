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
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
test_init buildflags
test_require dpkg-buildflags dpkg-dev

build=$test_tmp/build
# The compilers and cpack keep files in TMPDIR: a folder of the test's own.
export TMPDIR=$test_tmp/tmp
mkdir "$TMPDIR"
cd "$here/.." || test_fatal "no project folder above $here"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
test_setup 'configure with the exported flags' cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None

# The project's one C program is the benchmark's, which is configured only
# with the static libraries it needs, and built only when asked for by name.
targets=(norva)
if [ -d "$build/bench" ]; then
    targets+=(norva_bench_banner)
fi
build_verbose() {
    cmake --build "$build" --target "${targets[@]}" -- VERBOSE=1 >"$build/log" 2>&1 ||
        { tail -n 40 "$build/log"; return 1; }
}
test_setup "build ${targets[*]}" build_verbose
needs_c() {
    [ -d "$build/bench" ] ||
        test_skip "no C compile line: the benchmark, the one C program, is configured only with the static C and C++ libraries"
}

# make quotes a source path that holds a space.
cxx_line=$(grep -E ' -c (\S*|"[^"]*)/cli/main\.cpp"?$' "$build/log")
c_line=$(grep -E ' -c (\S*|"[^"]*)/bench/banner\.c"?$' "$build/log")
link_line=$(grep -E ' -o norva ' "$build/log")
# Prints each of WORDS that LINE lacks.
missing_words() { # LINE WORDS
    local word
    for word in $2; do
        case " $1 " in *" $word "*) ;; *) echo "$word" ;; esac
    done
}
# The optimisation flags of LINE.
optimisations() { # LINE
    local word
    for word in $1; do
        case $word in -O*) echo "$word" ;; esac
    done
}
count_words() { # LINE PATTERN
    local word n=0
    for word in $1; do
        # shellcheck disable=SC2254 # the pattern is meant to match
        case $word in $2) n=$((n + 1)) ;; esac
    done
    echo "$n"
}

test_case 'the C program is built' '
    needs_c
    check_exists "$build/bench/norva_bench_banner"
'
# FLAGS, the line's variable and what it is: every word of FLAGS is there.
while read -r flags line what; do
    test_case "$flags on the $what line" '
        [ "$2" != c_line ] || needs_c
        check_equal "" "$(missing_words "${!2}" "${!1}")"
    ' "$flags" "$line"
done <<'rows'
CPPFLAGS cxx_line C++ compile
CXXFLAGS cxx_line C++ compile
CPPFLAGS c_line C compile
CFLAGS c_line C compile
LDFLAGS link_line link
rows
test_case 'only -O2 on the C++ compile line' '
    check_equal -O2 "$(optimisations "$cxx_line")"
'
test_case 'only -O2 on the C compile line' '
    needs_c
    check_equal -O2 "$(optimisations "$c_line")"
'
# How often a word matching the pattern is on the line.
while read -r count line pattern what; do
    test_case "$what" 'check_equal "$1" "$(count_words "${!2}" "$3")"' "$count" "$line" "$pattern"
done <<'rows'
1 cxx_line -fstack-protector* one stack protector flag
1 cxx_line -D_FORTIFY_SOURCE=* one _FORTIFY_SOURCE
1 link_line *-z,now* one -z now
0 cxx_line -Werror no -Werror
0 link_line -static-lib* the shared C++ runtime
rows

# The packager's own flags win over dpkg-buildflags; what they lack of the
# hardening is added.
package=$test_tmp/package
test_setup 'build-package.sh with flags of its own' env CPPFLAGS=-DNORVA_PACKAGER_MARK CXXFLAGS="-O1 -g" \
    CFLAGS="-O1 -g" LDFLAGS=-Wl,-z,relro "$here/../packaging/build-package.sh" DEB "$package"
commands=$(grep '"command"' "$package/compile_commands.json")

test_case 'they are on every compile line' '
    check_equal "" "$(grep -v -e " -DNORVA_PACKAGER_MARK " <<<"$commands")"
    check_equal "" "$(grep -v -e " -O1 " <<<"$commands")"
'
test_case 'dpkg-buildflags'\'' -O2 is on none' '
    check_no_match " -O2 " "$(cat "$package/compile_commands.json")"
'
test_case 'the hardening they lack is added' '
    check_match "FLAGS.*BIND_NOW" "$(readelf -d "$package/norva")"
'

test_done
