// SPDX-License-Identifier: Apache-2.0
#pragma once

// The child's lifetime: its process group, signalled only while the group's
// number is ours, the clock by which an ending is passed on and bounded, and
// the reaping of children that outlive their streams.

#include <cstdint>
#include <ctime>
#include <optional>

#include <sys/types.h>

#include "engine/file_desc.hpp"

namespace norva {

class SignalRelay;

// A wait on the child, or a read or poll of its pipes, failed: its output
// would be cut short, so the run ends as a read error (runShell). error is
// the errno of the failed call.
struct DrainError {
    int error;
};

// Reaps, without waiting, the children of earlier runs that were still
// running when their streams ended and have exited since; called as each run
// starts, so that they do not stay zombies for as long as the tool lives.
void reapFinished();

// The child, leader of its own process group, whose number is ours only
// while the child is unreaped (a zombie keeps it): the group is signalled
// only before reap(). Unless reaped or let go, the group is killed and the
// child reaped: a run that fails, whichever way, leaves nothing behind.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid);
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    ~ChildGroup();

    // Sends sig to every process of the group.
    void signal(int sig) const;
    // Readable once the child has exited; -1 without pidfds.
    [[nodiscard]] int exitedFd() const { return exited_.get(); }
    // Whether the child has exited, looked at without reaping it.
    [[nodiscard]] bool exited() const;
    // Whether no process of the group is left but the exited child.
    [[nodiscard]] bool groupGone() const;
    // Waits for the child to end and reaps it.
    void reap();
    // Reaps the child if it is done, else leaves it for a later run's
    // reapFinished().
    void letGo();

private:
    pid_t pid_;
    FileDesc exited_;
};

// The clock of ending: when the signal goes to the group next, and when the
// bound passes, counted from the first ending signal. A run keeps one, shared
// by the drain and the wait for the group, so that the bound is one bound.
class Ending {
public:
    // Whether the tool has been told to end.
    [[nodiscard]] bool told(const SignalRelay& signals) const;

    // Passes the signal on when due, and says how long a wait may last: for
    // ever until the tool is told to end, then until the next step is due.
    std::optional<timespec> step(const SignalRelay& signals, const ChildGroup& child);

    // Whether the bound has passed since the first ending signal.
    [[nodiscard]] bool pastBound() const;

private:
    int64_t killAt_ = 0; // 0 until the tool is told to end
    int64_t resendAt_ = 0;
};

// Told to end, with the streams ended: waits, passing the signal on as it
// falls due, until no process of the child's group is left, or until the
// bound, when the group gets SIGKILL. The child stays unreaped meanwhile, so
// that the group's number stays ours. Throws DrainError if the wait fails.
void waitForGroup(const SignalRelay& signals, const ChildGroup& child, Ending& ending);

} // namespace norva
