#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: ensure-deps.sh NEED... (build, podman, check, package,
#        package-check, rpm, bench, remote, archive, release)
#
# Makes sure the Debian packages that each named need asks for are installed.
# Installs only what is missing, with apt-get, when run as root; otherwise
# names the packages to install and fails.
set -euo pipefail

packages=()
for need in "$@"; do
    case $need in
        build) packages+=(cmake make g++ libgtest-dev libgmock-dev) ;;
        podman) packages+=(podman runc uidmap) ;;
        check) packages+=(clang-tidy clang-format cppcheck groff-base man-db mandoc shellcheck zsh fish bash-completion) ;;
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
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "norva: please install these packages first: ${missing[*]}" >&2
    echo "       (on Debian or Ubuntu: sudo apt-get install ${missing[*]})" >&2
    exit 1
fi
echo "Installing ${missing[*]} ..."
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
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
if command -v systemctl >/dev/null; then
    comm -13 <(echo "$links_before") <(unit_links) | sed -n 's,^[^/]*\.\(wants\|requires\)/,,p' | sort -u |
        while read -r unit; do systemctl disable --quiet "$unit" || true; done
fi
