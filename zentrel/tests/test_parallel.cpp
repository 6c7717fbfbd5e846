/*
 * Tests the chunked parallel loop helpers. Chunks splits a range, and parallel_chunks and
 * parallel_for run a callback per chunk. The tests also check error reporting, nested loops, and
 * the global and per-thread thread limits. ThreadCount is a scope guard that sets the global
 * thread count and restores the previous value on exit, so one test's setting does not leak into
 * the next. Results are checked to match exactly whatever the thread count.
 */
#include "zentrel/mesh/parallel.hpp"

#include "zentrel/mesh/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ThreadCount {
    // Member initialisers run before the constructor body, so saved holds the count from before
    // set_num_threads.
    int saved = zentrel::num_threads();
    explicit ThreadCount(int n) { zentrel::set_num_threads(n); }
    ~ThreadCount() { zentrel::set_num_threads(saved); }
};

TEST(Parallel, ChunksCoverTheRangeOnce) {
    // Sizes cover empty, below, an exact multiple of and just above the chunk size of 100. For 0
    // the loop must not run, since each chunk must be non-empty.
    for (std::size_t size : {0u, 1u, 7u, 1000u, 1001u}) {
        zentrel::Chunks chunks(size, 100);
        std::size_t covered = 0;
        for (std::size_t c = 0; c < chunks.count(); ++c) {
            EXPECT_EQ(chunks.begin(c), covered);
            EXPECT_LT(chunks.begin(c), chunks.end(c));
            covered = chunks.end(c);
        }
        EXPECT_EQ(covered, size);
    }
}

TEST(Parallel, PartialSumsCombinedInChunkOrderAreThreadCountIndependent) {
    std::vector<double> values(100003);
    // An alternating harmonic series, whose floating-point sum depends on the order of addition.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0 / static_cast<double>(i + 1) * (i % 2 ? -1 : 1);
    auto sum_with = [&](int threads) {
        ThreadCount tc(threads);
        zentrel::Chunks chunks(values.size(), 4096);
        std::vector<double> partial(chunks.count());
        zentrel::parallel_chunks(chunks, [&](std::size_t c, std::size_t b, std::size_t e) {
            partial[c] = std::accumulate(values.begin() + b, values.begin() + e, 0.0);
        });
        // Partials are stored by chunk index and added in chunk order, so the total is
        // bit-identical for any thread count.
        return std::accumulate(partial.begin(), partial.end(), 0.0);
    };
    double one = sum_with(1);
    for (int t : {2, 3, 8}) EXPECT_EQ(sum_with(t), one);
}

TEST(Parallel, LowestFailingChunkIsReported) {
    for (int threads : {1, 2, 3}) {
        ThreadCount tc(threads);
        std::atomic<int> ran{0};
        try {
            // Chunks of 10 start at 0, 10, and so on; every chunk from 300 on throws, and the
            // error reported must be the one from chunk 300.
            zentrel::parallel_for(1000, 10, [&](std::size_t b, std::size_t) {
                ++ran;
                if (b >= 300) throw zentrel::Error("chunk at " + std::to_string(b));
            });
            FAIL() << "no exception";
        } catch (const zentrel::Error& e) {
            EXPECT_EQ(std::string(e.what()), "chunk at 300");
        }
        // At least the 30 chunks below 300, plus chunk 300 itself, must have run.
        EXPECT_GE(ran.load(), 31);
    }
}

TEST(Parallel, NestedLoopsRunAndCoverEverything) {
    ThreadCount tc(2);
    std::vector<int> hits(64 * 64, 0);
    // Chunk size 1 makes each outer call one row i; inner chunks write disjoint cells of that row.
    zentrel::parallel_for(64, 1, [&](std::size_t i, std::size_t) {
        zentrel::parallel_for(64, 8, [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) ++hits[i * 64 + j];
        });
    });
    for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(Parallel, ThreadCountMustBePositive) {
    // Zero is rejected, and the count remains at least 1.
    EXPECT_THROW(zentrel::set_num_threads(0), zentrel::Error);
    EXPECT_GE(zentrel::num_threads(), 1);
    EXPECT_GE(zentrel::available_cores(), 1);
}

}  // namespace

namespace {

TEST(Parallel, ThreadLimitCapsLoopsOnItsThreadOnly) {
    ThreadCount tc(4);
    {
        zentrel::ThreadLimit limit(1);
        // The limit lowers the budget only on this thread; the other thread still sees the global
        // 4.
        EXPECT_EQ(zentrel::thread_budget(), 1);
        std::thread other([] { EXPECT_EQ(zentrel::thread_budget(), 4); });
        other.join();
        {
            zentrel::ThreadLimit wider(8);  // a limit never raises the setting
            EXPECT_EQ(zentrel::thread_budget(), 4);
        }
        // Leaving the inner limit restores the outer one.
        EXPECT_EQ(zentrel::thread_budget(), 1);
    }
    EXPECT_EQ(zentrel::thread_budget(), 4);
}

}  // namespace
