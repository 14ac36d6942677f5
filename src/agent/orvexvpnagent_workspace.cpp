#include "agent/orvexvpnagent.h"

#include "core/types/tqjsondocument.h"

// The workspace, VPN catalogue and endpoint lists in their least form: nothing is requested, and
// the two list states are published as they stand.

bool OrvexVpnAgent::refreshVpnCatalog() {
    return false;
}

bool OrvexVpnAgent::refreshVpnEndpoints(TqString) {
    return false;
}

void OrvexVpnAgent::publishVpnCatalogState_() {
    TqJsonObject state;
    state["status"] = TqJsonValue(vpnCatalogStatus_);
    state["error"] = TqJsonValue(vpnCatalogError_);
    state["hotspots"] = TqJsonValue(vpnCatalogHotspots_);
    vpnCatalogStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}

void OrvexVpnAgent::publishVpnEndpointsState_() {
    TqJsonObject state;
    state["status"] = TqJsonValue(vpnEndpointsStatus_);
    state["error"] = TqJsonValue(vpnEndpointsError_);
    state["hotspotId"] = TqJsonValue(vpnEndpointsHotspotId_);
    state["devices"] = TqJsonValue(vpnEndpointDevices_);
    vpnEndpointsStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}

void OrvexVpnAgent::resetUserDataStates_() {}

void OrvexVpnAgent::resolvePreferredWorkspaceForCatalog_(std::uint64_t) {}

TqJsonObject OrvexVpnAgent::findVpnCatalogHotspotById_(TqString const&) const {
    return TqJsonObject();
}
