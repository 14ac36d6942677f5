/*
 * Maintains three host-wide tables in shared memory: the apps table of domains and the processes
 * that use them, and for each domain a channel table and a subscribers table. Each table is opened
 * once per process and cached, and it is locked through its region mutex, which recovers from a
 * dead holder. Entries are aged by monotonic-millisecond stamps. A per-domain heartbeat in every
 * process re-stamps that process's entries and purges stale ones. Registrations append or refresh
 * entries and purge by stamp alone; beats and the exit hook may also probe whether processes still
 * exist. Channel registrations and channel beats publish a change signal for the domain.
 */
#include "core/ipc/tqipcregistry.h"

#include "core/base/tqdebug.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcsignal.h"
#include "core/ipc/tqlooppoller.h"
#include "core/threads/tqeventloop.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace tq::ipc::detail {

namespace {

constexpr std::uint64_t kMarkerWord = std::uint64_t(kStampMarker) << 32;

std::uint32_t ownPid() {
    return static_cast<std::uint32_t>(::getpid());
}

// A zero stamp is always stale. A stamp later than now is kept: e.g. stamp 1005 with now 1000
// fails stamp <= now, so the unsigned difference is never taken and cannot wrap.
bool stampStale(std::uint64_t stamp, std::uint64_t now) {
    return stamp == 0 || (stamp <= now && now - stamp > kStaleAfterMs);
}

// The own process is alive by definition: no system call for the entries it refreshes itself.
bool processGone(std::uint32_t pid) {
    // Signal 0 only probes existence. Only ESRCH counts as gone, so a process that exists but
    // refuses the signal (EPERM) is treated as alive.
    return pid != ownPid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The subscribers table's stale rule. Registrations and listings take liveness from the stamps
// alone: a process start registers dozens of subscriptions, and testing every entry's process at
// each would cost thousands of kill() calls. The heartbeat (once a second) tests the processes.
bool subscriberStale(const SubscriberEntry& e, std::uint64_t now) {
    return e.pid == 0 || e.refCount == 0 || stampStale(e.stamp, now);
}
bool subscriberStaleOrGone(const SubscriberEntry& e, std::uint64_t now) {
    return subscriberStale(e, now) || processGone(e.pid);
}

// Whether the fixed-width text field holds exactly `text` (its bytes, then a NUL or the end of the
// field). Cheap on a mismatch: most entries differ in their first bytes.
bool fieldEquals(const char* field, std::size_t width, const TqString& text) {
    const std::size_t length = text.size();
    // E.g. width 8 and text "abc": the field must hold "abc" followed by a NUL. A text of exactly
    // 8 bytes matches a field with no NUL, and a text longer than the field never matches.
    if (length > width || (length < width && field[length] != '\0'))
        return false;
    return std::memcmp(field, text.data(), length) == 0;
}

// The table's mutex for one locked section; a holder that died is recovered, and a count it may
// have left beyond the table is clamped.
template <typename Layout> class TableLock {
public:
    TableLock(Layout* layout, bool blocking) : layout_(layout) {
        const RegionLock state = lockRegion(layout->header.mutex(), blocking);
        // A Recovered lock, whose previous holder died, is used like a normal one. The count clamp
        // keeps every later loop over entries inside the array even if the dead holder left a
        // damaged count.
        held_ = state == RegionLock::Locked || state == RegionLock::Recovered;
        if (held_ && layout->header.count > Layout::kEntries)
            layout->header.count = Layout::kEntries;
    }
    ~TableLock() {
        if (held_)
            unlockRegion(layout_->header.mutex());
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool held() const { return held_; }

private:
    Layout* layout_;
    bool held_ = false;
};

// Drops the entries for which `stale` holds: the last entry moves into the hole.
template <typename Layout, typename Stale> void purge(Layout* layout, Stale stale) {
    // Entry order is not kept. The index does not advance after a move, so the moved entry is
    // tested too: with A, B, C where A is stale, the table becomes C, B and C is tested at index
    // 0.
    std::uint32_t& count = layout->header.count;
    std::uint32_t i = 0;
    while (i < count) {
        if (stale(layout->entries[i])) {
            if (i != count - 1)
                layout->entries[i] = layout->entries[count - 1];
            --count;
        } else {
            ++i;
        }
    }
}

template <typename Layout> void initialiseTable(void* base, std::uint64_t) {
    auto* layout = static_cast<Layout*>(base);
    layout->header.count = 0;
    layout->header.stampMarker = kStampMarker;
    initialiseRegionMutex(layout->header.mutex());
}

template <typename Layout> std::shared_ptr<RegistryMapping<Layout>> openTable(const TqString& name) {
    static std::mutex mutex;
    // The map is allocated once and never deleted, so it survives static destruction and stays
    // usable from the exit hook. Each table name maps to one mapping kept for the process's
    // lifetime.
    static auto* cache = new std::map<TqString, std::shared_ptr<RegistryMapping<Layout>>>();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache->find(name);
        if (it != cache->end())
            return it->second;
    }
    // The format gives the region opener the layout size, the table's magic, the stamp marker in
    // the upper 32 bits with a mask over that half, the mismatch message, and the initialiser
    // above for a fresh table.
    const RegionFormat format{sizeof(Layout),
                              Layout::kMagic,
                              kMarkerWord,
                              0xffffffff00000000ULL,
                              "SHM layout mismatch (magic/version)",
                              &initialiseTable<Layout>};
    std::shared_ptr<RegistryMapping<Layout>> mapping;
    // A failure to open is logged and returns null without being cached, so a later call tries
    // again.
    try {
        mapping = std::make_shared<RegistryMapping<Layout>>(openOrCreateRegion(name, format));
    } catch (const std::exception& e) {
        tqWarningC("tq.core.remote.tqipcregistry") << "cannot open " << name << ": " << e.what();
        return nullptr;
    }
    // The lock is released while the region opens, so two threads may both miss the cache; the
    // later store replaces the earlier mapping, and each caller keeps the one it opened.
    std::lock_guard<std::mutex> lock(mutex);
    (*cache)[name] = mapping;
    return mapping;
}

// Per table: the domains whose heartbeat runs in this process. A beat runs under beatMutex_, so
// that stopAll returns only once no beat is under way any more.
class Heartbeats {
public:
    // At most one heartbeat per domain in each of the three tables; later calls for a running
    // domain return at once.
    void ensure(const TqString& domain, void (*beat)(const TqString&)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flags_.count(domain))
            return;
        auto running = std::make_shared<std::atomic<bool>>(true);
        // The flag returned by installSlowRuntime is kept so stopAll can clear it. The separate
        // running flag is read under beatMutex_, so a beat that fires after stopAll does nothing.
        auto flag = TqEventLoop::installSlowRuntime(kHeartbeatIntervalMs, [this, running, domain, beat] {
            std::lock_guard<std::mutex> beatLock(beatMutex_);
            if (running->load())
                beat(domain);
        });
        flags_[domain] = {flag, running};
    }
    void stopAll() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [domain, flags] : flags_) {
                flags.first->store(false);
                flags.second->store(false);
            }
            flags_.clear();
        }
        // Taking beatMutex_ once waits for any beat already under way to finish; after clear(),
        // ensure may start a fresh heartbeat for the domain.
        std::lock_guard<std::mutex> beatLock(beatMutex_);
    }

