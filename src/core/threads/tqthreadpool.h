#pragma once

#include "core/base/tqlogthrottle.h"
#include "core/base/tqmutex.h"
#include "core/object/tqobject.h"
#include "core/loop/tqdeadlinetimer.h"
#include "core/threads/tqrunnable.h"
#include "core/types/tqlist.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

class TqThread;

// Runs TqRunnables on a bounded set of worker threads ("TqThreadPoolWorker_1", _2, ...), each a
// TqThread with a loop of its own.
//
// Assignment: every worker has its own queue, ordered by priority (higher first) and, within a
// priority, first come first served. A new task goes to the least loaded worker (queue length,
// plus one while a task of it runs or is about to); a worker is created instead while the pool is
// below its thread limit and no worker is free. Workers run one task per job posted to their loop
// (lane 1), so their loop serves its timers and other work between two tasks.
//
// Limits: the thread limit is maxThreadCount() (at least 1; the number of online processors by
// default). The queue limit, counted over all queued (not running) tasks, is 32 per allowed thread
// unless set otherwise; a task offered to an idle worker is never refused by it.
//
// Expiry: a worker idle for expiryTimeout() ms (30000 by default; negative: never) retires and its
// thread ends; it is reaped (joined and deleted) by the next call into the pool.
//
// Refusals: start() reports every refusal by its result and a warning (per kind of refusal the
// first, then at most one line a second with the number refused since); tryStart() reports it by
// its result and `saturated` only, and never deletes the runnable. A refusal happens while the
// pool shuts down, while a waitForDone() runs, when the queue limit is reached, or when no worker
// thread could be started.
//
// Waiting and destruction: waitForDone() returns once no task is queued or running (or at its
// deadline); any number of threads may wait at once and each really waits. The destructor refuses
// new tasks, waits for every admitted task to finish, then stops and joins its workers. A task run
// by the pool must not destroy the pool: that is refused with an error, and the workers are then
// left running, inert, and are not freed, since a thread cannot join itself.
//
// Thread safety: every public member may be called from any thread; waitForDone() not from the
// pool's own workers (it logs and returns at once). Tasks run without any lock of the pool held.
// The pool lock and the state mutex are never held together; no lock of the pool is held while a
// task runs or a thread is joined or deleted.
class TqThreadPool : public TqObject {
public:
    explicit TqThreadPool(TqObject* parent = nullptr);
    ~TqThreadPool() override;

    TQ_OBJECT_CLASS_NAMES(TqThreadPool, TqObject)

    // Submits a task; a null runnable is ignored (false). True when a worker took it. On refusal a
    // warning is logged (rate-limited) and the runnable is deleted when its autoDelete() is set.
    bool start(TqRunnable* runnable, int priority = 0);
    // Like start(), but logs nothing and never deletes the runnable. On false, `*saturated` (when
    // given) is true when the queue limit was the reason and false otherwise.
    bool tryStart(TqRunnable* runnable, int priority = 0, bool* saturated = nullptr);

    // New workers take over queued tasks at once when the limit grows.
    void setMaxThreadCount(int count);
    int maxThreadCount() const;
    // Also applies to the existing workers; re-arms the idle ones.
    void setExpiryTimeout(int ms);
    int expiryTimeout() const;
    // Settings for workers created from now on: fiber stack size of their loop (0: the loop's
    // default); scheduling priority 0 (lowest, nice 19) .. 7 (inherited; the hint then selects
    // 1: nice -5, 2: nice 5).
    void setStackSize(std::uint32_t bytes);
    void setThreadPriority(int priority, int hint = 0);

    // Blocks until no task is queued or running, or the deadline passed. New tasks are refused
    // and idle workers do not expire while any waitForDone() runs.
    void waitForDone(const TqDeadlineTimer& deadline = TqDeadlineTimer());

private:
    struct TaskItem {
        TqRunnable* runnable = nullptr;
        int priority = 0;
        std::uint64_t sequence = 0;
        // Read when queued: a task left behind by a worker whose loop ended is deleted only when
        // the pool owns it, without touching one its caller owns (and may have freed).
        bool autoDelete = false;
    };

    struct WorkerEntry {
        int id = 0;
        TqThread* thread = nullptr;
        TqList<TaskItem> queue;
        bool busy = false;
        bool dispatchScheduled = false;
        bool retired = false;
        // Advanced when a task starts, when the worker becomes idle and when a setter re-arms its
        // expiry; an expiry check armed under another value does nothing.
        std::uint32_t activityEpoch = 0;
        int expiryMs = 0;
        std::int64_t lastActivityMs = 0;
    };

    // Shared with every job the pool posts to a worker. A job takes `guard` shared for as long as it
    // touches the pool and proceeds only while `alive` holds; the destructor clears `alive` under
    // the exclusive guard, so no job is inside the pool once it has done so.
    struct Liveness_ {
        std::shared_mutex guard;
        bool alive = true;
    };

    enum class Refusal_ { None, ShuttingDown, Waiting, Saturated, NoWorker };

    bool submit_(TqRunnable* runnable, int priority, bool* saturated, Refusal_* reason, int* queued, int* limit);
    bool assignTaskLocked_(TqRunnable* runnable, int priority, bool* saturated);
    WorkerEntry* createWorkerLocked_();
    void scheduleWorkerDispatchLocked_(WorkerEntry* worker);
    void drainOneTaskOnWorker_(int workerId, const std::shared_ptr<Liveness_>& token);
    void onRunnableFinished_(int workerId);
    void scheduleWorkerExpiryCheckLocked_(WorkerEntry* worker);
    void onExpiryTimer_(int workerId, std::uint32_t epoch);
    void cleanupRetiredWorkersLocked_(TqMutexLocker& locker);
    void notifyStateChanged_();

    void shutdown_();
    void stopAllWorkers_();
    bool isDoneLocked_() const;

    WorkerEntry* findWorkerLocked_(int workerId) const;
    bool onWorkerThreadLocked_() const;
    int threadLimitLocked_() const;
    // -1 for no limit.
    int queueLimitLocked_() const;
    int queuedTaskCountLocked_() const;
    static int loadOf_(const WorkerEntry* worker);
    static bool isIdle_(const WorkerEntry* worker);
    static void insertByPriority_(TqList<TaskItem>& queue, const TaskItem& item);
    // Runs one task on the calling worker thread; touches nothing of the pool, which a task may
    // have destroyed.
    static void runTask_(TqRunnable* runnable, int workerId);
    // Joins and deletes the worker's thread, then deletes the entry and the self-deleting
    // runnables still queued on it. Without the pool lock.
    static void destroyWorker_(WorkerEntry* worker);

    std::shared_ptr<Liveness_> aliveToken_;
    // One per kind of refusal of start(), indexed by Refusal_.
    TqLogThrottle refusalLog_[5];
    mutable TqMutex mutex_;
    TqList<WorkerEntry*> workers_;
    TqList<WorkerEntry*> retiredWorkers_;
    // Waiters sleep on stateChanged_ until stateGeneration_ moves; they never hold stateMutex_
    // while they look at the pool, so a notifier can always take it.
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::uint64_t stateGeneration_ = 0;
    int maxThreadCount_ = 1;
    int maxQueuedTaskCount_ = 0;
    int expiryTimeout_ = 30000;
    std::uint32_t stackSize_ = 0;
    int threadPriority_ = 7;
    int threadPriorityHint_ = 0;
    int activeTaskCount_ = 0;
    int workerSerial_ = 0;
    std::uint64_t taskSequence_ = 0;
    // Number of waitForDone() calls in progress.
    int waitingForDone_ = 0;
    bool shuttingDown_ = false;
};
