#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: uninstall.sh MANIFEST
#
# Removes each file listed in MANIFEST, the install_manifest.txt that
# `cmake --install` writes, below $DESTDIR when that is set, as it was for
# the install. Folders are left in place: they may hold other programs'
# files.
set -euo pipefail
manifest=$1
if [ ! -f "$manifest" ]; then
    echo "uninstall: $manifest not found: nothing was installed from this build" >&2
    exit 1
fi
# The manifest's last line has no newline.
while IFS= read -r file || [ -n "$file" ]; do
    [ -n "$file" ] || continue
    file=${DESTDIR:-}$file
    if [ -e "$file" ] || [ -L "$file" ]; then
        rm -f -- "$file"
        echo "removed $file"
    fi
done <"$manifest"
