// SPDX-License-Identifier: Apache-2.0
// Preloaded into the built tool by the fault tests to make its reads of a
// pipe, its waits for the pipes, or a small allocation fail:
// NORVA_SHIM_FAIL=read gives EIO from read on a pipe, NORVA_SHIM_FAIL=poll
// gives ENOMEM from every ppoll after the first; built with
// NORVA_SHIM_MALLOC, NORVA_SHIM_FAIL=malloc makes malloc of the first 64 KiB
// block of a stream fail; NORVA_SHIM_FAIL=term-before-wait sends the tool
// SIGTERM just before its second wait begins; NORVA_SHIM_FAIL=mremap makes
// every move of pages onto a fixed address fail with ENOMEM after unmapping
// the destination, the worst a refused move may leave. The child is spared:
// the variables are gone from the environment before main.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool failRead = false;
bool failPoll = false;
bool failMalloc = false;
bool signalBeforeWait = false;
bool failMremap = false;

__attribute__((constructor)) void readSettings()
{
    const char* which = std::getenv("NORVA_SHIM_FAIL");
    failRead = which != nullptr && std::strcmp(which, "read") == 0;
    failPoll = which != nullptr && std::strcmp(which, "poll") == 0;
    failMalloc = which != nullptr && std::strcmp(which, "malloc") == 0;
    signalBeforeWait = which != nullptr && std::strcmp(which, "term-before-wait") == 0;
    failMremap = which != nullptr && std::strcmp(which, "mremap") == 0;
    ::unsetenv("NORVA_SHIM_FAIL");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");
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

// The first wait passes, so that the child has started writing when the
// next one fails.
extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    static int calls = 0;
    static int waits = 0;
    if (failPoll && calls > 0) {
        errno = ENOMEM;
        return -1;
    }
    // Between the tool's last look for a signal and its wait, as late as a
    // signal can come: a call that may sleep, not a look that cannot.
    const bool mayWait = timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0;
    if (signalBeforeWait && mayWait && waits++ == 1)
        ::raise(SIGTERM);
    ++calls;
    using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    static const auto next = reinterpret_cast<Ppoll>(::dlsym(RTLD_NEXT, "ppoll"));
    return next(fds, count, timeout, mask);
}

extern "C" void* mremap(void* old, size_t oldSize, size_t newSize, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    void* to = (flags & MREMAP_FIXED) != 0 ? va_arg(rest, void*) : nullptr;
    va_end(rest);
    if (failMremap && to != nullptr) {
        ::munmap(to, newSize);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    using Mremap = void* (*)(void*, size_t, size_t, int, ...);
    static const auto next = reinterpret_cast<Mremap>(::dlsym(RTLD_NEXT, "mremap"));
    return to != nullptr ? next(old, oldSize, newSize, flags, to) : next(old, oldSize, newSize, flags);
}

// Only in the shim built for it: a malloc of its own would also stand in
// for a sanitizer's.
#ifdef NORVA_SHIM_MALLOC
// glibc's own entry, which needs no dlsym (dlsym itself may allocate).
extern "C" void* __libc_malloc(size_t size);

// Only the size of a stream's first block: a small allocation that fails
// while the texts are read, long before any mapping or the join.
extern "C" void* malloc(size_t size)
{
    if (failMalloc && size == (size_t{64} << 10)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif
