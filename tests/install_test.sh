#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CTest label: unit
# Usage: install_test.sh BUILD-DIR
#
# Installs the build into folders of the test's own: under the prefix
# /usr/local with DESTDIR, checking that exactly the files of
# tests/installed_files.sh are there and that uninstall.sh takes them all
# away again; under /usr, where the zsh completion goes to Debian's
# vendor-completions; and under a home-style ~/.local, checking the word of
# the README and the man page's FILES that man, zsh, bash and fish find
# everything there, with the lines the man page gives.
# shellcheck disable=SC2034 # the cases' bodies, strings to shellcheck, read the variables
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib.sh
. "$here/lib.sh"
# shellcheck source=tests/installed_files.sh
. "$here/installed_files.sh"
test_init install

build=$(cd "$1" && pwd)
uninstall=$here/../scripts/uninstall.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
# The zsh folder: the one the build was configured with, as a packager
# sets it (NORVA_ZSH_COMPLETION_DIR), or else the one chosen by the prefix.
configured_zsh=$(sed -n 's/^NORVA_ZSH_COMPLETION_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
zsh_dir() { # PREFIX DEFAULT
    case $configured_zsh in
        "") echo "$1/share/zsh/$2" ;;
        /*) echo "$configured_zsh" ;;
        *) echo "$1/$configured_zsh" ;;
    esac
}
not_for_a_configured_zsh_dir() {
    [ -z "$configured_zsh" ] ||
        test_not_applicable "the build names its own zsh folder (NORVA_ZSH_COMPLETION_DIR=$configured_zsh)"
}
# The files below a DESTDIR, as the paths they are installed as.
files_below() { # DESTDIR
    find "$1" -type f -printf '/%P\n' | LC_ALL=C sort
}
listed() { # PREFIX ZSH-FOLDER
    installed_files "$@" | LC_ALL=C sort
}

# cmake --install rewrites the build's manifest, which `make uninstall`
# reads: the one from a real install comes back when the test ends.
manifest=$build/install_manifest.txt
restore_manifest() {
    if [ -f "$test_tmp/manifest" ]; then mv "$test_tmp/manifest" "$manifest"; else rm -f "$manifest"; fi
}
[ -f "$manifest" ] && cp -p "$manifest" "$test_tmp/manifest"
test_when_finished restore_manifest

# Below /usr/local, staged with DESTDIR.
dest=$test_tmp/usr-local
root=$dest/usr/local
test_setup 'cmake --install with DESTDIR, prefix /usr/local' \
    env DESTDIR="$dest" cmake --install "$build" --prefix /usr/local

test_case 'the installed norva prints its banner' '
    check_equal "NORVA CLI $version" "$("$root/bin/norva" version)"
'
# The build needs neither; the cases that read the page skip without them.
test_prereq groff test_have_command groff groff-base
test_prereq man test_have_command man man-db

test_case --needs groff 'the man page renders without warnings' '
    check_equal "" "$(zcat "$root/share/man/man1/norva.1.gz" | groff -man -ww -z 2>&1)"
'
test_case --needs man 'man -l shows the page' '
    check_match "NORVA CLI $version" "$(man -l "$root/share/man/man1/norva.1.gz" 2>&1)"
'
test_case "exactly the listed files, the zsh completion in $(zsh_dir /usr/local site-functions)" '
    check_equal "$(listed /usr/local "$(zsh_dir /usr/local site-functions)")" "$(files_below "$dest")"
'
test_case 'the manifest lists exactly them' '
    check_equal "$(listed /usr/local "$(zsh_dir /usr/local site-functions)")" "$(LC_ALL=C sort "$manifest")"
'
test_case 'uninstall.sh removes every file, the folders stay' '
    check_status 0 env DESTDIR="$dest" "$uninstall" "$manifest"
    check_equal "" "$(files_below "$dest")"
    check_exists "$dest$(zsh_dir /usr/local site-functions)"
'
test_case 'uninstall without a manifest fails' '
    check_status 1 "$uninstall" "$test_tmp/none"
'

# A tree configured for another prefix, installed with --prefix /usr.
usr=$test_tmp/usr
test_setup 'cmake --install with DESTDIR, prefix /usr' env DESTDIR="$usr" cmake --install "$build" --prefix /usr

test_case "below /usr: the listed files, the zsh completion in $(zsh_dir /usr vendor-completions)" '
    check_equal "$(listed /usr "$(zsh_dir /usr vendor-completions)")" "$(files_below "$usr")"
'
test_case 'below /usr: no site-functions folder' '
    not_for_a_configured_zsh_dir
    check_missing "$usr/usr/share/zsh/site-functions"
'

# As `make install PREFIX=$HOME/.local` does it, for a home of the test's
# own. A packager's build with an absolute zsh folder writes there whatever
# the prefix: such an install is staged, and the home's part moved into
# place, so that nothing lands outside the test's folder.
# cmake --install reads DESTDIR from the environment, and a packager's
# `make installcheck DESTDIR=...` hands one down: this install is the test's
# own and never goes there.
home=$test_tmp/home
local_root=$home/.local
install_home() {
    if [[ $configured_zsh == /* ]]; then
        DESTDIR=$test_tmp/outside cmake --install "$build" --prefix "$local_root" &&
            mkdir -p "$home" && mv "$test_tmp/outside$local_root" "$local_root"
    else
        env -u DESTDIR cmake --install "$build" --prefix "$local_root"
    fi
}
test_setup 'cmake --install --prefix ~/.local' install_home

# The lines the man page's FILES gives a user of such a home, for zsh and
# fish to find the completions; the cases below run them as they are.
zsh_line='fpath=(~/.local/share/zsh/site-functions $fpath)'
fish_line='set -U fish_user_paths ~/.local/bin $fish_user_paths'
link_lines='mkdir -p ~/.config/fish/completions
ln -s ~/.local/share/fish/vendor_completions.d/norva.fish ~/.config/fish/completions/'
# The installed page as text, a line continued with a backslash joined to
# the next, without the indent.
page_text() {
    LC_ALL=C MANWIDTH=200 man -l "$local_root/share/man/man1/norva.1.gz" |
        sed -e ':a' -e '/\\$/N' -e 's/\\\n *//' -e 'ta' -e 's/^ *//'
}
while IFS= read -r line; do
    test_case --needs man "the man page gives: $line" 'check_equal "$1" "$(page_text | grep -xF -- "$1")"' "$line"
