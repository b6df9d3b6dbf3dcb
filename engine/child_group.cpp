// SPDX-License-Identifier: Apache-2.0
#include "engine/child_group.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/group_members.hpp"
#include "engine/lingering_children.hpp"

namespace norva {

ChildGroup::ChildGroup(pid_t pid) : pid_(pid)
{
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the
    // syscall; without pidfds the exit is looked for on a clock.
    exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildGroup::~ChildGroup()
{
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    reap();
}

void ChildGroup::signal(int sig) const
{
    ::kill(-pid_, sig);
}

bool ChildGroup::exited() const
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool ChildGroup::groupGone() const
{
    return exited() && !groupHasLiveMember(pid_);
}

void ChildGroup::reap()
{
    // The number is taken once: a wait cut short by a signal must not go
    // on as a wait for any child of our group (pid 0).
    const pid_t pid = std::exchange(pid_, 0);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildGroup::reapOrLeaveForLater()
{
    norva::reapOrLeaveForLater(std::exchange(pid_, 0), exited_.get());
}

} // namespace norva
