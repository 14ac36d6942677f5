#include "core/loop/tqfiberpool.h"

#include "core/base/tqdebug.h"
#include "core/loop/linux_fiber.h"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace {

// Continuations a fiber gets from shutdown before its stack is given up as unfinished.
constexpr int kShutdownDispatchLimit = 4;
constexpr std::array<int, 3> kLaneCredits{8, 4, 1};

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TqFiberPool::TqFiberPool() = default;

TqFiberPool::~TqFiberPool() {
    if (!slots_.empty())
        shutdown();
}

void TqFiberPool::configure(int capacity, int spilloverReserve, unsigned int stackSize) {
    TqMutexLocker locker(&mutex_);
    capacity_ = capacity;
    spilloverReserve_ = spilloverReserve;
    stackSize_ = stackSize ? stackSize : kDefaultStackSize;
    creationFailed_ = false;
}

void TqFiberPool::setMainFiber(void* fiber) {
    TqMutexLocker locker(&mutex_);
    mainFiber_ = fiber;
    creationFailed_ = false;
}

void TqFiberPool::setObserver(TqFiberPoolObserver* observer) {
    TqMutexLocker locker(&mutex_);
    observer_ = observer;
}

void TqFiberPool::setDispatchTracking(std::atomic<void*>* activeFiberWord, std::atomic<std::int64_t>* dispatchStartWord,
                                      std::atomic<bool>* preemptRequested) {
    TqMutexLocker locker(&mutex_);
    activeFiberWord_ = activeFiberWord;
    dispatchStartWord_ = dispatchStartWord;
    preemptRequested_ = preemptRequested;
}

void TqFiberPool::warmUpSlow_() {
    // One fiber at a time, each reserved under the lock: concurrent callers together create
    // `capacity` fibers, and posters are not held up while stacks are mapped.
    TqMutexLocker locker(&mutex_);
    while (!warmedUp_.load(std::memory_order_relaxed) && mainFiber_ && !shuttingDown_) {
        if (warmCount_ + warmPending_ >= capacity_) {
            if (warmPending_ == 0)
                warmedUp_.store(true, std::memory_order_release);
            return;
        }
        ++warmPending_;
        FiberSlot* created = createFiberSlotLocked_(false, true, locker);
        --warmPending_;
        if (!created) {
            // A failed creation ends the warm-up with fewer fibers; it is not tried again.
            warmedUp_.store(true, std::memory_order_release);
            return;
        }
    }
}

bool TqFiberPool::tryEnqueue(std::function<void()> task, TqFiberLane lane, bool kept) {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    const int index = laneIndex_(lane);
    const bool urgent = lane == TqFiberLane::Lane0 || lane == TqFiberLane::Lane1;
    const long long capacity = capacity_ > 0 ? capacity_ : 0;
    const long long limit = capacity + (urgent && spilloverReserve_ > 0 ? spilloverReserve_ : 0);
    const long long load = static_cast<long long>(queuedTasks_) + busyFibers_;
    if (shuttingDown_ || (load >= limit && !kept)) {
        ++droppedCount_;
        return false; // the task is destroyed by the caller's side, after the lock is gone
    }
    taskQueues_[index].push_back(std::move(task));
    ++queuedTasks_;
    updateHighWaterMarkLocked_(lane);
    return true;
}

std::size_t TqFiberPool::load() const {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    return queuedTasks_ + static_cast<std::size_t>(busyFibers_);
}

bool TqFiberPool::hasWork() const {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    for (int lane = 0; lane < 4; ++lane) {
        if (laneReadyLocked_(lane))
            return true;
    }
    return false;
}

bool TqFiberPool::hasLaneWork(TqFiberLane lane) const {
    flushFinishedLocked_();
    return laneReadyLocked_(laneIndex_(lane));
}

bool TqFiberPool::runNextWorkItem() {
    warmUp();
    FiberSlot* slot = nullptr;
    DispatchLinks links;
    {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        if (!mainFiber_ || tqcore::linux_fiber::currentFiberRef() != mainFiber_)
            return false;
        const int lane = chooseLaneLocked_();
        if (lane < 0)
            return false;
        if (!resumeQueues_[lane].empty()) {
            slot = resumeQueues_[lane].front();
            resumeQueues_[lane].pop_front();
            slot->lane = static_cast<TqFiberLane>(lane);
            slot->running = true;
            slot->resumedDispatch = true;
            slot->queuedForResume = false;
            slot->usedInPeriod = true;
        } else {
            slot = takeFiberLocked_(lane, locker);
            if (!slot)
                return false; // creation failed; the task keeps its place
            if (!slot->fresh)
                ++reusedCount_;
            if (!slot->stackUsed) {
                slot->stackUsed = true;
                ++usedStacks_;
            }
            slot->usedInPeriod = true;
            slot->idle = false;
            slot->parked = false;
            slot->queuedForResume = false;
            slot->resumedDispatch = false;
            slot->running = true;
            slot->hasTask = true;
            slot->yieldId = 0;
            slot->lane = static_cast<TqFiberLane>(lane);
            slot->task = std::move(taskQueues_[lane].front());
            taskQueues_[lane].pop_front();
            --queuedTasks_;
            ++busyFibers_;
        }
        links = linksLocked_();
    }
    dispatch_(slot, links);
    return true;
}

