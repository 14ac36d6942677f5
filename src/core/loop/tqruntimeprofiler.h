#pragma once

#include "core/loop/tqfiberlane.h"
#include "core/loop/tqfiberpool.h"
#include "core/loop/tqfiberpoolobserver.h"
#include "core/types/tqstring.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TqCoreApplication;

// The state of one loop after an iteration, handed to the telemetry and profiler sessions of its
// application.
struct TqRuntimeIterationSnapshot {
    // Busy time (spent in processEvent) against iteration time, since the loop started and over
    // the last second; 0 while there is no iteration time.
    double loadPercentTotal = 0.0;
    double loadPercentLastSecond = 0.0;
    std::int64_t lastBusyUs = 0;      // the last processEvent call
    std::int64_t lastIterationUs = 0; // the last iteration, from the end of the one before
    std::uint32_t queuedEvents = 0;
    std::uint32_t queuedHighPriorityEvents = 0;
    std::uint32_t timerCount = 0;
    TqFiberPool::Stats fiberPool;
};

// The identity of one core application, announced to registry observers.
struct TqRuntimeApplicationDescriptor {
    std::uint64_t runtimeId = 0;
    std::uint64_t threadKey = 0; // standard hash of the creating thread's std::thread::id
    TqString role;               // "core" unless set otherwise
    TqString label;              // role + " runtime #" + runtimeId unless set otherwise
    bool runtimeFlag = false;
};

// Told when a core application is built (at the end of its construction) and when it goes away
// (during its destruction), in both cases on the application's own thread and without any lock of
// the loop held. Observers are kept as plain pointers (TqCoreApplication::addRegistryObserver): an
// observer must stay valid while an application may still be built or destroyed, also after its
// removal, since a call may already be on its way.
class TqCoreApplicationRegistryObserver {
public:
    virtual ~TqCoreApplicationRegistryObserver() = default;
    virtual void onRuntimeApplicationRegistered(TqCoreApplication* application,
                                                const TqRuntimeApplicationDescriptor& descriptor) = 0;
    virtual void onRuntimeApplicationUnregistered(const TqRuntimeApplicationDescriptor& descriptor) = 0;
};

// A session that receives a snapshot of a loop after its iterations
// (TqCoreApplication::attachTelemetrySession). Always held by std::shared_ptr; the loop keeps its
// own reference while it calls the session, so a session detached meanwhile stays valid until the
// call returns. The network layer's socket traffic telemetry implements it.
class TqRuntimeTelemetrySession {
public:
    virtual ~TqRuntimeTelemetrySession() = default;
    // The application let go of the session (detached, or destroyed).
    virtual void onDetached() = 0;
    // The loop is about to call the session from the calling thread (its loop thread). Called
    // often: when the loop starts and before every work item and dispatch.
    virtual void bindToCurrentThread() {}
    // On the loop thread, after iterations; see TqCoreApplication::exec for how often.
    virtual void updateIterationSnapshot(const TqRuntimeIterationSnapshot& snapshot) = 0;
};

