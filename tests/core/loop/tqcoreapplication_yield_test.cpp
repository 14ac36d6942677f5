#include "core/loop/tqcoreapplication.h"

#include "core/loop/tqatomicthread.h"
#include "support/tqchildprocess.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"
#include "support/tqtrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tq::atomic::Thread;
using tqtest::runOn;
using tqtest::waitFor;
using ParkResult = TqFiberPool::ParkResult;

namespace {

TqCoreApplication* applicationOf(Thread& thread) {
    TqCoreApplication* application = nullptr;
    runOn(thread, [&] { application = TqCoreApplication::instance(false); });
    return application;
}

using tqtest::Trace;

void wake(int yieldId) {
    TqCoreApplication::routeYieldWakeAcrossInstances_(yieldId, TqFiberLane::Lane0);
}

} // namespace

TQ_CHILD_ENTRY(yieldIdsOfAFreshProcess) {
    const int first = TqCoreApplication::generateYieldId();
    const int second = TqCoreApplication::generateYieldId();
    const int third = TqCoreApplication::generateYieldId();
    std::printf("%d %d %d\n", first, second, third);
    return 0;
}

TEST(TqCoreApplicationYield, IdsCountDownFromMinusOne) {
    const tqtest::ChildResult child = tqtest::runChildEntry("yieldIdsOfAFreshProcess");
    ASSERT_TRUE(child.succeeded()) << child.err;
    EXPECT_EQ(child.out, "-1 -2 -3\n");
    const int id = TqCoreApplication::generateYieldId();
    EXPECT_EQ(TqCoreApplication::generateYieldId(), id - 1);
}

TEST(TqCoreApplicationYield, RefusedWhereNoPooledFiberOfTheApplicationRuns) {
    // The main fiber of a thread with an application.
    std::thread([] {
        TqCoreApplication application;
        const int id = TqCoreApplication::generateYieldId();
        EXPECT_FALSE(application.yieldFiber(id));
        EXPECT_EQ(application.parkFiber(id), ParkResult::Refused);
    }).join();

    // A pooled fiber of one loop asking another loop's application to park it.
    Thread first(TqString("first"));
    Thread second(TqString("second"));
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    TqCoreApplication* secondApplication = applicationOf(second);
    ASSERT_NE(secondApplication, nullptr);
    ParkResult result = ParkResult::Woken;
    ASSERT_TRUE(runOn(first, [&] { result = secondApplication->parkFiber(TqCoreApplication::generateYieldId()); }));
    EXPECT_EQ(result, ParkResult::Refused);
}

TEST(TqCoreApplicationYield, WakeFromAnotherLoopResumesTheFiberOnItsOwnLoop) {
    Thread parker(TqString("parker"));
    Thread waker(TqString("waker"));
    ASSERT_TRUE(parker.start());
    ASSERT_TRUE(waker.start());
    TqCoreApplication* application = applicationOf(parker);
    ASSERT_NE(application, nullptr);

    std::atomic<int> id{0};
    std::atomic<bool> done{false};
    std::atomic<bool> woken{false};
    std::thread::id resumedOn;
    parker.postTask([&] {
        const int myId = TqCoreApplication::generateYieldId();
        id = myId;
        woken = TqCoreApplication::instance(false)->yieldFiber(myId);
        resumedOn = std::this_thread::get_id();
        done = true;
    });
    // The loop goes on with other work while the fiber is parked; once this has run, it has parked.
    std::atomic<bool> otherWorkRan{false};
    ASSERT_TRUE(runOn(parker, [&] { otherWorkRan = true; }));
    EXPECT_TRUE(otherWorkRan);
    EXPECT_FALSE(done);
    EXPECT_EQ(application->fiberPool().stats().parkedFibers, 1);

    ASSERT_TRUE(runOn(waker, [&] { wake(id); }));
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_TRUE(woken);
    EXPECT_EQ(resumedOn, parker.threadId());
    EXPECT_EQ(application->fiberPool().stats().parkedFibers, 0);
}

