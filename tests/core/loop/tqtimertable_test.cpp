#include "core/loop/tqtimertable.h"

#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

struct TqTimerTableTestAccess {
    static void setNextId(TqTimerTable& table, std::uint32_t next) { table.nextId_ = next; }
};

namespace {

struct Posted {
    std::function<void()> task;
    TqFiberLane lane;
};

// Stands in for the loop: keeps the posted timer tasks, refusing them while `refuse` is set.
struct FakeLoop {
    TqTimerTable::Poster poster() {
        return [this](std::function<void()> task, TqFiberLane lane) {
            if (refuse)
                return false;
            posted.push_back(Posted{std::move(task), lane});
            return true;
        };
    }
    void runAll() {
        auto tasks = std::move(posted);
        posted.clear();
        for (auto& p : tasks)
            p.task();
    }
    std::vector<Posted> posted;
    bool refuse = false;
};

// Whole microseconds since `since`, rounded up, so a bound taken from it is never too tight.
int elapsedMicros(std::chrono::steady_clock::time_point since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    return static_cast<int>((ns.count() + 999) / 1000);
}

void waitMicros(int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

} // namespace

TEST(TqTimerTable, IdsCountFromZeroAndEmptyTableWaitsForever) {
    TqTimerTable table;
    FakeLoop loop;
    EXPECT_EQ(table.process(loop.poster()), INT_MAX);
    EXPECT_EQ(table.add([] {}, 1000000, false, TqFiberLane::Lane2), 0);
    EXPECT_EQ(table.add([] {}, 1000000, false, TqFiberLane::Lane2), 1);
    EXPECT_FALSE(table.remove(7));
    EXPECT_TRUE(table.remove(0));
    EXPECT_FALSE(table.remove(0));
    EXPECT_EQ(table.count(), 1);
}

// What is left is checked against the time that really passed between the add and the answer, so
// a machine that stops this thread in between cannot fail it.
TEST(TqTimerTable, ResultIsTimeUntilTheEarliestTimer) {
    constexpr int kLatestUs = 60'000'000;
    constexpr int kEarliestUs = 2500;
    TqTimerTable table;
    FakeLoop loop;
    const auto added = std::chrono::steady_clock::now(); // no later than either timer's start
    table.add([] {}, kLatestUs, false, TqFiberLane::Lane2);
    table.add([] {}, kEarliestUs, false, TqFiberLane::Lane2);
    const int left = table.process(loop.poster());
    const int passedUs = elapsedMicros(added);
    if (passedUs < kEarliestUs) {
        EXPECT_GE(left, kEarliestUs - passedUs);
        EXPECT_LE(left, kEarliestUs);
        EXPECT_TRUE(loop.posted.empty());
    } else if (loop.posted.empty()) {
        // Stopped for about the earliest timer's interval, yet not due at the look.
        EXPECT_LE(left, kEarliestUs);
    } else {
        // Stopped for its whole interval: the earliest timer is posted, and the later one is next.
        EXPECT_EQ(loop.posted.size(), 1u);
        EXPECT_GE(left, kLatestUs - passedUs);
        EXPECT_LE(left, kLatestUs);
    }
}

TEST(TqTimerTable, DueTimersArePostedInIdOrderOnTheirLane) {
    TqTimerTable table;
    FakeLoop loop;
    std::vector<int> fired;
    table.add([&] { fired.push_back(0); }, 3000, true, TqFiberLane::Lane3); // due later than id 1
    table.add([&] { fired.push_back(1); }, 0, true, TqFiberLane::Lane2);
    waitMicros(4000);
    EXPECT_EQ(table.process(loop.poster()), INT_MAX);
    ASSERT_EQ(loop.posted.size(), 2u);
    EXPECT_EQ(loop.posted[0].lane, TqFiberLane::Lane3);
    EXPECT_EQ(loop.posted[1].lane, TqFiberLane::Lane2);
    loop.runAll();
    EXPECT_EQ(fired, (std::vector<int>{0, 1}));
}

TEST(TqTimerTable, PeriodicTimerIsPostedOnceUntilItsCallbackStarts) {
    for (int interval : {0, -5}) {
        TqTimerTable table;
        FakeLoop loop;
        int calls = 0;
        table.add([&] { ++calls; }, interval, false, TqFiberLane::Lane2);
        table.process(loop.poster());
        EXPECT_EQ(table.process(loop.poster()), INT_MAX) << "a posted timer is the loop's work already";
        ASSERT_EQ(loop.posted.size(), 1u) << "interval " << interval;
        loop.runAll();
        table.process(loop.poster());
        EXPECT_EQ(loop.posted.size(), 1u);
        loop.runAll();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(table.count(), 1);
    }
}

TEST(TqTimerTable, PeriodicTimerIsReArmedFromCallbackStart) {
    TqTimerTable table;
    FakeLoop loop;
    table.add([] {}, 20'000, false, TqFiberLane::Lane2);
    ASSERT_TRUE(tqtest::waitFor([&] {
        table.process(loop.poster());
        return !loop.posted.empty();
    }));
    waitMicros(15'000); // the callback starts late
    const auto started = std::chrono::steady_clock::now(); // no later than the callback's start
    loop.runAll();
    // Due a full interval after the start of the callback, not after falling due (which lies more
    // than 15 ms before it): what is left is checked against the time that really passed since.
    const int left = table.process(loop.poster());
    const int passedUs = elapsedMicros(started);
    if (passedUs < 20'000) {
        EXPECT_GE(left, 20'000 - passedUs);
        EXPECT_LE(left, 20'000);
        EXPECT_TRUE(loop.posted.empty());
    } else if (loop.posted.empty()) {
        // Stopped for a whole interval, yet not due at the look: the callback started that late.
        EXPECT_LE(left, 20'000);
    } else {
        EXPECT_EQ(left, INT_MAX) << "a posted timer is the loop's work already";
    }
}

TEST(TqTimerTable, RemovingPostedPeriodicTimerSkipsItsCallback) {
    TqTimerTable table;
    FakeLoop loop;
    int calls = 0;
    const int id = table.add([&] { ++calls; }, 0, false, TqFiberLane::Lane2);
    table.process(loop.poster());
    ASSERT_EQ(loop.posted.size(), 1u);
    EXPECT_TRUE(table.remove(id));
    loop.runAll();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.process(loop.poster()), INT_MAX);
}

TEST(TqTimerTable, PostedSingleShotLeavesTableAndStillRunsOnce) {
    TqTimerTable table;
    FakeLoop loop;
    int calls = 0;
    const int id = table.add([&] { ++calls; }, 0, true, TqFiberLane::Lane2);
    table.process(loop.poster());
    EXPECT_EQ(table.count(), 0);
    EXPECT_FALSE(table.remove(id));
    loop.runAll();
    EXPECT_EQ(calls, 1);
    table.process(loop.poster());
    EXPECT_TRUE(loop.posted.empty());
}

TEST(TqTimerTable, RefusedPostLeavesTimerDue) {
    TqTimerTable table;
    FakeLoop loop;
    int single = 0;
    int periodic = 0;
    table.add([&] { ++single; }, 0, true, TqFiberLane::Lane2);
    table.add([&] { ++periodic; }, 0, false, TqFiberLane::Lane2);
    loop.refuse = true;
    const auto before = std::chrono::steady_clock::now();
    const int retryUs = table.process(loop.poster());
    // Due again within a millisecond, not in the same breath (unless the machine stopped this
    // thread for longer than that).
    if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(1)) {
        EXPECT_GT(retryUs, 0) << "not retried in the same breath";
    }
    EXPECT_GE(retryUs, 0);
    EXPECT_LE(retryUs, 1000);
    EXPECT_EQ(table.count(), 2) << "a refused single-shot timer is back in the table";
    loop.refuse = false;
    ASSERT_TRUE(tqtest::waitFor([&] {
        table.process(loop.poster());
        return loop.posted.size() == 2;
    }));
    loop.runAll();
    EXPECT_EQ(single, 1);
    EXPECT_EQ(periodic, 1);
}

TEST(TqTimerTable, ThrowingSingleShotCallbackGivesItsIdBack) {
    TqTimerTable table;
    FakeLoop loop;
    TqTimerTableTestAccess::setNextId(table, 41);
    table.add([] { throw std::runtime_error("boom"); }, 0, true, TqFiberLane::Lane2);
    table.process(loop.poster());
    ASSERT_EQ(loop.posted.size(), 1u);
    EXPECT_THROW(loop.posted[0].task(), std::runtime_error);
    loop.posted.clear();
    TqTimerTableTestAccess::setNextId(table, 41);
    EXPECT_EQ(table.add([] {}, 1000, true, TqFiberLane::Lane2), 41);
}

TEST(TqTimerTable, IdsSkipLiveTimersAndMinusOneAfterWrapAround) {
    TqTimerTable table;
    FakeLoop loop;
    const int zero = table.add([] {}, 1'000'000, false, TqFiberLane::Lane2);
    const int one = table.add([] {}, 0, true, TqFiberLane::Lane2);
    table.process(loop.poster()); // id 1 is posted: out of the table but still live
    ASSERT_EQ(zero, 0);
    ASSERT_EQ(one, 1);
    TqTimerTableTestAccess::setNextId(table, 0xFFFFFFFEu);
    EXPECT_EQ(table.add([] {}, 1000, false, TqFiberLane::Lane2), -2);
    EXPECT_EQ(table.add([] {}, 1000, false, TqFiberLane::Lane2), 2) << "-1, 0 and 1 are skipped";
    // The posted single-shot timer still runs as itself.
    loop.runAll();
    EXPECT_EQ(table.count(), 3);
}

TEST(TqTimerTable, ClearDestroysCallbacksAndPostedTasksFindTimersRemoved) {
    TqTimerTable table;
    FakeLoop loop;
    auto token = std::make_shared<int>(0);
    int calls = 0;
    table.add([token, &calls] { ++calls; }, 0, false, TqFiberLane::Lane2);
    table.add([token] {}, 1'000'000, true, TqFiberLane::Lane2);
    table.process(loop.poster());
    table.clear();
    loop.runAll();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(table.count(), 0);
}
