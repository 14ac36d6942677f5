#include "core/loop/tqiodispatcher.h"

#include "core/base/tqdebug.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace {

// A hand-off the owner's loop refused is issued again after this pause, so a saturated loop gets
// time to drain instead of being retried in a tight loop.
constexpr std::int64_t kRetryPauseNs = 1'000'000;
constexpr int kMaxEvents = 64;

// Process-wide, never reused: a device released on a thread other than the one that watched for
// it gives its token to that thread's dispatcher, where it must not name someone else's watch.
std::uint64_t nextWatchToken() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void writeWake(int fd) {
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
}

// One report per arming on the epoll thread's set: the descriptor stays disarmed while its readiness
// is handed off and is armed again once the callback has consumed it (see runHandOff_). The loop set
// stays level-triggered and armed: its loop looks only between turns.
std::uint32_t epollEventsFor(unsigned int interest, bool onLoop) {
    std::uint32_t events = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
    if (!onLoop)
        events |= EPOLLONESHOT;
    if (interest & TqIoDispatcher::Read)
        events |= EPOLLIN;
    if (interest & TqIoDispatcher::Write)
        events |= EPOLLOUT;
    return events;
}

unsigned int readinessFor(std::uint32_t events) {
    unsigned int bits = 0;
    if (events & EPOLLIN)
        bits |= TqIoDispatcher::Readable;
    if (events & EPOLLOUT)
        bits |= TqIoDispatcher::Writable;
    if (events & EPOLLERR)
        bits |= TqIoDispatcher::Error;
    if (events & (EPOLLHUP | EPOLLRDHUP))
        bits |= TqIoDispatcher::HangUp;
    return bits;
}

} // namespace

// Descriptors and the retry list, shared by the dispatcher and every watch entry. Hand-offs may
// outlive the dispatcher; they keep this alive so that re-arming never touches a closed (and maybe
// reused) epoll descriptor number.
struct TqIoDispatcher::Core_ {
    ~Core_() {
        if (loopEpollFd >= 0)
            ::close(loopEpollFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (epollFd >= 0)
            ::close(epollFd);
    }

    // Queues a refused hand-off's entry for a later re-issue; its scheduled flag stays set, so no
    // second hand-off starts meanwhile.
    void retryLater(const std::shared_ptr<Entry_>& entry) {
        {
            std::lock_guard<std::mutex> lock(retryMutex);
            if (stopping.load(std::memory_order_acquire))
                return;
            if (retry.empty())
                retrySinceNs = steadyNowNs();
            retry.push_back(entry);
        }
        writeWake(wakeFd);
    }

    int epollFd = -1;
    int wakeFd = -1;
    // The loop set, opened by the owner loop's first loop watch; entries keep the number they were
    // registered in, so other threads never read this.
    int loopEpollFd = -1;
    std::atomic<bool> stopping{false};
    std::mutex retryMutex;
    std::vector<std::shared_ptr<Entry_>> retry; // under retryMutex
    std::int64_t retrySinceNs = 0;              // under retryMutex
};

struct TqIoDispatcher::Entry_ {
    std::uint64_t token = 0;
    Poster poster;
    Callback callback;
    std::atomic<bool> active{true};
    std::atomic<bool> scheduled{false};
    std::atomic<unsigned int> pending{0};
    int fd = -1;
    bool onLoop = false;
    int epollFd = -1; // the set the watch is registered in
    // Serialises the epoll registration of this watch (arm, interest change, removal) with the
    // active flag, so a late re-arm can never touch a descriptor number that remove() gave back.
    std::mutex armMutex;
    unsigned int interest = 0; // under armMutex
    bool disarmed = false;     // under armMutex: a loop watch out of its set while its hand-off is in flight
    std::shared_ptr<Core_> core;
};

// The task handed to a poster. Copies share one ticket; when the last copy is destroyed without
// any of them having run, the owner's loop refused the hand-off and it is issued again later.
class TqIoDispatcher::HandOff_ {
public:
    explicit HandOff_(const std::shared_ptr<Entry_>& entry) : ticket_(std::make_shared<Ticket_>(entry)) {}
    void operator()() const {
        ticket_->ran = true;
        runHandOff_(ticket_->entry);
    }

private:
    struct Ticket_ {
        explicit Ticket_(const std::shared_ptr<Entry_>& e) : entry(e) {}
        ~Ticket_() {
            // A loop watch's own loop refuses only once it is being destroyed: nothing is left to
            // run the hand-off, and retrying from the epoll thread would only meet the same refusal.
            if (!ran && !entry->onLoop && entry->active.load(std::memory_order_acquire))
                entry->core->retryLater(entry);
        }
        std::shared_ptr<Entry_> entry;
        bool ran = false;
    };
    std::shared_ptr<Ticket_> ticket_;
};

TqIoDispatcher::TqIoDispatcher() : core_(std::make_shared<Core_>()) {
    startLinuxBackend_();
}

TqIoDispatcher::~TqIoDispatcher() {
    if (!core_->stopping.exchange(true, std::memory_order_acq_rel)) {
        writeWake(core_->wakeFd);
        if (epollThread_.joinable())
            epollThread_.join();
    }
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> dropped;
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> droppedLoop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(entries_);
        droppedLoop.swap(loopEntries_);
        loopWatches_.store(0, std::memory_order_relaxed);
    }
    std::vector<std::shared_ptr<Entry_>> retry;
    {
        std::lock_guard<std::mutex> lock(core_->retryMutex);
        retry.swap(core_->retry);
    }
    // The descriptors close with the last reference to the core, normally right here.
}

