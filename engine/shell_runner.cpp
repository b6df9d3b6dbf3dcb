// SPDX-License-Identifier: Apache-2.0
#include "engine/shell_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int pipeSize = 1 << 20;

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
    // A larger pipe means fewer wake-ups for a child that writes a lot. The
    // system may refuse (a per-user limit); the default size works too.
    (void)::fcntl(pipe.read.get(), F_SETPIPE_SZ, pipeSize);
    return pipe;
}

FileDesc openNullDevice()
{
    FileDesc null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() < 0 || !liftAboveStdio(null))
        throw launchError("cannot open /dev/null", errno);
    return null;
}

// glibc's posix_spawn reports a failed exec through its return value, so a
// missing or unexecutable shell is a launch error, never an exit status 127.
pid_t spawnShell(const char* shellPath, const std::string& commandLine, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    int rc = ::posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        if (rc == 0)
            rc = ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        pid_t pid = -1;
        if (rc == 0) {
            std::string name = "sh";
            std::string flag = "-c";
            std::string line = commandLine;
            char* argv[] = {name.data(), flag.data(), line.data(), nullptr};
            rc = ::posix_spawn(&pid, shellPath, &actions, nullptr, argv, environ);
        }
        ::posix_spawn_file_actions_destroy(&actions);
        if (rc == 0)
            return pid;
    }
    throw launchError(std::string("cannot start ") + shellPath, rc);
}

void reapChild(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// One stream's bytes, kept in blocks that never move: a large stream is then
// copied once, into its final text, instead of at every growth of one buffer.
struct FreeBytes {
    void operator()(char* bytes) const noexcept { std::free(bytes); }
};
struct Block {
    std::unique_ptr<char, FreeBytes> data;
    size_t capacity;
    size_t used;
};
using Blocks = std::vector<Block>;

constexpr size_t firstBlockSize = size_t{64} << 10;
constexpr size_t hugePageSize = size_t{2} << 20;

// Asks for transparent huge pages over the whole 2 MiB pages inside [start,
// start + size). Filling fresh memory costs a fault per page; at 4 KiB per
// page those faults were most of the time spent on large outputs.
void adviseHugePages(char* start, size_t size)
{
    const size_t skip = (hugePageSize - reinterpret_cast<uintptr_t>(start) % hugePageSize) % hugePageSize;
    const size_t length = size > skip ? (size - skip) / hugePageSize * hugePageSize : 0;
    if (length > 0)
        ::madvise(start + skip, length, MADV_HUGEPAGE);
}

// Blocks double from 64 KiB to one huge page, and the full-size ones are
// aligned to it, so that a block is either small or exactly one huge page.
Block newBlock(size_t size)
{
    const size_t alignment = size == hugePageSize ? hugePageSize : alignof(std::max_align_t);
    char* data = static_cast<char*>(std::aligned_alloc(alignment, size));
    if (data == nullptr)
        throw std::bad_alloc();
    adviseHugePages(data, size);
    return {std::unique_ptr<char, FreeBytes>(data), size, 0};
}

// Reads fd until it would block. Returns false once the stream has ended.
bool readAvailable(int fd, Blocks& blocks)
{
    for (;;) {
        if (blocks.empty() || blocks.back().used == blocks.back().capacity) {
            blocks.push_back(
                newBlock(blocks.empty() ? firstBlockSize : std::min(2 * blocks.back().capacity, hugePageSize)));
        }
        Block& block = blocks.back();
        ssize_t n = ::read(fd, block.data.get() + block.used, block.capacity - block.used);
        if (n > 0)
            block.used += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        else
            return false; // end of file, or an error that leaves nothing to read
    }
}

// Reads both pipes as data arrives, so a child that fills one pipe while we
// would be waiting on the other never stalls.
void drainPipes(int outFd, int errFd, Blocks& out, Blocks& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    Blocks* sinks[2] = {&out, &err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return; // the caller closes the pipes, so the child cannot block on them
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP without POLLIN is how the end of a pipe shows.
            if (fds[i].revents != 0 && !readAvailable(fds[i].fd, *sinks[i]))
                fds[i].fd = -1;
        }
    }
}

