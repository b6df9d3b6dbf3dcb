// SPDX-License-Identifier: Apache-2.0
#include "engine/child_group.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/build_switches.hpp"
#include "engine/signals.hpp"

namespace norva {
namespace {

// Children still running when their streams ended, for reapFinished() to
// reap once they have finished. Beyond the last few, a child is left to
// init once we exit.
std::array<pid_t, 16> lingering{};

// At end of file a child is as a rule already exiting: its streams close as
// it exits. It is given a moment to finish (exited is readable once it has,
// or -1); one that stays (stopped, or still at work after closing its
// streams) is not waited for.
void reapOrLeave(pid_t pid, int exited)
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

// Whether a process of the group is alive, as /proc shows it; a zombie has
// ended and does not count. Without /proc the answer is yes, and the group
// is waited for until the bound.
bool groupHasLiveMember(pid_t group)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return true;
    bool found = false;
    while (const dirent* entry = found ? nullptr : ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size())
            continue;
        const std::string path = std::string(name) + "/stat";
        const FileDesc statFile(::openat(::dirfd(proc), path.c_str(), O_RDONLY | O_CLOEXEC));
        std::array<char, 512> text{};
        const ssize_t n = statFile.get() < 0 ? -1 : ::read(statFile.get(), text.data(), text.size());
        if (n <= 0)
            continue; // gone meanwhile
        // "pid (name) state ppid pgrp ...": the name may hold ") " itself.
        const std::string_view fields(text.data(), static_cast<size_t>(n));
        const size_t nameEnd = fields.rfind(')');
        if (nameEnd == std::string_view::npos || nameEnd + 4 > fields.size())
            continue;
        const char state = fields[nameEnd + 2];
        const std::string_view rest = fields.substr(nameEnd + 4);
        const size_t ppidEnd = rest.find(' ');
        if (ppidEnd == std::string_view::npos)
            continue;
        pid_t pgrp = 0;
        const std::string_view pgrpText = rest.substr(ppidEnd + 1);
        std::from_chars(pgrpText.data(), pgrpText.data() + pgrpText.size(), pgrp);
        found = pgrp == group && state != 'Z' && state != 'X';
    }
    ::closedir(proc);
    return found;
}

// Told to end, the tool gives the child's group the signal at once and
// again each second until the group has gone: dash, for one, holds SIGINT
// back while it starts a command and then ends by it, leaving what it
// started with the pipes; a podman that handles the signal itself may want
// another. A group that is stopped (a child that touched the terminal) gets
// SIGCONT too, or it could not act on the signal. podman takes up to 10 s
// to stop a container cleanly; once endingBound has passed, the group gets
// SIGKILL and the tool stops waiting, for the group and for end of file,
// which a process that has left the group could hold back for ever.
constexpr int64_t nsPerSecond = 1000000000;
constexpr int64_t resendEvery = 1 * nsPerSecond;
constexpr int64_t endingBound = 15 * nsPerSecond;

// Nanoseconds on the monotonic clock, which no change of the date moves.
int64_t monotonicNow()
{
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * nsPerSecond + now.tv_nsec;
}

timespec fromNs(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
}

} // namespace

void reapFinished()
{
    for (pid_t& pid : lingering) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) != 0)
            pid = 0;
    }
}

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
    while (::waitpid(std::exchange(pid_, 0), nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildGroup::letGo()
{
    reapOrLeave(std::exchange(pid_, 0), exited_.get());
}

// Asked of the run's clock, which the drain and the wait share, though the
// relay alone answers it; hence a member, which cppcheck 2.22 would have
// static.
// cppcheck-suppress functionStatic
bool Ending::told(const SignalRelay& signals) const
{
    return signals.caught() != 0;
}

std::optional<timespec> Ending::step(const SignalRelay& signals, const ChildGroup& child)
{
    const int sig = signals.caught();
    if (sig == 0)
        return std::nullopt;
    const int64_t now = monotonicNow();
    if (killAt_ == 0) {
        killAt_ = now + endingBound;
        resendAt_ = now;
    }
    if (now >= resendAt_) {
        child.signal(sig);
        child.signal(SIGCONT);
        resendAt_ = build::resendEndingSignal ? now + resendEvery : INT64_MAX;
    }
    return fromNs(std::max<int64_t>(std::min(resendAt_, killAt_) - now, 0));
}

bool Ending::pastBound() const
{
    return killAt_ != 0 && monotonicNow() >= killAt_;
}

// The wait is idle: on the child's exit first, then on a clock that slows to
// a few looks a second, as the rest of a group can only be looked for in
// /proc.
void waitForGroup(const SignalRelay& signals, const ChildGroup& child, Ending& ending)
{
    constexpr int64_t firstLook = 10 * nsPerSecond / 1000;
    constexpr int64_t slowestLook = 250 * nsPerSecond / 1000;
    int64_t lookEvery = firstLook;
    for (;;) {
        // Told to end before the wait, a step is always due; were it not,
        // the wait would go by the slowest look alone.
        const timespec step = ending.step(signals, child).value_or(fromNs(slowestLook));
        if (ending.pastBound()) {
            child.signal(SIGKILL);
            return;
        }
        pollfd exited{child.exitedFd(), POLLIN, 0};
        const bool onExit = exited.fd >= 0 && !child.exited();
        if (!onExit && child.groupGone())
            return;
        const int64_t stepNs = static_cast<int64_t>(step.tv_sec) * nsPerSecond + step.tv_nsec;
        const timespec timeout = onExit ? step : fromNs(std::min(stepNs, lookEvery));
        if (!onExit)
            lookEvery = std::min(2 * lookEvery, slowestLook);
        if (signals.wait(onExit ? &exited : nullptr, onExit ? 1 : 0, &timeout) < 0 && errno != EINTR && errno != EAGAIN)
            throw DrainError{errno};
    }
}

} // namespace norva
