// The loop of TqCoreApplication: exec, one turn, the idle wait and the posting of tasks.
#include "core/loop/tqcoreapplication.h"

#include "core/base/tqdebug.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace {

constexpr std::int64_t kMeasurementWindowNs = 1'000'000'000;
// Turns a stopped loop grants the work it had accepted: enough for every admitted item and a
// chain of follow-ups, while work that keeps reposting itself cannot hold the loop for ever.
constexpr int kDrainTurnLimit = 100'000;
// How much later than asked for the idle wait's timer may go off when it is kept armed from an
// earlier wait (well within the kernel's own timer slack of 50 µs).
constexpr std::int64_t kTimerLatenessNs = 5'000;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One read takes an eventfd's whole count (it is not a semaphore), so a second read would only
// come back empty: one system call per wake-up.
void drainEventFd(int fd) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof(value));
}

bool laneWork(TqFiberPool& pool, std::initializer_list<TqFiberLane> lanes) {
    TqMutexLocker locker(&pool.mutex());
    for (TqFiberLane lane : lanes) {
        if (pool.hasLaneWork(lane))
            return true;
    }
    return false;
}

} // namespace

int TqCoreApplication::exec(long long maxDurationUs) {
    if (observed_())
        profilerSessionsForCurrentThread_();
    const std::int64_t startNs = steadyNowNs();
    if (!running_.load(std::memory_order_acquire)) {
        // Stopped before its first turn (a quit racing the start of the loop): what it accepted
        // still runs.
        runAcceptedWork_();
        return exitCode_.load();
    }
    // 64-bit arithmetic: an hour is 3.6e9 µs, beyond any 32-bit value.
    const std::int64_t deadlineNs = maxDurationUs != 0 ? startNs + std::int64_t(maxDurationUs) * 1000 : INT64_MAX;
    PendingIterations_ pending;
    std::int64_t previousEndNs = startNs;
    for (;;) {
        // Taken before the turn scans the timers: a timer added after this point, whose wake-up
        // the idle wait might miss, makes the wait start over.
        const std::uint64_t timerGeneration = timerGeneration_.load(std::memory_order_acquire);
        const int result = processEvent(false);
        // One clock read per busy turn: the turn starts where the previous iteration ended.
        const std::int64_t turnEndNs = steadyNowNs();
        const std::int64_t busyNs = turnEndNs - previousEndNs;
        lastBusyUs_.store(busyNs / 1000, std::memory_order_relaxed);
        std::int64_t endNs = turnEndNs;
        const bool idle = result != 0 && running_.load(std::memory_order_acquire);
        if (idle) {
            // Each fiber that ran keeps its stack pages resident; a loop that has been quiet for a
            // period gives them back. Not sooner: a loop that waits between packets or requests
            // would otherwise drop its stack and fault it in again on the next task, and each
            // release costs a TLB shoot-down on every core the process runs on.
            std::int64_t waitDeadlineNs = deadlineNs;
            if (fiberPool_.hasUsedStacks()) {
                const std::uint64_t tasks = fiberPool_.completedTasks();
                if (tasks != stackQuietTasks_) {
                    stackQuietTasks_ = tasks;
                    stackQuietSinceNs_ = turnEndNs;
                    stacksReleasedWhileQuiet_ = false;
                }
                if (lastStackReleaseNs_ == 0)
                    lastStackReleaseNs_ = turnEndNs;
                if (!stacksReleasedWhileQuiet_ && turnEndNs - stackQuietSinceNs_ >= stackQuietPeriodNs_) {
                    // Once per quiet spell: fibers that stay parked keep their stacks, and a loop
                    // that holds one is not woken again for them.
                    fiberPool_.releaseIdleStacks(TqFiberPool::StackRelease::All);
                    stacksReleasedWhileQuiet_ = true;
                    lastStackReleaseNs_ = turnEndNs;
                } else if (turnEndNs - lastStackReleaseNs_ >= stackReleaseIntervalNs_) {
                    // A loop that is never quiet that long gives back the stacks its work has not
                    // used since the previous release (what a past burst left behind) and keeps
                    // those it goes on using, which would otherwise fault in again at once.
                    fiberPool_.releaseIdleStacks(TqFiberPool::StackRelease::UnusedSincePrevious);
                    lastStackReleaseNs_ = turnEndNs;
                }
                if (!stacksReleasedWhileQuiet_)
                    // Woken when the quiet period is over, to release then.
                    waitDeadlineNs = std::min(deadlineNs, stackQuietSinceNs_ + stackQuietPeriodNs_);
            }
            idleWait_(result, waitDeadlineNs, timerGeneration);
            endNs = steadyNowNs();
        }
        // Iterations are booked per millisecond: a busy loop runs millions of turns a second.
        const std::int64_t slot = endNs / 1'000'000;
        bool booked = false;
        if (slot != pending.slot && pending.iterations > 0) {
            bookIterations_(pending);
            booked = true;
        }
        const std::int64_t iterationNs = endNs - previousEndNs;
        pending.slot = slot;
        pending.endNs = endNs;
        pending.busyNs += busyNs;
        pending.iterationNs += iterationNs;
        ++pending.iterations;
        previousEndNs = endNs;
        const bool expired = maxDurationUs != 0 && (endNs - startNs) / 1000 >= maxDurationUs;
        if (idle || expired || !running_.load(std::memory_order_acquire)) {
            bookIterations_(pending);
            booked = true;
        }
        // The sessions see the loop each time iterations are booked.
        if (booked && observed_())
            publishRuntimeIterationSnapshot_(iterationNs / 1000);
        if (expired)
            return exitCode_.load();
        if (!running_.load(std::memory_order_acquire)) {
            runAcceptedWork_();
            return exitCode_.load();
        }
    }
}

