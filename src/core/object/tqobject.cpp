// Object core: construction, destruction, the ownership tree, liveness, thread affinity and class
// names.
#include "core/object/tqobject.h"

#include "core/object/tqobjectliveset.h"
#include "core/loop/tqatomicthread.h"

#include <algorithm>

using tq::detail::TqObjectLiveSet;

// The shared control block is created first so that liveness, the thread link and connections have
// a home before anything can refer to this object.
TqObject::TqObject(TqObject* parent) : core_(std::make_shared<Core>()) {
    installEventBridge_();
    propertyRegistered_ = register_ObjectName_setter<TqObject>(this);

    // The calling thread's object and the fallback thread live while their threads run.
    tq::atomic::Thread* thread = tq::atomic::Thread::currentThread();
    if (!thread)
        thread = tq::atomic::Thread::sharedFallbackThread();
    if (thread)
        core_->threadRef = thread->ref();
    // The object pointer is published before it joins the live set, so a reader that finds it live
    // also finds it through its block.
    core_->object.store(this, std::memory_order_release);
    TqObjectLiveSet::instance().insert(this, core_);
    try {
        if (parent)
            setParent(parent);

        // The thread reference is taken for any thread found, but the object attaches only to one
        // still live, recording its serial for later checks.
        if (thread && tq::atomic::Thread::isLive(thread)) {
            core_->threadSerial.store(thread->serial(), std::memory_order_relaxed);
            core_->thread.store(thread, std::memory_order_release);
            thread->attachObject(this);
        }
    } catch (...) {
        // No destructor runs for an object whose constructor throws: leave nothing behind that
        // names it.
        TqObjectLiveSet::instance().erase(this);
        core_->object.store(nullptr, std::memory_order_release);
        // If setParent already linked this object, it is taken out of the parent's list directly,
        // with no signals or child events.
        if (parent_) {
            auto& siblings = parent_->children_;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        }
        // exchange() makes sure only one path detaches from the thread.
        if (tq::atomic::Thread* thread = core_->thread.exchange(nullptr))
            thread->detachObject(this);
        throw;
    }
}

TqObject::~TqObject() {
    Core& core = *core_;
    // From here on nothing addressed to this object is delivered any more.
    TqObjectLiveSet::instance().erase(this);
    core.object.store(nullptr, std::memory_order_release);

    severIncomingConnections_();

    TqVector<TqObject*> children = std::move(children_);
    children_.clear();
    for (TqObject* child : children) {
        if (!child)
            continue;
        // Clearing the child's link keeps its destructor from calling removeChild on this
        // half-destroyed parent.
        if (child->parent_ == this)
            child->parent_ = nullptr;
        delete child;
    }

    if (TqObject* parent = parent_) {
        parent_ = nullptr;
        parent->removeChild(this);
    }

    // Detaching passes the recorded serial, so a different thread object now at the same address
    // is left alone.
    if (tq::atomic::Thread* thread = core.thread.exchange(nullptr, std::memory_order_acq_rel))
        tq::atomic::Thread::detachFromLive(thread, core.threadSerial.load(std::memory_order_relaxed), this);

    // destroyed() is emitted after liveness ended, so its slots already see isLive() as false;
    // connections are dropped only afterwards so they still receive it.
    destroyed();
    disconnectAllSlots();
}

// Setting the same parent again removes and re-appends this object, moving it to the end of the
// list and emitting childRemoved then childAdded.
void TqObject::setParent(TqObject* parent) {
    if (parent_)
        parent_->removeChild(this);
    parent_ = parent;
    if (parent)
        parent->addChild(this);
}

void TqObject::addChild(TqObject* child) {
    children_.push_back(child);
    childAdded(child);
    TqChildEvent event(TqEvent::ChildAdded, child);
    deliverChildEvent_(event);
}

void TqObject::removeChild(TqObject* child) {
    // Every duplicate entry of the child is removed at once.
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
    childRemoved(child);
    TqChildEvent event(TqEvent::ChildRemoved, child);
    deliverChildEvent_(event);
}

void TqObject::addChildEvent(TqObject*) {}

void TqObject::removedChildEvent(TqObject*) {}

void TqObject::newParentEvent(TqObject*) {}

void TqObject::onThreadChanged(tq::atomic::Thread*) {}

// Null is answered without consulting the live set.
bool TqObject::isLive(const void* address) {
    return address && TqObjectLiveSet::instance().contains(address);
}

tq::atomic::Thread* TqObject::thread() const {
    return core_->liveThread();
}

const TqString& TqObject::staticClassName() {
    // Kept until the process ends: objects may still be asked during static destruction.
    static const TqString* const kClassName = new TqString(TqDemangleClassName(typeid(TqObject).name()));
    return *kClassName;
}

TqString TqObject::className() const {
    return staticClassName();
}

TqList<TqString> TqObject::classHierarchy() const {
    return TqList<TqString>{staticClassName()};
}

namespace tq::detail {

// A thread pointer counts only while its serial still matches, so a thread object recreated at the
// same address is not taken for the old one.
tq::atomic::Thread* TqObjectCore::liveThread() const {
    tq::atomic::Thread* t = thread.load(std::memory_order_acquire);
    return t && tq::atomic::Thread::isLive(t, threadSerial.load(std::memory_order_relaxed)) ? t : nullptr;
}

} // namespace tq::detail
