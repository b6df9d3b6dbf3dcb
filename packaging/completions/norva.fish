# SPDX-License-Identifier: Apache-2.0
# fish completion for norva: the command word, and nothing after it.
complete -c norva -f
complete -c norva -n 'test (count (commandline -opc)) -eq 1' -a version -d 'print the banner'
complete -c norva -n 'test (count (commandline -opc)) -eq 1' -a status -d 'list all containers as JSON'
complete -c norva -n 'test (count (commandline -opc)) -eq 1' -a start -d 'run the demonstration container'
