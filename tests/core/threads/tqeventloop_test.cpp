#include "core/threads/tqeventloop.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"
#include "support/tqfallbacksettle.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using tq::atomic::Thread;
using tqtest::runOn;
using tqtest::waitFor;
using Clock = std::chrono::steady_clock;

struct TqEventLoopTestAccess {
    // Pauses park at most `us` at a time for the life of the object.
    class ShortParks {
    public:
        explicit ShortParks(std::int64_t us) : saved_(TqEventLoop::longestParkUs_.exchange(us)) {}
        ~ShortParks() { TqEventLoop::longestParkUs_.store(saved_); }

    private:
        std::int64_t saved_;
    };
};

namespace {

std::int64_t ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Times recorded by any thread.
class Stamps {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
    }
    std::vector<Clock::time_point> get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

bool poolIdle(TqCoreApplication* application) {
    const TqFiberPool::Stats stats = application->fiberPool().stats();
    return stats.parkedFibers == 0 && stats.runningFibers == 0;
}

class TqEventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.start());
        ASSERT_TRUE(runOn(loop_, [this] { application_ = TqCoreApplication::instance(false); }));
    }
    void on(const std::function<void()>& fn) { ASSERT_TRUE(runOn(loop_, fn)); }

    Thread loop_{TqString("waitLoop")};
    TqCoreApplication* application_ = nullptr;
};

} // namespace

TEST(TqEventLoop, ExecOffAPooledFiberReturnsAtOnceAndStaysEnteredUntilQuit) {
    std::thread([] {
        TqCoreApplication application;
        TqEventLoop loop;
        EXPECT_EQ(loop.className(), TqString("TqEventLoop"));
        EXPECT_EQ(loop.classHierarchy().size(), 2u);
        EXPECT_FALSE(loop.isRunning());
        loop.quit(); // not running: nothing
        EXPECT_EQ(loop.exec(), 0);
        EXPECT_TRUE(loop.isRunning());
        EXPECT_EQ(loop.exec(10'000), 0); // already entered: at once, without its time-out
        EXPECT_TRUE(loop.isRunning());
        loop.quit();
        EXPECT_FALSE(loop.isRunning());
        // Nothing was parked, so nothing is left for the id to wake: the pool is idle.
        EXPECT_TRUE(poolIdle(&application));
    }).join();
}

TEST_F(TqEventLoopTest, ExecWaitsWhileTheLoopRunsOtherWorkUntilQuit) {
    TqEventLoop* loop = nullptr;
    std::atomic<bool> returned{false};
    std::atomic<bool> stillRunningAfter{true};
    on([&] { loop = new TqEventLoop(); });
    loop_.postTask([&] {
        loop->exec();
        stillRunningAfter = loop->isRunning();
        returned = true;
    });
    // This runs while exec() is parked: the thread is not blocked. A second exec() returns at once.
    bool runningMeanwhile = false;
    on([&] {
        EXPECT_EQ(loop->exec(), 0);
        runningMeanwhile = loop->isRunning();
    });
    EXPECT_TRUE(runningMeanwhile);
    EXPECT_FALSE(returned);
    EXPECT_EQ(application_->fiberPool().stats().parkedFibers, 1);

    on([&] {
        loop->quit();
        loop->quit(); // the second quit wakes nothing
    });
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    EXPECT_FALSE(stillRunningAfter);

    // The same object waits again, quit this time by a timer's signal.
    returned = false;
    loop_.postTask([&] {
        TqTimer timer;
        timer.setSingleShot(true);
        TqObject::connect(&timer, &TqTimer::timeout, [&] { loop->quit(); });
        const Clock::time_point started = Clock::now();
        timer.start(20);
        loop->exec();
        EXPECT_GE(ms(Clock::now() - started), 20);
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    on([&] { delete loop; });
    ASSERT_TRUE(waitFor([&] { return poolIdle(application_); }));
}

TEST_F(TqEventLoopTest, ExecReturnsAtItsTimeout) {
    std::atomic<std::int64_t> waitedMs{-1};
    std::atomic<bool> runningAfter{true};
    loop_.postTask([&] {
        TqEventLoop loop;
        const Clock::time_point started = Clock::now();
        loop.exec(40);
        const std::int64_t waited = ms(Clock::now() - started);
        // Stored before the value the test waits for, so it is there when the test reads it.
        runningAfter = loop.isRunning();
        waitedMs = waited;
    });
    ASSERT_TRUE(waitFor([&] { return waitedMs.load() >= 0; }));
    EXPECT_GE(waitedMs.load(), 40);
    EXPECT_LT(waitedMs.load(), 40 + 5000);
    EXPECT_FALSE(runningAfter);
    // The time-out's timer went with the call.
    on([] { EXPECT_EQ(TqCoreApplication::instance(false)->processTimers(), INT_MAX); });
}

TEST_F(TqEventLoopTest, QuitFromAnotherThreadRacingTheParkIsNotLost) {
    for (int round = 0; round < 300; ++round) {
        TqEventLoop* loop = nullptr;
        on([&] { loop = new TqEventLoop(); });
        std::atomic<bool> returned{false};
        loop_.postTask([&] {
            loop->exec();
            returned = true;
        });
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!loop->isRunning() && Clock::now() < deadline)
            std::this_thread::yield();
        loop->quit();
        ASSERT_TRUE(waitFor([&] { return returned.load(); })) << "round " << round;
        on([&] { delete loop; });
    }
}

TEST_F(TqEventLoopTest, DestroyingAWaitingLoopEndsItsExec) {
    TqEventLoop* loop = nullptr;
    std::atomic<bool> returned{false};
    on([&] { loop = new TqEventLoop(); });
    loop_.postTask([&] {
        loop->exec(); // touches nothing of the object after its park
        returned = true;
    });
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_FALSE(returned);
    delete loop; // from another thread than the loop's
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
}

TEST_F(TqEventLoopTest, NestedWaitsEndInAnyOrder) {
    TqEventLoop* outer = nullptr;
    TqEventLoop* inner = nullptr;
    std::vector<int> order;
    std::mutex orderMutex;
    const auto done = [&](int which) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(which);
    };
    on([&] {
        outer = new TqEventLoop();
        inner = new TqEventLoop();
    });
    loop_.postTask([&] {
        outer->exec();
        done(1);
    });
    loop_.postTask([&] {
        inner->exec();
        done(2);
    });
    ASSERT_TRUE(tqtest::drain(loop_));
    on([&] { outer->quit(); });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size() == 1;
    }));
    EXPECT_TRUE(inner->isRunning());
    on([&] { inner->quit(); });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size() == 2;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    on([&] {
        delete outer;
        delete inner;
    });
}

