#include "core/threads/tqthreadpool.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqfiberpool.h"
#include "core/threads/tqrunnable.h"
#include "support/tqgate.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"
#include "support/tqtrace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tqtest::Gate;
using tqtest::waitFor;

namespace {

using tqtest::Trace;

std::string workerName() {
    tq::atomic::Thread* thread = tq::atomic::Thread::currentThread();
    return thread ? thread->name().toStdString() : std::string("no-thread");
}

std::string worker(int id) {
    return "TqThreadPoolWorker_" + std::to_string(id);
}

// A runnable that notes its destruction, to tell who deleted it and when.
class ProbeRunnable : public TqRunnable {
public:
    ProbeRunnable(std::atomic<bool>& ran, std::atomic<bool>& deleted, bool autoDelete) : ran_(ran), deleted_(deleted) {
        setAutoDelete(autoDelete);
    }
    ~ProbeRunnable() override { deleted_ = true; }
    void run() override { ran_ = true; }

private:
    std::atomic<bool>& ran_;
    std::atomic<bool>& deleted_;
};

// Starts a task that notes its worker, then blocks at `gate`; returns once it runs.
void startBlocker(TqThreadPool& pool, Gate& gate, Trace& trace, const std::string& label) {
    std::atomic<bool>* running = new std::atomic<bool>(false);
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&gate, &trace, label, running] {
        trace.add(label + "@" + workerName());
        running->store(true);
        gate.wait();
    })));
    ASSERT_TRUE(waitFor([running] { return running->load(); }));
    delete running;
}

} // namespace

TEST(TqThreadPool, NullRunnableIsIgnored) {
    TqThreadPool pool;
    TqLogCapture log;
    EXPECT_FALSE(pool.start(nullptr, 0));
    bool saturated = true;
    EXPECT_FALSE(pool.tryStart(nullptr, 0, &saturated));
    EXPECT_FALSE(saturated);
    EXPECT_EQ(log.count("TqThreadPool"), 0u);
}

TEST(TqThreadPool, ClassNamesAndDefaults) {
    TqThreadPool pool;
    EXPECT_EQ(pool.className(), TqString("TqThreadPool"));
    EXPECT_EQ(pool.classHierarchy(), (TqList<TqString>{TqString("TqThreadPool"), TqString("TqObject")}));
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(pool.maxThreadCount(), processors > 0 ? static_cast<int>(processors) : 1);
    EXPECT_EQ(pool.expiryTimeout(), 30000);
}

TEST(TqThreadPool, CallableRunnableRunsAndIsDeletedByThePool) {
    TqThreadPool pool;
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    std::atomic<int> seen{0};
    auto* runnable = new TqCallableRunnable([owned = std::move(owned), &seen] { seen = *owned; });
    EXPECT_TRUE(runnable->autoDelete());
    ASSERT_TRUE(pool.start(runnable, 0));
    pool.waitForDone();
    EXPECT_EQ(seen.load(), 7);
    EXPECT_TRUE(watch.expired()); // the callable went with the runnable
}

TEST(TqThreadPool, WorkersGrowToTheLimitThenTasksQueueOnTheLeastLoaded) {
    TqThreadPool pool;
    pool.setMaxThreadCount(4);
    Gate gate;
    Trace trace;
    for (int i = 1; i <= 4; ++i)
        startBlocker(pool, gate, trace, "b" + std::to_string(i));
    EXPECT_EQ(trace.get(),
              (std::vector<std::string>{"b1@" + worker(1), "b2@" + worker(2), "b3@" + worker(3), "b4@" + worker(4)}));
    // All four busy: equal load, so the least recently active takes the next, then the next one.
    for (const char* label : {"q5", "q6"})
        ASSERT_TRUE(pool.start(
            new TqCallableRunnable([&trace, label] { trace.add(std::string(label) + "@" + workerName()); })));
    gate.open();
    pool.waitForDone();
    EXPECT_EQ(trace.count("q5@" + worker(1)), 1u);
    EXPECT_EQ(trace.count("q6@" + worker(2)), 1u);
}

