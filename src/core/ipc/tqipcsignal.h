#pragma once

#include "core/ipc/tqipcencoding.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlazyregion.h"
#include "core/ipc/tqlooppoller.h"
#include "core/ipc/tqshmregion.h"
#include "core/types/tqstring.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace tq::ipc {

// The address of a group of channels: the domain (a system name) and the object path. Channel
// handles keep a pointer to it, so it outlives them.
struct Registry {
    TqString domain;
    TqString object;
};

namespace detail {

// The poll state of one channel subscription, shared by connect and its poll task.
struct ChannelPollState {
    std::uint64_t lastSeq = 0;
    bool replay = false;
    bool firstPollDone = false;
    std::atomic<bool> busy{false};
    // A run was asked for while another was under way: the running one goes round again.
    std::atomic<bool> again{false};
    // Set when the subscription ends: a retry still queued does nothing.
    std::atomic<bool> ended{false};
};

// One live channel subscription, returned by Signal::connect. It owns the subscription: ending it
// (destructor, move-assignment onto it, end()) withdraws its subscribers-table entry and removes its
// poll task; a moved-from or ended record does nothing. Ended from one thread at a time.
class ChannelSubscription {
public:
    ChannelSubscription() = default;
    ChannelSubscription(std::uint64_t taskId, TqString domain, TqString object, TqString channel, std::uint32_t pid,
                        TqString subscriberObject);
    ~ChannelSubscription() { end(); }
    ChannelSubscription(ChannelSubscription&& other) noexcept { takeFrom_(other); }
    ChannelSubscription& operator=(ChannelSubscription&& other) noexcept {
        if (this != &other) {
            end();
            takeFrom_(other);
        }
        return *this;
    }
    ChannelSubscription(const ChannelSubscription&) = delete;
    ChannelSubscription& operator=(const ChannelSubscription&) = delete;

    void end();
    bool isActive() const { return taskId != 0; }
    // The poll state of the task, told when the subscription ends (connect sets it).
    void attachState_(std::shared_ptr<ChannelPollState> state) { state_ = std::move(state); }

    // Ends the subscription after `ms` milliseconds on the calling thread's loop, unless the record
    // ended it first (whichever comes first does the work, once).
    void expireAfter(int ms);

    std::uint64_t taskId = 0;
    TqString domain;
    TqString object;
    TqString channel;
    std::uint32_t pid = 0;
    TqString subscriberObject;
    bool registered = false;

private:
    void takeFrom_(ChannelSubscription& other);
    // Shared with an expiry timer: set by whichever ends the subscription first.
    std::shared_ptr<std::atomic<bool>> ended_;
    std::shared_ptr<ChannelPollState> state_;
};

enum class ChannelRun { Done, LockHeld };

// Arranges a later run of a poll task whose slot lock was held, so that the value published
// meanwhile is not left waiting for a wake-up that may never come.
void scheduleChannelRetry(std::function<void()> run);

} // namespace detail

