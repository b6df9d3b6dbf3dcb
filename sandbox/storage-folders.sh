#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by make-sandbox.sh: the folders mktemp makes for a sandbox (its
# storage folder and run folder), the links that lead to them and the files
# that name them back, each checked before it is used.

# Whether the last part of path $1 matches that of PATTERN, the regular
# expression for what mktemp makes of TEMPLATE. Prints the reason otherwise.
mktemp_name() { # PATH PATTERN TEMPLATE
    [[ ${1##*/} =~ ^${2##*/}$ ]] && return 0
    echo "$1 is not a folder $3"
    return 1
}

# Whether $1 is a folder of ours that mktemp made from TEMPLATE: named so, a
# real folder (not a link), owned by us, mode 700. Prints the reason
# otherwise.
our_folder() { # PATH TEMPLATE
    local path=$1 owner mode
    mktemp_name "$path" "${2%XXXXXX}[A-Za-z0-9]{6}" "$2" || return 1
    if [ -L "$path" ] || [ ! -d "$path" ]; then
        echo "$path is not a folder but $(stat -c %F -- "$path" 2>/dev/null || echo missing)"
        return 1
    fi
    read -r owner mode < <(stat -c '%u %a' -- "$path")
    if [ "$owner" != "$EUID" ] || [ "$mode" != 700 ]; then
        echo "$path belongs to uid $owner with mode $mode, not to uid $EUID with mode 700"
        return 1
    fi
}

# A new folder made by mktemp from TEMPLATE, once it is checked to be what
# mktemp makes; WHAT names it in the refusal otherwise.
new_folder() { # TEMPLATE WHAT
    local folder why
    if ! folder=$(mktemp -d "$1" 2>&1); then
        say "cannot make the $2 in ${1%/*}: ${folder##*: }"
        return 1
    fi
    if ! why=$(our_folder "$folder" "$1"); then
        say "refusing the $2 mktemp made: $why"
        return 1
    fi
    printf '%s\n' "$folder"
}

# The physical path of the folder that link $1 names, when it is a folder of
# ours made from TEMPLATE in a trusted folder: what the link names is
# checked, never a path built from it. Prints the reason otherwise, with the
# link named as SHOWN (by default LINK).
linked_folder() { # LINK TEMPLATE [SHOWN]
    local link=${3:-$1} target parent
    target=$(readlink -- "$1")
    mktemp_name "$target" "${2%XXXXXX}[A-Za-z0-9]{6}" "$2" || return 1
    case $target/ in
        */./* | */../* | *//* | [!/]*)
            echo "$link leads to $target, not to a plain absolute path"; return 1 ;;
    esac
    parent=${target%/*}
    if ! parent=$(trusted_dir "${parent:-/}"); then
        echo "$link leads into an unsafe place: $parent"
        return 1
    fi
    target=${parent%/}/${target##*/}
    our_folder "$target" "$2" || return 1
    printf '%s\n' "$target"
}

# The first line of file $1, a plain file of ours, if it holds one.
line_of() { # FILE
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    local line
    IFS= read -r line <"$1" && [ -n "$line" ] && printf '%s\n' "$line"
}

# The build tree's sandbox folder that storage folder $1 names in its file
# "tree", if it names one.
tree_of() { line_of "$1/tree"; }

# The storage folder that the link ./storage names, once it is one of ours
# that belongs to the sandbox folder we are in, $1 (a folder whose make
# ended before it wrote the file "tree" belongs to the tree whose link leads
# to it). Prints the reason otherwise.
checked_storage() { # DIR STATE-TEMPLATE
    local storage tree
    storage=$(linked_folder ./storage "$2" "$1/storage") || { echo "$storage"; return 1; }
    if tree=$(tree_of "$storage") && ! same_file "$tree" .; then
        echo "$storage belongs to the build tree $tree, not to $1"
        return 1
    fi
    printf '%s\n' "$storage"
}

# The run folder of storage folder $1: the folder its link "run" names, once
# it is one of ours that names $1 back (or, as a make that ended early may
# leave, names nothing yet); nothing when there is none (or it went, as /tmp
# may be cleared at boot). Prints the reason when it is neither.
checked_run() { # STATE RUN-TEMPLATE
    local run named
    if [ -L "$1/run" ]; then
        [ -e "$1/run" ] || return 0
        run=$(linked_folder "$1/run" "$2") || { echo "$run"; return 1; }
        if [ -e "$run/storage" ] || [ -L "$run/storage" ]; then
            if ! named=$(line_of "$run/storage") || ! same_file "$named" "$1"; then
                echo "$run is the run folder of ${named:-something else}, not of $1"
                return 1
            fi
        fi
        printf '%s\n' "$run"
    elif [ -e "$1/run" ]; then
        echo "$1/run is no link to a run folder"
        return 1
    fi
}

# Whether the folder we are in is a sandbox folder: it holds the mark this
# script writes. Prints the reason otherwise.
is_sandbox() {
    if [ ! -f ./.norva-sandbox ] || [ -L ./.norva-sandbox ] || [ ! -O ./.norva-sandbox ]; then
        echo "it is no sandbox (it holds no .norva-sandbox)"
        return 1
    fi
}
