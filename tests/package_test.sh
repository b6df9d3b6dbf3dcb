#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: package_test.sh DEB BUILD-DIR
#
# Checks the Debian package as a distribution would: the modes and owners
# of its files, that it holds the files of tests/installed_files.sh and its
# documents, lintian, the hardening of its binary (BUILD-DIR is the build
# it came from), its metadata, documents and man page. Then installs it
# into this machine with dpkg, checks that the program, man page and
# completions are in place and work, removes it and checks that nothing is
# left. The install needs root, skips without it, and will not touch a norva
# package that was installed before; one this test installed goes again
# when it ends, whatever failed.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/installed_files.sh
. "$here/installed_files.sh"
test_init package
test_require dpkg-deb dpkg

deb=$(realpath "$1")
build=$2
# lintian keeps caches in TMPDIR: the test's own folder.
export TMPDIR=$test_tmp
unpacked=$test_tmp/unpacked
binary=$unpacked/usr/bin/norva
page=usr/share/man/man1/norva.1.gz
# What the package carries beyond `make install`.
documents=(/usr/share/doc/norva/copyright /usr/share/doc/norva/changelog.gz /usr/share/lintian/overrides/norva)
# The installed files, where Debian's zsh looks for the completions of packages.
mapfile -t files < <(installed_files /usr /usr/share/zsh/vendor-completions)

read_package() {
    dpkg-deb -x "$deb" "$unpacked" &&
        version=$(dpkg-deb -f "$deb" Version) &&
        modes=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
}
test_setup 'dpkg-deb unpacks and lists the package' read_package

# Whatever the builder's umask: folders 0755, the program 0755, other files
# 0644, all of root.
test_case 'every folder is drwxr-xr-x root/root' '
    check_equal "" "$(grep "^d" <<<"$modes" | grep -v "^drwxr-xr-x root/root ")"
'
test_case 'the program is -rwxr-xr-x' '
    check_equal "-rwxr-xr-x root/root ./usr/bin/norva" "$(grep "^-..x" <<<"$modes")"
'
test_case 'every other file is -rw-r--r--' '
    check_equal "" "$(grep "^-" <<<"$modes" | grep -v -e "^-rw-r--r-- root/root " -e " ./usr/bin/norva$")"
'
test_case 'it holds the installed files and its documents, nothing else' '
    held=$(awk "/^-/ { print substr(\$3, 2) }" <<<"$modes" | LC_ALL=C sort)
    check_equal "$(printf "%s\n" "${files[@]}" "${documents[@]}" | LC_ALL=C sort)" "$held"
'

# Only the "occured" of the tool's own words is overridden, in the package;
# Debian 11's lintian counts the overridden hints in a line of its own.
lintian_report() { lintian "$@" "$deb" 2>/dev/null | grep -v -E '^N: [0-9]+ hints? overridden'; }
test_case 'lintian --pedantic reports nothing' '
    test_require lintian lintian
    check_equal "" "$(lintian_report --pedantic)"
'
test_case 'lintian -I --pedantic reports no info tag either' '
    test_require lintian lintian
    check_equal "" "$(lintian_report -I --pedantic)"
'
test_case 'the lintian override gives its reason' '
    check_match "^#" "$(grep -B1 "spelling-error-in-binary " "$unpacked/usr/share/lintian/overrides/norva")"
'

# Control flow integrity (x86's CET, from -fcf-protection) only where the C
# library's start files have it; without them the linker drops the marking
# from the program. Branch protection (BTI and PAC) is arm64's; the
# hardening-check of Debian 13 asks for it on every architecture. Both are
# cases of their own, and left out of hardening-check's verdict on the rest.
architecture=$(dpkg --print-architecture)
knows_branch_protection() { grep -q nobranchprotection "$(command -v hardening-check)"; }
test_case 'hardening-check: PIE, stack protector, fortify, RELRO, BIND_NOW' '
    test_require hardening-check devscripts
    apart=(--nocfprotection)
    if knows_branch_protection; then apart+=(--nobranchprotection); fi
    check_status 0 hardening-check "${apart[@]}" "$binary"
'
test_case 'hardening-check: control flow integrity' '
    test_require hardening-check devscripts
    readelf -n "$(c++ -print-file-name=Scrt1.o)" | grep -q "x86 feature: IBT" ||
        test_not_applicable "the C library'\''s start files have no IBT marking, so the linker leaves it out"
    check_match "^ Control flow integrity: yes" "$(hardening-check "$binary")"
'
test_case 'hardening-check: branch protection' '
    test_require hardening-check devscripts
    [ "$architecture" = arm64 ] || test_not_applicable "it is arm64'\''s, and this is $architecture"
    knows_branch_protection || test_not_applicable "this hardening-check does not check it"
    check_match "^ Branch protection: yes" "$(hardening-check "$binary")"
'

