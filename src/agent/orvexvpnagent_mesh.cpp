#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"

// The mesh identity and the peer directory on the agent in their least form: no identity is
// loaded and the directory stays empty.

bool OrvexVpnAgent::ensureMeshIdentity_() {
    return false;
}

void OrvexVpnAgent::rebuildMeshPeerDirectory_() {}

void OrvexVpnAgent::clearMeshPeerDirectory_() {
    meshPeerDirectory_.peersByClientId.clear();
}

TqJsonObject OrvexVpnAgent::authMeshV2_() {
    // The device's public identity ("e2ee..." members) joins it once the identity is kept: without a
    // valid identity the object carries the capabilities and the protocol version alone.
    return OrvexControlMessages::authMeshV2(
        orvex::meshv2::transportCapabilitiesJson(meshDataTransport_, meshSupportedTransports_), TqJsonObject());
}