TqFiberPool::Stats TqFiberPool::stats() const {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    Stats stats;
    for (const auto& slot : slots_) {
        if (!slot->fiber)
            continue;
        if (slot->warm)
            ++stats.warmFibers;
        if (slot->spillover)
            ++stats.spilloverFibers;
        if (slot->running)
            ++stats.runningFibers;
    }
    stats.idleFibers = static_cast<int>(idleWarm_.size() + idleSpillover_.size());
    stats.parkedFibers = static_cast<int>(parked_.size());
    for (int lane = 0; lane < 4; ++lane)
        stats.laneDepth[lane] = static_cast<int>(taskQueues_[lane].size() + resumeQueues_[lane].size());
    stats.highWater = highWater_;
    stats.droppedCount = droppedCount_;
    stats.completedCount = completedCount_;
    stats.reusedCount = reusedCount_;
    return stats;
}

std::uint64_t TqFiberPool::completedTasks() const {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    return completedCount_;
}

int TqFiberPool::releaseIdleStacks(StackRelease which) {
    if (!tqcore::linux_fiber::canResetFibers())
        return 0;
    void* mainFiber = nullptr;
    {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        if (!mainFiber_ || shuttingDown_ || tqcore::linux_fiber::currentFiberRef() != mainFiber_ || currentSlot_)
            return 0;
        mainFiber = mainFiber_;
        releaseBatch_.clear();
        // Every call starts a new period, whichever stacks it gives back.
        for (const auto& slot : slots_) {
            if (slot->fiber && slot->idle && slot->stackUsed &&
                (which == StackRelease::All || !slot->usedInPeriod))
                releaseBatch_.push_back(slot.get());
            slot->usedInPeriod = false;
        }
    }
    // Only this thread takes idle fibers, so each of these stays idle throughout: suspended where
    // it switched back after its last task, with nothing on its stack that needs unwinding.
    int released = 0;
    for (FiberSlot* slot : releaseBatch_) {
        slot->resetting = true;
        returnFiber_ = mainFiber;
        SwitchToFiber(slot->fiber);
        slot->resetting = false;
        slot->stackUsed = false;
        --usedStacks_;
        if (tqcore::linux_fiber::releaseStackPages(slot->fiber))
            ++released;
    }
    releaseBatch_.clear();
    return released;
}

TqFiberPool::ParkResult TqFiberPool::parkCurrentFiber(int yieldId) {
    FiberSlot* slot = currentSlot_;
    if (!slot || slot->fiber != tqcore::linux_fiber::currentFiberRef())
        return ParkResult::Refused;
    void* mainFiber = nullptr;
    DispatchLinks links;
    {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        if (!mainFiber_)
            return ParkResult::Refused;
        const auto existing = parked_.find(yieldId);
        if (existing != parked_.end() && existing->second != slot)
            existing->second->yieldId = 0;
        parked_[yieldId] = slot;
        slot->yieldId = yieldId;
        slot->parked = true;
        slot->idle = false;
        slot->running = false;
        mainFiber = mainFiber_;
        links = linksLocked_();
    }
    dispatchEnded_ = true;
    // A parked fiber is not a dispatch in progress for whoever watches the words.
    if (links.activeFiberWord)
        links.activeFiberWord->store(nullptr, std::memory_order_release);
    if (links.dispatchStartWord)
        links.dispatchStartWord->store(0, std::memory_order_release);
    SwitchToFiber(mainFiber);
    return slot->quitWake ? ParkResult::Quit : ParkResult::Woken;
}

bool TqFiberPool::wakeParked(int yieldId, TqFiberLane lane) {
    TqMutexLocker locker(&mutex_);
    flushFinishedLocked_();
    return wakeParkedLocked_(yieldId, lane);
}