test_case 'every compile line fortifies' '
    commands=$(grep "\"command\"" "$build/compile_commands.json")
    check_match "-D_FORTIFY_SOURCE=" "$commands"
    check_equal "" "$(grep -v -e "-D_FORTIFY_SOURCE=" <<<"$commands")"
'
test_case 'the packager'\''s -O2 is the only optimisation' '
    check_no_match " -O3 " "$(cat "$build/compile_commands.json")"
'
test_case 'no .comment section' '
    check_no_match "\.comment" "$(readelf -S "$binary")"
'
test_case 'the binary is stripped' '
    test_require file file
    check_match ", stripped" "$(file "$binary")"
'
test_case 'the C++ runtime is shared' '
    check_match "NEEDED.*libstdc[+][+]" "$(readelf -d "$binary")"
'
test_case 'shlibdeps computed Depends' '
    check_match "libstdc[+][+]6 [(]>=" "$(dpkg-deb -f "$deb" Depends)"
'
test_case 'the copyright file is machine-readable' '
    check_match "^Format: .*copyright-format/1.0/" "$(head -n 1 "$unpacked/usr/share/doc/norva/copyright")"
'
test_case 'the copyright file names Apache-2.0' '
    check_match "^License: Apache-2.0$" "$(cat "$unpacked/usr/share/doc/norva/copyright")"
'
test_case 'changelog.gz is a Debian changelog of this version' '
    check_match "^norva [(]$version[)] " "$(zcat "$unpacked/usr/share/doc/norva/changelog.gz" | head -n 1)"
'
test_case 'no description line is longer than 80' '
    check_no_match ".{81}" "$(dpkg-deb -f "$deb" Description)"
'
test_case 'the man page renders without warnings' '
    check_equal "" "$(zcat "$unpacked/$page" | groff -man -ww -z 2>&1)"
'
# "SECTION PAGE" for each page that SEE ALSO names.
see_also=$(zcat "$unpacked/$page" | sed -n '/^\.SH SEE ALSO/,$s/^\.BR \(.*\) (\([0-9]\)),\{0,1\}$/\2 \1/p' |
    sed 's/\\-/-/g')
test_case 'SEE ALSO names pages' '
    check_match "^[0-9] " "$see_also"
'

# The install into this machine. A norva package found installed is not
# this test's to replace or remove; the one it installs goes when it ends.
cannot_install=""
if [ "$(id -u)" -ne 0 ]; then
    cannot_install="installing the package takes root"
elif dpkg-query -W -f='${Status}' norva 2>/dev/null | grep -q 'ok installed'; then
    cannot_install="a norva package is already installed here, and it is not this test's to replace"
fi
ours=$test_tmp/installed-by-this-test
remove_ours() {
    [ -e "$ours" ] || return 0
    if dpkg-query -W -f='${Status}' norva 2>/dev/null | grep -qv 'not-installed'; then
        dpkg --purge norva >/dev/null
    fi
}
test_when_finished remove_ours
installed_case() { # NAME BODY [ARG...]
    local name=$1 body=$2
    shift 2
    test_case "$name" "[ -z \"\$cannot_install\" ] || test_skip \"\$cannot_install\"
$body" "$@"
}
bash_completes() { # WORDS...
    bash -c '. /usr/share/bash-completion/completions/norva
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _norva; echo "${COMPREPLY[*]}"' - "$@"
}

installed_case 'dpkg -i installs the package' '
    touch "$ours"
    check_status 0 dpkg -i "$deb"
'
installed_case 'the package depends on podman' '
    check_match podman "$(dpkg-query -W -f="\${Depends}" norva)"
'
installed_case 'norva version prints the banner' '
    check_equal "NORVA CLI $version" "$(/usr/bin/norva version)"
'
installed_case 'norva is found on PATH' '
    check_equal /usr/bin/norva "$(command -v norva)"
'
installed_case 'man finds the page' '
    check_match "/$page$" "$(man -w norva)"
'
# podman is installed, as the package depends on it.
while read -r section see_page; do
    installed_case "man finds $see_page($section) from SEE ALSO" 'check_status 0 man -w "$1" "$2"' "$section" "$see_page"
done <<<"$see_also"
installed_case 'bash completes the command word' '
    check_equal "status start" "$(bash_completes norva st)"
'
for file in "${files[@]}"; do
    installed_case "$file is installed" 'check_exists "$1"' "$file"
done

installed_case 'dpkg -r removes the package' '
    check_status 0 dpkg -r norva
'
# Not even configuration files keep it listed: no status, or not-installed.
installed_case 'dpkg no longer knows norva' '
    check_match "^(|.*not-installed)$" "$(dpkg-query -W -f="\${Status}" norva 2>/dev/null)"
'
for file in "${files[@]}"; do
    installed_case "$file is gone" 'check_missing "$1"' "$file"
done

test_done
