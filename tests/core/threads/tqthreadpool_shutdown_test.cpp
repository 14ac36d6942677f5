/*
 * Tests how a TqThreadPool winds down. waitForDone() blocks until queued and running work is done,
 * refuses new work while any wait is in progress, ends early at a deadline, and will not block a
 * worker of its own pool; deleting the pool runs both running and queued tasks and then ends the
 * worker threads. The helpers hold a task at a Gate so a wait can be caught in progress. They tell
 * a refusal during a wait from a full queue by the saturated flag of tryStart().
 */
#include "core/threads/tqthreadpool.h"

#include "core/threads/tqrunnable.h"
#include "support/tqgate.h"
#include "support/tqlogcapture.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tqtest::Gate;
using tqtest::waitFor;

namespace {

// Linux lists each live thread of the process under /proc/self/task by its kernel id, so a failed
// stat means the thread has ended.
bool threadExists(pid_t tid) {
    struct stat info {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// Starts a task that blocks at `gate` and notes when it has finished; returns once it runs.
void startBlocker(TqThreadPool& pool, Gate& gate, std::atomic<bool>& finished) {
    // Shared with the task, so the flag lives as long as either this helper or the runnable the
    // pool deletes later.
    auto running = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&gate, &finished, running] {
        running->store(true);
        gate.wait();
        finished = true;
    })));
    // A failed ASSERT here only leaves this helper; the calling test goes on.
    ASSERT_TRUE(waitFor([running] { return running->load(); }));
}

// True once the pool refuses new work because a waitForDone() is in progress. A probe offered
// before that is accepted, runs and is deleted by the pool.
bool refusesWhileWaiting(TqThreadPool& pool) {
    auto* probe = new TqCallableRunnable([] {});
    bool saturated = true;
    // Starts true so that only a refusal that clears it counts as a wait in progress rather than a
    // full queue.
    if (pool.tryStart(probe, 0, &saturated))
        return false;
    // A refused tryStart() leaves the task with the caller, so it is freed here.
    delete probe;
    return !saturated;
}

} // namespace

TEST(TqThreadPoolShutdown, WaitOnAnIdlePoolReturnsAtOnceAndThePoolStaysOpen) {
    TqThreadPool pool;
    const Clock::time_point before = Clock::now();
    // No worker has been created, so there is nothing to wait for.
    pool.waitForDone(); // no worker yet
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] { ran.fetch_add(1); })));
    pool.waitForDone();
    EXPECT_EQ(ran.load(), 1);
    // Only an idle worker is left, so this returns long before the 60 s deadline; the check below
    // allows 30 s.
    pool.waitForDone(TqDeadlineTimer(60000)); // idle worker only
    EXPECT_LT(Clock::now() - before, milliseconds(30000));
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] { ran.fetch_add(1); })));
    pool.waitForDone();
    EXPECT_EQ(ran.load(), 2);
}

TEST(TqThreadPoolShutdown, WorkOfferedDuringAWaitIsRefusedVisiblyThenAcceptedAfter) {
    TqThreadPool pool;
    Gate gate;
    std::atomic<bool> finished{false};
    startBlocker(pool, gate, finished);
    std::thread waiter([&] { pool.waitForDone(); });
    // Retried until the waiter thread has really entered its wait; probes offered before that are
    // accepted.
    ASSERT_TRUE(waitFor([&] { return refusesWhileWaiting(pool); }));

    TqLogCapture log;
    std::atomic<bool> deleted{false};
    struct Probe : TqRunnable {
        explicit Probe(std::atomic<bool>& deleted) : deleted(deleted) { setAutoDelete(true); }
        ~Probe() override { deleted = true; }
        void run() override {}
        std::atomic<bool>& deleted;
    };
    // Unlike tryStart(), start() deletes an auto-deleting task it refuses and writes one warning.
    EXPECT_FALSE(pool.start(new Probe(deleted)));
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(log.count("TqThreadPool waiting for done; rejecting task"), 1u);

    gate.open();
    waiter.join();
    EXPECT_TRUE(finished.load());
    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.start(new TqCallableRunnable([&] { ran = true; })));
    pool.waitForDone();
    EXPECT_TRUE(ran.load());
}

