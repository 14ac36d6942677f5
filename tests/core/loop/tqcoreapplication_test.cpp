#include "core/loop/tqcoreapplication.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqobjecteventbridge.h"
#include "support/tqchildprocess.h"
#include "support/tqfiberstack.h"
#include "support/tqlogcapture.h"
#include "support/tqwaitfor.h"
#include "support/tqsanitizer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tqtest::waitFor;

// Shortens the periods after which a loop gives its idle fibers' stacks back.
struct TqCoreApplicationTestAccess {
    static void setStackRelease(TqCoreApplication& app, std::chrono::milliseconds quiet,
                                std::chrono::milliseconds interval) {
        app.stackQuietPeriodNs_ = std::chrono::nanoseconds(quiet).count();
        app.stackReleaseIntervalNs_ = std::chrono::nanoseconds(interval).count();
    }
};

namespace {

constexpr long long kSafetyUs = 20'000'000; // exec bound so a broken loop fails instead of hanging

std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Voluntary context switches of one thread of this process.
long voluntarySwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Minor page faults of one thread of this process so far; -1 when they cannot be read.
long minorFaults(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    long faults = -1;
    fields >> faults; // the tenth field: minflt
    return faults;
}

// A loop on a thread of its own whose stack release periods the test sets, and bursts of tasks that
// each go round all of its fibers: a chain (one task posts the next, so the loop does not wait in
// between) that records the stacks it ran on.
class StackReleaseLoop {
public:
    StackReleaseLoop(std::chrono::milliseconds quiet, std::chrono::milliseconds interval) {
        thread_ = std::thread([this, quiet, interval] {
            TqCoreApplication app;
            TqCoreApplicationTestAccess::setStackRelease(app, quiet, interval);
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            app_ = &app;
            app.exec(kSafetyUs * 3);
            app_ = nullptr;
        });
        tqtest::waitFor([&] { return app_.load() != nullptr; });
    }
    ~StackReleaseLoop() {
        if (TqCoreApplication* app = app_.load())
            app->quit();
        thread_.join();
    }

    // Runs `tasks` tasks in a chain (each posts the next) and waits for the last.
    bool burst(int tasks) {
        target_.fetch_add(tasks);
        return app_.load()->postEventOnLane(step_, TqFiberLane::Lane2) &&
               tqtest::waitFor([&] { return done_.load() >= target_.load(); });
    }
    // Runs `tasks` tasks that are all in flight at once (each waits until the last has started),
    // so each runs on a fiber of its own, and waits for them all and for their fibers to be free
    // again: a task counts itself done just before it returns, and a spread over every fiber that
    // came while one was still busy would be refused.
    bool spread(int tasks) {
        target_.fetch_add(tasks);
        spreadLeft_.store(tasks);
        for (int i = 0; i < tasks; ++i) {
            if (!app_.load()->postEventOnLane(spreadStep_, TqFiberLane::Lane2))
                return false;
        }
        return tqtest::waitFor([&] { return done_.load() >= target_.load() && app_.load()->fiberPool().load() == 0; });
    }
    TqCoreApplication& app() { return *app_.load(); }
    pid_t tid() const { return tid_.load(); }
    // Stacks the tasks ran on; read once the bursts that add to them are over.
    const std::vector<tqtest::FiberStack>& stacks() const { return stacks_; }
    int residentStacks() const {
        int count = 0;
        for (const tqtest::FiberStack& stack : stacks_)
            count += tqtest::residentPages(stack) > 0 ? 1 : 0;
        return count;
    }

private:
    void touchStack_() {
        const tqtest::FiberStack stack = tqtest::currentFiberStack();
        if (std::find(stacks_.begin(), stacks_.end(), stack) == stacks_.end())
            stacks_.push_back(stack);
        tqtest::stackSurvives(6000, [] {});
    }
    std::function<void()> step_ = [this] {
        touchStack_();
        if (done_.fetch_add(1) + 1 < target_.load())
            app_.load()->postEventOnLane(step_, TqFiberLane::Lane2);
    };
    std::function<void()> spreadStep_ = [this] {
        touchStack_();
        if (spreadLeft_.fetch_sub(1) > 1) {
            const int id = TqCoreApplication::generateYieldId();
            spreadParked_.push_back(id);
            app_.load()->yieldFiber(id);
        } else {
            for (int id : spreadParked_)
                TqCoreApplication::routeYieldWakeAcrossInstances_(id, TqFiberLane::Lane2);
            spreadParked_.clear();
        }
        done_.fetch_add(1);
    };
    std::vector<tqtest::FiberStack> stacks_; // loop thread while a burst runs
    std::vector<int> spreadParked_;          // loop thread
    std::atomic<int> spreadLeft_{0};
    std::atomic<int> target_{0};
    std::atomic<int> done_{0};
    std::atomic<TqCoreApplication*> app_{nullptr};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// Events for objects, without the object layer: stand-in objects and events behind the bridge.
struct FakeObject {
    bool live = true;
};
struct FakeEvent {
    std::string name;
};
TqObject* asObject(FakeObject* o) {
    return reinterpret_cast<TqObject*>(o);
}
TqEvent* newEvent(const std::string& name) {
    return reinterpret_cast<TqEvent*>(new FakeEvent{name});
}

class RecordingBridge : public TqObjectEventBridge {
public:
    bool isLive(TqObject* object) override { return reinterpret_cast<FakeObject*>(object)->live; }
    bool routeToOwner(TqObject*, TqEvent*, int) override { return false; }
    bool notify(TqCoreApplication&, TqObject*, TqEvent* event) override {
        record(reinterpret_cast<FakeEvent*>(event)->name);
        return true;
    }
    void destroyEvent(TqEvent* event) override {
        ++destroyed;
        delete reinterpret_cast<FakeEvent*>(event);
    }
    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        trace.push_back(what);
        if (onRecord)
            onRecord(trace);
    }
    std::mutex mutex;
    std::vector<std::string> trace;
    std::function<void(const std::vector<std::string>&)> onRecord;
    std::atomic<int> destroyed{0};
};

class TqCoreApplicationEvents : public ::testing::Test {
protected:
    void SetUp() override { TqCoreApplication::setObjectEventBridge(&bridge); }
    void TearDown() override { TqCoreApplication::setObjectEventBridge(nullptr); }
    RecordingBridge bridge;
};

} // namespace

