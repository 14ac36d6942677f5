#include "core/loop/tqcoreapplication.h"

#include "core/base/tqdebug.h"
#include "core/loop/linux_fiber.h"
#include "core/loop/tqatomicthread.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <functional>

TqCoreApplication::TqCoreApplication() {
    construct_(0, nullptr, false);
}

TqCoreApplication::TqCoreApplication(int argc, char** argv) {
    construct_(argc, argv, true);
}

void TqCoreApplication::construct_(int argc, char** argv, bool withArguments) {
    runtimeId_ = nextRuntimeApplicationId_();
    threadKey_ = std::hash<std::thread::id>()(std::this_thread::get_id());
    // The descriptors exist before the application is registered: the stop-all walk writes the
    // wake descriptor of every registered application.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);

    threadLocalInstance_() = this;
    {
        std::lock_guard<std::mutex> lock(instanceRegistryMutex());
        instanceRegistry()[std::this_thread::get_id()] = this;
    }
    if (withArguments)
        parseArguments(argc, argv);

    initFibers();
    fiberPool_.configure(TqFiberPool::kDefaultCapacity, TqFiberPool::kDefaultSpilloverReserve, fiberStackSize_);
    fiberPool_.setMainFiber(mainFiber_);
    // The dispatch tracking words are linked when the watchdog starts: only it reads them, and
    // keeping them costs a clock read per dispatch.

    installUnixSignalHandlersOnce_();
    ownerThread_ = std::this_thread::get_id();
    tq::atomic::Thread::applicationInstalled_(this);
    announceRuntimeApplicationRegistered_();
}

TqCoreApplication::~TqCoreApplication() {
    // From here on every post is refused; wait for the posts already past that check.
    closing_.store(true, std::memory_order_seq_cst);
    releaseThrottledPosters_();
    tq::atomic::Thread::applicationDestroyed_(this);
    while (postsInFlight_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();

    detachAllTelemetrySessions_();
    detachAllProfilerSessions();

    if (watchdogActive_.exchange(false) && watchdogThread_.joinable())
        watchdogThread_.join();

    fiberPool_.shutdown();
    timers_.clear();

    std::deque<PostedObjectEvent_> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(postedEvents_);
        for (auto& entry : highPriorityEvents_)
            events.push_back(entry);
        highPriorityEvents_.clear();
        normalEventCount_.store(0);
        urgentEventCount_.store(0);
    }
    for (const auto& entry : events)
        deliverPostedEvent_(PostedObjectEvent_{nullptr, entry.event, entry.priority});

    const TqRuntimeApplicationDescriptor descriptor = runtimeApplicationDescriptor();
    if (threadLocalInstance_() == this)
        threadLocalInstance_() = nullptr;
    {
        std::lock_guard<std::mutex> lock(instanceRegistryMutex());
        auto it = instanceRegistry().find(ownerThread_);
        if (it != instanceRegistry().end() && it->second == this)
            instanceRegistry().erase(it);
    }
    announceRuntimeApplicationUnregistered_(descriptor);
    // Unregistered first: nobody else writes these descriptors any more.
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
    if (timerFd_ >= 0)
        ::close(timerFd_);
    timerFd_ = -1;
    // The dispatcher, declared last, stops and joins its epoll thread first among the members.
}

bool TqCoreApplication::pin_() {
    postsInFlight_.fetch_add(1, std::memory_order_seq_cst);
    if (!closing_.load(std::memory_order_seq_cst))
        return true;
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void TqCoreApplication::unpin_() {
    postsInFlight_.fetch_sub(1, std::memory_order_seq_cst);
}

TqCoreApplication* TqCoreApplication::instance(bool create) {
    TqCoreApplication* app = threadLocalInstance_();
    if (!app && create)
        app = new TqCoreApplication();
    return app;
}

void TqCoreApplication::quit() {
    // From another thread the application is pinned first: once running_ is false its owner may
    // return from exec and destroy it, closing the wake descriptor this call is about to write.
    const bool fromOwner = std::this_thread::get_id() == ownerThread_;
    if (!fromOwner && !pin_())
        return; // being destroyed: its loop has ended already
    running_.store(false, std::memory_order_seq_cst);
    {
        // A waiter in processEvent(true) tests its condition under mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    wakeCondition_.notify_all();
    writeWake_();
    releaseThrottledPosters_();
    if (!fromOwner)
        unpin_();
}

void TqCoreApplication::initFibers() {
    mainFiber_ = ConvertThreadToFiber(nullptr);
    if (!mainFiber_)
        tqCriticalC("tq.core.runtime.tqcoreapplication") << "Failed to convert main thread to fiber.";
}

void TqCoreApplication::setEventFiberStackSize(unsigned int bytes) {
    // 0 stands for the default size: asking for the size the fibers already have changes nothing.
    const auto effective = [](unsigned int size) { return size ? size : TqFiberPool::kDefaultStackSize; };
    const bool changed = effective(bytes) != effective(fiberStackSize_);
    fiberStackSize_ = bytes;
    if (changed && fiberPool_.isWarmedUp()) {
        tqWarningC("tq.core.runtime.tqcoreapplication")
            << "setEventFiberStackSize() called after fiber pool warm-up; "
            << "existing warm fibers keep their original stack size and only future spillover fibers may use the "
               "new value.";
    }
    fiberPool_.configure(TqFiberPool::kDefaultCapacity, TqFiberPool::kDefaultSpilloverReserve, bytes);
}

std::vector<TqCoreApplication::IterationMeasurement> TqCoreApplication::iterationMeasurements() const {
    std::lock_guard<std::mutex> lock(iterationMutex_);
    return {iterationMeasurements_.begin(), iterationMeasurements_.end()};
}

std::int64_t TqCoreApplication::busyTotalUs() const {
    std::lock_guard<std::mutex> lock(iterationMutex_);
    return busyTotalNs_ / 1000;
}

std::int64_t TqCoreApplication::iterationTotalUs() const {
    std::lock_guard<std::mutex> lock(iterationMutex_);
    return iterationTotalNs_ / 1000;
}

void TqCoreApplication::writeWake_() const {
    if (wakeFd_ < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void TqCoreApplication::stopAllLoops_() {
    std::lock_guard<std::mutex> lock(instanceRegistryMutex());
    for (auto& [id, app] : instanceRegistry()) {
        if (!app)
            continue;
        app->running_.store(false, std::memory_order_release);
        app->wakeCondition_.notify_all();
        app->writeWake_();
        app->releaseThrottledPosters_();
    }
}

// Process-wide state lives until the process ends: loop threads that are never stopped (the
// fallback thread) may still reach it while static destructors run.
std::map<std::thread::id, TqCoreApplication*>& TqCoreApplication::instanceRegistry() {
    static auto* registry = new std::map<std::thread::id, TqCoreApplication*>();
    return *registry;
}

std::mutex& TqCoreApplication::instanceRegistryMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

TqCoreApplication*& TqCoreApplication::threadLocalInstance_() {
    thread_local TqCoreApplication* instance = nullptr;
    return instance;
}

std::uint64_t TqCoreApplication::nextRuntimeApplicationId_() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
