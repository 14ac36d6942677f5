#include "core/loop/tqatomicthread.h"

#include "core/loop/tqcoreapplication.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tq::atomic {

namespace {

struct PendingTask_ {
    std::function<void()> task;
    TqFiberLane lane = TqFiberLane::Lane2;
};

// Process-wide tables; never destroyed, since loop threads that are never stopped may reach them
// while static destructors run.
// Live thread objects with their serials: an address alone does not name a thread object, since a
// new one may be allocated where a destroyed one was.
std::unordered_map<const Thread*, std::uint64_t>& liveThreads() {
    static auto* live = new std::unordered_map<const Thread*, std::uint64_t>();
    return *live;
}

std::uint64_t nextThreadSerial() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::mutex& liveThreadsMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::map<std::thread::id, Thread*>& registry() {
    static auto* map = new std::map<std::thread::id, Thread*>();
    return *map;
}

std::mutex& registryMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// Adopted thread objects live until the process ends; kept here so they stay reachable.
std::vector<Thread*>& adoptedThreads() {
    static auto* adopted = new std::vector<Thread*>();
    return *adopted;
}

Thread*& localThreadInstance() {
    thread_local Thread* instance = nullptr;
    return instance;
}

void eraseRegistryEntry(std::thread::id id, const Thread* thread) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(id);
    if (it != registry().end() && it->second == thread)
        registry().erase(it);
}

} // namespace

struct Thread::State_ {
    TqString name;
    bool adopted = false;
    std::atomic<Thread*> self{nullptr}; // cleared when the object is destroyed on its own thread
    std::atomic<bool> running{false};

    std::mutex startMutex;
    std::condition_variable startCondition;
    std::thread handle;                // under startMutex
    std::thread::id threadId;          // under startMutex
    bool starting = false;             // under startMutex
    std::uint64_t startGeneration = 0; // under startMutex
    std::uint64_t readyGeneration = 0; // under startMutex: the last start whose handshake is done

    // Guards the application pointer and the pending list together, so a poster cannot strand a
    // task in the pending list just after the flush; the flush posts under it, so later posts
    // cannot overtake the pending ones. Recursive, because a task the loop refuses during the
    // flush is destroyed there and its destructor may post here again. A poster pins the
    // application under it, so the application is not destroyed during the post.
    std::recursive_mutex applicationMutex;
    TqCoreApplication* application = nullptr; // under applicationMutex
    std::deque<PendingTask_> pending;         // under applicationMutex

    std::mutex objectMutex;
    std::set<TqObject*> attached; // under objectMutex

    std::mutex callbackMutex;
    std::function<void()> startedCallback;  // under callbackMutex
    std::function<void()> finishedCallback; // under callbackMutex

    // Set under applicationMutex, read also without it: the object is gone, posts find nobody.
    std::atomic<bool> destroyed{false};

    // Hands the pending tasks to the application, in posting order; the caller holds
    // applicationMutex and the application is set. They were accepted when they were posted, so
    // the loop's admission limit does not apply to them.
    void flushLocked() {
        std::deque<PendingTask_> tasks;
        tasks.swap(pending);
        for (auto& entry : tasks)
            application->postEventOnLane(std::move(entry.task), entry.lane, TqPostAdmission::Kept);
    }

    Thread::PostOutcome post(std::function<void()>& task, TqFiberLane lane, TqPostAdmission admission) {
        TqCoreApplication* target = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(applicationMutex);
            if (destroyed.load(std::memory_order_relaxed))
                return Thread::PostOutcome::Gone;
            if (application) {
                // Pinned, the application outlives the post even if its thread ends meanwhile; the
                // post itself runs without this lock.
                if (!application->pin_())
                    return Thread::PostOutcome::Refused;
                target = application;
            } else if (adopted) {
                return Thread::PostOutcome::Refused; // its application is gone; nothing would run it
            } else {
                // No loop yet, or not any more: the task waits for the next start.
                pending.push_back(PendingTask_{std::move(task), lane});
                return Thread::PostOutcome::Accepted;
            }
        }
        const bool accepted = target->postEventOnLaneImpl_(std::move(task), lane, true, admission, true);
        target->unpin_();
        return accepted ? Thread::PostOutcome::Accepted : Thread::PostOutcome::Refused;
    }
};

