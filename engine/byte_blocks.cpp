// SPDX-License-Identifier: Apache-2.0
#include "engine/byte_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>

#include <sys/mman.h>

// glibc names it from 2.35 on; the kernel gives it this number on every
// architecture, and a kernel older than 5.14 answers it with EINVAL.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace norva {
namespace {

constexpr size_t firstBlockSize = size_t{64} << 10;
constexpr size_t largestBlockSize = size_t{2} << 20;
constexpr size_t releasePiece = size_t{512} << 10;
constexpr size_t pageSize = size_t{4} << 10;
constexpr size_t populateAhead = size_t{512} << 10;
// Larger than any allocation glibc serves from its heap (its threshold for
// a mapping of its own grows up to 32 MiB on 64-bit systems, 512 KiB on
// 32-bit ones), so that it comes as a large text does.
constexpr size_t probeSize = size_t{64} << 20;

size_t roundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// Where in its page the first byte of a large text falls, as the allocator
// of std::string serves it: glibc gives a large allocation a mapping of its
// own that starts with its header, rounded up to malloc's alignment (16
// bytes on x86-64 and on i386, 8 on 32-bit Arm). Blocks lay out their bytes
// to match, so that join can move their pages (movePagesInto). Measured
// once, on an allocation of a large text's kind, untouched, so that what
// the allocator really does decides; where even that much address space is
// not to be had (ulimit -v), taken from glibc's layout. join checks the
// text it gets, and copies where the offsets differ.
size_t largeTextPageOffset()
{
    static const size_t offset = [] {
        std::allocator<char> allocator;
        try {
            char* probe = allocator.allocate(probeSize);
            const size_t at = reinterpret_cast<uintptr_t>(probe) % pageSize;
            allocator.deallocate(probe, probeSize);
            return at;
        } catch (const std::bad_alloc&) {
            return roundUp(2 * sizeof(size_t), alignof(std::max_align_t));
        }
    }();
    return offset;
}

// Faults in the pages over [start, start + size) for writing, in one call
// rather than one trap per page. A block's pages then come before the read
// that fills them: a fault taken while the kernel copies out of the pipe
// holds the pipe's lock, and the child, writing, waits on it. Linux before
// 5.14 knows no such advice (EINVAL); the pages then come one fault at a
// time as before.
void populate(char* start, size_t size)
{
    if (size == 0)
        return;
    const size_t into = reinterpret_cast<uintptr_t>(start) % pageSize;
    (void)::madvise(start - into, roundUp(into + size, pageSize), MADV_POPULATE_WRITE);
}

// A block past the first is a mapping of its own, so that join can move its
// pages.
char* mapBlock(size_t size)
{
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<char*>(mapped);
}

} // namespace

// The room's pages are faulted in a window ahead of the reads, not the whole
// block at once, as the unused rest of the last block would stay resident;
// the room given is the part faulted in, so that no read faults.
std::span<char> ByteBlocks::spare()
{
    if (!blocks_.empty() && blocks_.back().start + blocks_.back().used < blocks_.back().capacity) {
        Block& last = blocks_.back();
        const size_t end = last.start + last.used;
        if (!last.mapped)
            return {last.data + end, last.capacity - end};
        if (last.populated <= end) {
            last.populated = std::min(roundUp(end + 1, populateAhead), last.capacity);
            populate(last.data + end, last.populated - end);
        }
        return {last.data + end, last.populated - end};
    }
    // Blocks double from 64 KiB to 2 MiB.
    const size_t size = blocks_.empty() ? firstBlockSize : std::min(2 * blocks_.back().capacity, largestBlockSize);
    blocks_.reserve(blocks_.size() + 1);
    const bool mapped = size > firstBlockSize;
    char* data = mapped ? mapBlock(size) : static_cast<char*>(std::malloc(size));
    if (data == nullptr)
        throw std::bad_alloc();
    // A mapped block's bytes start where they will lie in a page of the
    // text, so that join can move its pages there whole.
    size_t start = 0;
    if (mapped) {
        const size_t before = std::accumulate(
            blocks_.begin(), blocks_.end(), size_t{0}, [](size_t sum, const Block& b) { return sum + b.used; });
        start = (largeTextPageOffset() + before) % pageSize;
    }
    blocks_.push_back({data, size, start, 0, 0, 0, mapped});
    return spare();
}

