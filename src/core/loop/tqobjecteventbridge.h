#pragma once

class TqCoreApplication;
class TqEvent;
class TqObject;

// What the loop needs of the object model to carry events addressed to objects. The loop only
// queues and hands back the pointers; the object layer installs one bridge for the process
// (TqCoreApplication::setObjectEventBridge) before any event is posted.
//
// Every operation is called without any lock of the loop held.
class TqObjectEventBridge {
public:
    virtual ~TqObjectEventBridge() = default;

    // Whether the object still exists.
    virtual bool isLive(TqObject* object) = 0;
    // Called by postEvent before queuing: when the receiver lives on another live loop thread,
    // hands the event over to that thread and returns true (the event then belongs to the bridge);
    // false to queue it on the posting application.
    virtual bool routeToOwner(TqObject* receiver, TqEvent* event, int priority) = 0;
    // Delivers the event now, on the calling thread: application filters, the receiver's filters,
    // then the receiver itself. True when one of them handled it. The event stays the caller's.
    virtual bool notify(TqCoreApplication& application, TqObject* receiver, TqEvent* event) = 0;
    // Deletes an event the loop owns.
    virtual void destroyEvent(TqEvent* event) = 0;
};
