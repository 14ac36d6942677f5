/*
 * Defines the event destructor and the clone() overrides, each copying through its class's
 * protected copy constructor.
 */
#include "core/object/tqevent.h"

TqEvent::~TqEvent() = default;

// addressed_ and addressee_ are not copied, so a clone starts unaddressed.
TqEvent::TqEvent(const TqEvent& other)
    : type_(other.type_), accepted_(other.accepted_), reserved_(other.reserved_), inDelivery_(other.inDelivery_) {}

TqEvent* TqEvent::clone() const {
    return new TqEvent(*this);
}

TqEvent* TqChildEvent::clone() const {
    return new TqChildEvent(*this);
}

TqEvent* TqDeferredDeleteEvent::clone() const {
    return new TqDeferredDeleteEvent(*this);
}
