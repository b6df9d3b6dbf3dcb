#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: completion_test.sh DIR
#
# Checks the completions in DIR: the three words for the first argument,
# nothing after it. bash always; fish and zsh where they are installed
# (without them, their cases skip, which fails under NORVA_STRICT_TESTS=1).
dir=${1:?usage: completion_test.sh DIR}
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"
test_init completion
test_setup "read $dir/norva.bash" . "$dir/norva.bash"

# What bash offers for the last WORD typed after "norva", all words given.
bash_completes() { # EXPECTED WORD...
    local expected=$1
    shift
    COMP_WORDS=(norva "$@")
    COMP_CWORD=$#
    _norva
    check_equal "$expected" "${COMPREPLY[*]}"
}
# "offers nothing", or what it offers, in quotes.
offers() { # EXPECTED
    if [ -n "$1" ]; then echo "offers \"$1\""; else echo "offers nothing"; fi
}
bash_row() { # EXPECTED WORD...
    test_case "bash: \"norva ${*:2}\" $(offers "$1")" bash_completes "$@"
}
# offered | the words typed, the last one being completed
bash_row "version status start" ""
bash_row "status start" st
bash_row "status start" sta
bash_row "start" star
bash_row "version" v
bash_row "" x
bash_row "" status ""
bash_row "" version s
bash_row "" start again ""

# An empty config folder keeps the user's own fish setup out; older fish
# (Debian 11's 3.1) has no --no-config. It is fish's runtime folder too,
# which fish otherwise makes in /tmp.
fish_config=$test_tmp/fish
mkdir "$fish_config"
fish_completes() { # EXPECTED COMMANDLINE
    test_require fish fish
    check_equal "$1" "$(XDG_CONFIG_HOME=$fish_config XDG_RUNTIME_DIR=$fish_config \
        fish -c "source '$dir/norva.fish'; complete -C '$2'" | cut -f1 | tr '\n' ' ')"
}
fish_row() { # EXPECTED COMMANDLINE
    test_case "fish: \"$2\" $(offers "$1")" fish_completes "$@"
}
# offered, each followed by a space | the command line
fish_row "start status version " "norva "
fish_row "start status " "norva st"
fish_row "" "norva status "

test_case 'zsh reads _norva' '
    test_require zsh zsh
    check_status 0 zsh -n "$dir/_norva"
'

test_done
