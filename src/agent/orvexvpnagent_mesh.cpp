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

TqJsonObject OrvexVpnAgent::authMeshV2_() {
    // Least form: the protocol version alone; the transport capabilities of "mesh_v2/data_transport"
    // and "mesh_v2/supported_transports" and the device's public identity join it with the mesh
    // library.
    TqJsonObject mesh;
    mesh["protocolVersion"] = TqJsonValue(2);
    return mesh;
}
