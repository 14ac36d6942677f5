#pragma once

#include "core/base/tqlogthrottle.h"
#include "core/loop/tqfiberlane.h"
#include "core/loop/tqfiberpool.h"
#include "core/loop/tqiodispatcher.h"
#include "core/loop/tqruntimeprofiler.h"
#include "core/loop/tqtimertable.h"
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
// poll() on the wake eventfd, the process stop eventfd, a timer descriptor set to the next timer
// and, while it has loop watches (watchOnLoop), the dispatcher's loop set. A busy loop with loop
// watches looks at that set at the start of a turn once kLoopWatchBusyCheckNs have passed since
// it last did.
//
// Thread affinity: exec, processEvent, processTimers and notify run on the owner thread (the one
// that built the application). quit, the posting calls, addTimer, removeTimer and postEvent may be
// called from any thread. No lock of the application is held while a task, a timer callback or an
// event delivery runs.
//
// Lifetime: running from construction until quit() or the process stop; a stop is final. After the
// stop, posts from other threads are refused (false) while exec runs the work accepted before it
// (and what that work posts to its own loop, within a bound of turns); once destruction begins
// every post is refused, so nothing runs on a pool that is being shut down or on freed memory.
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

    // Stops the loop for good; any thread. From here on posts from other threads are refused; exec
    // runs the work it had accepted (and what that work posts to its own loop, within a bound) and
    // returns.
    void quit();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Runs turns until the loop is stopped; with a non-zero maxDurationUs also returns once that
    // many microseconds have passed since the call (an idle wait never sleeps past that point).
    // On a loop stopped already it only runs the work accepted before the stop, as after a stop
    // in a turn. Returns the exit code (0).
    virtual int exec(long long maxDurationUs = 0);
    // One turn. Returns 0 when it did something or work may be pending; otherwise the microseconds
    // until the next timer is due, or -1 when there is no timer. With waitForWork it first blocks
    // until an event, a timer or pool work exists.
    int processEvent(bool waitForWork);

    // Queues the task on the lane (values above 3 go to lane 3) and wakes the loop. False when the
    // task was refused: Limited work on a saturated pool (a warning is logged: the first refusal,
    // then at most one line a second with the number refused since the last), a post from another
    // thread after the loop stopped, or any post once the application is being destroyed; the task
    // is then destroyed unrun. True means the task runs before the loop ends.
    bool postEventOnLane(std::function<void()> task, TqFiberLane lane,
                         TqPostAdmission admission = TqPostAdmission::Limited);

    // Timers in microseconds; any thread. Callbacks are posted as tasks on their lane when due.
    int addTimer(std::function<void()> callback, int intervalUs, bool singleShot, TqFiberLane lane);
    void removeTimer(int id);
    // Posts the callbacks of due timers; returns the microseconds until the next one, INT_MAX when
    // there is none. Owner thread.
    int processTimers();

    // Parking and waking pooled fibers (tqcoreapplication_yield.cpp). A work item takes an id, hands
    // it to whatever will wake it, then parks; its thread's loop goes on with other work meanwhile.
    // The next id of the process-wide counter: -1, -2, -3, ... (the complement of the counter).
    static int generateYieldId();
    // Parks the calling pooled fiber of this application (the calling thread's) under yieldId and
    // returns true once it has been woken and dispatched again; at once when the wake came first.
    // False at once, without parking, when the caller is not a pooled fiber of this application
    // (the main fiber, another thread); false also when the loop's shutdown continued the fiber.
    bool yieldFiber(int yieldId);
    // The same, telling a refusal (Refused) and a continuation by shutdown (Quit) apart.
    TqFiberPool::ParkResult parkFiber(int yieldId);
    // Queues the fiber parked under yieldId to resume on `lane` of its own loop and wakes that loop;
    // any thread. A wake for an id under which no fiber is parked yet is kept until a fiber parks
    // under it (which then returns at once) or forgetYieldWake drops it, so each park is to be woken
    // once; a further wake while the woken fiber waits to resume does nothing.
    static void routeYieldWakeAcrossInstances_(int yieldId, TqFiberLane lane);
    // Drops a wake kept for yieldId: for a caller that took an id and will not park under it.
    static void forgetYieldWake(int yieldId);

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

    // Watches `fd` on this loop itself rather than through the dispatcher's epoll thread: readiness
    // wakes this thread only, and `callback` runs here as a lane-2 task, with the dispatcher's
    // guarantees (see TqIoDispatcher). Owner thread only: elsewhere, and in the cases where
    // watchFd would refuse, the result is 0. Ended with ioDispatcher().remove(token).
    unsigned long watchOnLoop(int fd, unsigned int interest, TqIoDispatcher::Callback callback);
    // While the loop is busy it looks at its loop watches at most this often.
    static constexpr std::int64_t kLoopWatchBusyCheckNs = 20'000;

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

    // Runtime profiler hooks. Profiler sessions watch the loop's fiber dispatches and get spans
    // around posted tasks (postEventOnLane), timer callbacks and object event deliveries (notify);
    // telemetry sessions get an iteration snapshot. Snapshots are published each time exec books
    // its iterations: at least once per millisecond of a busy loop and after every idle wait.
    // Attaching and detaching work from any thread; attaching fails (false) for a null session, a
    // session already attached here, or an application being destroyed. With nothing attached the
    // hooks cost the loop one relaxed atomic load each.
    bool attachProfilerSession(std::shared_ptr<TqRuntimeProfilerSession> session);
    bool detachProfilerSession(const std::shared_ptr<TqRuntimeProfilerSession>& session);
    // Detaches every profiler session and unlinks the fiber pool's observer; the destructor calls it.
    void detachAllProfilerSessions();
    // A detached telemetry session is told so (onDetached), also by the destructor.
    bool attachTelemetrySession(std::shared_ptr<TqRuntimeTelemetrySession> session);
    bool detachTelemetrySession(const std::shared_ptr<TqRuntimeTelemetrySession>& session);
    TqRuntimeApplicationDescriptor runtimeApplicationDescriptor() const;
    // Process-wide observers told of every application built and destroyed from now on (see
    // TqCoreApplicationRegistryObserver for their lifetime). Null and duplicates are ignored.
    static void addRegistryObserver(TqCoreApplicationRegistryObserver* observer);
    static void removeRegistryObserver(TqCoreApplicationRegistryObserver* observer);

