// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace norva {

// One stream's bytes as they are read, kept so that each page of a large
// stream is faulted in once, and about its own size in memory.
//
// Measured with `make bench`, in builds with each of them switched off
// (bench/README.md has the figures):
//  - blocks that never move, instead of one buffer that doubles: a doubling
//    buffer copies everything at each growth and peaks near twice the size
//    just past a power of two (256 MiB + 4 KiB);
//  - a large block's whole pages moved into the final text, not copied: the
//    text's own pages are never faulted in, and nothing is copied twice;
//  - the blocks' pages faulted in a window at a time ahead of the reads, in
//    one call, not one trap per page inside the read, where the child
//    writing to the pipe waits for it;
//  - each block handed back as soon as its bytes are in the text, so the
//    stream is held about once, not twice, while it is joined.
// Every allocation failure is a std::bad_alloc, and a failed call leaves the
// bytes as they were.
class ByteBlocks {
public:
    ByteBlocks() = default;
    ByteBlocks(const ByteBlocks&) = delete;
    ByteBlocks& operator=(const ByteBlocks&) = delete;
    ~ByteBlocks() { clear(); }

    // Room for the next read at the end; never empty.
    std::span<char> spare();
    // Keeps n bytes just read into spare().
    void commit(size_t n);

    // Moves all bytes into one exact-size text; the blocks are empty after.
    // A text longer than a std::string can hold (2 GiB - 1 bytes on 32-bit
    // systems) is an allocation that fails too.
    std::string join();
    void clear() noexcept;

private:
    struct Block {
        char* data;
        size_t capacity;
        size_t start;     // where the bytes begin in it
        size_t used;      // bytes from start on
        size_t released;  // bytes from data on already handed back
        size_t populated; // bytes from data on faulted in ahead of the reads
        bool mapped;      // a mapping of its own, else from malloc
    };
    static void copyInto(std::string& text, Block& block);
    static bool movePagesInto(std::string& text, const Block& block);
    std::vector<Block> blocks_;
};

} // namespace norva
