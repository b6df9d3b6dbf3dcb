// SPDX-License-Identifier: Apache-2.0
// Linked into a test program, this mremap is the one that the engine's code
// there calls: the program's own definition comes before the C library's.
#include "mremap_count.hpp"

#include <atomic>
#include <cstdarg>

#include <dlfcn.h>
#include <sys/mman.h>

namespace {

std::atomic<size_t> movedBytes{0};

} // namespace

namespace norva::test {

size_t bytesMovedOntoFixedAddresses()
{
    return movedBytes.load();
}

} // namespace norva::test

// mremap takes its fifth argument, the fixed address, only with
// MREMAP_FIXED, and so is declared with a variable list.
extern "C" void* mremap(void* old, size_t oldSize, size_t newSize, int flags, ...) noexcept
{
    va_list rest;
    va_start(rest, flags);
    void* to = (flags & MREMAP_FIXED) != 0 ? va_arg(rest, void*) : nullptr;
    va_end(rest);
    using Mremap = void* (*)(void*, size_t, size_t, int, ...);
    static const auto next = reinterpret_cast<Mremap>(::dlsym(RTLD_NEXT, "mremap"));
    if (to == nullptr)
        return next(old, oldSize, newSize, flags);
    void* moved = next(old, oldSize, newSize, flags, to);
    if (moved != MAP_FAILED)
        movedBytes += newSize;
    return moved;
}
