#pragma once

#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqfiberlane.h"
#include "core/types/tqstring.h"

#include <functional>
#include <memory>

// The object face of an operating-system thread with a loop: owns one tq::atomic::Thread, starts
// it, runs the virtual run() on it and announces the thread's start and end with started() and
// finished(). Derive and override run() for a thread with a body; without an override the thread
// simply serves the work posted to its loop until it is asked to stop.
//
// Affinity: the TqThread object belongs to the thread that created it (like any TqObject); only
// run(), the posted work and the two signals run on the new thread. started() is emitted there
// after its loop exists and before run(); finished() after its loop ended, while
// tq::atomic::Thread::currentThread() still names the owned thread.
//
// Lifetime: the destructor stops the thread and waits for it, so finished() is emitted while the
// object is still whole. It must therefore not run on the thread itself (the loop is then only
// asked to stop). A class that overrides run() should quit() and wait() in its own destructor, so
// that run() is not running while the derived part is being destroyed.
//
// Thread safety: start(), quit(), wait(), postTaskOnLane() and the destructor may be called from
// any thread; the owned thread serialises them.
class TqThread : public TqObject {
public:
    explicit TqThread(const TqString& name, TqObject* parent = nullptr);
    ~TqThread() override;

    TQ_OBJECT_CLASS_NAMES(TqThread, TqObject)

    // Starts the thread and posts run() to it (lane 2). False, with a warning, when the thread is
    // already running; false when it did not come up. A stopped thread can be started again after
    // wait(). Throws std::system_error when the system refuses to launch a thread.
    virtual bool start();
    // The thread's body; runs on the thread as an ordinary task of its loop. Does nothing here.
    virtual void run();

    // Signals, emitted on the thread.
    void started();
    void finished();

    // Forwards to the owned thread; a task posted before start() waits for the loop. True when the
    // task will run; false when it was refused (the thread was asked to stop, or its loop is
    // saturated) and destroyed unrun.
    bool postTaskOnLane(std::function<void()> task, TqFiberLane lane);
    tq::atomic::Thread* thread() const { return thread_.get(); }
    // Asks the loop to stop and returns at once.
    void quit();
    // Waits until the thread has ended; returns at once when it was not started or was already
    // waited for, and on the thread itself.
    void wait();
    TqString name() const { return name_; }

private:
    void initializeCallbacks_();

    std::unique_ptr<tq::atomic::Thread> thread_;
    TqString name_;
};
