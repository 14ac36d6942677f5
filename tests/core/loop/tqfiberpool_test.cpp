/*
 * Exercises TqFiberPool from a test thread that the fixture turns into the pool's main fiber.
 * Tasks are posted the way the loop does, with warm-up and then admission by tryEnqueue, and run
 * one dispatch at a time with runNextWorkItem, so every test steps the pool by hand. The tests
 * cover lane order by credits, admission limits over queued and busy work, parking and waking
 * fibers by yield id from this or another thread, exception logging, observer and
 * dispatch-tracking callbacks, shutdown, and giving back idle fiber stacks. LogCapture and
 * Sentinel let the tests see log lines and whether a stack or callable was destroyed.
 */
#include "core/loop/tqfiberpool.h"

#include "core/base/tqdebug.h"
#include "core/loop/linux_fiber.h"
#include "support/tqfiberstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tqcore::linux_fiber::currentFiberRef;
using tqcore::linux_fiber::Fiber;
using Park = TqFiberPool::ParkResult;

namespace {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        // Appends and count take the same mutex, so a count never sees a half-done append.
        id_ = TqDebug::instance().addLineListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Removing by the id from addLineListener stops further calls into this capture once it is
    // gone.
    ~LogCapture() { TqDebug::instance().removeLineListener(id_); }

    // Counts lines that contain text anywhere, each line at most once, e.g. two matches in one
    // line still add 1.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& line : lines_)
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    // mutable so that the const count can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::uint64_t id_ = 0;
};

// Sets a flag when destroyed: tells whether a fiber's stack (or a callable) was unwound.
struct Sentinel {
    // Stores only the pointer; the destructor sets the flag, so a Sentinel on a fiber's stack
    // tells whether that stack was unwound.
    explicit Sentinel(bool* destroyed) : destroyed(destroyed) {}
    ~Sentinel() { *destroyed = true; }
    bool* destroyed;
};

class TqFiberPoolTest : public ::testing::Test {
protected:
    // The test thread becomes a fiber so the pool has a main fiber to switch back to after every
    // dispatch; without one, tasks are admitted but never run (see
    // WithoutMainFiberTasksWaitUntilThereIsOne).
    void SetUp() override {
        mainFiber = ConvertThreadToFiber(nullptr);
        ASSERT_NE(mainFiber, nullptr);
        pool.setMainFiber(mainFiber);
    }
    // Runs on the main fiber, so fibers still parked at the end of a test are continued with Quit
    // before the pool goes away.
    void TearDown() override { pool.shutdown(); }

    // Posts as the loop does: warm-up first, then admission.
    bool post(TqFiberLane lane, std::function<void()> task) {
        // Warm-up comes first so fibers exist before admission; a false from tryEnqueue means the
        // pool refused the task.
        pool.warmUp();
        return pool.tryEnqueue(std::move(task), lane);
    }
    int drain() {
        // Counts dispatches until runNextWorkItem finds nothing runnable; a resumed fiber and a
        // new task each count once.
        int taken = 0;
        while (pool.runNextWorkItem())
            ++taken;
        return taken;
    }
    // Runs `count` tasks that are all in flight at once, so each runs `task` on a fiber of its own:
    // each parks after it, and once all have, all are woken and finish.
    void runSpread(int count, const std::function<void()>& task) {
        // Posting everything before the first drain keeps every earlier task busy when the next is
        // dispatched, so with count equal to the capacity each warm fiber takes one task; the ids
        // kSpreadYieldBase + i keep the parks apart.
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(post(TqFiberLane::Lane2, [this, i, task] {
                task();
                pool.parkCurrentFiber(kSpreadYieldBase + i);
            }));
        }
        // The first drain runs every task up to its park; the second resumes each woken fiber to
        // its end.
        drain();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(pool.wakeParked(kSpreadYieldBase + i, TqFiberLane::Lane2));
        drain();
    }
    // Kept well above the ids the other tests pick by hand.
    static constexpr int kSpreadYieldBase = 1000;

    void* mainFiber = nullptr;
    TqFiberPool pool;
};

} // namespace

