#include "speech/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using tolvane::speech::ThreadPool;

// Back-to-back loops, as the decoder runs them: every index runs exactly once per loop, and a
// loop is complete when parallelFor returns, however late a worker wakes.
TEST(ThreadPool, everyIndexRunsOncePerLoop)
{
    for (int threads : {2, 3}) {
        ThreadPool pool(threads);
        std::vector<std::atomic<int>> hits(8);
        for (int loop = 0; loop < 20000; ++loop) {
            const int count = 2 + loop % 6;
            for (auto& h : hits)
                h.store(0);
            pool.parallelFor(count, [&](int i) { hits[static_cast<std::size_t>(i)].fetch_add(1); });
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), i < count ? 1 : 0) << "loop " << loop << " index " << i;
        }
    }
}

TEST(ThreadPool, rangesCoverTheTotal)
{
    ThreadPool pool(2);
    for (int total : {0, 1, 2, 7, 1500}) {
        std::vector<std::atomic<int>> covered(static_cast<std::size_t>(total));
        pool.parallelRanges(total, [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                covered[static_cast<std::size_t>(i)].fetch_add(1);
        });
        for (const auto& c : covered)
            EXPECT_EQ(c.load(), 1);
    }
}
