// Idle expiry of pool workers. The expiry period itself is the behaviour under test, so these tests
// let scenario time pass; they assert only bounds that a late timer cannot break (a timer never
// fires early) and give every wait a generous deadline.
#include "core/threads/tqthreadpool.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqrunnable.h"
#include "support/tqgate.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tqtest::Gate;
using tqtest::waitFor;

namespace {

bool threadExists(pid_t tid) {
    struct stat info {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

struct RunInfo {
    std::atomic<pid_t> tid{0};
    std::atomic<Clock::rep> endedAt{0};
    std::string name;
};

// Runs one task, waits until it has been recorded, and tells where and when it ran.
void runOne(TqThreadPool& pool, RunInfo& info) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
        info.name = tq::atomic::Thread::currentThread()->name().toStdString();
        info.tid = ::gettid();
        info.endedAt = Clock::now().time_since_epoch().count();
        done = true;
    })));
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
}

Clock::time_point at(const RunInfo& info) {
    return Clock::time_point(Clock::duration(info.endedAt.load()));
}

// Waits for a kernel thread to end and returns when that was seen.
Clock::time_point waitForThreadEnd(pid_t tid) {
    EXPECT_TRUE(waitFor([&] { return !threadExists(tid); }, milliseconds(20000)));
    return Clock::now();
}

} // namespace

TEST(TqThreadPoolExpiry, AnIdleWorkerRetiresAndIdsAreNotReused) {
    TqThreadPool pool;
    pool.setExpiryTimeout(50);
    RunInfo first;
    runOne(pool, first);
    EXPECT_EQ(first.name, "TqThreadPoolWorker_1");
    const Clock::time_point ended = waitForThreadEnd(first.tid);
    EXPECT_GE(ended - at(first), milliseconds(50));

    RunInfo second;
    runOne(pool, second);
    EXPECT_EQ(second.name, "TqThreadPoolWorker_2");
    EXPECT_NE(second.tid.load(), first.tid.load());
    pool.waitForDone();
}

TEST(TqThreadPoolExpiry, ATaskBeforeExpiryVoidsTheArmedCheck) {
    constexpr milliseconds kExpiry(1000);
    TqThreadPool pool;
    pool.setExpiryTimeout(static_cast<int>(kExpiry.count()));
    RunInfo first;
    runOne(pool, first);
    std::this_thread::sleep_until(at(first) + kExpiry / 4);

    RunInfo second;
    runOne(pool, second);
    if (Clock::now() >= at(first) + kExpiry)
        GTEST_SKIP() << "the machine was too slow to offer the second task before the first expiry";
    EXPECT_EQ(second.tid.load(), first.tid.load());
    // The check armed after the first task would have ended the thread about kExpiry / 4 earlier.
    const Clock::time_point ended = waitForThreadEnd(second.tid);
    EXPECT_GE(ended - at(second), kExpiry);
}

TEST(TqThreadPoolExpiry, AnExpiryDuringWaitForDoneIsDroppedUntilReArmed) {
    TqThreadPool pool;
    pool.setMaxThreadCount(2);
    pool.setExpiryTimeout(-1);
    Gate longGate, shortGate;
    std::atomic<int> running{0};
    std::atomic<pid_t> shortTid{0};
    std::atomic<bool> checkPassed{false};
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
        running.fetch_add(1);
        longGate.wait();
    })));
    ASSERT_TRUE(waitFor([&] { return running.load() == 1; }));
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
        shortTid = ::gettid();
        running.fetch_add(1);
        shortGate.wait();
        // The pool arms the worker's check on the worker's own loop once this task has ended: a
        // lane-0 task, served before anything posted here on another lane, that starts a loop timer
        // of the expiry period. A timer of the same period started after it is due no earlier and
        // runs after it: when this one has run, so has the check, however late the worker's loop
        // came to either.
        TqCoreApplication* loop = TqCoreApplication::instance();
        loop->postEventOnLane(
            [&checkPassed, loop] {
                loop->addTimer([&checkPassed] { checkPassed = true; }, 50'000, true, TqFiberLane::Lane2);
            },
            TqFiberLane::Lane2);
    })));
    ASSERT_TRUE(waitFor([&] { return running.load() == 2; }));
    pool.setExpiryTimeout(50); // both busy: nothing armed yet

    std::atomic<bool> waitReturned{false};
    std::thread waiter([&] {
        pool.waitForDone();
        waitReturned = true;
    });
    // The pool refuses work once the wait is in progress (a probe offered before that just runs).
    ASSERT_TRUE(waitFor([&] {
        auto* probe = new TqCallableRunnable([] {});
        bool saturated = true;
        if (pool.tryStart(probe, 0, &saturated))
            return false;
        delete probe;
        return !saturated;
    }));

    shortGate.open(); // its worker goes idle and its 50 ms check fires during the wait
    ASSERT_TRUE(waitFor([&] { return checkPassed.load(); }));
    EXPECT_TRUE(threadExists(shortTid));
    EXPECT_FALSE(waitReturned.load());

    longGate.open();
    waiter.join();
    // Nothing re-armed the dropped check.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_TRUE(threadExists(shortTid));
    pool.setExpiryTimeout(50);
    waitForThreadEnd(shortTid);
}

TEST(TqThreadPoolExpiry, NegativeExpiryVoidsEveryArmedCheck) {
    constexpr milliseconds kExpiry(1000);
    TqThreadPool pool;
    pool.setExpiryTimeout(static_cast<int>(kExpiry.count()));
    RunInfo only;
    runOne(pool, only);
    pool.setExpiryTimeout(-1);
    if (Clock::now() >= at(only) + kExpiry)
        GTEST_SKIP() << "the machine was too slow to void the check before it fired";
    std::this_thread::sleep_until(at(only) + kExpiry + milliseconds(500));
    EXPECT_TRUE(threadExists(only.tid));
    EXPECT_EQ(pool.expiryTimeout(), -1);
}
