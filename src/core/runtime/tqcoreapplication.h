#pragma once

#include "core/runtime/tqfiberlane.h"
#include "core/runtime/tqfiberpool.h"
#include "core/runtime/tqiodispatcher.h"
#include "core/runtime/tqtimertable.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class TqEvent;
class TqObject;
class TqObjectEventBridge;
namespace tq::atomic {
class Thread;
}

// The per-thread application object and event loop. Every thread that runs a loop owns exactly
// one; instance() returns the calling thread's. It owns the thread's fiber pool (all posted work
// runs there, in lanes 0..3), the two queues of posted object events, the microsecond timer table,
// the command-line argument table, a wake-up eventfd, the optional watchdog thread and one I/O
// readiness dispatcher with its own epoll thread.
//
// One turn of the loop: stop every loop when SIGINT or SIGTERM arrived; else run one lane-0 item;
// else deliver one high-priority object event; else post the callbacks of due timers and run one
// item of lanes 1..3; else deliver one normal object event. With nothing to do the loop waits in
// poll() on the wake eventfd, the process stop eventfd and a timer descriptor set to the next
// timer.
//
// Thread affinity: exec, processEvent, processTimers and notify run on the owner thread (the one
// that built the application). quit, the posting calls, addTimer, removeTimer and postEvent may be
// called from any thread. No lock of the application is held while a task, a timer callback or an
// event delivery runs.
//
// Lifetime: running from construction until quit() or the process stop; a stop is final. Posting
// keeps working after the stop (the work waits) until destruction begins; from then on every post
// is refused (false), so nothing runs on a pool that is being shut down or on freed memory.
class TqCoreApplication {
public:
    // The loop iterations that ended within one millisecond of the last second (see exec).
    struct IterationMeasurement {
        std::int64_t endNs = 0;       // steady clock, end of the last of them
        std::int64_t busyUs = 0;      // spent in processEvent
        std::int64_t iterationUs = 0; // their iteration times: each since the end of the one before
        std::int64_t iterations = 0;
    };

    TqCoreApplication();
    // Also fills the argument table from the command line.
    TqCoreApplication(int argc, char** argv);
    virtual ~TqCoreApplication();
    TqCoreApplication(const TqCoreApplication&) = delete;
    TqCoreApplication& operator=(const TqCoreApplication&) = delete;

    // The calling thread's application. With `create` a thread without one gets a new one (never
    // deleted by this call); without it the result is null on such a thread.
    static TqCoreApplication* instance(bool create = false);

    // Stops the loop for good; any thread. exec returns at its next check.
    void quit();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Runs turns until the loop is stopped; with a non-zero maxDurationUs also returns once that
    // many microseconds have passed since the call (an idle wait never sleeps past that point).
    // Returns the exit code (0).
    virtual int exec(long long maxDurationUs = 0);
    // One turn. Returns 0 when it did something or work may be pending; otherwise the microseconds
    // until the next timer is due, or -1 when there is no timer. With waitForWork it first blocks
    // until an event, a timer or pool work exists.
    int processEvent(bool waitForWork);

    // Queues the task on the lane (values above 3 go to lane 3) and wakes the loop. False when the
    // task was refused (pool saturated: a warning is logged; or the application is being
    // destroyed); the task is then destroyed unrun.
    bool postEventOnLane(std::function<void()> task, TqFiberLane lane);

    // Timers in microseconds; any thread. Callbacks are posted as tasks on their lane when due.
    int addTimer(std::function<void()> callback, int intervalUs, bool singleShot, TqFiberLane lane);
    void removeTimer(int id);
    // Posts the callbacks of due timers; returns the microseconds until the next one, INT_MAX when
    // there is none. Owner thread.
    int processTimers();

    // The command-line argument table (see parseArguments).
    void parseArguments(int argc, char** argv);
    // The stored value, also when it is empty; defaultValue when the key is absent.
    TqString getArgument(const TqString& key, const TqString& defaultValue = TqString()) const;
    bool hasArgument(const TqString& key) const;
    const TqMap<TqString, TqString>& arguments() const { return arguments_; }

    // Events addressed to objects. postEvent takes ownership of the event and delivers it later on
    // the receiver's thread (priority 1 or more before normal events); any thread. notify delivers
    // at once on the calling thread. Both need the object layer's bridge.
    void postEvent(TqObject* receiver, TqEvent* event, int priority = 0);
    virtual bool notify(TqObject* receiver, TqEvent* event);
    const std::vector<TqObject*>& eventFilters() const { return eventFilters_; }
    static void setObjectEventBridge(TqObjectEventBridge* bridge);

    // Starts this application's watchdog once: a thread that checks every 5 ms whether one fiber
    // dispatch has been running for 11 ms or more, and logs and counts each such dispatch once.
    // It never interrupts the dispatch.
    void activeWatchDog();
    std::uint64_t watchdogOverrunCount() const { return watchdogOverruns_.load(std::memory_order_relaxed); }

    // Stack size of the fibers the pool creates from now on (0: the pool's default).
    void setEventFiberStackSize(unsigned int bytes);

