// The timer entry points of TqCoreApplication; the table itself is TqTimerTable.
#include "core/loop/tqcoreapplication.h"

#include <climits>

int TqCoreApplication::addTimer(std::function<void()> callback, int intervalUs, bool singleShot, TqFiberLane lane) {
    postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    const int id = timers_.add(std::move(callback), intervalUs, singleShot, lane);
    timerGeneration_.fetch_add(1, std::memory_order_release);
    if (!closing_.load(std::memory_order_seq_cst))
        wakeIfIdle_(); // also ends a processEvent(true) wait, which waits for a timer too
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
    return id;
}

void TqCoreApplication::removeTimer(int id) {
    postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    timers_.remove(id);
    timerGeneration_.fetch_add(1, std::memory_order_release);
    if (!closing_.load(std::memory_order_seq_cst))
        wakeIfIdle_();
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
}

int TqCoreApplication::processTimers() {
    if (timers_.isEmpty())
        return INT_MAX;
    return timers_.process([this](std::function<void()> task, TqFiberLane lane) {
        // Spans on the sessions of the moment the timer fell due; no second wrapper by the post.
        if (profiled_()) {
            if (ProfilerSessions_ sessions = autoRuntimeProfilerSessionsSnapshot_()) {
                task = instrumentTask_(std::move(task), std::move(sessions), TqRuntimeProfilerSession::kTimerKind,
                                       TqRuntimeProfilerSession::kTimerName, lane);
            }
        }
        return postEventOnLaneImpl_(std::move(task), lane, false, TqPostAdmission::Limited);
    });
}