void TqFiberPool::shutdown() {
    std::array<Ring_<std::function<void()>>, 4> unrunTasks;
    std::deque<FiberSlot*> pending;
    {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        shuttingDown_ = true;
        for (int lane = 0; lane < 4; ++lane)
            unrunTasks[lane].swap(taskQueues_[lane]);
        queuedTasks_ = 0;
        // Fibers can only be continued from the owner's main fiber; anywhere else (another thread,
        // or a task that shuts its own pool down) every fiber in use keeps its stack.
        const bool canContinue = mainFiber_ && tqcore::linux_fiber::currentFiberRef() == mainFiber_;
        parked_.clear();
        for (auto& queue : resumeQueues_)
            queue.clear();
        for (const auto& slot : slots_) {
            if (!slot->fiber || slot->idle)
                continue;
            slot->parked = false;
            slot->queuedForResume = false;
            slot->yieldId = 0;
            if (canContinue) {
                slot->quitWake = true;
                pending.push_back(slot.get());
            }
        }
    }
    // Outside the lock: a destructor may post (and is refused) or log.
    for (auto& queue : unrunTasks)
        queue.clear();

    // Continue the parked and waiting fibers so their stacks unwind. What they wake in turn is
    // continued too; a fiber that keeps parking gets a bounded number of continuations.
    while (!pending.empty()) {
        FiberSlot* slot = pending.front();
        pending.pop_front();
        DispatchLinks links;
        {
            TqMutexLocker locker(&mutex_);
            flushFinishedLocked_();
            if (slot->idle || slot->parked || slot->shutdownDispatches >= kShutdownDispatchLimit)
                continue;
            ++slot->shutdownDispatches;
            slot->running = true;
            slot->resumedDispatch = true;
            links = linksLocked_();
        }
        dispatch_(slot, links);
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        for (auto& queue : resumeQueues_) {
            while (!queue.empty()) {
                FiberSlot* woken = queue.front();
                queue.pop_front();
                woken->queuedForResume = false;
                pending.push_back(woken);
            }
        }
    }

    std::vector<void*> fibersToDelete;
    std::vector<std::unique_ptr<FiberSlot>> finishedSlots;
    std::vector<std::unique_ptr<FiberSlot>> unfinishedSlots;
    {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        for (auto& slot : slots_) {
            if (slot->fiber && !slot->idle) {
                unfinishedSlots.push_back(std::move(slot));
                continue;
            }
            if (slot->fiber && slot->fiber != mainFiber_)
                fibersToDelete.push_back(slot->fiber);
            slot->fiber = nullptr;
            finishedSlots.push_back(std::move(slot));
        }
        slots_.clear();
        idleWarm_.clear();
        idleSpillover_.clear();
        for (auto& queue : resumeQueues_)
            queue.clear();
        parked_.clear();
        warmCount_ = 0;
        spilloverCount_ = 0;
        busyFibers_ = 0;
        usedStacks_ = 0;
        creationFailed_ = false;
        currentSlot_ = nullptr;
        warmedUp_.store(false, std::memory_order_release);
        shuttingDown_ = false;
    }
    finishedSlots.clear();
    for (void* fiber : fibersToDelete)
        DeleteFiber(fiber);
    if (!unfinishedSlots.empty()) {
        TQ_LOG_AT(TqDebugLevel::Warning, "tq.core.runtime.tqfiberpool")
            << "Fiber pool shut down with " << unfinishedSlots.size()
            << " unfinished fiber(s); their stacks are kept, not freed.";
        keepLeakedSlots_(std::move(unfinishedSlots));
    }
}

TqFiberPool::FiberSlot* TqFiberPool::createFiberSlotLocked_(bool spillover, bool fileIdle, TqMutexLocker& locker) {
    if (!mainFiber_)
        return nullptr;
    const unsigned int stackSize = stackSize_ ? stackSize_ : kDefaultStackSize;
    std::unique_ptr<FiberSlot> slot(new (std::nothrow) FiberSlot);
    // Mapping a stack is a system call, and a failure is logged (a log listener may post here):
    // neither happens under the lock.
    locker.unlock();
    void* fiber = slot ? CreateFiber(stackSize, &TqFiberPool::fiberEntryProc_, slot.get()) : nullptr;
    if (!fiber) {
        TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.runtime.tqfiberpool") << "Failed to create fiber.";
        locker.relock();
        return nullptr;
    }
    locker.relock();
    slot->pool = this;
    slot->fiber = fiber;
    slot->warm = !spillover;
    slot->spillover = spillover;
    FiberSlot* raw = slot.get();
    slots_.push_back(std::move(slot));
    if (spillover)
        ++spilloverCount_;
    else
        ++warmCount_;
    if (fileIdle)
        (spillover ? idleSpillover_ : idleWarm_).push_back(raw);
    return raw;
}

