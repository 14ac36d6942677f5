// Events addressed to objects. The loop queues them and hands them back to the object layer
// through its bridge; it never looks inside an object or an event.
#include "core/loop/tqcoreapplication.h"

#include "core/loop/tqobjecteventbridge.h"

namespace {

std::atomic<TqObjectEventBridge*> gBridge{nullptr};

} // namespace

void TqCoreApplication::setObjectEventBridge(TqObjectEventBridge* bridge) {
    gBridge.store(bridge, std::memory_order_release);
}

void TqCoreApplication::postEvent(TqObject* receiver, TqEvent* event, int priority) {
    if (!event)
        return;
    TqObjectEventBridge* bridge = gBridge.load(std::memory_order_acquire);
    if (!receiver) {
        if (bridge)
            bridge->destroyEvent(event);
        return;
    }
    if (bridge && !bridge->isLive(receiver)) {
        // Work for an object that is gone is dropped; queued, it could reach a later object that
        // happens to reuse the address.
        bridge->destroyEvent(event);
        return;
    }
    if (bridge && bridge->routeToOwner(receiver, event, priority))
        return;
    postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    if (closing_.load(std::memory_order_seq_cst)) {
        postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
        if (bridge)
            bridge->destroyEvent(event);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (priority >= 1) {
            highPriorityEvents_.push_back(PostedObjectEvent_{receiver, event, priority});
            urgentEventCount_.fetch_add(1, std::memory_order_seq_cst);
        } else {
            postedEvents_.push_back(PostedObjectEvent_{receiver, event, priority});
            normalEventCount_.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    wakeIfIdle_();
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
}

void TqCoreApplication::deliverPostedEvent_(const PostedObjectEvent_& entry) {
    if (!entry.event)
        return;
    TqObjectEventBridge* bridge = gBridge.load(std::memory_order_acquire);
    if (!bridge)
        return;
    if (entry.receiver && bridge->isLive(entry.receiver))
        notify(entry.receiver, entry.event);
    bridge->destroyEvent(entry.event);
}

bool TqCoreApplication::notify(TqObject* receiver, TqEvent* event) {
    TqObjectEventBridge* bridge = gBridge.load(std::memory_order_acquire);
    if (!receiver || !event || !bridge || !bridge->isLive(receiver))
        return false;
    if (profiled_()) {
        if (ProfilerSessions_ sessions = autoRuntimeProfilerSessionsSnapshot_()) {
            MultiRuntimeScopedSpan_ span(*this, std::move(sessions), TqRuntimeProfilerSession::kObjectEventKind,
                                         TqRuntimeProfilerSession::kObjectEventName, 2);
            return bridge->notify(*this, receiver, event);
        }
    }
    return bridge->notify(*this, receiver, event);
}
