// SPDX-License-Identifier: Apache-2.0
#pragma once

// Time as the engine's waits count it: nanoseconds on the monotonic clock,
// which no change of the date moves.

#include <cstdint>
#include <ctime>

namespace norva {

inline constexpr int64_t nsPerSecond = 1000000000;

inline int64_t monotonicNow()
{
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * nsPerSecond + now.tv_nsec;
}

inline timespec toTimespec(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
}

inline int64_t toNs(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * nsPerSecond + t.tv_nsec;
}

} // namespace norva
