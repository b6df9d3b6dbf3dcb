// SPDX-License-Identifier: Apache-2.0
#pragma once

// Children still running when their streams ended: not waited for, but
// reaped once they have finished, so that they do not stay zombies for as
// long as the tool lives.

#include <sys/types.h>

namespace norva {

// Reaps, without waiting, the children of earlier runs that have exited
// since; called as each run starts.
void reapFinished();

// Reaps pid if it finishes within a moment (exited, its pidfd, is readable
// once it has; -1 without one), else keeps it for reapFinished().
void reapOrLeaveForLater(pid_t pid, int exited);

} // namespace norva
