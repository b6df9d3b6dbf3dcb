// SPDX-License-Identifier: Apache-2.0
#include "engine/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace norva {
namespace {

iovec piece(std::string_view text)
{
    return {const_cast<char*>(text.data()), text.size()};
}

// The line is made in a buffer on the stack, since it also reports running
// out of memory, and goes out in one write, so that other writers of the
// same standard error cannot tear it. Its parts are short texts of ours and
// of the system's; snprintf cuts rather than overruns.
[[noreturn]] void exitWithLine(std::string_view first, std::string_view second, std::string_view third)
{
    char line[512];
    const int length = std::snprintf(line,
                                     sizeof line,
                                     "norva: %.*s%.*s%.*s\n",
                                     static_cast<int>(first.size()),
                                     first.data(),
                                     static_cast<int>(second.size()),
                                     second.data(),
                                     static_cast<int>(third.size()),
                                     third.data());
    const size_t size = length > 0 ? std::min(static_cast<size_t>(length), sizeof line - 1) : 0;
    if (size > 0) {
        line[size - 1] = '\n'; // a line cut short still ends as one
        (void)!::write(STDERR_FILENO, line, size);
    }
    std::_Exit(1);
}

// A caller may hand us a standard output with O_NONBLOCK set (a slow parent's
// pipe, a pty left that way); a full one is then no failure, only a wait.
void waitUntilWritable()
{
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    while (::poll(&out, 1, -1) < 0) {
        if (errno != EINTR)
            exitWithError("write error", errno);
    }
}

} // namespace

void exitWithError(std::string_view what, int err)
{
    exitWithLine(what, ": ", std::strerror(err));
}

void exitOutOfMemory(std::string_view doing)
{
    exitWithLine("out of memory while ", doing, "");
}

void writeAll(iovec* parts, int count)
{
    while (count > 0) {
        ssize_t n = ::writev(STDOUT_FILENO, parts, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                waitUntilWritable();
            else if (errno != EINTR)
                exitWithError("write error", errno);
            continue;
        }
        auto written = static_cast<size_t>(n);
        while (count > 0 && written >= parts->iov_len) {
            written -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + written;
            parts->iov_len -= written;
        }
    }
}

void printLine(std::string_view prefix, std::string_view text)
{
    iovec parts[] = {piece(prefix), piece(text), piece("\n")};
    writeAll(parts, 3);
}

void printLine(std::string_view text)
{
    printLine({}, text);
}

} // namespace norva
