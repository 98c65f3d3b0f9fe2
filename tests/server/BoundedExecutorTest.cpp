// The worker pools answer "busy" once the configured number of pieces wait behind busy workers,
// and not a piece earlier or later.
#include "BoundedExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using tolvane::server::BoundedExecutor;

namespace {

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(BoundedExecutorTest, QueueLimitCountsOnlyWorkWaitingBehindBusyWorkers)
{
    for (const std::size_t maxQueued : {std::size_t(0), std::size_t(2)}) {
        SCOPED_TRACE(maxQueued);
        std::promise<void> open;
        const std::shared_future<void> gate = open.get_future().share();
        std::atomic<int> started = 0;
        std::atomic<int> finished = 0;
        const auto held = [&] {
            ++started;
            gate.wait();
            ++finished;
        };
        BoundedExecutor executor("test", 1, maxQueued); // joins its worker before the above go

        // An idle worker takes work even when nothing may wait.
        ASSERT_TRUE(executor.trySubmit(held));
        ASSERT_TRUE(eventually([&] { return started == 1; }));
        for (std::size_t i = 0; i < maxQueued; ++i)
            EXPECT_TRUE(executor.trySubmit(held)) << "waiting piece " << i + 1;
        EXPECT_FALSE(executor.trySubmit(held)) << "one more than may wait";
        EXPECT_EQ(executor.queued(), maxQueued);

        open.set_value();
        EXPECT_TRUE(eventually([&] { return finished == int(maxQueued) + 1; }));
        // Room again once the worker is idle.
        EXPECT_TRUE(eventually([&] { return executor.trySubmit([] {}); }));
    }
}
