// SPDX-License-Identifier: Apache-2.0
#pragma once

// The runner's signal policy while a child runs: the ending signals it
// passes on, and SIGCHLD kept at its default so that the child stays ours
// to reap. Both are set up by objects that put the caller's state back.

#include <array>
#include <csignal>
#include <ctime>

#include <poll.h>

namespace norva {

// The signals that end the tool from outside (a supervisor, `kill`, a closed
// terminal, Ctrl-C, Ctrl-\). The child runs in a process group of its own,
// which they would not reach: sh does not pass them on to podman, so the
// tool passes them to the whole group and ends by them once the group is
// done.
inline constexpr std::array<int, 4> endingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// For the time a child runs, takes over the ending signals whose action is
// the default (one the caller ignores or handles is left as it is) and notes
// the first that comes, letting them in only inside wait(); restore() puts
// the caller's state back. The caught signal is the process's: one at a time.
class SignalRelay {
public:
    SignalRelay();
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;
    ~SignalRelay() { restore(); }

    // The mask the caller gave us, for the child to start with.
    [[nodiscard]] const sigset_t& callerMask() const { return callerMask_; }
    // The signals with our handler, for the child to start with at default.
    [[nodiscard]] const sigset_t& taken() const { return taken_; }

    // The first ending signal caught so far, or 0: the one the tool ends by,
    // whatever comes after it.
    [[nodiscard]] int caught() const;

    // poll that lets the caller's signals in while it waits, and only then;
    // one that came while a descriptor was ready is let in before it
    // returns, so caught() is up to date after every wake-up.
    int wait(pollfd* fds, nfds_t count, const timespec* timeout) const;

    // caught(), once a signal that came while they were blocked has been
    // let in, without waiting.
    [[nodiscard]] int caughtOrPending() const;

    // Puts the caller's actions and mask back. Once this has run, an ending
    // signal ends the process at once, whatever it is doing (a blocked echo
    // too).
    void restore();

private:
    // Runs the handler of any taken signal that is pending, without waiting.
    void letPendingIn() const;

    sigset_t callerMask_{};
    sigset_t taken_{};
    std::array<struct sigaction, endingSignals.size()> previous_{};
};

// For its lifetime, SIGCHLD has its default action and no SA_NOCLDWAIT, so
// that an exited child waits for our waitpid and its group's number stays
// ours until then; the caller's action comes back after.
class SigchldAtDefault {
public:
    SigchldAtDefault();
    SigchldAtDefault(const SigchldAtDefault&) = delete;
    SigchldAtDefault& operator=(const SigchldAtDefault&) = delete;
    ~SigchldAtDefault();

private:
    struct sigaction previous_ = {};
    bool changed_ = false;
};

} // namespace norva