TEST_F(TqFiberPoolTest, LaneZeroFirstThenLanesOneToThreeByCredits) {
    // Capacity 100, reserve 16, stack size 0 (the default): room for all 78 tasks plus the one
    // posted meanwhile.
    pool.configure(100, 16, 0);
    std::vector<int> order;
    for (int i = 0; i < 26; ++i) {
        for (int lane = 1; lane <= 3; ++lane) {
            ASSERT_TRUE(post(static_cast<TqFiberLane>(lane), [&order, lane, i, this] {
                order.push_back(lane);
                if (lane == 1 && i == 4) // posted meanwhile: served by the very next call
                    pool.tryEnqueue([&order] { order.push_back(0); }, TqFiberLane::Lane0);
            }));
        }
    }
    // Forty dispatches: three cycles of 13, plus the lane-0 task.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(pool.runNextWorkItem());

    std::vector<int> expected;
    // While all three lanes have work, lanes 1, 2 and 3 get 8, 4 and 1 dispatches per cycle; the
    // 26 lane-1 tasks outlast three cycles.
    for (int cycle = 0; cycle < 3; ++cycle) {
        expected.insert(expected.end(), 8, 1);
        expected.insert(expected.end(), 4, 2);
        expected.push_back(3);
    }
    // The lane-1 task with i == 4 is the fifth dispatch, so the lane-0 task it posts lands at
    // index 5 and takes no lane-1 credit: that cycle still has eight lane-1 dispatches.
    expected.insert(expected.begin() + 5, 0);
    EXPECT_EQ(order, expected);
    drain();
    // 78 posted plus the one posted meanwhile.
    EXPECT_EQ(order.size(), 79u);
}

TEST_F(TqFiberPoolTest, LaneThreeAloneIsServedEveryCallAndTakesOutOfRangeLanes) {
    std::vector<int> order;
    ASSERT_TRUE(post(TqFiberLane::Lane3, [&] { order.push_back(3); }));
    // Lanes outside 0 to 3 are queued on lane 3, as laneDepth shows, and keep FIFO order with it.
    ASSERT_TRUE(post(TqFiberLane(7), [&] { order.push_back(7); }));
    ASSERT_TRUE(post(TqFiberLane(-1), [&] { order.push_back(-1); }));
    const auto stats = pool.stats();
    EXPECT_EQ(stats.laneDepth, (std::array<int, 4>{0, 0, 0, 3}));
    EXPECT_EQ(stats.highWater[3], 3);
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(order, (std::vector<int>{3, 7, -1}));
    EXPECT_FALSE(pool.runNextWorkItem());
    EXPECT_FALSE(pool.hasWork());
}

TEST_F(TqFiberPoolTest, AdmissionLimitsCountQueuedAndBusyWork) {
    // Default sizes: 500 fibers parked fill lanes 2 and 3; lanes 0 and 1 have 16 more.
    constexpr int kCapacity = TqFiberPool::kDefaultCapacity;
    constexpr int kReserve = TqFiberPool::kDefaultSpilloverReserve;
    // Pre-filled with Refused so a task that never ran shows up in the final check.
    std::vector<Park> results(kCapacity + kReserve, Park::Refused);
    // Ids count down from -1; after the loops nextId is one past the last id used, which bounds
    // the wake loop.
    int nextId = -1;
    for (int i = 0; i < kCapacity; ++i) {
        const int id = nextId--;
        ASSERT_TRUE(post(TqFiberLane::Lane2, [this, &results, i, id] { results[i] = pool.parkCurrentFiber(id); })) << i;
    }
    EXPECT_FALSE(post(TqFiberLane::Lane2, [] {})) << "500 queued";
    EXPECT_EQ(drain(), kCapacity);
    auto stats = pool.stats();
    EXPECT_EQ(stats.parkedFibers, kCapacity);
    EXPECT_EQ(stats.warmFibers, kCapacity);

    // Taken after the refusal above, so the difference counts only the five refusals below.
    const std::uint64_t droppedBefore = stats.droppedCount;
    EXPECT_FALSE(post(TqFiberLane::Lane2, [] {}));
    EXPECT_FALSE(post(TqFiberLane::Lane3, [] {}));
    // Lane 7 is handled as lane 3 and gets no reserve either.
    EXPECT_FALSE(post(TqFiberLane(7), [] {}));
    for (int i = 0; i < kReserve; ++i) {
        const int id = nextId--;
        const TqFiberLane lane = i % 2 ? TqFiberLane::Lane1 : TqFiberLane::Lane0;
        ASSERT_TRUE(post(lane, [this, &results, i, id] { results[kCapacity + i] = pool.parkCurrentFiber(id); })) << i;
    }
    // Every warm and spillover fiber is now busy, so lanes 0 and 1 are refused too.
    EXPECT_FALSE(post(TqFiberLane::Lane0, [] {})) << "load 516";
    EXPECT_FALSE(post(TqFiberLane::Lane1, [] {}));
    EXPECT_EQ(pool.stats().droppedCount, droppedBefore + 5);

    EXPECT_EQ(drain(), kReserve);
    stats = pool.stats();
    EXPECT_EQ(stats.spilloverFibers, kReserve);
    EXPECT_EQ(stats.parkedFibers, kCapacity + kReserve);

    // Wakes every id handed out, from -1 down to nextId + 1, on lane 0.
    for (int id = -1; id > nextId; --id)
        ASSERT_TRUE(pool.wakeParked(id, TqFiberLane::Lane0));
    EXPECT_EQ(drain(), kCapacity + kReserve);
    for (Park result : results)
        EXPECT_EQ(result, Park::Woken);
    stats = pool.stats();
    EXPECT_EQ(stats.completedCount, std::uint64_t(kCapacity + kReserve));
    // Spillover fibers stay idle after finishing. With nothing queued or busy, a lane-2 post is
    // admitted again.
    EXPECT_EQ(stats.idleFibers, kCapacity + kReserve);
    EXPECT_TRUE(post(TqFiberLane::Lane2, [] {}));
}

