// SPDX-License-Identifier: Apache-2.0
#include "engine/byte_blocks.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "engine/build_switches.hpp"
#include "mremap_count.hpp"

namespace norva {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// A byte for every position that is never NUL and repeats only every 251
// bytes, so that a byte lost, doubled, moved by a page or zeroed shows.
char patternAt(size_t i)
{
    return static_cast<char>(1 + i % 251);
}

struct JoinCase {
    const char* name;
    size_t size;
    size_t readSize; // at most this much per read, as a pipe gives it
};

// Block sizes double from 64 KiB to 2 MiB; a large block's whole pages are
// moved into the text and its partial pages at either end copied. The sizes
// fall on and just past those edges; 40 MiB lies past any size glibc might
// serve from its heap, so that the text is a mapping of its own whose pages
// can be replaced.
const JoinCase joinCases[] = {
    {"nothing", 0, 64 * KiB},
    {"one_byte", 1, 64 * KiB},
    {"the_first_block_full", 64 * KiB, 64 * KiB},
    {"one_byte_into_the_second_block", 64 * KiB + 1, 64 * KiB},
    {"to_the_end_of_the_second_blocks_first_page", 64 * KiB + 4080, 1000},
    {"one_byte_into_its_first_whole_page", 64 * KiB + 4081, 1000},
    {"the_second_block_full", 192 * KiB, 4096},
    {"several_full_size_blocks_and_a_partial_page", 9 * MiB + 123, 1 * MiB},
    {"forty_MiB_in_reads_of_odd_sizes", 40 * MiB + 4095, 65537},
};

// Test names and failures show the case's name rather than a dump of it.
void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << c.name;
}

class Join : public testing::TestWithParam<JoinCase> {};

// Puts size bytes of the pattern into blocks, at most readSize at a time.
void fill(ByteBlocks& blocks, size_t size, size_t readSize)
{
    size_t filled = 0;
    while (filled < size) {
        const std::span<char> room = blocks.spare();
        ASSERT_FALSE(room.empty());
        const size_t n = std::min({room.size(), readSize, size - filled});
        for (size_t i = 0; i < n; ++i)
            room[i] = patternAt(filled + i);
        blocks.commit(n);
        filled += n;
    }
}

TEST_P(Join, GivesBackEveryByteInOrderAndLeavesTheBlocksEmpty)
{
    const JoinCase& c = GetParam();
    ByteBlocks blocks;
    ASSERT_NO_FATAL_FAILURE(fill(blocks, c.size, c.readSize));
    const std::string text = blocks.join();
    ASSERT_EQ(text.size(), c.size);
    size_t wrong = 0;
    while (wrong < text.size() && text[wrong] == patternAt(wrong))
        ++wrong;
    EXPECT_EQ(wrong, text.size()) << "the first wrong byte";
    EXPECT_EQ(blocks.join(), "");
}

INSTANTIATE_TEST_SUITE_P(ByteBlocks, Join, testing::ValuesIn(joinCases),
                         [](const testing::TestParamInfo<JoinCase>& tested) { return std::string(tested.param.name); });

// Where the text is a mapping of its own, as 40 MiB is, every block past
// the first has its whole pages moved there: only the first block's 64 KiB
// and the partial pages at the ends of the others, about 8 KiB for each
// 2 MiB, are copied. Blocks laid out for another offset in a page than the
// allocator's would be copied whole.
TEST(ByteBlocks, JoinMovesTheWholePagesOfALargeText)
{
#if NORVA_GLIBC_VERSION == 0
    GTEST_SKIP() << "the blocks are laid out for a C library whose large allocations are mappings of their own";
#endif
    const size_t size = 40 * MiB + 4095;
    ByteBlocks blocks;
    ASSERT_NO_FATAL_FAILURE(fill(blocks, size, 65537));
    const size_t before = test::bytesMovedOntoFixedAddresses();
    const std::string text = blocks.join();
    const size_t moved = test::bytesMovedOntoFixedAddresses() - before;
    ASSERT_EQ(text.size(), size);
    EXPECT_GE(moved, size - 1 * MiB) << "bytes moved of " << size;
}

} // namespace
} // namespace norva
