#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: rpm_test.sh RPM
#
# Checks the RPM as Fedora would: rpmlint (with Fedora's settings where its
# defaults differ, packaging/rpmlint.toml) finds nothing but the missing
# signature, and the metadata and file list are what Fedora expects: the
# files of tests/installed_files.sh, the licence and NEWS, and none of the
# folders the system owns. Then installs it into a throwaway root folder
# and erases it again; a plain user does that as root of a user namespace
# of its own, and skips it where the kernel does not allow one.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/installed_files.sh
. "$here/installed_files.sh"
test_init rpm
test_require rpm rpm

rpm=$(realpath "$1")
# rpm and rpmlint keep files in TMPDIR: the test's own folder.
export TMPDIR=$test_tmp

query() { rpm -qp "$@" "$rpm" 2>/dev/null; }
files=$(query -l)

test_case 'rpmlint finds only the missing signature' '
    if ! command -v rpmlint >/dev/null && . /etc/os-release && [ "$ID-$VERSION_ID" = debian-11 ]; then
        test_not_applicable "Debian 11 has no rpmlint"
    fi
    test_require rpmlint rpmlint
    # The spell checker'\''s own word list for the names the texts use.
    mkdir -p "$test_tmp/config/enchant"
    printf "%s\n" podman "podman'\''s" >"$test_tmp/config/enchant/en_US.dic"
    # Its status is not 0 for the missing signature alone: what it found is the check.
    findings=$(XDG_CONFIG_HOME=$test_tmp/config rpmlint -c "$here/../packaging/rpmlint.toml" "$rpm" 2>&1) || true
    check_equal "norva.$(query --qf "%{ARCH}"): E: no-signature" "$(grep -E "^norva[^ ]*: [EW]: " <<<"$findings")"
'
test_case 'License: Apache-2.0' '
    check_equal Apache-2.0 "$(query --qf "%{LICENSE}")"
'
test_case 'not relocatable' '
    check_equal "(none)" "$(query --qf "%{PREFIXES}")"
'
test_case 'LICENSE is a %license file' '
    check_match "^/usr/share/licenses/norva/LICENSE$" "$(query --licensefiles)"
'
test_case 'Requires: podman' '
    check_match "^podman$" "$(query --requires)"
'
test_case 'the description is the project'\''s own' '
    check_match "^norva prints its banner" "$(query --qf "%{DESCRIPTION}")"
'

# The installed files, with the zsh completion where Fedora's zsh looks,
# and the documents.
while read -r path; do
    test_case "the package holds $path" 'check_match "^$1$" "$files"' "$path"
done < <(installed_files /usr /usr/share/zsh/site-functions
    printf '%s\n' /usr/share/licenses/norva/LICENSE /usr/share/doc/norva/NEWS)
# Folders the system or the shells own.
for path in /usr /usr/bin /usr/share /usr/share/man /usr/share/man/man1 /usr/share/zsh \
    /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions /usr/share/bash-completion \
    /usr/share/bash-completion/completions /usr/share/fish /usr/share/fish/vendor_completions.d; do
    test_case "the package does not own $path" 'check_no_match "^$1$" "$files"' "$path"
done

# Installing sets owners, which takes root: a plain user is root of a user
# namespace of its own for it, where the kernel allows that.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(unshare --user --map-root-user)
cannot_install=""
if ! "${as_root[@]}" true 2>/dev/null; then
    cannot_install="installing takes root, or a kernel that lets a plain user make a user namespace"
fi
root=$test_tmp/root
installed_case() { # NAME BODY
    test_case "$1" "[ -z \"\$cannot_install\" ] || test_skip \"\$cannot_install\"
$2"
}

installed_case 'rpm -i into a throwaway root' '
    check_status 0 "${as_root[@]}" rpm --root "$root" --initdb
    check_status 0 "${as_root[@]}" rpm --root "$root" -i --nodeps "$rpm"
'
installed_case 'the installed norva prints its banner' '
    check_equal "NORVA CLI $(query --qf "%{VERSION}")" "$("$root/usr/bin/norva" version 2>&1)"
'
installed_case 'the program is 0755, the other files 0644, every folder 0755' '
    check_equal "" "$(find "$root/usr" -type d ! -perm 0755)"
    check_equal "" "$(find "$root/usr" -type f ! -perm 0644 ! -path "*/bin/norva")"
    check_equal "" "$(find "$root/usr/bin/norva" ! -perm 0755)"
'
installed_case 'rpm -e erases it' '
    check_status 0 "${as_root[@]}" rpm --root "$root" -e norva
'
installed_case 'no file is left below /usr' '
    check_equal "" "$(find "$root/usr" -type f 2>/dev/null)"
'

test_done