TEST_F(TqFiberPoolTest, AdmittedTaskWaitsForAFiberInsteadOfBeingDropped) {
    // Two warm fibers and one reserve place for lanes 0 and 1.
    pool.configure(2, 1, 0);
    LogCapture log;
    int lateRuns = 0;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { ++lateRuns; }));
    for (int id : {-1, -2})
        ASSERT_TRUE(post(TqFiberLane::Lane0, [this, id] { pool.parkCurrentFiber(id); }));
    // Lane 0 takes both warm fibers; the lane-2 task finds none and keeps its place.
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(lateRuns, 0);
    EXPECT_FALSE(pool.hasWork()) << "waiting work must not keep the loop spinning";
    auto stats = pool.stats();
    EXPECT_EQ(stats.droppedCount, 0u);
    EXPECT_EQ(stats.laneDepth[2], 1);

    // The wake queues the fiber on lane 0, which makes work runnable again.
    ASSERT_TRUE(pool.wakeParked(-1, TqFiberLane::Lane0));
    EXPECT_TRUE(pool.hasWork());
    EXPECT_EQ(drain(), 2); // the woken fiber finishes, then the waiting task gets its fiber
    EXPECT_EQ(lateRuns, 1);
    EXPECT_EQ(pool.stats().droppedCount, 0u);
    // The waiting task was never dropped, so no drop line was logged.
    EXPECT_EQ(log.count("Dropping"), 0);
}

TEST_F(TqFiberPoolTest, WithoutMainFiberTasksWaitUntilThereIsOne) {
    // A pool with no main fiber: warmUp creates no fibers, yet tryEnqueue still admits the three
    // tasks on lanes 0 to 2.
    TqFiberPool cold;
    int runs = 0;
    cold.warmUp();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cold.tryEnqueue([&] { ++runs; }, TqFiberLane(i)));
    EXPECT_FALSE(cold.runNextWorkItem());
    EXPECT_FALSE(cold.hasWork());
    EXPECT_FALSE(cold.isWarmedUp());
    EXPECT_EQ(cold.stats().warmFibers, 0);
    EXPECT_EQ(cold.stats().droppedCount, 0u);

    // With a capacity of 4 and a main fiber, the queued work becomes runnable; no further warmUp
    // call is made, yet four warm fibers exist after draining.
    cold.configure(4, 1, 0);
    cold.setMainFiber(mainFiber);
    EXPECT_TRUE(cold.hasWork());
    while (cold.runNextWorkItem()) {
    }
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(cold.stats().warmFibers, 4);
    cold.shutdown();
}

