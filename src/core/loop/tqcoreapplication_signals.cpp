// Process stop signals and the watchdog of TqCoreApplication.
//
// SIGINT and SIGTERM stop every loop of the process: the handler only raises a flag and writes an
// eventfd; the loops notice either at their next turn or because the eventfd is in their idle poll.
//
// The watchdog reports fiber dispatches that run too long; it does not interrupt them. Resuming a
// fiber from a signal handler through the user-context calls is not sound (they save and restore
// only what a synchronous call preserves, and the handler's frame sits in the interrupted code's
// red zone), and a fiber stopped at an arbitrary instruction may hold a lock the loop then needs.
#include "core/loop/tqcoreapplication.h"

#include "core/base/tqdebug.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace {

constexpr long kWatchdogPeriodNs = 5'000'000;
constexpr std::int64_t kWatchdogLimitNs = 10'999'999; // a dispatch of 11 ms or more is reported

// Touched by the signal handler: constant-initialised lock-free atomics, no guard variables.
constinit std::atomic<bool> gTerminateRequested{false};
constinit std::atomic<int> gTerminateEventFd{-1};

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

bool TqCoreApplication::processStopRequested() {
    return gTerminateRequested.load(std::memory_order_acquire);
}

int TqCoreApplication::processStopEventFd_() {
    return gTerminateEventFd.load(std::memory_order_acquire);
}

void TqCoreApplication::installUnixSignalHandlersOnce_() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gTerminateEventFd.load() < 0)
            gTerminateEventFd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        struct sigaction action {};
        action.sa_sigaction = &TqCoreApplication::unixTerminateSignalHandler_;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    });
}

void TqCoreApplication::unixTerminateSignalHandler_(int, siginfo_t*, void*) {
    const int savedErrno = errno;
    gTerminateRequested.store(true, std::memory_order_release);
    const int fd = gTerminateEventFd.load(std::memory_order_acquire);
    if (fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
    }
    errno = savedErrno;
}

void TqCoreApplication::activeWatchDog() {
    bool expected = false;
    if (!watchdogActive_.compare_exchange_strong(expected, true))
        return;
    fiberPool_.setDispatchTracking(&dispatchingFiber_, &dispatchStartNs_, &preemptRequested_);
    watchdogThread_ = std::thread([this] { watchdogLoop(); });
}

void TqCoreApplication::watchdogLoop() {
    std::int64_t reportedStartNs = 0; // each long dispatch is reported once
    while (watchdogActive_.load(std::memory_order_acquire)) {
        timespec left{0, kWatchdogPeriodNs};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (!watchdogActive_.load(std::memory_order_acquire))
            return;
        if (!dispatchingFiber_.load(std::memory_order_acquire))
            continue;
        const std::int64_t startNs = dispatchStartNs_.load(std::memory_order_acquire);
        if (startNs == 0 || startNs == reportedStartNs)
            continue;
        const std::int64_t runningNs = steadyNowNs() - startNs;
        if (runningNs <= kWatchdogLimitNs)
            continue;
        reportedStartNs = startNs;
        watchdogOverruns_.fetch_add(1, std::memory_order_relaxed);
        tqWarningC("tq.core.runtime.tqcoreapplication")
            << "Fiber dispatch has been running for " << runningNs / 1'000'000 << " ms (limit 11 ms)";
    }
}
