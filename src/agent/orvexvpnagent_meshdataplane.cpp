#include "agent/orvexvpnagent.h"

// The mesh data plane in its least form: no packet is taken and no frame is accepted.

bool OrvexVpnAgent::trySendMeshPacket_(TqByteArray const&) {
    return false;
}

bool OrvexVpnAgent::sendEncryptedMeshPacket_(MeshSessionState_&, TqByteArray const&) {
    return false;
}

void OrvexVpnAgent::flushMeshPendingPackets_(MeshSessionState_&) {}

bool OrvexVpnAgent::handleMeshBinaryFrame_(TqByteArray const&) {
    return false;
}
