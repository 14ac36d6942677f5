#pragma once

#include "core/loop/tqfiberlane.h"

// Told of every fiber dispatch of a TqFiberPool, on the pool's loop thread and without the pool's
// lock held. A change of observer takes effect at the next dispatch.
class TqFiberPoolObserver {
public:
    virtual ~TqFiberPoolObserver() = default;

    // Just before the pool switches to a fiber; `resumed` tells a continued fiber from a new task.
    virtual void onFiberDispatchEnter(TqFiberLane lane, bool resumed) = 0;
    // After control came back from the fiber (the task finished, parked or was suspended).
    virtual void onFiberDispatchExit(TqFiberLane lane, bool resumed, long long elapsedMicros) = 0;
};
