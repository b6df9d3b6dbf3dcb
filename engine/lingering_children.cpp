// SPDX-License-Identifier: Apache-2.0
#include "engine/lingering_children.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/wait.h>

namespace norva {
namespace {

// Beyond the last few, a child is left to init once we exit.
std::array<pid_t, 16> lingering{};

} // namespace

void reapFinished()
{
    for (pid_t& pid : lingering) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) != 0)
            pid = 0;
    }
}

// At end of file a child is as a rule already exiting: its streams close as
// it exits. It is given a moment to finish; one that stays (stopped, or
// still at work after closing its streams) is not waited for.
void reapOrLeaveForLater(pid_t pid, int exited)
{
    constexpr int exitingMs = 100;
    if (exited >= 0) {
        pollfd done{exited, POLLIN, 0};
        while (::poll(&done, 1, exitingMs) < 0 && errno == EINTR) {
        }
    }
    if (::waitpid(pid, nullptr, WNOHANG) != 0)
        return;
    auto slot = std::find(lingering.begin(), lingering.end(), 0);
    *(slot != lingering.end() ? slot : lingering.begin()) = pid;
}

} // namespace norva
