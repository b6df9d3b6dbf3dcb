#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: rpm_test.sh RPM
#
# Checks the RPM as Fedora would: rpmlint (with Fedora's settings where its
# defaults differ, packaging/rpmlint.toml) finds nothing but the missing
# signature, and the metadata and file list are what Fedora expects. Then
# installs it into a throwaway root folder and erases it again.
# shellcheck disable=SC2016 # the bash -c script expands in the child
set -u
rpm=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

. "$here/checks.sh"

# rpm and rpmlint keep files in TMPDIR: a folder of the test's own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

query() { rpm -qp "$@" "$rpm" 2>/dev/null; }

if command -v rpmlint >/dev/null; then
    # The spell checker's own word list for the names the texts use.
    mkdir -p "$scratch/config/enchant"
    printf '%s\n' podman "podman's" >"$scratch/config/enchant/en_US.dic"
    findings=$(XDG_CONFIG_HOME=$scratch/config rpmlint -c "$here/../packaging/rpmlint.toml" "$rpm" 2>/dev/null |
        grep -E '^norva[^ ]*: [EW]: ')
    expect_equal "rpmlint finds only the missing signature" "norva.$(query --qf '%{ARCH}'): E: no-signature" "$findings"
elif . /etc/os-release && [ "$ID" = debian ] && [ "$VERSION_ID" = 11 ]; then
    echo "rpmlint check skipped: Debian 11 has no rpmlint"
else
    echo "FAIL: rpmlint is missing (Debian: apt-get install rpmlint)"
    failed=$((failed + 1))
fi
expect_equal "License" "Apache-2.0" "$(query --qf '%{LICENSE}')"
expect_equal "not relocatable" "(none)" "$(query --qf '%{PREFIXES}')"
check "LICENSE is a %license file" sh -c "rpm -qp --licensefiles '$rpm' 2>/dev/null | grep -qx /usr/share/licenses/norva/LICENSE"
check "Requires: podman" sh -c "rpm -qp --requires '$rpm' 2>/dev/null | grep -qx podman"
check "the description is the project's own" sh -c "rpm -qp --qf '%{DESCRIPTION}' '$rpm' 2>/dev/null | grep -q '^norva prints its banner'"

files=$(query -l)
for path in /usr/bin/norva /usr/share/man/man1/norva.1.gz /usr/share/bash-completion/completions/norva \
    /usr/share/zsh/site-functions/_norva /usr/share/fish/vendor_completions.d/norva.fish \
    /usr/share/licenses/norva/LICENSE; do
    check "the package holds $path" grep -qx "$path" <<<"$files"
done
# Folders the system or the shells own.
for path in /usr /usr/bin /usr/share /usr/share/man /usr/share/man/man1 /usr/share/zsh \
    /usr/share/zsh/site-functions /usr/share/zsh/vendor-completions /usr/share/bash-completion \
    /usr/share/bash-completion/completions /usr/share/fish /usr/share/fish/vendor_completions.d; do
    check "the package does not own $path" bash -c '! grep -qx "$1" <<<"$2"' - "$path" "$files"
done

# Installing sets owners, which takes root: a plain user is root of a user
# namespace of its own for it, where the kernel allows that.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(unshare --user --map-root-user)
fi
if "${as_root[@]}" true 2>/dev/null; then
    root=$scratch/root
    check "rpm -i into a throwaway root" "${as_root[@]}" sh -c "rpm --root '$root' --initdb && rpm --root '$root' -i --nodeps '$rpm'"
    expect_equal "the installed norva prints its banner" "NORVA CLI $(query --qf '%{VERSION}')" \
        "$("$root/usr/bin/norva" version 2>&1)"
    check "the program is 0755, the other files 0644, every folder 0755" sh -c \
        "[ -z \"\$(find '$root/usr' -type d ! -perm 0755; find '$root/usr' -type f ! -perm 0644 ! -path '*/bin/norva'; find '$root/usr/bin/norva' ! -perm 0755)\" ]"
    check "rpm -e erases it" "${as_root[@]}" rpm --root "$root" -e norva
    expect_equal "no file is left below /usr" "" "$(find "$root/usr" -type f 2>/dev/null)"
else
    echo "rpm install test skipped: needs root, or a kernel that lets a plain user make a user namespace"
fi

finish rpm
