# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The files that `make install` puts in place, in the one list that the
# install, package and RPM tests read: a new installed file is added here,
# and each of them then looks for it. Every file is below the prefix but
# the zsh completion, whose folder the prefix or the build chooses (see
# CMakeLists.txt).

# Prints the path of each installed file, one to a line.
installed_files() { # PREFIX ZSH-FOLDER
    local prefix=$1 zsh=$2
    printf '%s\n' \
        "$prefix/bin/norva" \
        "$prefix/share/man/man1/norva.1.gz" \
        "$prefix/share/bash-completion/completions/norva" \
        "$zsh/_norva" \
        "$prefix/share/fish/vendor_completions.d/norva.fish"
}
