#pragma once

// Small helpers shared by the network devices' implementations; not part of their interface.

#include "core/object/tqobject.h"

#include <fcntl.h>

namespace tq::net {

// Signals may run slots that destroy the device. The guard tells whether the object that was live
// when it was made has gone since; during destruction (not live to begin with) it never reports so.
class LiveGuard {
public:
    explicit LiveGuard(const TqObject* object) : object_(object), wasLive_(TqObject::isLive(object)) {}
    bool gone() const { return wasLive_ && !TqObject::isLive(object_); }

private:
    const TqObject* object_;
    bool wasLive_;
};

// Best effort: a descriptor whose flags cannot be read is left as it is.
inline void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace tq::net
