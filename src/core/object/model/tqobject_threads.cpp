// Work run on an object's thread: posted tasks, blocking calls and events carried to the
// receiver's loop.
#include "core/object/model/tqobject.h"

#include "core/object/model/tqobjectliveset.h"
#include "core/runtime/loop/tqatomicthread.h"
#include "core/runtime/loop/tqcoreapplication.h"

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
    if (thread && tq::atomic::Thread::isLive(thread)) {
        thread->postTask(std::move(task));
        return;
    }
    if (tq::atomic::Thread* current = tq::atomic::Thread::currentThread()) {
        current->postTask(std::move(task));
        return;
    }
    if (tq::atomic::Thread* fallback = tq::atomic::Thread::sharedFallbackThread()) {
        fallback->postTask(std::move(task));
        return;
    }
    TqCoreApplication::instance(true)->postEventOnLane(std::move(task), TqFiberLane::Lane2);
}

void TqObject::executeBlockingOnThread(tq::atomic::Thread* thread, std::function<void()> task) {
    executeBlocking_(thread, std::move(task));
}

void TqObject::executeBlocking_(tq::atomic::Thread* thread, std::function<void()> task) {
    // Compared with the calling thread, not with the object's: waiting for work posted to the
    // waiting thread itself would never end.
    const bool runHere = !thread || !tq::atomic::Thread::isLive(thread) || !thread->isRunning() ||
                         thread == tq::atomic::Thread::currentThread() ||
                         thread->threadId() == std::this_thread::get_id();
    if (runHere) {
        task();
        return;
    }
    auto completion = std::make_shared<Completion>();
    auto guard = std::make_shared<CompletionGuard>(completion);
    postTaskToThread(thread, [guard = std::move(guard), task = std::move(task)] {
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
    tq::atomic::Thread* thread = core->liveThread();
    if (!thread)
        return false;
    const std::thread::id id = thread->threadId();
    if (id != std::thread::id() && id == std::this_thread::get_id())
        return false;
    auto carried = std::make_shared<ForwardedEvent>(receiver, core, event, priority);
    thread->postTask([carried] {
        std::shared_ptr<tq::detail::TqObjectCore> target = carried->core.lock();
        if (!target || target->object.load(std::memory_order_acquire) != carried->receiver)
            return; // the receiver died on the way: the event goes with the task
        TqCoreApplication* application = TqCoreApplication::instance();
        if (!application)
            return;
        TqEvent* event = carried->event;
        carried->event = nullptr;
        application->postEvent(carried->receiver, event, carried->priority);
    });
    return true;
}