private:
    std::mutex mutex_;
    std::mutex beatMutex_;
    std::map<TqString, std::pair<std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<bool>>>> flags_;
};

Heartbeats& appsHeartbeats() {
    static auto* beats = new Heartbeats();
    return *beats;
}
Heartbeats& channelHeartbeats() {
    static auto* beats = new Heartbeats();
    return *beats;
}
Heartbeats& subscriberHeartbeats() {
    static auto* beats = new Heartbeats();
    return *beats;
}

std::mutex& registeredDomainsMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::set<TqString>& registeredDomains() {
    static auto* domains = new std::set<TqString>();
    return *domains;
}

// Set when the exit hook starts: a heartbeat after that must not record the process again.
std::atomic<bool>& exiting() {
    static std::atomic<bool> flag{false};
    return flag;
}

void ensureExitHook() {
    static std::once_flag once;
    // The exit hook is registered on the first domain registration of the process, and only once.
    std::call_once(once, [] { std::atexit(&AppsRegistryTable::onExit_); });
}

TqString tablePrefix() {
    const TqString& tag = registryNameTag_();
    // A non-empty name tag separates table sets; e.g. tag "t" gives "/tq_ipc_t_registry", no tag
    // gives "/tq_ipc_registry".
    return tag.isEmpty() ? TqString("/tq_ipc_") : TqString("/tq_ipc_") + tag + "_";
}