Thread::Thread(const TqString& name) : d_(std::make_shared<State_>()), serial_(nextThreadSerial()) {
    d_->name = name;
    d_->self.store(this);
    registerLiveThread_(this);
}

Thread::Thread(TqCoreApplication* application)
    : d_(std::make_shared<State_>()), serial_(nextThreadSerial()) {
    d_->name = TqString("MainThread");
    d_->adopted = true;
    d_->self.store(this);
    d_->threadId = std::this_thread::get_id();
    d_->running.store(true);
    d_->application = application;
    registerLiveThread_(this);
}

Thread::~Thread() {
    {
        std::lock_guard<std::mutex> lock(liveThreadsMutex());
        liveThreads().erase(this);
    }
    State_& s = *d_;
    {
        // A poster that pinned the state just before sees the object gone and goes elsewhere.
        std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
        s.destroyed.store(true);
    }
    std::function<void()> started;
    std::function<void()> finished;
    if (!s.adopted) {
        bool ownThread;
        std::thread::id id;
        {
            std::lock_guard<std::mutex> lock(s.startMutex);
            ownThread = s.handle.joinable() && s.handle.get_id() == std::this_thread::get_id();
            id = s.threadId;
        }
        if (ownThread) {
            // Destroyed by one of its own tasks: the thread cannot join itself. It is asked to stop
            // and finishes on its own; it keeps the shared state alive and no longer reaches this
            // object (no callbacks, no registry entry, no thread-local pointer).
            s.self.store(nullptr);
            {
                std::lock_guard<std::mutex> lock(s.callbackMutex);
                started.swap(s.startedCallback);
                finished.swap(s.finishedCallback);
            }
            eraseRegistryEntry(id, this);
            if (localThreadInstance() == this)
                localThreadInstance() = nullptr;
            quit();
            std::lock_guard<std::mutex> lock(s.startMutex);
            s.handle.detach();
        } else {
            quit();
            join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.objectMutex);
        s.attached.clear();
    }
    std::function<void()> startedLeft;
    std::function<void()> finishedLeft;
    {
        std::lock_guard<std::mutex> lock(s.callbackMutex);
        startedLeft.swap(s.startedCallback);
        finishedLeft.swap(s.finishedCallback);
    }
    std::deque<PendingTask_> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
        pending.swap(s.pending);
    }
    // Callbacks and pending tasks are destroyed here, outside every lock.
}

bool Thread::start() {
    State_& s = *d_;
    if (s.adopted)
        return true;
    std::unique_lock<std::mutex> lock(s.startMutex);
    if (s.running.load())
        return true;
    if (s.starting) {
        s.startCondition.wait(lock, [&] { return !s.starting; });
        return s.running.load();
    }
    if (s.handle.joinable() && s.handle.get_id() == std::this_thread::get_id())
        return false; // an ended run cannot be joined from its own thread
    s.starting = true;
    std::thread previous = std::move(s.handle);
    if (previous.joinable()) {
        lock.unlock();
        previous.join();
        lock.lock();
    }
    const std::uint64_t generation = ++s.startGeneration;
    try {
        s.handle = std::thread(&Thread::threadEntry_, d_, generation);
    } catch (...) {
        s.starting = false;
        s.startCondition.notify_all();
        throw;
    }
    // Waiting for this start's generation, not for a flag: a thread that runs through its whole
    // life before the starter wakes still ends the wait.
    s.startCondition.wait(lock, [&] { return s.readyGeneration >= generation; });
    s.starting = false;
    s.startCondition.notify_all();
    return s.running.load();
}

