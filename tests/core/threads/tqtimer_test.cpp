#include "core/threads/tqtimer.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/tqfallbacksettle.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tq::atomic::Thread;
using tqtest::runOn;
using tqtest::waitFor;
using Clock = std::chrono::steady_clock;

struct TqTimerTestAccess {
    // Serves every interval longer than `us` in steps for the life of the object.
    class ShortSteps {
    public:
        explicit ShortSteps(std::int64_t us) : saved_(TqTimer::longestStepUs_.exchange(us)) {}
        ~ShortSteps() { TqTimer::longestStepUs_.store(saved_); }

    private:
        std::int64_t saved_;
    };
};

namespace {

// The fires of a timer as its slot saw them.
class Fires {
public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex_);
        times_.push_back(Clock::now());
        threads_.push_back(std::this_thread::get_id());
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_.size();
    }
    std::vector<Clock::time_point> times() {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    bool waitForCount(std::size_t n) {
        return waitFor([&] { return count() >= n; }, std::chrono::seconds(20));
    }

private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::vector<std::thread::id> threads_;
};

std::int64_t ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TqTimer* newRecordingTimer(Fires& fires) {
    auto* timer = new TqTimer();
    TqObject::connect(timer, &TqTimer::timeout, [&fires] { fires.record(); });
    return timer;
}

// The microseconds until the calling loop's next timer; INT_MAX when its table is empty.
int untilNextCoreTimer() {
    return TqCoreApplication::instance(false)->processTimers();
}

class TqTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop_.start()); }
    void on(const std::function<void()>& fn) { ASSERT_TRUE(runOn(loop_, fn)); }

    Thread loop_{TqString("timerLoop")};
};

} // namespace