TEST_F(TqFiberPoolTest, ExceptionsAreCaughtLoggedAndTheFiberIdledLastRunsTheNextTask) {
    // Two warm fibers and no reserve, so fibers can only hold two distinct values.
    pool.configure(2, 0, 0);
    LogCapture log;
    std::vector<void*> fibers;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        fibers.push_back(currentFiberRef());
        throw std::runtime_error("boom at 42");
    }));
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        fibers.push_back(currentFiberRef());
        throw 42;
    }));
    // Each throw is caught and logged, and the fiber goes idle, so the second task reuses the
    // first task's fiber.
    EXPECT_EQ(drain(), 2);
    // One task in flight: the other fiber serves the next; once it is back, the one that finished
    // last is taken again.
    Park parked = Park::Refused;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        fibers.push_back(currentFiberRef());
        parked = pool.parkCurrentFiber(9);
    }));
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { fibers.push_back(currentFiberRef()); }));
    EXPECT_EQ(drain(), 2);
    // The parked fiber ends after the fourth task's fiber went idle, so it is the last to go idle.
    ASSERT_TRUE(pool.wakeParked(9, TqFiberLane::Lane2));
    EXPECT_EQ(drain(), 1);
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { fibers.push_back(currentFiberRef()); }));
    EXPECT_EQ(drain(), 1);

    EXPECT_EQ(parked, Park::Woken);
    // A std::exception is logged with its message; another thrown type only as unknown.
    EXPECT_EQ(log.count("[ERROR] [tq.core.runtime.tqfiberpool] Unhandled exception in fiber callback: boom at 42"), 1);
    EXPECT_EQ(log.count("Unhandled unknown exception in fiber callback"), 1);
    const auto stats = pool.stats();
    // Five tasks completed; three ran on a fiber used before (the second, third and fifth), and
    // the fourth ran on the other warm fiber for the first time.
    EXPECT_EQ(stats.completedCount, 5u);
    EXPECT_EQ(stats.reusedCount, 3u);
    EXPECT_EQ(stats.idleFibers, 2);
    ASSERT_EQ(fibers.size(), 5u);
    EXPECT_EQ(fibers[1], fibers[0]) << "the fiber that threw serves the next task";
    EXPECT_EQ(fibers[2], fibers[0]);
    EXPECT_NE(fibers[3], fibers[2]) << "the parked fiber is not idle";
    EXPECT_EQ(fibers[4], fibers[2]) << "the fiber that finished last serves the next task";
}

TEST_F(TqFiberPoolTest, FinishedCallableIsDestroyedOutsideTheLockBeforeItCounts) {
    // The destructor posts to the same pool and reads its statistics: both take the pool's lock.
    struct PostsOnDestruction {
        // Raw pointers to the test's locals, which stay valid through the drain in which the
        // destructor runs.
        PostsOnDestruction(TqFiberPool* pool, bool* posted, std::uint64_t* completedAtDestruction, int* followUpRuns)
            : pool(pool), posted(posted), completedAtDestruction(completedAtDestruction), followUpRuns(followUpRuns) {}
        TqFiberPool* pool;
        bool* posted;
        std::uint64_t* completedAtDestruction;
        int* followUpRuns;
        ~PostsOnDestruction() {
            *completedAtDestruction = pool->stats().completedCount;
            *posted = pool->tryEnqueue([runs = followUpRuns] { ++*runs; }, TqFiberLane::Lane2);
        }
    };
    bool posted = false;
    // Starts at 99 so that a write of 0 by the destructor can be told apart from no write.
    std::uint64_t completedAtDestruction = 99;
    int followUpRuns = 0;
    // Moved into the lambda, which then holds the only reference, so the destructor runs when the
    // pool destroys the finished callable.
    auto payload = std::make_shared<PostsOnDestruction>(&pool, &posted, &completedAtDestruction, &followUpRuns);
    ASSERT_TRUE(post(TqFiberLane::Lane2, [payload = std::move(payload)] {}));
    // Two dispatches: the task, then the follow-up that its callable's destructor posted.
    EXPECT_EQ(drain(), 2);
    EXPECT_TRUE(posted);
    // A value of 0 shows the callable was destroyed before its task was added to completedCount.
    EXPECT_EQ(completedAtDestruction, 0u);
    EXPECT_EQ(followUpRuns, 1);
}

TEST_F(TqFiberPoolTest, WokenFiberGoesBeforeEarlierTasksOfItsLane) {
    std::vector<std::string> order;
    EXPECT_EQ(pool.parkCurrentFiber(-1), Park::Refused) << "the main fiber cannot park";
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        order.push_back("park");
        order.push_back(pool.parkCurrentFiber(-1) == Park::Woken ? "woken" : "not woken");
    }));
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { order.push_back("task"); }));
    // Runs only the first task, which parks; the second stays queued on lane 2.
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(pool.stats().parkedFibers, 1);
    EXPECT_FALSE(pool.wakeParked(-2, TqFiberLane::Lane2)) << "nobody parked under -2";
    ASSERT_TRUE(pool.wakeParked(-1, TqFiberLane::Lane2));
    EXPECT_FALSE(pool.wakeParked(-1, TqFiberLane::Lane2)) << "a second wake does nothing";
    // The woken fiber is served before the lane-2 task that was queued ahead of the wake.
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"park", "woken", "task"}));

    // Woken on lane 0, a fiber of lane 3 goes before queued lane-0 work.
    order.clear();
    // On resume, the wake's lane counts, not the lane the task was posted on; a woken fiber goes
    // before that lane's queued work.
    ASSERT_TRUE(post(TqFiberLane::Lane3, [&] {
        pool.parkCurrentFiber(-3);
        order.push_back("resumed");
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    ASSERT_TRUE(post(TqFiberLane::Lane0, [&] { order.push_back("lane0"); }));
    ASSERT_TRUE(post(TqFiberLane::Lane1, [&] { order.push_back("lane1"); }));
    ASSERT_TRUE(pool.wakeParked(-3, TqFiberLane::Lane0));
    EXPECT_EQ(drain(), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"resumed", "lane0", "lane1"}));
}

