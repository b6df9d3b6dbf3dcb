#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: path-note.sh BIN-DIR
#
# After make install: where BIN-DIR is not on PATH, one line says so and how
# to put it there, as the shell would otherwise not find norva, nor man its
# page. Debian's ~/.profile puts ~/.local/bin on PATH at a login where that
# folder exists, so it is there only after the next login where make install
# has just made it. Folders are compared as files, so another spelling of
# BIN-DIR on PATH counts.
set -euo pipefail
bin=$1
IFS=: read -r -a entries <<<"${PATH:-}"
for entry in "${entries[@]}"; do
    [ -n "$entry" ] && [ "$entry" -ef "$bin" ] && exit 0
done
now="export PATH=\"$bin:\$PATH\""
if [ "$bin" -ef "${HOME:-/nonexistent}/.local/bin" ] && grep -qs '\.local/bin' "$HOME/.profile"; then
    echo "norva: $bin is not on your PATH yet: your ~/.profile adds it at your next login; for this shell: $now"
else
    echo "norva: $bin is not on your PATH: for this shell, $now; for every login, add that line to ~/.profile"
fi