TEST(TqThreadPool, HigherPriorityRunsFirstAndEqualPrioritiesInOrder) {
    TqThreadPool pool;
    pool.setMaxThreadCount(1);
    Gate gate;
    Trace trace;
    startBlocker(pool, gate, trace, "blocker");
    const std::pair<const char*, int> tasks[] = {{"p0", 0}, {"p5a", 5}, {"p5b", 5}, {"p1", 1}};
    for (const auto& [label, priority] : tasks)
        ASSERT_TRUE(pool.start(new TqCallableRunnable([&trace, label = label] { trace.add(label); }), priority));
    gate.open();
    pool.waitForDone();
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"blocker@" + worker(1), "p5a", "p5b", "p1", "p0"}));
}

TEST(TqThreadPool, QueueLimitRefusesWithSaturation) {
    TqThreadPool pool;
    pool.setMaxThreadCount(1); // queue limit 32
    Gate gate;
    Trace trace;
    startBlocker(pool, gate, trace, "blocker");
    std::atomic<int> ran{0};
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(pool.start(new TqCallableRunnable([&ran] { ran.fetch_add(1); })));

    // tryStart: no log, no deletion, the reason in `saturated`.
    TqLogCapture log;
    std::atomic<bool> tryRan{false}, tryDeleted{false};
    auto* kept = new ProbeRunnable(tryRan, tryDeleted, true);
    bool saturated = false;
    EXPECT_FALSE(pool.tryStart(kept, 0, &saturated));
    EXPECT_TRUE(saturated);
    EXPECT_FALSE(tryDeleted.load());
    EXPECT_EQ(log.count("TqThreadPool"), 0u);
    delete kept;

    // start: the warning, and a self-deleting runnable is deleted unrun.
    std::atomic<bool> startRan{false}, startDeleted{false};
    EXPECT_FALSE(pool.start(new ProbeRunnable(startRan, startDeleted, true), 0));
    EXPECT_TRUE(startDeleted.load());
    EXPECT_EQ(log.count("TqThreadPool saturated; rejecting task because queuedTaskCount=32 reached "
                        "maxQueuedTaskCount=32"),
              1u);

    gate.open();
    pool.waitForDone();
    EXPECT_EQ(ran.load(), 32);
    EXPECT_FALSE(startRan.load());
}

// Callers that retry a full pool at once make as many refusals as they can; the warning stays at
// the first line and then about one a second, each later line with the number refused since.
TEST(TqThreadPool, RefusalsUnderLoadAreWrittenAboutOnceASecond) {
    const std::string warning = "TqThreadPool saturated; rejecting task because queuedTaskCount=32 reached "
                                "maxQueuedTaskCount=32";
    TqThreadPool pool;
    pool.setMaxThreadCount(1);
    Gate gate;
    Trace trace;
    startBlocker(pool, gate, trace, "blocker");
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(pool.start(new TqCallableRunnable([] {})));

    TqLogCapture log;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> callers;
    // Before the first refusal, so the seconds it may write lines in are all counted, however late
    // this thread sees the first line.
    const auto loadStarted = std::chrono::steady_clock::now();
    for (int c = 0; c < 3; ++c) {
        callers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (!pool.start(new TqCallableRunnable([] {})))
                    refused.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return log.count(warning) >= 1; }));
    const bool secondLine = waitFor([&] { return log.count(warning) >= 2; }, std::chrono::seconds(10));
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStarted).count();
    gate.open();
    pool.waitForDone();
    ASSERT_TRUE(secondLine);

    const std::vector<std::string> lines = log.lines();
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(seconds)) << "over " << seconds << " s";
    EXPECT_GE(refused.load(), 10 * lines.size());
    EXPECT_EQ(lines[0].find("refused since"), std::string::npos) << lines[0];
    std::uint64_t reported = 1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t at = lines[i].find(warning + " (");
        ASSERT_NE(at, std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(" refused since the last warning)"), std::string::npos) << lines[i];
        reported += std::stoull(lines[i].substr(at + warning.size() + 2));
    }
    EXPECT_LE(reported, refused.load());
}