TEST(TqCoreApplication, InstanceIsPerThreadAndCreatedOnlyOnRequest) {
    std::thread([] {
        EXPECT_EQ(TqCoreApplication::instance(), nullptr);
        TqCoreApplication* created = TqCoreApplication::instance(true);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(TqCoreApplication::instance(true), created);
        EXPECT_EQ(TqCoreApplication::instance(), created);
        delete created;
        EXPECT_EQ(TqCoreApplication::instance(), nullptr);
    }).join();
}

TEST(TqCoreApplication, SecondApplicationReplacesFirstOnItsThread) {
    auto* first = new TqCoreApplication();
    auto* second = new TqCoreApplication();
    EXPECT_EQ(second->runtimeId(), first->runtimeId() + 1);
    EXPECT_EQ(TqCoreApplication::instance(), second);
    delete first;
    EXPECT_EQ(TqCoreApplication::instance(), second);
    delete second;
    EXPECT_EQ(TqCoreApplication::instance(), nullptr);
}

// A quit that comes before exec is entered (as when it races the start of a loop thread): exec
// still runs what the loop had accepted, and what that work posts to its own loop, then returns.
TEST(TqCoreApplication, ExecOnAStoppedApplicationRunsTheWorkItHadAccepted) {
    TqCoreApplication app;
    std::vector<std::string> ran;
    ASSERT_TRUE(app.postEventOnLane([&] { ran.push_back("lane2"); }, TqFiberLane::Lane2));
    ASSERT_TRUE(app.postEventOnLane(
        [&] {
            ran.push_back("lane0");
            app.postEventOnLane([&] { ran.push_back("follow-up"); }, TqFiberLane::Lane2);
        },
        TqFiberLane::Lane0));
    app.quit();
    bool refused = false;
    std::thread([&] { refused = !app.postEventOnLane([&] { ran.push_back("after quit"); }, TqFiberLane::Lane2); })
        .join();
    EXPECT_TRUE(refused) << "a post from another thread after the stop";
    EXPECT_EQ(app.exec(0), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"lane0", "lane2", "follow-up"}));
    EXPECT_FALSE(app.isRunning());
}

