/*
 * Routes descriptor-readiness callbacks, and the work they cause, to the thread an object lives
 * on. The constructor picks the target thread. It uses the object's thread when a live reference
 * to it can be taken and inspected, and the calling thread otherwise. run() either runs a task
 * inline or posts it through that reference. Both watch functions wrap the caller's callback in a
 * liveness test. They then register it either with the dispatcher, handing off through an owner
 * delivery, or directly on the calling thread's own loop.
 */
#include "core/iodevice/tqownerdelivery.h"

#include "core/loop/tqcoreapplication.h"

#include <thread>

TqOwnerDelivery::TqOwnerDelivery(const TqObject* object) {
    using Thread = tq::atomic::Thread;
    if (object) {
        if (Thread* owner = object->thread()) {
            // The owner is adopted only when inspect succeeds on this reference; otherwise thread_
            // stays null and the calling thread is used below.
            ref_ = Thread::refIfLive(owner, 0);
            std::thread::id id;
            bool running = false;
            if (ref_.inspect(&id, &running))
                thread_ = owner;
        }
    }
    if (!thread_) {
        thread_ = Thread::currentThread();
        ref_ = thread_ ? thread_->ref() : Thread::Ref();
    }
}

void TqOwnerDelivery::run(std::function<void()> task) const {
    if (!task)
        return;
    // No post is made on the target thread itself. A post that reports Gone falls through to run
    // the task here; any other outcome returns without running it.
    if (thread_ && thread_ != tq::atomic::Thread::currentThread() &&
        ref_.post(task, TqFiberLane::Lane2, TqPostAdmission::Kept) != tq::atomic::Thread::PostOutcome::Gone)
        return;
    task();
}

unsigned long tqWatchForObject(const TqObject* object, int fd, unsigned int interest,
                               std::function<void(unsigned int)> callback) {
    TqCoreApplication* application = TqCoreApplication::instance(false);
    if (!application || fd < 0 || !object || !callback)
        return 0;
    const TqOwnerDelivery delivery(object);
    auto poster = [delivery](std::function<void()> task) { delivery.run(std::move(task)); };
    // The liveness test runs at delivery time, on whichever thread the poster chose, so an object
    // destroyed after the watch was made gets no callback.
    auto guarded = [object, callback = std::move(callback)](unsigned int bits) {
        if (TqObject::isLive(object))
            callback(bits);
    };
    return application->ioDispatcher().watchFd(fd, interest, poster, guarded);
}

unsigned long tqWatchOnOwnerLoop(const TqObject* object, int fd, unsigned int interest,
                                 std::function<void(unsigned int)> callback) {
    TqCoreApplication* application = TqCoreApplication::instance(false);
    if (!application || fd < 0 || !object || !callback)
        return 0;
    tq::atomic::Thread* current = tq::atomic::Thread::currentThread();
    // The loop-local watch is tried only for an object of the calling thread; a zero token from
    // watchOnLoop falls back to the dispatcher route.
    if (current && object->thread() == current) {
        auto guarded = [object, callback](unsigned int bits) {
            if (TqObject::isLive(object))
                callback(bits);
        };
        if (const unsigned long token = application->watchOnLoop(fd, interest, guarded))
            return token;
    }
    return tqWatchForObject(object, fd, interest, std::move(callback));
}
