// Thread pool: construction, submission, task assignment, worker creation, dispatch, running and
// finishing a task, and the setters.
#include "core/threads/tqthreadpool.h"

#include "core/base/tqdebug.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqthread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <string>
#include <system_error>

namespace {

// The nice value for a scheduling priority 0..7; false when the thread keeps the nice value it
// inherited.
bool niceForPriority(int priority, int hint, int* nice) {
    // Indexed by priority 0..6, from the lowest scheduling priority (nice 19) to the highest (nice
    // -10).
    static constexpr int kNiceByPriority[] = {19, 10, 5, 0, -2, -5, -10};
    if (priority >= 0 && priority <= 6) {
        *nice = kNiceByPriority[priority];
        return true;
    }
    // Priority 7 keeps the inherited nice value unless the hint is 1 (nice -5) or 2 (nice 5). Any
    // other priority, such as 8 or -1, falls through and sets nice 0 instead of keeping the
    // inherited value.
    if (priority == 7) {
        if (hint != 1 && hint != 2)
            return false;
        *nice = hint == 1 ? -5 : 5;
        return true;
    }
    *nice = 0;
    return true;
}

} // namespace

// The liveness token exists from construction on, because every job later posted to a worker holds
// only a weak reference to it.
TqThreadPool::TqThreadPool(TqObject* parent) : TqObject(parent), aliveToken_(std::make_shared<Liveness_>()) {
    // sysconf returns -1 when it cannot tell; the default limit is then one thread. A count above
    // INT_MAX is clamped so the int cannot overflow.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    maxThreadCount_ = processors > 0 ? static_cast<int>(std::min<long>(processors, INT_MAX)) : 1;
}

bool TqThreadPool::start(TqRunnable* runnable, int priority) {
    if (!runnable)
        return false;
    Refusal_ reason = Refusal_::None;
    int queued = 0;
    int limit = 0;
    if (submit_(runnable, priority, nullptr, &reason, &queued, &limit))
        return true;
    // Callers may retry at once (a loop posting on every turn): each kind of refusal writes its
    // first line, then at most one a second with the number refused since the last.
    const int kind = static_cast<int>(reason == Refusal_::None ? Refusal_::NoWorker : reason);
    // A refusal still reported as None is throttled and worded as NoWorker, so `kind` indexes one
    // of the five throttles. `refused` receives the count that sinceSuffix appends to the line.
    std::uint64_t refused = 0;
    if (refusalLog_[kind].admit(&refused)) {
        const std::string since = TqLogThrottle::sinceSuffix(refused, "refused since the last warning");
        switch (reason) {
        case Refusal_::Saturated:
            tqWarningC("tq.core.runtime.tqthreadpool")
                << "TqThreadPool saturated; rejecting task because queuedTaskCount=" << queued
                << " reached maxQueuedTaskCount=" << limit << since;
            break;
        case Refusal_::ShuttingDown:
            tqWarningC("tq.core.runtime.tqthreadpool") << "TqThreadPool shutting down; rejecting task" << since;
            break;
        case Refusal_::Waiting:
            tqWarningC("tq.core.runtime.tqthreadpool") << "TqThreadPool waiting for done; rejecting task" << since;
            break;
        case Refusal_::NoWorker:
        case Refusal_::None:
            tqWarningC("tq.core.runtime.tqthreadpool")
                << "TqThreadPool could not start a worker thread; rejecting task" << since;
            break;
        }
    }
    // Deletion comes after logging and only for a self-owned runnable; one the caller owns stays
    // with the caller.
    if (runnable->autoDelete())
        delete runnable;
    return false;
}

bool TqThreadPool::tryStart(TqRunnable* runnable, int priority, bool* saturated) {
    // Cleared before the null check, so a null runnable reports false without claiming saturation.
    if (saturated)
        *saturated = false;
    if (!runnable)
        return false;
    return submit_(runnable, priority, saturated, nullptr, nullptr, nullptr);
}

bool TqThreadPool::submit_(TqRunnable* runnable, int priority, bool* saturated, Refusal_* reason, int* queued,
                           int* limit) {
    bool full = false;
    {
        TqMutexLocker lock(&mutex_);
        // Retired workers are reaped on every submission before anything is checked.
        cleanupRetiredWorkersLocked_(lock);
        // While both shutdown and a waitForDone() are in progress, the refusal is reported as
        // ShuttingDown.
        if (shuttingDown_ || waitingForDone_ > 0) {
            if (reason)
                *reason = shuttingDown_ ? Refusal_::ShuttingDown : Refusal_::Waiting;
            return false;
        }
        if (!assignTaskLocked_(runnable, priority, &full)) {
            if (saturated)
                *saturated = full;
            if (reason)
                *reason = full ? Refusal_::Saturated : Refusal_::NoWorker;
            if (queued)
                *queued = queuedTaskCountLocked_();
            if (limit)
                *limit = queueLimitLocked_();
            return false;
        }
    }
    // Notified only after mutex_ is released, since the pool lock and the state mutex are never
    // held together.
    notifyStateChanged_();
    return true;
}

