#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: ensure-deps.sh NEED... (build, podman, check, package, bench, remote)
#
# Makes sure the Debian packages that each named need asks for are installed.
# Installs only what is missing, with apt-get, when run as root; otherwise
# names the packages to install and fails.
set -euo pipefail

packages=()
for need in "$@"; do
    case $need in
        build) packages+=(cmake make g++ libgtest-dev libgmock-dev) ;;
        podman) packages+=(podman runc) ;;
        check) packages+=(clang-tidy clang-format cppcheck groff-base man-db) ;;
        package) packages+=(dpkg-dev groff-base man-db) ;;
        bench) packages+=(python3) ;;
        remote) packages+=(openssh-server openssh-client iproute2) ;;
        *) echo "ensure-deps: unknown need: $need" >&2; exit 2 ;;
    esac
done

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
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