TEST_F(TqFiberPoolTest, WakeFromAnotherThreadQueuesTheFiberOnItsOwnThread) {
    std::thread::id ranOn;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        pool.parkCurrentFiber(-7);
        ranOn = std::this_thread::get_id();
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    bool woke = false;
    // The wake runs on a thread that is not the pool's. It only queues the fiber on lane 0, as
    // laneDepth shows, and the test thread's drain resumes it.
    std::thread([&] { woke = pool.wakeParked(-7, TqFiberLane::Lane0); }).join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(pool.stats().laneDepth[0], 1);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(TqFiberPoolTest, ParkingUnderATakenIdOrphansTheEarlierFiber) {
    std::vector<std::string> order;
    for (const char* name : {"first", "second"}) {
        ASSERT_TRUE(post(TqFiberLane::Lane2, [&, name] {
            const Park result = pool.parkCurrentFiber(-5);
            order.push_back(std::string(name) + (result == Park::Woken ? " woken" : " quit"));
        }));
    }
    // Both tasks park under -5. The second takes the id, which leaves the first parked with no id
    // to reach it, and parkedFibers counts 1.
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(pool.stats().parkedFibers, 1);
    ASSERT_TRUE(pool.wakeParked(-5, TqFiberLane::Lane0));
    // The second wake finds no fiber under -5.
    EXPECT_FALSE(pool.wakeParked(-5, TqFiberLane::Lane0));
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(order, (std::vector<std::string>{"second woken"}));
    // The orphan can only be ended by shutdown, which continues it with the quit outcome.
    pool.shutdown();
    EXPECT_EQ(order, (std::vector<std::string>{"second woken", "first quit"}));
}

TEST_F(TqFiberPoolTest, ObserverAndTrackingWordsFollowEachDispatch) {
    struct Recorder : TqFiberPoolObserver {
        // Records each dispatch as its lane and new or resumed; a negative elapsed time would be
        // flagged in the text.
        std::vector<std::string> calls;
        void onFiberDispatchEnter(TqFiberLane lane, bool resumed) override {
            calls.push_back("enter " + std::to_string(int(lane)) + (resumed ? " resumed" : " new"));
        }
        void onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) override {
            calls.push_back("exit " + std::to_string(int(lane)) + (resumed ? " resumed" : " new") +
                            (elapsedMicros >= 0 ? "" : " negative"));
        }
    } recorder;
    std::atomic<void*> activeFiber{nullptr};
    std::atomic<std::int64_t> startNs{0};
    std::atomic<bool> preempt{false};
    pool.setObserver(&recorder);
    // During each dispatch the pool writes the running fiber and its start time here. Afterwards
    // it clears them and the preempt flag, as the checks below show.
    pool.setDispatchTracking(&activeFiber, &startNs, &preempt);

    void* seenFiber = nullptr;
    void* runningFiber = nullptr;
    std::int64_t seenStart = 0;
    ASSERT_TRUE(post(TqFiberLane::Lane1, [&] {
        runningFiber = currentFiberRef();
        seenFiber = activeFiber.load();
        seenStart = startNs.load();
        preempt.store(true); // a watchdog's flag is taken back after the dispatch
        pool.parkCurrentFiber(-9);
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    // Inside the task, the tracked fiber is the running one and the start time was set.
    EXPECT_NE(seenFiber, nullptr);
    EXPECT_EQ(seenFiber, runningFiber);
    EXPECT_GT(seenStart, 0);
    EXPECT_EQ(activeFiber.load(), nullptr);
    EXPECT_EQ(startNs.load(), 0);
    EXPECT_FALSE(preempt.load());
    EXPECT_EQ(pool.stats().laneDepth[1], 0) << "a parked fiber is not queued again as preempted";

    ASSERT_TRUE(pool.wakeParked(-9, TqFiberLane::Lane0));
    // Resumed on lane 0, so the observer reports lane 0, not the lane 1 the task was posted on.
    ASSERT_TRUE(pool.runNextWorkItem());
    // With the observer cleared, the lane-2 dispatch below is not recorded.
    pool.setObserver(nullptr);
    ASSERT_TRUE(post(TqFiberLane::Lane2, [] {}));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"enter 1 new", "exit 1 new", "enter 0 resumed", "exit 0 resumed"}));
}

