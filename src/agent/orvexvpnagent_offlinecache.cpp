#include "agent/orvexvpnagent.h"

#include "core/threads/tqrunnable.h"
#include "core/threads/tqtimer.h"
#include "core/types/tqjsondocument.h"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

// When and where the offline cache file is written. A change of a hotspot's cache entry is handed to
// the writer and gathers there with the changes that follow for a short while; then one task on
// meshPeerListPool_ checks what needs it and replaces the file (written beside, synced, renamed), so
// the agent's thread never waits on the disk, however fast the server sends lists. The writer keeps
// what the file holds, per hotspot, so a write costs only the hotspots that changed.
//
// Hotspots are bounded: the server may name any number of them, and each named one would otherwise
// stay in the agent's lists (and, when it had an entry, in the file) for good.

namespace {

constexpr char kCacheOrganisation[] = "ORVEX";
constexpr char kCacheApplication[] = "OrvexVpnAgent";

} // namespace

struct OrvexVpnAgent::MeshOfflineCacheWriter_ {
    // The state of one hotspot's entries, as the agent holds them when it hands them over.
    struct Entry {
        std::optional<TqJsonArray> peers;  // a list to check again (the own assignment may have changed)
        std::optional<TqString> peersText; // a list checked already, as its compact text
        std::optional<OrvexMeshOfflineLocalAssignment> assignment;
    };

    std::mutex mutex;
    TqMap<TqString, Entry> pending; // under mutex
    bool queued = false;            // under mutex: a task is queued that will take `pending`

    // Held from taking `pending` until the file is written, so writes land in the order their changes
    // were taken, whichever thread makes them.
    std::mutex fileMutex;
    // What the file holds (under fileMutex).
    TqMap<TqString, OrvexMeshOfflineLocalAssignment> assignments;
    TqMap<TqString, TqString> peerTexts;
    bool dirty = false; // the file differs from the two maps

    static bool sameAssignment(OrvexMeshOfflineLocalAssignment const& a, OrvexMeshOfflineLocalAssignment const& b) {
        return a.ip == b.ip && a.subnet == b.subnet && a.gateway == b.gateway && a.prefix == b.prefix &&
               a.mtu == b.mtu && compactText(a.offlineBundle) == compactText(b.offlineBundle);
    }
    static TqString compactText(TqJsonObject const& object) {
        TqString text;
        TqJsonDocument().generateJson(TqJsonValue(object), text, false, 0, TqString());
        return text;
    }

    // Takes what waits and, when it changes the file, writes the file. `hook` runs first (tests).
    void write(std::function<void()> const& hook) {
        const std::lock_guard<std::mutex> fileLock(fileMutex);
        TqMap<TqString, Entry> taken;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            taken.swap(pending);
            queued = false;
        }
        if (hook)
            hook();
        // Assignments first: a list handed over unchecked is checked against the hotspot's new one.
        for (auto& [hotspot, entry] : taken) {
            const auto held = assignments.find(hotspot);
            if (!entry.assignment) {
                if (held != assignments.end()) {
                    assignments.erase(held);
                    dirty = true;
                }
            } else if (held == assignments.end() || !sameAssignment(held->second, *entry.assignment)) {
                assignments.insert(hotspot, std::move(*entry.assignment));
                dirty = true;
            }
        }
        // A list is written only when its text differs from the one the file holds: an entry handed
        // over again unchanged costs no write.
        for (auto& [hotspot, entry] : taken) {
            const auto held = peerTexts.find(hotspot);
            if (!entry.peersText && !entry.peers) {
                if (held != peerTexts.end()) {
                    peerTexts.erase(held);
                    dirty = true;
                }
                continue;
            }
            TqString text;
            if (entry.peersText) {
                text = std::move(*entry.peersText);
            } else {
                const auto own = assignments.find(hotspot);
                text = OrvexMeshOfflineCacheStore::listText(OrvexMeshOfflineCacheStore::filterVerifiedPeers(
                    *entry.peers, hotspot, own != assignments.end() ? own->second : OrvexMeshOfflineLocalAssignment()));
            }
            if (held == peerTexts.end() || held->second != text) {
                peerTexts.insert(hotspot, std::move(text));
                dirty = true;
            }
        }
        if (!dirty)
            return;
        const OrvexMeshOfflineCacheStore store{TqString(kCacheOrganisation), TqString(kCacheApplication)};
        // A write that fails is tried again with the next change.
        dirty = !store.writeFileText(OrvexMeshOfflineCacheStore::fileTextOfLists(assignments, peerTexts));
    }
};

