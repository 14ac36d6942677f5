/*
 * Tests the loop's profiler and telemetry hooks through TqCoreApplication: load figures in
 * iteration snapshots, the bounded event ring of a profiler session, span timing around parked
 * fibers, attaching and detaching sessions, thread binding, which session is current, and registry
 * observers. LoopThread runs an application on a thread of its own, and its run() posts work there
 * and blocks until the work has finished. RecordingTelemetry captures what the loop publishes.
 * collect() drains a session through takeEvents until a predicate holds. SpinningBridge, installed
 * by the TqRuntimeProfilerEvents fixture, stands in for the object layer so that object-event
 * deliveries can be timed. The first-descriptor check runs in a child process, so no earlier
 * application in the test process can shift its number.
 */
#include "core/loop/tqruntimeprofiler.h"

#include "core/loop/tqcoreapplication.h"
#include "core/loop/tqobjecteventbridge.h"
#include "support/tqchildprocess.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tqtest::waitFor;
using Session = TqRuntimeProfilerSession;
using Event = TqRuntimeProfilerSession::RecordedEvent;

namespace {

constexpr long long kSafetyUs = 30'000'000; // exec bound so a broken loop fails instead of hanging

// Busy-waits rather than sleeping, so the thread is at work for at least `length`. The tests use
// that length as a lower bound for span durations and busy time.
void spinFor(std::chrono::microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Monotonic nanoseconds, comparable only with other steadyNs values. The tests use it to time
// spins and parks on their own, apart from what the loop reports.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Results are compared with the threadKey fields the runtime reports, so the tests expect those
// keys to be derived from std::hash of the thread id in the same way.
std::uint64_t keyOf(std::thread::id id) {
    return std::hash<std::thread::id>()(id);
}

// A loop on a thread of its own: the application is built and run there, and destroyed there
// when the loop is stopped.
class LoopThread {
public:
    // Blocks until the loop thread has published app_, so app() can be used as soon as
    // construction returns. The application lives on that thread's stack, so the pointer is only
    // valid until exec returns.
    LoopThread() {
        thread_ = std::thread([this] {
            TqCoreApplication app;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Written under the mutex so the constructor's wait predicate reads it
                // consistently.
                app_ = &app;
            }
            ready_.notify_all();
            // The bound ends a loop that nobody quits, so a broken test fails instead of blocking
            // the join in stop().
            app.exec(kSafetyUs);
        });
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a notify that fires before this wait starts.
        ready_.wait(lock, [this] { return app_ != nullptr; });
    }
    ~LoopThread() { stop(); }
    // Safe to call twice, because joinable() is false after the first join. quit() is called from
    // the caller's thread, and the join then waits until exec has returned and the application is
    // destroyed; after that, app_ dangles.
    void stop() {
        if (!thread_.joinable())
            return;
        app_->quit();
        thread_.join();
    }
    TqCoreApplication& app() { return *app_; }
    // Only meaningful before stop(); once the thread is joined, get_id() returns a default id.
    std::thread::id id() const { return thread_.get_id(); }

    // Runs `work` on the loop and waits for it.
    template <typename Work> void run(Work work) {
        // The promise is held through a shared_ptr so the posted closure stays copyable even
        // though std::promise is move-only.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        // A failed ASSERT here only returns from run(), not from the calling test, and the test
        // goes on.
        ASSERT_TRUE(app_->postEventOnLane(
            [work = std::move(work), done] {
                work();
                done->set_value();
            },
            TqFiberLane::Lane2));
        // Work that does not finish within 10 s fails the assertion instead of blocking forever.
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    TqCoreApplication* app_ = nullptr;
    std::thread thread_;
};

// Records what the application pushes to a telemetry session. The loop may call in from its own
// thread while the test reads, so the snapshot and the update count are kept under a mutex and the
// other fields are atomic.
class RecordingTelemetry : public TqRuntimeTelemetrySession {
public:
    void onDetached() override { ++detached; }
    // Stores the key of the thread the session is bound on, so a test can check it against the
    // thread that ran exec.
    void bindToCurrentThread() override { boundThreadKey.store(keyOf(std::this_thread::get_id())); }
    void updateIterationSnapshot(const TqRuntimeIterationSnapshot& snapshot) override {
        std::lock_guard<std::mutex> lock(mutex);
        last = snapshot;
        ++updates;
    }
    TqRuntimeIterationSnapshot latest() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
    int updateCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }

    std::atomic<int> detached{0};
    std::atomic<std::uint64_t> boundThreadKey{0};

private:
    std::mutex mutex;
    TqRuntimeIterationSnapshot last;
    int updates = 0;
};

// Returns the first event matching both kind and lane, or null. The pointer points into `events`,
// so it is only valid while that vector is left unchanged.
const Event* findEvent(const std::vector<Event>& events, std::uint32_t kind, std::uint32_t lane) {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const Event& event) { return event.kind == kind && event.lane == lane; });
    return it == events.end() ? nullptr : &*it;
}

