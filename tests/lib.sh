# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The shell tests' library. A test file sources it, names itself, sets up
# what its cases share, runs its cases and closes:
#
#   . "$(dirname "$0")/lib.sh"
#   test_init dist
#   test_require tar tar
#   listing=$(tar -tzf "$1")
#   test_case 'every name is below the top folder' '
#       check_no_match "^[^/]*[^n]/" "$listing"
#   '
#   test_done
#
# A case runs its body (a string, or the name of a function) in a subshell
# under `set -e`, so the first command that fails ends the case and fails
# it; extra arguments of test_case are the body's "$1", "$2", ... Called
# inside `if`, `&&`, `||` or `!`, where bash ignores set -e, test_case
# fails its case at once. A command substitution fails like any command
# (inherit_errexit): `x=$(false; echo hi)` ends the case; `local x=$(...)`
# hides the status, as anywhere in bash, so declare apart. The body reads
# /dev/null, so that one reading its input cannot eat the rest of a `while
# read` table the cases are made from.
# A check that fails fails its case whatever follows: inside `&&`, `||`,
# `if` or a subshell it does not end the case, but the case is failed when
# it ends, never `ok` (a check run as another check's COMMAND, as in
# `check_fails check_match ...`, leaves the verdict to that one; so do the
# commands wait_for polls). What a case writes is shown only when it fails
# (or with NORVA_TEST_VERBOSE=1), and then only its last 200 lines unless
# NORVA_STRICT_TESTS=1 or NORVA_TEST_VERBOSE=1. test_when_finished COMMAND
# runs COMMAND when the case ends, passed or failed, the last registered
# first; outside a case it runs when the file ends, also on a signal.
#
# A command that could not be run, or died by a signal, never failed the way
# a check expected. The shell's status 126 is a program found but not
# executable, 127 one not found; the checks take a status from 129 to 128
# plus the highest signal number (192 on Linux) as the death by signal
# STATUS - 128, the shell's way of telling it; a command that exits with
# such a status itself counts the same, as nothing tells the two apart.
# check_fails fails on any of them, saying "could not be run" or "died by
# signal NAME", unless the caller names that status: check_fails --allow
# PIPE,127 COMMAND. check_status matches one only when STATUS asks for
# exactly that status, as 139 or by the signal's name, SEGV or SIGSEGV; a
# case, a set-up step or a file that ends so names the signal too.
#
# Skips have one meaning: test_skip REASON (or test_skip_all, a missing
# test_require or a case's missing prerequisite) says a check could not
# run, which is exit 77 for CTest and, under NORVA_STRICT_TESTS=1 (the
# project's CI), a failure. A check that does not exist on this system at
# all (a tool an older release lacks) says test_not_applicable REASON,
# which is never a failure.
#
# A case says what it needs before its name; when one of those is missing,
# that case alone is skipped (or not applicable) with the reason, and the
# file's other cases run:
#
#   test_prereq ssh-keygen test_have_command ssh-keygen openssh-client
#   test_case --needs podman,root "root's import is refused" no_import
#
# PREREQ,... is a list ("" needs nothing, for a table's rows), each checked
# once, at the first case that needs it. root is met in root's run; a plain
# user's run has no such case by design, so there it is not applicable. A
# name that test_prereq NAME COMMAND... defined is met when COMMAND
# succeeds; when it fails, the last line it wrote is the reason, and with
# --by-design before NAME the case is not applicable instead of skipped.
# Any other name is a command on PATH, from the Debian package of that name.
#
# test_done prints the closing line "NAME: N passed, N failed" (and how many
# were skipped or not applicable) and exits 1 if any case failed, 77 if every case was
# skipped, 0 otherwise. A failed case fails the file also when the file
# then skips or is not applicable as a whole: the closing line follows and
# counts it. A file that ends before test_done fails.

_test_name=""
_test_passed=0
_test_failed=0
_test_skipped=0
_test_not_applicable=0
_test_done=false
_test_in_case=false
_test_nested=false
_test_check_marks=""
_test_file_cleanups=()
_test_case_cleanups=()
test_tmp=""

_test_strict() { [ "${NORVA_STRICT_TESTS:-}" = 1 ]; }