// Steps shared by registration and the apps beat: stamp the domain's entry and this process in it,
// appending what is missing. False when there was no room.
bool stampApp_locked(AppLayout* layout, const TqString& domain, std::uint64_t now) {
    const std::uint64_t key = byteHash(domain);
    const std::uint32_t pid = ownPid();
    const TqString tableName = RegistryTable::name(domain);
    for (std::uint32_t i = 0; i < layout->header.count; ++i) {
        AppEntry& entry = layout->entries[i];
        if (entry.key != key)
            continue;
        entry.stamp = now;
        copyTrunc(entry.domain, sizeof entry.domain, domain);
        copyTrunc(entry.channelTable, sizeof entry.channelTable, tableName);
        // The shared count is clamped to the array size before use, so a damaged count cannot
        // index past the process slots.
        const std::uint32_t pids = std::min(entry.pidCount, AppEntry::kPids);
        for (std::uint32_t p = 0; p < pids; ++p) {
            if (entry.pids[p] == pid) {
                entry.pidStamps[p] = now;
                return true;
            }
        }
        // The domain's entry exists but all its process slots are taken: false, although the
        // entry's stamp and names were refreshed above.
        if (pids >= AppEntry::kPids)
            return false;
        entry.pids[pids] = pid;
        entry.pidStamps[pids] = now;
        entry.pidCount = pids + 1;
        return true;
    }
    // A new domain needs a free entry. A full table returns false, and the caller reports it.
    if (layout->header.count >= AppLayout::kEntries)
        return false;
    AppEntry& entry = layout->entries[layout->header.count];
    std::memset(&entry, 0, sizeof entry);
    entry.key = key;
    entry.stamp = now;
    entry.pidCount = 1;
    entry.pids[0] = pid;
    entry.pidStamps[0] = now;
    copyTrunc(entry.domain, sizeof entry.domain, domain);
    copyTrunc(entry.channelTable, sizeof entry.channelTable, tableName);
    ++layout->header.count;
    return true;
}

} // namespace