void TqCoreApplication::runAcceptedWork_() {
    // Posts from other threads that passed their check before the stop finish first; every later
    // one sees the stop and is refused, so what is looked at below is all there will be.
    while (postsInFlight_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    draining_ = true;
    for (int turn = 0; turn < kDrainTurnLimit; ++turn) {
        if (processEvent(false) != 0)
            break;
    }
    draining_ = false;
}

void TqCoreApplication::bookIterations_(PendingIterations_& pending) {
    if (pending.iterations == 0)
        return;
    std::lock_guard<std::mutex> lock(iterationMutex_);
    busyTotalNs_ += pending.busyNs;
    iterationTotalNs_ += pending.iterationNs;
    if (!iterationMeasurements_.empty() && iterationMeasurements_.back().endNs / 1'000'000 == pending.slot) {
        IterationMeasurement& last = iterationMeasurements_.back();
        last.endNs = pending.endNs;
        last.busyUs += pending.busyNs / 1000;
        last.iterationUs += pending.iterationNs / 1000;
        last.iterations += pending.iterations;
    } else {
        iterationMeasurements_.push_back(
            IterationMeasurement{pending.endNs, pending.busyNs / 1000, pending.iterationNs / 1000, pending.iterations});
    }
    while (!iterationMeasurements_.empty() &&
           iterationMeasurements_.front().endNs < pending.endNs - kMeasurementWindowNs)
        iterationMeasurements_.pop_front();
    pending = PendingIterations_{};
}

int TqCoreApplication::processEvent(bool waitForWork) {
    if (!draining_ && processStopRequested()) {
        stopAllLoops_();
        if (!running_.load(std::memory_order_acquire))
            return 0;
    }

    if (waitForWork) {
        const auto hasWork = [this] {
            return !postedEvents_.empty() || !highPriorityEvents_.empty() || timers_.count() > 0 ||
                   fiberPool_.hasWork();
        };
        std::unique_lock<std::mutex> lock(mutex_);
        workWaiters_.fetch_add(1, std::memory_order_seq_cst);
        // Readiness of loop watches signals nothing here: with such watches the wait looks at them
        // between slices.
        while (!hasWork()) {
            if (!ioDispatcher_.hasLoopWatches() || draining_) {
                wakeCondition_.wait(lock, hasWork);
                break;
            }
            if (wakeCondition_.wait_for(lock, std::chrono::milliseconds(1), hasWork))
                break;
            lock.unlock();
            ioDispatcher_.drainLoopWatches();
            lock.lock();
        }
        workWaiters_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (ioDispatcher_.hasLoopWatches() && !draining_)
        pollLoopWatchesIfDue_();

    // Profiler sessions are bound to the thread before every work item.
    const bool observed = observed_();

    // Lane 0 strictly first. Without urgent events and timers the pool's own choice below takes
    // lane 0 first anyway, so the separate look is only needed when something could overtake it.
    const bool urgentEvents = urgentEventCount_.load(std::memory_order_acquire) > 0;
    if ((urgentEvents || !timers_.isEmpty()) && laneWork(fiberPool_, {TqFiberLane::Lane0})) {
        if (observed)
            profilerSessionsForCurrentThread_();
        if (fiberPool_.runNextWorkItem())
            return 0;
    }

    if (urgentEvents) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!highPriorityEvents_.empty()) {
            const PostedObjectEvent_ entry = highPriorityEvents_.front();
            highPriorityEvents_.pop_front();
            urgentEventCount_.fetch_sub(1, std::memory_order_release);
            lock.unlock();
            deliverPostedEvent_(entry);
            return 0;
        }
    }

    if (throttledPosters_.load(std::memory_order_relaxed) > 0 && fiberPool_.load() < kKeptCeiling / 2)
        releaseThrottledPosters_();

    const int untilNextTimer = draining_ ? INT_MAX : processTimers();
    if (observed)
        profilerSessionsForCurrentThread_();
    if (fiberPool_.runNextWorkItem())
        return 0;
    if (laneWork(fiberPool_, {TqFiberLane::Lane1, TqFiberLane::Lane2, TqFiberLane::Lane3})) {
        if (observed)
            profilerSessionsForCurrentThread_();
        if (fiberPool_.runNextWorkItem())
            return 0;
    }

    if (normalEventCount_.load(std::memory_order_acquire) > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!postedEvents_.empty()) {
            const PostedObjectEvent_ entry = postedEvents_.front();
            postedEvents_.pop_front();
            normalEventCount_.fetch_sub(1, std::memory_order_release);
            lock.unlock();
            deliverPostedEvent_(entry);
            return 0;
        }
    }

    // Nothing taken: look once more before telling the caller it may wait.
    if (urgentEventCount_.load(std::memory_order_acquire) > 0 ||
        normalEventCount_.load(std::memory_order_acquire) > 0 || fiberPool_.hasWork())
        return 0;
    return untilNextTimer == INT_MAX ? -1 : untilNextTimer;
}

