// SPDX-License-Identifier: Apache-2.0
#pragma once

// Starting the shell child: the descriptors it is given and the spawn itself.
// Every failure here is a ShellLaunchError (engine/errors.hpp) naming
// the step and carrying the system's own words.

#include <csignal>
#include <string>

#include <sys/types.h>

#include "engine/file_desc.hpp"

namespace norva {

// Both ends of one pipe, each closed on its own: the write end goes as soon
// as the child has its copy, or end of file would never arrive.
struct Pipe {
    FileDesc read;
    FileDesc write;
};

// A pipe for one of the child's streams, which names it in the error
// ("output", "error"). Both ends are close-on-exec and above 2; the read
// end, ours, is non-blocking so that one wait can serve two pipes, and the
// write end stays blocking, as sh expects. Throws ShellLaunchError.
Pipe makePipe(const char* which);

// /dev/null opened for reading, close-on-exec and above 2, for the child's
// standard input: it must never read the tool's own. Throws
// ShellLaunchError.
FileDesc openNullDevice();

// The descriptors the child gets as its standard input, output and error;
// they stay the caller's, to close once the child is started.
struct ChildStreams {
    int in;
    int out;
    int err;
};

// Starts shellPath as "sh -c commandLine" in a process group of its own, with
// only streams for descriptors, signalMask as its mask and defaultSignals at
// their default action. Returns its pid; throws ShellLaunchError when the
// shell cannot be started, a failed exec included.
pid_t spawnShell(const char* shellPath, const std::string& commandLine, const ChildStreams& streams,
                 const sigset_t& signalMask, const sigset_t& defaultSignals);

} // namespace norva
