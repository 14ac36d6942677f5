#include "core/threads/tqeventloop.h"

#include "core/loop/linux_fiber.h"
#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqtimer.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <utility>

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool onThreadFiber() {
    void* fiber = tqcore::linux_fiber::currentFiberRef();
    return !fiber || static_cast<tqcore::linux_fiber::Fiber*>(fiber)->threadFiber;
}

} // namespace

// The wait of one loop. `parking` tells quit() whether a wake is due: the fiber is parked under
// yieldId or about to park. It is cleared when exec's park was refused, under the same mutex that
// quit() holds while it wakes, so a refused exec never leaves a wake behind.
std::atomic<std::int64_t> TqEventLoop::longestParkUs_{INT_MAX};

struct TqEventLoop::State_ {
    std::mutex mutex;
    bool running = false; // under mutex
    bool parking = false; // under mutex
    int yieldId = 0;      // under mutex
    int exitCode = 0;     // under mutex
};

TqEventLoop::TqEventLoop(TqObject* parent) : TqObject(parent), state_(std::make_shared<State_>()) {}

TqEventLoop::~TqEventLoop() {
    quitState_(*state_);
}

int TqEventLoop::exec(int timeoutMs) {
    // Held by this call: the object may be gone by the time the park returns.
    const std::shared_ptr<State_> state = state_;
    const int yieldId = TqCoreApplication::generateYieldId();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->running)
            return state->exitCode;
        state->running = true;
        state->parking = true;
        state->exitCode = 0;
        state->yieldId = yieldId;
    }
    TqCoreApplication* application = TqCoreApplication::instance(true);

    // The time-out is a timer of this call: destroyed when the call returns, so it never fires for
    // a loop that has gone.
    std::unique_ptr<TqTimer> timeout;
    if (timeoutMs >= 0) {
        timeout = std::make_unique<TqTimer>();
        timeout->setSingleShot(true);
        TqObject::connect(
            timeout.get(), &TqTimer::timeout, [state] { quitState_(*state); }, ConnectionType::Direct);
        timeout->start(timeoutMs);
    }

    const TqFiberPool::ParkResult result = application->parkFiber(yieldId);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->parking = false;
    if (result == TqFiberPool::ParkResult::Refused) {
        // Entered, not waiting: running stays set until quit(). A wake sent meanwhile is dropped.
        TqCoreApplication::forgetYieldWake(yieldId);
    } else {
        state->running = false;
    }
    return state->exitCode;
}

void TqEventLoop::quit() {
    quitState_(*state_);
}

bool TqEventLoop::isRunning() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

void TqEventLoop::quitState_(State_& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.running)
        return;
    state.running = false;
    if (state.parking)
        TqCoreApplication::routeYieldWakeAcrossInstances_(state.yieldId, TqFiberLane::Lane0);
}

void TqEventLoop::tqsleep(int ms) {
    pause_(ms);
}

TqEventLoop::Pause_ TqEventLoop::pause_(int ms) {
    TqCoreApplication* application = TqCoreApplication::instance(false);
    if (!application || onThreadFiber()) {
        blockingSleep_(ms);
        return Pause_::Elapsed;
    }
    const std::int64_t dueNs = steadyNowNs() + (ms > 0 ? std::int64_t(ms) * 1'000'000 : 0);
    // A pause beyond the timer table's range is served in several parks.
    for (;;) {
        std::int64_t leftUs = (dueNs - steadyNowNs() + 999) / 1000;
        if (leftUs < 0)
            leftUs = 0;
        const std::int64_t longestUs = longestParkUs_.load(std::memory_order_relaxed);
        if (leftUs > longestUs)
            leftUs = longestUs;
        const int yieldId = TqCoreApplication::generateYieldId();
        const int timerId = application->addTimer(
            [yieldId] { TqCoreApplication::routeYieldWakeAcrossInstances_(yieldId, TqFiberLane::Lane0); },
            static_cast<int>(leftUs), true, TqFiberLane::Lane0);
        const TqFiberPool::ParkResult result = application->parkFiber(yieldId);
        if (result != TqFiberPool::ParkResult::Woken) {
            // Not parked (its timer cannot have fired yet), or the loop is going away.
            application->removeTimer(timerId);
            return result == TqFiberPool::ParkResult::Quit ? Pause_::Quit : Pause_::Refused;
        }
        if (steadyNowNs() >= dueNs)
            return Pause_::Elapsed;
    }
}

void TqEventLoop::blockingSleep_(int ms) {
    if (ms <= 0)
        return;
    timespec request{};
    request.tv_sec = static_cast<time_t>(ms / 1000);
    request.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000L;
    timespec remaining{};
    while (::nanosleep(&request, &remaining) == -1) {
        if (errno != EINTR)
            return;
        request = remaining;
    }
}

std::shared_ptr<std::atomic<bool>> TqEventLoop::installSlowRuntime(int ms, std::function<void()> job) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> task = [job = std::move(job), ms, alive] {
        while (alive->load()) {
            if (job)
                job();
            // A loop that is being destroyed continues its parked fibers once so they unwind: the
            // job ends there rather than running again.
            if (pause_(ms) == Pause_::Quit)
                return;
        }
    };
    if (TqCoreApplication* application = TqCoreApplication::instance(false))
        application->postEventOnLane(std::move(task), TqFiberLane::Lane3);
    else
        TqTimer::singleShot(0, std::move(task));
    return alive;
}
