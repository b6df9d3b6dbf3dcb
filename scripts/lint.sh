#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: lint.sh BUILD-DIR
#
# Static analysis of the product sources: clang-tidy (checks in .clang-tidy,
# using BUILD-DIR/compile_commands.json) and cppcheck; clang-format over
# every C++ file, shellcheck over every shell script, groff and mandoc over
# the man page. Any finding fails. Needs no git, so it works in an unpacked
# tarball.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1

# The project's files, whether a git checkout or an unpacked tarball: all
# but build folders.
project_files() {
    find . \( -path './build*' -o -path './.git' -o -path "./$build" \) -prune -o -type f -printf '%P\n' |
        LC_ALL=C sort
}

# Shell scripts by name or by their first line; the zsh and fish
# completions are not for shellcheck.
shell_scripts() {
    local file
    while IFS= read -r file; do
        case $file in
            *.sh | *.bash) echo "$file" ;;
            *.zsh | *.fish | */_norva | *.py | *.cpp | *.hpp | *.c | *.rs) ;;
            *) head -n1 "$file" 2>/dev/null | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)' && echo "$file" ;;
        esac
    done < <(project_files)
}
# The product's compile commands, from the build's own database, so that a
# source added to the build is checked without being named here: the files
# below cli/, engine/ and sandbox/, each once. The tests and the benchmark
# build some of them again with a switch of their own (-DNORVA_...): the
# entry without one is the product's build, and is the one kept.
product_compile_commands() { # DATABASE SOURCES-LIST
    awk -v top="$(pwd -P)/" -v list="$2" '
        /^\{$/ { entry = ""; file = ""; switched = 0 }
        { entry = entry $0 "\n" }
        /^  "command": .* -DNORVA_/ { switched = 1 }
        /^  "file": "/ { file = $0; sub(/^  "file": "/, "", file); sub(/",?$/, "", file) }
        /^\},?$/ && index(file, top) == 1 {
            name = substr(file, length(top) + 1)
            if (name !~ /^(cli|engine|sandbox)\// || (name in kept && !(name in switched_only))) next
            if (!(name in kept)) order[++count] = name
            sub(/,?\n$/, "", entry)
            kept[name] = entry
            if (switched) switched_only[name] = 1; else delete switched_only[name]
        }
        END {
            print "["
            for (i = 1; i <= count; i++) print kept[order[i]] (i < count ? "," : "")
            print "]"
            for (i = 1; i <= count; i++) print order[i] >list
        }' "$1"
}
mkdir -p "$build/lint"
product_compile_commands "$build/compile_commands.json" "$build/lint/sources" >"$build/lint/compile_commands.json"
mapfile -t sources <"$build/lint/sources"
if [ ${#sources[@]} -eq 0 ]; then
    echo "lint: no product sources in $build/compile_commands.json" >&2
    exit 1
fi
echo "clang-tidy: ${sources[*]}"
clang-tidy -p "$build/lint" --quiet "${sources[@]}" 2>/dev/null

# cppcheck 2.11 and later stop following branches early unless told, and
# report that as a finding. Its help is read whole first: under pipefail a
# grep -q that stops at the first match would leave cppcheck writing into a
# closed pipe, and the failed pipeline would drop the option.
level=()
if grep -q -- --check-level <<<"$(cppcheck --help)"; then
    level=(--check-level=exhaustive)
fi
echo "cppcheck: cli engine sandbox"
cppcheck --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1 \
    "${level[@]}" --inline-suppr --quiet -I . cli engine sandbox

# The formatting is what clang-format 14 to 19 write; an older one lays out
# some of it otherwise (empty class bodies), so it is not asked.
format_version=$(clang-format --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
if [ "${format_version:-0}" -ge 14 ]; then
    echo "clang-format $format_version: every C++ source"
    project_files | grep -E '\.(cpp|hpp)$' | xargs clang-format --dry-run --Werror
else
    echo "clang-format skipped: version ${format_version:-unknown} lays out this code otherwise; 14 or newer checks it"
fi

mapfile -t scripts < <(shell_scripts)
echo "shellcheck: ${scripts[*]}"
shellcheck --external-sources "${scripts[@]}"

echo "perl -cw: sandbox/signal-processes.pl"
perl -cw sandbox/signal-processes.pl

echo "groff: the man page"
warnings=$(groff -man -ww -z packaging/norva.1 2>&1)
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi

echo "mandoc: the man page"
mandoc -T lint -W warning packaging/norva.1
