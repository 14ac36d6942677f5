/*
 * Tests tq::atomic::Thread, a named thread that runs its own loop. Tasks posted before start() are
 * queued and run once the loop starts, and lane order decides which runs first. The tests cover
 * quit, restart after join, deleting the object from outside and from its own thread, how a
 * TqCoreApplication adopts the calling thread, the admission limit on posts, and the one shared
 * fallback thread. Each test posts tasks and then polls with waitFor, or records into a Trace,
 * until the effect shows.
 */
#include "core/loop/tqatomicthread.h"

#include "core/loop/tqcoreapplication.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"
#include "support/tqtrace.h"
#include "support/tqsanitizer.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tq::atomic::Thread;
using tqtest::LoopGate;
using tqtest::waitFor;

namespace {

using tqtest::Trace;

// Each thread of this process has a /proc/self/task/<tid> entry, so stat succeeding means that
// kernel thread has not yet ended.
bool threadExists(pid_t tid) {
    struct stat info {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

} // namespace

// The object must already count as not live inside the finished callback, which runs during
// delete. A null pointer is never live.
TEST(TqAtomicThread, LivenessFollowsTheObject) {
    EXPECT_FALSE(Thread::isLive(nullptr));
    std::atomic<int> liveInFinished{-1};
    auto* thread = new Thread(TqString("live"));
    EXPECT_TRUE(Thread::isLive(thread));
    thread->setFinishedCallback([&] { liveInFinished = Thread::isLive(thread) ? 1 : 0; });
    ASSERT_TRUE(thread->start());
    delete thread; // the finished callback runs while the destructor joins
    EXPECT_EQ(liveInFinished.load(), 0);
    EXPECT_FALSE(Thread::isLive(thread));
}

TEST(TqAtomicThread, PendingTasksReachTheLoopInOrderAndCurrentThreadHolds) {
    Trace trace;
    Thread thread(TqString("worker"));
    EXPECT_EQ(thread.name(), TqString("worker"));
    // Each task records its name and adds "-elsewhere" if it ran on any thread but the worker, so
    // a misplaced task shows in the trace.
    auto note = [&](const std::string& what) {
        return [&trace, &thread, what] { trace.add(Thread::currentThread() == &thread ? what : what + "-elsewhere"); };
    };
    // Kept for the loop: they will run, so the posts report true.
    EXPECT_TRUE(thread.postTaskOnLane(note("a"), TqFiberLane::Lane2));
    EXPECT_TRUE(thread.postTaskOnLane(note("b"), TqFiberLane::Lane0));
    EXPECT_TRUE(thread.postTask(note("c")));
    thread.setStartedCallback(note("started"));
    thread.setFinishedCallback([&] {
        trace.add(TqCoreApplication::instance() ? "finished-with-application" : "finished");
        trace.add(Thread::currentThread() == &thread ? "finished-current" : "finished-elsewhere");
    });
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.isRunning());
    EXPECT_TRUE(thread.postTask(note("d")));
    // Five entries are the started callback plus tasks a to d. Waiting for them puts quit() after
    // every task has run.
    ASSERT_TRUE(waitFor([&] { return trace.size() == 5; }));
    thread.quit();
    thread.join();
    EXPECT_FALSE(thread.isRunning());
    // The Lane0 task b runs before the Lane2 task a even though a was posted first. The finished
    // callback runs on the worker thread, and by then no application instance is found.
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"started", "b", "a", "c", "d", "finished", "finished-current"}));
}

TEST(TqAtomicThread, PendingTasksBeyondTheAdmissionLimitAllRunOnceTheThreadStarts) {
    // This is well over the 500-task capacity measured in the saturation test below, yet every
    // post before start() must be accepted and run.
    constexpr int kTasks = 2000;
    std::atomic<int> ran{0};
    Thread thread(TqString("backlog"));
    for (int i = 0; i < kTasks; ++i)
        ASSERT_TRUE(thread.postTask([&] { ran.fetch_add(1); }));
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(waitFor([&] { return ran.load() == kTasks; })) << ran.load();
}

