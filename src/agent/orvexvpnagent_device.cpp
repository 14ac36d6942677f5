#include "agent/orvexvpnagent.h"

#include "core/fs/tqvolt.h"

// Device registration, the device token and the remote hotspot assignment in their least form:
// nothing is registered, refreshed or assigned.

bool OrvexVpnAgent::ensureLocalDeviceRegistered_(std::function<void(bool)> done) {
    ensureClientIdentity_();
    if (done)
        done(false);
    return false;
}

bool OrvexVpnAgent::refreshLocalDeviceAssignment_(bool) {
    ensureClientIdentity_();
    return false;
}

bool OrvexVpnAgent::recoverAssignedDeviceToken_(TqString const&) {
    return false;
}

bool OrvexVpnAgent::persistDeviceTokenSecret_(TqString const&) {
    return false;
}

void OrvexVpnAgent::clearDeviceTokenSecret_() {}

void OrvexVpnAgent::restoreDeviceTokenSecret_() {}

TqVolt OrvexVpnAgent::makeDeviceTokenVolt_() {
    return TqVolt("ORVEX", "OrvexVpnAgent", "vpnDeviceToken");
}

void OrvexVpnAgent::reconcileLocalDeviceAssignment_(TqJsonObject const&) {}

bool OrvexVpnAgent::applyRemoteHotspotAssignment_(TqString, TqString, TqString, TqString, TqString, bool) {
    return false;
}

TqString OrvexVpnAgent::normalizeWsUrl_(TqString const& url) {
    return url;
}

TqString OrvexVpnAgent::jsonString_(TqJsonObject const&, char const*) {
    return TqString();
}
