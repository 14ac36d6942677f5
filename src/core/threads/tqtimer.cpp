#include "core/threads/tqtimer.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// What the timer shares with its core timer's callbacks and its posted calls. The core timer is
// named by its id and by the runtime id of the application that holds it, so it is removed from
// that application only, and never again once it has fired as a single-shot timer (the table may
// give its id to another timer from then on).
std::atomic<std::int64_t> TqTimer::longestStepUs_{INT_MAX};

struct TqTimer::Link_ {
    std::mutex mutex;
    std::condition_variable idle;    // a callback finished
    TqTimer* timer = nullptr;        // null from the start of the timer's destruction
    // Callbacks using the timer right now, and their thread: a destruction on another thread
    // waits for them (the timer's contract allows it at any moment), one on their own thread (from
    // a slot) does not, since they no longer touch the timer once it emitted.
    int callbacksRunning = 0;
    std::thread::id callbackThread;
    int coreId = -1;                 // the core timer registered now; -1 when none
    std::uint64_t applicationId = 0; // the runtime id of the application that holds coreId
    std::uint64_t generation = 0;    // raised by every start, stop and the destruction
};

// One start of the timer, as its core timer's callbacks see it.
struct TqTimer::Arm_ {
    std::uint64_t generation = 0;
    std::int64_t intervalUs = 0;
    bool singleShot = false;
    bool stepped = false; // the interval is beyond the table's range and served in steps
};

TqTimer::TqTimer(TqObject* parent) : TqObject(parent), link_(std::make_shared<Link_>()) {
    link_->timer = this;
}

TqTimer::~TqTimer() {
    int coreId = -1;
    std::uint64_t applicationId = 0;
    {
        std::unique_lock<std::mutex> lock(link_->mutex);
        link_->timer = nullptr;
        ++link_->generation;
        coreId = link_->coreId;
        applicationId = link_->applicationId;
        link_->coreId = -1;
        if (link_->callbacksRunning > 0 && link_->callbackThread != std::this_thread::get_id())
            link_->idle.wait(lock, [&] { return link_->callbacksRunning == 0; });
    }
    active_ = false;
    timerId_ = -1;
    if (coreId < 0)
        return;
    // Destroyed on another thread: the core timer is in the table of the timer's own loop, and an
    // equal id in the destroying thread's table belongs to some other timer.
    std::function<void()> removal = [coreId, applicationId] { removeCoreHere_(coreId, applicationId); };
    if (postToOwnThreadFromElsewhere_(removal))
        return;
    removeCoreHere_(coreId, applicationId);
}

void TqTimer::setInterval(int ms) {
    interval_ = std::int64_t(ms) * 1000;
}

void TqTimer::start() {
    if (postedToOwnThread_([](TqTimer* timer) { timer->start(); }))
        return;
    startHere_();
}

void TqTimer::start(int ms) {
    if (postedToOwnThread_([ms](TqTimer* timer) { timer->start(ms); }))
        return;
    if (!active_) {
        const std::int64_t us = std::int64_t(ms) * 1000;
        interval_ = us > 0 ? us : 1;
    }
    startHere_();
}

void TqTimer::stop() {
    if (postedToOwnThread_([](TqTimer* timer) { timer->stop(); }))
        return;
    stopHere_();
}

void TqTimer::timeout() {
    emitSignal(&TqTimer::timeout, "timeout");
}

void TqTimer::singleShot(int ms, std::function<void()> callable) {
    auto* timer = new TqTimer();
    timer->interval_ = std::int64_t(ms) * 1000;
    timer->singleShot_ = true;
    TqObject::connect(
        timer, &TqTimer::timeout,
        [timer, callable = std::move(callable)] {
            // Nobody else holds the timer: it goes also when the callable throws.
            struct Finish {
                TqTimer* timer;
                ~Finish() {
                    timer->stop();
                    timer->deleteLater();
                }
            } finish{timer};
            if (callable)
                callable();
        },
        ConnectionType::Auto);
    timer->start();
}

bool TqTimer::postedToOwnThread_(std::function<void(TqTimer*)> call) {
    std::function<void()> task = [link = link_, call] {
        // Held as a running callback, so a destruction on another thread waits for the call.
        if (TqTimer* timer = enterCallback_(*link)) {
            CallbackExit_ exit{*link};
            call(timer);
        }
    };
    return postToOwnThreadFromElsewhere_(task);
}

