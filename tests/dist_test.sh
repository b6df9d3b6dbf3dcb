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
top=$(cd "$here/.." && pwd -P)
in_git=false
[ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ] && in_git=true
if $in_git; then
    expect_equal "exactly the files git tracks" "$(git -C "$top" ls-files | LC_ALL=C sort)" \
        "$(cut -d/ -f2- <<<"$listing" | LC_ALL=C sort)"
fi
# Whatever the umask of the checkout and of the packer.
modes=$(tar -tvzf "$tarball" | awk '{print $1, $2}')
expect_equal "every entry is root's and 0644 or 0755" "" \
    "$(grep -v -e '^-rw-r--r-- 0/0$' -e '^-rwxr-xr-x 0/0$' <<<"$modes")"
check "the scripts are 0755" sh -c "tar -tvzf '$tarball' | grep -q '^-rwxr-xr-x .* $name/packaging/dist.sh$'"

scratch=$(mktemp -d /tmp/norva-dist-XXXXXX)
tree=$scratch/$name
cleanup() {
    if [ -d "$tree/build/sandbox" ]; then
        "$tree/sandbox/make-sandbox.sh" --remove "$tree/build/sandbox" >/dev/null 2>&1
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

if $in_git; then
    # A clone with a changed tracked file and a new untracked one.
    clone=$scratch/clone
    git clone -q "$top" "$clone"
    echo changed >>"$clone/README.md"
    echo new >"$clone/untracked"
    check "dist refuses uncommitted changes" sh -c "! '$clone/packaging/dist.sh' '$name' '$scratch' && [ ! -e '$scratch/$name.tar.gz' ]"
    check "and says how to pack them" sh -c "'$clone/packaging/dist.sh' '$name' '$scratch' 2>&1 | grep -q -- --allow-changes"
    check "--allow-changes packs the changed file as it is" sh -c \
        "'$clone/packaging/dist.sh' --allow-changes '$name' '$scratch' && tar -xOzf '$scratch/$name.tar.gz' '$name/README.md' | tail -1 | grep -qx changed"
    check "but no file that git does not track" sh -c "! tar -tzf '$scratch/$name.tar.gz' | grep -q untracked"
    rm -rf "$clone" "$scratch/$name.tar.gz"
fi

tar -xzf "$tarball" -C "$scratch"
check "unpacked outside any git checkout" sh -c "! git -C '$tree' rev-parse --git-dir"
# Packed again there, from a tree without git, twice: the same files, never
# its own output.
for round in first second; do
    check "dist in the unpacked tree, $round time" sh -c "cd '$tree' && packaging/dist.sh '$name' >/dev/null"
    expect_equal "$round time: the same files as the tarball" "$listing" "$(tar -tzf "$tree/$name.tar.gz" 2>&1)"
done
rm -f "$tree/$name.tar.gz"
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