    TqFiberPool& fiberPool() { return fiberPool_; }
    TqIoDispatcher& ioDispatcher() { return ioDispatcher_; }
    std::uint64_t runtimeId() const { return runtimeId_; }
    std::thread::id ownerThread() const { return ownerThread_; }
    // Duration of the last processEvent call, in µs.
    std::int64_t lastBusyUs() const { return lastBusyUs_.load(std::memory_order_relaxed); }
    // The records of the last second, oldest first, and the totals since start, in µs. Booked at
    // least once per millisecond and before every idle wait.
    std::vector<IterationMeasurement> iterationMeasurements() const;
    std::int64_t busyTotalUs() const;
    std::int64_t iterationTotalUs() const;

    // True once SIGINT or SIGTERM reached the process (after the first application installed the
    // handlers); never cleared.
    static bool processStopRequested();

private:
    friend class tq::atomic::Thread;

    struct PostedObjectEvent_ {
        TqObject* receiver = nullptr;
        TqEvent* event = nullptr;
        int priority = 0;
    };

    void construct_(int argc, char** argv, bool withArguments);
    // Keeps the application from being destroyed until unpin_(); false (nothing kept) once its
    // destruction has begun. Lets a holder of a plain pointer post without holding its own lock.
    bool pin_();
    void unpin_();
    void initFibers();
    bool postEventOnLaneImpl_(std::function<void()> task, TqFiberLane lane, bool instrument);
    void wakeIfIdle_();
    void writeWake_() const;
    void idleWait_(int result, std::int64_t deadlineNs, std::uint64_t timerGeneration);
    bool hasPendingWork_();
    // Iterations not booked yet (owner thread only).
    struct PendingIterations_ {
        std::int64_t slot = -1; // millisecond of the steady clock
        std::int64_t endNs = 0;
        std::int64_t busyNs = 0;
        std::int64_t iterationNs = 0;
        std::int64_t iterations = 0;
    };
    void bookIterations_(PendingIterations_& pending);
    void deliverPostedEvent_(const PostedObjectEvent_& entry);
    void watchdogLoop();

    static std::map<std::thread::id, TqCoreApplication*>& instanceRegistry();
    static std::mutex& instanceRegistryMutex();
    static TqCoreApplication*& threadLocalInstance_();
    static std::uint64_t nextRuntimeApplicationId_();
    static void stopAllLoops_();
    static int processStopEventFd_();
    static void installUnixSignalHandlersOnce_();
    static void unixTerminateSignalHandler_(int signal, siginfo_t* info, void* context);

    std::atomic<bool> running_{true};
    std::atomic<int> exitCode_{0};
    std::uint64_t runtimeId_ = 0;
    std::uint64_t threadKey_ = 0;
    std::thread::id ownerThread_;

    std::thread watchdogThread_;
    std::atomic<bool> watchdogActive_{false};
    std::atomic<bool> preemptRequested_{false};
    std::atomic<std::int64_t> dispatchStartNs_{0};
    std::atomic<void*> dispatchingFiber_{nullptr};
    std::atomic<std::uint64_t> watchdogOverruns_{0};

    TqFiberPool fiberPool_;
    std::deque<PostedObjectEvent_> postedEvents_;       // under mutex_
    std::deque<PostedObjectEvent_> highPriorityEvents_; // under mutex_
    // The sizes of the two queues, changed under mutex_ and read without it by the turn.
    std::atomic<std::size_t> normalEventCount_{0};
    std::atomic<std::size_t> urgentEventCount_{0};
    std::vector<TqObject*> eventFilters_;
    mutable std::mutex mutex_;
    std::condition_variable wakeCondition_;
    std::atomic<int> workWaiters_{0}; // processEvent(true) callers waiting on wakeCondition_

    mutable std::mutex iterationMutex_;
    std::deque<IterationMeasurement> iterationMeasurements_; // under iterationMutex_
    std::int64_t busyTotalNs_ = 0;                           // under iterationMutex_
    std::int64_t iterationTotalNs_ = 0;                      // under iterationMutex_
    std::atomic<std::int64_t> lastBusyUs_{0};

    unsigned int fiberStackSize_ = 0;
    TqTimerTable timers_;
    // Bumped by every timer change, so an idle wait computed before the change is not entered.
    std::atomic<std::uint64_t> timerGeneration_{0};
    TqMap<TqString, TqString> arguments_;

    void* mainFiber_ = nullptr;
    int wakeFd_ = -1;
    int timerFd_ = -1; // one-shot timer of the idle wait, re-armed for every wait
    // Set while the loop is about to wait or waits in poll: posters write the wake eventfd only
    // then, so posting to a busy loop costs no system call.
    std::atomic<bool> idleWaiting_{false};
    // Set when destruction begins; posts are refused from then on. Posts in progress are counted
    // so destruction waits for them before it shuts the pool down.
    std::atomic<bool> closing_{false};
    std::atomic<int> postsInFlight_{0};

    TqIoDispatcher ioDispatcher_;
};