void TqIoDispatcher::startLinuxBackend_() {
    core_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (core_->epollFd < 0) {
        tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_create1 failed";
        return;
    }
    core_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (core_->wakeFd < 0) {
        tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] eventfd failed";
        ::close(core_->epollFd);
        core_->epollFd = -1;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(core_->epollFd, EPOLL_CTL_ADD, core_->wakeFd, &ev) != 0) {
        tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_ctl add wake fd failed";
        ::close(core_->wakeFd);
        ::close(core_->epollFd);
        core_->wakeFd = -1;
        core_->epollFd = -1;
        return;
    }
    epollThread_ = std::thread([this] { linuxLoop_(); });
}

void TqIoDispatcher::linuxLoop_() {
    Core_& core = *core_;
    epoll_event events[kMaxEvents];
    for (;;) {
        if (core.stopping.load(std::memory_order_acquire))
            return;
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> lock(core.retryMutex);
            if (!core.retry.empty()) {
                const std::int64_t leftNs = core.retrySinceNs + kRetryPauseNs - steadyNowNs();
                timeoutMs = leftNs <= 0 ? 0 : static_cast<int>((leftNs + 999'999) / 1'000'000);
            }
        }
        const int n = ::epoll_wait(core.epollFd, events, kMaxEvents, timeoutMs);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_wait failed";
            return;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t token = events[i].data.u64;
            if (token == 0) {
                std::uint64_t value = 0;
                while (::read(core.wakeFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
                }
                continue;
            }
            std::shared_ptr<Entry_> entry;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = entries_.find(token);
                if (it == entries_.end())
                    continue;
                entry = it->second;
            }
            dispatchToAffinity_(entry, readinessFor(events[i].events));
        }
        std::vector<std::shared_ptr<Entry_>> due;
        {
            std::lock_guard<std::mutex> lock(core.retryMutex);
            if (!core.retry.empty() && steadyNowNs() - core.retrySinceNs >= kRetryPauseNs)
                due.swap(core.retry);
        }
        for (const auto& entry : due) {
            if (core.stopping.load(std::memory_order_acquire))
                break;
            if (entry->active.load(std::memory_order_acquire))
                issueHandOff_(entry);
        }
    }
}

