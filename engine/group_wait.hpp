// SPDX-License-Identifier: Apache-2.0
#pragma once

// The wait, once told to end and with the streams ended, for the rest of the
// child's group.

namespace norva {

class ChildGroup;
class EndingClock;
class SignalRelay;

// Waits, passing the signal on as it falls due, until no process of the
// child's group is left, or until the bound, when the group gets SIGKILL.
// The child stays unreaped meanwhile, so that the group's number stays
// ours. Throws DrainError if the wait fails.
void waitForGroup(const SignalRelay& signals, const ChildGroup& child, EndingClock& clock);

} // namespace norva