TEST_F(TqCoreApplicationEvents, TurnOrderIsLaneZeroThenUrgentEventsThenLanesThenEvents) {
    TqCoreApplication app;
    FakeObject receiver;
    app.postEventOnLane([&] { bridge.record("lane2"); }, TqFiberLane::Lane2);
    app.postEventOnLane([&] { bridge.record("lane3"); }, TqFiberLane::Lane3);
    app.postEvent(asObject(&receiver), newEvent("event1"), 0);
    app.postEvent(asObject(&receiver), newEvent("event2"), 0);
    app.postEvent(asObject(&receiver), newEvent("event3"), 0);
    app.postEvent(asObject(&receiver), newEvent("urgent"), 1);
    app.postEventOnLane([&] { bridge.record("lane0"); }, TqFiberLane::Lane0);
    bridge.onRecord = [&](const std::vector<std::string>& trace) {
        if (trace.size() == 7)
            app.quit();
    };
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    EXPECT_EQ(bridge.trace,
              (std::vector<std::string>{"lane0", "urgent", "lane2", "lane3", "event1", "event2", "event3"}));
    EXPECT_EQ(bridge.destroyed.load(), 4);
}

TEST_F(TqCoreApplicationEvents, EventsOfDeadOrMissingReceiversAreDeletedUndelivered) {
    FakeObject dead;
    FakeObject alive;
    {
        TqCoreApplication app;
        app.postEvent(nullptr, newEvent("no receiver"), 0);
        EXPECT_EQ(bridge.destroyed.load(), 1) << "deleted at once";
        app.postEvent(asObject(&dead), newEvent("dead"), 0);
        dead.live = false;
        app.postEvent(asObject(&alive), newEvent("pending"), 0);
        EXPECT_EQ(app.processEvent(false), 0);
        EXPECT_TRUE(bridge.trace.empty()) << "a dead receiver is not notified";
        EXPECT_EQ(bridge.destroyed.load(), 2);
    }
    EXPECT_TRUE(bridge.trace.empty());
    EXPECT_EQ(bridge.destroyed.load(), 3) << "an event still queued goes with the application";
}