private:
    friend class tq::atomic::Thread;
    friend struct TqCoreApplicationTestAccess; // shortens the stack release periods

    struct PostedObjectEvent_ {
        TqObject* receiver = nullptr;
        TqEvent* event = nullptr;
        int priority = 0;
    };

    // Session lists are replaced, never changed in place: a hook copies the pointer under the lock
    // and walks an immutable list outside it.
    using ProfilerSessions_ = std::shared_ptr<const std::vector<std::shared_ptr<TqRuntimeProfilerSession>>>;
    using TelemetrySessions_ = std::shared_ptr<const std::vector<std::shared_ptr<TqRuntimeTelemetrySession>>>;

    // The fiber pool's observer while profiler sessions are attached: relays every dispatch to them.
    class ProfilerRelay_ : public TqFiberPoolObserver {
    public:
        explicit ProfilerRelay_(TqCoreApplication* application) : application_(application) {}
        void onFiberDispatchEnter(TqFiberLane lane, bool resumed) override;
        void onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) override;

    private:
        TqCoreApplication* application_;
    };

    // Spans opened on several sessions around one piece of work; closed, last session first, when
    // the object goes (also by an exception).
    class MultiRuntimeScopedSpan_ {
    public:
        MultiRuntimeScopedSpan_(TqCoreApplication& application, ProfilerSessions_ sessions, std::uint32_t kind,
                                const char* name, std::uint32_t lane);
        ~MultiRuntimeScopedSpan_();
        MultiRuntimeScopedSpan_(const MultiRuntimeScopedSpan_&) = delete;
        MultiRuntimeScopedSpan_& operator=(const MultiRuntimeScopedSpan_&) = delete;

    private:
        bool opened_(std::size_t index) const;
        ProfilerSessions_ sessions_;
        std::uint64_t openedMask_ = 0;   // the first 64 sessions on which a span was opened
        std::vector<bool> openedBeyond_; // the others
    };

    void construct_(int argc, char** argv, bool withArguments);
    // Keeps the application from being destroyed until unpin_(); false (nothing kept) once its
    // destruction has begun. Lets a holder of a plain pointer post without holding its own lock.
    bool pin_();
    void unpin_();
    void initFibers();
    // callerPinned: the caller holds pin_() for the whole call.
    bool postEventOnLaneImpl_(std::function<void()> task, TqFiberLane lane, bool instrument,
                              TqPostAdmission admission, bool callerPinned = false);
    // After the loop stopped, on the owner thread: runs the work accepted before the stop, and what
    // it posts to this loop, until nothing is left or a bound of turns is reached. Timers no
    // longer fire.
    void runAcceptedWork_();
    // Holds a poster without a loop of its own while kept work beyond the ceiling waits here (see
    // postEventOnLaneImpl_); releases the waiters when the load has come down or the loop stops.
    void throttleKeptPoster_();
    void releaseThrottledPosters_();
    void wakeIfIdle_();
    // Looks at the loop watches when they are due while the loop is busy (owner thread).
    void pollLoopWatchesIfDue_();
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

    // Profiler hooks (tqcoreapplication_profiler.cpp). The loop tests the counts first.
    bool observed_() const { return hookSessionCount_.load(std::memory_order_relaxed) != 0; }
    bool profiled_() const { return profilerSessionCount_.load(std::memory_order_relaxed) != 0; }
    void bindTelemetrySessionsToCurrentThread_();
    ProfilerSessions_ profilerSessionsForCurrentThread_();
    // The attached sessions that capture and take automatic spans; null when there is none.
    ProfilerSessions_ autoRuntimeProfilerSessionsSnapshot_() const;
    // Wraps a task in spans of the given kind on the sessions.
    std::function<void()> instrumentTask_(std::function<void()> task, ProfilerSessions_ sessions, std::uint32_t kind,
                                          const char* name, TqFiberLane lane);
    void publishRuntimeIterationSnapshot_(std::int64_t lastIterationUs);
    void announceRuntimeApplicationRegistered_();
    void announceRuntimeApplicationUnregistered_(const TqRuntimeApplicationDescriptor& descriptor);
    // Takes the telemetry sessions out and tells each it is detached (destructor).
    void detachAllTelemetrySessions_();
    ProfilerSessions_ profilerSessionList_() const;
    TelemetrySessions_ telemetrySessionList_() const;

    static std::map<std::thread::id, TqCoreApplication*>& instanceRegistry();
    static std::mutex& instanceRegistryMutex();
    static TqCoreApplication*& threadLocalInstance_();
    static std::uint64_t nextRuntimeApplicationId_();
    static void stopAllLoops_();
    static int processStopEventFd_();
    static void installUnixSignalHandlersOnce_();
    static void unixTerminateSignalHandler_(int signal, siginfo_t* info, void* context);
    static std::vector<TqCoreApplicationRegistryObserver*>& instanceRegistryObservers_();
    static std::mutex& instanceRegistryObserversMutex_();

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
    // Owner thread: since when the fiber pool has finished no task (steady clock), and its count of
    // finished tasks then; idle fibers' stacks are released once that lasts a period.
    std::int64_t stackQuietSinceNs_ = 0;
    std::uint64_t stackQuietTasks_ = ~std::uint64_t(0);
    bool stacksReleasedWhileQuiet_ = false;
    // Owner thread: when idle fibers' stacks were last given back (steady clock).
    std::int64_t lastStackReleaseNs_ = 0;
    // How long the pool finishes no task before every idle stack goes back, and how often a loop
    // that is never quiet that long (a timer every half second) gives back those its work did not
    // use meanwhile. Tests shorten them before exec.
    static constexpr std::int64_t kStackQuietPeriodNs = 1'000'000'000;
    static constexpr std::int64_t kStackReleaseIntervalNs = 10'000'000'000;
    std::int64_t stackQuietPeriodNs_ = kStackQuietPeriodNs;
    std::int64_t stackReleaseIntervalNs_ = kStackReleaseIntervalNs;

    mutable std::mutex descriptorMutex_;
    TqString runtimeRole_{"core"}; // under descriptorMutex_
    TqString runtimeLabel_;        // under descriptorMutex_
    bool runtimeFlag_ = false;     // under descriptorMutex_
    mutable std::mutex profilerMutex_;
    ProfilerSessions_ profilerSessions_; // under profilerMutex_; null when empty
    ProfilerRelay_ profilerRelay_{this};
    mutable std::mutex telemetryMutex_;
    TelemetrySessions_ telemetrySessions_; // under telemetryMutex_; null when empty
    // Attached sessions: profiler ones, telemetry ones, and both together. Changed under the
    // lists' mutexes, read by the loop without them.
    std::atomic<int> profilerSessionCount_{0};
    std::atomic<int> telemetrySessionCount_{0};
    std::atomic<int> hookSessionCount_{0};

    unsigned int fiberStackSize_ = 0;
    TqTimerTable timers_;
    // Bumped by every timer change, so an idle wait computed before the change is not entered.
    std::atomic<std::uint64_t> timerGeneration_{0};
    TqMap<TqString, TqString> arguments_;
    // Owner thread: when the loop last looked at its loop watches (steady clock).
    std::int64_t lastLoopWatchPollNs_ = 0;

    void* mainFiber_ = nullptr;
    int wakeFd_ = -1;
    int timerFd_ = -1; // one-shot timer of the idle wait, armed at an absolute steady-clock time
    // What timerFd_ is armed for (steady-clock ns), 0 when it must be armed anew (never armed, or
    // it went off): a wait for the same deadline as the previous one needs no system call.
    std::int64_t timerFdArmedNs_ = 0;
    // Set while the loop is about to wait or waits in poll: posters write the wake eventfd only
    // then, so posting to a busy loop costs no system call.
    std::atomic<unsigned> idleWaiting_{0}; // 1 or 0
    // Set when destruction begins; posts are refused from then on. Posts in progress are counted
    // so destruction waits for them before it shuts the pool down.
    std::atomic<bool> closing_{false};
    bool draining_ = false; // owner thread only: runAcceptedWork_ is running turns
    // Kept work is never refused for load; to keep its memory bounded, a poster that has no loop of
    // its own waits while more than this is queued, until half of it has run. Loop threads never
    // wait (two loops posting to each other would wait for ever).
    static constexpr std::size_t kKeptCeiling = 64 * TqFiberPool::kDefaultCapacity;
    std::mutex throttleMutex_;
    std::condition_variable throttleCondition_;
    std::atomic<int> throttledPosters_{0};
    std::atomic<int> postsInFlight_{0};
    // Refusals for saturation: due timers retry every turn, so a full pool would write a line per
    // turn and timer.
    TqLogThrottle saturationLog_;

    TqIoDispatcher ioDispatcher_;
};
