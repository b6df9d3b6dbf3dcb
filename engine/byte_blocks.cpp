// SPDX-License-Identifier: Apache-2.0
#include "engine/byte_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>

#include <sys/mman.h>

#include "engine/build_switches.hpp"

namespace norva {
namespace {

using build::releaseEarly;
using build::useBlocks;
using build::useHugePages;

constexpr size_t firstBlockSize = size_t{64} << 10;
constexpr size_t hugePageSize = size_t{2} << 20;
constexpr size_t releasePiece = size_t{512} << 10;
constexpr size_t pageSize = size_t{4} << 10;

size_t roundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

// Asks for transparent huge pages over the whole 2 MiB pages inside [start,
// start + size).
void adviseHugePages(char* start, size_t size)
{
    if (!useHugePages)
        return;
    const size_t skip = roundUp(reinterpret_cast<uintptr_t>(start), hugePageSize) - reinterpret_cast<uintptr_t>(start);
    const size_t length = size > skip ? (size - skip) / hugePageSize * hugePageSize : 0;
    if (length > 0)
        ::madvise(start + skip, length, MADV_HUGEPAGE);
}

// A full-size block is a mapping of its own, aligned to a huge page and no
// larger than its size: aligned_alloc would reserve twice the address space
// for it, and the address space decides how large an output fits under a
// limit (ulimit -v).
char* mapHugeBlock()
{
    const size_t reserve = useHugePages ? 2 * hugePageSize : hugePageSize;
    void* mapped = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    char* start = static_cast<char*>(mapped);
    if (!useHugePages)
        return start;
    const size_t head = roundUp(reinterpret_cast<uintptr_t>(start), hugePageSize) - reinterpret_cast<uintptr_t>(start);
    if (head > 0)
        ::munmap(start, head);
    if (head < hugePageSize)
        ::munmap(start + head + hugePageSize, hugePageSize - head);
    adviseHugePages(start + head, hugePageSize);
    return start + head;
}

} // namespace

std::span<char> ByteBlocks::spare()
{
    if (!blocks_.empty() && blocks_.back().used < blocks_.back().capacity) {
        Block& last = blocks_.back();
        return {last.data + last.used, last.capacity - last.used};
    }
    // Blocks double from 64 KiB to one huge page; with blocks off the one
    // block stays small and only carries each read into whole_.
    const size_t size = blocks_.empty() ? firstBlockSize : std::min(2 * blocks_.back().capacity, hugePageSize);
    if (!useBlocks && !blocks_.empty()) {
        blocks_.back().used = 0;
        return {blocks_.back().data, blocks_.back().capacity};
    }
    blocks_.reserve(blocks_.size() + 1);
    const bool mapped = size == hugePageSize;
    char* data = mapped ? mapHugeBlock() : static_cast<char*>(std::malloc(size));
    if (data == nullptr)
        throw std::bad_alloc();
    blocks_.push_back({data, size, 0, 0, mapped});
    return {data, size};
}

void ByteBlocks::commit(size_t n)
{
    Block& last = blocks_.back();
    if (!useBlocks)
        whole_.append(last.data + last.used, n);
    last.used += n;
}

std::string ByteBlocks::join()
{
    if (!useBlocks) {
        clear();
        return std::move(whole_);
    }
    if (blocks_.empty())
        return {};
    const size_t total = std::accumulate(
        blocks_.begin(), blocks_.end(), size_t{0}, [](size_t sum, const Block& block) { return sum + block.used; });
    std::string text;
    text.reserve(total);
    adviseHugePages(text.data(), total);
    // A huge page is resident whole, so a mapped block goes back to the
    // system a piece at a time as soon as that piece is copied, and the
    // unused tail of the last block first of all.
    Block& last = blocks_.back();
    if (releaseEarly && last.mapped && roundUp(last.used, pageSize) < last.capacity) {
        const size_t end = roundUp(last.used, pageSize);
        ::munmap(last.data + end, last.capacity - end);
        last.capacity = end;
    }
    for (Block& block : blocks_) {
        for (size_t done = 0; done < block.used; done += releasePiece) {
            const size_t n = std::min(releasePiece, block.used - done);
            text.append(block.data + done, n);
            if (releaseEarly && block.mapped) {
                const size_t to = std::min(roundUp(done + n, pageSize), block.capacity);
                ::munmap(block.data + block.released, to - block.released);
                block.released = to;
            }
        }
        if (releaseEarly && !block.mapped) {
            std::free(block.data);
            block.released = block.capacity;
        }
    }
    clear();
    return text;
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