TEST(TqThreadPool, AnIdleWorkerTakesATaskWhateverTheQueuedTotal) {
    TqThreadPool pool;
    pool.setMaxThreadCount(2);
    Gate gate1, gate2, gate3;
    Trace trace;
    startBlocker(pool, gate1, trace, "b1");
    startBlocker(pool, gate2, trace, "b2");
    // 64 queued tasks, spread over both busy workers (32 each).
    tq::atomic::Thread* second = nullptr;
    std::mutex secondMutex;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
            trace.add("q@" + workerName());
            if (workerName() == worker(2)) {
                std::lock_guard<std::mutex> lock(secondMutex);
                second = tq::atomic::Thread::currentThread();
            }
        })));
    }
    bool saturated = false;
    TqCallableRunnable extra([] {});
    EXPECT_FALSE(pool.tryStart(&extra, 0, &saturated));
    EXPECT_TRUE(saturated);

    // Limit 32 from now on; worker 2 drains its 32 and goes idle while worker 1 still holds 32.
    pool.setMaxThreadCount(1);
    gate2.open();
    ASSERT_TRUE(waitFor([&] { return trace.count("q@" + worker(2)) == 32; }));
    tq::atomic::Thread* idleThread = nullptr;
    {
        std::lock_guard<std::mutex> lock(secondMutex);
        idleThread = second;
    }
    ASSERT_NE(idleThread, nullptr);
    ASSERT_TRUE(tqtest::drain(*idleThread)); // its last task's bookkeeping has finished
    EXPECT_EQ(trace.count("q@" + worker(1)), 0u);

    // The idle worker takes it although 32 tasks are queued; once it is busy, the next is refused.
    std::atomic<bool> blockerRunning{false};
    TqCallableRunnable third([&] {
        trace.add("b3@" + workerName());
        blockerRunning = true;
        gate3.wait();
    });
    third.setAutoDelete(false);
    ASSERT_TRUE(pool.tryStart(&third, 0, &saturated));
    ASSERT_TRUE(waitFor([&] { return blockerRunning.load(); }));
    EXPECT_EQ(trace.count("b3@" + worker(2)), 1u);
    TqCallableRunnable refused([] {});
    EXPECT_FALSE(pool.tryStart(&refused, 0, &saturated));
    EXPECT_TRUE(saturated);

    gate1.open();
    gate3.open();
    pool.waitForDone();
    EXPECT_EQ(trace.count("q@" + worker(1)), 32u);
}

TEST(TqThreadPool, RaisingTheThreadLimitHandsQueuedTasksToNewWorkers) {
    TqThreadPool pool;
    pool.setMaxThreadCount(1);
    Gate gate;
    Trace trace;
    startBlocker(pool, gate, trace, "blocker");
    for (const char* label : {"a", "b", "c", "d"})
        ASSERT_TRUE(pool.start(
            new TqCallableRunnable([&trace, label] { trace.add(std::string(label) + "@" + workerName()); })));

    pool.setMaxThreadCount(3);
    ASSERT_TRUE(waitFor([&] { return trace.size() == 3; }));
    EXPECT_EQ(trace.count("a@" + worker(2)), 1u);
    EXPECT_EQ(trace.count("b@" + worker(3)), 1u);

    gate.open();
    pool.waitForDone();
    const std::vector<std::string> all = trace.get();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3], "c@" + worker(1));
    EXPECT_EQ(all[4], "d@" + worker(1));
}

