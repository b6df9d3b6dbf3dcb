// SPDX-License-Identifier: Apache-2.0
#include "engine/shell_runner.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/child_group.hpp"
#include "engine/drain.hpp"
#include "engine/ending_clock.hpp"
#include "engine/errors.hpp"
#include "engine/file_desc.hpp"
#include "engine/group_wait.hpp"
#include "engine/lingering_children.hpp"
#include "engine/output.hpp"
#include "engine/signals.hpp"
#include "engine/spawn.hpp"

namespace norva {
namespace {

// What a run of the shell left: its two texts, or the ending signal the
// tool was told to end by (the texts are then empty).
struct Capture {
    std::string out;
    std::string err;
    int endingSignal = 0;
};

// Runs the shell and collects its streams; prints nothing. Throws
// ShellLaunchError, std::bad_alloc or DrainError, with the child's group
// killed and the child reaped.
Capture captureShell(const char* shellPath, const std::string& commandLine)
{
    reapFinished();
    Pipe out = makePipe("output");
    Pipe err = makePipe("error");
    FileDesc null = openNullDevice();
    // Before the child and gone after it: its group is signalled only while
    // its leader is ours to reap.
    const SigchldAtDefault sigchldAtDefault;
    SignalRelay signals;
    ChildGroup child(spawnShell(
        shellPath, commandLine, {null.get(), out.write.get(), err.write.get()}, signals.callerMask(), signals.taken()));

    // Our copies of the write ends must go, or end of file never arrives.
    out.write.reset();
    err.write.reset();
    null.reset();

    std::array<Stream, 2> streams{Stream{out.read.get(), {}}, Stream{err.read.get(), {}}};
    EndingClock clock;
    const bool streamsEnded = drainPipes(signals, child, clock, streams);
    // Also a signal that came as the streams ended ends the group first.
    if (const int sig = signals.caughtOrPending(); sig != 0) {
        // Nothing kept is printed now: it goes before the wait, which may
        // last until the bound.
        for (Stream& stream : streams)
            stream.bytes.clear();
        if (streamsEnded)
            waitForGroup(signals, child, clock);
        child.reap();
        return {{}, {}, sig};
    }
    signals.restore();
    // Everything that can fail for memory is done before the first byte is
    // printed, so that a failure leaves no half result behind.
    Capture texts{streams[0].bytes.join(), streams[1].bytes.join()};
    child.reapOrLeaveForLater();
    return texts;
}

} // namespace

std::string runShell(const char* shellPath, const std::string& commandLine)
{
    Capture result;
    try {
        result = captureShell(shellPath, commandLine);
    } catch (const DrainError& failure) {
        exitWithError("read error", failure.error);
    } catch (const std::length_error&) {
        // What a container throws for a size past its max_size(): room that
        // cannot be had, as a failed allocation is, and told as one.
        throw std::bad_alloc();
    }
    // Told to end: the child has had the signal too; nothing is printed, and
    // the signal's default action ends the process.
    if (result.endingSignal != 0) {
        (void)::raise(result.endingSignal);
        // Only if the signal did not end us after all, as the shell shows it.
        // cppcheck-suppress unreachableCode
        std::_Exit(128 + result.endingSignal);
    }
    printLine(result.err);
    return std::move(result.out);
}

std::string safeShell(const std::string& commandLine)
{
    return runShell("/bin/sh", commandLine);
}

} // namespace norva
