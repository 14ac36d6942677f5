#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"

// The mesh identity and the peer directory on the agent in their least form: no identity is
// loaded and the directory stays empty.

bool OrvexVpnAgent::ensureMeshIdentity_() {
    return false;
}

void OrvexVpnAgent::rebuildMeshPeerDirectory_() {}

void OrvexVpnAgent::clearMeshPeerDirectory_() {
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