TEST_F(TqFiberPoolTest, FiberSwitchedAwayMidTaskResumesBehindItsLane) {
    // What a preemption looks like to the pool: control comes back while the task is unfinished.
    std::vector<std::string> order;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        order.push_back("before");
        // Switching straight to the main fiber returns control to runNextWorkItem with the task
        // unfinished.
        SwitchToFiber(mainFiber);
        order.push_back("after");
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(order, (std::vector<std::string>{"before"}));
    // The unfinished fiber is queued at the back of its lane, so the task posted next runs after
    // it.
    EXPECT_EQ(pool.stats().laneDepth[2], 1);
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { order.push_back("task"); }));
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"before", "after", "task"}));
    // The switched-away task counts once, when it finally ends.
    EXPECT_EQ(pool.stats().completedCount, 2u);
}

TEST_F(TqFiberPoolTest, ShutdownUnwindsParkedFibersAndDropsQueuedTasks) {
    LogCapture log;
    bool unwoundDestroyed = false;
    bool stubbornDestroyed = false;
    Park unwoundResult = Park::Refused;
    // Returns after one park, so on Quit its Sentinel is destroyed as the fiber unwinds.
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        Sentinel onStack(&unwoundDestroyed);
        unwoundResult = pool.parkCurrentFiber(-1);
    }));
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        Sentinel onStack(&stubbornDestroyed);
        // Parks again after every Quit and stops only on Refused, so shutdown cannot bring it to
        // an end.
        while (pool.parkCurrentFiber(-2) != Park::Refused) {
        }
    }));
    EXPECT_EQ(drain(), 2);
    EXPECT_FALSE(unwoundDestroyed);

    bool queuedRan = false;
    bool queuedDestroyed = false;
    auto capture = std::make_shared<Sentinel>(&queuedDestroyed);
    // After capture.reset the queued lambda holds the only reference, so queuedDestroyed tells
    // whether the dropped task's callable was destroyed.
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&queuedRan, capture] { queuedRan = true; }));
    capture.reset();
    const auto before = pool.stats();

    pool.shutdown();
    EXPECT_EQ(unwoundResult, Park::Quit);
    EXPECT_TRUE(unwoundDestroyed) << "the parked fiber unwound before its stack went away";
    EXPECT_FALSE(stubbornDestroyed) << "a fiber that parks again keeps its stack";
    EXPECT_FALSE(queuedRan);
    EXPECT_TRUE(queuedDestroyed);
    // The one fiber that keeps parking is logged as unfinished.
    EXPECT_EQ(log.count("unfinished fiber"), 1);

    const auto after = pool.stats();
    EXPECT_EQ(after.warmFibers, 0);
    EXPECT_EQ(after.spilloverFibers, 0);
    EXPECT_EQ(after.idleFibers, 0);
    EXPECT_EQ(after.runningFibers, 0);
    EXPECT_EQ(after.parkedFibers, 0);
    EXPECT_EQ(after.laneDepth, (std::array<int, 4>{}));
    // Only the unwound task counts as completed, not the dropped one; high-water marks survive
    // shutdown.
    EXPECT_EQ(after.completedCount, before.completedCount + 1);
    EXPECT_EQ(after.highWater, before.highWater);
    EXPECT_FALSE(pool.isWarmedUp());
    EXPECT_FALSE(pool.wakeParked(-1, TqFiberLane::Lane0));
    EXPECT_FALSE(pool.wakeParked(-2, TqFiberLane::Lane0));

    // A later post warms the pool up anew.
    bool ranAfter = false;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { ranAfter = true; }));
    EXPECT_EQ(drain(), 1);
    EXPECT_TRUE(ranAfter);
}

TEST_F(TqFiberPoolTest, ShutdownOffTheMainFiberKeepsBusyStacks) {
    // From another thread no fiber can be continued: the parked one keeps its stack.
    pool.configure(3, 0, 0);
    bool destroyed = false;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        Sentinel onStack(&destroyed);
        pool.parkCurrentFiber(-1);
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    // Shutdown from a thread that is not the main fiber cannot continue the parked fiber, yet
    // warmFibers still drops to 0.
    std::thread([this] { pool.shutdown(); }).join();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(pool.stats().warmFibers, 0);
}