void TqCoreApplication::pollLoopWatchesIfDue_() {
    const std::int64_t nowNs = steadyNowNs();
    if (nowNs - lastLoopWatchPollNs_ < kLoopWatchBusyCheckNs)
        return;
    lastLoopWatchPollNs_ = nowNs;
    ioDispatcher_.drainLoopWatches();
}

unsigned long TqCoreApplication::watchOnLoop(int fd, unsigned int interest, TqIoDispatcher::Callback callback) {
    if (std::this_thread::get_id() != ownerThread_)
        return 0;
    // The hand-off is queued on this loop's own pool (never run inside the turn that found the
    // readiness): callbacks run on a pooled fiber, as those of every other watch do. Posts from
    // the owner are refused only once destruction has begun.
    auto poster = [this](std::function<void()> task) {
        postEventOnLane(std::move(task), TqFiberLane::Lane2, TqPostAdmission::Kept);
    };
    return ioDispatcher_.watchFdOnLoop(fd, interest, poster, callback);
}

bool TqCoreApplication::hasPendingWork_() {
    if (processStopRequested() || !running_.load(std::memory_order_acquire))
        return true;
    if (urgentEventCount_.load(std::memory_order_seq_cst) > 0 || normalEventCount_.load(std::memory_order_seq_cst) > 0)
        return true;
    return fiberPool_.hasWork();
}

