#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: install_test.sh BUILD-DIR
#
# Installs the build into a staging folder (DESTDIR) under the prefix
# /usr/local and checks each installed file.
set -u
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

. "$(dirname "$0")/checks.sh"

root=$stage/usr/local
check "cmake --install with DESTDIR" env DESTDIR="$stage" cmake --install "$build" --prefix /usr/local
check "the installed norva prints its banner" sh -c "[ \"\$('$root/bin/norva' version)\" = 'NORVA CLI 1.0' ]"
check "the man page renders without warnings" sh -c "[ -z \"\$(zcat '$root/share/man/man1/norva.1.gz' | groff -man -ww -z 2>&1)\" ]"
check "man -l shows the page" sh -c "man -l '$root/share/man/man1/norva.1.gz' | grep -q 'NORVA CLI 1.0'"
check "bash completion" test -f "$root/share/bash-completion/completions/norva"
check "zsh completion in site-functions" test -f "$root/share/zsh/site-functions/_norva"
check "fish completion" test -f "$root/share/fish/vendor_completions.d/norva.fish"
check "nothing else is installed" sh -c "[ \$(find '$stage' -type f | wc -l) -eq 5 ]"

finish install