TEST_F(TqFiberPoolTest, ConcurrentWarmUpsCreateCapacityFibers) {
    pool.configure(64, 4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this] { pool.warmUp(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(pool.isWarmedUp());
    EXPECT_EQ(pool.stats().warmFibers, 64);
    EXPECT_EQ(pool.stats().idleFibers, 64);
    int runs = 0;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { ++runs; }));
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(TqFiberPoolTest, StackSizeAppliesToFibersCreatedAfterConfigure) {
    // Capacity 1, reserve 1, stacks of 262144 bytes; the one warm fiber gets that size when the
    // post warms up.
    pool.configure(1, 1, 262144);
    std::vector<std::uint64_t> sizes;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] {
        // Here the current fiber is a linux_fiber::Fiber, and its stackSize reports the fiber's
        // stack size.
        sizes.push_back(static_cast<Fiber*>(currentFiberRef())->stackSize);
        pool.parkCurrentFiber(-1);
    }));
    ASSERT_TRUE(pool.runNextWorkItem());
    pool.configure(1, 1, 0); // warm fiber exists: only the spillover fiber gets the new size
    // The warm fiber is parked, so this lane-0 task needs the spillover fiber, which is created
    // now with the default size.
    ASSERT_TRUE(post(TqFiberLane::Lane0, [&] { sizes.push_back(static_cast<Fiber*>(currentFiberRef())->stackSize); }));
    ASSERT_TRUE(pool.runNextWorkItem());
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{262144, TqFiberPool::kDefaultStackSize}));
    EXPECT_EQ(pool.stats().spilloverFibers, 1);
    ASSERT_TRUE(pool.wakeParked(-1, TqFiberLane::Lane0));
    EXPECT_EQ(drain(), 1);
}

// Tasks all in flight at once run on every warm fiber, so each stack's pages become resident;
// releasing idle stacks gives them all back, and the fibers then start afresh: tasks, exceptions
// and parking work as before.
TEST_F(TqFiberPoolTest, IdleStacksAreReleasedAndFibersStartAfresh) {
    // Releasing a stack needs fibers that can start afresh, which not every platform offers.
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    std::vector<tqtest::FiberStack> stacks;
    int intact = 0;
    // Records each distinct stack a task runs on; intact counts the tasks whose stackSurvives
    // check passed.
    auto touch = [&] {
        const tqtest::FiberStack stack = tqtest::currentFiberStack();
        if (std::find(stacks.begin(), stacks.end(), stack) == stacks.end())
            stacks.push_back(stack);
        intact += tqtest::stackSurvives(8192, [] {});
    };
    const int capacity = TqFiberPool::kDefaultCapacity;
    for (int round = 0; round < 2; ++round)
        runSpread(capacity, touch);
    // Two full spreads, so every task passed its check.
    ASSERT_EQ(intact, 2 * capacity);
    ASSERT_EQ(static_cast<int>(stacks.size()), capacity); // every warm fiber ran
    EXPECT_TRUE(pool.hasUsedStacks());
    // At least one resident page per stack.
    EXPECT_GE(tqtest::residentPages(stacks), capacity);

    // Every warm fiber is idle, so all capacity stacks are given back.
    EXPECT_EQ(pool.releaseIdleStacks(), capacity);
    EXPECT_EQ(tqtest::residentPages(stacks), 0);
    EXPECT_FALSE(pool.hasUsedStacks());
    EXPECT_EQ(pool.releaseIdleStacks(), 0); // nothing ran since

    // After the release: plain tasks, a throwing task and a parked task all still work, on the
    // same fibers.
    LogCapture log;
    intact = 0;
    // The stack count must not grow: after the release, the tasks run on the same fibers.
    const std::size_t before = stacks.size();
    runSpread(capacity, touch);
    ASSERT_TRUE(post(TqFiberLane::Lane1, [] { throw std::runtime_error("after release"); }));
    Park parked = Park::Refused;
    bool parkedIntact = false;
    ASSERT_TRUE(post(TqFiberLane::Lane1, [&] {
        parkedIntact = tqtest::stackSurvives(16384, [&] { parked = pool.parkCurrentFiber(41); });
    }));
    drain();
    EXPECT_EQ(intact, capacity);
    EXPECT_EQ(stacks.size(), before);
    EXPECT_EQ(log.count("Unhandled exception in fiber callback: after release"), 1);

    // The parked fiber keeps its stack through a release; the idle ones lose theirs again.
    EXPECT_EQ(pool.releaseIdleStacks(), capacity - 1);
    EXPECT_TRUE(pool.wakeParked(41, TqFiberLane::Lane2));
    drain();
    EXPECT_EQ(parked, Park::Woken);
    EXPECT_TRUE(parkedIntact);
    // Two spreads before the release and one after, plus the throwing task and the parked task.
    EXPECT_EQ(pool.stats().completedCount, std::uint64_t(3 * capacity + 2));
}

