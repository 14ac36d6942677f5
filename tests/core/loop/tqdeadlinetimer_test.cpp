/*
 * Checks TqDeadlineTimer against the monotonic clock. A default or forever() timer never expires.
 * A millisecond offset is added to the current monotonic time without overflow. Zero, negative or
 * past absolute deadlines count as expired at once.
 */
#include "core/loop/tqdeadlinetimer.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <limits>

TEST(TqDeadlineTimer, ForeverHasNoDeadline) {
    for (const TqDeadlineTimer& deadline : {TqDeadlineTimer(), TqDeadlineTimer::forever()}) {
        EXPECT_TRUE(deadline.isForever());
        EXPECT_EQ(deadline.deadlineMs(), -1);
        EXPECT_FALSE(deadline.hasExpired());
        EXPECT_EQ(deadline.remainingMs(), std::numeric_limits<std::int64_t>::max());
    }
}

TEST(TqDeadlineTimer, OffsetsFromNowOnTheMonotonicClock) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &now), 0);
    // Monotonic time in whole milliseconds, e.g. 12 s and 345,678,901 ns give 12345 ms.
    const std::int64_t before = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;

    const TqDeadlineTimer soon(250);
    EXPECT_FALSE(soon.isForever());
    EXPECT_GE(soon.deadlineMs(), before + 250);
    EXPECT_LE(soon.remainingMs(), 250);
    // Read first: the clock is monotonic, so if the later reading is still before the deadline,
    // this one was too.
    const bool expired = soon.hasExpired();
    // Not expired, unless the machine stopped this thread for the whole 250 ms.
    if (TqDeadlineTimer::monotonicMs() < soon.deadlineMs()) {
        EXPECT_FALSE(expired);
    }

    // Hours and more: 64-bit, no silent cap.
    const std::int64_t tenDaysMs = 10LL * 24 * 3600 * 1000;
    EXPECT_GE(TqDeadlineTimer(tenDaysMs).deadlineMs(), before + tenDaysMs);
    // Now plus the largest int64 would overflow; the deadline stops at that largest value.
    EXPECT_EQ(TqDeadlineTimer(std::numeric_limits<std::int64_t>::max()).deadlineMs(),
              std::numeric_limits<std::int64_t>::max());

    EXPECT_TRUE(TqDeadlineTimer(0).hasExpired());
    EXPECT_TRUE(TqDeadlineTimer(-5).hasExpired());
    EXPECT_EQ(TqDeadlineTimer(-5).remainingMs(), 0);
    EXPECT_EQ(TqDeadlineTimer::atMonotonicMs(1234).deadlineMs(), 1234);
    EXPECT_TRUE(TqDeadlineTimer::atMonotonicMs(1234).hasExpired());
}
