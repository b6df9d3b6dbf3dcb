#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: completion_test.sh DIR
#
# Checks the completions in DIR: the three words for the first argument,
# nothing after it. bash always; fish and zsh where they are installed.
# Prints each failure and ends with a count.
set -u
dir=$1
. "$dir/norva.bash"

. "$(dirname "$0")/checks.sh"

bash_check() { # EXPECTED WORDS...
    local expected=$1
    shift
    COMP_WORDS=(norva "$@")
    COMP_CWORD=$#
    _norva
    expect_equal "bash: norva $*" "$expected" "${COMPREPLY[*]}"
}

bash_check "version status start" ""
bash_check "status start" "st"
bash_check "status start" "sta"
bash_check "start" "star"
bash_check "version" "v"
bash_check "" "x"
bash_check "" "status" ""
bash_check "" "version" "s"
bash_check "" "start" "again" ""

# An empty config folder keeps the user's own fish setup out; older fish
# (Debian 11's 3.1) has no --no-config.
fish_check() { # EXPECTED COMMANDLINE
    expect_equal "fish: $2" "$1" \
        "$(XDG_CONFIG_HOME=$fish_config fish -c "source '$dir/norva.fish'; complete -C '$2'" | cut -f1 | tr '\n' ' ')"
}
if command -v fish >/dev/null; then
    fish_config=$(mktemp -d)
    trap 'rm -rf "$fish_config"' EXIT
    fish_check "start status version " "norva "
    fish_check "start status " "norva st"
    fish_check "" "norva status "
fi
if command -v zsh >/dev/null; then
    check "zsh reads _norva" zsh -n "$dir/_norva"
fi

finish completion
