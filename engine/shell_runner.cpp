// SPDX-License-Identifier: Apache-2.0
#include "engine/shell_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/byte_blocks.hpp"
#include "engine/output.hpp"

namespace norva {
namespace {

// Owns one file descriptor and closes it when it goes out of scope.
class FileDesc {
public:
    explicit FileDesc(int fd = -1) : fd_(fd) {}
    FileDesc(FileDesc&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDesc& operator=(FileDesc&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;
    ~FileDesc() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    FileDesc read;
    FileDesc write;
};

ShellLaunchError launchError(const std::string& step, int err)
{
    return ShellLaunchError{step + ": " + std::strerror(err)};
}

// When the tool was started with stdin, stdout or stderr closed, a new
// descriptor can land on 0, 1 or 2. The child's dup2 onto that same number
// is then a no-op that, outside recent glibc, leaves close-on-exec set, so
// every descriptor handed to the child is first moved above 2.
bool liftAboveStdio(FileDesc& fd)
{
    if (fd.get() > 2)
        return true;
    int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0)
        return false;
    fd.reset(lifted);
    return true;
}

Pipe makePipe(const char* which)
{
    const std::string step = std::string("cannot create ") + which + " pipe";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw launchError(step, errno);
    Pipe pipe{FileDesc(fds[0]), FileDesc(fds[1])};
    // Only our end is non-blocking; the child's stays as sh expects.
    if (!liftAboveStdio(pipe.read) || !liftAboveStdio(pipe.write) || ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK) != 0)
        throw launchError(step, errno);
    return pipe;
}

FileDesc openNullDevice()
{
    FileDesc null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0 || !liftAboveStdio(null))
        throw launchError("cannot open /dev/null", errno);
    return null;
}

// The signals that end the tool from outside (a supervisor, `kill`, a closed
// terminal, Ctrl-C). The child runs in a process group of its own, which
// they would not reach: sh does not pass them on to podman, so the tool
// passes them to the whole group and ends by them once the child is reaped.
constexpr std::array<int, 3> endingSignals = {SIGHUP, SIGINT, SIGTERM};

volatile sig_atomic_t childGroup = 0;
volatile sig_atomic_t caughtSignal = 0;

extern "C" void passOnSignal(int sig)
{
    const int savedErrno = errno;
    if (caughtSignal == 0)
        caughtSignal = sig;
    if (childGroup > 0)
        ::kill(-childGroup, sig);
    errno = savedErrno;
}

// Takes over the ending signals whose action is the default, for the time a
// child runs; a signal the caller ignores or handles is left as it is. The
// taken ones are blocked from before the spawn until the child's group is
// known, so none is lost in between.
class SignalRelay {
public:
    SignalRelay()
    {
        ::sigemptyset(&taken_);
        ::sigprocmask(SIG_SETMASK, nullptr, &callerMask_);
        caughtSignal = 0;
        struct sigaction relay = {};
        relay.sa_handler = passOnSignal;
        ::sigemptyset(&relay.sa_mask);
        for (int sig : endingSignals)
            ::sigaddset(&relay.sa_mask, sig);
        for (size_t i = 0; i < endingSignals.size(); ++i) {
            ::sigaction(endingSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler == SIG_DFL && ::sigaction(endingSignals[i], &relay, nullptr) == 0)
                ::sigaddset(&taken_, endingSignals[i]);
        }
        ::sigprocmask(SIG_BLOCK, &taken_, nullptr);
    }
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;
    ~SignalRelay() { restore(); }

    [[nodiscard]] static bool caught() { return caughtSignal != 0; }

    // The mask the caller gave us, for the child to start with.
    [[nodiscard]] const sigset_t& callerMask() const { return callerMask_; }
    // The signals with our handler, for the child to start with at default.
    [[nodiscard]] const sigset_t& taken() const { return taken_; }

    // From now on a caught signal goes to the child's group; one that came
    // before is delivered as the mask opens.
    void follow(pid_t group)
    {
        childGroup = group;
        ::sigprocmask(SIG_SETMASK, &callerMask_, nullptr);
    }

