#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: package_test.sh DEB BUILD-DIR
#
# Checks the Debian package as a distribution would: lintian, the hardening
# of its binary, its metadata and documents. Then installs it into this
# machine with dpkg, checks that the program, man page and completions are
# in place and work, removes it and checks that nothing is left. The install
# needs root; it will not touch a norva package that was installed before.
# shellcheck disable=SC2016 # the sh -c scripts expand in the child
set -u
deb=$(realpath "$1")
build=$2

. "$(dirname "$0")/checks.sh"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
binary=$unpacked/usr/bin/norva

# Only the "occured" of the tool's own words is overridden, in the package.
lintian_output=$(lintian --pedantic "$deb" 2>/dev/null)
expect_equal "lintian --pedantic reports nothing" "" "$lintian_output"
lintian_info=$(lintian -I --pedantic "$deb" 2>/dev/null)
expect_equal "lintian -I --pedantic reports no info tag either" "" "$lintian_info"
check "the lintian override gives its reason" sh -c "grep -B1 'spelling-error-in-binary occured' '$unpacked/usr/share/lintian/overrides/norva' | grep -q '^#'"

# CET only where the C library's start files have it; without them the
# linker drops the marking from the program.
cet=(--nocfprotection)
if readelf -n "$(c++ -print-file-name=Scrt1.o)" 2>/dev/null | grep -q 'x86 feature: IBT'; then
    cet=()
fi
check "hardening-check: PIE, stack protector, fortify, RELRO, BIND_NOW" hardening-check "${cet[@]}" "$binary"
check "every compile line fortifies" sh -c "grep '\"command\"' '$build/compile_commands.json' | grep -vq -- -D_FORTIFY_SOURCE= && exit 1; grep -q -- -D_FORTIFY_SOURCE= '$build/compile_commands.json'"
check "the packager's -O2 is the only optimisation" sh -c "! grep -q -- ' -O3 ' '$build/compile_commands.json'"
check "no .comment section" sh -c "! readelf -S '$binary' | grep -q '\.comment'"
check "the binary is stripped" sh -c "file '$binary' | grep -q ', stripped'"
check "the C++ runtime is shared" sh -c "readelf -d '$binary' | grep -q 'NEEDED.*libstdc++'"
check "shlibdeps computed Depends" sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libstdc++6 (>='"
check "the copyright file is machine-readable" sh -c "head -1 '$unpacked/usr/share/doc/norva/copyright' | grep -q '^Format: .*copyright-format/1.0/'"
check "the copyright file names Apache-2.0" grep -q '^License: Apache-2.0$' "$unpacked/usr/share/doc/norva/copyright"
check "changelog.gz is a Debian changelog" sh -c "zcat '$unpacked/usr/share/doc/norva/changelog.gz' | head -1 | grep -q '^norva (1.0) '"
check "no description line is longer than 80" sh -c "! dpkg-deb -f '$deb' Description | grep -q '.\{81\}'"

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
    echo "package install test skipped: needs root and dpkg"
    finish package
    exit
fi
if dpkg-query -W -f='${Status}' norva 2>/dev/null | grep -q 'ok installed'; then
    echo "package install test skipped: a norva package is already installed here"
    finish package
    exit
fi

files=(/usr/bin/norva /usr/share/man/man1/norva.1.gz /usr/share/bash-completion/completions/norva
    /usr/share/zsh/vendor-completions/_norva /usr/share/fish/vendor_completions.d/norva.fish)

check "dpkg -i installs the package" dpkg -i "$deb"
check "the package depends on podman" sh -c "dpkg-query -W -f='\${Depends}' norva | grep -q podman"
check "norva version prints the banner" sh -c '[ "$(/usr/bin/norva version)" = "NORVA CLI 1.0" ]'
check "norva is found on PATH" sh -c '[ "$(command -v norva)" = /usr/bin/norva ]'
check "man finds the page" sh -c 'man -w norva | grep -q /usr/share/man/man1/norva.1.gz'
# podman is installed now, as the package depends on it.
see_also=$(zcat /usr/share/man/man1/norva.1.gz | sed -n '/^\.SH SEE ALSO/,$s/^\.BR \(.*\) (\([0-9]\)),\{0,1\}$/\2 \1/p' | sed 's/\\-/-/g')
check "SEE ALSO names pages" test -n "$see_also"
while read -r section page; do
    check "man finds $page($section) from SEE ALSO" man -w "$section" "$page"
done <<<"$see_also"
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