# NAME names the file in its closing line. Makes test_tmp, a folder of the
# file's own that goes when it ends.
test_init() { # NAME
    _test_name=$1
    shopt -s inherit_errexit
    test_tmp=$(mktemp -d "${TMPDIR:-/tmp}/norva-test-$1-XXXXXX") || {
        echo "$1: cannot make a temporary folder" >&2
        exit 1
    }
    trap _test_file_ends EXIT
    trap 'exit 1' INT TERM HUP
}

_test_run_cleanups() { # ARRAY-NAME
    local -n _t_list=$1
    local _t_i _t_status=0
    for ((_t_i = ${#_t_list[@]} - 1; _t_i >= 0; _t_i--)); do
        if ! (eval "${_t_list[_t_i]}"); then
            echo "clean-up failed: ${_t_list[_t_i]}" >&2
            _t_status=1
        fi
    done
    _t_list=()
    return "$_t_status"
}

_test_file_ends() {
    local status=$?
    # A second signal must not cut the clean-ups short; caught, not ignored,
    # so that what they start still ends by it.
    trap - EXIT
    trap : INT TERM HUP
    _test_run_cleanups _test_file_cleanups || status=1
    [ -n "$test_tmp" ] && rm -rf "$test_tmp"
    if ! $_test_done; then
        echo "FAIL - $_test_name stopped before its end ($(_test_status_text "$status"))"
        echo "$_test_name: $_test_passed passed, $((_test_failed + 1)) failed"
        [ "$status" -eq 0 ] && status=1
    fi
    exit "$status"
}

test_when_finished() { # COMMAND
    if $_test_in_case; then
        _test_case_cleanups+=("$1")
    else
        _test_file_cleanups+=("$1")
    fi
}

# Inside a case: ends it as skipped. Outside: ends the file as skipped.
test_skip() { # REASON...
    if $_test_in_case; then
        echo "$*" >"$_test_verdict"
        exit 0
    fi
    test_skip_all "$*"
}

test_not_applicable() { # REASON...
    if $_test_in_case; then
        echo "n/a $*" >"$_test_verdict"
        exit 0
    fi
    echo "$_test_name: not applicable here: $*"
    # A case that failed before still fails the file.
    [ "$_test_failed" -eq 0 ] || test_done
    _test_done=true
    exit 0
}

test_skip_all() { # REASON...
    if _test_strict; then
        echo "FAIL - $_test_name skipped under NORVA_STRICT_TESTS=1: $*"
        _test_failed=$((_test_failed + 1))
        test_done
    fi
    echo "$_test_name: skipped: $*"
    # A case that failed before still fails the file.
    [ "$_test_failed" -eq 0 ] || test_done
    _test_done=true
    exit 77
}

# Whether COMMAND is on PATH; says what to install when it is not.
test_have_command() { # COMMAND PACKAGE
    command -v "$1" >/dev/null && return
    echo "$1 is missing (Debian: apt-get install $2, or run scripts/ensure-deps.sh as root)"
    return 1
}

# Skips the file (inside a case, the case) unless COMMAND is on PATH;
# PACKAGE says what to install.
test_require() { # COMMAND PACKAGE
    local why
    why=$(test_have_command "$1" "$2") || test_skip "$why"
}

# The prerequisites of cases (see the header): for each NAME its kind (skip
# or n/a) and check, and once checked its verdict, "" when it is met.
declare -A _test_prereq_checks=() _test_prereq_verdicts=()

test_prereq() { # [--by-design] NAME COMMAND...
    local kind=skip
    if [ "$1" = --by-design ]; then
        kind=n/a
        shift
    fi
    _test_prereq_checks[$1]="$kind $(printf '%q ' "${@:2}")"
    unset "_test_prereq_verdicts[$1]"
}

_test_root() {
    [ "$(id -u)" -eq 0 ] && return
    echo "needs root, and this run is uid $(id -u)'s"
    return 1
}
test_prereq --by-design root _test_root

_test_check_prereq() { # NAME
    local _t_check _t_out
    [ -n "${_test_prereq_checks[$1]+set}" ] || test_prereq "$1" test_have_command "$1" "$1"
    _t_check=${_test_prereq_checks[$1]}
    if _t_out=$(eval "${_t_check#* }" </dev/null 2>&1); then
        _test_prereq_verdicts[$1]=""
        return
    fi
    _t_out=${_t_out##*$'\n'}
    [ -n "$_t_out" ] || _t_out="needs $1, which is missing here"
    if [ "${_t_check%% *}" = n/a ]; then
        _test_prereq_verdicts[$1]="n/a $_t_out"
    else
        _test_prereq_verdicts[$1]=$_t_out
    fi
}

# Sets _t_unmet to the verdict of the first missing one of PREREQS, one not
# applicable before any other; "" when all are there.
_test_unmet_prereqs() { # PREREQS
    local _t_list _t_prereq _t_skip=""
    IFS=, read -ra _t_list <<<"$1"
    for _t_prereq in "${_t_list[@]}"; do
        [ -n "${_test_prereq_verdicts[$_t_prereq]+set}" ] || _test_check_prereq "$_t_prereq"
        case ${_test_prereq_verdicts[$_t_prereq]} in
            "") ;;
            "n/a "*)
                _t_unmet=${_test_prereq_verdicts[$_t_prereq]}
                return
                ;;
            *) [ -n "$_t_skip" ] || _t_skip=${_test_prereq_verdicts[$_t_prereq]} ;;
        esac
    done
    _t_unmet=$_t_skip
}

test_case() { # [--needs PREREQ[,PREREQ...]] NAME BODY [ARG...]
    local _t_needs="" _t_unmet=""
    if [ "${1:-}" = --needs ]; then
        _t_needs=$2
        shift 2
    fi
    local _t_name=$1 _t_body=$2 _t_log _t_status _t_verdict _t_errexit
    shift 2
    _test_unmet_prereqs "$_t_needs"
    _t_log=$test_tmp/case.log
    _test_verdict=$test_tmp/case.verdict
    # A file, not a variable: a check in a subshell of the body marks it too.
    _test_check_marks=$test_tmp/case.failed-checks
    rm -f "$_test_verdict" "$_test_check_marks"
    (
        # shellcheck disable=SC2030 # read by the checks the body runs
        _test_in_case=true
        _test_case_cleanups=()
        trap '_test_case_ends' EXIT
        # Inside `if`, `&&`, `||` or `!`, bash ignores set -e in all that
        # runs there, the body included: a case called so fails at once.
        set +e
        _t_errexit=$(set -e; false; echo ignored)
        set -e
        if [ -n "$_t_errexit" ]; then
            echo "test_case runs inside if, &&, || or !, where bash ignores set -e: a failing command would not end the case" >&2
            exit 1
        fi
        if [ -n "$_t_unmet" ]; then
            echo "$_t_unmet" >"$_test_verdict"
            exit 0
        fi
        if declare -F -- "$_t_body" >/dev/null 2>&1; then
            "$_t_body" "$@"
        else
            eval "$_t_body"
        fi
    ) </dev/null >"$_t_log" 2>&1
    _t_status=$?
    _t_verdict=$(cat "$_test_verdict" 2>/dev/null)
    if [ "$_t_status" -ne 0 ]; then
        _test_failed=$((_test_failed + 1))
        echo "FAIL - $_t_name ($(_test_status_text "$_t_status"))"
        _test_show_log "$_t_log"
    elif [ -e "$_test_check_marks" ]; then
        _test_failed=$((_test_failed + 1))
        echo "FAIL - $_t_name (status 0 after a failed check)"
        _test_show_log "$_t_log"
    elif [ -z "$_t_verdict" ]; then
        _test_passed=$((_test_passed + 1))
        echo "ok - $_t_name"
        [ "${NORVA_TEST_VERBOSE:-}" = 1 ] && _test_show_log "$_t_log"
    elif [[ $_t_verdict == "n/a "* ]]; then
        _test_not_applicable=$((_test_not_applicable + 1))
        echo "not applicable - $_t_name: ${_t_verdict#n/a }"
    elif _test_strict; then
        _test_failed=$((_test_failed + 1))
        echo "FAIL - $_t_name skipped under NORVA_STRICT_TESTS=1: $_t_verdict"
    else
        _test_skipped=$((_test_skipped + 1))
        echo "skip - $_t_name: $_t_verdict"
    fi
    return 0
}

_test_case_ends() {
    local status=$?
    set +e
    _test_run_cleanups _test_case_cleanups || [ "$status" -ne 0 ] || status=1
    exit "$status"
}

# A long log shows its end only, but all of it under the strict setting:
# a CI log is read after the machine has gone.
_test_show_log() { # LOG
    local lines
    lines=$(wc -l <"$1")
    if [ "$lines" -gt 200 ] && [ "${NORVA_TEST_VERBOSE:-}" != 1 ] && ! _test_strict; then
        echo "    ... $((lines - 200)) lines before (NORVA_TEST_VERBOSE=1 shows all)"
        tail -n 200 "$1" | sed 's/^/    /'
    else
        sed 's/^/    /' "$1"
    fi
}

# Set-up the cases after it need: runs COMMAND in the file's own shell (so
# it may set variables), its output kept back unless it fails. A failing
# step fails the file at once, as nothing after it could mean anything.
test_setup() { # DESCRIPTION COMMAND...
    local _t_what=$1 _t_log=$test_tmp/setup.log _t_status=0
    shift
    "$@" </dev/null >"$_t_log" 2>&1 || _t_status=$?
    if [ "$_t_status" -ne 0 ]; then
        _test_failed=$((_test_failed + 1))
        echo "FAIL - set-up: $_t_what ($(_test_status_text "$_t_status"))"
        _test_show_log "$_t_log"
        test_done
    fi
    [ "${NORVA_TEST_VERBOSE:-}" = 1 ] && _test_show_log "$_t_log"
    return 0
}

# A set-up that cannot go on: fails the file with REASON.
test_fatal() { # REASON
    _test_failed=$((_test_failed + 1))
    echo "FAIL - $1"
    test_done
}

test_done() {
    local line="$_test_name: $_test_passed passed, $_test_failed failed"
    [ "$_test_skipped" -gt 0 ] && line+=", $_test_skipped skipped"
    [ "$_test_not_applicable" -gt 0 ] && line+=", $_test_not_applicable not applicable"
    echo "$line"
    _test_done=true
    [ "$_test_failed" -eq 0 ] || exit 1
    [ "$_test_passed" -gt 0 ] || [ "$_test_skipped" -eq 0 ] || exit 77
    exit 0
}

# The signal STATUS tells of (see the header): its name, as kill -l says it.
_test_signal_of() { # STATUS
    [ "$1" -gt 128 ] && kill -l "$1" 2>/dev/null
}

_test_status_text() { # STATUS
    local signal
    if [ "$1" -eq 126 ]; then
        echo "status 126, not executable"
    elif [ "$1" -eq 127 ]; then
        echo "status 127, not found"
    elif signal=$(_test_signal_of "$1"); then
        echo "status $1, died by signal $signal"
    else
        echo "status $1"
    fi
}

# The status STATUS names, a number or a signal's name (SEGV or SIGSEGV:
# 139); for any other word, CHECK says it is neither, and fails.
_test_status_number() { # CHECK STATUS
    local signal
    if [[ $2 =~ ^[0-9]+$ ]]; then
        echo "$2"
    # Without SIG, which kill -l refuses in bash's POSIX mode.
    elif signal=$(kill -l "${2#SIG}" 2>/dev/null) && [[ $signal =~ ^[0-9]+$ ]]; then
        echo $((128 + signal))
    else
        echo "$1: $2 is neither a status nor a signal's name" >&2
        return 1
    fi
}

# Checks. Each prints what it expected and what it got, and fails the case.

# Every failing check ends here: marks its case failed, unless it runs for
# another check, and returns 1.
# shellcheck disable=SC2031 # set in the case's subshell, and read there
_test_check_failed() {
    if $_test_in_case && ! $_test_nested; then
        : >>"$_test_check_marks"
    fi
    return 1
}

_test_show() { # LABEL TEXT
    if [[ $2 == *$'\n'* ]]; then
        echo "$1:"
        printf '%s\n' "$2" | head -n 50 | sed 's/^/    | /' || true
    elif [[ $2 == *[![:print:]]* ]]; then
        printf '%s %q\n' "$1:" "$2"
    else
        printf "%s '%s'\n" "$1:" "$2"
    fi
}

check_equal() { # EXPECTED GOT
    [ "$1" = "$2" ] && return 0
    _test_show "expected" "$1" >&2
    _test_show "     got" "$2" >&2
    if [[ $1$2 == *$'\n'* ]]; then
        diff -u <(printf '%s\n' "$1") <(printf '%s\n' "$2") | tail -n +3 | head -n 50 >&2 || true
    fi
    _test_check_failed
}

# The two files hold the same bytes.
check_same_bytes() { # EXPECTED-FILE GOT-FILE
    cmp -s -- "$1" "$2" && return 0
    echo "expected the bytes of $1, got those of $2:" >&2
    cmp -- "$1" "$2" >&2 || true
    diff <(od -An -c -- "$1") <(od -An -c -- "$2") | head -n 20 >&2 || true
    _test_check_failed
}

# TEXT has a line that matches the extended regular expression.
check_match() { # REGEX TEXT
    grep -Eq -e "$1" <<<"$2" && return 0
    echo "expected a line matching: $1" >&2
    _test_show "got" "$2" >&2
    _test_check_failed
}

# No line of TEXT matches.
check_no_match() { # REGEX TEXT
    local lines
    lines=$(grep -E -e "$1" <<<"$2") || return 0
    echo "expected no line matching: $1" >&2
    _test_show "got" "$lines" >&2
    _test_check_failed
}

# COMMAND ends with STATUS, a number or a signal's name (SEGV: 139); what
# it wrote is shown when it does not.
check_status() { # STATUS COMMAND...
    local _t_expected _t_status=0 _t_out
    _t_expected=$(_test_status_number check_status "$1") || {
        _test_check_failed
        return
    }
    shift
    _t_out=$(_test_nested=true; "$@" 2>&1) || _t_status=$?
    [ "$_t_status" -eq "$_t_expected" ] && return 0
    echo "expected $(_test_status_text "$_t_expected"), got $(_test_status_text "$_t_status") from: $*" >&2
    _test_show "it wrote" "$_t_out" >&2
    _test_check_failed
}

# COMMAND fails: any status but 0, 126, 127 and those of a death by
# signal, and also each STATUS the caller names (see the header).
check_fails() { # [--allow STATUS[,STATUS...]] COMMAND...
    local _t_out _t_status=0 _t_signal _t_allowed=() _t_words _t_word
    if [ "${1:-}" = --allow ]; then
        IFS=, read -ra _t_words <<<"$2"
        shift 2
        for _t_word in "${_t_words[@]}"; do
            _t_allowed+=("$(_test_status_number check_fails "$_t_word")") || {
                _test_check_failed
                return
            }
        done
    fi
    _t_out=$(_test_nested=true; "$@" 2>&1) || _t_status=$?
    if [ "$_t_status" -eq 0 ]; then
        echo "expected a failure from: $*" >&2
        _test_show "it succeeded and wrote" "$_t_out" >&2
        _test_check_failed
        return
    fi
    for _t_word in "${_t_allowed[@]}"; do
        [ "$_t_status" -ne "$_t_word" ] || return 0
    done
    if [ "$_t_status" -eq 126 ] || [ "$_t_status" -eq 127 ]; then
        echo "expected a failure from: $*" >&2
        echo "it could not be run: $(_test_status_text "$_t_status")" >&2
        _test_show "it wrote" "$_t_out" >&2
        _test_check_failed
    elif _t_signal=$(_test_signal_of "$_t_status"); then
        echo "expected a failure from: $*" >&2
        echo "it died by signal $_t_signal (status $_t_status)" >&2
        _test_show "it wrote" "$_t_out" >&2
        _test_check_failed
    fi
}

check_exists() { # PATH
    [ -e "$1" ] || [ -L "$1" ] && return 0
    echo "expected $1 to exist" >&2
    _test_check_failed
}

check_missing() { # PATH
    [ ! -e "$1" ] && [ ! -L "$1" ] && return 0
    echo "expected no $1, found:" >&2
    ls -ld -- "$1" >&2
    _test_check_failed
}

# The functions that run a caller's commands name their own variables _t_*,
# so that those commands see the caller's variables, not these.

# Polls COMMAND every tenth of a second until it succeeds; gives up after
# SECONDS, naming WHAT. Not a check: its status is the answer, and a check
# COMMAND fails on the way without failing the case.
wait_for() { # SECONDS WHAT COMMAND...
    local _t_seconds=$1 _t_what=$2 _t_deadline _test_nested=true
    shift 2
    _t_deadline=$((${EPOCHREALTIME/./} + _t_seconds * 1000000))
    until "$@"; do
        if [ "${EPOCHREALTIME/./}" -ge "$_t_deadline" ]; then
            echo "gave up after $_t_seconds s waiting for $_t_what" >&2
            return 1
        fi
        sleep 0.1
    done
}

# A /tmp of a test's own, for a test that makes its folders and runs its
# processes there but must see every other place as the machine has it, so
# that what it writes in /etc, /var or /run still shows (to
# tests/overlay_check.sh, say). As root, before test_init,
#
#   test_in_own_tmp PATH... -- "$@"
#
# runs the calling file again, with "$@", as the first process of new mount
# and pid namespaces whose /proc is the pid namespace's own and whose /tmp is
# an empty tmpfs, sticky and open to all as /tmp is, and TMPDIR that /tmp;
# run there already, it returns at once. The file takes unshare's place, and
# unshare's --kill-child ends the file when unshare ends in whatever way,
# SIGKILL too, and with it, by the kernel, every process of the namespace and
# the tmpfs. unshare holds back INT and TERM sent to it alone until the file
# ends. Each PATH, and the file's own folder, that lay below /tmp stays
# reachable at its path, bound back from the folder the tmpfs hid: what is
# written there reaches the machine.
test_in_own_tmp() { # PATH... -- ARG...
    local script path _t_paths=()
    test_inside_own_namespaces && return 0
    script=$(realpath -e -- "$0") || exit 1
    _t_paths=("${script%/*}")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        path=$(realpath -e -- "$1") || { echo "test_in_own_tmp: no $1 to keep" >&2; exit 1; }
        _t_paths+=("$path")
        shift
    done
    [ "${1:-}" != -- ] || shift
    exec unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        bash -c "$(declare -f _test_own_tmp)
            _test_own_tmp \"\$@\"" bash "$script" "${#_t_paths[@]}" "${_t_paths[@]}" "$@"
}

# In the new namespaces, before the file. The bind's source is named
# through /proc, which mount must not resolve to the path it spells; a PATH
# inside another one comes with it.
_test_own_tmp() { # SCRIPT COUNT PATH... ARG...
    local script=$1 fd path hidden
    local -a _t_paths
    mapfile -t _t_paths < <(printf '%s\n' "${@:3:$2}" | LC_ALL=C sort -u)
    shift $(($2 + 2))
    if ! exec {fd}</tmp || ! mount -t tmpfs -o mode=1777 norva-test /tmp; then
        echo "test_in_own_tmp: mounting a tmpfs on /tmp failed" >&2
        exit 1
    fi
    for path in "${_t_paths[@]}"; do
        case $path in /tmp/*) ;; *) continue ;; esac
        [ ! -e "$path" ] || continue
        hidden=/proc/self/fd/$fd/${path#/tmp/}
        if [ -d "$hidden" ]; then
            mkdir -p -- "$path"
        else
            mkdir -p -- "${path%/*}" && : >"$path"
        fi || exit 1
        mount --no-canonicalize --bind "$hidden" "$path" || { echo "test_in_own_tmp: binding $path back failed" >&2; exit 1; }
    done
    exec {fd}<&-
    NORVA_TEST_NAMESPACES=$(readlink /proc/self/ns/mnt) || exit 1
    export NORVA_TEST_NAMESPACES TMPDIR=/tmp
    cd -- "$PWD" 2>/dev/null || cd /
    # unshare 2.36 and 2.37 (Debian 11's) hand INT and TERM down ignored, and
    # a shell cannot undo that itself: every process of the file would
    # outlive a TERM.
    exec env --default-signal=INT,TERM bash "$script" "$@"
}

# Namespaces of a test's own, for a test that makes throwaway users, groups
# and subordinate ids, or lets them run podman. As root, before test_init,
#
#   test_in_own_namespaces FOLDER... -- "$@"
#
# runs the calling file again, with "$@", in new mount and pid namespaces,
# and exits with its status; run there already, it returns at once. There
# /proc is the pid namespace's own; /tmp, /var/tmp, /dev/shm, /home and
# /run/user are empty folders of one tmpfs of the test's own; and /etc is an
# overlay whose upper layer lies in that tmpfs too. What useradd, usermod, a
# throwaway user's podman and the test write there, and every process they
# start, go when the file ends, in whatever way it ends: the kernel ends
# every process of a pid namespace when its first one, here the file
# itself, ends. That one is ended by unshare's --kill-child when unshare
# ends, and unshare by its parent death signal when this process ends, or
# at once on INT, TERM or HUP (unshare holds these back from itself), after
# which this process dies by that signal. Each FOLDER, and the file's own
# folder, stays reachable at its path, bound again below its parents made
# afresh with the owners and modes they had: what is written there reaches
# the machine. A folder below /dev/shm cannot be kept, as the tmpfs is put
# there first. Where /run/user is missing it is made in an overlay over
# /run; mounts below /etc or /run, which an overlay would hide, are carried
# over to the same paths in it. The file takes INT and TERM as a file
# started by itself does: it and what it starts would otherwise ignore them
# for good, as bash ignores INT in what it starts in the background,
# unshare of util-linux 2.36 leaves TERM ignored in its child, and a shell
# cannot undo an ignore it was started with; so env undoes both first.
test_in_own_namespaces() { # FOLDER... -- ARG...
    local script folder _t_keeps=() entry status signal
    test_inside_own_namespaces && return 0
    script=$(realpath -e -- "$0") || exit 1
    _t_keeps=("${script%/*}")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        if ! folder=$(realpath -e -- "$1") || [ ! -d "$folder" ]; then
            echo "test_in_own_namespaces: no folder $1 to keep" >&2
            exit 1
        fi
        _t_keeps+=("$folder")
        shift
    done
    [ "${1:-}" != -- ] || shift
    setpriv --pdeathsig KILL -- unshare --mount --pid --fork --kill-child --mount-proc --propagation private -- \
        env --default-signal=INT,TERM bash -c "$(declare -f _test_ns_failed _test_mounts_below _test_keep _test_put_back _test_overlay _test_own_places)
            _test_own_places \"\$@\"" bash "$script" "${#_t_keeps[@]}" "${_t_keeps[@]}" "$@" &
    entry=$!
    for signal in INT TERM HUP; do
        # shellcheck disable=SC2064 # the signal's name now, the entry's pid then
        trap "signal=$signal; kill -KILL $entry" "$signal"
    done
    signal=""
    status=0
    wait "$entry" || status=$?
    if [ -n "$signal" ]; then
        # A trapped signal ends the wait at once, before the entry has ended.
        wait "$entry" 2>/dev/null
        trap - "$signal"
        kill -s "$signal" "$BASHPID"
    fi
    exit "$status"
}

# Whether this process runs in the namespaces test_in_own_namespaces made,
# which name their mount namespace in the environment.
test_inside_own_namespaces() {
    [ -n "${NORVA_TEST_NAMESPACES:-}" ] && [ "$NORVA_TEST_NAMESPACES" = "$(readlink /proc/self/ns/mnt)" ]
}

# The rest runs in the new namespaces, before the file: a step that fails
# names itself after the system's words, and the file does not run.
_test_ns_failed() { # STEP
    echo "test_in_own_namespaces: $1 failed" >&2
    return 1
}

# The mount points below FOLDER, not FOLDER itself, that no other one below
# it holds, one a line; only those whose path is there (a mount hidden under
# another one may have none). mountinfo writes a space, tab and backslash as
# \040, \011 and \134 (the backslash's own undone last); a newline, \012,
# is left so, and the mount it names cannot be carried.
_test_mounts_below() { # FOLDER
    local point
    while read -r _ _ _ _ point _; do
        point=${point//\\040/ }
        point=${point//\\011/$'\t'}
        point=${point//\\134/\\}
        case $point in "$1"/*) [ ! -e "$point" ] && [ ! -L "$point" ] || printf '%s\n' "$point" ;; esac
    done </proc/self/mountinfo | LC_ALL=C sort -u | awk 'top == "" || index($0, top "/") != 1 { print; top = $0 }'
}

# Binds PATH, with the mounts below it, to STAGE/NAME, and moves it back.
_test_keep() { # PATH STAGE NAME
    if [ -d "$1" ]; then mkdir "$2/$3"; else : >"$2/$3"; fi || return 1
    mount --rbind "$1" "$2/$3" || _test_ns_failed "binding $1 to keep it"
}
_test_put_back() { # STAGE NAME PATH
    mount --move "$1/$2" "$3" || _test_ns_failed "putting $3 back"
}

# An overlay over PLACE whose upper layer is in STAGE/NAME, its root with
# PLACE's owner and mode, and the mounts below PLACE carried over.
_test_overlay() { # STAGE PLACE NAME
    local point _t_points i=0
    mkdir "$1/$3" "$1/$3/upper" "$1/$3/work" "$1/$3/carried" &&
        chown --reference="$2" "$1/$3/upper" && chmod --reference="$2" "$1/$3/upper" || return 1
    mapfile -t _t_points < <(_test_mounts_below "$2")
    for point in "${_t_points[@]}"; do
        _test_keep "$point" "$1/$3/carried" "$i" || return 1
        i=$((i + 1))
    done
    mount -t overlay "norva-test-$3" -o "lowerdir=$2,upperdir=$1/$3/upper,workdir=$1/$3/work" "$2" ||
        _test_ns_failed "mounting an overlay over $2" || return 1
    i=0
    for point in "${_t_points[@]}"; do
        _test_put_back "$1/$3/carried" "$i" "$point" || return 1
        i=$((i + 1))
    done
}

_test_own_places() { # SCRIPT COUNT KEEP... ARG...
    local script=$1 stage=/dev/shm place keep parent owner uid gid mode i=0
    local -a _t_keeps=("${@:3:$2}") _t_places=() _t_kept=() _t_made=()
    shift $(($2 + 2))
    for place in /tmp /var/tmp /home /run/user; do
        [ "$place" = /run/user ] && [ ! -e "$place" ] && continue
        place=$(realpath -e -- "$place") && [ -d "$place" ] && [ "$place" != "$stage" ] ||
            _test_ns_failed "finding the folder $place" || exit 1
        _t_places+=("$place")
    done
    mapfile -t _t_places < <(printf '%s\n' "${_t_places[@]}" | LC_ALL=C sort -u)
    # Each kept folder below a place, once: one inside another comes with it.
    mapfile -t _t_keeps < <(printf '%s\n' "${_t_keeps[@]}" | LC_ALL=C sort -u |
        awk 'top == "" || index($0, top "/") != 1 { print; top = $0 }')
    for keep in "${_t_keeps[@]}"; do
        case $keep/ in "$stage"/*) _test_ns_failed "keeping $keep, below $stage," || exit 1 ;; esac
        for place in "${_t_places[@]}"; do
            case $keep in
                "$place") _test_ns_failed "keeping $keep, which is emptied itself," || exit 1 ;;
                "$place"/*) _t_kept+=("$keep") ;;
            esac
        done
    done
    mount -t tmpfs -o mode=755 norva-test "$stage" || _test_ns_failed "mounting a tmpfs on $stage" || exit 1
    mkdir "$stage/keep" "$stage/places" || exit 1
    # The kept folders' parents below their place, as "UID GID MODE PATH".
    for keep in "${_t_kept[@]}"; do
        parent=${keep%/*}
        while ! printf '%s\n' "${_t_places[@]}" | grep -qxF -- "$parent"; do
            owner=$(stat -c '%u %g %a' -- "$parent") || exit 1
            _t_made=("$owner $parent" "${_t_made[@]}")
            parent=${parent%/*}
        done
        _test_keep "$keep" "$stage/keep" "$i" || exit 1
        i=$((i + 1))
    done
    _test_overlay "$stage" /etc etc || exit 1
    if [ ! -e /run/user ]; then
        _test_overlay "$stage" /run run && mkdir -m 755 /run/user || exit 1
        _t_places+=(/run/user)
    fi
    i=0
    for place in "${_t_places[@]}"; do
        mode=755
        case $place in /tmp | /var/tmp) mode=1777 ;; esac
        mkdir -m "$mode" "$stage/places/$i" && mount --bind "$stage/places/$i" "$place" ||
            _test_ns_failed "emptying $place" || exit 1
        i=$((i + 1))
    done
    for parent in "${_t_made[@]}"; do
        read -r uid gid mode parent <<<"$parent"
        { [ -d "$parent" ] || mkdir -- "$parent"; } && chown "$uid:$gid" -- "$parent" && chmod "$mode" -- "$parent" ||
            _test_ns_failed "making $parent again" || exit 1
    done
    i=0
    for keep in "${_t_kept[@]}"; do
        mkdir -- "$keep" && _test_put_back "$stage/keep" "$i" "$keep" || exit 1
        i=$((i + 1))
    done
    mkdir -m 1777 "$stage/shm" && mount --bind "$stage/shm" "$stage" || _test_ns_failed "emptying $stage" || exit 1
    NORVA_TEST_NAMESPACES=$(readlink /proc/self/ns/mnt) || exit 1
    export NORVA_TEST_NAMESPACES
    cd -- "$PWD" 2>/dev/null || cd /
    exec bash "$script" "$@"
}
