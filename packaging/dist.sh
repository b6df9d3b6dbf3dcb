#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: dist.sh NAME
#
# Writes NAME.tar.gz: the project's files under the folder NAME/. In a git
# checkout those are the files git tracks; elsewhere (an unpacked tarball)
# every file but the build folders. Names, times and owners are fixed, so
# the same sources give the same bytes.
set -euo pipefail
name=$1
cd "$(dirname "$0")/.."

list_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z
    else
        find . \( -path './build*' -o -path './.git' -o -name '*.tar.gz' \) -prune \
            -o \( -type f -o -type l \) -printf '%P\0'
    fi
}

epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
list_files | LC_ALL=C sort -z |
    tar --create --no-recursion --null --files-from=- --transform="s,^,$name/," \
        --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode='u+w,go-w' \
        --format=gnu | gzip -9n >"$name.tar.gz.part"
mv "$name.tar.gz.part" "$name.tar.gz"
echo "$name.tar.gz"
