#include "agent/orvexvpnagent.h"

// The UDP relay in its least form: no relay is set up; forgetting one closes its socket.

bool OrvexVpnAgent::configureMeshUdpFromWelcome_(TqJsonObject const&) {
    return false;
}

void OrvexVpnAgent::sendMeshUdpBind_() {}

void OrvexVpnAgent::onMeshUdpReadyRead_() {}

void OrvexVpnAgent::closeMeshUdpSocket_() {
    meshUdpHost_ = TqString();
    meshUdpRelayPort_ = 0;
    meshUdpBindToken_ = TqString();
    meshUdpReady_ = false;
    if (meshUdpSocket_->isOpen())
        meshUdpSocket_->close();
}
