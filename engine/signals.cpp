// SPDX-License-Identifier: Apache-2.0
#include "engine/signals.hpp"

#include <cstddef>

namespace norva {
namespace {

// Written by the handler only; read through SignalRelay::caught().
volatile sig_atomic_t caughtSignal = 0;

extern "C" void noteSignal(int sig)
{
    if (caughtSignal == 0)
        caughtSignal = sig;
}

} // namespace

// The taken signals stay blocked all along and are let in only inside
// wait(), so that a signal cannot slip in between a look at caught() and the
// wait that would then sleep through it.
SignalRelay::SignalRelay()
{
    ::sigemptyset(&taken_);
    ::sigprocmask(SIG_SETMASK, nullptr, &callerMask_);
    caughtSignal = 0;
    sigset_t ending;
    ::sigemptyset(&ending);
    for (int sig : endingSignals)
        ::sigaddset(&ending, sig);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    struct sigaction relay = {};
    relay.sa_handler = noteSignal;
    relay.sa_mask = ending;
    for (size_t i = 0; i < endingSignals.size(); ++i) {
        ::sigaction(endingSignals[i], nullptr, &previous_[i]);
        if (previous_[i].sa_handler == SIG_DFL && ::sigaction(endingSignals[i], &relay, nullptr) == 0)
            ::sigaddset(&taken_, endingSignals[i]);
    }
}

// The handler's note is the process's, but it is read only through the
// relay that set the handler, so that nothing reads it without one; hence a
// member, which cppcheck 2.22 would have static.
// cppcheck-suppress functionStatic
int SignalRelay::caught() const
{
    return caughtSignal;
}

// A ppoll that finds a descriptor ready returns at once, with the mask
// back as it was and a signal that is pending still pending: its handler
// runs only when the wait itself is cut short. A child that writes without
// pause keeps its pipe ready for as long as it likes, so every wake-up for
// a descriptor also lets in what is pending, before the caller reads.
int SignalRelay::wait(pollfd* fds, nfds_t count, const timespec* timeout) const
{
    const int ready = ::ppoll(fds, count, timeout, &callerMask_);
    if (ready > 0)
        letPendingIn();
    return ready;
}

// With nothing to wait on and no time to wait, ppoll finds nothing ready
// and so returns by way of any signal that is pending once it is let in.
void SignalRelay::letPendingIn() const
{
    const timespec now{};
    (void)::ppoll(nullptr, 0, &now, &callerMask_);
}

int SignalRelay::caughtOrPending() const
{
    letPendingIn();
    return caught();
}

void SignalRelay::restore()
{
    ::sigprocmask(SIG_BLOCK, &taken_, nullptr);
    for (size_t i = 0; i < endingSignals.size(); ++i) {
        if (::sigismember(&taken_, endingSignals[i]) == 1)
            ::sigaction(endingSignals[i], &previous_[i], nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &callerMask_, nullptr);
    ::sigemptyset(&taken_);
}

// A caller that ignores SIGCHLD (or sets SA_NOCLDWAIT) has the kernel reap
// the child the moment it exits, and the number of its process group is then
// free for another to take while we may still signal it. So for the time a
// child runs, SIGCHLD has its default action, which leaves the exited child
// for our waitpid; the caller's action comes back once we are done with the
// group. The child starts with SIGCHLD at default too: a shell that inherits
// it ignored could not wait for its own commands.
SigchldAtDefault::SigchldAtDefault()
{
    ::sigaction(SIGCHLD, nullptr, &previous_);
    changed_ = previous_.sa_handler == SIG_IGN || (previous_.sa_flags & SA_NOCLDWAIT) != 0;
    if (!changed_)
        return;
    struct sigaction kept = previous_;
    if (kept.sa_handler == SIG_IGN)
        kept.sa_handler = SIG_DFL;
    kept.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &kept, nullptr);
}

SigchldAtDefault::~SigchldAtDefault()
{
    if (changed_)
        ::sigaction(SIGCHLD, &previous_, nullptr);
}

} // namespace norva
