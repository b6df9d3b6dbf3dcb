// SPDX-License-Identifier: Apache-2.0
#include "engine/group_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>

#include "engine/child_group.hpp"
#include "engine/ending_clock.hpp"
#include "engine/errors.hpp"
#include "engine/monotonic_time.hpp"
#include "engine/signals.hpp"

namespace norva {

// The wait is idle: on the child's exit first, then on a clock that slows to
// a few looks a second, as the rest of a group can only be looked for in
// /proc.
void waitForGroup(const SignalRelay& signals, const ChildGroup& child, EndingClock& clock)
{
    constexpr int64_t firstLook = 10 * nsPerSecond / 1000;
    constexpr int64_t slowestLook = 250 * nsPerSecond / 1000;
    int64_t lookEvery = firstLook;
    for (;;) {
        const NextWait next = clock.passOnWhenDue(signals, child);
        if (next.boundPassed)
            return;
        // Told to end before the wait, a step is always due; were it not,
        // the wait would go by the slowest look alone.
        const int64_t untilDue = toNs(next.timeout.value_or(toTimespec(slowestLook)));
        pollfd exited{child.exitedFd(), POLLIN, 0};
        const bool onExit = exited.fd >= 0 && !child.exited();
        if (!onExit && child.groupGone())
            return;
        const timespec timeout = toTimespec(onExit ? untilDue : std::min(untilDue, lookEvery));
        if (!onExit)
            lookEvery = std::min(2 * lookEvery, slowestLook);
        if (signals.wait(onExit ? &exited : nullptr, onExit ? 1 : 0, &timeout) < 0 && errno != EINTR && errno != EAGAIN)
            throw DrainError{errno};
    }
}

} // namespace norva
