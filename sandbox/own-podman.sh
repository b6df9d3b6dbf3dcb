#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by make-sandbox.sh: root's sandbox gets a `podman` of its own,
# STATE/bin/podman, first on the PATH that DIR/env sets, which runs the
# machine's podman through mount-view.sh in a private mount namespace, where
# nothing outside the sandbox can be written.

# The second line of every such `podman`, so that one is never taken for the
# machine's podman (a caller may run the script with a sandbox's PATH).
launcher_mark="# the podman of a sandbox of make-sandbox.sh"

# The machine's podman: the first on PATH, by its absolute path, that is no
# sandbox's own. Prints nothing and fails when there is none.
machine_podman() {
    local entry candidate entries
    IFS=: read -r -a entries <<<"$PATH"
    for entry in "${entries[@]}"; do
        case $entry in /*) ;; *) continue ;; esac
        candidate=${entry%/}/podman
        if [ -f "$candidate" ] && [ -x "$candidate" ] \
            && ! sed -n 2p -- "$candidate" 2>/dev/null | grep -qxF -- "$launcher_mark"; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    return 1
}

# $1 quoted for sh: in single quotes, each single quote written as '\''.
sh_quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

# The folders in RUN that VIEW (mount-view.sh) binds over the machine's,
# and the tmpfs mount point for its overlays' upper layers.
make_view_places() { # RUN VIEW
    local place
    for place in $("$BASH" "$2" --places); do
        mkdir -p -- "$1/places/$place"
    done
    chmod 700 "$1/places"
}

# Writes STATE/bin/podman and a copy of VIEW (mount-view.sh) that it runs,
# each by a rename, for PODMAN, the machine's podman. Fails, saying why,
# where no private mount namespace can be had.
write_own_podman() { # STATE RUN PODMAN VIEW
    local unshare launcher
    if ! unshare=$(command -v unshare) || ! unshare --mount --propagation private true 2>/dev/null; then
        say "refusing to make root's sandbox: its podman would write the machine's /etc, /var and /run, and no private mount namespace can be had here to keep it in the sandbox (unshare --mount failed)"
        return 1
    fi
    make_view_places "$2" "$4"
    mkdir -p -- "$1/bin"
    chmod 700 "$1/bin"
    replace_file "$1/bin/mount-view.sh" <"$4"
    launcher="exec $(sh_quoted "$unshare") --mount --propagation private -- $(sh_quoted "$BASH")"
    launcher+=" $(sh_quoted "$1/bin/mount-view.sh") $(sh_quoted "$1") $(sh_quoted "$2") $(sh_quoted "$3") \"\$@\""
    printf '#!/bin/sh\n%s\n%s\n' "$launcher_mark" "$launcher" | replace_file "$1/bin/podman"
    chmod 700 "$1/bin/podman"
}
