// Thread pool: waiting for the work, shutdown and destruction.
#include "core/threads/tqthreadpool.h"

#include "core/base/tqdebug.h"
#include "core/threads/tqthread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

TqThreadPool::~TqThreadPool() {
    shutdown_();
    // From here on no job is inside the pool and none will enter it.
    {
        std::unique_lock<std::shared_mutex> guard(aliveToken_->guard);
        aliveToken_->alive = false;
    }
    // After a refused shutdown (the pool destroyed by one of its own tasks) the workers still run:
    // they are left alone, inert, since the calling thread cannot join itself and the others may
    // still hold admitted tasks.
}

void TqThreadPool::waitForDone(const TqDeadlineTimer& deadline) {
    {
        TqMutexLocker lock(&mutex_);
        cleanupRetiredWorkersLocked_(lock);
        if (onWorkerThreadLocked_()) {
            lock.unlock();
            tqWarningC("tq.core.runtime.tqthreadpool")
                << "waitForDone() called from a TqThreadPool worker; refusing to self-block";
            return;
        }
        ++waitingForDone_;
    }

    for (;;) {
        // The generation is read before the pool is looked at, so a change made after the look
        // ends the wait below at once.
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            seen = stateGeneration_;
        }
        bool done = false;
        {
            TqMutexLocker lock(&mutex_);
            cleanupRetiredWorkersLocked_(lock);
            done = isDoneLocked_();
        }
        if (done)
            break;

        std::unique_lock<std::mutex> state(stateMutex_);
        const auto changed = [&] { return stateGeneration_ != seen; };
        if (deadline.isForever()) {
            stateChanged_.wait(state, changed);
            continue;
        }
        if (deadline.deadlineMs() <= TqDeadlineTimer::monotonicMs())
            break;
        const std::int64_t remaining = deadline.deadlineMs() - TqDeadlineTimer::monotonicMs();
        if (remaining < 1)
            break;
        stateChanged_.wait_for(state, std::chrono::milliseconds(std::min<std::int64_t>(remaining, INT_MAX)), changed);
    }

    {
        TqMutexLocker lock(&mutex_);
        --waitingForDone_;
        cleanupRetiredWorkersLocked_(lock);
    }
    notifyStateChanged_();
}

bool TqThreadPool::isDoneLocked_() const {
    if (activeTaskCount_ != 0)
        return false;
    for (const WorkerEntry* worker : workers_) {
        // A worker whose loop has ended (the process is stopping) will run nothing more.
        if (worker->thread && !worker->thread->thread()->isRunning())
            continue;
        if (worker->busy || worker->dispatchScheduled || !worker->queue.isEmpty())
            return false;
    }
    return true;
}

bool TqThreadPool::onWorkerThreadLocked_() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const WorkerEntry* worker : workers_) {
        if (worker->thread && worker->thread->thread()->threadId() == self)
            return true;
    }
    return false;
}

void TqThreadPool::shutdown_() {
    {
        TqMutexLocker lock(&mutex_);
        if (shuttingDown_)
            return;
        if (onWorkerThreadLocked_()) {
            lock.unlock();
            tqCriticalC("tq.core.runtime.tqthreadpool") << "TqThreadPool shutdown requested from one of its own "
                                                           "workers; aborting shutdown to avoid self-deadlock";
            return;
        }
        shuttingDown_ = true;
    }
    notifyStateChanged_();
    waitForDone(TqDeadlineTimer::forever());
    stopAllWorkers_();
}

void TqThreadPool::stopAllWorkers_() {
    TqList<WorkerEntry*> stopping;
    {
        TqMutexLocker lock(&mutex_);
        cleanupRetiredWorkersLocked_(lock);
        stopping.append(workers_);
        stopping.append(retiredWorkers_);
        workers_.clear();
        retiredWorkers_.clear();
    }
    // All of them first, so that the threads wind down together.
    for (WorkerEntry* worker : stopping) {
        if (worker->thread)
            worker->thread->thread()->quit();
    }
    for (WorkerEntry* worker : stopping)
        destroyWorker_(worker);
    notifyStateChanged_();
}
