#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/offlineprotocol.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

// The agent's glue around its mesh identity and the peer directory of its hotspot.

bool OrvexVpnAgent::ensureMeshIdentity_() {
    TqString error;
    if (meshIdentity_.ensureLoaded(&error)) {
        meshIdentityError_ = TqString();
        return meshIdentity_.snapshot().isValid();
    }
    // Each distinct error once: a failing store would otherwise log on every packet and message.
    if (!error.isEmpty() && error != meshIdentityError_)
        log_("Mesh V2 identity error: " + error);
    meshIdentityError_ = error;
    return false;
}

namespace {

using PeerBinding = OrvexVpnAgent::PeerBinding_;

PeerBinding bindingOf(OrvexMeshPeerDirectory const& directory, TqString const& peerId) {
    PeerBinding binding;
    binding.peerId = peerId;
    if (OrvexMeshPeerRecord const* record = directory.findByClientId(peerId)) {
        binding.staticKey = record->identity.staticEncryptionPublicKey;
        binding.keyVersion = record->identity.keyVersion;
        binding.reservedIp = record->reservedIp;
        binding.known = true;
    }
    return binding;
}

// When the bundle of a cached peer object expires; 0 (long past) for an element without one.
std::int64_t cachedPeerExpiry(TqJsonValue const& element) {
    TqJsonObject const* peer = element.objectIfObject();
    TqJsonObject const* bundle = peer ? (*peer)["offlineBundle"].objectIfObject() : nullptr;
    return bundle ? orvex::meshv2::OfflinePeerBundle::expiresAtOf(*bundle) : 0;
}

} // namespace

void OrvexVpnAgent::rebuildMeshPeerDirectory_() {
    replaceMeshPeerDirectory_(nullptr);
}

bool OrvexVpnAgent::meshPeerDirectoryReadsListOf_(TqString const& hotspot) const {
    const TqString active = activeMeshHotspot_();
    if (active.isEmpty() || active != hotspot || !vpnEndpointDevicesByHotspot_.contains(hotspot))
        return false;
    return !(canUseMeshOfflineTransport_() && meshOfflineCachedPeers_.contains(hotspot));
}

void OrvexVpnAgent::replaceMeshPeerDirectory_(OrvexMeshPeerDirectory* prepared) {
    ++meshDirectoryGeneration_;
    meshDirectoryCacheHotspot_ = TqString();
    const TqString hotspot = prepared ? TqString() : activeMeshHotspot_();
    TqJsonArray const* list = &vpnEndpointDevices_;
    bool chosen = false;
    TqJsonArray current;
    if (canUseMeshOfflineTransport_() && !hotspot.isEmpty()) {
        const auto cached = meshOfflineCachedPeers_.find(hotspot);
        if (cached != meshOfflineCachedPeers_.end()) {
            // A cached peer whose bundle has expired no longer belongs to the offline group. The list
            // is copied only when that leaves one out; the earliest expiry of the rest is kept, so a
            // peer refiled later knows whether the list still reads as it did.
            const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
            std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
            std::size_t kept = 0;
            for (TqJsonValue const& element : cached->second)
                if (const std::int64_t expiry = cachedPeerExpiry(element); expiry > now) {
                    earliest = std::min(earliest, expiry);
                    ++kept;
                }
            list = &cached->second;
            if (kept != cached->second.size()) {
                for (TqJsonValue const& element : cached->second)
                    if (cachedPeerExpiry(element) > now)
                        current.append(element);
                list = &current;
            }
            chosen = true;
            meshDirectoryCacheHotspot_ = hotspot;
            meshDirectoryExpiresAt_ = earliest;
        }
    }
    if (!chosen && !hotspot.isEmpty()) {
        const auto devices = vpnEndpointDevicesByHotspot_.find(hotspot);
        if (devices != vpnEndpointDevicesByHotspot_.end())
            list = &devices->second;
    }

    // What every peer with a session or a handshake was known as before the rebuild.
    std::vector<PeerBinding> before;
    for (auto const& [peerId, session] : meshSessions_)
        before.push_back(bindingOf(meshPeerDirectory_, peerId));
    for (auto const& [peerId, session] : meshSideResponders_)
        if (!meshSessions_.contains(peerId))
            before.push_back(bindingOf(meshPeerDirectory_, peerId));

    dropMeshRoutes_();
    if (prepared)
        std::swap(meshPeerDirectory_, *prepared);
    else
        meshPeerDirectory_.rebuild(*list, clientId_);

    // A peer still listed as it was keeps its session and queue, so a repeated peer list costs
    // nothing; one that left, changed keys or address, or is no longer ready for end-to-end sessions
    // loses it (an established offline session stays as long as the offline mesh carries it).
    for (PeerBinding const& old : before)
        keepOrDropMeshSession_(old);
}

void OrvexVpnAgent::keepOrDropMeshSession_(PeerBinding_ const& old) {
    OrvexMeshPeerRecord const* now = meshPeerDirectory_.findByClientId(old.peerId);
    const bool unchanged = old.known && now && now->isE2eeReady(requireVerifiedPeers_) &&
                           now->identity.staticEncryptionPublicKey == old.staticKey &&
                           now->identity.keyVersion == old.keyVersion && now->reservedIp == old.reservedIp;
    if (unchanged)
        return;
    meshSideResponders_.erase(old.peerId);
    const auto found = meshSessions_.find(old.peerId);
    if (found != meshSessions_.end() && !(found->second.offline && found->second.established))
        forgetMeshSession_(old.peerId, TqString());
}

void OrvexVpnAgent::refileMeshPeer_(TqString const& hotspot, TqJsonObject const& peer, std::int64_t expiresAt,
                                    bool sole) {
    // The directory follows for this peer alone when it was built from this very list, no other
    // listed peer has expired since and no other element shares the peer's id: then that gives
    // what a rebuild from the list would. Anything else rebuilds.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!sole || meshDirectoryCacheHotspot_.isEmpty() || meshDirectoryCacheHotspot_ != hotspot ||
        activeMeshHotspot_() != hotspot || !canUseMeshOfflineTransport_() || now >= meshDirectoryExpiresAt_ ||
        expiresAt <= now) {
        rebuildMeshPeerDirectory_();
        return;
    }
    const TqString peerId = OrvexMeshPeerDirectory::keyOf(peer);
    const PeerBinding_ old = bindingOf(meshPeerDirectory_, peerId);
    dropMeshRoutes_();
    if (!meshPeerDirectory_.replacePeer(peer, clientId_)) {
        rebuildMeshPeerDirectory_();
        return;
    }
    ++meshDirectoryGeneration_;
    meshDirectoryExpiresAt_ = std::min(meshDirectoryExpiresAt_, expiresAt);
    if (meshSessions_.contains(peerId) || meshSideResponders_.contains(peerId))
        keepOrDropMeshSession_(old);
}

void OrvexVpnAgent::clearMeshPeerDirectory_() {
    ++meshDirectoryGeneration_;
    meshDirectoryCacheHotspot_ = TqString();
    dropMeshRoutes_();
    meshPeerDirectory_.clear();
}

TqJsonObject OrvexVpnAgent::authMeshV2_() {
    // Without a valid identity the object carries the capabilities and the protocol version alone.
    TqJsonObject identity;
    if (ensureMeshIdentity_() && meshIdentity_.snapshot().isValid())
        identity = meshIdentity_.publicIdentityJson();
    return OrvexControlMessages::authMeshV2(
        orvex::meshv2::transportCapabilitiesJson(meshDataTransport_, meshSupportedTransports_), identity);
}
