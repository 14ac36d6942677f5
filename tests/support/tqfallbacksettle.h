#pragma once

// Letting the process-wide fallback thread finish what a test left it (a deferred deletion, say)
// before the test process ends: that thread is never stopped and would otherwise deliver it while
// static objects are being destroyed.

#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace tqtest {

// Returns once the fallback thread has delivered every object event queued on it before the call
// (false when that did not happen before the deadline).
inline bool settleFallbackThread(std::chrono::milliseconds timeout = kPatience) {
    tq::atomic::Thread* fallback = tq::atomic::Thread::sharedFallbackThread();
    if (!fallback)
        return true;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    const bool posted = runOn(
        *fallback,
        [gone] {
            // Deleted by an event queued behind the ones already there.
            auto* sentinel = new TqObject();
            TqObject::connect(sentinel, &TqObject::destroyed, [gone] { gone->store(true); });
            sentinel->deleteLater();
        },
        timeout);
    // The sentinel is gone during its event's delivery; a task runs only after the delivery ended.
    return posted && waitFor([&] { return gone->load(); }, timeout) && runOn(*fallback, [] {}, timeout);
}

} // namespace tqtest