bool TqIoDispatcher::dispatchToAffinity_(const std::shared_ptr<Entry_>& entry, unsigned int bits) {
    if (!entry->active.load(std::memory_order_acquire))
        return false;
    entry->pending.fetch_or(bits, std::memory_order_seq_cst);
    bool expected = false;
    if (!entry->scheduled.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
        return false;
    issueHandOff_(entry);
    return true;
}

void TqIoDispatcher::issueHandOff_(const std::shared_ptr<Entry_>& entry) {
    if (entry->poster)
        entry->poster(HandOff_(entry));
    else
        runHandOff_(entry);
}

void TqIoDispatcher::runHandOff_(const std::shared_ptr<Entry_>& entry) {
    Entry_& e = *entry;
    // A callback that throws must not leave the watch scheduled for ever: the exception goes on to
    // whoever runs the hand-off, and the watch is armed again.
    struct Rearm {
        Entry_& e;
        bool armed = false;
        ~Rearm() {
            if (!armed) {
                e.scheduled.store(false, std::memory_order_seq_cst);
                std::lock_guard<std::mutex> lock(e.armMutex);
                rearmAfterHandOffLocked_(e);
            }
        }
    } rearm{e};
    for (;;) {
        if (!e.active.load(std::memory_order_acquire)) {
            rearm.armed = true;
            return;
        }
        const unsigned int bits = e.pending.exchange(0, std::memory_order_acq_rel);
        if (bits != 0)
            e.callback(bits);
        e.scheduled.store(false, std::memory_order_seq_cst);
        if (e.pending.load(std::memory_order_seq_cst) == 0) {
            rearm.armed = true;
            std::lock_guard<std::mutex> lock(e.armMutex);
            rearmAfterHandOffLocked_(e);
            return;
        }
        bool expected = false;
        if (!e.scheduled.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
            rearm.armed = true; // the hand-off issued meanwhile arms it when it ends
            return;
        }
    }
}

bool TqIoDispatcher::armLocked_(Entry_& entry, int op) {
    if (!entry.active.load(std::memory_order_acquire) || entry.fd < 0 || entry.epollFd < 0)
        return false;
    epoll_event ev{};
    ev.events = epollEventsFor(entry.interest, entry.onLoop);
    ev.data.u64 = entry.token;
    return ::epoll_ctl(entry.epollFd, op, entry.fd, &ev) == 0;
}

void TqIoDispatcher::rearmAfterHandOffLocked_(Entry_& entry) {
    if (!entry.onLoop) {
        armLocked_(entry, EPOLL_CTL_MOD);
    } else if (entry.disarmed) {
        entry.disarmed = false;
        armLocked_(entry, EPOLL_CTL_ADD);
    }
}

unsigned long TqIoDispatcher::watchFd(int fd, unsigned int interest, const Poster& poster, const Callback& callback) {
    return addWatch_(fd, interest, poster, callback, false);
}

unsigned long TqIoDispatcher::watchFdOnLoop(int fd, unsigned int interest, const Poster& poster,
                                            const Callback& callback) {
    if (fd < 0 || !callback || !poster || core_->epollFd < 0)
        return 0;
    if (core_->loopEpollFd < 0) {
        core_->loopEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
        if (core_->loopEpollFd < 0) {
            tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_create1 failed";
            return 0;
        }
    }
    return addWatch_(fd, interest, poster, callback, true);
}

unsigned long TqIoDispatcher::addWatch_(int fd, unsigned int interest, const Poster& poster, const Callback& callback,
                                        bool onLoop) {
    if (fd < 0 || !callback || core_->epollFd < 0)
        return 0;
    auto entry = std::make_shared<Entry_>();
    entry->token = nextWatchToken();
    entry->poster = poster;
    entry->callback = callback;
    entry->fd = fd;
    entry->onLoop = onLoop;
    entry->epollFd = onLoop ? core_->loopEpollFd : core_->epollFd;
    entry->interest = interest;
    entry->core = core_;
    // The entry is in the table before the descriptor is armed: a one-shot report that found no
    // entry would otherwise be lost for good.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (core_->stopping.load(std::memory_order_acquire))
            return 0;
        entries_.emplace(entry->token, entry);
        if (onLoop) {
            loopEntries_.emplace(entry->token, entry);
            loopWatches_.store(loopEntries_.size(), std::memory_order_relaxed);
        }
    }
    bool added;
    {
        std::lock_guard<std::mutex> lock(entry->armMutex);
        added = armLocked_(*entry, EPOLL_CTL_ADD);
    }
    if (!added) {
        entry->active.store(false, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.erase(entry->token);
            if (loopEntries_.erase(entry->token) != 0)
                loopWatches_.store(loopEntries_.size(), std::memory_order_relaxed);
        }
        tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_ctl add failed fd=" << fd;
        return 0;
    }
    if (!onLoop)
        writeWake(core_->wakeFd);
    return entry->token;
}

