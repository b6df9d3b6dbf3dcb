#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: dist_test.sh [--full] TARBALL
#
# Checks the source tarball: one top folder named after it, the project's
# files and nothing else (in a git checkout: exactly the files git tracks),
# root's, with fixed modes; in a git checkout, that packaging/dist.sh
# refuses uncommitted changes unless told. Then unpacks it outside any git
# checkout, packs it again there twice, and there builds, runs the unit
# tests and `make lint`; with --full, `make demo` and the whole `make test`.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
full=false
if [ "${1:-}" = --full ]; then
    full=true
    shift
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
test_init dist

tarball=$(realpath "$1")
folder=$(basename "$tarball" .tar.gz)
top=$(cd "$here/.." && pwd -P)
in_git=false
[ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" = "$top" ] && in_git=true
in_git_only() {
    $in_git || test_not_applicable "not a git checkout (dist packs every file here but the build folders and tarballs)"
}

read_tarball() {
    listing=$(tar -tzf "$tarball") && verbose=$(tar -tvzf "$tarball")
}
test_setup "tar lists $tarball" read_tarball

test_case "every name is below $folder/" '
    check_equal "" "$(grep -v "^$folder/" <<<"$listing")"
'
test_case 'no build folder, no .git, no tarball' '
    check_no_match "^$folder/(build[^/]*|\.git|[^/]*\.tar\.gz)(/|\$)" "$listing"
'
for file in CMakeLists.txt Makefile LICENSE README.md scripts/lint.sh packaging/norva.1 .ci/run; do
    # The dots as dots.
    test_case "holds $file" 'check_match "^${1//./[.]}$" "$listing"' "$folder/$file"
done
test_case 'exactly the files git tracks' '
    in_git_only
    check_equal "$(git -C "$top" ls-files | LC_ALL=C sort)" "$(cut -d/ -f2- <<<"$listing" | LC_ALL=C sort)"
'
# Whatever the umask of the checkout and of the packer.
test_case 'every entry is root'\''s and 0644 or 0755' '
    check_equal "" "$(awk "{ print \$1, \$2, \$6 }" <<<"$verbose" | grep -v -E "^-rw(-r--r--|xr-xr-x) 0/0 ")"
'
test_case 'the scripts are 0755' '
    check_match "^-rwxr-xr-x .* $folder/packaging/dist[.]sh$" "$verbose"
'

# A clone with a changed tracked file and a new untracked one.
clone=$test_tmp/clone
packs=$test_tmp/packs
make_clone() {
    git clone -q "$top" "$clone" && echo changed >>"$clone/README.md" && echo new >"$clone/untracked" &&
        mkdir "$packs"
}
if $in_git; then
    test_setup 'a clone with a changed tracked file and an untracked one' make_clone
fi
test_case 'dist refuses uncommitted changes' '
    in_git_only
    check_status 1 "$clone/packaging/dist.sh" "$folder" "$packs"
    check_missing "$packs/$folder.tar.gz"
'
test_case 'and says how to pack them' '
    in_git_only
    check_match "--allow-changes" "$("$clone/packaging/dist.sh" "$folder" "$packs" 2>&1)"
'
test_case '--allow-changes packs the changed file as it is' '
    in_git_only
    test_when_finished "rm -f \"\$packs/\$folder.tar.gz\""
    check_status 0 "$clone/packaging/dist.sh" --allow-changes "$folder" "$packs"
    check_equal changed "$(tar -xOzf "$packs/$folder.tar.gz" "$folder/README.md" | tail -n 1)"
'
test_case 'but no file that git does not track' '
    in_git_only
    test_when_finished "rm -f \"\$packs/\$folder.tar.gz\""
    check_status 0 "$clone/packaging/dist.sh" --allow-changes "$folder" "$packs"
    check_no_match untracked "$(tar -tzf "$packs/$folder.tar.gz")"
'

# Unpacked outside any git checkout. A make there may leave a sandbox,
# which its own script removes.
tree=$test_tmp/$folder
remove_sandbox() {
    [ ! -d "$tree/build/sandbox" ] || "$tree/sandbox/make-sandbox.sh" --remove "$tree/build/sandbox" >/dev/null
}
test_when_finished remove_sandbox
test_setup "unpack $folder.tar.gz" tar -xzf "$tarball" -C "$test_tmp"
# As someone who has just unpacked it: without the settings of a make that
# runs this test, whose command-line variables (FULL=1, say) would reach the
# tarball's own make through MAKEFLAGS and have it run this test again.
in_tree() { # COMMAND...
    (cd "$tree" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES "$@")
}

test_case 'unpacked outside any git checkout' '
    check_fails git -C "$tree" rev-parse --git-dir
'

# The README is the front door and each fact lives in one page, which the
# others link to: every relative link of every page must reach a file of
# the tarball, and a #part a heading of that page (named as GitHub names
# them: lower case, no punctuation, blanks as dashes).
link_targets() { # PAGE
    grep -o '](\([^)]*\))' "$1" | sed 's/^](//; s/)$//' | grep -vE '^[a-z]+:' || true
}
headings() { # PAGE
    sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}
broken_links() {
    local page target file part
    while IFS= read -r page; do
        while IFS= read -r target; do
            file=${target%%#*} part=
            [[ $target != *#* ]] || part=${target#*#}
            if [ -n "$file" ]; then
                file=$(realpath -m --relative-to="$tree" "$tree/$(dirname "$page")/$file")
            else
                file=$page
            fi
            if ! grep -qE "^${folder//./[.]}/${file//./[.]}(/|\$)" <<<"$listing"; then
                echo "$page: $target: no $file in the tarball"
            elif [ -n "$part" ] && ! headings "$tree/$file" | grep -qxF -- "$part"; then
                echo "$page: $target: no heading \"$part\" in $file"
            fi
        done < <(link_targets "$tree/$page")
    done < <(sed -n "s,^$folder/\(.*[.]md\)\$,\1,p" <<<"$listing")
}
test_case 'every link of every page reaches a file and heading of the tarball' '
    check_equal "" "$(broken_links)"
'
# Packed again there, from a tree without git, twice: the same files, never
# its own output.
test_case 'dist in the unpacked tree packs the same files' '
    check_status 0 in_tree packaging/dist.sh "$folder"
    check_equal "$listing" "$(tar -tzf "$tree/$folder.tar.gz" 2>&1)"
'
test_case 'and a second time, beside its first output, still' '
    test_when_finished "rm -f \"\$tree/\$folder.tar.gz\""
    check_status 0 in_tree packaging/dist.sh "$folder"
    check_equal "$listing" "$(tar -tzf "$tree/$folder.tar.gz" 2>&1)"
'

if $full; then
    test_case 'make demo in the unpacked tarball' 'in_tree make demo'
    test_case 'make test in the unpacked tarball' 'in_tree make test'
else
    test_case 'make builds the unpacked tarball' 'in_tree make'
    test_case 'its unit tests pass' 'in_tree bash -c "cd build && ctest -L unit -j \"\$(nproc)\""'
    test_case 'make lint passes without git' 'in_tree make lint'
fi

test_done
