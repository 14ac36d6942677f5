#include "agent/orvexvpnagent.h"

// The offline mesh's LAN messages in their least form: nothing is received or sent.

void OrvexVpnAgent::onMeshOfflineReadyRead_() {}

bool OrvexVpnAgent::handleMeshOfflineAnnounce_(orvex::meshv2::OfflineAnnounceMessage const&, TqString const&,
                                               unsigned short) {
    return false;
}

bool OrvexVpnAgent::handleMeshOfflineNegotiate_(orvex::meshv2::OfflineNegotiateMessage const&, TqString const&,
                                                unsigned short) {
    return false;
}

bool OrvexVpnAgent::handleMeshOfflineGossip_(orvex::meshv2::OfflineGossipMessage const&, TqString const&,
                                             unsigned short) {
    return false;
}

bool OrvexVpnAgent::handleMeshOfflineRelay_(orvex::meshv2::OfflineRelayMessage const&, TqString const&,
                                            unsigned short) {
    return false;
}

void OrvexVpnAgent::sendMeshOfflineAnnounce_() {}

bool OrvexVpnAgent::sendMeshOfflineGossip_(TqString const&, unsigned short, bool) {
    return false;
}

bool OrvexVpnAgent::sendMeshOfflineControlMessage_(orvex::meshv2::SessionControlMessage const&, bool) {
    return false;
}

bool OrvexVpnAgent::sendMeshOfflineRelayControl_(orvex::meshv2::SessionControlMessage const&) {
    return false;
}

bool OrvexVpnAgent::sendMeshOfflineRelayData_(TqString const&, TqByteArray const&) {
    return false;
}

bool OrvexVpnAgent::localMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle&) const {
    return false;
}

bool OrvexVpnAgent::verifyMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle const&, TqString* reason) const {
    if (reason)
        *reason = TqString("offline mesh unavailable");
    return false;
}

bool OrvexVpnAgent::acceptMeshOfflineBundle_(orvex::meshv2::OfflinePeerBundle const&, TqString const&, TqString const&,
                                             unsigned short) {
    return false;
}
