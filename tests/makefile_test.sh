#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: makefile_test.sh
#
# `make help` lists every target of the Makefile, each once, under a group
# and with what it runs, and names no other target; each variable it names
# is one that the Makefile or a test reads; and every target is .PHONY, so
# that a file or folder of its name (there are build/ and bench/) never
# stands in for it. The targets are taken from make's own reading of the
# Makefile.
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init makefile
test_require make make
top=$(cd "$(dirname "$0")/.." && pwd)

# A make of its own: none of the flags or job slots of a make that runs the
# tests.
own_make() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C "$top" "$@"; }

# make prints what it read (-p) and runs nothing (-q, and no rules of its
# own with -R -r); a rule's line is "NAME: ...", after a line saying
# "# Not a target:" for the files make only looked at.
read_targets() {
    local database
    database=$(own_make -pRrq .DEFAULT 2>/dev/null) || [ $? -eq 1 ]
    targets=$(awk '/^# Not a target:/ { skip = 1; next }
        /^[a-z][a-z-]*:([^=]|$)/ && !skip { sub(/:.*/, ""); print }
        { skip = 0 }' <<<"$database" | LC_ALL=C sort -u)
    phony=$(sed -n 's/^\.PHONY: //p' <<<"$database" | tr ' ' '\n' | grep . | LC_ALL=C sort -u)
    help=$(own_make -s help)
    target_lines=$(grep '^  make ' <<<"$help")
    listed=$(awk '{ print $2 }' <<<"$target_lines" | LC_ALL=C sort)
    variables=$(sed -n '/^Variables/,$ s/^  \([A-Z_]*\) .*/\1/p' <<<"$help")
    [ -n "$targets" ] && [ -n "$phony" ] && [ -n "$help" ]
}
test_setup "read the Makefile's targets and make help" read_targets

# No name in the first list that is not in the second.
only_in() { # NAMES OTHER-NAMES
    check_equal "" "$(LC_ALL=C comm -23 <(printf '%s\n' "$1") <(printf '%s\n' "$2"))"
}
# case | each name of | is in
test_case 'every target has its line in make help' only_in "$targets" "$listed"
test_case 'every line of make help names a target' only_in "$listed" "$targets"
test_case 'every target is .PHONY' only_in "$targets" "$phony"
test_case 'every .PHONY name is a target' only_in "$phony" "$targets"

test_case 'make help names each target once' '
    check_equal "" "$(uniq -d <<<"$listed")"
'
test_case 'each line of make help says what its target runs' '
    check_no_match "^  make [a-z-]+ *$" "$help"
    check_equal "$(wc -l <<<"$target_lines")" "$(grep -cE "^  make [a-z][a-z-]* +[^ ]" <<<"$target_lines")"
'
test_case 'every line of make help is under a heading: a group, or the variables' '
    check_match "^[A-Z].*:$" "$(head -n 1 <<<"$help")"
    check_equal "" "$(grep -vE "^(  make [a-z-]+ .*|  [A-Z_]+ +[^ ].*|[A-Z].*:|\* run as root, .*|  run as a plain user, .*|)$" <<<"$help")"
'
# A target whose recipe, or a prerequisite's, runs ensure-deps installs
# packages as root: its line says so with the mark that help explains.
installs_say_so() {
    local name dry unmarked=""
    check_match "^\* run as root, first installs with apt-get" "$help"
    for name in $targets; do
        dry=$(own_make -n "$name" 2>/dev/null) || true
        grep -q "scripts/ensure-deps\.sh" <<<"$dry" || continue
        grep -qE "^  make $name +\* " <<<"$target_lines" || unmarked+="$name "
    done
    check_equal "" "$unmarked"
}
test_case 'each target that installs packages as root is marked so in make help' installs_say_so
# Root's make in a tree of another user's refuses before it writes there,
# naming the owner and what the owner runs instead; make help still runs.
# The tree is a copy of what make reads, owned by a uid no user has.
foreign=4000000
foreign_tree() {
    mkdir "$test_tmp/foreign" &&
        cp -a "$top/Makefile" "$top/CMakeLists.txt" "$top/scripts" "$test_tmp/foreign/" &&
        chown -R "$foreign:$foreign" "$test_tmp/foreign"
}
refused_untouched() { # GOAL...
    local before out status=0
    [ -d "$test_tmp/foreign" ] || foreign_tree
    before=$(find "$test_tmp/foreign" -printf '%p %T@\n' | LC_ALL=C sort)
    out=$(own_make -C "$test_tmp/foreign" "$@" 2>&1) || status=$?
    check_equal 2 "$status"
    check_match "refusing to run make ${*:-all} as root in .*, a tree of uid $foreign" "$out"
    check_match "as uid $foreign, in .*: make" "$out"
    check_equal "$before" "$(find "$test_tmp/foreign" -printf '%p %T@\n' | LC_ALL=C sort)"
}
# case | goals
test_case --needs root "root's make demo in another user's tree writes nothing there" refused_untouched demo
test_case --needs root "root's make (the default goal) there writes nothing" refused_untouched
test_case --needs root "root's make clean there removes nothing" refused_untouched clean
test_case --needs root "root's make install there points to the package" '
    refused_untouched install
    check_match "make package; then as root" "$(own_make -C "$test_tmp/foreign" install 2>&1)"
'
test_case --needs root "root's make help there runs" '
    [ -d "$test_tmp/foreign" ] || foreign_tree
    check_match "^  make demo " "$(own_make -s -C "$test_tmp/foreign" help)"
'

# make install from a fresh build tree builds only what it installs, says
# little more than what it installed, and then that PREFIX/bin is not on
# PATH, with the line that puts it there.
install_builds_only_that() {
    local out
    out=$(own_make install BUILD="$test_tmp/install-build" PREFIX="$test_tmp/prefix" 2>&1)
    check_equal "NORVA CLI" "$("$test_tmp/prefix/bin/norva" version | cut -d" " -f1-2)"
    check_missing "$test_tmp/install-build/tests/norva_tests"
    check_missing "$test_tmp/install-build/norva_hello"
    check_no_match "Entering directory|Building CXX" "$out"
    check_equal "" "$(grep -v "^-- \(Install configuration\|Installing\|Up-to-date\): " <<<"$out" | grep -v "not on your PATH")"
    check_match "^norva: $test_tmp/prefix/bin is not on your PATH: .*export PATH=\"$test_tmp/prefix/bin:\\\$PATH\"" "$out"
}
test_case 'make install builds only what it installs, quietly, and says PREFIX/bin is not on PATH' \
    install_builds_only_that
test_case 'the PATH note is silent where the folder is on PATH, under another spelling too' '
    mkdir -p "$test_tmp/bin"
    check_equal "" "$(PATH="$test_tmp//bin/.:/usr/bin" "$top/scripts/path-note.sh" "$test_tmp/bin")"
    check_match "not on your PATH" "$(PATH=/usr/bin "$top/scripts/path-note.sh" "$test_tmp/bin")"
'

# A variable that nothing reads would be a setting that changes nothing.
variables_are_read() {
    local variable
    check_match "^PREFIX$" "$variables"
    check_match "^DESTDIR$" "$variables"
    for variable in $variables; do
        grep -qE '[$]([({]|[$][{])'"$variable"'\b' "$top/Makefile" "$top"/tests/*.sh "$top"/tests/*.cpp ||
            check_equal "$variable: read somewhere" "$variable: read nowhere"
    done
}
test_case 'each variable in make help is read by the Makefile or a test' variables_are_read

test_done