TEST_F(TqTimerTest, StartsStoppedWithOneSecondAndItsClassNames) {
    on([] {
        TqTimer timer;
        EXPECT_EQ(timer.intervalUs(), 1'000'000);
        EXPECT_FALSE(timer.isActive());
        EXPECT_FALSE(timer.isSingleShot());
        EXPECT_EQ(timer.timerId(), -1);
        EXPECT_EQ(timer.className(), TqString("TqTimer"));
        const TqList<TqString> hierarchy = timer.classHierarchy();
        ASSERT_EQ(hierarchy.size(), 2u);
        EXPECT_EQ(hierarchy[0], TqString("TqTimer"));
        EXPECT_EQ(hierarchy[1], TqString("TqObject"));
        timer.start();
        EXPECT_TRUE(timer.isActive());
        EXPECT_NE(timer.timerId(), -1);
        // The default interval is what the loop waits for (give or take the time since start).
        const int untilUs = untilNextCoreTimer();
        EXPECT_GT(untilUs, 500'000);
        EXPECT_LE(untilUs, 1'000'000);
    });
}

TEST_F(TqTimerTest, IntervalsAreMicrosecondsIn64Bits) {
    struct Case {
        const char* what;
        std::function<void(TqTimer&)> apply;
        std::int64_t expectedUs;
    };
    const std::vector<Case> cases{
        {"start(0)", [](TqTimer& t) { t.start(0); }, 1},
        {"start(-5)", [](TqTimer& t) { t.start(-5); }, 1},
        {"start(3000)", [](TqTimer& t) { t.start(3000); }, 3'000'000},
        {"setInterval(250)", [](TqTimer& t) { t.setInterval(250); }, 250'000},
        {"setInterval(one hour)", [](TqTimer& t) { t.setInterval(3'600'000); }, 3'600'000'000LL},
        {"start(INT_MAX ms)", [](TqTimer& t) { t.start(INT_MAX); }, std::int64_t(INT_MAX) * 1000},
    };
    on([&] {
        for (const Case& c : cases) {
            TqTimer timer;
            c.apply(timer);
            EXPECT_EQ(timer.intervalUs(), c.expectedUs) << c.what;
        }
    });
}

TEST_F(TqTimerTest, HourLongIntervalIsNotCutShort) {
    on([] {
        TqTimer timer;
        timer.setSingleShot(true);
        timer.start(3'600'000);
        ASSERT_TRUE(timer.isActive());
        // The loop waits as long as its table allows and then goes on waiting, rather than firing
        // at once (a 32-bit product would have wrapped) or after 2147 s.
        EXPECT_GT(untilNextCoreTimer(), 2'000'000'000);
    });
}

TEST_F(TqTimerTest, StartOnARunningTimerKeepsItsIntervalAndSchedule) {
    on([] {
        TqTimer timer;
        timer.start(1000);
        const int id = timer.timerId();
        timer.start(500);
        timer.start();
        EXPECT_EQ(timer.intervalUs(), 1'000'000);
        EXPECT_EQ(timer.timerId(), id);
        EXPECT_GT(untilNextCoreTimer(), 500'000);
    });
}

TEST_F(TqTimerTest, SingleShotFiresOnceAndStaysActiveUntilStopped) {
    Fires fires;
    TqTimer* timer = nullptr;
    Clock::time_point started;
    on([&] {
        timer = newRecordingTimer(fires);
        timer->setSingleShot(true);
        started = Clock::now();
        timer->start(30);
    });
    ASSERT_TRUE(fires.waitForCount(1));
    EXPECT_GE(ms(fires.times()[0] - started), 30);
    EXPECT_EQ(fires.threads()[0], loop_.threadId());
    on([&] {
        // Fired: still active with its old id, its core timer gone; start() changes nothing.
        const int id = timer->timerId();
        EXPECT_TRUE(timer->isActive());
        EXPECT_NE(id, -1);
        EXPECT_EQ(untilNextCoreTimer(), INT_MAX);
        timer->start();
        EXPECT_EQ(timer->timerId(), id);
        EXPECT_EQ(untilNextCoreTimer(), INT_MAX);
        timer->stop();
        EXPECT_FALSE(timer->isActive());
        EXPECT_EQ(timer->timerId(), -1);
        timer->start();
    });
    ASSERT_TRUE(fires.waitForCount(2));
    on([&] { delete timer; });
    EXPECT_EQ(fires.count(), 2u);
}

TEST_F(TqTimerTest, PeriodicTimerKeepsItsCadence) {
    constexpr int kIntervalMs = 40;
    Fires fires;
    TqTimer* timer = nullptr;
    Clock::time_point started;
    on([&] {
        timer = newRecordingTimer(fires);
        started = Clock::now();
        timer->start(kIntervalMs);
    });
    ASSERT_TRUE(fires.waitForCount(6));
    on([&] { delete timer; });
    // Each period counts from the start of the previous callback, so the n-th fire comes no earlier
    // than n intervals after the start (a slot may run late, so single gaps may be shorter), and
    // not much later on a loop with nothing else to do.
    const std::vector<Clock::time_point> times = fires.times();
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_GE(ms(times[i] - started), std::int64_t(i + 1) * kIntervalMs) << "fire " << i;
    EXPECT_LT(ms(times[5] - started), 6 * kIntervalMs + 3000);
    for (const std::thread::id& thread : fires.threads())
        EXPECT_EQ(thread, loop_.threadId());
}

TEST_F(TqTimerTest, StopSkipsAQueuedPeriodicCallbackButNotASingleShotOne) {
    for (const bool singleShot : {false, true}) {
        Fires fires;
        TqTimer* timer = nullptr;
        std::atomic<bool> markerRan{false};
        std::atomic<int> firesBeforeStop{-1};
        on([&] {
            timer = newRecordingTimer(fires);
            timer->setSingleShot(singleShot);
            timer->start(0); // 1 µs: due at the loop's next timer scan
            const auto due = Clock::now() + std::chrono::milliseconds(2);
            while (Clock::now() < due) {
            }
            // Queued now, so it runs right after the scan that queues the timer's callback.
            TqCoreApplication::instance(false)->postEventOnLane(
                [&] {
                    firesBeforeStop = static_cast<int>(fires.count());
                    timer->stop();
                    TqCoreApplication::instance(false)->postEventOnLane([&] { markerRan = true; }, TqFiberLane::Lane2);
                },
                TqFiberLane::Lane2);
        });
        ASSERT_TRUE(waitFor([&] { return markerRan.load(); }));
        EXPECT_EQ(firesBeforeStop.load(), 0);
        EXPECT_EQ(fires.count(), singleShot ? 1u : 0u) << (singleShot ? "single-shot" : "periodic");
        on([&] { delete timer; });
    }
}

TEST_F(TqTimerTest, StartAndStopFromOtherThreadsRunOnTheTimersLoop) {
    Thread other(TqString("other"));
    ASSERT_TRUE(other.start());
    Fires fires;
    TqTimer* timer = nullptr;
    on([&] {
        timer = newRecordingTimer(fires);
        timer->setInterval(20);
    });

    // From a thread with a loop of its own: nothing is registered there.
    int otherUntilNext = 0;
    ASSERT_TRUE(runOn(other, [&] {
        timer->start();
        otherUntilNext = untilNextCoreTimer();
    }));
    EXPECT_EQ(otherUntilNext, INT_MAX);
    ASSERT_TRUE(fires.waitForCount(2));
    for (const std::thread::id& thread : fires.threads())
        EXPECT_EQ(thread, loop_.threadId());

    // From a thread without a loop.
    std::thread([&] { timer->stop(); }).join();
    ASSERT_TRUE(tqtest::drain(loop_));
    on([&] {
        EXPECT_FALSE(timer->isActive());
        EXPECT_EQ(timer->timerId(), -1);
        EXPECT_EQ(untilNextCoreTimer(), INT_MAX);
    });
    const std::size_t afterStop = fires.count();
    ASSERT_TRUE(tqtest::drain(loop_));
    EXPECT_EQ(fires.count(), afterStop);

    // A start posted for a timer destroyed before it runs does nothing.
    on([&] {
        std::thread([&] { timer->start(5); }).join(); // posted behind this task
        delete timer;
    });
    ASSERT_TRUE(tqtest::drain(loop_));
    on([] { EXPECT_EQ(untilNextCoreTimer(), INT_MAX); });
}

TEST_F(TqTimerTest, DestroyedOnAnotherThreadRemovesOnlyItsOwnCoreTimer) {
    Thread other(TqString("other"));
    ASSERT_TRUE(other.start());
    Fires ownFires;
    Fires otherFires;
    TqTimer* own = nullptr;
    TqTimer* bystander = nullptr;
    ASSERT_TRUE(runOn(other, [&] {
        bystander = newRecordingTimer(otherFires);
        bystander->start(10);
    }));
    on([&] {
        own = newRecordingTimer(ownFires);
        own->start(10);
    });
    // Both loops' tables hand out ids from 0: the two core timers share their id.
    ASSERT_EQ(own->timerId(), bystander->timerId());

    ASSERT_TRUE(runOn(other, [&] { delete own; }));
    ASSERT_TRUE(tqtest::drain(loop_));
    on([] { EXPECT_EQ(untilNextCoreTimer(), INT_MAX); });
    const std::size_t seen = otherFires.count();
    EXPECT_TRUE(otherFires.waitForCount(seen + 2));

    // The same from a thread without a loop.
    on([&] {
        own = newRecordingTimer(ownFires);
        own->start(10);
    });
    std::thread([&] { delete own; }).join();
    ASSERT_TRUE(tqtest::drain(loop_));
    on([] { EXPECT_EQ(untilNextCoreTimer(), INT_MAX); });
    ASSERT_TRUE(runOn(other, [&] { delete bystander; }));
}

TEST_F(TqTimerTest, LongIntervalIsServedInSteps) {
    TqTimerTestAccess::ShortSteps steps(15'000);
    constexpr int kIntervalMs = 50;

    Fires periodic;
    TqTimer* timer = nullptr;
    Clock::time_point started;
    on([&] {
        timer = newRecordingTimer(periodic);
        started = Clock::now();
        timer->start(kIntervalMs);
    });
    ASSERT_TRUE(periodic.waitForCount(3));
    on([&] { delete timer; });
    const std::vector<Clock::time_point> times = periodic.times();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_GE(ms(times[i] - started), std::int64_t(i + 1) * kIntervalMs) << "fire " << i;

    Fires once;
    on([&] {
        timer = newRecordingTimer(once);
        timer->setSingleShot(true);
        started = Clock::now();
        timer->start(kIntervalMs);
    });
    ASSERT_TRUE(once.waitForCount(1));
    EXPECT_GE(ms(once.times()[0] - started), kIntervalMs);
    on([&] {
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(untilNextCoreTimer(), INT_MAX);
        delete timer;
    });

    // Stopped between two steps: nothing stays registered and nothing fires.
    Fires stopped;
    int firstStep = -1;
    on([&] {
        timer = newRecordingTimer(stopped);
        timer->start(10'000);
        firstStep = timer->timerId();
    });
    int currentStep = firstStep;
    ASSERT_TRUE(waitFor([&] {
        on([&] { currentStep = timer->timerId(); });
        return currentStep != firstStep;
    }));
    on([&] {
        timer->stop();
        EXPECT_EQ(untilNextCoreTimer(), INT_MAX);
        delete timer;
    });
    EXPECT_EQ(stopped.count(), 0u);
}

TEST(TqTimer, TimerOfAThreadWithoutLoopFiresOnTheFallbackThread) {
    std::atomic<bool> fired{false};
    TqString firedOn;
    TqTimer* timer = nullptr;
    std::thread([&] {
        timer = new TqTimer();
        TqObject::connect(timer, &TqTimer::timeout, [&] {
            firedOn = Thread::currentThread() ? Thread::currentThread()->name() : TqString();
            fired = true;
        });
        timer->setSingleShot(true);
        timer->start(5);
    }).join();
    ASSERT_TRUE(waitFor([&] { return fired.load(); }));
    EXPECT_EQ(firedOn, TqString("TqFallbackCoreThread"));
    Thread* fallback = Thread::sharedFallbackThread();
    ASSERT_NE(fallback, nullptr);
    ASSERT_TRUE(runOn(*fallback, [&] { delete timer; }));
}

namespace {

struct Base {
    virtual ~Base() = default;
    virtual void hit() { calls.push_back("base"); }
    std::vector<std::string> calls;
};

struct Derived : Base {
    void hit() override { calls.push_back("derived"); }
};

} // namespace

TEST_F(TqTimerTest, SingleShotRunsOnceOnALaterTurnOfTheCallingLoop) {
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    bool ranInsideTheCall = true;
    on([&] {
        TqTimer::singleShot(0, [&] {
            ranOn = std::this_thread::get_id();
            ++runs;
        });
        ranInsideTheCall = runs.load() != 0;
    });
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_FALSE(ranInsideTheCall);
    EXPECT_EQ(ranOn, loop_.threadId());

    // A member function, the override of the receiver's dynamic type.
    Derived receiver;
    std::atomic<bool> done{false};
    on([&] {
        TqTimer::singleShot<Base>(10, &receiver, &Base::hit);
        TqTimer::singleShot(20, [&] { done = true; });
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_EQ(receiver.calls, std::vector<std::string>{"derived"});

    // A callable that throws: logged by the loop, which goes on.
    TqLogCapture log;
    std::atomic<bool> after{false};
    on([&] {
        TqTimer::singleShot(0, [] { throw std::runtime_error("boom"); });
        TqTimer::singleShot(5, [&] { after = true; });
    });
    ASSERT_TRUE(waitFor([&] { return after.load(); }));
    EXPECT_EQ(log.count("boom"), 1u);
    EXPECT_EQ(runs.load(), 1);
}

TEST(TqTimer, SingleShotFromAThreadWithoutLoopRunsOnTheFallbackThread) {
    std::atomic<bool> done{false};
    TqString ranOn;
    std::thread([&] {
        TqTimer::singleShot(0, [&] {
            ranOn = Thread::currentThread() ? Thread::currentThread()->name() : TqString();
            done = true;
        });
    }).join();
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_EQ(ranOn, TqString("TqFallbackCoreThread"));
    EXPECT_TRUE(tqtest::settleFallbackThread()); // the timer's deletion
}

// Allowed by the timer's contract: deleting it on another thread while its callback is running. The
// slot connected by name runs first; the emission then goes on to the by-key list, and the timer
// must still be whole for that.
TEST_F(TqTimerTest, DeletedOnAnotherThreadWhileItsCallbackRuns) {
    constexpr int kCycles = 60;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::atomic<bool> inSlot{false};
        std::atomic<bool> deleting{false};
        std::atomic<int> byKey{0};
        TqTimer* timer = nullptr;
        on([&] {
            timer = new TqTimer();
            TqObject::connect<TqTimer>(timer, TqString("timeout"), [&] {
                inSlot.store(true);
                waitFor([&] { return deleting.load(); });
            });
            TqObject::connect(timer, &TqTimer::timeout, [&] { byKey.fetch_add(1); });
            timer->start(0);
        });
        ASSERT_TRUE(waitFor([&] { return inSlot.load(); }));
        std::thread deleter([&] {
            deleting.store(true);
            delete timer;
        });
        deleter.join();
        ASSERT_TRUE(tqtest::drain(loop_));
        EXPECT_GE(byKey.load(), 1);
    }
}

// Calls posted to a timer's busy loop from elsewhere are not dropped at its admission limit.
TEST_F(TqTimerTest, CallsFromOtherThreadsBeyondTheLoopsAdmissionLimitAllTakeEffect) {
    constexpr int kTimers = 600;
    struct Case {
        const char* name;
        std::function<Thread&(Thread& loop)> loopOf;
        std::function<void(std::atomic<int>& fired, std::vector<TqTimer*>& timers)> act;
    };
    const Case cases[] = {
        {"start from another thread", [](Thread& loop) -> Thread& { return loop; },
         [](std::atomic<int>& fired, std::vector<TqTimer*>& timers) {
             for (TqTimer* timer : timers) {
                 TqObject::connect(timer, &TqTimer::timeout, [&fired, timer] {
                     fired.fetch_add(1);
                     timer->stop();
                 });
                 timer->start(0);
             }
         }},
        {"single shot from a thread without loop", [](Thread&) -> Thread& { return *Thread::sharedFallbackThread(); },
         [](std::atomic<int>& fired, std::vector<TqTimer*>&) {
             std::thread([&fired] {
                 for (int i = 0; i < kTimers; ++i)
                     TqTimer::singleShot(0, [&fired] { fired.fetch_add(1); });
             }).join();
         }},
    };
    for (const Case& c : cases) {
        Thread& loop = c.loopOf(loop_);
        std::atomic<int> fired{0};
        std::vector<TqTimer*> timers;
        if (&loop == &loop_)
            on([&] {
                for (int i = 0; i < kTimers; ++i)
                    timers.push_back(new TqTimer());
            });
        {
            tqtest::LoopGate busy(loop);
            c.act(fired, timers);
        }
        // Generous: a sanitizer build on a loaded machine takes tens of seconds for this.
        EXPECT_TRUE(waitFor([&] { return fired.load() == kTimers; }, std::chrono::seconds(150)))
            << c.name << ": " << fired.load();
        on([&] {
            for (TqTimer* timer : timers)
                delete timer;
        });
    }
    EXPECT_TRUE(tqtest::settleFallbackThread(std::chrono::seconds(60)));
}

// The overload as it was met: three threads start and stop a hundred timers of one loop as fast as
// they can. Their calls are kept work that fills the loop's fiber pool, so every due timer is
// refused on every turn. The refusals run to thousands while their warning stays at the first
// line and then about one a second, each later line with the number refused since the one before.
TEST_F(TqTimerTest, OverloadOfStartsAndStopsFromOtherThreadsLogsAboutOneLineASecond) {
    constexpr int kTimers = 100;
    constexpr int kDrivers = 3;
    const std::string warning = "TqFiberPool saturated; rejecting posted event on lane=2";
    TqLogCapture log;
    std::vector<TqTimer*> timers;
    TqCoreApplication* app = nullptr;
    on([&] {
        app = TqCoreApplication::instance();
        for (int i = 0; i < kTimers; ++i) {
            timers.push_back(new TqTimer());
            timers.back()->setInterval(0); // due on every turn
        }
    });
    const std::uint64_t refusedBefore = app->fiberPool().stats().droppedCount;

    std::atomic<bool> stop{false};
    std::vector<std::thread> drivers;
    // Before the overload begins, so the seconds it may write lines in are all counted, however
    // late this thread sees the first line.
    const Clock::time_point loadStarted = Clock::now();
    for (int d = 0; d < kDrivers; ++d) {
        drivers.emplace_back([&, d] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = d; i < kTimers; i += kDrivers) {
                    timers[i]->start();
                    timers[i]->stop();
                }
            }
        });
    }
    // Until a second line shows the rate limit at work, then a little longer.
    const bool firstLine = waitFor([&] { return log.count(warning) >= 1; }, std::chrono::seconds(60));
    const Clock::time_point firstSeen = Clock::now();
    const bool secondLine =
        firstLine && waitFor([&] { return log.count(warning) >= 2; }, std::chrono::seconds(30)) &&
        waitFor([&] { return Clock::now() - firstSeen >= std::chrono::milliseconds(2500); },
                std::chrono::seconds(30));
    stop = true;
    for (std::thread& driver : drivers)
        driver.join();
    // The calls still queued run first; then the loop takes ordinary work again.
    EXPECT_TRUE(waitFor([&] { return app->fiberPool().load() < 400; }, std::chrono::seconds(120)));
    on([&] {
        for (TqTimer* timer : timers)
            delete timer;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();
    const std::uint64_t refused = app->fiberPool().stats().droppedCount - refusedBefore;
    ASSERT_TRUE(firstLine) << "the loop was never overloaded";
    ASSERT_TRUE(secondLine) << "no second line during the overload";

    std::vector<std::string> lines;
    for (const std::string& line : log.lines())
        if (line.find(warning) != std::string::npos)
            lines.push_back(line);
    // The first line, then at most one for every second that passed since the overload began.
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(seconds)) << "over " << seconds << " s";
    EXPECT_GE(refused, 10 * lines.size()) << "the overload refused too little to show the limit";
    EXPECT_EQ(lines[0].find("refused since"), std::string::npos) << lines[0];
    std::uint64_t reported = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t open = lines[i].find(" (");
        ASSERT_NE(open, std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" refused since the last warning)", open), std::string::npos) << lines[i];
        reported += std::stoull(lines[i].substr(open + 2));
    }
    // The counts themselves are checked exactly where the refusals are made one by one.
    EXPECT_LE(reported, refused) << "the lines report refusals that never happened";
    EXPECT_GT(reported, lines.size()) << "the lines do not count the refusals held back";
}
