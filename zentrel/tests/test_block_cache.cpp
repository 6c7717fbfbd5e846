/*
 * Tests the block cache through its free, take and limit functions, and through array allocation.
 * Freed blocks at least kCachedBlockMin in size are kept up to a byte limit, and the oldest go
 * first to make room. A request is given the smallest kept block that is no smaller than it and at
 * most an eighth larger. The later tests check that arrays reuse freed storage, that zero-filled
 * arrays read zero even on reused blocks, and that impossible sizes throw std::bad_alloc.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zentrel/mesh/block_cache.hpp"
#include "zentrel/mesh/ndarray.hpp"

using namespace zentrel;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Each test starts from an empty cache with a known limit and leaves the default behind.
class BlockCache : public ::testing::Test {
protected:
    // The limit is saved, so TearDown can restore it, and set to 64 MiB so the size tests below
    // have known bounds.
    void SetUp() override {
        saved_ = block_cache_limit();
        release_cached_blocks();
        set_block_cache_limit(64 * MiB);
    }
    void TearDown() override {
        release_cached_blocks();
        set_block_cache_limit(saved_);
    }
    std::size_t saved_ = 0;
};

// The cache takes ownership of these blocks: the tests never free them directly, only hand them
// back through free_or_cache_block.
void* block(std::size_t bytes) {
    void* p = std::malloc(bytes);
    std::memset(p, 1, bytes);
    return p;
}

}  // namespace

TEST_F(BlockCache, ReusesAFreedBlockOfAFittingSize) {
    void* p = block(8 * MiB);
    free_or_cache_block(p);
    EXPECT_GE(cached_block_bytes(), 8 * MiB);
    // A request 4096 bytes below the block's size is within an eighth of it, so the block is
    // handed out and the cache is left empty.
    EXPECT_EQ(take_cached_block(8 * MiB - 4096), p);
    EXPECT_EQ(cached_block_bytes(), 0u);
    // The taken block goes back to the cache, and TearDown releases it.
    free_or_cache_block(p);
}

TEST_F(BlockCache, BlocksTooSmallOrTooLargeForARequestStay) {
    void* p = block(8 * MiB);
    free_or_cache_block(p);
    const std::size_t kept = cached_block_bytes();
    EXPECT_EQ(take_cached_block(9 * MiB), nullptr);
    // More than an eighth above the request: not given out, not dropped.
    EXPECT_EQ(take_cached_block(7 * MiB), nullptr);
    EXPECT_EQ(cached_block_bytes(), kept);
    EXPECT_EQ(take_cached_block(8 * MiB), p);
    free_or_cache_block(p);
}

TEST_F(BlockCache, TheSmallestFittingBlockIsTaken) {
    void* big = block(8 * MiB + MiB / 2);
    void* small = block(8 * MiB);
    free_or_cache_block(big);
    free_or_cache_block(small);
    // Both blocks fit 8 MiB minus 4096 bytes, and the smaller one is chosen. The 8.5 MiB block is
    // then a sixteenth above 8 MiB, so it still fits that request.
    EXPECT_EQ(take_cached_block(8 * MiB - 4096), small);
    EXPECT_EQ(take_cached_block(8 * MiB), big);
    free_or_cache_block(small);
    free_or_cache_block(big);
}

TEST_F(BlockCache, SmallBlocksAndBlocksBeyondTheLimitAreFreed) {
    // Half the minimum size is freed at once, and 65 MiB on its own exceeds the 64 MiB limit.
    free_or_cache_block(block(kCachedBlockMin / 2));
    free_or_cache_block(block(65 * MiB));
    EXPECT_EQ(cached_block_bytes(), 0u);
    EXPECT_EQ(take_cached_block(kCachedBlockMin / 2), nullptr);
}

TEST_F(BlockCache, TheOldestBlocksMakeRoom) {
    void* first = block(30 * MiB);
    void* second = block(20 * MiB);
    void* third = block(20 * MiB);
    free_or_cache_block(first);
    free_or_cache_block(second);
    free_or_cache_block(third);  // 70 MiB > 64: the first goes
    EXPECT_LE(cached_block_bytes(), 64 * MiB);
    // The first block was evicted, and both 20 MiB blocks are still held.
    EXPECT_EQ(take_cached_block(20 * MiB), second);
    EXPECT_EQ(take_cached_block(20 * MiB), third);
    free_or_cache_block(second);
    free_or_cache_block(third);
}

TEST_F(BlockCache, ALimitOfZeroTurnsTheCacheOff) {
    free_or_cache_block(block(8 * MiB));
    // Lowering the limit to zero also drops the block that is already held.
    set_block_cache_limit(0);
    EXPECT_EQ(cached_block_bytes(), 0u);
    free_or_cache_block(block(8 * MiB));
    EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST_F(BlockCache, ArraysRecycleTheirStorage) {
    const double* first = nullptr;
    {
        // 1 Mi doubles is 8 MiB, large enough for the cache, and it goes there when a is
        // destroyed.
        ArrayF64 a = ArrayF64::filled({MiB}, 2.0);  // 8 MiB
        first = a.data();
    }
    ArrayF64 b = ArrayF64::filled({MiB}, 3.0);
    // The new array reuses a's block, and filling overwrites the 2.0 values left in it.
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b.data()[MiB - 1], 3.0);
}

// Zeros skip the clearing only for memory fresh from the system: a recycled block held values.
TEST_F(BlockCache, ZerosFromARecycledBlockAreZero) {
    for (std::size_t n : {MiB, 5 * MiB}) {  // 8 MiB from the heap, 40 MiB mapped apart
        const std::uint64_t* first = nullptr;
        {
            ArrayU64 a = ArrayU64::filled({n}, ~std::uint64_t{0});
            first = a.data();
        }
        const ArrayU64 b = ArrayU64::filled({n}, 0);
        EXPECT_EQ(b.data(), first);
        // The block last held all ones, so the zero fill has to write every byte.
        EXPECT_EQ(b, ArrayU64::zeros({n}));
        EXPECT_TRUE(std::all_of(b.data(), b.data() + n, [](std::uint64_t v) { return v == 0; }));
    }
}

TEST(Zeros, LargeAndSmallArraysAndNegativeZero) {
    // Sizes zero, 3 and 6 Mi rows, each checked for plain zeros with no sign bit set.
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, 6 * MiB}) {
        const ArrayF64 z = ArrayF64::zeros({n, 1});
        EXPECT_EQ(z.shape(), (Shape{n, 1}));
        EXPECT_TRUE(std::all_of(z.data(), z.data() + n, [](double v) { return v == 0.0 && !std::signbit(v); }));
    }
    // -0.0 is not all zero bytes: it is written as such.
    const ArrayF64 m = ArrayF64::filled({4}, -0.0);
    EXPECT_TRUE(std::signbit(m.data()[3]));
}

// Sizes next to the largest one fail cleanly, rounded up to whole huge pages or not.
TEST(Allocation, ImpossibleSizesFail) {
    // most is the greatest element count whose byte size still fits in size_t; that count, the one
    // below it, and half of it all exceed any allocation.
    const std::size_t most = SIZE_MAX / sizeof(std::uint64_t);
    for (std::size_t n : {most, most - 1, most / 2}) {
        EXPECT_THROW(ArrayU64::uninit({n}), std::bad_alloc) << n;
        EXPECT_THROW(ArrayU64::zeros({n}), std::bad_alloc) << n;
    }
}
