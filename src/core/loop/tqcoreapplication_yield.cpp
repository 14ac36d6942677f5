// Parking and waking pooled fibers across the core applications of the process.
#include "core/loop/tqcoreapplication.h"

#include "core/loop/linux_fiber.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

// A fiber that announced its park under an id: from just before it parks until its park returns.
struct ParkingEntry {
    TqCoreApplication* application = nullptr;
    std::uint64_t runtimeId = 0;
    std::thread::id thread;
    bool woken = false; // a wake reached it in its pool; it now waits to resume
};

// The bookkeeping of one share of the ids. A park and a wake for the same id meet under the same
// mutex: either the wake sees the announced park, or the park sees the kept wake, so a wake never
// falls between a fiber's decision to park and its entry in the pool's map.
struct YieldShard {
    std::mutex mutex;
    std::unordered_set<int> earlyWakes;            // woken before any fiber parked under them
    std::unordered_map<int, ParkingEntry> parking; // announced parks
};

constexpr unsigned kShardCount = 64;

// Lives until the process ends, like the registry: loop threads that are never stopped may park and
// wake while static destructors run.
YieldShard& shardFor(int yieldId) {
    static auto* shards = new YieldShard[kShardCount];
    return shards[static_cast<std::uint32_t>(yieldId) % kShardCount];
}

bool onThreadFiber(void* fiber) {
    return !fiber || static_cast<tqcore::linux_fiber::Fiber*>(fiber)->threadFiber;
}

} // namespace

int TqCoreApplication::generateYieldId() {
    static std::atomic<std::uint32_t> s_nextYieldCounter{0};
    return static_cast<int>(~s_nextYieldCounter.fetch_add(1, std::memory_order_relaxed));
}

bool TqCoreApplication::yieldFiber(int yieldId) {
    return parkFiber(yieldId) == TqFiberPool::ParkResult::Woken;
}

TqFiberPool::ParkResult TqCoreApplication::parkFiber(int yieldId) {
    // Decided before the park is announced, so that an announced park is one the pool takes.
    if (instance(false) != this || !mainFiber_)
        return TqFiberPool::ParkResult::Refused;
    void* current = tqcore::linux_fiber::currentFiberRef();
    if (current == mainFiber_ || onThreadFiber(current))
        return TqFiberPool::ParkResult::Refused;

    YieldShard& shard = shardFor(yieldId);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.earlyWakes.erase(yieldId) != 0)
            return TqFiberPool::ParkResult::Woken;
        shard.parking[yieldId] = ParkingEntry{this, runtimeId_, ownerThread_, false};
    }
    const TqFiberPool::ParkResult result = fiberPool_.parkCurrentFiber(yieldId);
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto entry = shard.parking.find(yieldId);
        if (entry != shard.parking.end() && entry->second.application == this)
            shard.parking.erase(entry);
    }
    return result;
}

void TqCoreApplication::routeYieldWakeAcrossInstances_(int yieldId, TqFiberLane lane) {
    // The wake step on every loop: the caller's own first, then the registered ones in key order.
    const auto wakeInSomeLoop = [yieldId, lane] {
        TqCoreApplication* own = instance(false);
        if (own && own->fiberPool_.wakeParked(yieldId, lane)) {
            own->wakeIfIdle_();
            return true;
        }
        // The registry mutex keeps every registered application alive while its pool is searched.
        std::lock_guard<std::mutex> registryLock(instanceRegistryMutex());
        for (const auto& [thread, application] : instanceRegistry()) {
            if (!application || application == own)
                continue;
            if (application->fiberPool_.wakeParked(yieldId, lane)) {
                application->wakeIfIdle_();
                return true;
            }
        }
        return false;
    };
    // An announced park that no pool holds is either about to enter its pool (its thread runs the
    // few instructions in between) or was dropped by a pool that is shutting down.
    const auto parkIsComing = [](const ParkingEntry& entry) {
        if (entry.thread == std::this_thread::get_id())
            return false; // this thread is not between announcing and parking: it runs the wake
        std::lock_guard<std::mutex> registryLock(instanceRegistryMutex());
        const auto it = instanceRegistry().find(entry.thread);
        return it != instanceRegistry().end() && it->second == entry.application &&
               entry.application->runtimeId_ == entry.runtimeId &&
               !entry.application->closing_.load(std::memory_order_seq_cst);
    };

    YieldShard& shard = shardFor(yieldId);
    std::unique_lock<std::mutex> lock(shard.mutex);
    for (;;) {
        const auto entry = shard.parking.find(yieldId);
        if (entry != shard.parking.end() && entry->second.woken)
            return;
        if (wakeInSomeLoop()) {
            if (entry != shard.parking.end())
                entry->second.woken = true;
            return;
        }
        if (entry == shard.parking.end()) {
            shard.earlyWakes.insert(yieldId);
            return;
        }
        if (!parkIsComing(entry->second))
            return;
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

void TqCoreApplication::forgetYieldWake(int yieldId) {
    YieldShard& shard = shardFor(yieldId);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.earlyWakes.erase(yieldId);
}