bool TqThreadPool::assignTaskLocked_(TqRunnable* runnable, int priority, bool* saturated) {
    if (saturated)
        *saturated = false;

    // Picks the running, non-retired worker with the least load; a tie goes to the one idle
    // longest. Example: loads A=1, B=1, with A last active at 1000 ms and B at 900 ms, chooses B.
    WorkerEntry* candidate = nullptr;
    for (WorkerEntry* worker : workers_) {
        if (worker->retired || !worker->thread)
            continue;
        // A worker whose loop has ended (the process is stopping) would never run the task.
        if (!worker->thread->thread()->isRunning())
            continue;
        if (!candidate) {
            candidate = worker;
            continue;
        }
        const int load = loadOf_(worker);
        const int best = loadOf_(candidate);
        if (load < best || (load == best && worker->lastActivityMs < candidate->lastActivityMs))
            candidate = worker;
    }

    const int threadLimit = threadLimitLocked_();
    WorkerEntry* chosen = candidate;
    if (!candidate) {
        // The size counts every entry in workers_, including those the loop skipped as retired or
        // stopped.
        if (!workers_.isEmpty() && static_cast<int>(workers_.size()) >= threadLimit)
            return false;
        // Once SIGINT or SIGTERM stopped the loops, a new worker's loop would end at once.
        if (TqCoreApplication::processStopRequested())
            return false;
        chosen = createWorkerLocked_();
        if (!chosen)
            return false;
    } else if (loadOf_(candidate) > 0 && static_cast<int>(workers_.size()) < threadLimit &&
               !TqCoreApplication::processStopRequested()) {
        // When even the best worker is loaded and the pool is below its limit, a new worker takes
        // the task. If creating one fails, the task still goes to the loaded candidate.
        if (WorkerEntry* created = createWorkerLocked_())
            chosen = created;
    }

    // The queue limit binds only a worker that is not idle. Example: with a limit of 32 and 32
    // tasks queued, an idle worker still accepts the task.
    if (!isIdle_(chosen)) {
        const int queueLimit = queueLimitLocked_();
        if (queueLimit >= 0 && queuedTaskCountLocked_() >= queueLimit) {
            if (saturated)
                *saturated = true;
            return false;
        }
    }

    // The sequence grows with each assignment, so tasks of equal priority keep their arrival
    // order.
    ++taskSequence_;
    insertByPriority_(chosen->queue, TaskItem{runnable, priority, taskSequence_, runnable->autoDelete()});
    scheduleWorkerDispatchLocked_(chosen);
    return true;
}

TqThreadPool::WorkerEntry* TqThreadPool::createWorkerLocked_() {
    const int id = ++workerSerial_;
    auto* worker = new WorkerEntry;
    worker->id = id;
    worker->expiryMs = expiryTimeout_;
    auto* thread = new TqThread(TqString("TqThreadPoolWorker_") + TqString::number(id));
    worker->thread = thread;
    worker->lastActivityMs = TqDeadlineTimer::monotonicMs();

    // start() may throw (std::system_error per TqThread); any failure frees both the thread and
    // the entry and returns null, so callers fall back.
    bool started = false;
    try {
        started = thread->start();
    } catch (const std::exception&) {
        started = false;
    }
    if (!started) {
        delete thread;
        delete worker;
        return nullptr;
    }

    // The settings are copied under the lock and applied by a lane 0 task on the new thread
    // itself, because setpriority with gettid() targets the calling thread. Later setter calls
    // leave this worker unchanged.
    const std::uint32_t stackSize = stackSize_;
    const int priority = threadPriority_;
    const int hint = threadPriorityHint_;
    thread->thread()->postTaskOnLane(
        [stackSize, priority, hint] {
            if (TqCoreApplication* application = TqCoreApplication::instance())
                application->setEventFiberStackSize(stackSize);
            int nice = 0;
            if (niceForPriority(priority, hint, &nice))
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice);
        },
        TqFiberLane::Lane0);

    std::weak_ptr<Liveness_> weak = aliveToken_;
    TqObject::connect(
        thread, &TqThread::finished,
        [this, weak] {
            // finished() may arrive after the pool is gone or while it is being destroyed; the
            // token, checked under its shared guard, stops the notification then.
            std::shared_ptr<Liveness_> token = weak.lock();
            if (!token)
                return;
            std::shared_lock<std::shared_mutex> guard(token->guard);
            if (token->alive)
                notifyStateChanged_();
        },
        ConnectionType::Auto);

    // Appended only once the thread has started, so workers_ never holds a worker without a loop.
    workers_.append(worker);
    return worker;
}

