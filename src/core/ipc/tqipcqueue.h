#pragma once

#include "core/ipc/tqipcencoding.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqipcsignal.h"
#include "core/ipc/tqlooppoller.h"
#include "core/ipc/tqshmregion.h"
#include "core/types/tqstring.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace tq::ipc {

// A typed bounded first-in-first-out queue of N messages in shared memory, addressed by (domain,
// object, name). Any process may push; the consumers of a queue share one read position, so each
// message is taken by exactly one of them, in push order.
//
// A consumed slot is wiped (its bytes zeroed), so what a message carried does not stay readable in
// shared memory after it was taken.
//
// Thread safety: push and connect may be called from any thread; the poll task that drains a
// subscription runs on the loop that serves the process's wake-ups and never enters twice at once.
template <std::size_t N, typename... Args> class RingQueue {
public:
    using Layout = ShmQueueLayout<detail::kPayloadCapacity, N>;
    using Mapping = ShmQueueMapping<N>;
    using Subscription = detail::ChannelSubscription;
    using Callback = std::function<void(Args...)>;

    enum class PushResult { Queued, TooLarge, Full, Failed };

    // Throws the errors of the region opener when the queue cannot be opened or does not match.
    RingQueue(Registry& registry, const TqString& name)
        : registry_(&registry), name_(name), shmName_(detail::make_shm_name(registry.domain, registry.object, name)),
          mapping_(Mapping::openOrCreate(shmName_, detail::type_id<Args...>())) {
        detail::RegistryTable::registerSignal(registry.domain, registry.object, name_, shmName_,
                                              detail::type_id<Args...>(), detail::type_name<Args...>());
    }

    // Appends one message and wakes the subscribed processes. Says why a message was not queued:
    // it does not fit in a slot, the queue already holds N messages, or its lock failed.
    PushResult push(const Args&... args) {
        unsigned char buffer[detail::kPayloadCapacity];
        const std::size_t n = detail::encodeMessage(buffer, sizeof buffer, args...);
        if (n == 0)
            return PushResult::TooLarge;
        Layout* q = mapping_->layout();
        if (detail::lockRegion(q->header.mutex(), true) == detail::RegionLock::Failed)
            return PushResult::Failed;
        const std::uint64_t head = q->head;
        const std::uint64_t tail = q->tail;
        if (head >= tail && head - tail > N - 1) {
            detail::unlockRegion(q->header.mutex());
            return PushResult::Full;
        }
        const std::uint64_t k = head + 1;
        ShmQueueSlot& slot = q->slots[k % N];
        slot.seq = k;
        slot.size = static_cast<std::uint32_t>(n);
        std::memcpy(slot.data, buffer, n);
        std::atomic_ref<std::uint64_t>(q->head).store(k, std::memory_order_release);
        pthread_cond_broadcast(q->header.cond());
        detail::unlockRegion(q->header.mutex());

        std::vector<std::uint32_t> pids;
        detail::SubscribersRegistryTable::listSubscriberPids(registry_->domain, registry_->object, name_, pids);
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        for (std::uint32_t pid : pids)
            detail::LoopPoller::IpcWakeup::notifyPid(pid);
        return PushResult::Queued;
    }

    // Takes every waiting message out of the queue unread (slots wiped); returns how many. A
    // server calls it before it starts serving, so requests left from an earlier run are not served.
    std::uint64_t discardPending() {
        Layout* q = mapping_->layout();
        const detail::RegionLock lock = detail::lockRegion(q->header.mutex(), true);
        if (lock == detail::RegionLock::Failed)
            return 0;
        std::uint64_t taken = 0;
        if (q->tail < q->head) {
            taken = std::min<std::uint64_t>(q->head - q->tail, N);
            for (std::uint64_t s = q->head - taken + 1; s <= q->head; ++s)
                wipe_(q->slots[s % N]);
        }
        std::atomic_ref<std::uint64_t>(q->tail).store(q->head, std::memory_order_release);
        detail::unlockRegion(q->header.mutex());
        return taken;
    }

    // Subscribes `callback`: every message pushed and not yet taken is delivered once, in push
    // order, on the loop that runs the process's poll tasks. `initialPoll` makes the first run take
    // the lock even when the queue looks empty. `lifetimeMs` above 0 ends the subscription after
    // that time. The subscriber-object name is the calling thread's current one, or an automatic
    // "__rqsub__<pid>|<n>" when none is set. Returns an inactive record, with *ok false, when the
    // subscription cannot be recorded in the subscribers table.
    //
    // A callback that throws does not lose the other messages of its run: they are still delivered,
    // and the first exception then leaves the run (the loop poller logs it).
    Subscription connect(Callback callback, bool initialPoll = false, int lifetimeMs = 0, bool* ok = nullptr) {
        if (ok)
            *ok = false;
        static std::atomic<std::uint64_t> s_autoSubSeq{0};
        TqString subscriberObject = detail::currentSubscriberObject_();
        const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        if (subscriberObject.isEmpty())
            subscriberObject = TqString("__rqsub__") + TqString::number(static_cast<unsigned long>(pid)) + "|" +
                               TqString::number(static_cast<unsigned long long>(s_autoSubSeq.fetch_add(1) + 1));
        if (!detail::SubscribersRegistryTable::namesFit(registry_->domain, registry_->object, name_)) {
            detail::SubscribersRegistryTable::registerSubscription(registry_->domain, registry_->object, name_, 0,
                                                                   TqString()); // logs the refusal
            return Subscription();
        }
        auto state = std::make_shared<State_>();
        state->mapping = mapping_;
        state->callback = std::move(callback);
        state->replay = initialPoll;
        const std::uint64_t taskId = detail::LoopPoller::instance().add([state] { runPoll_(*state); });
        if (!detail::SubscribersRegistryTable::registerSubscription(registry_->domain, registry_->object, name_, pid,
                                                                    subscriberObject)) {
            detail::LoopPoller::instance().remove(taskId);
            return Subscription();
        }
        Subscription record(taskId, registry_->domain, registry_->object, name_, pid, subscriberObject);
        if (lifetimeMs > 0)
            record.expireAfter(lifetimeMs);
        if (ok)
            *ok = true;
        return record;
    }

    const TqString& name() const { return name_; }
    const TqString& shmName() const { return shmName_; }
    const std::shared_ptr<Mapping>& mapping() const { return mapping_; }

private:
    struct State_ {
        std::shared_ptr<Mapping> mapping;
        Callback callback;
        bool replay = false;
        bool firstPollDone = false;
        std::atomic<bool> busy{false};
        // A run was asked for while another was under way: the running one goes round again, so a
        // message whose wake-up arrived meanwhile is not left waiting for the next wake-up.
        std::atomic<bool> again{false};
    };

    struct Msg_ {
        std::uint32_t size = 0;
        unsigned char data[detail::kPayloadCapacity];
    };

    static void wipe_(ShmQueueSlot& slot) {
        std::memset(slot.data, 0, sizeof slot.data);
        slot.size = 0;
    }

    static void runPoll_(State_& state) {
        state.again.store(true, std::memory_order_release);
        if (state.busy.exchange(true, std::memory_order_acq_rel))
            return;
        struct BusyGuard {
            std::atomic<bool>& busy;
            ~BusyGuard() { busy.store(false, std::memory_order_release); }
        };
        std::exception_ptr first;
        for (;;) {
            {
                BusyGuard guard{state.busy};
                state.again.store(false, std::memory_order_release);
                runOnce_(state, first);
            }
            if (first || !state.again.load(std::memory_order_acquire) ||
                state.busy.exchange(true, std::memory_order_acq_rel))
                break;
        }
        if (first)
            std::rethrow_exception(first);
    }

    // One drain; busy is held by the caller.
    static void runOnce_(State_& state, std::exception_ptr& first) {
        if (!state.mapping || !state.mapping->base)
            return;
        Layout* q = state.mapping->layout();
        if (!(state.replay && !state.firstPollDone)) {
            const std::uint64_t head = std::atomic_ref<std::uint64_t>(q->head).load(std::memory_order_acquire);
            const std::uint64_t tail = std::atomic_ref<std::uint64_t>(q->tail).load(std::memory_order_acquire);
            if (head == tail)
                return;
        }
        const detail::RegionLock lock = detail::lockRegion(q->header.mutex(), false);
        if (lock == detail::RegionLock::Busy || lock == detail::RegionLock::Failed)
            return;
        std::vector<Msg_> batch;
        try {
            const std::uint64_t head = q->head;
            const std::uint64_t tail = q->tail;
            if (tail < head) {
                // At most N messages whatever the counters say: a damaged region cannot make the
                // drain run on, and the read position still ends at head.
                const std::uint64_t count = std::min<std::uint64_t>(head - tail, N);
                batch.reserve(static_cast<std::size_t>(count));
                for (std::uint64_t s = head - count + 1; s <= head; ++s) {
                    ShmQueueSlot& slot = q->slots[s % N];
                    if (slot.size <= detail::kPayloadCapacity && slot.seq == s) {
                        batch.emplace_back();
                        batch.back().size = slot.size;
                        std::memcpy(batch.back().data, slot.data, slot.size);
                    }
                    wipe_(slot);
                }
                std::atomic_ref<std::uint64_t>(q->tail).store(head, std::memory_order_release);
            }
            if (state.replay)
                state.firstPollDone = true;
        } catch (...) {
            detail::unlockRegion(q->header.mutex());
            throw;
        }
        detail::unlockRegion(q->header.mutex());

        for (const Msg_& message : batch) {
            std::tuple<Args...> values;
            if (!detail::decodeMessage(message.data, message.size, values))
                continue;
            try {
                std::apply(state.callback, std::move(values));
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
        }
    }

    Registry* registry_;
    TqString name_;
    TqString shmName_;
    std::shared_ptr<Mapping> mapping_;
};

} // namespace tq::ipc
