// SPDX-License-Identifier: Apache-2.0
#pragma once

// The child as a handle: the leader of its own process group, whose number
// is ours only while the child is unreaped (a zombie keeps it).

#include <sys/types.h>

#include "engine/file_desc.hpp"

namespace norva {

// The group is signalled only before reap(). Unless reaped or left, the
// group is killed and the child reaped: a run that fails, whichever way,
// leaves nothing behind.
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
    // Reaps the child if it is done within a moment, else leaves it for a
    // later run's reapFinished().
    void reapOrLeaveForLater();

private:
    pid_t pid_;
    FileDesc exited_;
};

} // namespace norva
