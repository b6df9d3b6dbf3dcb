# SPDX-License-Identifier: Apache-2.0
# bash completion for norva: the command word, and nothing after it.
_norva()
{
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W 'version status start' -- "${COMP_WORDS[1]}")
    fi
}
complete -F _norva norva