std::uint64_t monotonicMs() {
    timespec ts{};
    // A failing clock yields 0; since a zero stamp counts as stale, anything stamped with it is
    // dropped at the next purge.
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    // E.g. 2 s and 500000000 ns give 2500 ms.
    return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

// Each stopAll returns only after any running beat of that kind has finished.
void stopAllHeartbeats_() {
    appsHeartbeats().stopAll();
    channelHeartbeats().stopAll();
    subscriberHeartbeats().stopAll();
}

TqString& registryNameTag_() {
    static auto* tag = new TqString();
    return *tag;
}

// ---- Apps table

TqString AppsRegistryTable::name() {
    return tablePrefix() + "registry";
}

std::shared_ptr<RegistryMapping<AppLayout>> AppsRegistryTable::openOrCreate_() {
    return openTable<AppLayout>(name());
}

void AppsRegistryTable::cleanupStale_locked_(AppLayout* layout, std::uint64_t now, bool testProcesses) {
    if (!layout)
        return;
    // Prunes the process slots of each domain entry, and drops the entry once none remain.
    // testProcesses adds a kill probe per slot on top of the stamp test.
    purge(layout, [now, testProcesses](AppEntry& entry) {
        std::uint32_t& pids = entry.pidCount;
        pids = std::min(pids, AppEntry::kPids);
        std::uint32_t p = 0;
        while (p < pids) {
            const std::uint32_t pid = entry.pids[p];
            if (pid == 0 || stampStale(entry.pidStamps[p], now) || (testProcesses && processGone(pid))) {
                // The last slot moves into the hole and its old position is zeroed; p is not
                // advanced, so the moved pid is tested too.
                entry.pids[p] = entry.pids[pids - 1];
                entry.pidStamps[p] = entry.pidStamps[pids - 1];
                entry.pids[pids - 1] = 0;
                entry.pidStamps[pids - 1] = 0;
                --pids;
            } else {
                ++p;
            }
        }
        return pids == 0;
    });
}

bool AppsRegistryTable::registerDomain(const TqString& domain) {
    ensureExitHook();
    {
        std::lock_guard<std::mutex> lock(registeredDomainsMutex());
        // The domain is recorded for the exit hook before the table is opened, so the hook visits
        // it even when the steps below fail.
        registeredDomains().insert(domain);
    }
    // The heartbeat starts even when the table cannot be opened or has no room; each beat calls
    // stampApp_locked again and can record the process later.
    appsHeartbeats().ensure(domain, &AppsRegistryTable::beat_);
    auto table = openOrCreate_();
    if (!table)
        return false;
    bool recorded = false;
    {
        TableLock<AppLayout> lock(table->layout, true);
        if (!lock.held())
            return false;
        const std::uint64_t now = monotonicMs();
        // Every channel a process opens registers its domain again: liveness is the beat's test.
        cleanupStale_locked_(table->layout, now, false);
        recorded = stampApp_locked(table->layout, domain, now);
    }
    if (!recorded)
        tqWarningC("tq.core.remote.tqipcregistry")
            << "apps table full (64 domains, 16 processes each); not recorded under: " << domain;
    return recorded;
}

void AppsRegistryTable::beat_(const TqString& domain) {
    if (exiting().load())
        return;
    auto table = openOrCreate_();
    if (!table)
        return;
    // Non-blocking: a beat that finds the table locked skips this round instead of stalling the
    // runtime that drives it.
    TableLock<AppLayout> lock(table->layout, false);
    // Tested again under the lock: the exit hook may have removed this process meanwhile.
    if (!lock.held() || exiting().load())
        return;
    const std::uint64_t now = monotonicMs();
    cleanupStale_locked_(table->layout, now);
    stampApp_locked(table->layout, domain, now);
}

void AppsRegistryTable::onExit_() {
    std::set<TqString> domains;
    {
        std::lock_guard<std::mutex> lock(registeredDomainsMutex());
        domains = registeredDomains();
    }
    // Set before any table is touched, so a beat that has not yet taken the lock returns instead
    // of stamping this process back in.
    exiting().store(true);
    const std::uint32_t pid = ownPid();
    for (const TqString& domain : domains) {
        auto table = openOrCreate_();
        if (!table)
            continue;
        // Never an unbounded wait at exit; a beat of this process may hold the lock for a moment.
        std::unique_ptr<TableLock<AppLayout>> lock;
        const std::uint64_t giveUp = monotonicMs() + 50;
        do {
            // Each domain gets up to 50 ms of non-blocking attempts; a domain whose lock is still
            // taken keeps this process's entry until its stamp ages out.
            lock = std::make_unique<TableLock<AppLayout>>(table->layout, false);
        } while (!lock->held() && monotonicMs() < giveUp);
        if (!lock->held())
            continue;
        const std::uint64_t now = monotonicMs();
        AppLayout* layout = table->layout;
        cleanupStale_locked_(layout, now);
        const std::uint64_t key = byteHash(domain);
        // Only this process's slot is removed. The pid search uses the count as stored, after the
        // cleanup above has clamped it.
        for (std::uint32_t i = 0; i < layout->header.count; ++i) {
            AppEntry& entry = layout->entries[i];
            if (entry.key != key)
                continue;
            for (std::uint32_t p = 0; p < entry.pidCount; ++p) {
                if (entry.pids[p] == pid) {
                    entry.pids[p] = entry.pids[entry.pidCount - 1];
                    entry.pidStamps[p] = entry.pidStamps[entry.pidCount - 1];
                    --entry.pidCount;
                    break;
                }
            }
            // An entry left with no process is removed, and the last entry fills its place;
            // otherwise the entry's stamp is refreshed for the processes that remain.
            if (entry.pidCount == 0) {
                layout->entries[i] = layout->entries[layout->header.count - 1];
                --layout->header.count;
            } else {
                entry.stamp = now;
            }
            break;
        }
    }
    // Stopped last; beats firing in the meantime return early because exiting is already set.
    appsHeartbeats().stopAll();
}

// ---- Channel table

TqString RegistryTable::name(const TqString& domain) {
    // E.g. domain "my app" with no tag gives "/tq_ipc_registry_my_app".
    return tablePrefix() + "registry_" + sanitizeRegistrySuffix_(domain);
}

std::shared_ptr<RegistryMapping<ChannelRegistryLayout>> RegistryTable::openOrCreate_(const TqString& domain) {
    return openTable<ChannelRegistryLayout>(name(domain));
}

bool RegistryTable::registerSignal(const TqString& domain, const TqString& object, const TqString& channel,
                                   const TqString& shmName, std::uint64_t typeId, const TqString& typeName) {
    channelHeartbeats().ensure(domain, &RegistryTable::beat_);
    // Every channel registration also registers its domain in the apps table, refreshing this
    // process's stamp there.
    AppsRegistryTable::registerDomain(domain);
    auto table = openOrCreate_(domain);
    if (!table)
        return false;
    bool recorded = true;
    {
        TableLock<ChannelRegistryLayout> lock(table->layout, true);
        if (!lock.held())
            return false;
        ChannelRegistryLayout* layout = table->layout;
        // The key hashes the plain joined address, unlike make_shm_name, which escapes separators;
        // so an address containing "|" may share a key with a different address.
        const std::uint64_t key = byteHash(domain + "|" + object + "|" + channel);
        const std::uint64_t now = monotonicMs();
        const std::uint32_t pid = ownPid();
        ChannelEntry* entry = nullptr;
        for (std::uint32_t i = 0; i < layout->header.count && !entry; ++i) {
            if (layout->entries[i].key == key)
                entry = &layout->entries[i];
        }
        if (entry) {
            // The type identity is always overwritten with the caller's, whoever owns the entry.
            entry->typeId = typeId;
            const std::uint32_t owner = entry->ownerPid;
            const std::uint64_t stamp = entry->stamp;
            const bool ownerExpired = stamp != 0 && stamp <= now && now - stamp > kStaleAfterMs;
            // Ownership passes to this process only when the entry has no owner, is already ours,
            // its owner no longer exists, or its stamp is older than kStaleAfterMs. Otherwise
            // owner and stamp stay, while the names and type below are rewritten.
            if (owner == 0 || owner == pid || processGone(owner) || ownerExpired) {
                entry->ownerPid = pid;
                entry->stamp = now;
            }
        } else if (layout->header.count < ChannelRegistryLayout::kEntries) {
            entry = &layout->entries[layout->header.count++];
            std::memset(entry, 0, sizeof *entry);
            entry->key = key;
            entry->typeId = typeId;
            entry->stamp = now;
            entry->ownerPid = pid;
        } else {
            recorded = false;
        }
        // Names are refreshed on both the existing-entry and new-entry paths. Fields longer than
        // their width are truncated by copyTrunc.
        if (entry) {
            copyTrunc(entry->shmName, sizeof entry->shmName, shmName);
            copyTrunc(entry->domain, sizeof entry->domain, domain);
            copyTrunc(entry->object, sizeof entry->object, object);
            copyTrunc(entry->channel, sizeof entry->channel, channel);
            copyTrunc(entry->typeName, sizeof entry->typeName, typeName);
        }
    }
    if (!recorded) {
        tqWarningC("tq.core.remote.tqipcregistry") << "channel table full; channel not recorded: " << channel;
        return false;
    }
    // Registration of the change channel itself publishes no change notification.
    if (!(object == "__tq_ipc__" && channel == "__registryChanged__"))
        notifyRegistryChangedBestEffort_(domain);
    return true;
}

void RegistryTable::beat_(const TqString& domain) {
    auto table = openOrCreate_(domain);
    if (!table)
        return;
    bool refreshed = false;
    {
        TableLock<ChannelRegistryLayout> lock(table->layout, false);
        if (!lock.held())
            return;
        const std::uint64_t now = monotonicMs();
        const std::uint32_t pid = ownPid();
        purge(table->layout, [now](ChannelEntry& entry) {
            // Channel entries are purged by stamp and by probing the owner process on every beat.
            return entry.ownerPid == 0 || stampStale(entry.stamp, now) || processGone(entry.ownerPid);
        });
        // Every entry this process owns is re-stamped. A change is published only when at least
        // one such entry exists.
        for (std::uint32_t i = 0; i < table->layout->header.count; ++i) {
            if (table->layout->entries[i].ownerPid == pid) {
                table->layout->entries[i].stamp = now;
                refreshed = true;
            }
        }
    }
    if (refreshed)
        notifyRegistryChangedBestEffort_(domain);
}

// ---- Subscribers table

TqString SubscribersRegistryTable::name(const TqString& domain) {
    return tablePrefix() + "subs_" + sanitizeRegistrySuffix_(domain);
}

std::shared_ptr<RegistryMapping<SubscribersLayout>> SubscribersRegistryTable::openOrCreate_(const TqString& domain) {
    return openTable<SubscribersLayout>(name(domain));
}

std::uint64_t SubscribersRegistryTable::subscriptionHash_(const TqString& domain, const TqString& object,
                                                          const TqString& channel, std::uint32_t pid,
                                                          const TqString& subscriberObject) {
    // The subscriber object is part of the key, so one process may hold separate entries for
    // different subscriber objects on one channel. Repeated registrations with the same key share
    // one entry and its reference count.
    TqString text = domain + "|" + object + "|" + channel + "|sub|" + TqString::number(pid);
    if (!subscriberObject.isEmpty())
        text = text + "|subObject|" + subscriberObject;
    return byteHash(text);
}

bool SubscribersRegistryTable::namesFit(const TqString& domain, const TqString& object, const TqString& channel) {
    // Strict less-than leaves room for a terminating NUL in each field, which fieldEquals relies
    // on.
    return domain.size() < sizeof(SubscriberEntry::domain) && object.size() < sizeof(SubscriberEntry::object) &&
           channel.size() < sizeof(SubscriberEntry::channel);
}

bool SubscribersRegistryTable::registerSubscription(const TqString& domain, const TqString& object,
                                                    const TqString& channel, std::uint32_t pid,
                                                    const TqString& subscriberObject) {
    if (!namesFit(domain, object, channel)) {
        tqWarningC("tq.core.remote.tqipcregistry")
            << "subscription refused, name too long: " << domain << "|" << object << "|" << channel;
        return false;
    }
    subscriberHeartbeats().ensure(domain, &SubscribersRegistryTable::beat_);
    auto table = openOrCreate_(domain);
    if (!table)
        return false;
    bool recorded = true;
    {
        TableLock<SubscribersLayout> lock(table->layout, true);
        if (!lock.held())
            return false;
        SubscribersLayout* layout = table->layout;
        const std::uint64_t key = subscriptionHash_(domain, object, channel, pid, subscriberObject);
        const std::uint64_t now = monotonicMs();
        // The purge tests stamps only: no process probe on the registration path.
        purge(layout, [now](SubscriberEntry& e) { return subscriberStale(e, now); });
        SubscriberEntry* entry = nullptr;
        for (std::uint32_t i = 0; i < layout->header.count && !entry; ++i) {
            if (layout->entries[i].key == key)
                entry = &layout->entries[i];
        }
        if (entry) {
            entry->stamp = now;
            entry->pid = pid;
            // The count saturates instead of wrapping to 0, which the stale rule would treat as an
            // entry to drop.
            if (entry->refCount != 0xffffffffu)
                ++entry->refCount;
        } else if (layout->header.count < SubscribersLayout::kEntries) {
            entry = &layout->entries[layout->header.count++];
            std::memset(entry, 0, sizeof *entry);
            entry->key = key;
            entry->stamp = now;
            entry->pid = pid;
            entry->refCount = 1;
        } else {
            recorded = false;
        }
        if (entry) {
            copyTrunc(entry->domain, sizeof entry->domain, domain);
            copyTrunc(entry->object, sizeof entry->object, object);
            copyTrunc(entry->channel, sizeof entry->channel, channel);
            // When at least one byte is free after the channel's NUL, the subscriber object is
            // stored there. E.g. channel "ping" puts it at offset 5. fieldEquals still matches
            // "ping", because it stops at that NUL.
            if (channel.size() < sizeof entry->channel - 1) {
                const std::size_t offset = channel.size() + 1;
                copyTrunc(entry->channel + offset, sizeof entry->channel - offset, subscriberObject);
            }
        }
    }
    if (!recorded)
        tqWarningC("tq.core.remote.tqipcregistry") << "subscribers table full; subscription not recorded: " << channel;
    return recorded;
}

void SubscribersRegistryTable::unregisterSubscription(const TqString& domain, const TqString& object,
                                                      const TqString& channel, std::uint32_t pid,
                                                      const TqString& subscriberObject) {
    auto table = openOrCreate_(domain);
    if (!table)
        return;
    TableLock<SubscribersLayout> lock(table->layout, true);
    if (!lock.held())
        return;
    SubscribersLayout* layout = table->layout;
    const std::uint64_t now = monotonicMs();
    // A key not found, for instance because the entry was already purged as stale, is ignored.
    purge(layout, [now](SubscriberEntry& e) { return subscriberStale(e, now); });
    const std::uint64_t key = subscriptionHash_(domain, object, channel, pid, subscriberObject);
    for (std::uint32_t i = 0; i < layout->header.count; ++i) {
        SubscriberEntry& entry = layout->entries[i];
        if (entry.key != key)
            continue;
        // The last reference removes the entry, and the table's last entry fills its place;
        // otherwise the count drops by one.
        if (entry.refCount < 2) {
            entry = layout->entries[layout->header.count - 1];
            --layout->header.count;
        } else {
            --entry.refCount;
        }
        return;
    }
}

void SubscribersRegistryTable::listSubscriberPids(const TqString& domain, const TqString& object,
                                                  const TqString& channel, std::vector<std::uint32_t>& pids) {
    listSubscriberPids(openOrCreate_(domain), domain, object, channel, pids);
}

void SubscribersRegistryTable::listSubscriberPids(const std::shared_ptr<RegistryMapping<SubscribersLayout>>& table,
                                                  const TqString& domain, const TqString& object,
                                                  const TqString& channel, std::vector<std::uint32_t>& pids) {
    // The list is cleared first, so a missing table or a lock failure yields no pids.
    pids.clear();
    if (!table)
        return;
    TableLock<SubscribersLayout> lock(table->layout, true);
    if (!lock.held())
        return;
    SubscribersLayout* layout = table->layout;
    const std::uint64_t now = monotonicMs();
    // Liveness of the processes is the heartbeats' business: no kill() per entry on every publish.
    purge(layout, [now](SubscriberEntry& e) { return subscriberStale(e, now); });
    for (std::uint32_t i = 0; i < layout->header.count; ++i) {
        const SubscriberEntry& e = layout->entries[i];
        // Matching uses the stored names rather than the key, so every subscription on this
        // address is listed, one pid per entry; the same pid may appear more than once.
        if (e.pid != 0 && fieldEquals(e.channel, sizeof e.channel, channel) &&
            fieldEquals(e.object, sizeof e.object, object) && fieldEquals(e.domain, sizeof e.domain, domain))
            pids.push_back(e.pid);
    }
}

void SubscribersRegistryTable::beat_(const TqString& domain) {
    auto table = openOrCreate_(domain);
    if (!table)
        return;
    TableLock<SubscribersLayout> lock(table->layout, false);
    if (!lock.held())
        return;
    const std::uint64_t now = monotonicMs();
    const std::uint32_t pid = ownPid();
    // The only subscribers purge that probes processes, which the stale rule above leaves to this
    // once-a-second beat.
    purge(table->layout, [now](SubscriberEntry& e) { return subscriberStaleOrGone(e, now); });
    for (std::uint32_t i = 0; i < table->layout->header.count; ++i) {
        // Entries that lapsed before this beat were already dropped by the purge above and are not
        // restored by the re-stamp.
        if (table->layout->entries[i].pid == pid)
            table->layout->entries[i].stamp = now;
    }
}

// ---- Change notification

void notifyRegistryChangedBestEffort_(const TqString& domain) {
    if (domain.isEmpty())
        return;
    struct Notifier {
        explicit Notifier(const TqString& d)
            : registry{d, TqString("__tq_ipc__")}, signal(registry, "__registryChanged__") {}
        Registry registry;
        Signal<unsigned long> signal;
    };
    // One notifier per domain, created on first use and kept for the process's lifetime.
    static std::mutex mutex;
    static auto* byDomain = new std::map<TqString, std::shared_ptr<Notifier>>();
    try {
        std::shared_ptr<Notifier> notifier;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = byDomain->find(domain);
            if (it != byDomain->end())
                notifier = it->second;
        }
        // Creation happens outside the lock, so two threads may both build a notifier; the later
        // one replaces the earlier in the map.
        if (!notifier) {
            notifier = std::make_shared<Notifier>(domain);
            std::lock_guard<std::mutex> lock(mutex);
            (*byDomain)[domain] = notifier;
        }
        // The payload is the current monotonic time. Any exception from opening the channel or
        // publishing is swallowed, so callers never fail because of the notice.
        notifier->signal.publish(static_cast<unsigned long>(monotonicMs()));
    } catch (...) {
    }
}

} // namespace tq::ipc::detail
