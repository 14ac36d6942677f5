#include "core/base/tqlogthrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;

} // namespace

// The first occurrence is written; later ones within a second of the last written line are held
// back and counted into the next line, which comes a whole second after the one before it.
TEST(TqLogThrottle, FirstThenAtMostOneASecondWithTheCountSince) {
    struct Step {
        std::int64_t atMs;
        bool written;
        std::uint64_t since; // when written
    };
    const Step steps[] = {
        {5'000, true, 1},   {5'000, false, 0}, {5'400, false, 0}, {5'999, false, 0}, {6'000, true, 4},
        {6'500, false, 0},  {7'200, true, 2},  {7'300, false, 0}, {8'199, false, 0}, {60'000, true, 3},
        {60'000, false, 0}, {61'000, true, 2}, {99'000, true, 1},
    };
    TqLogThrottle throttle;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        std::uint64_t since = 0;
        EXPECT_EQ(throttle.admitAt(step.atMs * kMs, &since), step.written);
        if (step.written) {
            EXPECT_EQ(since, step.since);
        }
    }
}

// Many threads at the same moment: one line, and every occurrence is counted in the next line.
TEST(TqLogThrottle, ConcurrentOccurrencesWriteOneLineAndLoseNoCount) {
    constexpr int kThreads = 8;
    constexpr int kEach = 10'000;
    TqLogThrottle throttle;
    std::atomic<int> written{0};
    std::atomic<std::uint64_t> firstLine{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < kEach; ++i) {
                std::uint64_t count = 0;
                if (throttle.admitAt(1'000 * kMs, &count)) {
                    written.fetch_add(1);
                    firstLine.store(count);
                }
            }
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(written.load(), 1);
    std::uint64_t since = 0;
    ASSERT_TRUE(throttle.admitAt(2'000 * kMs, &since));
    // An occurrence held back while the first line was being decided may be counted in that line
    // rather than this one: between them the two lines count every occurrence once.
    EXPECT_EQ(firstLine.load() + since, std::uint64_t(kThreads) * kEach + 1) << "every occurrence in one line";
}

// A written line that stands for itself alone carries no count.
TEST(TqLogThrottle, SinceSuffixCountsOnlyWhenOthersWereHeldBack) {
    EXPECT_EQ(TqLogThrottle::sinceSuffix(0, "dropped since the last warning"), "");
    EXPECT_EQ(TqLogThrottle::sinceSuffix(1, "dropped since the last warning"), "");
    EXPECT_EQ(TqLogThrottle::sinceSuffix(12, "dropped since the last warning"), " (12 dropped since the last warning)");
}
