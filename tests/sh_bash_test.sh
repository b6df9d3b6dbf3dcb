#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: sh_bash_test.sh BUILD-DIR
#
# Runs the unit and fault tests of BUILD-DIR again with bash as /bin/sh, as
# Fedora has it. bash is bound over /bin/sh in a private mount namespace, so
# nothing outside the tests sees the change, and it is gone when they end.
# Needs root: a plain user skips it, as the other root-only checks. As root,
# a missing unshare or mount skips it too, but fails under CI.
set -euo pipefail
build=$1

if [ "$(id -u)" -ne 0 ]; then
    echo "sh-bash test skipped: needs root to bind bash over /bin/sh"
    exit 0
fi
if ! command -v unshare >/dev/null || ! command -v mount >/dev/null; then
    echo "sh-bash test skipped: needs unshare and mount"
    [ "${CI:-}" != true ]
    exit
fi

# shellcheck disable=SC2016 # expanded by the inner shell
unshare --mount --propagation private bash -c '
    set -eu
    mount --bind "$(command -v bash)" /bin/sh
    if [ -z "$(/bin/sh -c "echo \"\$BASH_VERSION\"")" ]; then
        echo "sh-bash test: /bin/sh is not bash after the bind mount" >&2
        exit 1
    fi
    echo "/bin/sh is now bash $(/bin/sh -c "echo \"\$BASH_VERSION\"")"
    cd "$1" && shift
    exec "$@"' sh-bash "$build" ctest --output-on-failure -j "$(nproc)" -L 'unit|faults'
