#include "agent/orvexvpnagent.h"

#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"

// The account client's side of the agent in its least form: the published account, catalogue and
// endpoint states, and the operations' answers, without any request to the account service.

void OrvexVpnAgent::restoreDeviceTokenSecret_() {}

void OrvexVpnAgent::restoreUserSession_() {
    publishAuthState_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();
}

void OrvexVpnAgent::onUserDataPollTimer_() {}

void OrvexVpnAgent::refreshLocalDeviceAssignment_(bool) {
    ensureClientIdentity_();
}

void OrvexVpnAgent::ensureLocalDeviceRegistered_(std::function<void(bool)> done) {
    ensureClientIdentity_();
    if (done)
        done(false);
}

bool OrvexVpnAgent::setEndpointVpnStateInternal_(TqString, TqString, bool, bool) {
    ensureClientIdentity_();
    return false;
}

bool OrvexVpnAgent::loginUser(TqString, TqString, TqString) {
    return true;
}

bool OrvexVpnAgent::logoutUser() {
    return true;
}

bool OrvexVpnAgent::refreshVpnCatalog() {
    return false;
}

bool OrvexVpnAgent::refreshVpnEndpoints(TqString) {
    return false;
}

bool OrvexVpnAgent::setInspectedHotspot(TqString) {
    return false;
}

bool OrvexVpnAgent::setEndpointVpnState(TqString hotspotId, TqString clientId, bool enabled) {
    return setEndpointVpnStateInternal_(hotspotId, clientId, enabled, false);
}

bool OrvexVpnAgent::connectHotspot(TqString) {
    return false;
}

bool OrvexVpnAgent::disconnectHotspot() {
    assignedIp_ = TqString();
    assignedSubnet_ = TqString();
    assignedGateway_ = TqString();
    publishAssignedNetworkState_();
    return true;
}

void OrvexVpnAgent::publishAuthState_() {
    TqJsonObject state;
    state["baseUrl"] = TqJsonValue(userApiBaseUrl_);
    state["status"] = TqJsonValue(userAuthStatus_);
    state["error"] = TqJsonValue(userAuthError_);
    state["email"] = TqJsonValue(userEmail_);
    state["displayName"] = TqJsonValue(userDisplayName_);
    state["workspaceId"] = TqJsonValue(userWorkspaceId_);
    state["role"] = TqJsonValue(userRole_);
    state["expiresAtMs"] = TqJsonValue(static_cast<long long>(userSessionExpiresAtMs_));
    authStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}

void OrvexVpnAgent::publishVpnCatalogState_() {
    TqJsonObject state;
    state["status"] = TqJsonValue(vpnCatalogStatus_);
    state["error"] = TqJsonValue(vpnCatalogError_);
    TqJsonArray hotspots;
    for (TqJsonValue const& hotspot : vpnCatalogHotspots_)
        hotspots.append(hotspot);
    state["hotspots"] = TqJsonValue(hotspots);
    vpnCatalogStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}

void OrvexVpnAgent::publishVpnEndpointsState_() {
    TqJsonObject state;
    state["status"] = TqJsonValue(vpnEndpointsStatus_);
    state["error"] = TqJsonValue(vpnEndpointsError_);
    state["hotspotId"] = TqJsonValue(vpnEndpointsHotspotId_);
    TqJsonArray devices;
    for (TqJsonValue const& device : vpnEndpointDevices_)
        devices.append(device);
    state["devices"] = TqJsonValue(devices);
    vpnEndpointsStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}
