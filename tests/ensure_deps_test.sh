#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: ensure_deps_test.sh
#
# scripts/ensure-deps.sh against stand-in dpkg-query, apt-get, sudo and id on
# a PATH of the test's own: a plain user is told each missing package once,
# with the command that installs them on that system (sudo there or not);
# --missing only lists them; and root's install, run in a mount namespace of
# its own so that the policy-rc.d it writes never reaches the machine, shows
# a line at least every 10 s while apt-get is silent for longer.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init ensure_deps
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/ensure-deps.sh

# The commands the script uses, and stand-ins: dpkg-query says installed
# for every package but those in $NOT_INSTALLED, id -u says $AS_UID, and
# apt-get's install prints a line 3 s after the first, which is shown
# later if at all, and is then silent for 12 s.
bin=$test_tmp/bin
make_bin() {
    local command path
    mkdir "$bin" || return 1
    for command in bash env awk sort comm find sed cat chmod rm tr paste sleep unshare mount; do
        path=$(command -v "$command") || return 1
        ln -s "$path" "$bin/$command" || return 1
    done
    cat >"$bin/dpkg-query" <<'EOF' || return 1
#!/bin/sh
for package; do :; done
case " $NOT_INSTALLED " in *" $package "*) exit 1 ;; esac
printf 'install ok installed'
EOF
    printf '#!/bin/sh\n[ "$1" = -u ] && echo "$AS_UID"\n' >"$bin/id" || return 1
    cat >"$bin/apt-get" <<'EOF' || return 1
#!/bin/sh
[ "$1" = install ] || exit 0
echo "Need to get 1 kB of archives."
sleep 3
echo "Unpacking stand-in ..."
sleep 12
echo "Setting up stand-in ..."
EOF
    printf '#!/bin/sh\nexit 0\n' >"$bin/systemctl" || return 1
    chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get" "$bin/systemctl"
}
test_setup 'a PATH of stand-ins' make_bin

# ensure NOT-INSTALLED AS-UID NEED...: the script's output and status.
ensure() {
    status=0
    out=$(env -i PATH="$bin" NOT_INSTALLED="$1" AS_UID="$2" bash "$script" "${@:3}" 2>&1) || status=$?
}
with_sudo() { printf '#!/bin/sh\n' >"$bin/sudo" && chmod +x "$bin/sudo"; }
without_sudo() { rm -f "$bin/sudo"; }

# case | sudo | needs | the command it gives
while IFS='|' read -r name sudo needs command; do
    test_case "$name" '
        "$1"
        test_when_finished without_sudo
        # shellcheck disable=SC2086 # one word a need
        ensure "cmake groff-base man-db" 1000 $2
        check_equal 1 "$status"
        check_equal "norva: please install these packages first: ${3#*install }
       $3" "$out"
    ' "$sudo" "$needs" "$command"
done <<'EOF'
a plain user with sudo is told the sudo command|with_sudo|build|sudo apt-get install cmake
a plain user without sudo is told to run it as root|without_sudo|build|as root (su -, as there is no sudo): apt-get install cmake
a package two needs ask for is named once|with_sudo|check package build|sudo apt-get install groff-base man-db cmake
EOF

test_case '--missing lists the missing packages, each once, and installs nothing' '
    ensure "cmake groff-base" 0 --missing build check package
    check_equal 0 "$status"
    check_equal "cmake groff-base" "$out"
'
test_case 'nothing missing: nothing said' '
    ensure "" 1000 build podman
    check_equal 0 "$status"
    check_equal "" "$out"
'

# Each line of the install's output with the second it came, as the caller
# sees it; then the longest wait between two lines.
timed_install() {
    env -i PATH="$bin" NOT_INSTALLED=cmake AS_UID=0 unshare --mount --propagation private \
        "$bin/bash" -c 'mount -t tmpfs tmpfs /usr/sbin && exec bash "$0" build' "$script" 2>&1 |
        while IFS= read -r line; do echo "$SECONDS $line"; done
}
mount_namespace() {
    unshare --mount --propagation private true 2>/dev/null && return
    echo "needs a private mount namespace (unshare --mount), which this machine refuses"
    return 1
}
test_prereq mountns mount_namespace
test_case --needs root,mountns "root's install shows a line at least every 10 s while apt-get is silent" '
    SECONDS=0
    lines=$(timed_install)
    printf "%s\n" "$lines"
    check_match "^[0-9]+ ensure-deps: as root, installing with apt-get what is missing: cmake$" "$lines"
    check_match "still at work after: Unpacking stand-in" "$lines"
    check_match "Setting up stand-in" "$lines"
    check_equal "" "$(awk -v last=0 "\$1 - last > 10 { print \"a wait of \" \$1 - last \" s before: \" \$0 } { last = \$1 }" <<<"$lines")"
'

test_done
