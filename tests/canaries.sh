# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Canaries: what a podman user already keeps in their own default storage,
# which the demo and the tests must leave exactly as it was. An image named
# as the demo's is (localhost/hello-world:latest), a container named as the
# demo's is ("norva"), another container and a volume with a file in it.
# The plain-user and release tests source this file; canaries_make and
# canaries_world run as the user whose podman it is, the checks need
# tests/lib.sh.

# Makes the canaries with the caller's own podman, from the folder
# "canary" and the file "canary.tar" it makes in the current folder. Each
# step depends on the one before, also where the caller tests its status
# (which turns off set -e inside).
canaries_make() {
    mkdir canary &&
        printf 'canary\n' >canary/canary &&
        tar -C canary --owner=0 --group=0 --numeric-owner -cf canary.tar canary &&
        podman import --quiet canary.tar localhost/hello-world:latest &&
        podman create --name norva localhost/hello-world:latest /canary &&
        podman create --name canary-other localhost/hello-world:latest /canary &&
        podman volume create canary-volume &&
        printf 'canary volume\n' >"$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
}

# The caller's own podman world as its podman lists it: containers, images,
# volumes, the volume's file and where the storage is.
canaries_world() {
    {
        podman ps --all --no-trunc --format "container {{.ID}} {{.Names}} {{.Image}} {{.Status}} {{.CreatedAt}}"
        podman images --no-trunc --format "image {{.ID}} {{.Repository}}:{{.Tag}} {{.CreatedAt}}"
        podman volume ls --format "volume {{.Name}} {{.Mountpoint}}"
        cat "$(podman volume inspect --format "{{.Mountpoint}}" canary-volume)/canary"
        podman info --format "storage {{.Store.GraphRoot}} {{.Store.RunRoot}} {{.Store.VolumePath}}"
    } 2>/dev/null
}

# The world canaries_world printed lists every canary, so that comparing
# it means something.
check_canaries_listed() { # WORLD
    check_match '^container .* norva ' "$1"
    check_match '^container .* canary-other ' "$1"
    check_match '^image .* localhost/hello-world:latest ' "$1"
    check_match '^volume canary-volume ' "$1"
    check_match '^canary volume$' "$1"
}

# The world afterwards is the world before, canaries and all.
check_canaries_unchanged() { # BEFORE AFTER
    check_canaries_listed "$1"
    check_equal "$1" "$2"
}
