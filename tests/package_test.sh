#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: package_test.sh DEB
#
# Installs the Debian package into this machine with dpkg, checks that the
# program, man page and completions are in place and work, then removes it and
# checks that nothing is left. Needs root; will not touch a norva package that
# was installed before.
# shellcheck disable=SC2016 # the sh -c scripts expand in the child
set -u
deb=$1
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
    echo "package test skipped: needs root and dpkg"
    exit 0
fi
if dpkg-query -W -f='${Status}' norva 2>/dev/null | grep -q 'ok installed'; then
    echo "package test skipped: a norva package is already installed here"
    exit 0
fi

. "$(dirname "$0")/checks.sh"

files=(/usr/bin/norva /usr/share/man/man1/norva.1.gz /usr/share/bash-completion/completions/norva
    /usr/share/zsh/vendor-completions/_norva /usr/share/fish/vendor_completions.d/norva.fish)

check "dpkg -i installs the package" dpkg -i "$deb"
check "the package depends on podman" sh -c "dpkg-query -W -f='\${Depends}' norva | grep -q podman"
check "norva version prints the banner" sh -c '[ "$(/usr/bin/norva version)" = "NORVA CLI 1.0" ]'
check "norva is found on PATH" sh -c '[ "$(command -v norva)" = /usr/bin/norva ]'
check "man finds the page" sh -c 'man -w norva | grep -q /usr/share/man/man1/norva.1.gz'
check "the man page renders without warnings" sh -c '[ -z "$(zcat /usr/share/man/man1/norva.1.gz | groff -man -ww -z 2>&1)" ]'
check "bash completes the command word" bash -c '. /usr/share/bash-completion/completions/norva;
    COMP_WORDS=(norva st); COMP_CWORD=1; _norva; [ "${COMPREPLY[*]}" = "status start" ]'
for file in "${files[@]}"; do
    check "$file is installed" test -f "$file"
done

check "dpkg -r removes the package" dpkg -r norva
# Not even configuration files keep it listed.
check "dpkg no longer knows norva" sh -c "! dpkg-query -W -f='\${Status}' norva 2>/dev/null | grep -qv 'not-installed'"
for file in "${files[@]}"; do
    check "$file is gone" test ! -e "$file"
done

finish package