// Watches the work of a loop while it is attached to its application
// (TqCoreApplication::attachProfilerSession): every fiber dispatch (as a fiber-pool observer, through
// the application's relay), a stack of open scopes (spans the loop opens around posted tasks, timer
// callbacks and object event deliveries), atomic fields that tell which scope runs at this moment,
// a fixed ring of recorded events (finished scopes, resumed-fiber dispatches) and the newest
// iteration snapshot.
//
// Thread affinity: the session belongs to the first thread it is bound to (the loop thread of the
// application it was attached to first). Dispatch and scope calls from any other thread are
// ignored, so the scope stack and the ring have a single writer even when the session is attached
// to applications on several threads. Readers (takeEvents, activeScope, lastIteration, the counters)
// may run on any thread.
//
// Ring: length N fixed at creation, holding at most N - 1 events; an event that finds it full is
// dropped and counted. Recording never allocates and the dispatch and scope calls take no lock.
//
// Scope time: a scope opened on a pooled fiber counts only while its fiber is dispatched, so time
// parked in the middle of the work is not counted. A scope opened outside a dispatch (an object
// event delivered by the loop itself) runs on the loop's own stack, which cannot park: it counts
// from the moment it is opened. The scopes form one stack per session and every dispatch counts
// toward the top scope: a dispatch that opens no span while a parked fiber's scope is on top
// counts toward that scope, and when fibers park with scopes open and continue in another order
// than they began, a closing span closes the top scope, which may be another fiber's.
//
// Lifetime: always held by std::shared_ptr (create()). Attached sessions are also kept in the
// profiler service's registry (TqRuntimeProfilerService) until they are detached everywhere.
class TqRuntimeProfilerSession : public TqFiberPoolObserver,
                                 public std::enable_shared_from_this<TqRuntimeProfilerSession> {
public:
    // Scope and event kinds, and their names (static texts, compared by pointer if one likes).
    static constexpr std::uint32_t kPostedEventKind = 1;
    static constexpr std::uint32_t kObjectEventKind = 2;
    static constexpr std::uint32_t kTimerKind = 3;
    static constexpr std::uint32_t kFiberResumeKind = 4;
    static constexpr std::uint32_t kNoScopeKind = 5;
    static constexpr const char* kPostedEventName = "posted_event";
    static constexpr const char* kObjectEventName = "object_event";
    static constexpr const char* kTimerName = "timer";
    static constexpr const char* kFiberResumeName = "fiber_resume";
    static constexpr const char* kEmptyName = "";

    // One event taken from the ring.
    struct RecordedEvent {
        std::uint32_t kind = 0;
        const char* name = kEmptyName; // never null
        std::int64_t valueUs = 0;      // a scope's running time, or a resumed dispatch's duration
        std::uint64_t threadKey = 0;   // the session's thread
        std::uint32_t lane = 0;
    };

    // The scope running on the session's loop right now; sequence 0, kind kNoScopeKind, lane 2 and
    // the empty name when none runs.
    struct ActiveScope {
        std::uint64_t sequence = 0;
        std::int64_t sinceNs = 0; // steady clock: when the scope last started running
        std::uint32_t kind = kNoScopeKind;
        std::uint32_t lane = 2;
        const char* name = kEmptyName;
    };

    // A ring of `ringLength` slots (at least 1; values below are raised to 1). With autoSpans the
    // loops open their spans on the session by themselves; with capturing the finished scopes and
    // resumed dispatches are recorded.
    static std::shared_ptr<TqRuntimeProfilerSession> create(std::size_t ringLength, bool autoSpans = true,
                                                            bool capturing = true);
    ~TqRuntimeProfilerSession() override;
    TqRuntimeProfilerSession(const TqRuntimeProfilerSession&) = delete;
    TqRuntimeProfilerSession& operator=(const TqRuntimeProfilerSession&) = delete;

    // Fiber-pool observer operations, on the loop thread.
    void onFiberDispatchEnter(TqFiberLane lane, bool resumed) override;
    void onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) override;

    bool autoSpans() const { return autoSpans_; }
    bool isAttached() const { return attached_.load(std::memory_order_acquire); }
    bool isCapturing() const { return capturing_.load(std::memory_order_acquire); }
    void setCapturing(bool capturing) { capturing_.store(capturing, std::memory_order_release); }

    std::size_t ringLength() const { return ringLength_; }
    // Takes every event recorded so far out of the ring, oldest first; any thread (readers are
    // serialised among themselves).
    std::vector<RecordedEvent> takeEvents();
    std::uint64_t droppedEvents() const { return droppedEvents_.load(std::memory_order_relaxed); }

    ActiveScope activeScope() const;
    // True while a dispatch that continues a suspended fiber runs on the session's loop.
    bool dispatchActive() const { return dispatchActive_.load(std::memory_order_acquire); }
    TqRuntimeIterationSnapshot lastIteration() const;

    // The thread the session belongs to; 0 / no thread until it is bound.
    bool isThreadBound() const { return threadBound_.load(std::memory_order_acquire); }
    std::uint64_t threadKey() const;
    pid_t threadId() const;

    // The session bound most recently on the calling thread, null when none (or it is gone).
    static std::shared_ptr<TqRuntimeProfilerSession> currentSession();