    // Puts the caller's actions back; a caught signal then ends the process
    // with that signal's default action, as if it had come just now.
    void finish()
    {
        const int sig = caughtSignal;
        restore();
        if (sig != 0)
            (void)::raise(sig);
    }

private:
    void restore()
    {
        ::sigprocmask(SIG_BLOCK, &taken_, nullptr);
        childGroup = 0;
        for (size_t i = 0; i < endingSignals.size(); ++i) {
            if (::sigismember(&taken_, endingSignals[i]) == 1)
                ::sigaction(endingSignals[i], &previous_[i], nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &callerMask_, nullptr);
        ::sigemptyset(&taken_);
    }

    sigset_t callerMask_{};
    sigset_t taken_{};
    std::array<struct sigaction, endingSignals.size()> previous_{};
};

// glibc 2.34 and later close every descriptor above the child's three in
// one file action. Elsewhere, or with NORVA_CLOSE_EACH_DESCRIPTOR defined
// (which lets tests try that way on any glibc), each descriptor open at the
// spawn gets a close action of its own.
#if defined(__GLIBC__) && !defined(NORVA_CLOSE_EACH_DESCRIPTOR)
#if __GLIBC_PREREQ(2, 34)
#define NORVA_CLOSEFROM_ACTION
#endif
#endif

#ifdef NORVA_CLOSEFROM_ACTION
int addCloseAboveStdio(posix_spawn_file_actions_t& actions)
{
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}
#else
// The close actions run after the dup2s, which read from some of the same
// descriptors. The listing's own descriptor is closed before the spawn, and
// nothing else opens one in between.
int addCloseAboveStdio(posix_spawn_file_actions_t& actions)
{
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr)
        return errno;
    int rc = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        int fd = -1;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (parsed != std::errc() || end != name.data() + name.size() || fd <= STDERR_FILENO || fd == ::dirfd(listing))
            continue;
        rc = ::posix_spawn_file_actions_addclose(&actions, fd);
        if (rc != 0)
            break;
    }
    if (rc == 0)
        rc = errno;
    ::closedir(listing);
    return rc;
}
#endif

struct ChildStreams {
    int in;
    int out;
    int err;
};

// Fills in what the child gets: its three streams and no other descriptor of
// ours or our caller's, a process group of its own, and the signal mask and
// actions that the tool itself was given.
int describeChild(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes, const ChildStreams& streams,
                  const SignalRelay& signals)
{
    int rc = ::posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    if (rc == 0)
        rc = addCloseAboveStdio(actions);
    if (rc == 0)
        rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(&attributes, &signals.callerMask());
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&attributes, &signals.taken());
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&attributes,
                                        POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
}

// glibc before 2.34 returns 1 (EPERM) from posix_spawn when the process
// itself cannot be made, as at the process limit, and leaves the reason in
// errno. A child that ran and failed shares our memory and leaves its own
// error there, the same one as returned.
int spawnError(int rc)
{
#if defined(__GLIBC__)
#if !__GLIBC_PREREQ(2, 34)
    if (rc == EPERM && errno != 0)
        return errno;
#endif
#endif
    return rc;
}

// glibc's posix_spawn reports a failed exec through its return value, so a
// missing or unexecutable shell is a launch error, never an exit status 127.
pid_t spawnShell(const char* shellPath, const std::string& commandLine, const ChildStreams& streams,
                 const SignalRelay& signals)
{
    const std::string step = std::string("cannot start ") + shellPath;
    posix_spawn_file_actions_t actions;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        throw launchError(step, rc);
    posix_spawnattr_t attributes;
    rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw launchError(step, rc);
    }
    pid_t pid = -1;
    rc = describeChild(actions, attributes, streams, signals);
    if (rc == 0) {
        // posix_spawn takes char* for its arguments but does not change them.
        char name[] = "sh";
        char flag[] = "-c";
        char* argv[] = {name, flag, const_cast<char*>(commandLine.c_str()), nullptr};
        errno = 0;
        rc = spawnError(::posix_spawn(&pid, shellPath, &actions, &attributes, argv, environ));
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw launchError(step, rc);
    return pid;
}

