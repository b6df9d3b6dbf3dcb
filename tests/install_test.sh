#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Usage: install_test.sh BUILD-DIR
#
# Installs the build into staging folders: under the prefix /usr/local with
# DESTDIR, checking each installed file and that uninstall.sh takes them all
# away again; under /usr, where the zsh completion goes to Debian's
# vendor-completions; and under a home-style ~/.local, checking the README's
# word that zsh, bash and man find everything there.
# shellcheck disable=SC2016 # the sh -c scripts expand in the child
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
# cmake --install rewrites the build's manifest, which `make uninstall`
# reads: keep the one from a real install.
manifest=$build/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$stage.manifest"
restore() {
    if [ -f "$stage.manifest" ]; then mv "$stage.manifest" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$stage"
}
trap restore EXIT

. "$here/checks.sh"

root=$stage/usr/local
check "cmake --install with DESTDIR" env DESTDIR="$stage" cmake --install "$build" --prefix /usr/local
check "the installed norva prints its banner" sh -c "[ \"\$('$root/bin/norva' version)\" = 'NORVA CLI 1.0' ]"
check "the man page renders without warnings" sh -c "[ -z \"\$(zcat '$root/share/man/man1/norva.1.gz' | groff -man -ww -z 2>&1)\" ]"
check "man -l shows the page" sh -c "man -l '$root/share/man/man1/norva.1.gz' | grep -q 'NORVA CLI 1.0'"
check "bash completion" test -f "$root/share/bash-completion/completions/norva"
check "zsh completion in site-functions" test -f "$root/share/zsh/site-functions/_norva"
check "fish completion" test -f "$root/share/fish/vendor_completions.d/norva.fish"
check "nothing else is installed" sh -c "[ \$(find '$stage' -type f | wc -l) -eq 5 ]"
check "the manifest lists all five files" sh -c "[ \$(grep -c . '$manifest') -eq 5 ]"
check "uninstall.sh removes them" env DESTDIR="$stage" "$here/../scripts/uninstall.sh" "$manifest"
check "no file is left" sh -c "[ -z \"\$(find '$stage' -type f)\" ]"
check "the folders stay" test -d "$root/share/zsh/site-functions"
check "uninstall without a manifest fails" sh -c "! '$here/../scripts/uninstall.sh' '$stage/none'"
rm -rf "${stage:?}"/*

# A tree configured for another prefix, installed with --prefix /usr.
check "cmake --install --prefix /usr" env DESTDIR="$stage" cmake --install "$build" --prefix /usr
check "zsh completion in vendor-completions under /usr" test -f "$stage/usr/share/zsh/vendor-completions/_norva"
check "no site-functions under /usr" test ! -e "$stage/usr/share/zsh/site-functions"
rm -rf "${stage:?}"/*

# As `make install PREFIX=$HOME/.local` does it, for a home in the stage.
home=$stage/home
local_root=$home/.local
check "cmake --install --prefix ~/.local" cmake --install "$build" --prefix "$local_root"
check "man finds the page through PATH" env -u MANPATH sh -c "PATH='$local_root/bin:/usr/bin:/bin' man -w norva | grep -qx '$local_root/share/man/man1/norva.1.gz'"
if command -v zsh >/dev/null; then
    check "zsh finds _norva with site-functions in fpath" zsh -f -c "
        fpath=('$local_root/share/zsh/site-functions' \$fpath)
        autoload -Uz compinit && compinit -u -d '$stage/zcompdump'
        [[ \$_comps[norva] == _norva ]]"
fi
if [ -f /usr/share/bash-completion/bash_completion ]; then
    check "bash-completion loads it from ~/.local" env -u XDG_DATA_HOME -u BASH_COMPLETION_USER_DIR HOME="$home" bash -c '
        . /usr/share/bash-completion/bash_completion
        __load_completion norva && complete -p norva | grep -q "_norva norva"'
fi
fish_completes() {
    env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$home" PATH="$local_root/bin:$PATH" \
        sh -c "fish -c 'complete -C \"norva st\"' | cut -f1 | grep -qx status"
}
if command -v fish >/dev/null; then
    # An older fish (Debian 11's 3.1) does not look below ~/.local/share;
    # the README's link
    # into ~/.config/fish/completions is then the way.
    if env -u XDG_DATA_HOME HOME="$home" fish -c 'contains ~/.local/share/fish/vendor_completions.d $fish_complete_path'; then
        check "fish finds it in ~/.local by itself" fish_completes
    else
        mkdir -p "$home/.config/fish/completions"
        ln -s "$local_root/share/fish/vendor_completions.d/norva.fish" "$home/.config/fish/completions/norva.fish"
        check "older fish finds it linked into ~/.config/fish/completions" fish_completes
    fi
fi

finish install
