#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: sh_bash_test.sh BUILD-DIR [JOBS]
#
# Runs the unit and fault tests of BUILD-DIR again with bash as /bin/sh, as
# Fedora has it, with JOBS CPU slots (default: the CPUs) as make check
# gives them, but for the flood rows: once the shell has started their
# writers it plays no part, and they keep two CPUs busy for the whole
# bound. bash is bound over /bin/sh in a private mount namespace, so nothing
# outside the tests sees the change, and it is gone when they end.
# Root makes the namespace itself; a plain user makes it inside a user
# namespace of its own where the kernel allows that, and skips otherwise.
# A skip fails where NORVA_STRICT_TESTS=1 says the check must run. The
# tests' own output shows when they fail (NORVA_TEST_VERBOSE=1: always).
build=${1:?usage: sh_bash_test.sh BUILD-DIR [JOBS]}
jobs=${2:-$(nproc)}
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init sh-bash
test_require unshare util-linux
test_require mount mount

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    enter=(unshare --mount --propagation private)
elif unshare --user --map-root-user --mount true 2>/dev/null; then
    # Inside, the user is root of its own namespace only, which is enough to
    # bind a file over another in its own mount namespace; the tests then run
    # in a user namespace nested in it, so that they see a plain user's
    # rights, not root's: as the user again where unshare can map the ids
    # back (util-linux 2.38 and later), as no one in particular otherwise.
    enter=(unshare --user --map-root-user --mount --propagation private)
    as_user=(unshare --user)
    if unshare --help | grep -q -- --map-user; then
        as_user+=(--map-user="$(id -u)" --map-group="$(id -g)")
    fi
else
    test_skip_all "needs root, or a kernel that lets a plain user make a user namespace"
fi

# Runs COMMAND in BUILD-DIR, in a mount namespace of its own where bash is
# bound over /bin/sh, as the caller again (see above).
with_bash_as_sh() { # COMMAND...
    # shellcheck disable=SC2016 # expanded by the inner shell
    "${enter[@]}" bash -c '
        set -eu
        mount --bind "$(command -v bash)" /bin/sh
        if [ -z "$(/bin/sh -c "echo \"\$BASH_VERSION\"")" ]; then
            echo "/bin/sh is not bash after the bind mount" >&2
            exit 1
        fi
        echo "/bin/sh is now bash $(/bin/sh -c "echo \"\$BASH_VERSION\"")"
        cd "$1"
        shift
        exec "$@"' sh-bash "$build" "${as_user[@]}" "$@"
}

outside=$(stat -L -c %d:%i /bin/sh)
test_case 'bash is /bin/sh in the namespace, for the tests too' '
    check_match "^[0-9]" "$(with_bash_as_sh /bin/sh -c "echo \"\$BASH_VERSION\"" | tail -n 1)"
'
# The CPU slots of tests/CMakeLists.txt, as make check gives them.
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %s}]}]}\n' "$jobs" \
    >"$build/cpus-sh-bash.json" || test_fatal "cannot write $build/cpus-sh-bash.json"
test_case 'the unit and fault tests pass with bash as /bin/sh' \
    with_bash_as_sh ctest --output-on-failure -j "$((jobs + 32))" --resource-spec-file cpus-sh-bash.json \
    -L 'unit|faults' -E '^Faults/Flood\.'
test_case 'outside the namespace /bin/sh is what it was' check_equal "$outside" "$(stat -L -c %d:%i /bin/sh)"

test_done
