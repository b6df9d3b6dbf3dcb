// SPDX-License-Identifier: Apache-2.0
// Preloaded into the built tool by the fault tests to make its reads of a
// pipe, or its polls, fail: NORVA_SHIM_FAIL=read gives EIO from read on a
// pipe, NORVA_SHIM_FAIL=poll gives ENOMEM
// from every poll after the first. The child is spared:
// the variables are gone from the environment before main.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failRead = false;
bool failPoll = false;

__attribute__((constructor)) void readSettings()
{
    const char* which = std::getenv("NORVA_SHIM_FAIL");
    failRead = which != nullptr && std::strcmp(which, "read") == 0;
    failPoll = which != nullptr && std::strcmp(which, "poll") == 0;
    ::unsetenv("NORVA_SHIM_FAIL");
    ::unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    struct stat st = {};
    if (failRead && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto next = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    return next(fd, buffer, count);
}

// The first poll passes, so that the child has started writing when the
// next one fails.
extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    static int calls = 0;
    if (failPoll && calls++ > 0) {
        errno = ENOMEM;
        return -1;
    }
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const auto next = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    return next(fds, count, timeout);
}