private:
    friend class TqCoreApplication;
    friend class TqRuntimeProfilerService;

    struct ScopeFrame_ {
        std::uint32_t kind = 0;
        const char* name = nullptr;
        std::uint32_t lane = 0;
        bool record = true;
        std::uint64_t sequence = 0;
        std::int64_t accumulatedNs = 0; // running time gathered while its fiber was switched out
        std::int64_t resumeNs = 0;      // when it last started running; 0 while it is not running
    };

    struct RuntimeEvent_ {
        std::uint32_t kind = 0;
        const char* name = kEmptyName;
        std::int64_t value = 0;
        std::uint64_t threadKey = 0;
        std::uint32_t lane = 0;
    };

    TqRuntimeProfilerSession(std::size_t ringLength, bool autoSpans, bool capturing);

    // Records the calling thread as the session's thread (the first one only) and makes the
    // session the thread's current one.
    void bindCurrentThread_();
    // Opens / closes a scope. pushScope_ returns false (nothing opened) on a thread that is not
    // the session's; popScope_ closes the top scope and ignores an empty stack.
    bool pushScope_(std::uint32_t kind, const char* name, std::uint32_t lane);
    void popScope_();
    void publishCurrentActiveScope_();
    void appendEvent_(std::uint32_t kind, const char* name, std::int64_t valueUs, std::uint32_t lane);
    bool onBoundThread_() const;
    void storeIteration_(const TqRuntimeIterationSnapshot& snapshot);

    const bool autoSpans_;
    std::atomic<bool> attached_{false};
    std::atomic<bool> capturing_{false};
    const std::size_t ringLength_;
    std::unique_ptr<RuntimeEvent_[]> events_;
    std::atomic<std::uint64_t> writeIndex_{0};
    std::atomic<std::uint64_t> readIndex_{0};
    std::atomic<std::uint64_t> droppedEvents_{0};
    std::mutex readerMutex_;

    mutable std::mutex snapshotMutex_;
    TqRuntimeIterationSnapshot lastIteration_; // under snapshotMutex_

    std::atomic<std::uint64_t> nextSequence_{1};
    // Written once, before threadBound_ is set.
    std::uint64_t threadKey_ = 0;
    std::thread::id boundThread_;
    pid_t threadId_ = 0;
    std::atomic<bool> threadBound_{false};
    std::once_flag bindOnce_;

    std::vector<ScopeFrame_> scopes_; // the session's thread only

    std::atomic<std::uint64_t> activeScopeSequence_{0};
    std::atomic<std::int64_t> activeScopeSince_{0};
    std::atomic<std::uint32_t> activeScopeKind_{kNoScopeKind};
    std::atomic<std::uint32_t> activeScopeLane_{2};
    std::atomic<const char*> activeScopeName_{kEmptyName};

    std::atomic<std::uint64_t> dispatchSequence_{0};
    std::atomic<std::int64_t> dispatchStartNs_{0};
    std::atomic<std::uint32_t> dispatchLane_{0};
    std::atomic<bool> dispatchActive_{false};
    std::atomic<bool> inDispatch_{false};

    int attachCount_ = 0; // applications the session is attached to; under the service's mutex
};

// The process-wide registry of attached profiler sessions. Built on first use and kept until the
// process ends (a loop thread that is never stopped may still detach a session while static
// destructors run).
class TqRuntimeProfilerService {
public:
    // The sessions attached to at least one application, in order of first attachment.
    static std::vector<std::shared_ptr<TqRuntimeProfilerSession>> sessions();

private:
    friend class TqCoreApplication;

    struct State_ {
        std::mutex mutex;
        std::vector<std::shared_ptr<TqRuntimeProfilerSession>> sessions;
    };

    static State_& instance_();
    // Count one attachment of the session; the first sets its attached flag and registers it.
    // True when it was the first.
    static bool registerSession_(const std::shared_ptr<TqRuntimeProfilerSession>& session);
    // Count one detachment; the last clears the attached flag and removes the session (and any
    // null entry) from the registry. True when it was the last. The caller holds a reference.
    static bool unregisterSession_(TqRuntimeProfilerSession* session);
};