TEST(TqCoreApplication, PostFromAnotherThreadWakesIdleLoop) {
    TqCoreApplication app;
    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // let the loop go idle first
        EXPECT_TRUE(app.postEventOnLane(
            [&] {
                ranOn = std::this_thread::get_id();
                ran = true;
                app.quit();
            },
            TqFiberLane::Lane2));
    });
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    poster.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Lanes 2 and above are refused from 500 queued items, lanes 0 and 1 from 516; the warning names
// the lane of the first refusal. Each case on a loop of its own, whose warning is not held back.
TEST(TqCoreApplication, SaturatedPoolRefusesPostsAndSaysSo) {
    struct Case {
        TqFiberLane refused;
        bool fillTheReserve; // 15 more on lane 1 and one on lane 0 first, all accepted
        const char* line;
    };
    const Case cases[] = {
        {TqFiberLane::Lane2, false, "TqFiberPool saturated; rejecting posted event on lane=2"},
        {TqFiberLane(7), false, "TqFiberPool saturated; rejecting posted event on lane=7"},
        {TqFiberLane::Lane1, true, "TqFiberPool saturated; rejecting posted event on lane=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TqLogCapture log;
        TqCoreApplication app;
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(app.postEventOnLane([] {}, TqFiberLane::Lane2)) << i;
        if (c.fillTheReserve) {
            for (int i = 0; i < 15; ++i)
                ASSERT_TRUE(app.postEventOnLane([] {}, TqFiberLane::Lane1)) << i;
            EXPECT_TRUE(app.postEventOnLane([] {}, TqFiberLane::Lane0)) << "load 515 is still below 516";
        }
        EXPECT_FALSE(app.postEventOnLane([] {}, c.refused));
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

// Refusals of one loop within a second after the first are counted, not written: the next line,
// a second later at the earliest, says how many there were.
TEST(TqCoreApplication, RepeatedRefusalsAreWrittenAtMostOnceASecondWithTheirCount) {
    TqLogCapture log;
    TqCoreApplication app;
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(app.postEventOnLane([] {}, TqFiberLane::Lane2)) << i;
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(app.postEventOnLane([] {}, TqFiberLane::Lane2));
    const bool withinTheSecond = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(900);
    if (withinTheSecond) {
        EXPECT_EQ(log.lines().size(), 1u);
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(tqtest::waitFor(
        [&] {
            EXPECT_FALSE(app.postEventOnLane([] {}, TqFiberLane(3)));
            lines = log.lines();
            return lines.size() >= 2;
        },
        std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(1));
    EXPECT_NE(lines[0].find("TqFiberPool saturated; rejecting posted event on lane=2"), std::string::npos);
    EXPECT_EQ(lines[0].find("refused since"), std::string::npos) << lines[0];
    const std::size_t at = lines[1].find("TqFiberPool saturated; rejecting posted event on lane=3 (");
    ASSERT_NE(at, std::string::npos) << lines[1];
    const std::uint64_t count = std::stoull(lines[1].substr(lines[1].find(" (", at) + 2));
    EXPECT_GE(count, 1001u) << lines[1];
    EXPECT_EQ(app.fiberPool().stats().droppedCount, count + 1);
    EXPECT_NE(lines[1].find(" refused since the last warning)"), std::string::npos) << lines[1];
}

TEST(TqCoreApplication, ThrowingTaskIsLoggedAndTheLoopGoesOn) {
    TqLogCapture log;
    TqCoreApplication app;
    app.postEventOnLane([] { throw std::runtime_error("task failed"); }, TqFiberLane::Lane2);
    app.postEventOnLane([&] { app.quit(); }, TqFiberLane::Lane2);
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    EXPECT_EQ(log.count("Unhandled exception in fiber callback: task failed"), 1u);
}

// A periodic timer is due an interval after its callback last started, on the monotonic clock: no
// tick comes early, and the loop adds no delay of its own to the deadline. How late a woken thread
// runs is up to the machine (a sanitizer build on two busy cores runs ticks tens of milliseconds
// late, and may stop a callback for longer than an interval), so nothing here compares two readings
// of the clock taken apart: from within each callback the loop says how long until the timer is due
// next, which is at most one interval from the callback's start, and the next tick comes no earlier
// than that; every tick also comes no earlier than its whole number of intervals after the start.
TEST(TqCoreApplication, PeriodicTimerKeepsItsCadenceOnTheMonotonicClock) {
    TqCoreApplication app;
    constexpr int kIntervalUs = 20'000;
    constexpr int kTicks = 10;
    struct Tick {
        std::int64_t atNs = 0;
        int untilNextUs = 0;
        std::int64_t askedUntilNs = 0; // when the loop had answered
    };
    std::vector<Tick> ticks;
    int id = -1;
    const std::int64_t start = monotonicNs(); // before the timer exists: its first deadline is later
    id = app.addTimer(
        [&] {
            Tick tick;
            tick.atNs = monotonicNs();
            tick.untilNextUs = app.processTimers();
            tick.askedUntilNs = monotonicNs();
            ticks.push_back(tick);
            if (static_cast<int>(ticks.size()) == kTicks) {
                app.removeTimer(id);
                app.quit();
            }
        },
        kIntervalUs, false, TqFiberLane::Lane2);
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    ASSERT_EQ(static_cast<int>(ticks.size()), kTicks);
    for (int i = 0; i < kTicks; ++i) {
        const Tick& tick = ticks[i];
        EXPECT_GE(tick.atNs - start, (i + 1) * kIntervalUs * 1000LL) << "tick " << i << " came early";
        if (tick.untilNextUs > kIntervalUs) {
            // Only a callback held up past its own next deadline sees the timer posted already, and
            // then no other deadline waits.
            EXPECT_EQ(tick.untilNextUs, INT_MAX) << "tick " << i << ": the next deadline lies beyond one interval";
            EXPECT_GE(tick.askedUntilNs - start, (i + 2) * kIntervalUs * 1000LL)
                << "tick " << i << ": the next deadline lies beyond one interval";
            continue;
        }
        // Re-armed from this callback's start: due again at most an interval from now, not later.
        EXPECT_GE(tick.untilNextUs, 0) << "tick " << i;
        if (i + 1 < kTicks) {
            // The loop rounds the wait up to whole microseconds.
            EXPECT_GE(ticks[i + 1].atNs, tick.atNs + tick.untilNextUs * 1000LL - 999)
                << "tick " << i + 1 << " came before the deadline the loop gave";
        }
    }
}

TEST(TqCoreApplication, TimerAddedFromAnotherThreadShortensTheIdleWait) {
    TqCoreApplication app;
    std::atomic<bool> fired{false};
    std::thread adder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the loop waits without timer now
        app.addTimer(
            [&] {
                fired = true;
                app.quit();
            },
            10'000, true, TqFiberLane::Lane2);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    adder.join();
    EXPECT_TRUE(fired.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TqCoreApplication, DueTimerOnPoolFullOfParkedFibersDoesNotSpin) {
    TqLogCapture log;
    auto app = std::make_unique<TqCoreApplication>();
    for (int i = 0; i < 500; ++i)
        app->postEventOnLane([&app, i] { app->fiberPool().parkCurrentFiber(-1000 - i); }, TqFiberLane::Lane2);
    while (app->fiberPool().stats().parkedFibers < 500)
        app->processEvent(false);
    int calls = 0;
    app->addTimer([&] { ++calls; }, 0, false, TqFiberLane::Lane2);
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    EXPECT_EQ(app->exec(200'000), 0);
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    const long cpuUs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1'000'000L +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                       (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1'000'000L +
                       (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_EQ(calls, 0) << "no fiber was free";
    EXPECT_LT(cpuUs, 120'000) << "the loop spun while the pool was full";
    EXPECT_LE(log.count("TqFiberPool saturated; rejecting posted event on lane=2"), 400u);
    EXPECT_GE(log.count("TqFiberPool saturated; rejecting posted event on lane=2"), 1u);
    app.reset(); // the parked fibers are continued and unwind
}

TEST(TqCoreApplication, ExecDurationBoundsAnIdleWait) {
    TqCoreApplication app;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.exec(50'000), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(49));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(TqCoreApplication, HourLongDurationDoesNotEndTheLoopAtOnce) {
    TqCoreApplication app;
    bool fired = false;
    app.addTimer(
        [&] {
            fired = true;
            app.quit();
        },
        20'000, true, TqFiberLane::Lane2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.exec(3'600'000'000LL), 0);
    EXPECT_TRUE(fired);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST(TqCoreApplication, IdleLoopDoesNotWake) {
    std::atomic<TqCoreApplication*> loop{nullptr};
    std::atomic<pid_t> tid{0};
    std::thread runner([&] {
        TqCoreApplication app;
        app.addTimer([] {}, 60'000'000, false, TqFiberLane::Lane2); // far away: the wait is bounded
        app.postEventOnLane([&] { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }, TqFiberLane::Lane2);
        loop = &app;
        app.exec(0);
        loop = nullptr;
    });
    ASSERT_TRUE(waitFor([&] { return tid.load() != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // settle into the idle wait
    const long before = voluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const long after = voluntarySwitches(tid);
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 2) << "the idle loop thread woke up";
    // It still wakes for work.
    std::atomic<bool> ran{false};
    loop.load()->postEventOnLane(
        [&] {
            ran = true;
            TqCoreApplication::instance()->quit();
        },
        TqFiberLane::Lane2);
    runner.join();
    EXPECT_TRUE(ran.load());
}

// A timer restarted again and again by work from another thread keeps the idle wait's timer armed
// at an earlier deadline: the loop wakes early, arms it anew and fires the timer no sooner than its
// interval after the restart.
TEST(TqCoreApplication, RestartedTimerNeverFiresBeforeItsInterval) {
    TqCoreApplication app;
    constexpr int kIntervalUs = 30'000;
    std::mutex mutex;
    std::vector<std::int64_t> lateness; // fire time minus due time, per firing
    std::atomic<int> current{-1};
    std::atomic<bool> stopped{false};
    const auto restart = [&] {
        const std::int64_t dueNs = monotonicNs() + kIntervalUs * 1000LL;
        const int old = current.exchange(-1);
        if (old >= 0)
            app.removeTimer(old);
        current = app.addTimer(
            [&, dueNs] {
                std::lock_guard<std::mutex> lock(mutex);
                lateness.push_back(monotonicNs() - dueNs);
                if (stopped.load())
                    app.quit();
            },
            kIntervalUs, true, TqFiberLane::Lane2);
    };
    std::thread driver([&] {
        for (int i = 0; i < 10; ++i) {
            app.postEventOnLane(restart, TqFiberLane::Lane2);
            std::this_thread::sleep_for(std::chrono::milliseconds(8)); // paces the restarts
        }
        stopped = true;
        app.postEventOnLane(restart, TqFiberLane::Lane2);
    });
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    driver.join();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(lateness.empty());
    for (std::size_t i = 0; i < lateness.size(); ++i)
        EXPECT_GE(lateness[i], -1'000'000) << "firing " << i << " came early";
}

// A loop that is never quiet for long but whose work keeps using all its fibers between two
// periodic releases keeps every stack: once each has run, its tasks take no more page faults.
//
// How long the machine lets the test go between two bursts is up to the machine, and a pause of a
// whole release interval would rightly cost the stacks. So a burst is judged only when it ended
// (and its stacks were counted) within an interval of the previous burst's start: every burst
// runs on every fiber, and a release takes back only stacks unused since the release before it, at
// least an interval earlier, so none of the previous burst's stacks can have gone by then.
TEST(TqCoreApplication, SteadilyBusyLoopKeepsItsStacks) {
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(400);
    StackReleaseLoop loop(std::chrono::seconds(60), kInterval);
    Clock::time_point previousStart = Clock::now();
    ASSERT_TRUE(loop.spread(TqFiberPool::kDefaultCapacity));
    ASSERT_EQ(static_cast<int>(loop.stacks().size()), TqFiberPool::kDefaultCapacity);
    const auto start = Clock::now();
    int bursts = 0;
    int judged = 0;
    long mostFaults = 0;
    int fewestResident = TqFiberPool::kDefaultCapacity;
    // Several release periods of back-to-back bursts; the loop waits briefly between them, which is
    // when it releases. A machine too busy to give any burst in time is waited out.
    const auto giveUp = start + tqtest::kPatience;
    while ((Clock::now() - start < std::chrono::milliseconds(2000) || judged < 3) && Clock::now() < giveUp) {
        const Clock::time_point burstStart = Clock::now();
        const long before = minorFaults(loop.tid());
        ASSERT_GE(before, 0);
        ASSERT_TRUE(loop.spread(TqFiberPool::kDefaultCapacity));
        const long faults = minorFaults(loop.tid()) - before;
        const int resident = loop.residentStacks();
        if (Clock::now() - previousStart < kInterval) {
            mostFaults = std::max(mostFaults, faults);
            fewestResident = std::min(fewestResident, resident);
            ++judged;
        }
        previousStart = burstStart;
        ++bursts;
    }
    ASSERT_GE(judged, 3) << bursts << " bursts";
    EXPECT_EQ(fewestResident, TqFiberPool::kDefaultCapacity);
    // A burst after a release of their stacks would take at least one fault per stack (500); the
    // bookkeeping of the parks alone takes a few (more under the address sanitizer's allocator).
    EXPECT_LT(mostFaults, TqFiberPool::kDefaultCapacity / 2) << bursts << " bursts";
}

// A loop that stays busy with a trickle still gives back the stacks an earlier burst used,
// although it is never quiet long enough for the release after a quiet period; the trickle's own
// stack stays.
TEST(TqCoreApplication, LightlyBusyLoopStillGivesBackItsStacks) {
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    StackReleaseLoop loop(std::chrono::seconds(60), std::chrono::milliseconds(100));
    ASSERT_TRUE(loop.spread(TqFiberPool::kDefaultCapacity));
    ASSERT_EQ(static_cast<int>(loop.stacks().size()), TqFiberPool::kDefaultCapacity);
    std::atomic<int> ticks{0};
    loop.app().addTimer([&] { ++ticks; }, 10'000, false, TqFiberLane::Lane2);
    int resident = -1;
    EXPECT_TRUE(tqtest::waitFor(
        [&] {
            resident = loop.residentStacks();
            return resident <= 2;
        },
        std::chrono::seconds(20)))
        << resident << " stacks still resident";
    EXPECT_GT(ticks.load(), 0);
}

TEST(TqCoreApplication, PostsDuringDestructionAreRefused) {
    auto* app = new TqCoreApplication();
    std::atomic<int> parkOutcome{-1};
    std::atomic<int> postOutcome{-1};
    app->postEventOnLane(
        [&] {
            const auto result = app->fiberPool().parkCurrentFiber(-12345);
            parkOutcome = static_cast<int>(result);
            // The pool is shutting down: nothing may be queued on it, nor warm it up again.
            postOutcome = app->postEventOnLane([] {}, TqFiberLane::Lane0) ? 1 : 0;
        },
        TqFiberLane::Lane2);
    app->processEvent(false);
    ASSERT_EQ(app->fiberPool().stats().parkedFibers, 1);
    delete app;
    EXPECT_EQ(parkOutcome.load(), static_cast<int>(TqFiberPool::ParkResult::Quit));
    EXPECT_EQ(postOutcome.load(), 0);
}

TEST(TqCoreApplication, WatchdogReportsLongDispatchWithoutInterruptingIt) {
    TqLogCapture log;
    TqCoreApplication app;
    app.activeWatchDog();
    app.activeWatchDog();
    std::vector<std::string> trace;
    auto spin = [](std::chrono::milliseconds length) {
        const auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    // The long dispatch lasts until the watchdog has reported it, however late the watchdog gets
    // the processor, and then a few of its periods more: one dispatch is reported once. On a loaded
    // machine the short dispatch may be preempted past the limit too (after it read the count), so
    // the count is taken again once any report due has landed, and must not move after that.
    std::uint64_t before = 0;
    std::uint64_t settled = 0;
    std::uint64_t after = 0;
    bool reported = false;
    app.postEventOnLane(
        [&] {
            trace.push_back("long-start");
            reported = waitFor([&] { return app.watchdogOverrunCount() > before; }, std::chrono::seconds(30));
            spin(std::chrono::milliseconds(30));
            settled = app.watchdogOverrunCount();
            spin(std::chrono::milliseconds(30));
            after = app.watchdogOverrunCount();
            trace.push_back("long-end");
        },
        TqFiberLane::Lane2);
    app.postEventOnLane(
        [&] {
            trace.push_back("short");
            // Read here, before the long dispatch starts: the watchdog may see it before its task
            // runs its first line.
            before = app.watchdogOverrunCount();
        },
        TqFiberLane::Lane0);
    app.postEventOnLane([&] { app.quit(); }, TqFiberLane::Lane2);
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    EXPECT_EQ(trace, (std::vector<std::string>{"short", "long-start", "long-end"}));
    EXPECT_TRUE(reported);
    EXPECT_GE(settled - before, 1u);
    EXPECT_LE(settled - before, 2u);
    EXPECT_EQ(after, settled);
    EXPECT_GE(log.count("Fiber dispatch has been running for"), 1u);
}

// ---- Process stop signals, in a child process running loops.

TQ_CHILD_ENTRY(loopUntilStopSignal) {
    TqCoreApplication app;
    tq::atomic::Thread worker(TqString("worker"));
    if (!worker.start())
        return 3;
    app.postEventOnLane(
        [] {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        TqFiberLane::Lane2);
    const int code = app.exec(0);
    worker.join(); // its loop was stopped by the same signal
    std::printf("exec=%d worker-running=%d\n", code, worker.isRunning() ? 1 : 0);
    TqCoreApplication late;
    std::printf("late-exec=%d\n", late.exec(0)); // built after the stop: stops at its first turn
    return 0;
}

TEST(TqCoreApplication, StopSignalEndsEveryLoopCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        std::vector<std::string> args{"/proc/self/exe"};
        auto env = tqtest::detail::mergedEnvironment({{tqtest::kChildEntryVariable, "loopUntilStopSignal"}});
        std::vector<char*> argp = tqtest::detail::pointers(args);
        std::vector<char*> envp = tqtest::detail::pointers(env);
        int outPipe[2];
        int errPipe[2];
        ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        std::string ready;
        char c;
        while (ready.find("ready\n") == std::string::npos && ::read(outPipe[0], &c, 1) == 1)
            ready += c;
        ASSERT_EQ(ready, "ready\n");
        // Through a descriptor of the child, so that a signal sent again cannot reach a reused pid.
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidFd, 0);
        ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0), 0);
        if (signal == SIGINT)
            ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0); // a second one only writes the eventfd again
        std::atomic<bool> ended{false};
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer holds a signal back until the context it landed in calls into the
        // library again; one that lands while a fiber runs waits for that fiber. The process's own
        // handling is not what is under test there, so the signal is repeated until the child ends.
        std::thread repeater([&] {
            while (!tqtest::waitFor([&] { return ended.load(); }, std::chrono::milliseconds(500)))
                ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
        });
#endif
        tqtest::ChildResult result;
        result.started = true;
        tqtest::detail::collect(pid, outPipe[0], errPipe[0], std::chrono::seconds(30), result);
        ended = true;
#if defined(__SANITIZE_THREAD__)
        repeater.join();
#endif
        ::close(pidFd);
        EXPECT_TRUE(result.succeeded()) << "signal " << signal << " code " << result.exitCode << " sig "
                                        << result.termSignal << "\n"
                                        << result.err;
        EXPECT_EQ(result.out, "exec=0 worker-running=0\nlate-exec=0\n") << "signal " << signal;
    }
}

// ---- The argument table, through a real exec of this binary with a command line.

TQ_CHILD_ENTRY(printArgumentTable) {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string word;
    for (char ch : cmdline) {
        if (ch == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    TqCoreApplication app(static_cast<int>(words.size()), argv.data());
    for (const auto& [key, value] : app.arguments())
        std::printf("[%s]=[%s]\n", key.c_str(), value.c_str());
    std::printf("absent:[%s]\n", app.getArgument("absent", "fallback").c_str());
    return 0;
}

TEST(TqCoreApplication, ArgumentTableFromARealCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string table;
    };
    const Case cases[] = {
        {{"--name=agent"}, "[name]=[agent]\n"},
        {{"--a=b=c"}, "[a]=[b=c]\n"},
        {{"--empty="}, "[empty]=[]\n"},
        {{"--port", "8080"}, "[port]=[8080]\n"},
        {{"--verbose", "--port", "8080"}, "[port]=[8080]\n[verbose]=[]\n"},
        {{"-x", "5"}, "[x]=[5]\n"},
        {{"-k=v"}, "[k=v]=[]\n"},
        {{"--title", "Hello", "World"}, "[title]=[Hello World]\n"},
        {{"--title=Hello", "big", "World"}, "[title]=[Hello big World]\n"},
        {{"--empty=", "more"}, "[empty]=[ more]\n"},
        {{"--a", "1", "--a", "2"}, "[a]=[2]\n"},
        {{"run", "--x", "1"}, "[x]=[1]\n"},
        {{"--", "value", "word"}, "[]=[value]\n"},
        {{"--key", ""}, "[key]=[]\n"},
        {{"--key", "", "next"}, "[key]=[ next]\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{"/proc/self/exe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = tqtest::runCommand(argv, {{tqtest::kChildEntryVariable, "printArgumentTable"}});
        std::string shown;
        for (const auto& a : c.args)
            shown += "'" + a + "' ";
        ASSERT_TRUE(result.succeeded()) << shown << result.err;
        EXPECT_EQ(result.out, c.table + "absent:[fallback]\n") << shown;
    }
}

TEST(TqCoreApplication, PresentEmptyArgumentWinsOverDefault) {
    const char* argv[] = {"program", "--verbose", "--port", "8080"};
    TqCoreApplication app(4, const_cast<char**>(argv));
    EXPECT_TRUE(app.hasArgument("verbose"));
    EXPECT_EQ(app.getArgument("verbose", "default"), TqString(""));
    EXPECT_EQ(app.getArgument("port", "default"), TqString("8080"));
    EXPECT_EQ(app.getArgument("absent", "default"), TqString("default"));
    EXPECT_FALSE(app.hasArgument("absent"));
}

// quit() from another thread while the owner returns from exec and destroys the application: the
// stop must not reach a wake descriptor or condition variable that is already gone.
TEST(TqCoreApplication, QuitFromAnotherThreadWhileTheOwnerEndsAndDestroysIt) {
    // Keeps the loop busy, so that it sees the stop flag at once instead of waiting for the wake.
    struct Spin {
        TqCoreApplication* application;
        void operator()() const {
            if (application->isRunning())
                application->postEventOnLane(Spin{application}, TqFiberLane::Lane2);
        }
    };
    constexpr int kCycles = tqtest::raceRounds(40, 5);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::atomic<TqCoreApplication*> running{nullptr};
        std::thread owner([&] {
            auto* application = new TqCoreApplication();
            application->postEventOnLane(Spin{application}, TqFiberLane::Lane2);
            running.store(application);
            application->exec();
            delete application;
        });
        ASSERT_TRUE(waitFor([&] { return running.load() != nullptr; }));
        running.load()->quit();
        owner.join();
    }
}

// A loop whose tasks ran on all its fibers at once gives their stack pages back once it has been
// quiet for a while. Tasks that then come one at a time, the loop waiting in between, run on one
// stack: they fault in that one alone, not a released stack each.
TEST(TqCoreApplication, IdleLoopGivesBackItsStacksAndLaterTasksShareOne) {
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    StackReleaseLoop loop(std::chrono::milliseconds(300), std::chrono::seconds(60));
    ASSERT_TRUE(loop.spread(TqFiberPool::kDefaultCapacity));
    ASSERT_EQ(static_cast<int>(loop.stacks().size()), TqFiberPool::kDefaultCapacity);
    long resident = -1;
    ASSERT_TRUE(tqtest::waitFor([&] {
        resident = tqtest::residentPages(loop.stacks());
        return resident == 0;
    })) << resident << " stack pages still resident";

    constexpr int kTasks = 200;
    const long before = minorFaults(loop.tid());
    for (int i = 0; i < kTasks; ++i)
        ASSERT_TRUE(loop.burst(1));
    const long faults = minorFaults(loop.tid()) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(faults, kTasks / 4) << "tasks ran on released stacks";
    EXPECT_LE(loop.residentStacks(), 2);
    EXPECT_EQ(static_cast<int>(loop.stacks().size()), TqFiberPool::kDefaultCapacity);
}