// Children still running when their streams ended; each call reaps those
// that have finished since, without waiting. Beyond the last few, a child is
// left to init once we exit.
std::array<pid_t, 16> lingering{};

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
void reapOrLeave(pid_t pid)
{
    constexpr int exitingMs = 100;
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the syscall.
    FileDesc exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exited.get() >= 0) {
        pollfd done{exited.get(), POLLIN, 0};
        while (::poll(&done, 1, exitingMs) < 0 && errno == EINTR) {
        }
    }
    if (::waitpid(pid, nullptr, WNOHANG) != 0)
        return;
    auto slot = std::find(lingering.begin(), lingering.end(), 0);
    *(slot != lingering.end() ? slot : lingering.begin()) = pid;
}

// For a run that cannot go on: nothing of the child may stay behind.
void killAndReap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// dash holds SIGINT back while it starts a command, then ends by it and
// leaves the command it just started running with the pipes: one signal can
// miss part of the child's work. So while the tool is told to end, the
// child's group gets the signal again each second until its streams end.
constexpr int resendMs = 1000;

void passOnAgain()
{
    if (caughtSignal != 0 && childGroup > 0)
        ::kill(-childGroup, caughtSignal);
}

// Reads fd until it would block. Returns 0 while the stream is open, -1 at
// its end, or the errno of a failed read.
int readAvailable(int fd, ByteBlocks& sink)
{
    for (;;) {
        const std::span<char> room = sink.spare();
        const ssize_t n = ::read(fd, room.data(), room.size());
        if (n > 0)
            sink.commit(static_cast<size_t>(n));
        else if (n == 0)
            return -1;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

// Reads both pipes as data arrives, so a child that fills one pipe while we
// would be waiting on the other never stalls. Returns 0 once both streams
// have ended, or the errno of a failed poll or read.
int drainPipes(int outFd, int errFd, ByteBlocks& out, ByteBlocks& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    ByteBlocks* sinks[2] = {&out, &err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const int ready = ::poll(fds, 2, caughtSignal != 0 ? resendMs : -1);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno;
        }
        if (ready == 0) {
            passOnAgain();
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP without POLLIN is how the end of a pipe shows.
            if (fds[i].revents == 0)
                continue;
            const int state = readAvailable(fds[i].fd, *sinks[i]);
            if (state > 0)
                return state;
            if (state < 0)
                fds[i].fd = -1;
        }
    }
    return 0;
}

} // namespace

std::string runShell(const char* shellPath, const std::string& commandLine)
{
    reapFinished();
    Pipe out = makePipe("output");
    Pipe err = makePipe("error");
    FileDesc null = openNullDevice();
    SignalRelay signals;
    const pid_t pid = spawnShell(shellPath, commandLine, {null.get(), out.write.get(), err.write.get()}, signals);
    signals.follow(pid);

    // Our copies of the write ends must go, or end of file never arrives.
    out.write.reset();
    err.write.reset();
    null.reset();

    // Everything that can fail for memory is done before the first byte is
    // printed, so that a failure leaves no half result behind.
    ByteBlocks outBlocks;
    ByteBlocks errBlocks;
    std::string outText;
    std::string errText;
    try {
        if (const int error = drainPipes(out.read.get(), err.read.get(), outBlocks, errBlocks); error != 0) {
            killAndReap(pid);
            exitWithError("read error", error);
        }
        // Told to end: the child has had the signal too; nothing is printed.
        if (SignalRelay::caught()) {
            reapOrLeave(pid);
            signals.finish();
        }
        outText = outBlocks.join();
        errText = errBlocks.join();
    } catch (const std::bad_alloc&) {
        killAndReap(pid);
        throw;
    }
    out.read.reset();
    err.read.reset();

    printLine(errText);
    reapOrLeave(pid);
    signals.finish();
    return outText;
}

std::string safeShell(const std::string& commandLine)
{
    return runShell("/bin/sh", commandLine);
}

} // namespace norva
