#include "agent/orvexvpnagent.h"

// The mesh sessions and the offline mesh in their least form: the sockets and timers the agent owns
// are closed and stopped, nothing is sent or received.

void OrvexVpnAgent::onMeshUdpReadyRead_() {}

void OrvexVpnAgent::onMeshOfflineReadyRead_() {}

void OrvexVpnAgent::onMeshOfflineAnnounceTimer_() {}

void OrvexVpnAgent::onMeshOfflineGraceTimer_() {}

void OrvexVpnAgent::refreshMeshOfflineAnnouncementState_() {}

void OrvexVpnAgent::loadMeshOfflineCache_() {}

void OrvexVpnAgent::rebuildMeshPeerDirectory_() {}

void OrvexVpnAgent::closeMeshUdpSocket_() {
    meshUdpHost_ = TqString();
    meshUdpRelayPort_ = 0;
    meshUdpBindToken_ = TqString();
    meshUdpReady_ = false;
    if (meshUdpSocket_->isOpen())
        meshUdpSocket_->close();
}

void OrvexVpnAgent::closeMeshOfflineSocket_() {
    meshOfflineAnnounceTimer_->stop();
    meshOfflineGroupJoined_ = false;
    if (meshOfflineSocket_->isOpen())
        meshOfflineSocket_->close();
}

void OrvexVpnAgent::restoreMeshOfflineLocalAssignment_(TqString const& hotspotId) {
    const auto found = meshOfflineLocalAssignments_.find(hotspotId);
    if (found == meshOfflineLocalAssignments_.end())
        return;
    assignedIp_ = found->second.ip;
    assignedSubnet_ = found->second.subnet;
    assignedGateway_ = found->second.gateway;
    assignedPrefix_ = found->second.prefix;
    assignedMtu_ = found->second.mtu;
    publishAssignedNetworkState_();
}
