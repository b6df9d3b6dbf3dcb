// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace norva {

// The shell child could not be started: a pipe, the null device, the process
// or the exec of the shell failed. what() names the step and carries the
// operating system's own words, e.g. "cannot start /bin/sh: Permission denied".
class ShellLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs commandLine with /bin/sh -c, stdin from /dev/null, stdout and stderr on
// two pipes drained together to end of file. Writes the child's stderr bytes
// and one newline to standard output, then returns its stdout bytes untouched.
// The child's exit status is ignored. Throws ShellLaunchError, having printed
// nothing, when the child cannot be started.
std::string safeShell(const std::string& commandLine);

// safeShell with another shell program in place of /bin/sh; lets tests make
// the launch fail for real.
std::string runShell(const char* shellPath, const std::string& commandLine);

// Writes text and one newline to standard output (prefix first, when given).
// Standard output that cannot be written loses the tool's only result, so on
// failure this reports "norva: write error: ..." on standard error and ends
// the process with status 1.
void printLine(std::string_view text);
void printLine(std::string_view prefix, std::string_view text);

} // namespace norva
