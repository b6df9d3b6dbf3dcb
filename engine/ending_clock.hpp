// SPDX-License-Identifier: Apache-2.0
#pragma once

// The clock of ending: when the ending signal goes to the child's group
// next, and when the bound passes, counted from the first ending signal.

#include <cstdint>
#include <ctime>
#include <optional>

namespace norva {

class ChildGroup;
class SignalRelay;

// What the clock says of the wait to come: for how long it may last
// (nullopt: until something happens), or that the bound has passed.
struct NextWait {
    bool boundPassed = false;
    std::optional<timespec> timeout;
};

// A run keeps one, shared by the drain and the wait for the group, so that
// the bound is one bound.
class EndingClock {
public:
    // Whether the tool has been told to end.
    [[nodiscard]] bool toldToEnd(const SignalRelay& signals) const;

    // Once told: passes the signal on to the group when it is due, and at
    // the bound kills the whole group with SIGKILL, the one place that does
    // either; says what the next wait may be.
    NextWait passOnWhenDue(const SignalRelay& signals, const ChildGroup& child);

private:
    int64_t killAt_ = 0; // 0 until the tool is told to end
    int64_t resendAt_ = 0;
};

} // namespace norva
