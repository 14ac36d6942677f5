// Thread pool: idle expiry of workers and the reaping of retired ones.
#include "core/threads/tqthreadpool.h"

#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqthread.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

namespace {

std::int64_t monotonicUs() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Runs `fire` once on the calling thread's loop when the monotonic clock reaches `dueUs`. A loop
// timer spans at most INT_MAX microseconds (about 35 minutes), so a longer wait is made of several
// timers, each re-armed for what is left.
void runOnLoopAt(std::int64_t dueUs, std::function<void()> fire) {
    TqCoreApplication* application = TqCoreApplication::instance();
    if (!application)
        return;
    const std::int64_t remaining = dueUs - monotonicUs();
    const int intervalUs = static_cast<int>(std::clamp<std::int64_t>(remaining, 1, INT_MAX));
    application->addTimer(
        [dueUs, fire = std::move(fire)]() mutable {
            if (monotonicUs() < dueUs)
                runOnLoopAt(dueUs, std::move(fire));
            else
                fire();
        },
        intervalUs, true, TqFiberLane::Lane2);
}

} // namespace

void TqThreadPool::scheduleWorkerExpiryCheckLocked_(WorkerEntry* worker) {
    if (!worker || !worker->thread || worker->retired || !isIdle_(worker) || worker->expiryMs < 0)
        return;
    const int id = worker->id;
    const std::uint32_t epoch = worker->activityEpoch;
    const int expiryMs = worker->expiryMs;
    std::weak_ptr<Liveness_> weak = aliveToken_;
    worker->thread->thread()->postTaskOnLane(
        [this, id, epoch, expiryMs, weak] {
            const std::int64_t dueUs = monotonicUs() + static_cast<std::int64_t>(expiryMs) * 1000;
            runOnLoopAt(dueUs, [this, id, epoch, weak] {
                std::shared_ptr<Liveness_> token = weak.lock();
                if (!token)
                    return;
                std::shared_lock<std::shared_mutex> guard(token->guard);
                if (token->alive)
                    onExpiryTimer_(id, epoch);
            });
        },
        TqFiberLane::Lane0);
}

void TqThreadPool::onExpiryTimer_(int workerId, std::uint32_t epoch) {
    tq::atomic::Thread* thread = nullptr;
    {
        TqMutexLocker lock(&mutex_);
        // No check is armed again here: the worker next expires after another task or a setter.
        if (waitingForDone_ > 0 || shuttingDown_)
            return;
        WorkerEntry* worker = findWorkerLocked_(workerId);
        if (!worker || worker->retired || !isIdle_(worker) || worker->activityEpoch != epoch)
            return;
        worker->retired = true;
        workers_.removeAll(worker);
        retiredWorkers_.append(worker);
        thread = worker->thread ? worker->thread->thread() : nullptr;
    }
    notifyStateChanged_();
    // This runs on that very thread, so the entry is not reaped (its thread still runs) before the
    // call returns.
    if (thread)
        thread->quit();
}

void TqThreadPool::cleanupRetiredWorkersLocked_(TqMutexLocker& locker) {
    TqList<WorkerEntry*> collected;
    for (std::size_t i = retiredWorkers_.size(); i-- > 0;) {
        WorkerEntry* worker = retiredWorkers_[i];
        if (worker->thread && worker->thread->thread()->isRunning())
            continue;
        collected.append(worker);
        retiredWorkers_.removeAt(i);
    }
    if (collected.isEmpty())
        return;
    locker.unlock();
    for (WorkerEntry* worker : collected)
        destroyWorker_(worker);
    locker.relock();
}

void TqThreadPool::destroyWorker_(WorkerEntry* worker) {
    if (TqThread* thread = worker->thread) {
        thread->quit();
        thread->wait();
        delete thread;
    }
    for (const TaskItem& item : worker->queue) {
        if (item.runnable && item.autoDelete)
            delete item.runnable;
    }
    delete worker;
}