TEST_F(TqEventLoopTest, SleepOnAPooledFiberLetsTheLoopRun) {
    // The sleeper sleeps again until the other task has run, however late the machine lets this
    // thread post that task: each sleep is timed on its own, and the other task tells whether it
    // found the sleeper asleep. A sleep that blocked the thread would never let it run.
    std::atomic<bool> asleep{false};
    std::atomic<bool> otherRan{false};
    std::atomic<bool> otherRanWhileAsleep{false};
    std::atomic<bool> sleeperDone{false};
    std::vector<std::int64_t> sleptMs; // the loop's thread, until sleeperDone
    loop_.postTask([&] {
        const Clock::time_point giveUp = Clock::now() + tqtest::kPatience / 2; // before on() gives up
        do {
            const Clock::time_point started = Clock::now();
            asleep = true;
            TqEventLoop::tqsleep(60);
            asleep = false;
            sleptMs.push_back(ms(Clock::now() - started));
        } while (!otherRan.load() && Clock::now() < giveUp);
        sleeperDone = true;
    });
    on([&] {
        otherRanWhileAsleep = asleep.load();
        otherRan = true;
    });
    ASSERT_TRUE(waitFor([&] { return sleeperDone.load(); }));
    EXPECT_TRUE(otherRanWhileAsleep);
    for (const std::int64_t slept : sleptMs) {
        EXPECT_GE(slept, 60);
        EXPECT_LT(slept, 60 + 5000);
    }

    // 0: until the loop next serves its timers; urgent work queued meanwhile goes first.
    std::vector<int> order;
    on([&] {
        TqCoreApplication::instance(false)->postEventOnLane(
            [&] {
                TqCoreApplication::instance(false)->postEventOnLane([&] { order.push_back(1); }, TqFiberLane::Lane0);
                TqEventLoop::tqsleep(0);
                order.push_back(2);
            },
            TqFiberLane::Lane2);
    });
    ASSERT_TRUE(waitFor([&] { return poolIdle(application_) && tqtest::drain(loop_); }));
    on([&] { EXPECT_EQ(order, (std::vector<int>{1, 2})); });
}