TEST(TqThreadPoolShutdown, ConcurrentWaitersEachWaitForTheWork) {
    TqThreadPool pool;
    // One worker, so the queued task waits behind the blocker and neither can finish before the
    // gate opens.
    pool.setMaxThreadCount(1);
    Gate gate;
    std::atomic<bool> finished{false};
    startBlocker(pool, gate, finished);
    std::atomic<bool> queuedRan{false};
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] { queuedRan = true; })));

    constexpr int kWaiters = 3;
    std::atomic<int> entering{0};
    std::atomic<int> sawWorkDone{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            entering.fetch_add(1);
            pool.waitForDone();
            if (finished.load() && queuedRan.load())
                sawWorkDone.fetch_add(1);
            returned.fetch_add(1);
        });
    }
    // The entering count only shows that each thread reached the call, and the refusal shows that
    // at least one wait has begun, hence the sleep below.
    ASSERT_TRUE(waitFor([&] { return entering.load() == kWaiters && refusesWhileWaiting(pool); }));
    // Give every waiter the time to enter its wait: none may come back while the work is pending.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(returned.load(), 0);

    gate.open();
    for (std::thread& waiter : waiters)
        waiter.join();
    // Each waiter must have returned only after both the blocker and the queued task ran.
    EXPECT_EQ(sawWorkDone.load(), kWaiters);
}

TEST(TqThreadPoolShutdown, ADeadlineEndsTheWaitWithTheTaskStillRunning) {
    TqThreadPool pool;
    Gate gate;
    std::atomic<bool> finished{false};
    startBlocker(pool, gate, finished);
    const Clock::time_point before = Clock::now();
    // The 100 ms deadline passes while the blocker still holds the gate.
    pool.waitForDone(TqDeadlineTimer(100));
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, milliseconds(98)); // the deadline is kept in whole milliseconds
    EXPECT_LT(waited, milliseconds(10000));
    EXPECT_FALSE(finished.load());

    const Clock::time_point again = Clock::now();
    // A deadline 1 ms in the past ends the wait at once.
    pool.waitForDone(TqDeadlineTimer::atMonotonicMs(TqDeadlineTimer::monotonicMs() - 1)); // already passed
    EXPECT_LT(Clock::now() - again, milliseconds(5000));
    EXPECT_FALSE(finished.load());
    // Left shut, the pool's destruction at scope end would wait on the blocked task.
    gate.open();
}

TEST(TqThreadPoolShutdown, AWorkerWaitingForItsOwnPoolIsRefusedAndGoesOn) {
    TqLogCapture log;
    TqThreadPool pool;
    std::atomic<bool> after{false};
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
        // A wait from inside the pool would wait on its own task; the pool logs a refusal and
        // returns at once.
        pool.waitForDone();
        after = true;
    })));
    pool.waitForDone();
    EXPECT_TRUE(after.load());
    EXPECT_EQ(log.count("waitForDone() called from a TqThreadPool worker; refusing to self-block"), 1u);
}

TEST(TqThreadPoolShutdown, DestructionRunsRunningAndQueuedTasksThenEndsTheWorkers) {
    auto* pool = new TqThreadPool;
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
    std::atomic<pid_t> tid{0};
    std::atomic<int> ran{0};
    std::atomic<bool> running{false};
    ASSERT_TRUE(pool->start(new TqCallableRunnable([&] {
        // The kernel id of the worker thread, checked after the delete.
        tid = ::gettid();
        running = true;
        std::this_thread::sleep_for(milliseconds(300)); // a long task, still running at destruction
        ran.fetch_add(1);
    })));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool->start(new TqCallableRunnable([&] { ran.fetch_add(1); })));
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    // The delete waits for the sleeping task and the two queued behind it on the one worker, then
    // ends that worker, so ran is 3 and the thread is gone.
    delete pool;
    EXPECT_EQ(ran.load(), 3);
    EXPECT_FALSE(threadExists(tid));
}

TEST(TqThreadPoolShutdown, DestructionWithManyWorkersAndPendingWork) {
    auto* pool = new TqThreadPool;
    pool->setMaxThreadCount(4);
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    struct Counted : TqRunnable {
        Counted(std::atomic<int>& ran, std::atomic<int>& deleted) : ran(ran), deleted(deleted) { setAutoDelete(true); }
        ~Counted() override { deleted.fetch_add(1); }
        void run() override {
            std::this_thread::yield();
            ran.fetch_add(1);
        }
        std::atomic<int>& ran;
        std::atomic<int>& deleted;
    };
    // Only admitted tasks run, so they are counted apart from the 100 offered.
    int admitted = 0;
    for (int i = 0; i < 100; ++i)
        admitted += pool->start(new Counted(ran, deleted)) ? 1 : 0;
    delete pool;
    EXPECT_EQ(ran.load(), admitted);
    EXPECT_EQ(deleted.load(), 100); // admitted ones after running, refused ones at once
}