void ByteBlocks::commit(size_t n)
{
    blocks_.back().used += n;
}

std::string ByteBlocks::join()
{
    if (blocks_.empty())
        return {};
    const size_t total = std::accumulate(
        blocks_.begin(), blocks_.end(), size_t{0}, [](size_t sum, const Block& block) { return sum + block.used; });
    std::string text;
    // Past it reserve throws std::length_error, which on 32-bit systems a
    // stream in blocks can reach (2 GiB - 1 there): the text does not fit in
    // memory as one, like any other allocation that fails.
    if (total > text.max_size())
        throw std::bad_alloc();
    text.reserve(total);
    const bool moving =
        blocks_.back().mapped && reinterpret_cast<uintptr_t>(text.data()) % pageSize == largeTextPageOffset();
    // A mapped block goes back to the system as soon as its bytes are in the
    // text, a piece at a time while they are copied, and the unused tail of
    // the last block first of all, so that the stream is held about once.
    Block& last = blocks_.back();
    if (last.mapped && roundUp(last.start + last.used, pageSize) < last.capacity) {
        const size_t end = roundUp(last.start + last.used, pageSize);
        ::munmap(last.data + end, last.capacity - end);
        last.capacity = end;
    }
    for (Block& block : blocks_) {
        if (!(moving && block.mapped && movePagesInto(text, block)))
            copyInto(text, block);
        if (block.released < block.capacity) {
            if (block.mapped)
                ::munmap(block.data + block.released, block.capacity - block.released);
            else
                std::free(block.data);
            block.released = block.capacity;
        }
    }
    clear();
    return text;
}

// Appends the block's bytes a piece at a time, each piece's pages in the
// text faulted in at once and the block's pages behind it handed back.
void ByteBlocks::copyInto(std::string& text, Block& block)
{
    const char* from = block.data + block.start;
    for (size_t done = 0; done < block.used; done += releasePiece) {
        const size_t n = std::min(releasePiece, block.used - done);
        populate(text.data() + text.size(), n);
        text.append(from + done, n);
        if (block.mapped) {
            const size_t to = std::min(roundUp(block.start + done + n, pageSize), block.capacity);
            ::munmap(block.data + block.released, to - block.released);
            block.released = to;
        }
    }
}

// Moves the block's whole pages into the text's reserved room, where its
// bytes lie at the same offsets in a page: both are private anonymous
// memory of ours, so putting the block's pages in place of the text's is
// the same as writing those bytes there, without a copy and without
// faulting in the text's own pages. The partial pages at either end are
// copied. Returns false, with nothing done, where the offsets differ; the
// block is then copied, as it is where the system refuses the move (too
// many mappings, say).
bool ByteBlocks::movePagesInto(std::string& text, const Block& block)
{
    const char* from = block.data + block.start;
    char* to = text.data() + text.size();
    const auto at = reinterpret_cast<uintptr_t>(to);
    if ((reinterpret_cast<uintptr_t>(from) - at) % pageSize != 0)
        return false;
    const size_t head = std::min(block.used, roundUp(at, pageSize) - at);
    const size_t whole = (block.used - head) / pageSize * pageSize;
    if (whole == 0)
        return false;
    // The head first: append ends the text with a NUL, which here lands on
    // a page of the text's that the move then replaces.
    text.append(from, head);
    const void* moved = ::mremap(
        const_cast<char*>(from + head), whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED, static_cast<void*>(to + head));
    if (moved == MAP_FAILED) {
        // The system may have unmapped the text's pages there before it
        // refused; fresh ones, unwritten as those were, take their place.
        if (::mmap(to + head, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
            == MAP_FAILED)
            throw std::bad_alloc();
        text.append(from + head, block.used - head);
        return true;
    }
    // The moved bytes are already where append puts them: it copies them
    // onto themselves (memcpy with equal ends, which glibc skips), only so
    // that the text's length covers them without writing the text's pages.
    text.append(text.data() + text.size(), whole);
    text.append(from + head + whole, block.used - head - whole);
    return true;
}

void ByteBlocks::clear() noexcept
{
    for (Block& block : blocks_) {
        if (block.released == block.capacity)
            continue;
        if (block.mapped)
            ::munmap(block.data + block.released, block.capacity - block.released);
        else
            std::free(block.data);
    }
    blocks_.clear();
}

} // namespace norva