done <<<"$zsh_line
$fish_line
$link_lines"

test_case --needs man 'man finds the page through PATH' '
    found=$(env -u MANPATH PATH="$local_root/bin:/usr/bin:/bin" man -w norva 2>&1) || true
    check_equal "$local_root/share/man/man1/norva.1.gz" "$found"
'
test_case 'zsh finds _norva with site-functions in fpath' '
    not_for_a_configured_zsh_dir
    test_require zsh zsh
    check_status 0 env HOME="$home" zsh -f -c "$zsh_line
        autoload -Uz compinit && compinit -u -d \"$test_tmp/zcompdump\"
        [[ \$_comps[norva] == _norva ]]"
'
test_case 'bash-completion loads it from ~/.local' '
    [ -f /usr/share/bash-completion/bash_completion ] ||
        test_skip "bash-completion is missing (Debian: apt-get install bash-completion)"
    check_match "_norva norva$" "$(env -u XDG_DATA_HOME -u BASH_COMPLETION_USER_DIR HOME="$home" bash -c "
        . /usr/share/bash-completion/bash_completion
        __load_completion norva && complete -p norva" 2>&1)"
'

# fish looks next to the folders on its own PATH. Its runtime folder,
# which it otherwise makes in /tmp, is the test's.
export XDG_RUNTIME_DIR=$test_tmp
system_path=$(tr : '\n' <<<"$PATH" | grep -v "^$local_root/bin\$" | paste -sd:)
fish_home() { # COMMAND...
    env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" "$@"
}
# The words fish completes for "norva st" with PATH.
fish_completions() { # PATH
    fish_home PATH="$1" fish -c 'complete -C "norva st"' | cut -f1
}
reads_local_share() {
    fish_home PATH="$local_root/bin:$system_path" \
        fish -c 'contains ~/.local/share/fish/vendor_completions.d $fish_complete_path'
}
# A newer fish (Debian 12's 3.6, 13's 4.0) reads ~/.local/share while
# ~/.local/bin is on its PATH; an older one (Debian 11's 3.1) never does,
# and the man page's link into ~/.config/fish/completions is the way there.
newer_fish() {
    test_require fish fish
    reads_local_share || test_not_applicable "$(fish --version) does not look below ~/.local/share"
}
older_fish() {
    test_require fish fish
    ! reads_local_share || test_not_applicable "$(fish --version) finds it below ~/.local/share itself"
}

test_case 'fish finds it with ~/.local/bin on its PATH' '
    newer_fish
    check_match "^status$" "$(fish_completions "$local_root/bin:$system_path")"
'
test_case 'fish does not without it' '
    newer_fish
    check_no_match "^status$" "$(fish_completions "$system_path")"
'
test_case 'fish'\''s universal fish_user_paths, set once, puts it there' '
    newer_fish
    test_when_finished "fish_home PATH=\"\$system_path\" fish -c \"set -e -U fish_user_paths\""
    fish_home PATH="$system_path" fish -c "$fish_line"
    check_match "^status$" "$(fish_completions "$system_path")"
'
test_case 'older fish finds it linked into ~/.config/fish/completions' '
    older_fish
    link=$home/.config/fish/completions/norva.fish
    test_when_finished "rm -f \"\$link\""
    fish_home bash -c "set -e; $link_lines"
    check_equal "$local_root/share/fish/vendor_completions.d/norva.fish" "$(readlink "$link")"
    check_match "^status$" "$(fish_completions "$local_root/bin:$system_path")"
'

test_done
