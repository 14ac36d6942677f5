// Events: delivery to objects, filters, child events, deferred deletion, and the bridge through
// which the loop carries events addressed to objects.
#include "core/object/tqobject.h"

#include "core/object/tqobjectliveset.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "core/loop/tqobjecteventbridge.h"

#include <algorithm>
#include <thread>

namespace tq::detail {

// The loop queues events and hands them back here; it never looks inside an object or an event.
class TqObjectEventBridge_ final : public TqObjectEventBridge {
public:
    bool isLive(TqObject* object) override { return TqObject::isLive(object); }

    bool routeToOwner(TqObject* receiver, TqEvent* event, int priority) override {
        if (!event->addressed_) {
            // From now on the event belongs to this very object, not to its address.
            event->addressed_ = true;
            event->addressee_ = TqObjectLiveSet::instance().coreOf(receiver);
        }
        std::shared_ptr<TqObjectCore> core = event->addressee_.lock();
        if (!core || core->object.load(std::memory_order_acquire) != receiver) {
            delete event;
            return true;
        }
        return tqForwardPostedEventToReceiverThread(receiver, event, priority);
    }

    bool notify(TqCoreApplication& application, TqObject* receiver, TqEvent* event) override {
        std::shared_ptr<TqObjectCore> core;
        if (event->addressed_) {
            core = event->addressee_.lock();
            if (!core || core->object.load(std::memory_order_acquire) != receiver)
                return false;
        } else {
            core = TqObjectLiveSet::instance().coreOf(receiver);
            if (!core)
                return false;
        }
        const bool wasInDelivery = event->inDelivery_;
        event->inDelivery_ = true;
        const bool handled = deliver_(application, receiver, *core, event);
        event->inDelivery_ = wasInDelivery;
        return handled;
    }

    void destroyEvent(TqEvent* event) override { delete event; }

private:
    static bool shareThread_(TqObject* filter, TqObject* receiver) {
        tq::atomic::Thread* a = filter->thread();
        tq::atomic::Thread* b = receiver->thread();
        if (a == b)
            return true;
        // Looked up and read in one step each: either may be destroyed meanwhile.
        std::thread::id ida;
        std::thread::id idb;
        if (!tq::atomic::Thread::inspectLive(a, 0, &ida, nullptr) || !tq::atomic::Thread::inspectLive(b, 0, &idb, nullptr))
            return true;
        return ida != std::thread::id() && ida == idb;
    }

    static bool deliver_(TqCoreApplication& application, TqObject* receiver, const TqObjectCore& core, TqEvent* event) {
        // Copied: a filter may install or remove filters while it runs.
        const std::vector<TqObject*> applicationFilters = application.eventFilters();
        for (auto it = applicationFilters.rbegin(); it != applicationFilters.rend(); ++it) {
            TqObject* filter = *it;
            if (!filter || !TqObject::isLive(filter) || !core.isLive() || !shareThread_(filter, receiver))
                continue;
            if (filter->eventFilter(receiver, event)) {
                event->accepted_ = true;
                return true;
            }
        }
        if (!core.isLive())
            return false;
        const TqVector<TqObject*> filters = receiver->eventFilters();
        for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
            if (tqDispatchEventFilter(*it, receiver, event)) {
                event->accepted_ = true;
                return true;
            }
            if (!core.isLive())
                return false;
        }
        if (!core.isLive())
            return false;
        return receiver->event(event);
    }
};

} // namespace tq::detail

void TqObject::installEventBridge_() {
    // Never destroyed: loops that are never stopped may deliver during static destruction.
    [[maybe_unused]] static const bool installed = [] {
        TqCoreApplication::setObjectEventBridge(new tq::detail::TqObjectEventBridge_());
        return true;
    }();
}

bool TqObject::event(TqEvent* event) {
    if (!event)
        return false;
    switch (event->type()) {
    case TqEvent::ChildAdded:
    case TqEvent::ChildRemoved:
        childEvent(dynamic_cast<TqChildEvent*>(event));
        event->accept();
        return true;
    case TqEvent::DeferredDelete:
        delete this;
        return true;
    default:
        return false;
    }
}

bool TqObject::eventFilter(TqObject*, TqEvent*) {
    return false;
}

void TqObject::childEvent(TqChildEvent* event) {
    if (!event)
        return;
    if (event->type() == TqEvent::ChildAdded)
        addChildEvent(event->child);
    else if (event->type() == TqEvent::ChildRemoved)
        removedChildEvent(event->child);
}

void TqObject::installEventFilter(TqObject* filter) {
    if (!filter)
        return;
    eventFilters_.erase(std::remove(eventFilters_.begin(), eventFilters_.end(), filter), eventFilters_.end());
    eventFilters_.push_back(filter);
}

void TqObject::removeEventFilter(TqObject* filter) {
    eventFilters_.erase(std::remove(eventFilters_.begin(), eventFilters_.end(), filter), eventFilters_.end());
}

bool tqDispatchEventFilter(TqObject* filter, TqObject* watched, TqEvent* event) {
    if (!watched || !event || !filter)
        return false;
    if (!TqObject::isLive(filter) || !TqObject::isLive(watched))
        return false;
    tq::atomic::Thread* filterThread = filter->thread();
    std::thread::id filterId;
    if (!tq::atomic::Thread::inspectLive(filterThread, 0, &filterId, nullptr))
        filterThread = nullptr;
    tq::atomic::Thread* watchedThread = watched->thread();
    std::thread::id watchedId;
    if (filterThread && watchedThread != filterThread &&
        tq::atomic::Thread::inspectLive(watchedThread, 0, &watchedId, nullptr)) {
        if (watchedId == std::thread::id() || watchedId != filterId)
            return false;
    }
    return filter->eventFilter(watched, event);
}

void TqObject::deliverChildEvent_(TqChildEvent& event) {
    Core& core = *core_;
    if (!core.isLive())
        return;
    if (TqCoreApplication* application = TqCoreApplication::instance()) {
        application->notify(this, &event);
        return;
    }
    // Held: a filter or the handler may destroy this object.
    std::shared_ptr<Core> keep = core_;
    const TqVector<TqObject*> filters = eventFilters_;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
        if (tqDispatchEventFilter(*it, this, &event))
            return;
        if (!keep->isLive())
            return;
    }
    if (keep->isLive())
        this->event(&event);
}

void TqObject::deleteLater() {
    std::shared_ptr<Core> core = core_;
    // Holds the object's own block: a later object at the same address is never deleted.
    std::function<void()> task = [core, object = this] {
        if (core->object.load(std::memory_order_acquire) != object)
            return;
        if (TqCoreApplication* application = TqCoreApplication::instance())
            application->postEvent(object, new TqDeferredDeleteEvent(), 0);
        else
            delete object;
    };
    // Kept whatever the loop's load: a dropped deletion would leak the object. The thread object
    // is looked up and posted to in one step, since another thread may destroy it meanwhile.
    using Thread = tq::atomic::Thread;
    if (core->thread.load(std::memory_order_acquire)) {
        if (core->threadRef.post(task, TqFiberLane::Lane2, TqPostAdmission::Kept) != Thread::PostOutcome::Gone)
            return;
    }
    Thread* target = Thread::currentThread();
    if (!target)
        target = Thread::sharedFallbackThread();
    if (target) {
        target->postTaskOnLane(std::move(task), TqFiberLane::Lane2, TqPostAdmission::Kept);
        return;
    }
    if (TqCoreApplication* application = TqCoreApplication::instance())
        application->postEvent(this, new TqDeferredDeleteEvent(), 0);
    else
        delete this;
}
