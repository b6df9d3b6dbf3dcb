# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the shell checks: counts passed and failed cases and prints each
# failure, then a closing "N passed, N failed" line.
passed=0
failed=0

check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
    fi
}

expect_equal() { # DESCRIPTION EXPECTED GOT
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1 -> '$3', expected '$2'"
    fi
}

finish() { # NAME
    echo "$1: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
