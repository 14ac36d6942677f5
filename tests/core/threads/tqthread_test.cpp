#include "core/threads/tqthread.h"

#include "core/object/tqevent.h"
#include "core/loop/tqcoreapplication.h"
#include "core/object/tqpointer.h"
#include "core/threads/tqtimer.h"
#include "support/tqfallbacksettle.h"
#include "support/tqlogcapture.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"
#include "support/tqtrace.h"
#include "support/tqsanitizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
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
    TqObject::connect(&thread, &TqThread::started,
                      [&] { trace.add(Thread::currentThread() == thread.thread() ? "started" : "started-elsewhere"); });
    TqObject::connect<TqThread>(&thread, TqString("started"), [&] { startedByName.fetch_add(1); });

    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(waitFor([&] { return thread.runs.load() == 1; }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"started", "run"}));
    EXPECT_EQ(startedByName.load(), 1);

    // Stopped and waited for, it starts anew: started() and run() once more.
    thread.quit();
    thread.wait();
    EXPECT_FALSE(thread.thread()->isRunning());
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(waitFor([&] { return thread.runs.load() == 2; }));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"started", "run", "started", "run"}));
}

TEST(TqThread, SecondStartWhileRunningIsRefusedWithAWarning) {
    TqLogCapture log;
    TqThread thread(TqString("busy-one"));
    ASSERT_TRUE(thread.start());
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
    thread.postTaskOnLane(note("before-start"), TqFiberLane::Lane2);
    ASSERT_TRUE(thread.start());
    thread.postTaskOnLane(note("lane3"), TqFiberLane::Lane3);
    ASSERT_TRUE(waitFor([&] { return trace.get().size() == 2; }));
    thread.quit();
    thread.wait();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"before-start", "lane3", "finished"}));
}

TEST(TqThread, DestroyingARunningThreadEmitsFinishedBeforeTheDestructorReturns) {
    std::atomic<bool> finished{false};
    std::thread::id finishedOn;
    auto* thread = new TqThread(TqString("doomed"));
    TqObject::connect(thread, &TqThread::finished, [&] {
        finishedOn = std::this_thread::get_id();
        finished = true;
    });
    ASSERT_TRUE(thread->start());
    delete thread;
    EXPECT_TRUE(finished.load());
    EXPECT_NE(finishedOn, std::this_thread::get_id());
}

TEST(TqThread, ClassNames) {
    TqThread thread(TqString("names"));
    EXPECT_EQ(thread.className(), TqString("TqThread"));
    EXPECT_EQ(thread.classHierarchy(), (TqList<TqString>{TqString("TqThread"), TqString("TqObject")}));
    EXPECT_EQ(thread.name(), TqString("names"));
    EXPECT_EQ(thread.thread()->name(), TqString("names"));
}

namespace {

class Target : public TqObject {
public:
    using TqObject::TqObject;
    void ping() { emitSignal(&Target::ping, "ping"); }
    void onPing() { pings.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> pings{0};
};

class Pinger : public TqObject {
public:
    void ping() { emitSignal(&Pinger::ping, "ping"); }
};

} // namespace

// Other threads keep addressing work to objects of a TqThread while it is deleted: every path that
// checks the thread object and then uses it must survive the deletion falling in between.
TEST(TqThreadDeletion, WorkAddressedToItsObjectsFromOtherThreadsWhileItIsDeleted) {
    struct Objects {
        Pinger sender;
        Target* target = nullptr;
        TqTimer* timer = nullptr;
        std::vector<TqPointer<TqObject>> spares; // each given one deleteLater
        std::atomic<std::size_t> nextSpare{0};
        // Once their thread is gone, a timer's calls run on the caller, like any plain member call:
        // the posters take turns then, each on a loop of its own.
        std::mutex timerCalls;
    };
    struct Case {
        const char* name;
        std::function<void(Objects&)> act;
        bool posterLoops = false;
        std::size_t spares = 0;
    };
    const Case cases[] = {
        {"automatic signal", [](Objects& o) { o.sender.ping(); }},
        {"deferred deletion",
         [](Objects& o) {
             const std::size_t i = o.nextSpare.fetch_add(1);
             if (i < o.spares.size())
                 if (TqObject* spare = o.spares[i].data())
                     spare->deleteLater();
         },
         false, 400},
        {"timer start and stop",
         [](Objects& o) {
             std::lock_guard<std::mutex> lock(o.timerCalls);
             o.timer->start(1000);
             o.timer->stop();
         },
         true},
        {"posted event carried to its receiver's thread",
         [](Objects& o) {
             auto* event = new TqEvent(1000);
             if (!tqForwardPostedEventToReceiverThread(o.target, event, 0))
                 delete event; // not carried: it stays the poster's
         }},
    };
    constexpr int kCycles = tqtest::raceRounds(20, 1);
    constexpr int kPosters = 3;
    // Work in flight is bounded: every act may leave work queued on the doomed loop, and a loop that
    // stops runs all it accepted before it ends. Posters acting without bound outpace the loop (a
    // poster with a loop of its own is never held back), so the deletion waited for a backlog that
    // grew with the machine's slowness: minutes on two busy cores. So each poster acts a few times,
    // then a burst that overlaps the deletion, then a few times once the thread is gone.
    enum Stage : int { Warming, Deleting, Deleted };
    constexpr int kActsPerStage[] = {4, 2000, 8};
    for (const Case& c : cases) {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            auto* thread = new TqThread(TqString("doomed"));
            ASSERT_TRUE(thread->start());
            Objects objects;
            ASSERT_TRUE(tqtest::runOn(*thread->thread(), [&] {
                objects.target = new Target();
                objects.timer = new TqTimer();
                for (std::size_t i = 0; i < c.spares; ++i)
                    objects.spares.emplace_back(new TqObject());
            }));
            TqObject::connect(&objects.sender, &Pinger::ping, objects.target, &Target::onPing, ConnectionType::Auto);
            std::atomic<int> stage{Warming};
            std::atomic<int> acted{0};
            std::vector<std::thread> posters;
            for (int i = 0; i < kPosters; ++i) {
                posters.emplace_back([&] {
                    std::unique_ptr<TqCoreApplication> loop;
                    if (c.posterLoops)
                        loop = std::make_unique<TqCoreApplication>();
                    for (int own = Warming; own <= Deleted; ++own) {
                        if (stage.load() < own)
                            stage.wait(own - 1);
                        for (int n = 0; n < kActsPerStage[own] && (own == Deleted || stage.load() == own); ++n) {
                            c.act(objects);
                            acted.fetch_add(1);
                        }
                    }
                });
            }
            ASSERT_TRUE(waitFor([&] { return acted.load() >= kPosters * kActsPerStage[Warming]; })) << c.name;
            stage.store(Deleting);
            stage.notify_all();
            delete thread;
            stage.store(Deleted);
            stage.notify_all();
            for (auto& poster : posters)
                poster.join();
            // Deletions that went to the fallback thread are done before the rest goes here.
            ASSERT_TRUE(tqtest::settleFallbackThread());
            delete objects.timer;
            delete objects.target;
            for (auto& spare : objects.spares)
                delete spare.data();
        }
    }
}