void Thread::threadEntry_(std::shared_ptr<State_> state, std::uint64_t generation) {
    State_& s = *state;
    Thread* self = s.self.load();
    localThreadInstance() = self;
    const std::thread::id id = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(s.startMutex);
        s.threadId = id;
    }
    if (self) {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry()[id] = self;
    }

    std::unique_ptr<TqCoreApplication> application;
    try {
        application = std::make_unique<TqCoreApplication>();
    } catch (...) {
        application.reset();
    }
    if (application) {
        std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
        s.application = application.get();
        s.flushLocked();
    }
    {
        std::lock_guard<std::mutex> lock(s.startMutex);
        s.running.store(application != nullptr);
        s.readyGeneration = generation;
    }
    s.startCondition.notify_all();

    if (application) {
        std::function<void()> started;
        {
            std::lock_guard<std::mutex> lock(s.callbackMutex);
            started = s.startedCallback;
        }
        if (started)
            started();
        // A quit that came before the loop's first turn still lets exec run the work it accepted.
        application->exec(0);
        {
            std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
            s.application = nullptr;
        }
        application.reset();
    }
    s.running.store(false);
    {
        std::lock_guard<std::mutex> lock(s.objectMutex);
        s.attached.clear();
    }
    std::function<void()> finished;
    {
        std::lock_guard<std::mutex> lock(s.callbackMutex);
        finished = s.finishedCallback;
    }
    if (finished)
        finished();
    finished = nullptr;

    localThreadInstance() = nullptr;
    if (Thread* current = s.self.load())
        eraseRegistryEntry(id, current);
}

void Thread::quit() {
    State_& s = *d_;
    if (!s.running.load() || s.adopted)
        return;
    TqCoreApplication* application = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
        if (!s.application || !s.application->pin_())
            return;
        application = s.application;
    }
    // Stopped at once, not behind the queued work: the loop refuses later posts and runs what it
    // had accepted before it ends.
    application->quit();
    application->unpin_();
}

bool Thread::postTaskOnLane(std::function<void()> task, TqFiberLane lane, TqPostAdmission admission) {
    return d_->post(task, lane, admission) == PostOutcome::Accepted;
}

bool Thread::postTask(std::function<void()> task) {
    return postTaskOnLane(std::move(task), TqFiberLane::Lane2);
}

void Thread::flushPendingTasks() {
    State_& s = *d_;
    std::lock_guard<std::recursive_mutex> lock(s.applicationMutex);
    if (s.application)
        s.flushLocked();
}

void Thread::attachObject(TqObject* object) {
    if (!object)
        return;
    std::lock_guard<std::mutex> lock(d_->objectMutex);
    d_->attached.insert(object);
}

void Thread::detachObject(TqObject* object) {
    std::lock_guard<std::mutex> lock(d_->objectMutex);
    d_->attached.erase(object);
}

void Thread::setStartedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(d_->callbackMutex);
    d_->startedCallback.swap(callback);
}

void Thread::setFinishedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(d_->callbackMutex);
    d_->finishedCallback.swap(callback);
}

bool Thread::isRunning() const {
    return d_->running.load();
}

std::thread::id Thread::threadId() const {
    std::lock_guard<std::mutex> lock(d_->startMutex);
    return d_->threadId;
}

void Thread::join() {
    State_& s = *d_;
    std::unique_lock<std::mutex> lock(s.startMutex);
    s.startCondition.wait(lock, [&] { return !s.starting; });
    if (!s.handle.joinable() || s.handle.get_id() == std::this_thread::get_id())
        return;
    std::thread handle = std::move(s.handle);
    lock.unlock();
    handle.join();
}

TqString Thread::name() const {
    return d_->name;
}

Thread* Thread::currentThread() {
    Thread*& local = localThreadInstance();
    if (local)
        return local;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(std::this_thread::get_id());
        if (it != registry().end()) {
            local = it->second;
            return local;
        }
    }
    TqCoreApplication* application = TqCoreApplication::instance(false);
    if (!application)
        return nullptr;
    auto* adopted = new Thread(application);
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        adoptedThreads().push_back(adopted);
    }
    registerThreadInstance(adopted);
    adopted->flushPendingTasks();
    return adopted;
}

std::shared_ptr<Thread::State_> Thread::pinLive_(const Thread* thread, std::uint64_t serial) {
    if (!thread)
        return nullptr;
    // The destructor leaves the live set under this lock before anything of the object goes, so
    // the object is whole while it is found here.
    std::lock_guard<std::mutex> lock(liveThreadsMutex());
    const auto it = liveThreads().find(thread);
    if (it == liveThreads().end() || (serial != 0 && it->second != serial))
        return nullptr;
    return thread->d_;
}

Thread::PostOutcome Thread::postToLive(const Thread* thread, std::uint64_t serial, std::function<void()>& task,
                                       TqFiberLane lane, TqPostAdmission admission) {
    std::shared_ptr<State_> state = pinLive_(thread, serial);
    if (!state)
        return PostOutcome::Gone;
    return state->post(task, lane, admission);
}

