// Rate limits count what the server did: a request answered "busy" gives its slot back.
#include "WindowLimiter.h"

#include <gtest/gtest.h>

using tolvane::server::WindowLimiter;

TEST(WindowLimiterTest, ReleasedSlotsCountAgainAndTheWindowStillHolds)
{
    WindowLimiter limiter(2, std::chrono::seconds(60));
    const auto start = WindowLimiter::Clock::now();
    ASSERT_TRUE(limiter.tryAcquire("user:1", start));
    ASSERT_TRUE(limiter.tryAcquire("user:1", start));
    EXPECT_FALSE(limiter.tryAcquire("user:1", start)) << "the window is full";
    EXPECT_TRUE(limiter.tryAcquire("user:2", start)) << "each key has its own window";

    limiter.release("user:1");
    EXPECT_TRUE(limiter.tryAcquire("user:1", start)) << "the released slot is free again";
    EXPECT_FALSE(limiter.tryAcquire("user:1", start));
    limiter.release("user:3"); // a key without events: nothing to take back, from anyone
    EXPECT_FALSE(limiter.tryAcquire("user:1", start));
    EXPECT_TRUE(limiter.tryAcquire("user:1", start + std::chrono::seconds(61))) << "the window moves on";
}