// Work accepted before quit() runs before the loop ends; a post after it is refused, and the
// result says which.
TEST(TqAtomicThread, WorkAcceptedBeforeQuitRunsAndLaterPostsAreRefused) {
    struct Case {
        const char* name;
        bool quitBeforeTheLoopRuns; // from the started callback: stopped before the first turn
    };
    // One case quits from outside while the loop is busy. The other quits from inside the started
    // callback, before the loop has taken its first turn.
    const Case cases[] = {{"quit while the loop is busy", false}, {"quit from the started callback", true}};
    constexpr int kTasks = 300;
    for (const Case& c : cases) {
        std::atomic<int> ran{0};
        std::atomic<int> ranAfterQuit{0};
        Thread thread(TqString("quitting"));
        if (c.quitBeforeTheLoopRuns) {
            for (int i = 0; i < kTasks; ++i)
                ASSERT_TRUE(thread.postTask([&] { ran.fetch_add(1); }));
            thread.setStartedCallback([&] {
                thread.quit();
                // From another thread: the loop's own work may still post to it while it ends.
                std::thread([&] { EXPECT_FALSE(thread.postTask([&] { ranAfterQuit.fetch_add(1); })); }).join();
            });
            // Its result is not asked for: the thread may run the tasks and end before this wakes,
            // and then reports that it is not running.
            thread.start();
        } else {
            ASSERT_TRUE(thread.start());
            // Held until the end of this branch, so the posts and quit() happen while the loop is
            // busy, as the case name says.
            LoopGate busy(thread);
            for (int i = 0; i < kTasks; ++i)
                ASSERT_TRUE(thread.postTask([&] { ran.fetch_add(1); }));
            thread.quit();
            EXPECT_FALSE(thread.postTask([&] { ranAfterQuit.fetch_add(1); })) << c.name;
        }
        // Both cases must run all 300 tasks accepted before quit, and none of the tasks posted
        // after it.
        thread.join();
        EXPECT_EQ(ran.load(), kTasks) << c.name;
        EXPECT_EQ(ranAfterQuit.load(), 0) << c.name;
    }
}

TEST(TqAtomicThread, StartTwiceLaunchesOneThreadAndRestartAfterEnd) {
    Thread thread(TqString("twice"));
    ASSERT_TRUE(thread.start());
    const std::thread::id first = thread.threadId();
    // A second start() on a running thread succeeds without launching a new thread, so the thread
    // id stays the same.
    EXPECT_TRUE(thread.start());
    EXPECT_EQ(thread.threadId(), first);
    thread.quit();
    thread.join();
    // Ended: posts wait for the next run, which takes them.
    std::atomic<bool> ran{false};
    EXPECT_TRUE(thread.postTask([&] { ran = true; }));
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
    // After the restart the object reports a valid thread id for the new run.
    EXPECT_NE(thread.threadId(), std::thread::id());
}

TEST(TqAtomicThread, StartReturnsWhenTheThreadEndsBeforeTheStarterWakes) {
    // Quit from the started callback: the loop never runs and the thread runs through its whole life.
    for (int i = 0; i < tqtest::raceRounds(50, 5); ++i) {
        Thread thread(TqString("brief"));
        thread.setStartedCallback([&] { thread.quit(); });
        // start() runs on another thread with a 20 s limit, so if it never returns the test fails
        // instead of hanging.
        auto started = std::async(std::launch::async, [&] { return thread.start(); });
        ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "start() hung";
        // The result is discarded: the thread may have ended before start() woke, and either
        // answer is accepted.
        started.get();
        thread.join();
        EXPECT_FALSE(thread.isRunning());
    }
}

TEST(TqAtomicThread, QuitOnIdleOrAdoptedThreadDoesNothing) {
    Thread idle(TqString("idle"));
    // quit() on a thread that never started leaves it not running and does nothing else.
    idle.quit();
    EXPECT_FALSE(idle.isRunning());
    std::thread([] {
        EXPECT_EQ(Thread::currentThread(), nullptr);
        // Creating an application on a plain std::thread adopts that thread as "MainThread". It
        // counts as running, start() on it returns true, and its quit() does not stop the
        // application.
        TqCoreApplication app;
        Thread* adopted = Thread::currentThread();
        ASSERT_NE(adopted, nullptr);
        EXPECT_EQ(adopted->name(), TqString("MainThread"));
        EXPECT_EQ(Thread::currentThread(), adopted);
        EXPECT_TRUE(adopted->isRunning());
        EXPECT_TRUE(adopted->start());
        adopted->quit();
        EXPECT_TRUE(app.isRunning());
    }).join();
}

