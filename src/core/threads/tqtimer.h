#pragma once

#include "core/object/tqobject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// A timer object: emits timeout() once (single-shot) or repeatedly after an interval, on the loop
// of the thread it belongs to, where its directly connected slots run. It is a thin layer over the
// microsecond timer table of that thread's core application; its callbacks run on lane 2.
//
// Units: milliseconds in the interface, microseconds inside, in 64-bit arithmetic. An interval
// longer than the table's longest one (2147.48 s) is served in steps, so hours work.
//
// States: stopped (not active, no timer id), running (active, a core timer registered) and, for a
// single-shot timer that has fired, fired (still active with its old id). start() and start(int)
// change nothing while the timer is active, so a fired single-shot timer starts again only after
// stop(). The interval and the single-shot flag take effect at the next start.
//
// Thread affinity: start(), start(int) and stop() called on another thread than the timer's live
// thread are posted there (lane 2) and run there only if the timer still exists. The accessors and
// setters are plain and meant for the timer's thread. A timer destroyed on another thread removes
// its core timer from the loop that holds it, never a timer of the destroying thread's loop; when
// its callback (or a posted call) is running on its thread at that moment, the destruction waits
// for it to return, so a slot of timeout() must not wait for the thread destroying its timer.
// Posted calls are never refused for the loop's load.
class TqTimer : public TqObject {
public:
    explicit TqTimer(TqObject* parent = nullptr);
    ~TqTimer() override;

    TQ_OBJECT_CLASS_NAMES(TqTimer, TqObject)

    // Stores ms × 1000 µs; applies at the next start (a registered core timer keeps its interval).
    void setInterval(int ms);
    std::int64_t intervalUs() const { return interval_; }
    void setSingleShot(bool on) { singleShot_ = on; }
    bool isSingleShot() const { return singleShot_; }
    bool isActive() const { return active_; }
    // The id of the core timer registered last in the thread's core application; -1 when stopped.
    int timerId() const { return timerId_; }

    // Registers the core timer with the current interval (at least 1 µs) and mode; nothing while
    // active. Creates the thread's core application when it has none.
    void start();
    // When not active, sets the interval to ms × 1000 µs (at least 1 µs) first.
    void start(int ms);
    void stop();

    // Signal.
    void timeout();

    // Runs `callable` once after `ms` milliseconds on the calling thread's loop (the fallback
    // thread's when the calling thread has neither a thread object nor a core application), through
    // a timer that stops and deletes itself afterwards, also when the callable throws. No handle:
    // it cannot be cancelled.
    static void singleShot(int ms, std::function<void()> callable);
    // The same with a member function; the receiver is not tracked: the caller keeps it alive until
    // the call has run.
    template <typename T> static void singleShot(int ms, T* receiver, void (T::*member)()) {
        singleShot(ms, std::function<void()>([receiver, member] { (receiver->*member)(); }));
    }

private:
    friend struct TqTimerTestAccess; // shortens the longest step so that stepped intervals can be tested
    struct Link_;
    struct Arm_;

    // True when the call belongs to another live thread and was posted there.
    bool postedToOwnThread_(std::function<void(TqTimer*)> call);
    // A callback's hold on the timer: null when the timer is being destroyed; otherwise the timer,
    // which stays whole for destroyers on other threads until the CallbackExit_ goes.
    static TqTimer* enterCallback_(Link_& link);
    struct CallbackExit_ {
        Link_& link;
        ~CallbackExit_();
    };
    void startHere_();
    void stopHere_();
    std::function<void()> callbackFor_(const Arm_& arm);
    void fired_(const Arm_& arm);
    // Registers the next step of an interval beyond the table's range, up to dueNs_.
    void armStep_(const Arm_& arm, std::int64_t nowNs);
    void registerCore_(int id, std::uint64_t applicationId);
    static void removeCoreHere_(int id, std::uint64_t applicationId);

    // The longest interval registered in one go: the core table's limit.
    static std::atomic<std::int64_t> longestStepUs_;

    std::int64_t interval_ = 1'000'000;
    bool active_ = false;
    int timerId_ = -1;
    bool singleShot_ = false;
    // An interval served in steps: when it falls due (steady clock, ns).
    std::int64_t dueNs_ = 0;
    // Shared with the core timer's callbacks and posted calls, which may outlive the timer.
    std::shared_ptr<Link_> link_;
};