void TqThreadPool::scheduleWorkerDispatchLocked_(WorkerEntry* worker) {
    // At most one dispatch job is in flight per worker, and none is posted while a task of that
    // worker runs or its queue is empty.
    if (!worker || !worker->thread || worker->retired || worker->busy || worker->dispatchScheduled ||
        worker->queue.isEmpty())
        return;
    worker->dispatchScheduled = true;
    const int id = worker->id;
    std::weak_ptr<Liveness_> weak = aliveToken_;
    const bool posted = worker->thread->thread()->postTaskOnLane(
        [this, id, weak] {
            if (std::shared_ptr<Liveness_> token = weak.lock())
                drainOneTaskOnWorker_(id, token);
        },
        TqFiberLane::Lane1);
    // A job the loop refused (or kept for a loop that has ended) will not run: let the next
    // assignment or finish post another one.
    if (!posted)
        worker->dispatchScheduled = false;
}

void TqThreadPool::drainOneTaskOnWorker_(int workerId, const std::shared_ptr<Liveness_>& token) {
    std::shared_lock<std::shared_mutex> guard(token->guard);
    if (!token->alive)
        return;
    TqRunnable* runnable = nullptr;
    {
        TqMutexLocker lock(&mutex_);
        WorkerEntry* worker = findWorkerLocked_(workerId);
        if (!worker)
            return;
        // The flag is cleared even when nothing is taken, so the next assignment or finish can
        // post a new job.
        worker->dispatchScheduled = false;
        if (!worker->retired && !worker->busy && !worker->queue.isEmpty()) {
            // The queue is kept sorted, so the first item is the highest-priority, oldest task.
            // Advancing the epoch voids any expiry check armed while the worker was idle.
            runnable = worker->queue.takeFirst().runnable;
            ++worker->activityEpoch;
            worker->busy = true;
            ++activeTaskCount_;
            worker->lastActivityMs = TqDeadlineTimer::monotonicMs();
        }
    }
    // Also when nothing was taken: a waiter may be waiting for this job to be gone.
    notifyStateChanged_();
    if (!runnable)
        return;

    // The task may destroy the pool (which is refused but releases it): from here on the pool is
    // touched only once the token says it is still alive.
    guard.unlock();
    // The shared guard is released before this, so a running task does not block the destructor's
    // exclusive lock.
    runTask_(runnable, workerId);
    guard.lock();
    // If the pool died while the task ran, its counters and entries are left alone.
    if (token->alive)
        onRunnableFinished_(workerId);
}

void TqThreadPool::runTask_(TqRunnable* runnable, int workerId) {
    try {
        runnable->run();
    } catch (const std::exception& error) {
        tqCriticalC("tq.core.runtime.tqthreadpool") << "TqRunnable::run() threw exception on worker " << workerId
                                                    << ": " << error.what() << " \xE2\x80\x94 continuing execution";
    } catch (...) {
        tqCriticalC("tq.core.runtime.tqthreadpool") << "TqRunnable::run() threw unknown exception on worker "
                                                    << workerId << " \xE2\x80\x94 continuing execution";
    }
    // Deleted after run() even when run() threw, once its exceptions have been logged and
    // swallowed so the worker goes on serving its loop.
    if (runnable->autoDelete())
        delete runnable;
}

void TqThreadPool::onRunnableFinished_(int workerId) {
    TqMutexLocker lock(&mutex_);
    // Never drops below zero.
    if (activeTaskCount_ > 0)
        --activeTaskCount_;
    WorkerEntry* worker = findWorkerLocked_(workerId);
    if (!worker) {
        lock.unlock();
        notifyStateChanged_();
        return;
    }
    worker->busy = false;
    worker->lastActivityMs = TqDeadlineTimer::monotonicMs();
    // A retired worker gets no new dispatch (scheduling returns at once for it); a worker with
    // more queued tasks gets its next job posted.
    if (worker->retired || !worker->queue.isEmpty()) {
        scheduleWorkerDispatchLocked_(worker);
        lock.unlock();
        notifyStateChanged_();
        return;
    }
    // Idle from here on: the epoch moves, waiters are notified with mutex_ released, and the
    // worker is looked up again after relocking because it may have been removed meanwhile.
    ++worker->activityEpoch;
    lock.unlock();
    notifyStateChanged_();
    lock.relock();
    scheduleWorkerExpiryCheckLocked_(findWorkerLocked_(workerId));
}

void TqThreadPool::notifyStateChanged_() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Waiters compare the generation, so they can tell a real change from a spurious wake.
        ++stateGeneration_;
    }
    stateChanged_.notify_all();
}

