#pragma once

#include "core/loop/tqfiberlane.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class TqCoreApplication;
class TqObject;

namespace tq::atomic {

// The framework's operating-system thread. A started thread builds its own TqCoreApplication, runs
// its loop until asked to stop, and destroys the application again on the same thread. Work may be
// posted from any thread, also before the thread runs: it then waits in a pending list and reaches
// the loop, in posting order, as soon as the loop exists.
//
// The same type describes a thread it did not start: a thread that owns a core application (the
// main thread) is adopted on first demand by currentThread() as "MainThread". An adopted object
// never starts, stops or joins its thread and lives until the process ends; it follows the
// thread's applications, so posts to it go to the thread's current application and are refused
// (false) while the thread has none.
//
// Invariants:
// - isLive() is true from construction until the destructor begins.
// - currentThread() names the calling thread's object throughout a started thread's run: in the
//   started callback, in every task and in the finished callback.
// - A post reports whether the task will run: true when the loop took it, or when it waits in the
//   pending list for the loop to exist; false when it was refused (a loop that stopped, a saturated
//   loop for Limited work, an adopted thread without application), the task then destroyed unrun.
//
// Objects hold plain pointers to thread objects that other threads may destroy at any moment: the
// static postToLive and inspectLive look the object up and use it in one step, so a destruction
// cannot fall between the check and the use.
//
// Thread safety: every member may be called from any thread. No lock of this type is held while a
// callback or a task runs. Destroying a started object on its own thread (from one of its tasks)
// does not join: the loop is asked to stop and the thread finishes on its own afterwards, without
// touching the destroyed object.
class Thread {
    struct State_;

public:
    explicit Thread(const TqString& name);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Launches the thread and returns once its loop is installed (or the thread ended early);
    // returns whether it is running. True at once for an adopted or running thread. A thread object
    // that ended is joined first and started anew; false when that would mean joining the calling
    // thread itself. Throws std::system_error when the system refuses to launch the thread.
    bool start();
    // Asks the thread's loop to stop and returns at once; nothing for an idle, ended or adopted
    // thread.
    void quit();
    // True when the task will run: the thread's loop took it, or it waits in the pending list until
    // the loop exists. False when it was refused (the loop stopped or is saturated, or an adopted
    // thread has no application any more): a refused task is destroyed unrun.
    bool postTaskOnLane(std::function<void()> task, TqFiberLane lane,
                        TqPostAdmission admission = TqPostAdmission::Limited);
    bool postTask(std::function<void()> task);
    // Hands every pending task to the loop, in posting order.
    void flushPendingTasks();

    // The objects whose thread affinity is this thread; the pointers are never dereferenced here.
    // Null is ignored.
    void attachObject(TqObject* object);
    void detachObject(TqObject* object);

    // Run on the thread just before and just after its loop.
    void setStartedCallback(std::function<void()> callback);
    void setFinishedCallback(std::function<void()> callback);

    bool isRunning() const;
    std::thread::id threadId() const;
    // Joins the thread when it was started and not joined yet; does nothing on the thread itself.
    void join();
    TqString name() const;

    // How postToLive ended.
    enum class PostOutcome {
        Gone,     // the object was not live (or not that very object); the task was left untouched
        Refused,  // the thread refused it; the task was destroyed unrun
        Accepted, // it will run on the thread's loop (possibly after waiting for the loop to exist)
    };
    // A reference to a thread object that neither keeps it alive nor needs the process-wide table
    // of live objects: once the object is destroyed it answers as for one that is not live. An empty
    // reference refers to nothing. Copies are cheap; any thread.
    class Ref {
    public:
        Ref() = default;
        // As postToLive: Gone (task untouched) once the object is destroyed or for an empty one.
        PostOutcome post(std::function<void()>& task, TqFiberLane lane, TqPostAdmission admission) const;
        // As inspectLive.
        bool inspect(std::thread::id* id, bool* running) const;

    private:
        friend class Thread;
        explicit Ref(std::weak_ptr<State_> state) : d_(std::move(state)) {}
        std::weak_ptr<State_> d_;
    };
    Ref ref() const { return Ref(d_); }

    // Posts to `thread` only while it is live and, with a non-zero serial, is still the object that
    // had it; the check and the post are one step, whatever other threads destroy meanwhile.
    static PostOutcome postToLive(const Thread* thread, std::uint64_t serial, std::function<void()>& task,
                                  TqFiberLane lane, TqPostAdmission admission);
    // The thread id and running flag of a live thread object (serial as above); false when it is
    // not live, leaving the outputs alone.
    static bool inspectLive(const Thread* thread, std::uint64_t serial, std::thread::id* id, bool* running);
    // A reference to `thread` while it is live (serial as above); empty otherwise.
    static Ref refIfLive(const Thread* thread, std::uint64_t serial);
    // detachObject on a live thread object (serial as above); nothing when it is not live.
    static void detachFromLive(const Thread* thread, std::uint64_t serial, TqObject* object);

    static Thread* currentThread();
    static bool isLive(const Thread* thread);
    // Live and still the very object that had this serial (not a new one at the same address).
    static bool isLive(const Thread* thread, std::uint64_t serial);
    // Never reused within a process.
    std::uint64_t serial() const { return serial_; }
    // Makes the object the calling thread's thread object (thread-local pointer and registry).
    static void registerThreadInstance(Thread* thread);
    // The process-wide fallback thread "TqFallbackCoreThread", started on first demand and never
    // stopped; null when it could not be started.
    static Thread* sharedFallbackThread();

private:
    friend class ::TqCoreApplication;

    // An adopted thread object for the calling thread and its application.
    explicit Thread(TqCoreApplication* application);

    static void registerLiveThread_(const Thread* thread);
    // The state of a live thread object, held so it outlives a destruction that follows; null when
    // not live.
    static std::shared_ptr<State_> pinLive_(const Thread* thread, std::uint64_t serial);
    static void threadEntry_(std::shared_ptr<State_> state, std::uint64_t generation);
    // Keep an adopted thread object's application pointer in step with its thread's applications.
    static void applicationInstalled_(TqCoreApplication* application);
    static void applicationDestroyed_(TqCoreApplication* application);

    // Shared with the running thread, which may outlive this object when it is destroyed on its
    // own thread.
    std::shared_ptr<State_> d_;
    const std::uint64_t serial_;
};

} // namespace tq::atomic
