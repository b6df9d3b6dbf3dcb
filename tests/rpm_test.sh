#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: rpm_test.sh RPM
#
# Checks the RPM as Fedora would: rpmlint (with Fedora's settings where its
# defaults differ, packaging/rpmlint.toml) finds nothing but the missing
# signature, and the metadata and file list are what Fedora expects. As
# root, also installs it into a throwaway root folder and erases it again.
# shellcheck disable=SC2016 # the bash -c script expands in the child
set -u
rpm=$1
here=$(dirname "$0")

. "$here/checks.sh"

query() { rpm -qp "$@" "$rpm" 2>/dev/null; }

findings=$(rpmlint -c "$here/../packaging/rpmlint.toml" "$rpm" 2>/dev/null | grep -E '^norva[^ ]*: [EW]: ')
expect_equal "rpmlint finds only the missing signature" "norva.$(query --qf '%{ARCH}'): E: no-signature" "$findings"
expect_equal "License" "Apache-2.0" "$(query --qf '%{LICENSE}')"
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

if [ "$(id -u)" -eq 0 ]; then
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    check "rpm -i into a throwaway root" sh -c "rpm --root '$root' --initdb && rpm --root '$root' -i --nodeps '$rpm'"
    expect_equal "the installed norva prints its banner" "NORVA CLI 1.0" "$("$root/usr/bin/norva" version 2>&1)"
    check "rpm -e erases it" rpm --root "$root" -e norva
    expect_equal "no file is left below /usr" "" "$(find "$root/usr" -type f 2>/dev/null)"
fi

finish rpm
