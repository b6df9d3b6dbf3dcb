#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: dist.sh [--allow-changes] NAME [DIR]
#
# Writes DIR/NAME.tar.gz (DIR defaults to the top of the project): the
# project's files under the folder NAME/. In a git checkout those are
# exactly the files git tracks, and a checkout whose tracked files differ
# from the last commit is refused unless --allow-changes is given (then
# their current contents are packed). Elsewhere (an unpacked tarball) every
# file but the build folders and tarballs. Names, order, times, owners and
# modes are fixed (folders and programs 0755, other files 0644, whatever the
# umask), so the same sources give the same bytes.
set -euo pipefail
allow_changes=false
if [ "${1:-}" = --allow-changes ]; then
    allow_changes=true
    shift
fi
name=$1
top=$(cd "$(dirname "$0")/.." && pwd -P)
out=$(cd "${2:-$top}" && pwd -P)/$name.tar.gz
cd "$top"

files=$(mktemp)
trap 'rm -f "$files" "$out.part"' EXIT
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    if ! $allow_changes && [ -n "$(git status --porcelain --untracked-files=no)" ]; then
        echo "dist: the tracked files differ from the last commit; commit them, or pack them as they are" \
            "with --allow-changes (make dist ALLOW_CHANGES=1)" >&2
        git status --short --untracked-files=no >&2
        exit 1
    fi
    git ls-files -z >"$files"
else
    find . \( -path './build*' -o -path './.git' -o -name '*.tar.gz' -o -name '*.tar.gz.part' \) -prune \
        -o \( -type f -o -type l \) -printf '%P\0' >"$files"
fi

# The list is made before the output exists, so the output is never in it.
epoch=$(packaging/source-date.sh)
LC_ALL=C sort -z "$files" |
    tar --create --no-recursion --null --files-from=- --transform="s,^,$name/," \
        --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode='a+rX,u+w,go-w' \
        --format=gnu | gzip -9n >"$out.part"
mv "$out.part" "$out"
echo "$out"