TEST(TqThreadPool, AnExceptionFromRunIsLoggedAndTheWorkerGoesOn) {
    TqLogCapture log;
    TqThreadPool pool;
    pool.setMaxThreadCount(1);
    std::atomic<bool> ran{false}, deleted{false};
    class Thrower : public ProbeRunnable {
    public:
        using ProbeRunnable::ProbeRunnable;
        void run() override {
            ProbeRunnable::run();
            throw std::runtime_error("boom");
        }
    };
    ASSERT_TRUE(pool.start(new Thrower(ran, deleted, true)));
    ASSERT_TRUE(pool.start(new TqCallableRunnable([] { throw 42; })));
    Trace trace;
    ASSERT_TRUE(pool.start(new TqCallableRunnable([&trace] { trace.add(workerName()); })));
    pool.waitForDone();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(trace.get(), (std::vector<std::string>{worker(1)}));
    EXPECT_EQ(log.count("TqRunnable::run() threw exception on worker 1: boom \xE2\x80\x94 continuing execution"), 1u);
    EXPECT_EQ(log.count("TqRunnable::run() threw unknown exception on worker 1 \xE2\x80\x94 continuing execution"), 1u);
}

namespace {

// The nice value of one kernel thread, read from /proc (field 19 of its stat line).
int procNice(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i)
        fields >> field;
    return std::stoi(field);
}

// Whether this process may lower a thread's nice value below the one it inherited.
bool canRaisePriority() {
    bool allowed = false;
    std::thread probe([&] {
        const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), before - 1) == 0;
    });
    probe.join();
    return allowed;
}

} // namespace

TEST(TqThreadPool, WorkerNiceValuesFollowTheThreadPriority) {
    const int inherited = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const bool mayRaise = canRaisePriority();
    struct Case {
        int priority;
        int hint;
        int nice; // the inherited value stands for "not set"
        bool keepsInherited;
    };
    const Case cases[] = {
        {0, 0, 19, false}, {1, 0, 10, false}, {2, 0, 5, false},   {3, 0, 0, false},
        {4, 0, -2, false}, {5, 0, -5, false}, {6, 0, -10, false}, {7, 0, 0, true},
        {7, 1, -5, false}, {7, 2, 5, false},  {9, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("priority " + std::to_string(c.priority) + " hint " + std::to_string(c.hint));
        TqThreadPool pool;
        pool.setThreadPriority(c.priority, c.hint);
        std::atomic<pid_t> tid{0};
        std::atomic<int> reported{1000};
        ASSERT_TRUE(pool.start(new TqCallableRunnable([&] {
            reported = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            tid = ::gettid();
        })));
        pool.waitForDone();
        int expected = c.keepsInherited ? inherited : c.nice;
        if (expected < inherited && !mayRaise)
            expected = inherited; // refused without the privilege; the result is ignored
        EXPECT_EQ(reported.load(), expected);
        EXPECT_EQ(procNice(tid.load()), expected);
        // The worker ends with its loop, which takes a while under a sanitizer; at nice 19 beside
        // other work on a busy machine it would hardly get the processor for that.
        if (mayRaise)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid.load()), inherited);
    }
}

TEST(TqThreadPool, WorkersWarnAboutTheirStackSizeOnlyWhenItDiffersFromTheirFibers) {
    // Each new worker sets the pool's stack size on its already warmed-up loop: only a size that
    // differs from the fibers' own is worth a warning.
    struct Case {
        std::uint32_t stackSize;
        std::size_t warnings;
    };
    const Case cases[] = {{0, 0}, {TqFiberPool::kDefaultStackSize, 0}, {262144, 2}};
    for (const Case& c : cases) {
        TqLogCapture log;
        TqThreadPool pool;
        pool.setMaxThreadCount(2);
        if (c.stackSize)
            pool.setStackSize(c.stackSize);
        Gate gate;
        Trace trace;
        startBlocker(pool, gate, trace, "b1");
        startBlocker(pool, gate, trace, "b2");
        gate.open();
        pool.waitForDone();
        EXPECT_EQ(log.count("setEventFiberStackSize() called after fiber pool warm-up"), c.warnings)
            << "stack size " << c.stackSize;
    }
}