// Takes events from the session until `enough` holds for all taken so far.
std::vector<Event> collect(Session& session, const std::function<bool(const std::vector<Event>&)>& enough) {
    // Events accumulate across polls because takeEvents removes what it returns. The waitFor
    // result is ignored, so when the predicate never holds, whatever was taken is returned and the
    // callers' size checks fail.
    std::vector<Event> all;
    waitFor([&] {
        for (const Event& event : session.takeEvents())
            all.push_back(event);
        return enough(all);
    });
    return all;
}

} // namespace

// ---- Iteration snapshots

TEST(TqRuntimeProfiler, LoadPercentagesFollowTheBusyShareOfTheLoop) {
    // Both sessions are attached before exec, so the first turn of the loop already publishes to
    // them.
    auto telemetry = std::make_shared<RecordingTelemetry>();
    auto session = Session::create(64);
    auto app = std::make_unique<TqCoreApplication>();
    ASSERT_TRUE(app->attachTelemetrySession(telemetry));
    ASSERT_TRUE(app->attachProfilerSession(session));

    // First 0.3 s idle, then about 0.4 s nearly idle, then about 1.2 s in which a 10 ms timer spins
    // 6 ms each time: the last second is about 60 % busy, the whole run clearly less. The test times the spins
    // itself, so the loop's figures are checked against the busy time that really passed, also
    // when a loaded machine stretches it.
    struct Spin {
        std::int64_t startNs;
        std::int64_t endNs;
    };
    // Filled by the spin timer on this same thread, because exec runs on the test thread here.
    std::vector<Spin> spins;
    int idleTicks = 0;
    int idleTimer = -1;
    // The run opens with one long idle wait: waiting in poll is never busy, however loaded the
    // machine, so the total has a bound that does not depend on its speed.
    constexpr std::int64_t kPauseNs = 300'000'000;
    std::int64_t pauseEndNs = 0;
    // A chain of timers, each starting the next: a single-shot pause of kPauseNs / 1000 = 300000
    // us, then a periodic 20 ms idle timer, then a periodic 10 ms timer that spins 6 ms. The
    // `true` argument makes the first timer single-shot.
    app->addTimer([&] {
        pauseEndNs = steadyNs();
        idleTimer = app->addTimer(
        [&] {
            // Ticks 1 to 19 return at once. The 20th removes the idle timer and starts the spin
            // phase, so the idle phase lasts about 20 × 20 ms = 0.4 s.
            if (++idleTicks < 20)
                return;
            app->removeTimer(idleTimer);
            app->addTimer(
                [&] {
                    const std::int64_t startNs = steadyNs();
                    spinFor(std::chrono::milliseconds(6));
                    spins.push_back({startNs, steadyNs()});
                    // 120 spins at one per 10 ms is about 1.2 s; quitting on the 120th spin makes
                    // the last turn a spinning one.
                    if (spins.size() == 120)
                        app->quit();
                },
                10'000, false, TqFiberLane::Lane2);
        },
        20'000, false, TqFiberLane::Lane2);
    }, int(kPauseNs / 1000), true, TqFiberLane::Lane2);
    // These two readings bracket the whole exec, which is the denominator of the total load.
    const std::int64_t execStartNs = steadyNs();
    EXPECT_EQ(app->exec(kSafetyUs), 0);
    const std::int64_t execEndNs = steadyNs();
    ASSERT_EQ(spins.size(), 120u);

    std::int64_t spunNs = 0;
    std::int64_t spunLastSecondNs = 0;
    for (const Spin& spin : spins) {
        spunNs += spin.endNs - spin.startNs;
        // Adds only the part of each spin that lies within the last second before execEndNs. For
        // example, a spin from execEnd − 1.003 s to execEnd − 0.997 s adds 3 ms.
        spunLastSecondNs += std::max<std::int64_t>(0, spin.endNs - std::max(spin.startNs, execEndNs - 1'000'000'000));
    }
    // For example, 120 × 6 ms = 720 ms of spinning over a run of about 1.9 s gives roughly 38 %.
    const double expectedTotal = 100.0 * double(spunNs) / double(execEndNs - execStartNs);
    // About 100 spins of 6 ms fall in the last second, which gives roughly 60 %.
    const double expectedLastSecond = 100.0 * double(spunLastSecondNs) / 1e9;

    const TqRuntimeIterationSnapshot snapshot = telemetry->latest();
    // The opening pause and the 20 idle intervals are 21 waits, and each is expected to publish a
    // snapshot.
    EXPECT_GE(telemetry->updateCount(), 21) << "at least every idle wait of the idle phase publishes";
    // The telemetry session is bound on the thread that runs exec, which here is the test thread.
    EXPECT_EQ(telemetry->boundThreadKey.load(), keyOf(std::this_thread::get_id()));
    // The spins lie inside the loop's busy time. The loop also counts its own turns, whose cost
    // depends on the machine and its load (a turn preempted outside a spin, a build with a
    // sanitizer): the upper side is what no speed changes, that idle waits never count as busy.
    EXPECT_GE(snapshot.loadPercentLastSecond, expectedLastSecond - 3.0);
    EXPECT_LE(snapshot.loadPercentLastSecond, 100.0);
    EXPECT_GE(snapshot.loadPercentTotal, expectedTotal - 3.0);
    // A floor far below the roughly 60 % expected, so that a slow machine still passes.
    EXPECT_GT(snapshot.loadPercentLastSecond, 30.0);
    // The pause really lasted kPauseNs after exec began, which the upper bound on the next check
    // relies on.
    ASSERT_GE(pauseEndNs - execStartNs, kPauseNs);
    // Only 90 % of the pause is subtracted, as margin. For a 1.9 s run the bound is (1.9 − 0.27) /
    // 1.9, about 86 %.
    EXPECT_LE(snapshot.loadPercentTotal, 100.0 * double(execEndNs - execStartNs - kPauseNs * 9 / 10) /
                                             double(execEndNs - execStartNs))
        << "the opening idle wait counts in the total, not as busy";
    EXPECT_GE(snapshot.lastBusyUs, 6000) << "the last turn ran the last spin";
    EXPECT_GE(snapshot.lastIterationUs, snapshot.lastBusyUs);
    // Only the spin timer is left: the pause timer was single-shot and the idle timer removed
    // itself.
    EXPECT_EQ(snapshot.timerCount, 1u);
    EXPECT_EQ(snapshot.queuedEvents, 0u);
    EXPECT_EQ(snapshot.queuedHighPriorityEvents, 0u);
    // One pause callback, 20 idle ticks and 120 spins make 141 completed fibers.
    EXPECT_EQ(snapshot.fiberPool.completedCount, 141u);
    EXPECT_EQ(snapshot.fiberPool.warmFibers, TqFiberPool::kDefaultCapacity);
    // The profiler session keeps the same last snapshot that the telemetry session received.
    const TqRuntimeIterationSnapshot stored = session->lastIteration();
    EXPECT_DOUBLE_EQ(stored.loadPercentTotal, snapshot.loadPercentTotal);
    EXPECT_DOUBLE_EQ(stored.loadPercentLastSecond, snapshot.loadPercentLastSecond);
    EXPECT_EQ(stored.lastBusyUs, snapshot.lastBusyUs);

    // Destroying the application detaches both sessions, and each detaching is reported.
    app.reset();
    EXPECT_EQ(telemetry->detached.load(), 1) << "the destructor detaches the telemetry session";
    EXPECT_FALSE(session->isAttached());
}

// ---- The ring

TEST(TqRuntimeProfiler, RingOfFourHoldsThreeEventsAndCountsTheFourth) {
    // Per the test name, a capacity of 4 keeps only 3 events; the fourth span is counted as
    // dropped instead of stored.
    auto session = Session::create(4);
    // A second session attached to the same loop records the same spans in its own ring.
    auto mirror = Session::create(16);
    LoopThread loop;
    ASSERT_TRUE(loop.app().attachProfilerSession(session));
    ASSERT_TRUE(loop.app().attachProfilerSession(mirror));
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(loop.app().postEventOnLane(
            [&] {
                // The 300 us spin gives each span a known lower bound on valueUs.
                spinFor(std::chrono::microseconds(300));
                ++ran;
            },
            TqFiberLane::Lane2));
    }
    // Waiting on the dropped count, rather than on the run count, ensures the fourth span has
    // closed and been counted.
    ASSERT_TRUE(waitFor([&] { return session->droppedEvents() == 1; }));
    const std::vector<Event> kept = session->takeEvents();
    ASSERT_EQ(kept.size(), 3u);
    for (const Event& event : kept) {
        EXPECT_EQ(event.kind, Session::kPostedEventKind);
        EXPECT_STREQ(event.name, "posted_event");
        EXPECT_EQ(event.lane, 2u);
        EXPECT_EQ(event.threadKey, keyOf(loop.id()));
        EXPECT_GE(event.valueUs, 300);
    }
    const std::vector<Event> mirrored = collect(*mirror, [](const auto& all) { return all.size() >= 4; });
    EXPECT_EQ(mirrored.size(), 4u) << "the same spans on a second session, with room for all";
    EXPECT_EQ(mirror->droppedEvents(), 0u);

    // Reading freed the slots.
    ASSERT_TRUE(loop.app().postEventOnLane([&] { ++ran; }, TqFiberLane::Lane2));
    const std::vector<Event> later = collect(*session, [](const auto& all) { return !all.empty(); });
    EXPECT_EQ(later.size(), 1u);
    EXPECT_EQ(session->droppedEvents(), 1u);
    EXPECT_EQ(ran.load(), 5);
}

// ---- Spans

TEST(TqRuntimeProfiler, ParkedTimeIsNotCountedInASpan) {
    // The same id is passed to parkCurrentFiber and to wakeParked to pair the park with its wake.
    constexpr int kYieldId = -4242;
    auto session = Session::create(32);
    LoopThread loop;
    TqCoreApplication& app = loop.app();
    ASSERT_TRUE(app.attachProfilerSession(session));

    // While a task runs, another thread reads which scope the loop is in.
    std::atomic<bool> running{false};
    std::atomic<bool> seen{false};
    // The task does not return until the test has read the scope, so the scope is still open when
    // another thread samples it.
    ASSERT_TRUE(app.postEventOnLane(
        [&] {
            running = true;
            waitFor([&] { return seen.load(); });
        },
        TqFiberLane::Lane2));
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    const Session::ActiveScope busy = session->activeScope();
    seen = true;
    EXPECT_EQ(busy.kind, Session::kPostedEventKind);
    EXPECT_STREQ(busy.name, "posted_event");
    EXPECT_EQ(busy.lane, 2u);
    EXPECT_NE(busy.sequence, 0u);
    EXPECT_GT(busy.sinceNs, 0);
    // Drains the first span so the searches below only see events from the parking task.
    collect(*session, [](const auto& all) { return all.size() == 1; });

    // 2 ms of work with a park of at least 200 ms in the middle; the task measures how long it was
    // parked.
    std::atomic<std::int64_t> parkedNs{0};
    ASSERT_TRUE(app.postEventOnLane(
        [&] {
            spinFor(std::chrono::milliseconds(1));
            const std::int64_t parkedAt = steadyNs();
            // The loop moves on while this fiber is parked; the task measures the park itself with
            // steadyNs.
            app.fiberPool().parkCurrentFiber(kYieldId);
            parkedNs = steadyNs() - parkedAt;
            spinFor(std::chrono::milliseconds(1));
        },
        TqFiberLane::Lane2));
    // Checked before sampling the scope, so the sample below falls inside the park.
    ASSERT_TRUE(waitFor([&] { return app.fiberPool().stats().parkedFibers == 1; }));
    ASSERT_TRUE(waitFor([&] { return session->activeScope().kind == Session::kNoScopeKind; }))
        << "a parked scope is not running";
    // While the fiber is parked, sequence, start time and name are cleared, but the lane of the
    // last scope is kept.
    const Session::ActiveScope none = session->activeScope();
    EXPECT_EQ(none.sequence, 0u);
    EXPECT_EQ(none.sinceNs, 0);
    EXPECT_EQ(none.lane, 2u);
    EXPECT_STREQ(none.name, "");
    // A single-shot timer wakes the parked fiber after 200 ms and records a timer span of its own
    // on lane 2.
    app.addTimer([&] { app.fiberPool().wakeParked(kYieldId, TqFiberLane::Lane2); }, 200'000, true, TqFiberLane::Lane2);

    const std::vector<Event> events = collect(*session, [](const auto& all) {
        return findEvent(all, Session::kPostedEventKind, 2) && findEvent(all, Session::kFiberResumeKind, 2);
    });
    const Event* span = findEvent(events, Session::kPostedEventKind, 2);
    const Event* resume = findEvent(events, Session::kFiberResumeKind, 2);
    const Event* timer = findEvent(events, Session::kTimerKind, 2);
    ASSERT_TRUE(span && resume && timer);
    // Counting the park would make the span (and the resumed dispatch) at least as long as the park;
    // the park is long enough that the work around it, however slowly a loaded machine runs it,
    // stays below it.
    const std::int64_t parkedUs = parkedNs.load() / 1000;
    EXPECT_GE(parkedUs, 200'000);
    // The task spins 1 ms before the park and 1 ms after it, for 2 ms of work in total.
    EXPECT_GE(span->valueUs, 2000);
    EXPECT_LT(span->valueUs, parkedUs) << "the park was counted";
    EXPECT_STREQ(resume->name, "fiber_resume");
    EXPECT_GE(resume->valueUs, 1000) << "the resumed dispatch ran the second millisecond";
    EXPECT_LT(resume->valueUs, parkedUs) << "the park was counted";
    EXPECT_STREQ(timer->name, "timer");
}

namespace {

// Events for objects without the object layer: the bridge takes any pointer as a live object and
// spins a millisecond in the delivery.
struct FakeEvent {};

// Treats any pointer as a live object, never routes it to an owner, and spins 1 ms in every
// delivery before calling onDelivered.
class SpinningBridge : public TqObjectEventBridge {
public:
    bool isLive(TqObject*) override { return true; }
    bool routeToOwner(TqObject*, TqEvent*, int) override { return false; }
    bool notify(TqCoreApplication&, TqObject*, TqEvent*) override {
        spinFor(std::chrono::milliseconds(1));
        if (onDelivered)
            onDelivered();
        return true;
    }
    // The events are FakeEvent objects cast to TqEvent, so they are cast back before the delete
    // that matches their `new`.
    void destroyEvent(TqEvent* event) override { delete reinterpret_cast<FakeEvent*>(event); }
    std::function<void()> onDelivered;
};

// Installs the bridge for each test and removes it in TearDown, so later tests do not deliver
// through a destroyed bridge.
class TqRuntimeProfilerEvents : public ::testing::Test {
protected:
    void SetUp() override { TqCoreApplication::setObjectEventBridge(&bridge); }
    void TearDown() override { TqCoreApplication::setObjectEventBridge(nullptr); }
    SpinningBridge bridge;
};

} // namespace

TEST_F(TqRuntimeProfilerEvents, SpansCoverPostedTasksTimersAndObjectEvents) {
    auto session = Session::create(32);
    // Two contrasting sessions: `manual` has automatic spans turned off, and `paused` is attached
    // without capturing.
    auto manual = Session::create(32, /*autoSpans=*/false);
    auto paused = Session::create(32, true, /*capturing=*/false);
    TqCoreApplication app;
    for (const auto& s : {session, manual, paused})
        ASSERT_TRUE(app.attachProfilerSession(s));

    // Four completions are expected: the lane 1 task, the lane 7 task, the timer and the object
    // delivery. The fourth one quits the loop.
    int done = 0;
    auto finish = [&] {
        if (++done == 4)
            app.quit();
    };
    bridge.onDelivered = finish;
    app.postEventOnLane(
        [&] {
            spinFor(std::chrono::milliseconds(1));
            finish();
        },
        TqFiberLane::Lane1);
    // A lane built from the integer 7 shows up as lane 7 in the recorded span.
    app.postEventOnLane(finish, TqFiberLane(7));
    app.addTimer(
        [&] {
            spinFor(std::chrono::milliseconds(1));
            finish();
        },
        1000, true, TqFiberLane::Lane3);
    int receiver = 0;
    // The receiver is an int cast to TqObject; the SpinningBridge accepts it as live and deletes
    // the FakeEvent afterwards.
    app.postEvent(reinterpret_cast<TqObject*>(&receiver), reinterpret_cast<TqEvent*>(new FakeEvent), 0);
    EXPECT_EQ(app.exec(kSafetyUs), 0);
    ASSERT_EQ(done, 4);

    const std::vector<Event> events = session->takeEvents();
    EXPECT_EQ(events.size(), 4u);
    const Event* lane1 = findEvent(events, Session::kPostedEventKind, 1);
    const Event* lane7 = findEvent(events, Session::kPostedEventKind, 7);
    const Event* timer = findEvent(events, Session::kTimerKind, 3);
    // The test expects object-event deliveries on lane 2, even though no lane is passed to
    // postEvent.
    const Event* delivery = findEvent(events, Session::kObjectEventKind, 2);
    ASSERT_TRUE(lane1 && lane7 && timer && delivery);
    EXPECT_GE(lane1->valueUs, 1000);
    EXPECT_GE(timer->valueUs, 1000);
    EXPECT_STREQ(delivery->name, "object_event");
    EXPECT_GE(delivery->valueUs, 1000) << "a delivery on the loop's own stack runs from its start";
    EXPECT_TRUE(manual->takeEvents().empty()) << "no automatic spans, and no fiber was resumed";
    EXPECT_TRUE(paused->takeEvents().empty());
    EXPECT_EQ(paused->droppedEvents(), 0u);
    EXPECT_EQ(session->activeScope().kind, Session::kNoScopeKind);
}

// ---- Attaching and detaching

TEST(TqRuntimeProfiler, DetachingUnlinksEveryHook) {
    constexpr int kYieldId = -777;
    auto first = Session::create(16);
    auto second = Session::create(16);
    auto telemetry = std::make_shared<RecordingTelemetry>();
    auto app = std::make_unique<TqCoreApplication>();
    ASSERT_TRUE(app->attachProfilerSession(first));
    ASSERT_TRUE(app->attachProfilerSession(second));
    // Attaching fails for a session that is already attached and for null; the same goes for
    // attaching the telemetry session twice.
    EXPECT_FALSE(app->attachProfilerSession(first)) << "already attached";
    EXPECT_FALSE(app->attachProfilerSession(nullptr));
    ASSERT_TRUE(app->attachTelemetrySession(telemetry));
    EXPECT_FALSE(app->attachTelemetrySession(telemetry));
    EXPECT_TRUE(first->isAttached());
    // The global registry lists each attached session exactly once.
    auto registered = TqRuntimeProfilerService::sessions();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), first), 1);
    EXPECT_EQ(std::count(registered.begin(), registered.end(), second), 1);

    // A task that parks and is woken: a resumed dispatch, seen through the pool's observer.
    auto parkAndWake = [&] {
        bool finished = false;
        app->postEventOnLane(
            [&] {
                app->fiberPool().parkCurrentFiber(kYieldId);
                finished = true;
            },
            TqFiberLane::Lane2);
        app->postEventOnLane([&] { app->fiberPool().wakeParked(kYieldId, TqFiberLane::Lane2); }, TqFiberLane::Lane2);
        for (int turns = 0; !finished && turns < 100; ++turns)
            app->processEvent(false);
        return finished;
    };
    ASSERT_TRUE(parkAndWake());
    const std::vector<Event> observed = first->takeEvents();
    EXPECT_TRUE(findEvent(observed, Session::kFiberResumeKind, 2));
    // The two posted tasks give one span each, and the woken fiber gives one resume event.
    EXPECT_EQ(observed.size(), 3u) << "two spans and one resumed dispatch";
    EXPECT_EQ(second->takeEvents().size(), 3u);

    EXPECT_TRUE(app->detachTelemetrySession(telemetry));
    // A second detach returns false and does not call onDetached again.
    EXPECT_FALSE(app->detachTelemetrySession(telemetry));
    EXPECT_EQ(telemetry->detached.load(), 1);
    // Clears both sessions at once and also removes them from the global registry, after which a
    // further detach returns false.
    app->detachAllProfilerSessions();
    EXPECT_FALSE(first->isAttached());
    EXPECT_FALSE(second->isAttached());
    registered = TqRuntimeProfilerService::sessions();
    EXPECT_EQ(std::count(registered.begin(), registered.end(), first), 0);
    EXPECT_EQ(std::count(registered.begin(), registered.end(), second), 0);
    EXPECT_FALSE(app->detachProfilerSession(first));

    // Taken before any more loop work, so the check below proves the detached session gets no
    // further updates.
    const int updates = telemetry->updateCount();
    ASSERT_TRUE(parkAndWake());
    EXPECT_TRUE(first->takeEvents().empty()) << "no observer, no spans after detaching";
    EXPECT_TRUE(second->takeEvents().empty());
    app->exec(1000);
    EXPECT_EQ(telemetry->updateCount(), updates);
    app.reset();
    EXPECT_EQ(telemetry->detached.load(), 1) << "told once";
}

TEST(TqRuntimeProfiler, SessionOnLoopsOfTwoThreadsRecordsOnlyOnItsFirst) {
    auto session = Session::create(64);
    LoopThread first;
    LoopThread second;
    ASSERT_TRUE(first.app().attachProfilerSession(session));
    // The first recorded span binds the session to the first loop's thread.
    first.run([] {});
    ASSERT_TRUE(session->isThreadBound());
    EXPECT_EQ(session->threadKey(), keyOf(first.id()));
    ASSERT_TRUE(second.app().attachProfilerSession(session));
    // The second loop's 20 tasks record nothing, so 20 spans from the first loop plus the binding
    // one make 21.
    for (int i = 0; i < 20; ++i) {
        first.run([] {});
        second.run([] {});
    }
    // A span closes just after its work signalled the test: wait for the last one.
    const std::vector<Event> events = collect(*session, [](const auto& all) { return all.size() >= 21; });
    EXPECT_EQ(events.size(), 21u);
    for (const Event& event : events)
        EXPECT_EQ(event.threadKey, keyOf(first.id()));

    // The session stays attached while any loop still holds it.
    EXPECT_TRUE(first.app().detachProfilerSession(session));
    EXPECT_TRUE(session->isAttached()) << "still attached to the second loop";
    EXPECT_TRUE(second.app().detachProfilerSession(session));
    EXPECT_FALSE(session->isAttached());
}

// ---- Sessions of a thread

TEST(TqRuntimeProfiler, DestroyingTheCurrentSessionMakesTheLastAttachedOneCurrent) {
    TqCoreApplication app;
    // The `false` argument turns automatic spans off.
    auto a = Session::create(8, false);
    auto b = Session::create(8, false);
    auto c = Session::create(8, false);
    for (const auto& s : {a, b, c})
        ASSERT_TRUE(app.attachProfilerSession(s));
    // No session is current until the loop has run a turn that binds the attached sessions to this
    // thread.
    EXPECT_EQ(Session::currentSession(), nullptr);
    bool ran = false;
    app.postEventOnLane([&] { ran = true; }, TqFiberLane::Lane2);
    while (!ran)
        app.processEvent(false);
    // Each session is bound in turn, in the order they were attached, and the last one bound ends
    // up current.
    EXPECT_EQ(Session::currentSession(), c) << "bound in order of attachment";

    app.detachProfilerSession(b);
    app.detachProfilerSession(c);
    c.reset();
    EXPECT_EQ(Session::currentSession(), a) << "b was detached, so a is the last one left";
    app.detachProfilerSession(a);
    a.reset();
    EXPECT_EQ(Session::currentSession(), nullptr);
}

TEST(TqRuntimeProfiler, SessionBoundToALoopMayBeDestroyedOnAnotherThread) {
    auto here = Session::create(8, false);
    auto there = Session::create(8, false);
    LoopThread loop;
    ASSERT_TRUE(loop.app().attachProfilerSession(here));
    ASSERT_TRUE(loop.app().attachProfilerSession(there));
    loop.run([] {});
    loop.app().detachProfilerSession(here);
    loop.app().detachProfilerSession(there);
    here.reset(); // destroyed on this thread while the loop thread still lists it

    // The loop thread's own list, which still names the destroyed session, is walked when a
    // session is destroyed there.
    auto last = std::make_shared<std::shared_ptr<Session>>(std::move(there));
    bool currentIsNull = false;
    loop.run([&, last] {
        last->reset();
        currentIsNull = Session::currentSession() == nullptr;
    });
    EXPECT_TRUE(currentIsNull);
}

// ---- Identity and registry observers

namespace {

// Records every call together with the thread it arrived on. The unregistered call has no
// application pointer.
class RecordingRegistryObserver : public TqCoreApplicationRegistryObserver {
public:
    void onRuntimeApplicationRegistered(TqCoreApplication* application,
                                        const TqRuntimeApplicationDescriptor& descriptor) override {
        std::lock_guard<std::mutex> lock(mutex);
        registered.push_back({application, descriptor, std::this_thread::get_id()});
    }
    void onRuntimeApplicationUnregistered(const TqRuntimeApplicationDescriptor& descriptor) override {
        std::lock_guard<std::mutex> lock(mutex);
        unregistered.push_back({nullptr, descriptor, std::this_thread::get_id()});
    }
    struct Call {
        TqCoreApplication* application;
        TqRuntimeApplicationDescriptor descriptor;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Call> registered;
    std::vector<Call> unregistered;
};

} // namespace

TEST(TqRuntimeProfiler, ObserversHearEachApplicationByItsDescriptor) {
    RecordingRegistryObserver observer;
    TqCoreApplication::addRegistryObserver(&observer);
    // Adding the same observer a second time has no effect, as the single registration seen below
    // shows.
    TqCoreApplication::addRegistryObserver(&observer);
    std::uint64_t runtimeId = 0;
    std::thread::id loopThread;
    // The application is created and destroyed on a thread of its own, so both notifications
    // arrive there.
    std::thread([&] {
        loopThread = std::this_thread::get_id();
        TqCoreApplication app;
        runtimeId = app.runtimeId();
        const TqRuntimeApplicationDescriptor descriptor = app.runtimeApplicationDescriptor();
        EXPECT_EQ(descriptor.runtimeId, runtimeId);
        EXPECT_EQ(descriptor.threadKey, keyOf(std::this_thread::get_id()));
        EXPECT_EQ(descriptor.role.toStdString(), "core");
        EXPECT_EQ(descriptor.label.toStdString(), "core runtime #" + std::to_string(runtimeId));
        EXPECT_FALSE(descriptor.runtimeFlag);
    }).join();
    TqCoreApplication::removeRegistryObserver(&observer);
    { TqCoreApplication unheard; }

    ASSERT_EQ(observer.registered.size(), 1u) << "added once";
    ASSERT_EQ(observer.unregistered.size(), 1u);
    EXPECT_NE(observer.registered[0].application, nullptr);
    for (const auto* call : {&observer.registered[0], &observer.unregistered[0]}) {
        EXPECT_EQ(call->thread, loopThread) << "told on the application's own thread";
        EXPECT_EQ(call->descriptor.runtimeId, runtimeId);
        EXPECT_EQ(call->descriptor.label.toStdString(), "core runtime #" + std::to_string(runtimeId));
    }
}

// Runs in a child process, so this application is the first one of its process, whatever other
// tests have created in the parent.
TQ_CHILD_ENTRY(printFirstDescriptor) {
    TqCoreApplication app;
    const TqRuntimeApplicationDescriptor descriptor = app.runtimeApplicationDescriptor();
    std::printf("%s|%s\n", descriptor.role.toStdString().c_str(), descriptor.label.toStdString().c_str());
    return 0;
}

TEST(TqRuntimeProfiler, FirstApplicationOfAProcessIsCoreRuntimeOne) {
    const tqtest::ChildResult result = tqtest::runChildEntry("printFirstDescriptor");
    ASSERT_TRUE(result.succeeded()) << result.err;
    // The role and label are printed separated by '|', so the expected output names both.
    EXPECT_EQ(result.out, "core|core runtime #1\n");
}
