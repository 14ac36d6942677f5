#include "agent/orvexvpnagent.h"

// The mesh session table and handshake in their least form: no session is started or accepted.

bool OrvexVpnAgent::establishMeshSession_(MeshSessionState_&, OrvexMeshNoiseHandshakeState const&, bool,
                                          TqString* error) {
    if (error)
        *error = TqString("mesh sessions unavailable");
    return false;
}

void OrvexVpnAgent::forgetMeshSession_(TqString const& peerId, TqString const& sessionId) {
    const auto found = meshSessions_.find(peerId);
    if (found != meshSessions_.end()) {
        meshSessionPeers_.erase(found->second.sessionId);
        meshSessions_.erase(found);
    }
    meshSessionPeers_.erase(sessionId);
}

void OrvexVpnAgent::clearMeshSessions_() {
    meshSessions_.clear();
    meshSessionPeers_.clear();
}

int OrvexVpnAgent::effectiveMeshRekeyPacketLimit_() const {
    return 0;
}

bool OrvexVpnAgent::handleMeshControlMessage_(TqJsonObject const&) {
    return false;
}

void OrvexVpnAgent::startMeshSession_(OrvexMeshPeerRecord const&, bool) {}

bool OrvexVpnAgent::sendMeshControlMessage_(orvex::meshv2::SessionControlMessage const&) {
    return false;
}

void OrvexVpnAgent::sendMeshClose_(TqString const&, TqString const&, TqString const&) {}

void OrvexVpnAgent::sendMeshReady_(TqString const&, TqString const&) {}