// A huge page is resident whole, so the pages of a huge block go back to the
// system as soon as they are no longer needed: the unused tail of the last
// block before the join, and each piece of a block once it is copied.
void releasePages(Block& block, size_t from, size_t to)
{
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    from = (from + page - 1) / page * page;
    to = std::min((to + page - 1) / page * page, block.capacity);
    if (block.capacity == hugePageSize && from < to)
        ::madvise(block.data.get() + from, to - from, MADV_DONTNEED);
}

// Moves the blocks into one exact-size text, a piece at a time, so that the
// stream is held about once, not twice.
std::string joinBlocks(Blocks&& blocks)
{
    constexpr size_t piece = size_t{512} << 10;
    const size_t total = std::accumulate(
        blocks.begin(), blocks.end(), size_t{0}, [](size_t sum, const Block& block) { return sum + block.used; });
    if (!blocks.empty())
        releasePages(blocks.back(), blocks.back().used, blocks.back().capacity);
    std::string text;
    text.reserve(total);
    adviseHugePages(text.data(), total);
    for (Block& block : blocks) {
        for (size_t done = 0; done < block.used; done += piece) {
            const size_t n = std::min(piece, block.used - done);
            text.append(block.data.get() + done, n);
            releasePages(block, done, done + n);
        }
        block.data.reset();
    }
    blocks.clear();
    return text;
}

[[noreturn]] void writeFailed(int err)
{
    const char* prefix = "norva: write error: ";
    const char* reason = std::strerror(err);
    iovec parts[] = {{const_cast<char*>(prefix), std::strlen(prefix)},
                     {const_cast<char*>(reason), std::strlen(reason)},
                     {const_cast<char*>("\n"), 1}};
    (void)!::writev(STDERR_FILENO, parts, 3);
    std::_Exit(1);
}

// Writes all pieces to standard output in order, resuming after short writes.
void writeAll(iovec* parts, int count)
{
    while (count > 0) {
        ssize_t n = ::writev(STDOUT_FILENO, parts, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            writeFailed(errno);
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

// Echoes a stream straight from its blocks, then one newline: a text that is
// only printed need not be joined into a copy first.
void printBlocks(const Blocks& blocks)
{
    std::vector<iovec> parts(blocks.size());
    std::transform(blocks.begin(), blocks.end(), parts.begin(), [](const Block& block) {
        return iovec{block.data.get(), block.used};
    });
    parts.push_back({const_cast<char*>("\n"), 1});
    // writev takes at most IOV_MAX pieces in one call.
    for (size_t at = 0; at < parts.size(); at += IOV_MAX)
        writeAll(parts.data() + at, static_cast<int>(std::min<size_t>(IOV_MAX, parts.size() - at)));
}

} // namespace

void printLine(std::string_view prefix, std::string_view text)
{
    iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>("\n"), 1}};
    writeAll(parts, 3);
}

void printLine(std::string_view text)
{
    printLine({}, text);
}

std::string runShell(const char* shellPath, const std::string& commandLine)
{
    Pipe out = makePipe("output");
    Pipe err = makePipe("error");
    FileDesc null = openNullDevice();
    pid_t pid = spawnShell(shellPath, commandLine, null.get(), out.write.get(), err.write.get());

    // Our copies of the write ends must go, or end of file never arrives.
    out.write.reset();
    err.write.reset();
    null.reset();

    Blocks outBlocks;
    Blocks errBlocks;
    drainPipes(out.read.get(), err.read.get(), outBlocks, errBlocks);
    out.read.reset();
    err.read.reset();
    reapChild(pid);

    printBlocks(errBlocks);
    errBlocks.clear();
    return joinBlocks(std::move(outBlocks));
}

std::string safeShell(const std::string& commandLine)
{
    return runShell("/bin/sh", commandLine);
}

} // namespace norva
