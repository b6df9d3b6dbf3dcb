#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: source-date.sh
#
# Prints the time, in seconds since 1970, that the tarball and the packages
# write wherever they keep a date, so that the same sources give the same
# bytes whenever and wherever they are built: SOURCE_DATE_EPOCH when it is
# set; in a git checkout of this project, its last commit's date; elsewhere
# (an unpacked tarball), the date of the newest entry of packaging/changelog,
# as Debian's tools take it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd -P)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git -C "$top" log -1 --format=%ct
else
    # The trailer line of the first entry: " -- Name <address>  DATE".
    date -d "$(sed -n '0,/^ -- /s/^ -- .*>  //p' "$top/packaging/changelog")" +%s
fi