void TqThreadPool::setMaxThreadCount(int count) {
    TqMutexLocker lock(&mutex_);
    cleanupRetiredWorkersLocked_(lock);
    maxThreadCount_ = count;
    // Growing the limit hands queued work to new workers. Example: the limit rises from 1 to 3
    // while one worker is busy with 3 queued tasks (load 4). Two new workers each take one task,
    // the donor drops to load 2, and the loop stops at 3 workers.
    while (static_cast<int>(workers_.size()) < threadLimitLocked_()) {
        WorkerEntry* donor = nullptr;
        for (WorkerEntry* worker : workers_) {
            if (!worker->retired && (!donor || loadOf_(worker) > loadOf_(donor)))
                donor = worker;
        }
        // A donor with load 1 has nothing to give away beyond its single task.
        if (!donor || loadOf_(donor) <= 1)
            break;
        WorkerEntry* created = createWorkerLocked_();
        if (!created)
            break;
        insertByPriority_(created->queue, donor->queue.takeFirst());
        scheduleWorkerDispatchLocked_(created);
    }
    // Idle workers are re-armed under a new epoch, so checks armed under the old limit do nothing.
    for (WorkerEntry* worker : workers_) {
        if (isIdle_(worker)) {
            ++worker->activityEpoch;
            scheduleWorkerExpiryCheckLocked_(worker);
        }
    }
}

int TqThreadPool::maxThreadCount() const {
    TqMutexLocker lock(&mutex_);
    return maxThreadCount_;
}

void TqThreadPool::setExpiryTimeout(int ms) {
    TqMutexLocker lock(&mutex_);
    cleanupRetiredWorkersLocked_(lock);
    expiryTimeout_ = ms;
    for (WorkerEntry* worker : workers_)
        worker->expiryMs = ms;
    for (WorkerEntry* worker : workers_) {
        if (isIdle_(worker)) {
            ++worker->activityEpoch;
            scheduleWorkerExpiryCheckLocked_(worker);
        }
    }
}

int TqThreadPool::expiryTimeout() const {
    TqMutexLocker lock(&mutex_);
    return expiryTimeout_;
}

void TqThreadPool::setStackSize(std::uint32_t bytes) {
    TqMutexLocker lock(&mutex_);
    stackSize_ = bytes;
}

void TqThreadPool::setThreadPriority(int priority, int hint) {
    TqMutexLocker lock(&mutex_);
    threadPriority_ = priority;
    threadPriorityHint_ = hint;
}

TqThreadPool::WorkerEntry* TqThreadPool::findWorkerLocked_(int workerId) const {
    for (WorkerEntry* worker : workers_) {
        if (worker->id == workerId)
            return worker;
    }
    return nullptr;
}

int TqThreadPool::threadLimitLocked_() const {
    // A count below 1, such as 0 or -4, still allows one thread.
    return maxThreadCount_ < 1 ? 1 : maxThreadCount_;
}

// A positive maxQueuedTaskCount_ is used as is, a negative one means unlimited (-1), and 0 means
// 32 per allowed thread.
int TqThreadPool::queueLimitLocked_() const {
    if (maxQueuedTaskCount_ > 0)
        return maxQueuedTaskCount_;
    if (maxQueuedTaskCount_ < 0)
        return -1;
    // 32 times 67108864 would exceed INT_MAX, so larger limits saturate; 32 times 67108863 is
    // 2147483616, which still fits.
    if (maxThreadCount_ > 67108863)
        return INT_MAX;
    return 32 * threadLimitLocked_();
}

int TqThreadPool::queuedTaskCountLocked_() const {
    // Only queued tasks count; a running task has already left its queue.
    int queued = 0;
    for (const WorkerEntry* worker : workers_)
        queued += static_cast<int>(worker->queue.size());
    return queued;
}

int TqThreadPool::loadOf_(const WorkerEntry* worker) {
    // Example: 2 queued tasks plus one running task give a load of 3.
    return static_cast<int>(worker->queue.size()) + ((worker->busy || worker->dispatchScheduled) ? 1 : 0);
}

bool TqThreadPool::isIdle_(const WorkerEntry* worker) {
    return !worker->busy && !worker->dispatchScheduled && worker->queue.isEmpty();
}

void TqThreadPool::insertByPriority_(TqList<TaskItem>& queue, const TaskItem& item) {
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const TaskItem& other = queue[i];
        // Inserts before the first item of lower priority, or of equal priority and later
        // sequence. Example: for queue priorities [5, 3, 3], a new priority-4 item goes to index 1
        // and a new priority-3 item is appended.
        if (other.priority < item.priority || (other.priority == item.priority && other.sequence > item.sequence)) {
            queue.insertAt(i, item);
            return;
        }
    }
    queue.append(item);
}
