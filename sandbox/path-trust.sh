#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by make-sandbox.sh: whether a folder can be trusted, and entering
# it. A folder is trusted when every folder from / down to it belongs to
# root or to us (EUID) and, unless sticky, is writable by no one else: only
# then can no one else rename, swap or plant anything on the way. Folders are
# compared by device and inode, and mounts by the kernel's number for them.

# The absolute path of folder $1, links resolved.
real_dir() { cd -P -- "$1" >/dev/null && pwd -P; }

# Device and inode of what $1 leads to: folders are told apart by these, as a
# link, a bind mount or another spelling gives one folder many paths.
same_file() { # PATH PATH
    local a b
    a=$(stat -L -c %d:%i -- "$1" 2>/dev/null) && b=$(stat -L -c %d:%i -- "$2" 2>/dev/null) && [ "$a" = "$b" ]
}

# Whether every folder from / down to the physical path $1 belongs to root or
# to us and, unless sticky, is writable by no one else: only then can no one
# else rename, swap or plant anything on the way to what is made there.
# Prints the first folder that fails, with its owner and mode.
trusted_path() { # PHYSICAL-PATH
    local folder=/ rest=${1#/} owner mode
    while :; do
        read -r owner mode < <(stat -c '%u %a' -- "$folder" 2>/dev/null) || {
            echo "the folder $folder cannot be read"; return 1
        }
        if { [ "$owner" != 0 ] && [ "$owner" != "$EUID" ]; } \
            || { ((8#$mode & 8#022)) && ! ((8#$mode & 8#1000)); }; then
            echo "the folder $folder belongs to uid $owner with mode $mode"
            return 1
        fi
        [ -n "$rest" ] || return 0
        folder=${folder%/}/${rest%%/*}
        case $rest in */*) rest=${rest#*/} ;; *) rest="" ;; esac
    done
}

# The physical path of folder $1 once it is trusted. Prints the reason
# otherwise.
trusted_dir() { # PATH
    local physical why
    if ! physical=$(real_dir "$1" 2>/dev/null); then
        echo "$1 is not a folder"
        return 1
    fi
    if ! why=$(trusted_path "$physical"); then
        echo "$why"
        return 1
    fi
    printf '%s\n' "$physical"
}

# The system's words for why folder $1 cannot be entered; fails when it can.
enter_error() { # PATH
    local words
    words=$( (cd -P -- "$1") 2>&1 >/dev/null) && return 1
    printf '%s\n' "${words##*: }"
}

# The physical path of folder $2 once it can be entered and written and is
# trusted; WHAT names it in the reason printed otherwise.
usable_folder() { # WHAT PATH
    local physical why
    if why=$(enter_error "$2"); then
        echo "$1 $2 cannot be entered: $why"
        return 1
    fi
    physical=$(real_dir "$2")
    if ! why=$(trusted_path "$physical"); then
        echo "$1 $2 is not safe for the sandbox: $why; every folder down to it must be root's or yours and, unless sticky, writable by no one else"
        return 1
    fi
    if [ ! -w "$physical" ]; then
        echo "$1 $2 cannot be written by uid $EUID"
        return 1
    fi
    printf '%s\n' "$physical"
}

# The folder that holds what path $1 names, as dirname says.
parent_of() { # PATH
    local path=$1
    while [ "${path%/}" != "$path" ]; do path=${path%/}; done
    case $path in
        "") echo / ;;
        */*) path=${path%/*}; echo "${path:-/}" ;;
        *) echo . ;;
    esac
}

# Whether folder $1, as spelled, is reached through no symbolic link, so
# that the folder that is worked on is the one named, and not, say, another
# clone's build tree that a link named "build" leads to: every folder of a
# relative path, from where the caller stands, and the folder itself in any
# spelling ("LINK/", "LINK/."). An absolute path may lead through links above
# the folder, as CMake names its build tree below the caller's $PWD, links
# and all; the folders that the links lead to are checked for trust all the
# same. Prints the link otherwise.
no_link_on_way() { # PATH
    local path=$1 prefix="" part parts
    while :; do
        case $path in
            */) path=${path%/} ;;
            */.) path=${path%/.} ;;
            *) break ;;
        esac
    done
    if [[ $path == /* ]]; then
        # "LINK/.." is the folder above where LINK leads.
        while [[ $path == */.. ]]; do path=${path%/..}; done
        [ ! -L "$path" ] && return 0
        echo "$path is a symbolic link; name the folder by its own path"
        return 1
    fi
    IFS=/ read -r -a parts <<<"$path"
    for part in "${parts[@]}"; do
        case $part in "" | .) continue ;; esac
        prefix+=${prefix:+/}$part
        if [ -L "$prefix" ]; then
            echo "$prefix is a symbolic link; name the folder by its own path"
            return 1
        fi
    done
}

# What enter_dir answers: it changes the caller's folder, so it can only
# leave its answers behind, never print them.
dir="" refusal=""

# shellcheck disable=SC2034 # refusal is read by the callers
# Enters folder $1 once it is reached through no link and every folder from
# / down to it is trusted: from then on it is worked on only as ".", which
# is checked to be the folder that was checked. Sets dir to its physical
# path (for messages and records, never for work), and refusal otherwise.
enter_dir() { # PATH
    local why
    refusal=""
    case $1 in
        *$'\n'*) refusal="its name holds a line break"; return 1 ;;
    esac
    why=$(no_link_on_way "$1") || { refusal=$why; return 1; }
    if why=$(enter_error "$1"); then
        refusal="it cannot be entered: $why"
        return 1
    fi
    cd -P -- "$1" || return 1
    dir=$(pwd -P)
    if ! why=$(trusted_path "$dir"); then
        refusal="$why; every folder down to it must be root's or yours and, unless sticky, writable by no one else"
        return 1
    fi
    if ! same_file . "$dir" || [ ! -O . ]; then
        refusal="it is not a folder of uid $EUID"
        return 1
    fi
}

# The mount that folder $1 lies on, by the number the kernel gives it: a
# path seen from another mount namespace, or after a disk was unmounted,
# leads to another mount, with another number, even where it looks the same.
mount_id() { # FOLDER
    local fd key value id=""
    exec {fd}<"$1" || return 1
    while read -r key value; do
        [ "$key" != mnt_id: ] || id=$value
    done <"/proc/$BASHPID/fdinfo/$fd"
    exec {fd}<&-
    [ -n "$id" ] && printf '%s\n' "$id"
}

# What the files "tree" and "storage" hold: the physical path of a folder,
# then the mount of FOLDER, the folder itself as it is held (its path may
# lead elsewhere by then).
place_record() { # PATH FOLDER
    local id
    id=$(mount_id "$2") || return 1
    printf '%s\nmount %s\n' "$1" "$id"
}

# Whether the folder that record $1 names is gone for sure: the deepest
# folder on its path that is still there lies on the mount it was recorded
# on. Where that leads to another mount (another mount namespace, as a test
# may make, an unmounted disk, a bind mount gone), the folder may only be out
# of sight, and is not taken for gone; nor is one whose record has no mount.
recorded_gone() { # RECORD-FILE
    local path line folder
    [ -f "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
    { IFS= read -r path && IFS= read -r line; } <"$1" || return 1
    case $path:$line in /*:"mount "[0-9]*) ;; *) return 1 ;; esac
    folder=$path
    while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do
        folder=${folder%/*}
        folder=${folder:-/}
    done
    [ -d "$folder" ] && [ "$(mount_id "$folder" 2>/dev/null)" = "${line#mount }" ]
}
