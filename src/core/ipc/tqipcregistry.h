#pragma once

#include "core/ipc/tqshmregion.h"
#include "core/types/tqstring.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// What the processes of a host know of each other, kept in three tables in shared memory without a
// broker: the apps table (one per host: every domain in use and its processes), and per domain the
// channel table (every channel and queue with its type and owner) and the subscribers table (every
// subscription with its process; read by every publication to know whom to wake).
//
// Every entry carries a monotonic-millisecond stamp that its process refreshes with a heartbeat
// every 1000 ms. An entry is stale when its stamp or pid is 0, when its stamp is more than 15000 ms
// old, or (tested by the heartbeats and the exit hook only) when its process is gone: registrations
// and the listing a publication does take liveness from the stamps, so that a process opening its
// channels and subscriptions makes no kill() per entry. Stale entries are dropped by whoever works
// on the table; a gone process's entries by the next beat of any process in the domain.
//
// Each table is a region of the transport (robust mutex, size checked before mapping, initialised
// once): a table found with another format is left alone and the operation fails; it is never
// wiped by an opener. Operations never throw. Registrations wait for the table mutex; heartbeats
// only try it and skip a beat when it is held.
namespace tq::ipc::detail {

constexpr std::uint32_t kStampMarker = 0x544D5331;
constexpr std::uint64_t kStaleAfterMs = 15000;
constexpr int kHeartbeatIntervalMs = 1000;

// Milliseconds of CLOCK_MONOTONIC; 0 when the clock cannot be read.
std::uint64_t monotonicMs();

// Inserted into the registry names ("/tq_ipc_<tag>_registry..."), so that tests keep their tables
// apart from the host's; empty (the host's names) unless set. Set it before the first use.
TqString& registryNameTag_();

// Ends every heartbeat of this process and waits for a beat under way; a later registration
// starts its domain's heartbeat again.
void stopAllHeartbeats_();

struct RegistryHeader {
    std::uint64_t magic;
    std::uint32_t count;
    std::uint32_t stampMarker;
    alignas(8) unsigned char mutexArea[48];

