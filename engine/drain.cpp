// SPDX-License-Identifier: Apache-2.0
#include "engine/drain.hpp"

#include <cerrno>
#include <ctime>
#include <optional>
#include <span>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "engine/build_switches.hpp"
#include "engine/child_group.hpp"
#include "engine/ending_clock.hpp"
#include "engine/errors.hpp"
#include "engine/signals.hpp"

namespace norva {
namespace {

// What reading a pipe gave: how many bytes, and whether the stream goes on,
// has ended, or failed with error.
struct ReadResult {
    enum State { open, ended, failed } state;
    size_t bytes;
    int error;
};

// Reads fd until it would block, or until mostPerWakeup has come, so that a
// child that writes without pause still lets the drain look at the clock
// and for a signal.
// The bytes go to sink, or are thrown away without one.
ReadResult readAvailable(int fd, ByteBlocks* sink)
{
    constexpr size_t mostPerWakeup = size_t{4} << 20;
    std::array<char, size_t{64} << 10> dropped; // NOLINT(cppcoreguidelines-pro-type-member-init): only written into
    size_t got = 0;
    while (got < mostPerWakeup) {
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

void growIfLarge(Stream& stream)
{
    // The bench build that grows pipes at once compares with 0 here.
    // cppcheck-suppress unsignedLessThanZero
    if (stream.grown || stream.count < build::growPipeAfter)
        return;
    stream.grown = true;
    (void)::fcntl(stream.fd, F_SETPIPE_SZ, grownPipeSize);
}

} // namespace

// Both pipes are read as data arrives, so a child that fills one pipe while
// we would be waiting on the other never stalls. Once the tool is told to
// end, what was kept is freed and what comes is read and thrown away, so
// that memory stays where it was whatever the child writes.
bool drainPipes(const SignalRelay& signals, const ChildGroup& child, EndingClock& clock, std::array<Stream, 2>& streams)
{
    for (Stream& stream : streams)
        growIfLarge(stream);
    pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const NextWait next = clock.passOnWhenDue(signals, child);
        if (next.boundPassed)
            return false;
        const bool keep = !clock.toldToEnd(signals);
        if (!keep) {
            for (Stream& stream : streams)
                stream.bytes.clear();
        }
        if (signals.wait(fds, 2, next.timeout ? &*next.timeout : nullptr) < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw DrainError{errno};
        }
        // Told while the pipes were ready: the signal is passed on, its
        // bound set going and what was kept freed before another byte is
        // read, so that none of what follows is kept.
        if (keep && clock.toldToEnd(signals))
            continue;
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

} // namespace norva