TEST(TqEventLoop, SleepOnAThreadsMainFiberBlocksIt) {
    std::int64_t zeroMs = -1;
    std::int64_t sleptMs = -1;
    std::thread([&] {
        TqCoreApplication application;
        Clock::time_point started = Clock::now();
        TqEventLoop::tqsleep(0);
        zeroMs = ms(Clock::now() - started);
        started = Clock::now();
        TqEventLoop::tqsleep(30);
        sleptMs = ms(Clock::now() - started);
    }).join();
    EXPECT_LT(zeroMs, 1000);
    EXPECT_GE(sleptMs, 30);
}

TEST_F(TqEventLoopTest, LongSleepIsServedInSeveralParks) {
    TqEventLoopTestAccess::ShortParks parks(10'000);
    std::atomic<std::int64_t> sleptMs{-1};
    loop_.postTask([&] {
        const Clock::time_point started = Clock::now();
        TqEventLoop::tqsleep(45);
        sleptMs = ms(Clock::now() - started);
    });
    ASSERT_TRUE(waitFor([&] { return sleptMs.load() >= 0; }));
    EXPECT_GE(sleptMs.load(), 45);
}

TEST_F(TqEventLoopTest, SlowRuntimeRunsAtOnceThenAtItsPauseUntilStopped) {
    constexpr int kPauseMs = 250;
    Stamps calls;
    std::shared_ptr<std::atomic<bool>> alive;
    std::atomic<int> callsBehindTheJob{-1};
    on([&] {
        alive = TqEventLoop::installSlowRuntime(kPauseMs, [&] {
            calls.add();
            if (calls.size() == 4)
                alive->store(false); // no further call; the pause in progress ends first
        });
        EXPECT_EQ(calls.size(), 0u); // queued, not run inside the call
        // Queued on the job's lane right behind it: runs once the job has made its first call and
        // parked in its pause, however late the machine runs the loop. A job that paused first
        // would let this run before any call.
        EXPECT_TRUE(TqCoreApplication::instance(false)->postEventOnLane(
            [&] { callsBehindTheJob = static_cast<int>(calls.size()); }, TqFiberLane::Lane3));
    });
    ASSERT_TRUE(waitFor([&] { return calls.size() >= 4 && callsBehindTheJob.load() >= 0 && poolIdle(application_); }));
    ASSERT_TRUE(tqtest::drain(loop_));
    const std::vector<Clock::time_point> times = calls.get();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GE(callsBehindTheJob.load(), 1); // no pause before the first call
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(ms(times[i] - times[i - 1]), kPauseMs) << "pause " << i;
        EXPECT_LT(ms(times[i] - times[i - 1]), kPauseMs + 3000) << "pause " << i;
    }
}

TEST(TqEventLoop, SlowRuntimeOfAThreadWithoutApplicationRunsOnTheFallbackThread) {
    std::atomic<bool> ran{false};
    TqString ranOn;
    std::shared_ptr<std::atomic<bool>> alive;
    std::thread([&] {
        alive = TqEventLoop::installSlowRuntime(50, [&] {
            if (ran.load())
                return;
            ranOn = Thread::currentThread() ? Thread::currentThread()->name() : TqString();
            ran = true;
        });
    }).join();
    ASSERT_TRUE(waitFor([&] { return ran.load(); }));
    alive->store(false);
    EXPECT_EQ(ranOn, TqString("TqFallbackCoreThread"));

    // The job ends after its pause; then its single-shot timer goes.
    Thread* fallback = Thread::sharedFallbackThread();
    TqCoreApplication* application = nullptr;
    ASSERT_TRUE(runOn(*fallback, [&] { application = TqCoreApplication::instance(false); }));
    EXPECT_TRUE(waitFor([&] { return application->fiberPool().stats().parkedFibers == 0; }));
    EXPECT_TRUE(tqtest::settleFallbackThread());
}

TEST(TqEventLoop, SlowRuntimeEndsWithItsLoop) {
    TqLogCapture log;
    std::atomic<int> calls{0};
    std::shared_ptr<std::atomic<bool>> alive;
    {
        Thread loop(TqString("shortLived"));
        ASSERT_TRUE(loop.start());
        ASSERT_TRUE(runOn(loop, [&] { alive = TqEventLoop::installSlowRuntime(60'000, [&] { ++calls; }); }));
        ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    } // the loop stops while the job's fiber is parked in its pause
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(alive->load());
    EXPECT_EQ(log.count("unfinished"), 0u);
}