    pthread_mutex_t* mutex() { return reinterpret_cast<pthread_mutex_t*>(mutexArea); }
};
static_assert(sizeof(RegistryHeader) == 64);

struct AppEntry {
    static constexpr std::uint32_t kPids = 16;
    std::uint64_t key; // byte hash of the domain
    std::uint64_t stamp;
    std::uint32_t pidCount;
    std::uint32_t reserved;
    std::uint32_t pids[kPids];
    std::uint64_t pidStamps[kPids];
    char domain[64];
    char channelTable[64];
};
static_assert(sizeof(AppEntry) == 344);

struct ChannelEntry {
    std::uint64_t key; // byte hash of domain|object|channel
    std::uint64_t typeId;
    std::uint64_t stamp;
    std::uint32_t ownerPid;
    std::uint32_t reserved;
    char shmName[64];
    char domain[64];
    char object[64];
    char channel[160];
    char typeName[256];
};
static_assert(sizeof(ChannelEntry) == 640);

struct SubscriberEntry {
    std::uint64_t key; // subscription hash
    std::uint64_t stamp;
    std::uint32_t pid;
    std::uint32_t refCount;
    char domain[64];
    char object[64];
    char channel[160]; // channel name, NUL, subscriber-object name, NUL
};
static_assert(sizeof(SubscriberEntry) == 312);

template <typename Entry, std::size_t N, std::uint64_t Magic> struct RegistryLayout {
    using EntryType = Entry;
    static constexpr std::size_t kEntries = N;
    static constexpr std::uint64_t kMagic = Magic;
    RegistryHeader header;
    Entry entries[N];
};

using AppLayout = RegistryLayout<AppEntry, 64, shmMagic('A', 'P', 'P', '1', 2)>;
using ChannelRegistryLayout = RegistryLayout<ChannelEntry, 256, shmMagic('R', 'E', 'G', '1', 2)>;
using SubscribersLayout = RegistryLayout<SubscriberEntry, 512, shmMagic('S', 'U', 'B', '1', 1)>;
static_assert(sizeof(AppLayout) == 22080);
static_assert(sizeof(ChannelRegistryLayout) == 163904);
static_assert(sizeof(SubscribersLayout) == 159808);

// One mapped table; the last owner unmaps it.
template <typename Layout> struct RegistryMapping {
    explicit RegistryMapping(void* b) : layout(static_cast<Layout*>(b)) {}
    ~RegistryMapping() { unmapRegion(layout, sizeof(Layout)); }
    RegistryMapping(const RegistryMapping&) = delete;
    RegistryMapping& operator=(const RegistryMapping&) = delete;
    Layout* const layout;
};

class AppsRegistryTable {
public:
    static TqString name();
    // Records the calling process under the domain (and starts the apps heartbeat for it). False
    // when the table cannot be opened or is full (64 domains, 16 processes per domain; logged).
    static bool registerDomain(const TqString& domain);
    static std::shared_ptr<RegistryMapping<AppLayout>> openOrCreate_();
    // Lock held. Drops stale process slots and the entries left without one; `testProcesses` also
    // drops the processes that are gone (the beat and the exit hook; a registration only looks at
    // the stamps).
    static void cleanupStale_locked_(AppLayout* layout, std::uint64_t now, bool testProcesses = true);
    static void beat_(const TqString& domain);
    // Removes this process from the apps entries of its domains (registered with atexit).
    static void onExit_();
};

class RegistryTable {
public:
    static TqString name(const TqString& domain);
    // Records a channel or queue opened by this process and announces the change on the domain's
    // "__registryChanged__" channel. False when the table cannot be opened or is full (logged).
    static bool registerSignal(const TqString& domain, const TqString& object, const TqString& channel,
                               const TqString& shmName, std::uint64_t typeId, const TqString& typeName);
    static std::shared_ptr<RegistryMapping<ChannelRegistryLayout>> openOrCreate_(const TqString& domain);
    static void beat_(const TqString& domain);
};

class SubscribersRegistryTable {
public:
    static TqString name(const TqString& domain);
    static std::uint64_t subscriptionHash_(const TqString& domain, const TqString& object, const TqString& channel,
                                           std::uint32_t pid, const TqString& subscriberObject);
    // Whether the names fit their fields whole (a cut name would never be matched by a publisher).
    static bool namesFit(const TqString& domain, const TqString& object, const TqString& channel);
    // Records one subscription (a second one with the same identity counts a reference). False,
    // logged, when a name does not fit, the table cannot be opened or is full.
    static bool registerSubscription(const TqString& domain, const TqString& object, const TqString& channel,
                                     std::uint32_t pid, const TqString& subscriberObject);
    static void unregisterSubscription(const TqString& domain, const TqString& object, const TqString& channel,
                                       std::uint32_t pid, const TqString& subscriberObject);
    // The process ids subscribed to the channel, one per matching subscription.
    static void listSubscriberPids(const TqString& domain, const TqString& object, const TqString& channel,
                                   std::vector<std::uint32_t>& pids);
    // The same on a table the caller opened already (empty: no pids).
    static void listSubscriberPids(const std::shared_ptr<RegistryMapping<SubscribersLayout>>& table,
                                   const TqString& domain, const TqString& object, const TqString& channel,
                                   std::vector<std::uint32_t>& pids);
    static std::shared_ptr<RegistryMapping<SubscribersLayout>> openOrCreate_(const TqString& domain);
    static void beat_(const TqString& domain);
};

// Publishes the current monotonic time on the domain's "__registryChanged__" channel of the object
// "__tq_ipc__"; failures end it without effect.
void notifyRegistryChangedBestEffort_(const TqString& domain);

} // namespace tq::ipc::detail
