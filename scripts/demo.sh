#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: demo.sh BUILD-DIR
#
# Shows the tool at work on a real podman, inside the sandbox that
# sandbox/make-sandbox.sh keeps in BUILD-DIR/sandbox, so the machine's own
# containers and images are left alone. Its last lines, on standard error
# so that the output stays what the tool and podman print, say what it left
# and that make clean removes it.
set -euo pipefail
build=$(cd "$1" && pwd)
sandbox=$build/sandbox

"$(dirname "$0")/../sandbox/make-sandbox.sh" "$sandbox" "$build/norva_hello"
# The tool, its podman and podman's own cleanup all see the sandbox's HOME,
# runtime folder and configuration, never the caller's.
set -a
. "$sandbox/env"
set +a
unset CONTAINER_HOST CONTAINER_CONNECTION

show() { # TITLE COMMAND-WORD
    printf '\n==> %s\n$ norva %s\n' "$1" "$2"
    "$build/norva" "$2"
}

echo "norva demo: podman runs in a sandbox ($sandbox) with its own home, configuration"
echo "and storage in $(readlink "$sandbox/storage"); your own containers and images are not touched."
show "The tool's banner" version
show "Run the demonstration container \"norva\" from the image \"hello-world\"" start
show "Run it again: podman refuses the taken name, and the tool passes its words on" start
show "podman's JSON listing of all containers" status

{
    echo
    echo "norva demo: done. It left the build tree $build and, in its sandbox, the image"
    echo "hello-world and the stopped container norva, stored in $(readlink "$sandbox/storage")$(
        [ "$(id -u)" -eq 0 ] || echo ", with podman's pause process of the sandbox running")."
    echo "'make clean' removes them all and ends the sandbox's processes; your own podman is untouched."
} >&2