// A typed last-value channel in shared memory, addressed by (domain, object, name). publish stores
// the arguments as the channel's newest value and wakes the subscribed processes; connect delivers
// the newest value to a callback on the loop that runs the process's poll tasks.
//
// Thread safety: publish and connect may be called from any thread. The handle holds no copy of
// the value: every handle of the address, in any process, sees the same slot.
//
// A handle opened with ChannelOpen::WhenUsed makes its slot at its first publication; its
// subscriptions find a slot another process made and deliver what a subscription of a slot made at
// once would (that slot starts with seq 1 and no value).
template <typename... Args> class Signal {
public:
    using Subscription = detail::ChannelSubscription;
    using Callback = std::function<void(Args...)>;

    // Throws the errors of the region opener when the slot cannot be opened or does not match (with
    // WhenUsed: a slot that exists already and does not match).
    Signal(Registry& registry, const TqString& name, ChannelOpen open = ChannelOpen::Now)
        : registry_(&registry), name_(name), shmName_(detail::make_shm_name(registry.domain, registry.object, name)) {
        if (open == ChannelOpen::Now)
            mapping_ = ShmMapping<>::openOrCreate(shmName_, detail::type_id<Args...>());
        else
            lazy_ = std::make_shared<detail::LazyRegion<ShmMapping<>>>(
                shmName_, detail::type_id<Args...>(), ShmMapping<>::openExisting(shmName_, detail::type_id<Args...>()));
        detail::RegistryTable::registerSignal(registry.domain, registry.object, name_, shmName_,
                                              detail::type_id<Args...>(), detail::type_name<Args...>());
    }

    // Drops a message over 4096 bytes silently; otherwise stores it and wakes each subscribed
    // process once.
    void publish(const Args&... args) {
        unsigned char buffer[detail::kPayloadCapacity];
        const std::size_t n = detail::encodeMessage(buffer, sizeof buffer, args...);
        if (n == 0)
            return;
        const std::shared_ptr<ShmMapping<>> mapping = lazy_ ? lazy_->create() : mapping_;
        if (!mapping)
            return;
        ShmSlotLayout<>* slot = mapping->layout();
        if (detail::lockRegion(slot->header.mutex(), true) == detail::RegionLock::Failed)
            return;
        std::memcpy(slot->data, buffer, n);
        slot->size = static_cast<std::uint32_t>(n);
        std::atomic_ref<std::uint64_t>(slot->seq).store(slot->seq + 1, std::memory_order_release);
        pthread_cond_broadcast(slot->header.cond());
        detail::unlockRegion(slot->header.mutex());

        // The domain's subscribers table is opened once per handle (again while it cannot be).
        std::shared_ptr<detail::RegistryMapping<detail::SubscribersLayout>> table;
        {
            std::lock_guard<std::mutex> lock(subscribersMutex_);
            table = subscribers_;
        }
        if (!table) {
            table = detail::SubscribersRegistryTable::openOrCreate_(registry_->domain);
            std::lock_guard<std::mutex> lock(subscribersMutex_);
            subscribers_ = table;
        }
        std::vector<std::uint32_t> pids;
        detail::SubscribersRegistryTable::listSubscriberPids(table, registry_->domain, registry_->object, name_, pids);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        for (std::uint32_t pid : pids)
            detail::LoopPoller::IpcWakeup::notifyPid(pid);
    }

    // Subscribes `callback`: it receives the newest value each time the process's poll tasks run
    // after a publication (several publications between two runs arrive as the last one). With
    // `replay` the value already in the slot is delivered once first. `lifetimeMs` above 0 ends the
    // subscription after that time. The subscriber-object name is the calling thread's current one.
    // Returns an inactive record, with *ok false and a log line, when the address does not fit the
    // subscribers table or the table is full or cannot be opened.
    Subscription connect(Callback callback, bool replay = false, int lifetimeMs = 0, bool* ok = nullptr) {
        if (ok)
            *ok = false;
        if (!detail::SubscribersRegistryTable::namesFit(registry_->domain, registry_->object, name_)) {
            detail::SubscribersRegistryTable::registerSubscription(registry_->domain, registry_->object, name_, 0,
                                                                   TqString()); // logs the refusal
            return Subscription();
        }
        auto mapping = mapping_;
        auto lazy = lazy_;
        auto state = std::make_shared<detail::ChannelPollState>();
        state->replay = replay;
        // Looked for once more (another process may have made it since the handle was opened): only
        // what is published from now on is new. A slot not made yet is made with seq 1 and no value.
        const auto current = lazy ? lazy->find() : mapping;
        state->lastSeq =
            current ? std::atomic_ref<std::uint64_t>(current->layout()->seq).load(std::memory_order_acquire) : 1;
        auto shared = std::make_shared<Callback>(std::move(callback));
        auto run = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> weakRun = run;
        *run = [mapping, lazy, state, shared, weakRun] {
            runPoll_(lazy ? lazy->find() : mapping, state, *shared, weakRun);
        };
        const std::uint64_t taskId = detail::LoopPoller::instance().add([run] { (*run)(); });

        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        const TqString subscriberObject = detail::currentSubscriberObject_();
        if (!detail::SubscribersRegistryTable::registerSubscription(registry_->domain, registry_->object, name_, pid,
                                                                    subscriberObject)) {
            state->ended.store(true);
            detail::LoopPoller::instance().remove(taskId);
            return Subscription();
        }
        Subscription record(taskId, registry_->domain, registry_->object, name_, pid, subscriberObject);
        record.attachState_(state);
        if (lifetimeMs > 0)
            record.expireAfter(lifetimeMs);
        if (ok)
            *ok = true;
        return record;
    }

    const TqString& name() const { return name_; }
    const TqString& shmName() const { return shmName_; }
    // The slot's mapping; with WhenUsed, null until this handle found or made the slot.
    std::shared_ptr<ShmMapping<>> mapping() const { return lazy_ ? lazy_->current() : mapping_; }

private:
    static void runPoll_(const std::shared_ptr<ShmMapping<>>& mapping,
                         const std::shared_ptr<detail::ChannelPollState>& state, const Callback& callback,
                         const std::weak_ptr<std::function<void()>>& self) {
        if (!mapping || !state)
            return;
        // Ask first, then try to enter: a run under way sees the request and goes round again.
        state->again.store(true);
        if (state->busy.exchange(true))
            return;
        for (;;) {
            state->again.store(false);
            detail::ChannelRun result = detail::ChannelRun::Done;
            try {
                result = runOnce_(mapping, *state, callback);
            } catch (...) {
                state->busy.store(false);
                throw;
            }
            if (result == detail::ChannelRun::LockHeld && !state->ended.load()) {
                detail::scheduleChannelRetry([self, state] {
                    if (state->ended.load())
                        return;
                    if (auto run = self.lock())
                        (*run)();
                });
            }
            state->busy.store(false);
            if (!state->again.load() || state->busy.exchange(true))
                return;
        }
    }

    // One look at the slot; busy is held by the caller.
    static detail::ChannelRun runOnce_(const std::shared_ptr<ShmMapping<>>& mapping, detail::ChannelPollState& state,
                                       const Callback& callback) {
        ShmSlotLayout<>* slot = mapping->layout();
        const bool replayDue = state.replay && !state.firstPollDone;
        if (!replayDue && std::atomic_ref<std::uint64_t>(slot->seq).load(std::memory_order_acquire) == state.lastSeq)
            return detail::ChannelRun::Done;
        const detail::RegionLock lock = detail::lockRegion(slot->header.mutex(), false);
        if (lock == detail::RegionLock::Busy || lock == detail::RegionLock::Failed)
            return detail::ChannelRun::LockHeld;
        const std::uint64_t seq = slot->seq;
        if (!replayDue && seq == state.lastSeq) {
            detail::unlockRegion(slot->header.mutex());
            return detail::ChannelRun::Done;
        }
        const std::uint32_t size = slot->size;
        unsigned char copy[detail::kPayloadCapacity];
        const bool valid = size != 0 && size <= sizeof copy;
        if (valid)
            std::memcpy(copy, slot->data, size);
        detail::unlockRegion(slot->header.mutex());
        if (replayDue)
            state.firstPollDone = true;
        state.lastSeq = seq;
        if (!valid)
            return detail::ChannelRun::Done;
        std::tuple<Args...> values;
        if (!detail::decodeMessage(copy, size, values))
            return detail::ChannelRun::Done;
        std::apply(callback, std::move(values));
        return detail::ChannelRun::Done;
    }

    Registry* registry_;
    TqString name_;
    TqString shmName_;
    std::shared_ptr<ShmMapping<>> mapping_;  // null with WhenUsed
    std::shared_ptr<detail::LazyRegion<ShmMapping<>>> lazy_; // with WhenUsed only
    // Guarded by a plain mutex rather than an atomic shared pointer: publish runs on heartbeat threads
    // too, and the thread sanitizer cannot follow the standard library's lock bit inside the latter.
    std::mutex subscribersMutex_;
    std::shared_ptr<detail::RegistryMapping<detail::SubscribersLayout>> subscribers_;
};

} // namespace tq::ipc