void TqFiberPool::updateHighWaterMarkLocked_(TqFiberLane lane) {
    const int index = laneIndex_(lane);
    const int depth = static_cast<int>(taskQueues_[index].size() + resumeQueues_[index].size());
    if (depth > highWater_[index])
        highWater_[index] = depth;
}

void TqFiberPool::executeCallbackSafely_(const std::function<void()>& callback) {
    try {
        callback();
    } catch (const std::exception& error) {
        TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.runtime.tqfiberpool")
            << "Unhandled exception in fiber callback: " << error.what();
    } catch (...) {
        TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.runtime.tqfiberpool")
            << "Unhandled unknown exception in fiber callback";
    }
}

void TqFiberPool::fiberEntryProc_(void* parameter) {
    auto* slot = static_cast<FiberSlot*>(parameter);
    if (!slot || !slot->pool)
        return;
    TqFiberPool* pool = slot->pool;
    for (;;) {
        if (slot->hasTask && slot->task)
            executeCallbackSafely_(slot->task);
        // Destroyed before the slot is filed as idle, and without the lock: a captured object's
        // destructor may post to this pool, read its statistics or log.
        slot->task = nullptr;
        pool->publishFinished_(slot);
        pool->dispatchEnded_ = true;
        void* const returnFiber = pool->returnFiber_;
        if (!returnFiber)
            return;
        SwitchToFiber(returnFiber);
        // Continued while idle by releaseIdleStacks: drop this frame and go back; the next task
        // starts this routine over on an empty stack. Nothing above holds anything to unwind.
        if (slot->resetting)
            tqcore::linux_fiber::switchAndReset(pool->returnFiber_);
    }
}

void TqFiberPool::publishFinished_(FiberSlot* slot) {
    // One dispatch at a time, and each starts by taking the lock and flushing: nothing is pending
    // here. Should that ever not hold, the slot is filed the slow way rather than lost.
    if (finished_.load(std::memory_order_relaxed)) {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        finishLocked_(slot);
        return;
    }
    finished_.store(slot, std::memory_order_release);
}

void TqFiberPool::fileFinishedLocked_() const {
    // No exchange needed: other flushers wait for the lock, and the one thread that hands slots
    // over, the owner, stores only over null, so it cannot slip in between this load and the store.
    FiberSlot* slot = finished_.load(std::memory_order_acquire);
    if (!slot)
        return;
    finished_.store(nullptr, std::memory_order_relaxed);
    const_cast<TqFiberPool*>(this)->finishLocked_(slot); // bookkeeping already due, not a change of state
}

void TqFiberPool::finishLocked_(FiberSlot* slot) {
    slot->yieldId = 0;
    slot->idle = true;
    slot->running = false;
    slot->parked = false;
    slot->queuedForResume = false;
    slot->hasTask = false;
    slot->fresh = false;
    slot->resumedDispatch = false;
    ++completedCount_;
    --busyFibers_;
    creationFailed_ = false;
    (slot->spillover ? idleSpillover_ : idleWarm_).push_back(slot);
}

bool TqFiberPool::wakeParkedLocked_(int yieldId, TqFiberLane lane) {
    const auto entry = parked_.find(yieldId);
    if (entry == parked_.end())
        return false;
    FiberSlot* slot = entry->second;
    parked_.erase(entry);
    if (!slot || !slot->fiber)
        return false;
    slot->lane = lane;
    slot->yieldId = 0;
    slot->parked = false;
    if (!slot->queuedForResume)
        queueForResumeLocked_(slot, lane);
    return true;
}

int TqFiberPool::laneIndex_(TqFiberLane lane) {
    const auto value = static_cast<std::int32_t>(lane);
    return value >= 0 && value <= 2 ? value : 3;
}

bool TqFiberPool::fiberAvailableLocked_(int lane) const {
    if (!idleWarm_.empty())
        return true;
    // runNextWorkItem warms up before it chooses.
    if (!warmedUp_.load(std::memory_order_relaxed) && warmCount_ < capacity_)
        return true;
    if (lane > 1)
        return false;
    return !idleSpillover_.empty() || (!creationFailed_ && spilloverCount_ < spilloverReserve_);
}

bool TqFiberPool::laneReadyLocked_(int lane) const {
    if (!mainFiber_)
        return false;
    if (!resumeQueues_[lane].empty())
        return true;
    return !taskQueues_[lane].empty() && fiberAvailableLocked_(lane);
}

