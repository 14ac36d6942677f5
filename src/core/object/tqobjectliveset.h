#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tq::detail {

struct TqObjectCore;

// The process-wide set of live object addresses, each with its object's control block.
//
// contains() is the hot test of every asynchronous delivery in the system. It takes no lock and
// writes no shared memory, so readers on many threads never slow each other down: the set is cut
// into shards by address, each an open-addressing table read under a sequence counter and retried
// when a writer changed the shard meanwhile. Writers (object construction and destruction)
// serialise per shard on a mutex. Tables that a shard outgrows stay allocated, because a reader
// may still be probing them; their total stays below the size of the current tables.
//
// Created on first use and never destroyed: objects may die during static destruction.
class TqObjectLiveSet {
public:
    static TqObjectLiveSet& instance();

    // An address already present keeps one entry, with the new block.
    void insert(const void* address, std::shared_ptr<TqObjectCore> core);
    void erase(const void* address);
    bool contains(const void* address) const;
    // The block of the live object at this address, or null.
    std::shared_ptr<TqObjectCore> coreOf(const void* address) const;

private:
    static constexpr std::size_t kShardBits = 6;
    static constexpr std::size_t kShards = std::size_t(1) << kShardBits;
    static constexpr std::uintptr_t kEmpty = 0;
    static constexpr std::uintptr_t kErased = 1;

    struct Table {
        explicit Table(std::size_t capacity);
        std::size_t mask;
        std::unique_ptr<std::atomic<std::uintptr_t>[]> slots;
    };

    struct alignas(64) Shard {
        std::atomic<std::uint64_t> sequence{0}; // odd while a writer changes the table
        std::atomic<Table*> table{nullptr};
        mutable std::mutex mutex;
        std::size_t used = 0;                                                 // under mutex
        std::size_t erased = 0;                                               // under mutex
        std::vector<std::unique_ptr<Table>> tables;                           // under mutex; the current one last
        std::unordered_map<const void*, std::shared_ptr<TqObjectCore>> cores; // under mutex
    };

    TqObjectLiveSet();
    static std::uint64_t hash_(const void* address);
    Shard& shardFor_(std::uint64_t hash) const;
    static bool probe_(const Table* table, std::uintptr_t key, std::uint64_t hash);
    void insertLocked_(Shard& shard, std::uintptr_t key, std::uint64_t hash);
    static void placeLocked_(Table& table, std::uintptr_t key, std::uint64_t hash);

    mutable Shard shards_[kShards];
};

} // namespace tq::detail