void TqCoreApplication::idleWait_(int result, std::int64_t deadlineNs, std::uint64_t timerGeneration) {
    // Announce the wait, then look once more: a poster either sees the flag (and writes the wake
    // descriptor) or its work is seen here. Same for a timer added since the turn.
    // Both sides use read-modify-writes on the flag: they are ordered one after the other, and the
    // later one sees what the earlier side did before it (the work queued, or the flag set).
    idleWaiting_.exchange(1u, std::memory_order_acq_rel);
    if (hasPendingWork_() || timerGeneration_.load(std::memory_order_acquire) != timerGeneration) {
        idleWaiting_.store(0u, std::memory_order_relaxed);
        return;
    }

    const std::int64_t nowNs = steadyNowNs();
    std::int64_t waitNs = result > 0 ? std::int64_t(result) * 1000 : -1;
    if (deadlineNs != INT64_MAX) {
        const std::int64_t leftNs = deadlineNs - nowNs;
        if (leftNs <= 0) {
            idleWaiting_.store(0u, std::memory_order_relaxed);
            return;
        }
        if (waitNs < 0 || leftNs < waitNs)
            waitNs = leftNs;
    }

    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = pollfd{wakeFd_, POLLIN, 0};
    const int stopFd = processStopEventFd_();
    int stopIndex = -1;
    if (stopFd >= 0) {
        stopIndex = static_cast<int>(count);
        fds[count++] = pollfd{stopFd, POLLIN, 0};
    }
    const int loopFd = draining_ ? -1 : ioDispatcher_.loopWaitDescriptor();
    int loopIndex = -1;
    if (loopFd >= 0) {
        loopIndex = static_cast<int>(count);
        fds[count++] = pollfd{loopFd, POLLIN, 0};
    }
    int timeoutMs = -1;
    int timerIndex = -1;
    if (waitNs >= 0) {
        // The timer is armed at an absolute time and stays armed while that time comes no later
        // than the one wanted now: a loop woken by packets between two deadlines, or whose
        // deadline moves on with its work (the end of a quiet period, a timer restarted per
        // packet), waits again without a system call, at the price of one early turn when the
        // older deadline passes. The time until the next timer comes in whole microseconds from a
        // slightly earlier clock reading, so a deadline a few microseconds later still counts as
        // the same one. A timer that went off (or is about to) is armed anew, clearing its expiry.
        const std::int64_t dueNs = nowNs + waitNs;
        bool armed = timerFdArmedNs_ > nowNs && timerFdArmedNs_ <= dueNs + kTimerLatenessNs;
        if (!armed && timerFd_ >= 0) {
            itimerspec due{};
            due.it_value.tv_sec = static_cast<time_t>(dueNs / 1'000'000'000);
            due.it_value.tv_nsec = static_cast<long>(dueNs % 1'000'000'000);
            armed = ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &due, nullptr) == 0;
            timerFdArmedNs_ = armed ? dueNs : 0;
        }
        if (armed) {
            timerIndex = static_cast<int>(count);
            fds[count++] = pollfd{timerFd_, POLLIN, 0};
        } else {
            const std::int64_t ms = (waitNs + 999'999) / 1'000'000;
            timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
        }
    }

    const int ready = ::poll(fds, count, timeoutMs);
    idleWaiting_.store(0u, std::memory_order_relaxed);
    if (ready <= 0)
        return; // time-out, or interrupted: the iteration is booked and the loop goes on
    if (timerIndex >= 0 && (fds[timerIndex].revents & POLLIN))
        timerFdArmedNs_ = 0;
    if (fds[0].revents & POLLIN)
        drainEventFd(wakeFd_);
    if (stopIndex >= 0 && (fds[stopIndex].revents & POLLIN)) {
        drainEventFd(stopFd);
        stopAllLoops_();
    }
    if (loopIndex >= 0 && (fds[loopIndex].revents & POLLIN)) {
        lastLoopWatchPollNs_ = steadyNowNs();
        ioDispatcher_.drainLoopWatches();
    }
}

bool TqCoreApplication::postEventOnLane(std::function<void()> task, TqFiberLane lane, TqPostAdmission admission) {
    return postEventOnLaneImpl_(std::move(task), lane, true, admission);
}

bool TqCoreApplication::postEventOnLaneImpl_(std::function<void()> task, TqFiberLane lane, bool instrument,
                                             TqPostAdmission admission, bool callerPinned) {
    // The sessions that take automatic spans are those of the moment of posting.
    if (instrument && profiled_()) {
        if (ProfilerSessions_ sessions = autoRuntimeProfilerSessionsSnapshot_()) {
            task = instrumentTask_(std::move(task), std::move(sessions), TqRuntimeProfilerSession::kPostedEventKind,
                                   TqRuntimeProfilerSession::kPostedEventName, lane);
        }
    }
    // The owner thread cannot be destroying the application while it posts (a fiber continued by
    // the shutdown still meets the closing flag), and its loop is awake: no counting, no wake-up.
    const bool fromOwner = std::this_thread::get_id() == ownerThread_;
    const bool count = !fromOwner && !callerPinned; // a pinned caller is counted already
    if (count)
        postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    bool accepted = false;
    // A stopped loop takes no more work from other threads: it is about to run what it holds and
    // end. Its own work may still post to it while it does.
    const bool stopped = !fromOwner && !running_.load(std::memory_order_seq_cst);
    if (!closing_.load(std::memory_order_seq_cst) && !stopped) {
        fiberPool_.warmUp();
        accepted = fiberPool_.tryEnqueue(std::move(task), lane, admission == TqPostAdmission::Kept);
        if (accepted && !fromOwner) {
            wakeIfIdle_();
            if (admission == TqPostAdmission::Kept && !instance(false) && fiberPool_.load() >= kKeptCeiling)
                throttleKeptPoster_();
        }
        std::uint64_t refused = 0;
        if (!accepted && saturationLog_.admit(&refused)) {
            tqWarningC("tq.core.runtime.tqcoreapplication")
                << "TqFiberPool saturated; rejecting posted event on lane=" << static_cast<int>(lane)
                << TqLogThrottle::sinceSuffix(refused, "refused since the last warning");
        }
    }
    if (count)
        postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
    return accepted;
}

void TqCoreApplication::throttleKeptPoster_() {
    throttledPosters_.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(throttleMutex_);
    // Slices: the release is looked for once per turn, and a stop or destruction also ends it.
    while (running_.load(std::memory_order_seq_cst) && !closing_.load(std::memory_order_seq_cst) &&
           fiberPool_.load() >= kKeptCeiling / 2)
        throttleCondition_.wait_for(lock, std::chrono::milliseconds(50));
    lock.unlock();
    throttledPosters_.fetch_sub(1, std::memory_order_seq_cst);
}

void TqCoreApplication::releaseThrottledPosters_() {
    { std::lock_guard<std::mutex> lock(throttleMutex_); }
    throttleCondition_.notify_all();
}

void TqCoreApplication::wakeIfIdle_() {
    if (workWaiters_.load(std::memory_order_seq_cst) > 0) {
        // A waiter checks its condition under mutex_: taking it here means the notification cannot
        // fall between that check and the wait.
        { std::lock_guard<std::mutex> lock(mutex_); }
        wakeCondition_.notify_one();
    }
    // Taking the flag makes this poster the one that wakes the loop: posters that follow while it
    // is still waking find it clear and save the system call.
    if (idleWaiting_.exchange(0u, std::memory_order_acq_rel))
        writeWake_();
}