int TqFiberPool::chooseLaneLocked_() {
    if (laneReadyLocked_(0))
        return 0;
    const bool ready[4] = {false, laneReadyLocked_(1), laneReadyLocked_(2), laneReadyLocked_(3)};
    if (!ready[1] && !ready[2] && !ready[3])
        return -1;
    if (laneCredits_[0] <= 0 && laneCredits_[1] <= 0 && laneCredits_[2] <= 0)
        laneCredits_ = kLaneCredits;
    for (int lane = 1; lane <= 3; ++lane) {
        if (laneCredits_[lane - 1] > 0 && ready[lane]) {
            --laneCredits_[lane - 1];
            return lane;
        }
    }
    // Work is left only in lanes whose credit is spent: a new round begins.
    laneCredits_ = kLaneCredits;
    for (int lane = 1; lane <= 3; ++lane) {
        if (ready[lane]) {
            --laneCredits_[lane - 1];
            return lane;
        }
    }
    return -1;
}

TqFiberPool::FiberSlot* TqFiberPool::takeFiberLocked_(int lane, TqMutexLocker& locker) {
    FiberSlot* slot = nullptr;
    // The fiber that went idle last is taken first: its stack is still resident and in cache.
    // Going round all of them instead would fault in every stack the idle release gave back, one
    // task at a time, and keep all of them resident under steady light traffic.
    if (!idleWarm_.empty()) {
        slot = idleWarm_.back();
        idleWarm_.pop_back();
    } else if (lane <= 1 && !idleSpillover_.empty()) {
        slot = idleSpillover_.back();
        idleSpillover_.pop_back();
    } else if (lane <= 1 && !creationFailed_ && spilloverCount_ < spilloverReserve_) {
        // Only this thread creates spillover fibers or takes tasks, so nothing this choice relies
        // on changes while the creation runs unlocked.
        slot = createFiberSlotLocked_(true, false, locker); // taken at once, never filed as idle
        if (!slot)
            creationFailed_ = true;
    }
    return slot;
}

void TqFiberPool::queueForResumeLocked_(FiberSlot* slot, TqFiberLane lane) {
    resumeQueues_[laneIndex_(lane)].push_back(slot);
    slot->queuedForResume = true;
    updateHighWaterMarkLocked_(lane);
}

TqFiberPool::DispatchLinks TqFiberPool::linksLocked_() const {
    return DispatchLinks{mainFiber_, observer_, activeFiberWord_, dispatchStartWord_, preemptRequested_};
}

void TqFiberPool::dispatch_(FiberSlot* slot, const DispatchLinks& links) {
    const TqFiberLane lane = slot->lane;
    const bool resumed = slot->resumedDispatch;
    const std::int64_t startNs = links.observer || links.dispatchStartWord ? steadyNowNs() : 0;
    if (links.observer)
        links.observer->onFiberDispatchEnter(lane, resumed);
    currentSlot_ = slot;
    returnFiber_ = links.mainFiber;
    dispatchEnded_ = false;
    if (links.activeFiberWord)
        links.activeFiberWord->store(slot->fiber, std::memory_order_release);
    if (links.dispatchStartWord)
        links.dispatchStartWord->store(startNs, std::memory_order_release);

    SwitchToFiber(slot->fiber);

    if (links.activeFiberWord)
        links.activeFiberWord->store(nullptr, std::memory_order_release);
    if (links.dispatchStartWord)
        links.dispatchStartWord->store(0, std::memory_order_release);
    if (links.observer)
        links.observer->onFiberDispatchExit(lane, resumed, (steadyNowNs() - startNs) / 1000);
    currentSlot_ = nullptr;
    // Taking the flag back only when it is set: a plain load costs less than an exchange, and a
    // flag raised just after the load is the same as one raised just after an exchange.
    if (links.preemptRequested && links.preemptRequested->load(std::memory_order_relaxed))
        links.preemptRequested->exchange(false, std::memory_order_acq_rel);
    // Neither finished nor parked: the fiber was switched away from in the middle of its work (a
    // preemption). It continues later, behind the fibers already waiting in its lane.
    if (!dispatchEnded_) {
        TqMutexLocker locker(&mutex_);
        flushFinishedLocked_();
        slot->running = false;
        slot->idle = false;
        if (!slot->queuedForResume)
            queueForResumeLocked_(slot, slot->lane);
    }
}

void TqFiberPool::keepLeakedSlots_(std::vector<std::unique_ptr<FiberSlot>> slots) {
    // Reachable for ever on purpose: objects on those stacks may still be referred to from
    // elsewhere, so neither the stacks nor the slots' callables are ever freed.
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<FiberSlot>>();
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& slot : slots)
        kept->push_back(std::move(slot));
}
