// SPDX-License-Identifier: Apache-2.0
#include "engine/ending_clock.hpp"

#include <algorithm>
#include <csignal>

#include "engine/build_switches.hpp"
#include "engine/child_group.hpp"
#include "engine/monotonic_time.hpp"
#include "engine/signals.hpp"

namespace norva {
namespace {

// Told to end, the tool gives the child's group the signal at once and
// again each second until the group has gone: dash, for one, holds SIGINT
// back while it starts a command and then ends by it, leaving what it
// started with the pipes; a podman that handles the signal itself may want
// another. A group that is stopped (a child that touched the terminal) gets
// SIGCONT too, or it could not act on the signal. podman takes up to 10 s
// to stop a container cleanly; once endingBound has passed, the group gets
// SIGKILL and the tool stops waiting, for the group and for end of file,
// which a process that has left the group could hold back for ever.
constexpr int64_t resendEvery = 1 * nsPerSecond;
constexpr int64_t endingBound = 15 * nsPerSecond;

} // namespace

// Asked of the run's clock, which the drain and the wait share, though the
// relay alone answers it; hence a member, which cppcheck 2.22 would have
// static.
// cppcheck-suppress functionStatic
bool EndingClock::toldToEnd(const SignalRelay& signals) const
{
    return signals.caught() != 0;
}

NextWait EndingClock::passOnWhenDue(const SignalRelay& signals, const ChildGroup& child)
{
    const int sig = signals.caught();
    if (sig == 0)
        return {false, std::nullopt};
    const int64_t now = monotonicNow();
    if (killAt_ == 0) {
        killAt_ = now + endingBound;
        resendAt_ = now;
    }
    if (now >= killAt_) {
        child.signal(SIGKILL);
        return {true, std::nullopt};
    }
    if (now >= resendAt_) {
        child.signal(sig);
        child.signal(SIGCONT);
        resendAt_ = build::resendEndingSignal ? now + resendEvery : INT64_MAX;
    }
    return {false, toTimespec(std::min(resendAt_, killAt_) - now)};
}

} // namespace norva
