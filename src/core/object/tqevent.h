#pragma once

#include <memory>

class TqObject;

namespace tq::detail {
struct TqObjectCore;
class TqObjectEventBridge_;
} // namespace tq::detail

// Something an object is told: delivered at once on the calling thread (child events) or posted
// to the loop of the object's thread and delivered on a later turn (deferred deletion). An event
// handed to TqCoreApplication::postEvent belongs to the queue and is deleted after delivery, or
// undelivered when its receiver is gone by then.
//
// Every event is built with all flags false.
class TqEvent {
public:
    enum Type : int { None = 0, DeferredDelete = 2, ChildAdded = 3, ChildRemoved = 4 };

    explicit TqEvent(int type) : type_(type) {}
    virtual ~TqEvent();

    // A new heap copy (same class, type, flags and fields), owned by the caller. A copy is not
    // addressed to anyone yet, even when the original was posted.
    virtual TqEvent* clone() const;

    int type() const { return type_; }
    bool isAccepted() const { return accepted_; }
    void setAccepted(bool accepted) { accepted_ = accepted; }
    void accept() { accepted_ = true; }
    void ignore() { accepted_ = false; }
    // True while TqCoreApplication::notify delivers the event.
    bool inDelivery() const { return inDelivery_; }

protected:
    TqEvent(const TqEvent& other);
    TqEvent& operator=(const TqEvent&) = delete;

private:
    friend class tq::detail::TqObjectEventBridge_;

    int type_;
    bool accepted_ = false;
    bool reserved_ = false;
    bool inDelivery_ = false;
    // Set when the event is posted: the receiver's control block at that moment. The event is
    // delivered only to that very object, never to a later one at the same address.
    bool addressed_ = false;
    std::weak_ptr<tq::detail::TqObjectCore> addressee_;
};

// A child was added (ChildAdded) or removed (ChildRemoved); `child` is not owned and may no
// longer be live when it was removed by its own destruction.
class TqChildEvent : public TqEvent {
public:
    TqChildEvent(int type, TqObject* child) : TqEvent(type), child(child) {}
    TqEvent* clone() const override;

    TqObject* child;

protected:
    TqChildEvent(const TqChildEvent& other) = default;
};

// Deletes its receiver when delivered (TqObject::deleteLater).
class TqDeferredDeleteEvent : public TqEvent {
public:
    TqDeferredDeleteEvent() : TqEvent(DeferredDelete) {}
    TqEvent* clone() const override;

protected:
    TqDeferredDeleteEvent(const TqDeferredDeleteEvent& other) = default;
};
