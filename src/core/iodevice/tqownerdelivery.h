#pragma once

#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"

#include <atomic>
#include <functional>
#include <memory>

// Delivery of descriptor readiness, and of the work it causes, to the thread an object lives on.
//
// The thread objects named here may be destroyed by other threads at any moment: the target is held
// as a tq::atomic::Thread::Ref, so whether it still exists and the post are one step. Work is posted
// as kept (delivered on the object's behalf, never refused for load); once the thread is gone it
// runs on the calling thread instead, where the object's own liveness check decides.
//
// Thread safety: any thread.
class TqOwnerDelivery {
public:
    // The thread `object` lives on, or the calling thread's when that one is gone or missing.
    explicit TqOwnerDelivery(const TqObject* object);

    // Runs `task` at once on the target thread itself or once the target is gone; posts it there
    // otherwise. A task the target refuses (its loop has stopped) is destroyed unrun.
    void run(std::function<void()> task) const;

private:
    tq::atomic::Thread* thread_ = nullptr; // compared with the calling thread's, never dereferenced
    tq::atomic::Thread::Ref ref_;
};

// Clears a "delivery scheduled" flag when the delivery runs (release()) or is destroyed unrun, so a
// delivery that a stopping thread drops does not block every later one. Copies share one release.
class TqPendingFlagRelease {
public:
    explicit TqPendingFlagRelease(std::shared_ptr<std::atomic<bool>> flag)
        : release_(std::make_shared<Release_>(std::move(flag))) {}
    void release() const { release_->flag->store(false); }

private:
    struct Release_ {
        explicit Release_(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
        ~Release_() { flag->store(false); }
        std::shared_ptr<std::atomic<bool>> flag;
    };
    std::shared_ptr<Release_> release_;
};

// Watches `fd` on the application's readiness dispatcher for `object`: hand-offs go through a
// TqOwnerDelivery for the object, and `callback` runs only while the object is live. Returns the
// watch token; 0 without an application, for a negative descriptor, or when the dispatcher refused.
unsigned long tqWatchForObject(const TqObject* object, int fd, unsigned int interest,
                               std::function<void(unsigned int)> callback);

// The same for descriptors on a hot path: when the calling thread is the one `object` lives on
// and runs the application, the watch is that loop's own (TqCoreApplication::watchOnLoop), so a
// readiness report wakes this thread alone; otherwise, or when the loop refuses, it is the
// dispatcher's as with tqWatchForObject. Either way the token is ended through the application's
// ioDispatcher().remove() on the thread that watched.
unsigned long tqWatchOnOwnerLoop(const TqObject* object, int fd, unsigned int interest,
                                 std::function<void(unsigned int)> callback);