TqTimer* TqTimer::enterCallback_(Link_& link) {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.timer)
        return nullptr;
    ++link.callbacksRunning;
    link.callbackThread = std::this_thread::get_id();
    return link.timer;
}

TqTimer::CallbackExit_::~CallbackExit_() {
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        --link.callbacksRunning;
    }
    link.idle.notify_all();
}

void TqTimer::startHere_() {
    if (active_)
        return;
    active_ = true;
    TqCoreApplication* application = TqCoreApplication::instance(true);
    Arm_ arm;
    arm.intervalUs = interval_ > 0 ? interval_ : 1;
    arm.singleShot = singleShot_;
    arm.stepped = arm.intervalUs > longestStepUs_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        arm.generation = ++link_->generation;
    }
    if (!arm.stepped) {
        const int id = application->addTimer(callbackFor_(arm), static_cast<int>(arm.intervalUs), arm.singleShot,
                                             TqFiberLane::Lane2);
        registerCore_(id, application->runtimeId());
        return;
    }
    const std::int64_t nowNs = steadyNowNs();
    dueNs_ = nowNs + arm.intervalUs * 1000;
    armStep_(arm, nowNs);
}

void TqTimer::stopHere_() {
    if (!active_)
        return;
    active_ = false;
    int coreId = -1;
    std::uint64_t applicationId = 0;
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        ++link_->generation;
        coreId = link_->coreId;
        applicationId = link_->applicationId;
        link_->coreId = -1;
    }
    if (timerId_ != -1) {
        removeCoreHere_(coreId, applicationId);
        timerId_ = -1;
    }
}

std::function<void()> TqTimer::callbackFor_(const Arm_& arm) {
    return [link = link_, arm] {
        if (TqTimer* timer = enterCallback_(*link)) {
            CallbackExit_ exit{*link};
            timer->fired_(arm);
        }
    };
}

void TqTimer::fired_(const Arm_& arm) {
    if (!arm.stepped) {
        {
            std::lock_guard<std::mutex> lock(link_->mutex);
            if (link_->generation == arm.generation) {
                // The table dropped a single-shot timer when it fell due.
                if (arm.singleShot)
                    link_->coreId = -1;
            } else if (!arm.singleShot) {
                return; // a periodic core timer that stop() could not reach (it sits in another loop)
            }
        }
        // A single-shot callback already queued when the timer was stopped still emits.
        timeout();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (link_->generation != arm.generation)
            return; // a step of a timer stopped or started anew since
        link_->coreId = -1;
    }
    const std::int64_t nowNs = steadyNowNs();
    if (nowNs < dueNs_) {
        armStep_(arm, nowNs);
        return;
    }
    // Re-armed before the emission, from the moment the callback starts; a slot may delete the timer.
    if (!arm.singleShot) {
        dueNs_ = nowNs + arm.intervalUs * 1000;
        armStep_(arm, nowNs);
    }
    timeout();
}

void TqTimer::armStep_(const Arm_& arm, std::int64_t nowNs) {
    std::int64_t leftUs = (dueNs_ - nowNs + 999) / 1000;
    if (leftUs < 1)
        leftUs = 1;
    const std::int64_t longestUs = longestStepUs_.load(std::memory_order_relaxed);
    if (leftUs > longestUs)
        leftUs = longestUs;
    TqCoreApplication* application = TqCoreApplication::instance(true);
    const int id = application->addTimer(callbackFor_(arm), static_cast<int>(leftUs), true, TqFiberLane::Lane2);
    registerCore_(id, application->runtimeId());
}

void TqTimer::registerCore_(int id, std::uint64_t applicationId) {
    {
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->coreId = id;
        link_->applicationId = applicationId;
    }
    timerId_ = id;
}

void TqTimer::removeCoreHere_(int id, std::uint64_t applicationId) {
    if (id < 0)
        return;
    TqCoreApplication* application = TqCoreApplication::instance(false);
    if (application && application->runtimeId() == applicationId)
        application->removeTimer(id);
}
