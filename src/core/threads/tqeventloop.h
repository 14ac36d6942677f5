#pragma once

#include "core/object/tqobject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// A nested wait for code that runs as posted work: exec() parks the calling pooled fiber until
// quit(), the loop's destruction or its own time-out; the thread's loop goes on running other work
// meanwhile, including whatever will call quit(). Also the two operations built on the same
// parking: tqsleep and installSlowRuntime.
//
// exec() waits only on a pooled fiber of the thread's core application; anywhere else (the main
// fiber, a thread without a running loop) it returns at once and the loop stays entered until
// quit(). A caller therefore checks the condition it waited for after exec() returns.
//
// Thread affinity: exec() runs on the loop's thread. quit() and the destructor may be called from
// any thread; a wake that comes before the fiber has parked is not lost. The state exec() needs
// after its park lives apart from the object, so the object may be destroyed (by the code that
// woke it, on any thread) while exec() is parked.
class TqEventLoop : public TqObject {
public:
    explicit TqEventLoop(TqObject* parent = nullptr);
    // Quits a waiting loop: its exec() returns.
    ~TqEventLoop() override;

    TQ_OBJECT_CLASS_NAMES(TqEventLoop, TqObject)

    // Waits until quit() or, when timeoutMs is 0 or more, that many milliseconds. Returns the exit
    // code (0) when it ends; at once, leaving the loop as it is, when the loop is already running.
    int exec(int timeoutMs = -1);
    // Ends a running exec(); nothing when the loop is not running. A second quit() wakes nothing.
    void quit();
    bool isRunning() const;

    // Pauses for `ms` milliseconds: on a pooled fiber by parking it (the thread runs other work
    // meanwhile; 0 or less parks until the loop next serves its timers), on the thread's main fiber
    // or a thread without a core application by blocking the thread.
    static void tqsleep(int ms);
    // Runs `job` at once and then again after every pause of `ms` milliseconds, on lane 3 of the
    // calling thread's loop (of the fallback thread's loop when the calling thread has no core
    // application), while the returned flag is true. Storing false, from any thread, ends it before
    // its next run; a run or a pause in progress completes first. It also ends with its loop.
    static std::shared_ptr<std::atomic<bool>> installSlowRuntime(int ms, std::function<void()> job);

private:
    friend struct TqEventLoopTestAccess; // shortens the longest park of a pause
    struct State_;
    enum class Pause_ { Elapsed, Refused, Quit };

    // Wakes the waiting exec() of `state` once; what quit() and the time-out do.
    static void quitState_(State_& state);
    // tqsleep with its ending: Quit when the loop's shutdown continued the parked fiber.
    static Pause_ pause_(int ms);
    static void blockingSleep_(int ms);

    // The longest park of one pause: the core timer table's limit.
    static std::atomic<std::int64_t> longestParkUs_;

    std::shared_ptr<State_> state_;
};
