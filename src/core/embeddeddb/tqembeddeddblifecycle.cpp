#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/tqdebug.h"
#include "core/embeddeddb/tqembeddeddb.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqdeadlinetimer.h"

namespace tqEmbeddedDbDetail {

namespace {


// Completes the requests with {5, "database is closing"}, in order, each under its own mutex.
template <typename Queue> void failRequests(Queue& requests) {
    for (const auto& request : requests) {
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->status = TqDbStatus::make(TqDbStatus::Closing, "database is closing");
            request->done = true;
        }
        request->doneCv.notify_all();
    }
}

void releaseLock(int& fd) {
    if (fd < 0)
        return;
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = 0;
    unlock.l_len = 0;
    ::fcntl(fd, F_SETLK, &unlock);
    ::close(fd);
    fd = -1;
}

} // namespace

void LifecycleManager_::close() {
    TqEmbeddedDb& db = *db_;
    const bool wasOpen = db.open_.exchange(false);
    if (!wasOpen && db.lockFd_ < 0) {
        resetState();
        return;
    }
    // A read-only database (or one without its directory lock) has nothing to make durable.
    const bool writes = !db.options_.readOnly && db.lockFd_ >= 0;
    {
        // From here no job starts, and every job queued or running stops at its next checkpoint.
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.closing_ = true;
        ++db.closeGeneration_;
    }

    if (writes) {
        // Let the writer make what was acknowledged so far durable.
        TqDbStatus result;
        std::unique_lock<std::mutex> lock(db.mutex_);
        if (!db.writerStatus_.ok()) {
            result = db.writerStatus_;
        } else {
            const uint64_t target = db.lastSequence_;
            if (target > db.durableSequence_ || !db.writeQueue_.empty()) {
                db.writerFlushRequested_ = true;
                lock.unlock();
                db.writerCv_.notify_one();
                lock.lock();
                for (;;) {
                    if (!db.writerStatus_.ok()) {
                        result = db.writerStatus_;
                        break;
                    }
                    if (target <= db.durableSequence_)
                        break;
                    // An idle writer with nothing queued will not move on; nor will a writer that is
                    // not running at all, which would otherwise keep close waiting for good.
                    if ((db.writerIdle_ && db.writeQueue_.empty()) || !db.writerRunning_) {
                        result = TqDbStatus::make(TqDbStatus::IoError, "failed to durably flush pending writes");
                        break;
                    }
                    db.durableCv_.wait(lock);
                }
            }
        }
        lock.unlock();
        if (!result.ok())
            tqCriticalC("tq.core.storage.tqembeddeddb") << result.message;
    }

    // The writer is stopped and joined on every road, also without the writes above: a thread left
    // running would end the process when its member is destroyed.
    {
        std::unique_lock<std::mutex> lock(db.mutex_);
        if (db.writerRunning_ || db.writerThread_.joinable()) {
            db.writerStop_ = true;
            lock.unlock();
            db.writerCv_.notify_all();
            if (db.writerThread_.joinable())
                db.writerThread_.join();
            lock.lock();
            db.writerRunning_ = false;
            db.writerStop_ = false;
            db.writerIdle_ = true;
            db.writerFlushRequested_ = false;
            lock.unlock();
            db.durableCv_.notify_all();
        } else {
            db.writerStop_ = false;
            db.writerIdle_ = true;
            db.writerFlushRequested_ = false;
        }
    }
    drainPendingWrites();

    if (writes)
        db.flushAllSync_();

    // Running jobs get a bounded time; one still running afterwards stops at its next checkpoint and
    // installs nothing (the destructor's pool shutdown waits for it).
    db.workerPool_.waitForDone(
        TqDeadlineTimer::atMonotonicMs(TqDeadlineTimer::monotonicMs() + db.closeJobWaitMs_));

    dropChangeSubscription();
    {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.changeSignal_.reset(); // refers to the address, so it goes first
        db.ipcAddress_.reset();
        db.changePending_ = false;
        db.walFile_.close();
    }
    releaseLock(db.lockFd_);
    resetState();
}

void LifecycleManager_::dropChangeSubscription() {
    TqEmbeddedDb& db = *db_;
    if (db.changePollTaskId_ == 0)
        return;
    if (db.subscribed_) {
        tq::ipc::detail::SubscribersRegistryTable::unregisterSubscription(
            db.subscriptionDomain_, db.subscriptionObject_, db.subscriptionChannel_, db.subscriptionPid_,
            db.subscriberObject_);
        db.subscribed_ = false;
    }
    tq::ipc::detail::LoopPoller::instance().remove(db.changePollTaskId_);
    db.changePollTaskId_ = 0;
}

void LifecycleManager_::drainPendingWrites() {
    TqEmbeddedDb& db = *db_;
    std::deque<std::shared_ptr<TqEmbeddedDb::WriteRequest_>> taken;
    {
        std::lock_guard<std::mutex> lock(db.mutex_);
        taken.swap(db.writeQueue_);
        db.queuedWriteBytes_ = 0;
    }
    failRequests(taken);
}

void LifecycleManager_::resetState() {
    TqEmbeddedDb& db = *db_;
    std::deque<std::shared_ptr<TqEmbeddedDb::WriteRequest_>> leftover;
    {
        std::lock_guard<std::mutex> lock(db.mutex_);
        db.manifestId_ = 0;
        db.maxSequence_ = 0;
        db.replayFromWalId_ = 1;
        db.activeWalId_ = 1;
        db.nextWalId_ = 2;
        db.nextTableId_ = 1;
        db.tables_.clear();
        db.activeMemTable_ = MemTable_();
        db.immutableMemTables_.clear();
        db.tableHandles_.clear();
        db.primaryHandles_.clear();
        db.secondaryHandles_.clear();
        // A request still queued would keep its writer waiting for good: it fails like the drained ones.
        leftover.swap(db.writeQueue_);
        db.writerRunning_ = false;
        db.writerStop_ = false;
        db.writerIdle_ = false;
        db.writerFlushRequested_ = false;
        db.compactionRunning_ = false;
        db.blobGcRunning_ = false;
        db.closing_ = false;
        // closing_ is cleared, but a job queued before now must still find its database gone.
        ++db.closeGeneration_;
        db.lastSequence_ = 0;
        db.durableSequence_ = 0;
        db.writerCounter_ = 1;
        db.maxPrimaryKey_ = TqByteArray();
        db.writerBufferB_ = TqByteArray();
        db.writerStatus_ = TqDbStatus::success();
        db.undeletableBlobIds_.clear();
        db.flushCount_ = 0;
        db.compactionCount_ = 0;
        db.blobBytesWritten_ = 0;
        db.blobBytesRead_ = 0;
        db.queuedWriteBytes_ = 0;
        db.readCache_.reset();
        db.changePending_ = false;
        db.rootDir_.clear();
        db.walDir_.clear();
        db.tablesDir_.clear();
        db.blobDir_.clear();
        db.stagingDir_.clear();
    }
    failRequests(leftover);
}

} // namespace tqEmbeddedDbDetail

TqEmbeddedDb::~TqEmbeddedDb() {
    try {
        tqEmbeddedDbDetail::LifecycleManager_(this).close();
    } catch (...) {
        // Nothing may leave a destructor; close reports its own failures.
    }
    tqEmbeddedDbDetail::LifecycleManager_(this).dropChangeSubscription();
    if (writerThread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writerStop_ = true;
        }
        writerCv_.notify_all();
        writerThread_.join();
    }
    tqEmbeddedDbDetail::releaseLock(lockFd_);
    // workerPool_, declared last, is destroyed first and waits for any job still queued or running.
}