void OrvexVpnAgent::loadMeshOfflineCache_() {
    const OrvexMeshOfflineCacheStore store{TqString(kCacheOrganisation), TqString(kCacheApplication)};
    OrvexMeshOfflineCacheStore::Snapshot snapshot = store.load();
    meshOfflineCachedPeers_ = std::move(snapshot.peersByHotspot);
    meshOfflineLocalAssignments_ = std::move(snapshot.localAssignmentsByHotspot);
    ++meshOfflineAssignmentGeneration_;
    meshOfflinePeerInput_.clear();
    meshOfflineCachedText_.clear();
    // A list without peers of a hotspot without an own assignment is worth nothing offline (files of
    // earlier versions hold one for every hotspot ever listed); the next write leaves them out.
    bool dropped = false;
    for (auto it = meshOfflineCachedPeers_.begin(); it != meshOfflineCachedPeers_.end();) {
        if (it->second.empty() && !meshOfflineLocalAssignments_.contains(it->first)) {
            it = meshOfflineCachedPeers_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (!meshOfflineCacheWriter_)
        meshOfflineCacheWriter_ = std::make_shared<MeshOfflineCacheWriter_>();
    {
        MeshOfflineCacheWriter_& writer = *meshOfflineCacheWriter_;
        const std::lock_guard<std::mutex> fileLock(writer.fileMutex);
        writer.assignments = meshOfflineLocalAssignments_;
        writer.peerTexts.clear();
        for (auto const& [hotspot, peers] : meshOfflineCachedPeers_)
            writer.peerTexts.insert(hotspot, OrvexMeshOfflineCacheStore::listText(peers));
        writer.dirty = dropped;
        const std::lock_guard<std::mutex> lock(writer.mutex);
        writer.pending.clear();
    }
    for (auto const& [hotspot, peers] : meshOfflineCachedPeers_) {
        const auto live = vpnEndpointDevicesByHotspot_.find(hotspot);
        if (live == vpnEndpointDevicesByHotspot_.end() || live->second.empty())
            vpnEndpointDevicesByHotspot_[hotspot] = peers;
    }
    meshHotspotListedAt_.clear();
    for (auto const& [hotspot, peers] : meshOfflineCachedPeers_)
        meshHotspotListedAt_[hotspot] = ++meshHotspotListSerial_;
    for (auto const& [hotspot, assignment] : meshOfflineLocalAssignments_)
        meshHotspotListedAt_[hotspot] = ++meshHotspotListSerial_;
    // The bound applies with the next list, once the configuration names the hotspot in use.
    if (dropped)
        armMeshOfflineCacheWrite_();
}

void OrvexVpnAgent::fileMeshOfflineCacheEntry_(TqString const& hotspot, bool changed) {
    meshHotspotListedAt_[hotspot] = ++meshHotspotListSerial_;
    const auto cached = meshOfflineCachedPeers_.find(hotspot);
    const bool assigned = meshOfflineLocalAssignments_.contains(hotspot);
    // Without an own assignment no peer verifies, so such an entry is always empty: neither the
    // file nor the memory keeps it (nor the list it was made from).
    if (cached != meshOfflineCachedPeers_.end() && cached->second.empty() && !assigned) {
        meshOfflineCachedPeers_.erase(cached);
        meshOfflineCachedText_.remove(hotspot);
        meshOfflinePeerInput_.remove(hotspot);
    } else if (changed) {
        saveMeshOfflineCache_(hotspot);
    }
    forgetSurplusMeshHotspots_();
}

void OrvexVpnAgent::forgetSurplusMeshHotspots_() {
    if (meshHotspotListedAt_.size() <= kMaxMeshHotspots_)
        return;
    // The hotspots in use stay whatever their age; a hotspot without a cache entry goes before one
    // with, so lists for hotspots that mean nothing to this device cannot push its cache out.
    const TqString inUse[] = {wsHotspot_.trimmed(), vpnEndpointsHotspotId_.trimmed(), inspectedHotspotId_.trimmed()};
    auto evictable = [&](TqString const& hotspot) {
        for (TqString const& used : inUse)
            if (used == hotspot)
                return false;
        return true;
    };
    auto cached = [&](TqString const& hotspot) {
        return meshOfflineCachedPeers_.contains(hotspot) || meshOfflineLocalAssignments_.contains(hotspot);
    };
    while (meshHotspotListedAt_.size() > kMaxMeshHotspots_) {
        auto oldest = meshHotspotListedAt_.end();
        bool oldestCached = true;
        for (auto it = meshHotspotListedAt_.begin(); it != meshHotspotListedAt_.end(); ++it) {
            if (!evictable(it->first))
                continue;
            const bool isCached = cached(it->first);
            if (oldest == meshHotspotListedAt_.end() || (oldestCached && !isCached) ||
                (oldestCached == isCached && it->second < oldest->second)) {
                oldest = it;
                oldestCached = isCached;
            }
        }
        if (oldest == meshHotspotListedAt_.end())
            return;
        const TqString hotspot = oldest->first;
        meshHotspotListedAt_.erase(oldest);
        vpnEndpointDevicesByHotspot_.remove(hotspot);
        meshPeerListAppliedTicket_.remove(hotspot);
        meshOfflinePeerInput_.remove(hotspot);
        meshOfflineCachedText_.remove(hotspot);
        const bool hadPeers = meshOfflineCachedPeers_.remove(hotspot) > 0;
        const bool hadAssignment = meshOfflineLocalAssignments_.remove(hotspot) > 0;
        if (hadAssignment)
            ++meshOfflineAssignmentGeneration_;
        if (hadPeers || hadAssignment)
            saveMeshOfflineCache_(hotspot);
        logLimited_(meshHotspotDropLogLimit_,
                    "Mesh hotspot " + OrvexAgentLog::excerpt(hotspot) + " forgotten: more than " +
                        TqString::number(static_cast<unsigned long long>(kMaxMeshHotspots_)) + " hotspots listed");
    }
}

void OrvexVpnAgent::saveMeshOfflineCache_(TqString const& hotspot) {
    if (!meshOfflineCacheWriter_)
        return;
    MeshOfflineCacheWriter_::Entry entry;
    if (const auto peers = meshOfflineCachedPeers_.find(hotspot); peers != meshOfflineCachedPeers_.end()) {
        const auto text = meshOfflineCachedText_.find(hotspot);
        if (text != meshOfflineCachedText_.end())
            entry.peersText = text->second;
        else
            entry.peers = peers->second;
    }
    if (const auto own = meshOfflineLocalAssignments_.find(hotspot); own != meshOfflineLocalAssignments_.end())
        entry.assignment = own->second;
    {
        const std::lock_guard<std::mutex> lock(meshOfflineCacheWriter_->mutex);
        meshOfflineCacheWriter_->pending.insert_or_assign(hotspot, std::move(entry));
    }
    armMeshOfflineCacheWrite_();
}

void OrvexVpnAgent::armMeshOfflineCacheWrite_() {
    if (meshOfflineCacheWriteArmed_)
        return;
    meshOfflineCacheWriteArmed_ = true;
    TqTimer::singleShot(meshOfflineCacheWriteDelayMs_, [this, alive = agentAlive_] {
        if (!alive->load(std::memory_order_acquire))
            return;
        meshOfflineCacheWriteArmed_ = false;
        startMeshOfflineCacheWrite_();
    });
}

void OrvexVpnAgent::startMeshOfflineCacheWrite_() {
    if (!meshOfflineCacheWriter_)
        return;
    std::shared_ptr<MeshOfflineCacheWriter_> writer = meshOfflineCacheWriter_;
    {
        const std::lock_guard<std::mutex> lock(writer->mutex);
        // A queued task takes whatever is pending when it runs; the file needs a write also when
        // nothing is pending but the load left out stale entries.
        if (writer->queued)
            return;
        writer->queued = true;
    }
    // The task holds the writer only, never the agent: it may run after the agent is gone.
    auto* runnable = new TqCallableRunnable<std::function<void()>>(
        std::function<void()>([writer, hook = meshOfflineCacheWriteHook_] { writer->write(hook); }));
    if (meshPeerListPool_ && meshPeerListPool_->tryStart(runnable, 0))
        return;
    delete runnable;
    {
        const std::lock_guard<std::mutex> lock(writer->mutex);
        writer->queued = false;
    }
    // The pool is full of large lists: the write comes a little later.
    if (!shuttingDown_.load(std::memory_order_acquire))
        armMeshOfflineCacheWrite_();
}

void OrvexVpnAgent::finishMeshOfflineCacheWrites_() {
    // Also when a task is queued: after a process stop the pool may never run it.
    if (meshOfflineCacheWriter_)
        meshOfflineCacheWriter_->write(std::function<void()>());
}

bool OrvexVpnAgent::meshOfflineCacheWritePending_() const {
    if (!meshOfflineCacheWriter_)
        return false;
    if (meshOfflineCacheWriteArmed_)
        return true;
    const std::lock_guard<std::mutex> lock(meshOfflineCacheWriter_->mutex);
    return meshOfflineCacheWriter_->queued || !meshOfflineCacheWriter_->pending.empty();
}
