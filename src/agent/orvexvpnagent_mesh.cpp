#include "agent/orvexvpnagent.h"

// The mesh identity and the peer directory on the agent in their least form: no identity is
// loaded and the directory stays empty.

bool OrvexVpnAgent::ensureMeshIdentity_() {
    return false;
}

void OrvexVpnAgent::rebuildMeshPeerDirectory_() {}

void OrvexVpnAgent::clearMeshPeerDirectory_() {
    meshPeerDirectory_.peersByClientId.clear();
}
