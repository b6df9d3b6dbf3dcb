#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: refuse-foreign-tree.sh GOAL...   (the Makefile runs it, in the tree)
#
# Root's make in a tree that another user owns would leave files of root's
# there (the CMake cache, the build trees, the sandbox) that the owner can
# neither replace nor remove, so that the owner's own make demo and make
# clean fail. So root refuses there, before the Makefile writes anything:
# this prints why, the packages the GOALs need that are missing (root's
# part), and what the owner runs then, and fails. Anyone else, and root in
# a tree of root's, passes at once. As git refuses a repository another
# user owns, root works only in a tree that is root's own.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exit 0
read -r owner name < <(stat -c '%u %U' .)
[ "$owner" -ne 0 ] || exit 0
if [ "$name" = UNKNOWN ]; then name="uid $owner" who=$name; else who="$name (uid $owner)"; fi
tree=$(pwd -P)

# What the goals would ask ensure-deps for, from make's own dry run (which
# runs no recipe and writes nothing), and of that what is missing.
needs=$(NORVA_TREE_CHECKED=1 "${MAKE:-make}" -n --no-print-directory "$@" 2>/dev/null |
    sed -n 's,^scripts/ensure-deps\.sh ,,p' | tr ' ' '\n' | awk 'NF && !seen[$0]++' | paste -sd ' ') || true
missing=""
if [ -n "$needs" ]; then
    # shellcheck disable=SC2086 # one word a need
    missing=$(scripts/ensure-deps.sh --missing $needs) || missing=""
fi

{
    echo "norva: refusing to run make $* as root in $tree, a tree of $who:"
    echo "       what root wrote here would be root's, and $name's own make demo and make clean"
    echo "       could neither replace nor remove it. Nothing was written. Instead:"
    if [ -n "$missing" ]; then
        echo "       - as root, install what it needs: apt-get install $missing"
    else
        echo "       - nothing it needs is missing; root has nothing to do here"
    fi
    case " $* " in
        *" install "* | *" uninstall "*)
            echo "       - as $name, in $tree: make package; then as root:"
            echo "         apt-get install ./build-package/norva_*.deb (or make install in a tree of root's own)"
            ;;
        *) echo "       - as $name, in $tree: make $*" ;;
    esac
} >&2
exit 1
