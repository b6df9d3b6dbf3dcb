// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine's errors, in one place so that every room of it can throw them
// without reaching up to the runner's front door.

#include <stdexcept>

namespace norva {

// The shell child could not be started: a pipe, the null device, the process
// or the exec of the shell failed. what() names the step and carries the
// operating system's own words, e.g. "cannot start /bin/sh: Permission denied".
class ShellLaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A wait on the child, or a read or poll of its pipes, failed: its output
// would be cut short, so the run ends as a read error (runShell). error is
// the errno of the failed call.
struct DrainError {
    int error;
};

} // namespace norva
