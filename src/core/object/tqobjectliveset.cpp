/*
 * Tracks live object addresses per shard in two forms: a mutex-guarded map from address to control
 * block, and an open-addressing table of bare addresses that contains() reads without the lock.
 * insert and erase update both under the shard mutex. Around each table change they set the shard
 * sequence to odd, then to the next even value. Readers retry until the sequence is the same even
 * value before and after a probe.
 */
#include "core/object/tqobjectliveset.h"

#include "core/object/tqobjectcore.h"

#include <thread>

namespace tq::detail {

namespace {

// Capacities start here and only double, so every table size is a power of two, which the masks
// rely on.
constexpr std::size_t kMinCapacity = 16;

// A processor spin hint between sequence re-reads; on other architectures the wait in contains()
// just loops.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Example: 5 keys need 20 slots, so 16 doubles to 32; 1 key stays at 16.
std::size_t capacityFor(std::size_t keys) {
    // At most a quarter full after a rebuild, so that inserts run long before the next one.
    std::size_t capacity = kMinCapacity;
    while (capacity < keys * 4)
        capacity *= 2;
    return capacity;
}

} // namespace

TqObjectLiveSet::Table::Table(std::size_t capacity)
    : mask(capacity - 1), slots(new std::atomic<std::uintptr_t>[capacity]) {
    for (std::size_t i = 0; i < capacity; ++i)
        slots[i].store(kEmpty, std::memory_order_relaxed);
}

TqObjectLiveSet::TqObjectLiveSet() = default;

TqObjectLiveSet& TqObjectLiveSet::instance() {
    static TqObjectLiveSet* set = new TqObjectLiveSet();
    return *set;
}

std::uint64_t TqObjectLiveSet::hash_(const void* address) {
    // The top kShardBits bits of this value pick the shard, and bits from 26 upward pick the
    // starting slot.
    return (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) >> 3) * 0x9E3779B97F4A7C15ULL;
}

TqObjectLiveSet::Shard& TqObjectLiveSet::shardFor_(std::uint64_t hash) const {
    return shards_[hash >> (64 - kShardBits)];
}

bool TqObjectLiveSet::probe_(const Table* table, std::uintptr_t key, std::uint64_t hash) {
    // Bounded by the capacity: a reader that races a writer may see a table without a free slot.
    std::size_t index = (hash >> 26) & table->mask;
    for (std::size_t n = 0; n <= table->mask; ++n) {
        // Acquire, as the slot stores are release: a reader that sees a slot a writer changed also
        // sees that writer's odd sequence when it looks again.
        const std::uintptr_t slot = table->slots[index].load(std::memory_order_acquire);
        if (slot == key)
            return true;
        // An empty slot ends the chain; erased slots hold kErased instead, so chains that ran past
        // them still reach later keys.
        if (slot == kEmpty)
            return false;
        index = (index + 1) & table->mask;
    }
    return false;
}

void TqObjectLiveSet::placeLocked_(Table& table, std::uintptr_t key, std::uint64_t hash) {
    std::size_t index = (hash >> 26) & table.mask;
    // Always ends: insertLocked_ keeps used plus erased slots at most half the capacity, so a free
    // or erased slot exists.
    for (;;) {
        const std::uintptr_t slot = table.slots[index].load(std::memory_order_relaxed);
        if (slot == kEmpty || slot == kErased) {
            table.slots[index].store(key, std::memory_order_release);
            return;
        }
        index = (index + 1) & table.mask;
    }
}