TEST(TqCoreApplicationYield, WakeBeforeTheParkIsKeptUntilForgotten) {
    Thread parker(TqString("parker"));
    ASSERT_TRUE(parker.start());
    TqCoreApplication* application = applicationOf(parker);

    // Woken from a thread without a loop before anything parked: the park returns at once.
    const int early = TqCoreApplication::generateYieldId();
    wake(early);
    std::atomic<int> result{-1};
    parker.postTask([&] { result = static_cast<int>(TqCoreApplication::instance(false)->parkFiber(early)); });
    ASSERT_TRUE(waitFor([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), static_cast<int>(ParkResult::Woken));

    // A kept wake that was forgotten no longer counts: the fiber parks until the next wake.
    const int forgotten = TqCoreApplication::generateYieldId();
    wake(forgotten);
    TqCoreApplication::forgetYieldWake(forgotten);
    std::atomic<bool> done{false};
    parker.postTask([&] {
        TqCoreApplication::instance(false)->yieldFiber(forgotten);
        done = true;
    });
    ASSERT_TRUE(tqtest::drain(parker));
    EXPECT_FALSE(done);
    EXPECT_EQ(application->fiberPool().stats().parkedFibers, 1);
    wake(forgotten);
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
}

TEST(TqCoreApplicationYield, WakeRacingTheParkIsNeverLost) {
    // The waker fires as soon as the id is known and the parker dawdles a little longer every
    // round, so the wake lands before the park, while the fiber enters its pool, or after it parked.
    Thread parker(TqString("parker"));
    ASSERT_TRUE(parker.start());
    for (int round = 0; round < 1000; ++round) {
        std::atomic<int> id{0};
        std::atomic<bool> resumed{false};
        parker.postTask([&] {
            const int myId = TqCoreApplication::generateYieldId();
            id = myId;
            const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(round % 50 * 200);
            while (std::chrono::steady_clock::now() < until) {
            }
            TqCoreApplication::instance(false)->yieldFiber(myId);
            resumed = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (id.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_NE(id.load(), 0);
        wake(id);
        ASSERT_TRUE(waitFor([&] { return resumed.load(); })) << "round " << round;
    }
}

TEST(TqCoreApplicationYield, WokenFiberGoesFirstAndAFurtherWakeIsIgnored) {
    Thread parker(TqString("parker"));
    ASSERT_TRUE(parker.start());
    TqCoreApplication* application = applicationOf(parker);

    Trace trace;
    std::atomic<int> id{0};
    std::atomic<bool> finished{false};
    parker.postTask([&] {
        TqCoreApplication* own = TqCoreApplication::instance(false);
        const int myId = TqCoreApplication::generateYieldId();
        id = myId;
        own->yieldFiber(myId);
        trace.add("resumed");
        // Parked again under the same id: the wake that came while it waited to resume is not kept.
        own->yieldFiber(myId);
        trace.add("resumed again");
        finished = true;
    });
    ASSERT_TRUE(runOn(parker, [&] {
        TqCoreApplication* own = TqCoreApplication::instance(false);
        own->postEventOnLane([&] { trace.add("lane3"); }, TqFiberLane::Lane3);
        own->postEventOnLane([&] { trace.add("lane2"); }, TqFiberLane::Lane2);
        own->postEventOnLane([&] { trace.add("lane1"); }, TqFiberLane::Lane1);
        own->postEventOnLane([&] { trace.add("lane0"); }, TqFiberLane::Lane0);
        wake(id);
        // A second wake from another thread while this loop cannot resume the fiber yet.
        std::thread([&] { wake(id); }).join();
    }));
    ASSERT_TRUE(waitFor([&] { return trace.get().size() == 5; }));
    const std::vector<std::string> expected{"resumed", "lane0", "lane1", "lane2", "lane3"};
    EXPECT_EQ(trace.get(), expected);
    ASSERT_TRUE(tqtest::drain(parker));
    EXPECT_FALSE(finished);
    EXPECT_EQ(application->fiberPool().stats().parkedFibers, 1);
    wake(id);
    EXPECT_TRUE(waitFor([&] { return finished.load(); }));
}

TEST(TqCoreApplicationYield, ShutdownContinuesAParkedFiberAndLaterWakesReachNothing) {
    auto parker = std::make_unique<Thread>(TqString("doomed"));
    ASSERT_TRUE(parker->start());
    std::atomic<int> id{0};
    std::atomic<int> result{-1};
    parker->postTask([&] {
        const int myId = TqCoreApplication::generateYieldId();
        id = myId;
        result = static_cast<int>(TqCoreApplication::instance(false)->parkFiber(myId));
    });
    ASSERT_TRUE(tqtest::drain(*parker));
    EXPECT_EQ(result.load(), -1);
    parker.reset(); // stops the loop and destroys its application
    EXPECT_EQ(result.load(), static_cast<int>(ParkResult::Quit));
    wake(id); // returns: no loop holds the id
    TqCoreApplication::forgetYieldWake(id);
}
