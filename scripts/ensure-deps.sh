#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: ensure-deps.sh [--missing] NEED... (build, podman, check, package,
#        package-check, rpm, bench, remote, archive, release)
#
# Makes sure the Debian packages that each named need asks for are installed.
# Installs only what is missing, with apt-get, when run as root, saying so
# and showing apt-get's progress; otherwise names the packages to install,
# with the command that installs them here, and fails. --missing only prints
# the missing packages on one line, and installs nothing.
set -euo pipefail

only_list=false
if [ "${1:-}" = --missing ]; then
    only_list=true
    shift
fi

packages=()
for need in "$@"; do
    case $need in
        build) packages+=(cmake make g++ libgtest-dev libgmock-dev) ;;
        podman) packages+=(podman runc uidmap) ;;
        # strace: the faults the signal test injects into signal-processes.pl.
        check) packages+=(clang-tidy clang-format cppcheck groff-base man-db mandoc shellcheck zsh fish bash-completion strace) ;;
        package) packages+=(dpkg-dev groff-base man-db binutils) ;;
        package-check) packages+=(lintian devscripts file) ;;
        # elfutils: eu-strip, for rpm's debuginfo step where it has one (Debian 13).
        rpm) packages+=(rpm rpmlint elfutils) ;;
        bench) packages+=(python3) ;;
        remote) packages+=(openssh-server openssh-client iproute2) ;;
        # The release test's archive functions, against a web server of the test's own.
        archive) packages+=(python3 wget iproute2) ;;
        release) packages+=(debootstrap wget procps util-linux iproute2 git) ;;
        *) echo "ensure-deps: unknown need: $need" >&2; exit 2 ;;
    esac
done

# What a release lacks: its check says so when it runs.
release=$( (. /etc/os-release && echo "${ID:-}-${VERSION_ID:-}") 2>/dev/null || true)
if [ "$release" = debian-11 ]; then
    for i in "${!packages[@]}"; do
        [ "${packages[$i]}" = rpmlint ] && unset 'packages[i]'
    done
fi

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# Each package once, in the order first asked for: needs share some.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk 'NF && !seen[$0]++')

missing=()
if command -v dpkg-query >/dev/null; then
    for package in "${packages[@]}"; do
        installed "$package" || missing+=("$package")
    done
else
    # Not Debian: judge by the commands alone and let CMake find GoogleTest.
    for package in "${packages[@]}"; do
        case $package in
            g++) command -v c++ >/dev/null || missing+=("a C++20 compiler") ;;
            lib*) ;;
            # The checks that need these skip without them.
            zsh | fish | bash-completion) ;;
            groff-base) command -v groff >/dev/null || missing+=(groff) ;;
            man-db) command -v man >/dev/null || missing+=(man) ;;
            dpkg-dev) command -v dpkg-buildflags >/dev/null || missing+=(dpkg-dev) ;;
            binutils) command -v objcopy >/dev/null || missing+=(binutils) ;;
            devscripts) command -v hardening-check >/dev/null || missing+=("hardening-check (devscripts)") ;;
            *) command -v "$package" >/dev/null || missing+=("$package") ;;
        esac
    done
fi
if $only_list; then
    echo "${missing[*]}"
    exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0

# The command that installs them on this system, for whoever runs it.
install_command() {
    if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
        return 1
    elif [ "$(id -u)" -eq 0 ]; then
        echo "apt-get install ${missing[*]}"
    elif command -v sudo >/dev/null; then
        echo "sudo apt-get install ${missing[*]}"
    else
        echo "as root (su -, as there is no sudo): apt-get install ${missing[*]}"
    fi
}

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "norva: please install these packages first: ${missing[*]}" >&2
    if how=$(install_command); then
        echo "       $how" >&2
    fi
    exit 1
fi

# apt-get's lines, one every 5 s at most, and its last; where none has
# been shown for 8 s (a large download on a slow mirror), a line that it is
# still at work, so that a long install never looks stuck. The wait counts
# from the last line shown, not the last one read, and SECONDS counts whole
# seconds: so no two lines are 10 s apart.
show_progress() { # STEP
    local line last=starting start=$SECONDS shown=$SECONDS status unshown="" wait
    while :; do
        status=0 wait=$((shown + 8 - SECONDS))
        [ "$wait" -ge 1 ] || wait=1
        IFS= read -r -t "$wait" line || status=$?
        if [ "$status" -gt 128 ]; then
            echo "  apt-get $1, $((SECONDS - start)) s: still at work after: $last"
            shown=$SECONDS
            continue
        fi
        if [ "$status" -ne 0 ]; then
            [ -z "$unshown" ] || echo "  apt-get $1, $((SECONDS - start)) s: $unshown"
            return 0
        fi
        last=$line unshown=$line
        if [[ $line == "Need to get"* || $line == "After this operation"* ]] || [ $((SECONDS - shown)) -ge 5 ]; then
            echo "  apt-get $1, $((SECONDS - start)) s: $line"
            shown=$SECONDS unshown=""
        fi
    done
}
# Runs apt-get STEP ARG... with its progress shown; what it says on its
# error stream (errors, warnings) comes through as it is.
apt_step() { # STEP ARG...
    local status=0
    apt-get "$1" -q -o Dpkg::Use-Pty=0 "${@:2}" </dev/null | show_progress "$1" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "ensure-deps: apt-get $1 failed (status $status), see its lines above" >&2
        exit 1
    fi
}

echo "ensure-deps: as root, installing with apt-get what is missing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A package such as openssh-server starts its service when installed; the
# tests start servers of their own on their own addresses, and nothing else
# should listen because of them. policy-rc.d is Debian's way to say so.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by norva ensure-deps.sh while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
# A package may also enable its service for the next boot (openssh-server
# enables ssh.service): each unit that the install enables is disabled again.
unit_links() { find /etc/systemd/system -type l -printf '%P\n' 2>/dev/null | sort; }
links_before=$(unit_links)
apt_step update
apt_step install -y "${missing[@]}"
if command -v systemctl >/dev/null; then
    comm -13 <(echo "$links_before") <(unit_links) | sed -n 's,^[^/]*\.\(wants\|requires\)/,,p' | sort -u |
        while read -r unit; do systemctl disable --quiet "$unit" || true; done
fi