TEST(TqAtomicThread, AdoptedThreadFollowsItsApplications) {
    std::thread([] {
        Thread* adopted = nullptr;
        {
            TqCoreApplication app;
            adopted = Thread::currentThread();
            ASSERT_NE(adopted, nullptr);
        }
        // The application is gone: a post is refused and its task destroyed unrun.
        auto token = std::make_shared<int>(0);
        bool ran = false;
        EXPECT_FALSE(adopted->postTask([token, &ran] { ran = true; }));
        // A use count of 1 means the refused lambda, with its copy of token, has already been
        // destroyed.
        EXPECT_EQ(token.use_count(), 1);
        // A new application on the thread takes its place.
        TqCoreApplication next;
        EXPECT_EQ(Thread::currentThread(), adopted);
        EXPECT_TRUE(adopted->postTask([&] {
            ran = true;
            next.quit();
        }));
        // The task posted above calls next.quit(), which ends this exec call.
        next.exec(20'000'000);
        EXPECT_TRUE(ran);
    }).join();
}

TEST(TqAtomicThread, RefusedTaskIsReportedAsRefused) {
    Thread thread(TqString("saturated"));
    ASSERT_TRUE(thread.start());
    std::atomic<int> accepted{-1};
    thread.postTask([&] {
        // The loop is busy with this task, so nothing is taken off the queues meanwhile.
        int n = 0;
        // Posting stops at the first refusal. The bound of 1000 ends the loop if no post is ever
        // refused.
        while (n < 1000 && Thread::currentThread()->postTask([] {}))
            ++n;
        accepted = n;
    });
    ASSERT_TRUE(waitFor([&] { return accepted.load() >= 0; }));
    EXPECT_EQ(accepted.load(), 499) << "capacity 500, one fiber busy";
}

TEST(TqAtomicThread, DestroyedOnItsOwnThreadDoesNotJoinItself) {
    auto* thread = new Thread(TqString("self-destroying"));
    std::atomic<bool> finishedCalled{false};
    thread->setFinishedCallback([&] { finishedCalled = true; });
    ASSERT_TRUE(thread->start());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> deleted{false};
    thread->postTask([&] {
        // The kernel thread id is recorded before the delete, so the test can later check that
        // this thread is gone.
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        delete thread;
        deleted = true;
    });
    ASSERT_TRUE(waitFor([&] { return deleted.load(); }));
    ASSERT_TRUE(waitFor([&] { return !threadExists(tid.load()); }, std::chrono::seconds(20)))
        << "the thread did not end after its object was destroyed";
    // Deleting the object on its own thread must not join that thread. The thread still ends, and
    // the finished callback is never called.
    EXPECT_FALSE(finishedCalled.load()) << "the callbacks went with the object";
}

TEST(TqAtomicThread, FallbackThreadIsOneRunningThread) {
    std::vector<std::thread> callers;
    std::mutex mutex;
    std::set<Thread*> seen;
    // Eight threads ask for the fallback at the same time. The set must end with exactly one
    // pointer, so every caller got the same object.
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            Thread* fallback = Thread::sharedFallbackThread();
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(fallback);
        });
    }
    for (auto& caller : callers)
        caller.join();
    ASSERT_EQ(seen.size(), 1u);
    Thread* fallback = *seen.begin();
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->isRunning());
    // The fallback thread is already running when returned and accepts posted work.
    EXPECT_EQ(fallback->name(), TqString("TqFallbackCoreThread"));
    std::atomic<bool> ran{false};
    EXPECT_TRUE(fallback->postTask([&] { ran = true; }));
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(TqAtomicThread, CurrentThreadIsNullWithoutLoop) {
    // A plain std::thread with no application has no current Thread.
    std::thread([] { EXPECT_EQ(Thread::currentThread(), nullptr); }).join();
}
