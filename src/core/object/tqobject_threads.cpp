// Work run on an object's thread: posted tasks, blocking calls and events carried to the
// receiver's loop.
#include "core/object/tqobject.h"

#include "core/object/tqobjectliveset.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Shared by a blocking caller and the work it posted.
struct Completion {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (done)
                return;
            done = true;
        }
        condition.notify_one();
    }
};

// Releases the waiter when the posted work is destroyed, also when it never ran (refused,
// dropped with its loop, destroyed in a pending list).
struct CompletionGuard {
    explicit CompletionGuard(std::shared_ptr<Completion> completion) : completion(std::move(completion)) {}
    ~CompletionGuard() { completion->release(); }
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;
    std::shared_ptr<Completion> completion;
};

// An event on its way to the receiver's thread; deleted unless handed on.
struct ForwardedEvent {
    ForwardedEvent(TqObject* receiver, std::weak_ptr<tq::detail::TqObjectCore> core, TqEvent* event, int priority)
        : receiver(receiver), core(std::move(core)), event(event), priority(priority) {}
    ~ForwardedEvent() { delete event; }
    ForwardedEvent(const ForwardedEvent&) = delete;
    ForwardedEvent& operator=(const ForwardedEvent&) = delete;

    TqObject* receiver;
    std::weak_ptr<tq::detail::TqObjectCore> core;
    TqEvent* event;
    int priority;
};

} // namespace

void TqObject::postTaskToThread(tq::atomic::Thread* thread, std::function<void()> task) {
    if (!task)
        return;
    postTaskToThread_(thread ? tq::atomic::Thread::refIfLive(thread, 0) : tq::atomic::Thread::Ref(), std::move(task));
}

// Work posted on a caller's behalf: no caller could act on a refusal for load, so it is kept.
void TqObject::postTaskToThread_(const tq::atomic::Thread::Ref& ref, std::function<void()> task) {
    using Thread = tq::atomic::Thread;
    if (!task)
        return;
    // Existence and the post in one step: the thread object may be destroyed by another thread at
    // any moment, and a post to a destroyed one would write to freed memory.
    if (ref.post(task, TqFiberLane::Lane2, TqPostAdmission::Kept) != Thread::PostOutcome::Gone)
        return;
    // The calling thread's own object and the fallback thread live as long as their threads run.
    if (Thread* current = Thread::currentThread()) {
        current->postTaskOnLane(std::move(task), TqFiberLane::Lane2, TqPostAdmission::Kept);
        return;
    }
    if (Thread* fallback = Thread::sharedFallbackThread()) {
        fallback->postTaskOnLane(std::move(task), TqFiberLane::Lane2, TqPostAdmission::Kept);
        return;
    }
    TqCoreApplication::instance(true)->postEventOnLane(std::move(task), TqFiberLane::Lane2, TqPostAdmission::Kept);
}

bool TqObject::postToOwnThreadFromElsewhere_(std::function<void()>& task) const {
    using Thread = tq::atomic::Thread;
    Thread* own = core_->thread.load(std::memory_order_acquire);
    if (!own || own == Thread::currentThread())
        return false;
    return core_->threadRef.post(task, TqFiberLane::Lane2, TqPostAdmission::Kept) != Thread::PostOutcome::Gone;
}

void TqObject::executeBlockingOnThread(tq::atomic::Thread* thread, std::function<void()> task) {
    executeBlocking_(thread, thread ? tq::atomic::Thread::refIfLive(thread, 0) : tq::atomic::Thread::Ref(),
                     std::move(task));
}

void TqObject::executeBlocking_(tq::atomic::Thread* thread, const tq::atomic::Thread::Ref& ref,
                                std::function<void()> task) {
    // Compared with the calling thread, not with the object's: waiting for work posted to the
    // waiting thread itself would never end.
    std::thread::id id;
    bool running = false;
    const bool runHere = !thread || !ref.inspect(&id, &running) || !running ||
                         thread == tq::atomic::Thread::currentThread() || id == std::this_thread::get_id();
    if (runHere) {
        task();
        return;
    }
    auto completion = std::make_shared<Completion>();
    auto guard = std::make_shared<CompletionGuard>(completion);
    // Refused or dropped unrun, the posted work still releases the wait as it is destroyed.
    postTaskToThread_(ref, [guard = std::move(guard), task = std::move(task)] {
        try {
            task();
        } catch (...) {
            guard->completion->release();
            throw;
        }
        guard->completion->release();
    });
    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->condition.wait(lock, [&] { return completion->done; });
}

bool tqForwardPostedEventToReceiverThread(TqObject* receiver, TqEvent* event, int priority) {
    if (!receiver || !event)
        return false;
    std::shared_ptr<tq::detail::TqObjectCore> core = tq::detail::TqObjectLiveSet::instance().coreOf(receiver);
    if (!core || !core->isLive())
        return false;
    std::thread::id id;
    if (!core->thread.load(std::memory_order_acquire) || !core->threadRef.inspect(&id, nullptr))
        return false;
    if (id != std::thread::id() && id == std::this_thread::get_id())
        return false;
    auto carried = std::make_shared<ForwardedEvent>(receiver, core, event, priority);
    std::function<void()> task = [carried] {
        std::shared_ptr<tq::detail::TqObjectCore> target = carried->core.lock();
        if (!target || target->object.load(std::memory_order_acquire) != carried->receiver)
            return; // the receiver died on the way: the event goes with the task
        TqCoreApplication* application = TqCoreApplication::instance();
        if (!application)
            return;
        TqEvent* event = carried->event;
        carried->event = nullptr;
        application->postEvent(carried->receiver, event, carried->priority);
    };
    // The thread object went away since the look above: the event goes to the caller's queue, as
    // for a receiver without a live thread.
    if (core->threadRef.post(task, TqFiberLane::Lane2, TqPostAdmission::Kept) == tq::atomic::Thread::PostOutcome::Gone) {
        carried->event = nullptr;
        return false;
    }
    return true;
}
