#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: dist_test.sh [--full] TARBALL
#
# Checks the source tarball: one top folder named after it, the project's
# files and nothing else (in a git checkout: exactly the files git tracks).
# Then unpacks it outside any git checkout and there builds, runs the unit
# tests and `make lint`; with --full, `make demo` and the whole `make test`.
# shellcheck disable=SC2016 # the bash -c scripts expand in the child
set -u
full=false
if [ "${1:-}" = --full ]; then
    full=true
    shift
fi
tarball=$(realpath "$1")
name=$(basename "$tarball" .tar.gz)
here=$(cd "$(dirname "$0")" && pwd)

. "$here/checks.sh"

listing=$(tar -tzf "$tarball")
check "every name is below $name/" bash -c '! grep -v "^$1/" <<<"$2"' - "$name" "$listing"
check "no build folder, no .git, no tarball" \
    bash -c '! grep -E "^$1/(build[^/]*|\.git|[^/]*\.tar\.gz)(/|\$)" <<<"$2"' - "$name" "$listing"
for file in CMakeLists.txt Makefile LICENSE README.md scripts/lint.sh packaging/norva.1 .ci/run; do
    check "holds $file" grep -qx "$name/$file" <<<"$listing"
done
if git -C "$here/.." rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    expect_equal "exactly the files git tracks" "$(git -C "$here/.." ls-files | LC_ALL=C sort)" \
        "$(cut -d/ -f2- <<<"$listing" | LC_ALL=C sort)"
fi

scratch=$(mktemp -d /tmp/norva-dist-XXXXXX)
tree=$scratch/$name
cleanup() {
    if [ -d "$tree/build/sandbox" ]; then
        "$tree/sandbox/make-sandbox.sh" --remove "$tree/build/sandbox" >/dev/null 2>&1
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

tar -xzf "$tarball" -C "$scratch"
check "unpacked outside any git checkout" sh -c "! git -C '$tree' rev-parse --git-dir"
log=$scratch/log
run_in_tree() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    if (cd "$tree" && "$@") >"$log" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
        tail -n 40 "$log"
    fi
}
if $full; then
    run_in_tree "make demo in the unpacked tarball" make demo
    run_in_tree "make test in the unpacked tarball" make test
else
    run_in_tree "make builds the unpacked tarball" make
    run_in_tree "its unit tests pass" bash -c 'cd build && ctest -L unit -j "$(nproc)"'
    run_in_tree "make lint passes without git" make lint
fi

finish dist