void TqObjectLiveSet::insertLocked_(Shard& shard, std::uintptr_t key, std::uint64_t hash) {
    Table* current = shard.table.load(std::memory_order_relaxed);
    const std::uint64_t sequence = shard.sequence.load(std::memory_order_relaxed);
    // Odd from here until the final store, so contains() retries rather than trusting a probe of a
    // table being changed.
    shard.sequence.store(sequence + 1, std::memory_order_relaxed);

    // Rebuild when this insert would fill more than half the slots, erased ones included: with 16
    // slots and 8 live keys, (8 + 0 + 1) * 2 = 18 > 16, and capacityFor(9) gives 64.
    if (!current || (shard.used + shard.erased + 1) * 2 > current->mask + 1) {
        std::vector<std::uintptr_t> keys;
        keys.reserve(shard.used);
        if (current) {
            for (std::size_t i = 0; i <= current->mask; ++i) {
                const std::uintptr_t slot = current->slots[i].load(std::memory_order_relaxed);
                if (slot != kEmpty && slot != kErased)
                    keys.push_back(slot);
            }
        }
        const std::size_t capacity = capacityFor(shard.used + 1);
        Table* target = current;
        // A table already big enough is cleared and refilled in place, which drops its erased
        // slots; otherwise a new table is appended to tables and becomes current.
        if (!current || capacity > current->mask + 1) {
            shard.tables.push_back(std::make_unique<Table>(capacity));
            target = shard.tables.back().get();
        } else {
            for (std::size_t i = 0; i <= current->mask; ++i)
                current->slots[i].store(kEmpty, std::memory_order_release);
        }
        for (const std::uintptr_t k : keys)
            placeLocked_(*target, k, hash_(reinterpret_cast<const void*>(k)));
        shard.erased = 0;
        shard.table.store(target, std::memory_order_release);
        current = target;
    }
    placeLocked_(*current, key, hash);
    ++shard.used;

    shard.sequence.store(sequence + 2, std::memory_order_release);
}

void TqObjectLiveSet::insert(const void* address, std::shared_ptr<TqObjectCore> core) {
    if (!address)
        return;
    const std::uint64_t hash = hash_(address);
    Shard& shard = shardFor_(hash);
    std::shared_ptr<TqObjectCore> previous;
    std::lock_guard<std::mutex> lock(shard.mutex);
    // A repeated address only swaps the block, since the table already holds the key; previous is
    // declared before the lock, so the old block is released after unlocking.
    auto [it, inserted] = shard.cores.try_emplace(address, nullptr);
    previous.swap(it->second);
    it->second = std::move(core);
    if (inserted)
        insertLocked_(shard, reinterpret_cast<std::uintptr_t>(address), hash);
}

void TqObjectLiveSet::erase(const void* address) {
    if (!address)
        return;
    const std::uint64_t hash = hash_(address);
    Shard& shard = shardFor_(hash);
    std::shared_ptr<TqObjectCore> core; // released after the lock
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.cores.find(address);
    if (it == shard.cores.end())
        return;
    core.swap(it->second);
    shard.cores.erase(it);

    Table* table = shard.table.load(std::memory_order_relaxed);
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(address);
    std::size_t index = (hash >> 26) & table->mask;
    for (std::size_t n = 0; n <= table->mask; ++n) {
        const std::uintptr_t slot = table->slots[index].load(std::memory_order_relaxed);
        if (slot == key) {
            const std::uint64_t sequence = shard.sequence.load(std::memory_order_relaxed);
            shard.sequence.store(sequence + 1, std::memory_order_relaxed);
            // A tombstone keeps later keys of the same chain reachable; it counts toward the
            // rebuild test until the next rebuild.
            table->slots[index].store(kErased, std::memory_order_release);
            shard.sequence.store(sequence + 2, std::memory_order_release);
            --shard.used;
            ++shard.erased;
            return;
        }
        if (slot == kEmpty)
            return;
        index = (index + 1) & table->mask;
    }
}

bool TqObjectLiveSet::contains(const void* address) const {
    if (!address)
        return false;
    const std::uint64_t hash = hash_(address);
    const Shard& shard = shardFor_(hash);
    const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(address);
    // Uses the processor hint for 64 rounds, then yields the thread, while a writer keeps the
    // sequence odd.
    for (unsigned spins = 0;; ++spins) {
        const std::uint64_t before = shard.sequence.load(std::memory_order_acquire);
        if (before & 1) {
            if (spins < 64)
                relax();
            else
                std::this_thread::yield();
            continue;
        }
        const Table* table = shard.table.load(std::memory_order_acquire);
        const bool found = table && probe_(table, key, hash);
        // An unchanged even sequence means no writer changed the shard during the probe, so found
        // stands; otherwise probe again.
        if (shard.sequence.load(std::memory_order_relaxed) == before)
            return found;
    }
}

std::shared_ptr<TqObjectCore> TqObjectLiveSet::coreOf(const void* address) const {
    if (!address)
        return nullptr;
    const Shard& shard = shardFor_(hash_(address));
    // Unlike contains(), this takes the shard mutex, because the map and its shared pointers are
    // not read lock-free.
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.cores.find(address);
    return it == shard.cores.end() ? nullptr : it->second;
}

} // namespace tq::detail