Thread::Ref Thread::refIfLive(const Thread* thread, std::uint64_t serial) {
    return Ref(pinLive_(thread, serial));
}

Thread::PostOutcome Thread::Ref::post(std::function<void()>& task, TqFiberLane lane,
                                      TqPostAdmission admission) const {
    std::shared_ptr<State_> state = d_.lock();
    if (!state)
        return PostOutcome::Gone;
    return state->post(task, lane, admission);
}

bool Thread::Ref::inspect(std::thread::id* id, bool* running) const {
    std::shared_ptr<State_> state = d_.lock();
    if (!state || state->destroyed.load())
        return false;
    if (running)
        *running = state->running.load();
    if (id) {
        std::lock_guard<std::mutex> lock(state->startMutex);
        *id = state->threadId;
    }
    return true;
}

bool Thread::inspectLive(const Thread* thread, std::uint64_t serial, std::thread::id* id, bool* running) {
    std::shared_ptr<State_> state = pinLive_(thread, serial);
    if (!state)
        return false;
    if (running)
        *running = state->running.load();
    if (id) {
        std::lock_guard<std::mutex> lock(state->startMutex);
        *id = state->threadId;
    }
    return true;
}

void Thread::detachFromLive(const Thread* thread, std::uint64_t serial, TqObject* object) {
    if (std::shared_ptr<State_> state = pinLive_(thread, serial)) {
        std::lock_guard<std::mutex> lock(state->objectMutex);
        state->attached.erase(object);
    }
}

bool Thread::isLive(const Thread* thread) {
    if (!thread)
        return false;
    std::lock_guard<std::mutex> lock(liveThreadsMutex());
    return liveThreads().count(thread) != 0;
}

bool Thread::isLive(const Thread* thread, std::uint64_t serial) {
    if (!thread)
        return false;
    std::lock_guard<std::mutex> lock(liveThreadsMutex());
    const auto it = liveThreads().find(thread);
    return it != liveThreads().end() && it->second == serial;
}

void Thread::registerThreadInstance(Thread* thread) {
    if (!thread)
        return;
    localThreadInstance() = thread;
    const std::thread::id id = thread->threadId();
    std::lock_guard<std::mutex> lock(registryMutex());
    registry()[id] = thread;
}

void Thread::registerLiveThread_(const Thread* thread) {
    if (!thread)
        return;
    std::lock_guard<std::mutex> lock(liveThreadsMutex());
    liveThreads()[thread] = thread->serial_;
}

Thread* Thread::sharedFallbackThread() {
    static std::once_flag once;
    static Thread* fallback = nullptr;
    std::call_once(once, [] {
        auto* thread = new Thread(TqString("TqFallbackCoreThread"));
        if (thread->start())
            fallback = thread;
        else
            delete thread;
    });
    return fallback;
}

void Thread::applicationInstalled_(TqCoreApplication* application) {
    // The thread-local pointer first: an adopted object whose application went away has left the
    // registry but is still this thread's object.
    Thread* thread = localThreadInstance();
    if (!thread) {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(std::this_thread::get_id());
        if (it != registry().end())
            thread = it->second;
    }
    // Only adopted objects follow their thread's applications; they live until the process ends.
    if (!thread || !thread->d_->adopted)
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(thread->d_->applicationMutex);
        thread->d_->application = application;
    }
    registerThreadInstance(thread);
}

void Thread::applicationDestroyed_(TqCoreApplication* application) {
    const std::thread::id owner = application->ownerThread();
    Thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto it = registry().find(owner);
        if (it != registry().end())
            thread = it->second;
    }
    if (!thread || !thread->d_->adopted)
        return;
    // Taken without the registry lock: a poster holding this lock may reach the registry.
    {
        std::lock_guard<std::recursive_mutex> lock(thread->d_->applicationMutex);
        if (thread->d_->application != application)
            return;
        thread->d_->application = nullptr;
    }
    // Without an application the object no longer answers for the thread id, which the system
    // may give to a new thread once this one ends. Its own thread keeps it in its thread-local
    // pointer and gets it back with its next application.
    eraseRegistryEntry(owner, thread);
}

} // namespace tq::atomic
