// SPDX-License-Identifier: Apache-2.0
#include "engine/shell_runner.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/build_switches.hpp"
#include "engine/byte_blocks.hpp"
#include "engine/file_desc.hpp"
#include "engine/output.hpp"
#include "engine/signals.hpp"
#include "engine/spawn.hpp"

namespace norva {
namespace {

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

// The child, leader of its own process group. The group's number is ours
// only while the leader is our unreaped child (a zombie keeps it), so the
// group is signalled only before reap(). Unless reaped or let go, the whole
// group is killed and the child reaped: a run that cannot go on leaves
// nothing behind, whichever way it fails.
class ChildGroup {
public:
    explicit ChildGroup(pid_t pid) : pid_(pid)
    {
        // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the
        // syscall; without pidfds the exit is looked for on a clock.
        exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    }
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;
    ~ChildGroup()
    {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        reap();
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(-pid_, sig); }
    // Readable once the child has exited; -1 without pidfds.
    [[nodiscard]] int exitedFd() const { return exited_.get(); }
    // Whether the child has exited, looked at without reaping it.
    [[nodiscard]] bool exited() const
    {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    // Whether no process of the group is left but the exited child.
    [[nodiscard]] bool groupGone() const { return exited() && !groupHasLiveMember(pid_); }
    // Waits for the child to end and reaps it.
    void reap()
    {
        while (::waitpid(std::exchange(pid_, 0), nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Reaps the child if it is done, else leaves it for a later call.
    void letGo() { reapOrLeave(std::exchange(pid_, 0), exited_.get()); }

private:
    pid_t pid_;
    FileDesc exited_;
};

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

// The clock of ending: when the signal goes to the group next, and when the
// bound passes, counted from the first ending signal.
class Ending {
public:
    // Whether the tool has been told to end.
    [[nodiscard]] bool told(const SignalRelay& signals) const { return signals.caught() != 0; }

    // Passes the signal on when due, and says how long a wait may last: for
    // ever until the tool is told to end, then until the next step is due.
    std::optional<timespec> step(const SignalRelay& signals, const ChildGroup& child)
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
    [[nodiscard]] bool pastBound() const { return killAt_ != 0 && monotonicNow() >= killAt_; }

private:
    int64_t killAt_ = 0; // 0 until the tool is told to end
    int64_t resendAt_ = 0;
};

// What reading a pipe gave: how many bytes, and whether the stream goes on,
// has ended, or failed with error.
struct ReadResult {
    enum State { open, ended, failed } state;
    size_t bytes;
    int error;
};

// Reads fd until it would block, or until a turn's worth has come, so that
// a child that writes without pause still lets the drain look at the clock.
// The bytes go to sink, or are thrown away without one.
ReadResult readAvailable(int fd, ByteBlocks* sink)
{
    constexpr size_t turn = size_t{4} << 20;
    std::array<char, size_t{64} << 10> dropped; // NOLINT(cppcoreguidelines-pro-type-member-init): only written into
    size_t got = 0;
    while (got < turn) {
        const std::span<char> room = sink != nullptr ? sink->spare() : std::span<char>(dropped);
        const ssize_t n = ::read(fd, room.data(), room.size());
        if (n > 0) {
            if (sink != nullptr)
                sink->commit(static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            return {ReadResult::ended, got, 0};
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            return {ReadResult::failed, got, errno};
        }
    }
    return {ReadResult::open, got, 0};
}

// A pipe of the default size wakes us for every 64 KiB; a larger one saves
// wake-ups but counts against the user's pipe quota, which every other
// program of the user's shares. So a pipe grows only once its stream has
// shown itself large. The system may refuse (the quota is used up); the
// default size works too. make bench measures both choices.
constexpr int grownPipeSize = 1 << 20;

struct Stream {
    int fd;
    ByteBlocks bytes;
    size_t count = 0;
    bool grown = false;
};

void growIfLarge(Stream& stream)
{
    // The bench build that grows pipes at once compares with 0 here.
    // cppcheck-suppress unsignedLessThanZero
    if (stream.grown || stream.count < build::growPipeAfter)
        return;
    stream.grown = true;
    (void)::fcntl(stream.fd, F_SETPIPE_SZ, grownPipeSize);
}

// A read or poll of the child's pipes failed: the output would be cut short.
struct DrainError {
    int error;
};

// Reads both pipes as data arrives, so a child that fills one pipe while we
// would be waiting on the other never stalls. Once the tool is told to end,
// what was kept is freed and what comes is read and thrown away, so that
// memory stays where it was whatever the child writes. Returns true once
// both streams have ended, false when the tool was told to end and the
// bound passed; the child's group has then had SIGKILL. Throws DrainError.
bool drainPipes(const SignalRelay& signals, const ChildGroup& child, Ending& ending, std::array<Stream, 2>& streams)
{
    for (Stream& stream : streams)
        growIfLarge(stream);
    pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const std::optional<timespec> timeout = ending.step(signals, child);
        if (ending.pastBound()) {
            child.signal(SIGKILL);
            return false;
        }
        const bool keep = !ending.told(signals);
        if (!keep) {
            for (Stream& stream : streams)
                stream.bytes.clear();
        }
        if (signals.wait(fds, 2, timeout ? &*timeout : nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw DrainError{errno};
        }
        for (size_t i = 0; i < 2; ++i) {
            // POLLHUP without POLLIN is how the end of a pipe shows.
            if (fds[i].revents == 0)
                continue;
            const ReadResult read = readAvailable(fds[i].fd, keep ? &streams[i].bytes : nullptr);
            streams[i].count += read.bytes;
            if (read.state == ReadResult::failed)
                throw DrainError{read.error};
            if (read.state == ReadResult::ended)
                fds[i].fd = -1;
            else
                growIfLarge(streams[i]);
        }
    }
    return true;
}

// Told to end, with the streams ended: waits until no process of the
// child's group is left, passing the signal on as it falls due, or until the
// bound, when the whole group gets SIGKILL. The child is not reaped
// meanwhile, so that the group's number stays ours. The wait is idle: on
// the child's exit first, then on a clock that slows to a few looks a
// second, as the rest of a group can only be looked for in /proc. Throws
// DrainError when the wait itself fails.
void waitForGroup(const SignalRelay& signals, const ChildGroup& child, Ending& ending)
{
    constexpr int64_t firstLook = 10 * nsPerSecond / 1000;
    constexpr int64_t slowestLook = 250 * nsPerSecond / 1000;
    int64_t lookEvery = firstLook;
    for (;;) {
        const timespec step = *ending.step(signals, child);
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

// What a run of the shell left: its two texts, or the ending signal the
// tool was told to end by (the texts are then empty).
struct Capture {
    std::string out;
    std::string err;
    int endingSignal = 0;
};

// Runs the shell and collects its streams; prints nothing. Throws
// ShellLaunchError, std::bad_alloc or DrainError, with the child's group
// killed and the child reaped.
Capture captureShell(const char* shellPath, const std::string& commandLine)
{
    reapFinished();
    Pipe out = makePipe("output");
    Pipe err = makePipe("error");
    FileDesc null = openNullDevice();
    // Before the child and gone after it: its group is signalled only while
    // its leader is ours to reap.
    const ChildrenKeptForUs keptForUs;
    SignalRelay signals;
    ChildGroup child(spawnShell(
        shellPath, commandLine, {null.get(), out.write.get(), err.write.get()}, signals.callerMask(), signals.taken()));

    // Our copies of the write ends must go, or end of file never arrives.
    out.write.reset();
    err.write.reset();
    null.reset();

    std::array<Stream, 2> streams{Stream{out.read.get(), {}}, Stream{err.read.get(), {}}};
    Ending ending;
    const bool streamsEnded = drainPipes(signals, child, ending, streams);
    // Also a signal that came as the streams ended ends the group first.
    if (const int sig = signals.lastLook(); sig != 0) {
        if (streamsEnded)
            waitForGroup(signals, child, ending);
        child.reap();
        return {{}, {}, sig};
    }
    signals.restore();
    // Everything that can fail for memory is done before the first byte is
    // printed, so that a failure leaves no half result behind.
    Capture texts{streams[0].bytes.join(), streams[1].bytes.join()};
    child.letGo();
    return texts;
}

} // namespace

std::string runShell(const char* shellPath, const std::string& commandLine)
{
    Capture result;
    try {
        result = captureShell(shellPath, commandLine);
    } catch (const DrainError& failure) {
        exitWithError("read error", failure.error);
    }
    // Told to end: the child has had the signal too; nothing is printed, and
    // the signal's default action ends the process.
    if (result.endingSignal != 0) {
        (void)::raise(result.endingSignal);
        // Only if the signal did not end us after all, as the shell shows it.
        // cppcheck-suppress unreachableCode
        std::_Exit(128 + result.endingSignal);
    }
    printLine(result.err);
    return std::move(result.out);
}

std::string safeShell(const std::string& commandLine)
{
    return runShell("/bin/sh", commandLine);
}

} // namespace norva
