/*
 * Checks TqThread's life cycle. start() emits started and then calls run() on the new thread, and
 * the thread can start again after quit and wait. A second start while running is refused with a
 * warning. Without a run() override, the thread's loop runs posted tasks, including those posted
 * before start, until quit. finished is emitted on the thread after its loop and core application
 * are gone, and before the destructor of a still-running thread returns.
 */
#include "core/runtime/objects/tqthread.h"

#include "core/runtime/loop/tqcoreapplication.h"
#include "support/tqlogcapture.h"
#include "support/tqwaitfor.h"
#include "support/tqtrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tq::atomic::Thread;
using tqtest::waitFor;

namespace {

using tqtest::Trace;

// A thread whose body notes where it ran. It stops its thread in its own destructor, so run()
// never runs on a half-destroyed object.
class TracingThread : public TqThread {
public:
    TracingThread(const TqString& name, Trace& trace) : TqThread(name), trace_(trace) {}
    ~TracingThread() override {
        quit();
        wait();
    }
    void run() override {
        // thread() is the underlying atomic thread, so comparing it with the current thread shows
        // where run() executed.
        trace_.add(Thread::currentThread() == thread() ? "run" : "run-elsewhere");
        runs.fetch_add(1);
    }
    std::atomic<int> runs{0};

private:
    Trace& trace_;
};

} // namespace

TEST(TqThread, StartEmitsStartedThenRunsRunOnTheNewThread) {
    Trace trace;
    TracingThread thread(TqString("tracing"), trace);
    std::atomic<int> startedByName{0};
    // The handler records the thread it ran on; the expected trace shows started is emitted on the
    // new thread, before run().
    TqObject::connect(&thread, &TqThread::started,
                      [&] { trace.add(Thread::currentThread() == thread.thread() ? "started" : "started-elsewhere"); });
    // A connection made by the signal's name fires exactly once per start, like the typed one.
    TqObject::connect<TqThread>(&thread, TqString("started"), [&] { startedByName.fetch_add(1); });

    ASSERT_TRUE(thread.start());
    // run() is asynchronous, so the trace is checked only after the run counter moves.
    ASSERT_TRUE(waitFor([&] { return thread.runs.load() == 1; }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"started", "run"}));
    EXPECT_EQ(startedByName.load(), 1);

    // Stopped and waited for, it starts anew: started() and run() once more.
    thread.quit();
    thread.wait();
    // After quit and wait the underlying thread has stopped, which is what allows the following
    // start() to succeed.
    EXPECT_FALSE(thread.thread()->isRunning());
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(waitFor([&] { return thread.runs.load() == 2; }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"started", "run", "started", "run"}));
}

TEST(TqThread, SecondStartWhileRunningIsRefusedWithAWarning) {
    TqLogCapture log;
    TqThread thread(TqString("busy-one"));
    ASSERT_TRUE(thread.start());
    // The refused start returns false and the running thread is left untouched.
    EXPECT_FALSE(thread.start());
    EXPECT_EQ(log.count("start() called on already-running TqThread 'busy-one'"), 1u);
    EXPECT_TRUE(thread.thread()->isRunning());
}

TEST(TqThread, WithoutARunOverrideTheLoopServesPostedTasksUntilQuit) {
    TqThread thread(TqString("server"));
    Trace trace;
    std::atomic<bool> finished{false};
    TqObject::connect(&thread, &TqThread::finished, [&] {
        // On the thread, after its loop and core application are gone.
        trace.add(Thread::currentThread() == thread.thread() && !TqCoreApplication::instance() ? "finished"
                                                                                               : "finished-odd");
        finished = true;
    });
    auto note = [&](const char* what) {
        return [&trace, &thread, what] { trace.add(Thread::currentThread() == thread.thread() ? what : "elsewhere"); };
    };
    // A task posted before start is kept and runs first once the loop begins.
    thread.postTaskOnLane(note("before-start"), TqFiberLane::Lane2);
    ASSERT_TRUE(thread.start());
    thread.postTaskOnLane(note("lane3"), TqFiberLane::Lane3);
    // Waiting for both tasks before quit keeps quit from racing the lane-3 task.
    ASSERT_TRUE(waitFor([&] { return trace.get().size() == 2; }));
    thread.quit();
    thread.wait();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"before-start", "lane3", "finished"}));
}

TEST(TqThread, DestroyingARunningThreadEmitsFinishedBeforeTheDestructorReturns) {
    std::atomic<bool> finished{false};
    std::thread::id finishedOn;
    // Allocated on the heap so the destructor runs at a known point, while the thread is still
    // running.
    auto* thread = new TqThread(TqString("doomed"));
    TqObject::connect(thread, &TqThread::finished, [&] {
        finishedOn = std::this_thread::get_id();
        finished = true;
    });
    ASSERT_TRUE(thread->start());
    delete thread;
    // finished was emitted before delete returned, and on the thread itself, not the deleting one.
    EXPECT_TRUE(finished.load());
    EXPECT_NE(finishedOn, std::this_thread::get_id());
}

TEST(TqThread, ClassNames) {
    TqThread thread(TqString("names"));
    EXPECT_EQ(thread.className(), TqString("TqThread"));
    // The hierarchy lists the class and then TqObject, its base.
    EXPECT_EQ(thread.classHierarchy(), (TqList<TqString>{TqString("TqThread"), TqString("TqObject")}));
    EXPECT_EQ(thread.name(), TqString("names"));
    EXPECT_EQ(thread.thread()->name(), TqString("names"));
}
