// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "engine/errors.hpp"

namespace norva {

// Runs commandLine with /bin/sh -c in a process group of its own, stdin from
// /dev/null, stdout and stderr on two pipes drained together to end of file,
// and no other descriptor. Writes the child's stderr bytes and one newline to
// standard output, then returns its stdout bytes untouched. The child's exit
// status is ignored, and a child still running once both streams have ended
// is not waited for: a later call reaps it.
//
// Throws ShellLaunchError, having printed nothing, when the child cannot be
// started, and std::bad_alloc, having printed nothing and with the child's
// group killed and the child reaped, when the texts do not fit in memory. A
// failed read of the pipes ends the process with status 1 after
// "norva: read error: ..." on standard error, like the write error of
// printLine. SIGHUP, SIGINT, SIGQUIT and SIGTERM that would end the process
// (their action is the default one) are passed on to the child's group
// meanwhile, with SIGCONT, and again each second until no process of the
// group is left, or for at most 15 s, when the whole group gets SIGKILL;
// what the child writes from the first of them on is read and thrown away.
// Then the process ends by the first of them, having printed nothing. While
// the error text is echoed they have their default action again. SIGCHLD
// has its default action while the child runs, so that an ignored SIGCHLD
// cannot have the child reaped (and its group's number given away) before
// we are done with it; the child starts with it at default too.
std::string safeShell(const std::string& commandLine);

// safeShell with another shell program in place of /bin/sh; lets tests make
// the launch fail for real.
std::string runShell(const char* shellPath, const std::string& commandLine);

} // namespace norva
