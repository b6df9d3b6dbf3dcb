#!/usr/bin/env bash
# Usage: completion_test.sh DIR
#
# Checks the completions in DIR: the three words for the first argument,
# nothing after it. bash always; fish and zsh where they are installed.
# Prints each failure and ends with a count.
set -u
dir=$1
. "$dir/norva.bash"

passed=0 failed=0
check() { # EXPECTED WORDS...
    local expected=$1
    shift
    COMP_WORDS=(norva "$@")
    COMP_CWORD=$#
    _norva
    local got="${COMPREPLY[*]}"
    if [ "$got" = "$expected" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: norva $* -> '$got', expected '$expected'"
    fi
}

check "version status start" ""
check "status start" "st"
check "status start" "sta"
check "start" "star"
check "version" "v"
check "" "x"
check "" "status" ""
check "" "version" "s"
check "" "start" "again" ""

fish_check() { # EXPECTED COMMANDLINE
    local got
    got=$(fish --no-config -c "source '$dir/norva.fish'; complete -C '$2'" | cut -f1 | tr '\n' ' ')
    if [ "$got" = "$1" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: fish '$2' -> '$got', expected '$1'"
    fi
}
if command -v fish >/dev/null; then
    fish_check "start status version " "norva "
    fish_check "start status " "norva st"
    fish_check "" "norva status "
fi
if command -v zsh >/dev/null; then
    if zsh -n "$dir/_norva"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: zsh -n _norva"; fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