int TqIoDispatcher::loopWaitDescriptor() {
    if (!hasLoopWatches())
        return -1;
    // A hand-off still in flight while the loop goes idle has parked in its callback; its watch,
    // level-triggered, would report the same readiness again and again and the wait would never
    // block. It leaves the set until the hand-off ends (rearmAfterHandOffLocked_).
    std::vector<std::shared_ptr<Entry_>> inFlight;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [token, entry] : loopEntries_) {
            if (entry->scheduled.load(std::memory_order_seq_cst))
                inFlight.push_back(entry);
        }
    }
    for (const auto& entry : inFlight) {
        std::lock_guard<std::mutex> lock(entry->armMutex);
        if (entry->disarmed || !entry->active.load(std::memory_order_acquire) ||
            !entry->scheduled.load(std::memory_order_seq_cst))
            continue;
        ::epoll_ctl(entry->epollFd, EPOLL_CTL_DEL, entry->fd, nullptr);
        entry->disarmed = true;
    }
    return core_->loopEpollFd;
}

bool TqIoDispatcher::drainLoopWatches() {
    if (!hasLoopWatches())
        return false;
    epoll_event events[kMaxEvents];
    const int n = ::epoll_wait(core_->loopEpollFd, events, kMaxEvents, 0);
    if (n <= 0)
        return false;
    std::shared_ptr<Entry_> ready[kMaxEvents];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < n; ++i) {
            auto it = loopEntries_.find(events[i].data.u64);
            if (it != loopEntries_.end())
                ready[i] = it->second;
        }
    }
    bool issued = false;
    for (int i = 0; i < n; ++i) {
        if (ready[i] && dispatchToAffinity_(ready[i], readinessFor(events[i].events)))
            issued = true;
    }
    return issued;
}

void TqIoDispatcher::updateFd(unsigned long token, unsigned int interest) {
    std::shared_ptr<Entry_> entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end())
            return;
        entry = it->second;
    }
    bool changed;
    {
        std::lock_guard<std::mutex> lock(entry->armMutex);
        entry->interest = interest;
        if (!entry->active.load(std::memory_order_acquire) || entry->fd < 0 || entry->epollFd < 0)
            return;
        if (entry->disarmed)
            return; // armed with the new interest when its hand-off ends
        changed = armLocked_(*entry, EPOLL_CTL_MOD);
    }
    if (changed && !entry->onLoop)
        writeWake(core_->wakeFd);
    else
        tqCriticalC("tq.core.runtime.tqiodispatcher") << "[TqIoDispatcher] epoll_ctl mod failed fd=" << entry->fd;
}

void TqIoDispatcher::remove(unsigned long token) {
    if (token == 0)
        return;
    std::shared_ptr<Entry_> entry;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(token);
        if (it == entries_.end())
            return;
        entry = std::move(it->second);
        entries_.erase(it);
        if (entry->onLoop && loopEntries_.erase(token) != 0)
            loopWatches_.store(loopEntries_.size(), std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(entry->armMutex);
        entry->active.store(false, std::memory_order_release);
        if (entry->epollFd >= 0 && entry->fd >= 0 && !entry->disarmed)
            ::epoll_ctl(entry->epollFd, EPOLL_CTL_DEL, entry->fd, nullptr);
    }
    if (!entry->onLoop)
        writeWake(core_->wakeFd);
}