// The periodic release keeps the idle stacks of fibers that took a task since the previous release
// (the work that keeps using them would fault them in again at once) and gives back the others. A
// fiber parked throughout keeps its stack whatever is asked.
TEST_F(TqFiberPoolTest, PeriodicReleaseKeepsOnlyTheStacksUsedSinceThePrevious) {
    if (!tqcore::linux_fiber::canResetFibers())
        GTEST_SKIP() << "fibers cannot be reset on this platform";
    using Release = TqFiberPool::StackRelease;
    const int capacity = TqFiberPool::kDefaultCapacity;
    std::vector<tqtest::FiberStack> order; // stacks in the order tasks ran on them
    auto touch = [&] {
        order.push_back(tqtest::currentFiberStack());
        tqtest::stackSurvives(6000, [] {});
    };
    // Counts stacks that have at least one resident page.
    const auto resident = [](const std::vector<tqtest::FiberStack>& stacks) {
        int count = 0;
        for (const tqtest::FiberStack& stack : stacks)
            count += tqtest::residentPages(stack) > 0 ? 1 : 0;
        return count;
    };
    // Distinct stack bases, since the same stack can appear several times in order.
    const auto distinct = [](const std::vector<tqtest::FiberStack>& stacks) {
        std::set<const unsigned char*> bases;
        for (const tqtest::FiberStack& stack : stacks)
            bases.insert(stack.base);
        return bases;
    };

    // A fiber parked before the first release, and every other one used once. (The parked fiber
    // counts towards the admission limit: the spread is one task fewer than the capacity.)
    Park parked = Park::Refused;
    tqtest::FiberStack parkedStack;
    ASSERT_TRUE(post(TqFiberLane::Lane1, [&] {
        parkedStack = tqtest::currentFiberStack();
        parked = pool.parkCurrentFiber(7);
    }));
    drain();
    runSpread(capacity - 1, touch);
    const std::vector<tqtest::FiberStack> all(order.begin(), order.end());
    // Each task of the spread ran on its own fiber, none of them the parked one.
    ASSERT_EQ(distinct(all).size(), std::size_t(capacity - 1));
    ASSERT_EQ(distinct(all).count(parkedStack.base), 0u);
    // Every idle stack was used since the previous release (there was none), so nothing is given
    // back.
    EXPECT_EQ(pool.releaseIdleStacks(Release::UnusedSincePrevious), 0);
    EXPECT_EQ(resident(all), capacity - 1);

    // Tasks one at a time run on one fiber: the next release keeps its stack alone, the one after
    // that (nothing ran in between) gives it back too.
    order.clear();
    for (int i = 0; i < 5; ++i) {
        // Each task is drained before the next is posted, so the fiber idled last takes the next
        // task every time.
        ASSERT_TRUE(post(TqFiberLane::Lane2, touch));
        drain();
    }
    EXPECT_EQ(distinct(order).size(), 1u);
    // Every idle fiber except the one just used, and the parked fiber is not idle: capacity minus
    // 2.
    EXPECT_EQ(pool.releaseIdleStacks(Release::UnusedSincePrevious), capacity - 2);
    EXPECT_EQ(resident(all), 1);
    // Nothing ran since, so the stack used last goes too.
    EXPECT_EQ(pool.releaseIdleStacks(Release::UnusedSincePrevious), 1);
    EXPECT_EQ(resident(all), 0);
    EXPECT_GT(tqtest::residentPages(parkedStack), 0);

    // The released fibers start afresh; the parked one finishes on its own stack.
    runSpread(capacity - 1, touch);
    EXPECT_TRUE(pool.wakeParked(7, TqFiberLane::Lane2));
    drain();
    EXPECT_EQ(parked, Park::Woken);
    // The parked task, two spreads of capacity - 1, and the five single tasks.
    EXPECT_EQ(pool.stats().completedCount, std::uint64_t(1 + 2 * (capacity - 1) + 5));
}

// A release asked for from anywhere but the owner's main fiber between dispatches does nothing:
// from a running task (its own stack is in use) and from another thread.
TEST_F(TqFiberPoolTest, IdleStacksAreReleasedOnlyFromTheMainFiber) {
    std::vector<tqtest::FiberStack> stacks;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { stacks.push_back(tqtest::currentFiberStack()); }));
    int fromTask = -1;
    ASSERT_TRUE(post(TqFiberLane::Lane2, [&] { fromTask = pool.releaseIdleStacks(); }));
    drain();
    EXPECT_EQ(fromTask, 0);
    int fromThread = -1;
    std::thread([&] { fromThread = pool.releaseIdleStacks(); }).join();
    EXPECT_EQ(fromThread, 0);
    // Neither call released anything, so the stacks used by the four tasks keep resident pages.
    EXPECT_GT(tqtest::residentPages(stacks), 0);
}
