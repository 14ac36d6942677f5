#include "agent/orvexvpnagent.h"

#include <utility>

// The offline mesh mode and its cache in their least form: the mode never starts, nothing is cached;
// the socket and timers the agent owns are closed and stopped.

TqString OrvexVpnAgent::activeMeshHotspot_() const {
    for (TqString const* candidate : {&wsHotspot_, &vpnEndpointsHotspotId_, &inspectedHotspotId_}) {
        const TqString hotspot = candidate->trimmed();
        if (!hotspot.isEmpty())
            return hotspot;
    }
    return TqString();
}

bool OrvexVpnAgent::isMeshOfflineConfigured_() const {
    return false;
}

bool OrvexVpnAgent::hasActiveOfflineMeshSession_() const {
    return false;
}

bool OrvexVpnAgent::canUseMeshOfflineTransport_() const {
    return false;
}

bool OrvexVpnAgent::shouldUseOfflineTransportForSession_(MeshSessionState_ const&) const {
    return false;
}

void OrvexVpnAgent::armMeshOfflineGraceTimer_() {}

void OrvexVpnAgent::cancelMeshOfflineGraceTimer_() {
    meshOfflineGraceTimer_->stop();
}

void OrvexVpnAgent::onMeshOfflineGraceTimer_() {}

bool OrvexVpnAgent::activateMeshOfflineMode_() {
    return false;
}

void OrvexVpnAgent::deactivateMeshOfflineMode_(bool) {}

void OrvexVpnAgent::refreshMeshOfflineAnnouncementState_() {}

bool OrvexVpnAgent::openMeshOfflineSocket_() {
    return false;
}

void OrvexVpnAgent::closeMeshOfflineSocket_() {
    meshOfflineAnnounceTimer_->stop();
    meshOfflineGroupJoined_ = false;
    if (meshOfflineSocket_->isOpen())
        meshOfflineSocket_->close();
}

void OrvexVpnAgent::onMeshOfflineAnnounceTimer_() {}

void OrvexVpnAgent::clearTransientMeshSessions_(bool keepOffline) {
    if (!keepOffline) {
        clearMeshSessions_();
        return;
    }
    // Only an established session of the offline mesh outlives the control channel it did not use.
    TqMap<TqString, MeshSessionState_> kept;
    for (auto const& [peerId, session] : meshSessions_)
        if (session.offline && session.established)
            kept.emplace(peerId, session);
    dropMeshRoutes_();
    meshSessions_ = std::move(kept);
    meshSessionPeers_.clear();
    for (auto const& [peerId, session] : meshSessions_)
        if (!session.sessionId.isEmpty())
            meshSessionPeers_[session.sessionId] = peerId;
    meshSideResponders_.clear();
}

void OrvexVpnAgent::rememberMeshOfflineEndpoint_(MeshSessionState_&, TqString const&, unsigned short) {}

void OrvexVpnAgent::loadMeshOfflineCache_() {}

void OrvexVpnAgent::persistMeshOfflinePeers_(TqString const&, TqJsonArray const&) {}

void OrvexVpnAgent::persistMeshOfflineLocalAssignment_(TqString const&, TqJsonObject const&) {}

bool OrvexVpnAgent::restoreMeshOfflineLocalAssignment_(TqString const& hotspot) {
    const auto found = meshOfflineLocalAssignments_.find(hotspot);
    if (found == meshOfflineLocalAssignments_.end())
        return false;
    assignedIp_ = found->second.ip;
    assignedSubnet_ = found->second.subnet;
    assignedGateway_ = found->second.gateway;
    assignedPrefix_ = found->second.prefix;
    assignedMtu_ = found->second.mtu;
    publishAssignedNetworkState_();
    return true;
}
