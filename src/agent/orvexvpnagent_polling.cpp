#include "agent/orvexvpnagent.h"

// While a user is signed in with a workspace, this device's record, the catalogue and the devices
// of the hotspot the console inspects are polled every 3000 ms; each poll starts at most one request
// of each kind and never cancels one that is outstanding.

namespace {

constexpr int kUserDataPollIntervalMs = 3000;

} // namespace

void OrvexVpnAgent::startUserDataPolling_() {
    if (userSessionToken_.trimmed().isEmpty() || userWorkspaceId_.trimmed().isEmpty()) {
        stopUserDataPolling_();
        return;
    }
    // A running timer keeps its phase.
    if (userDataPollTimer_->isActive())
        return;
    userDataPollTimer_->setInterval(kUserDataPollIntervalMs);
    userDataPollTimer_->start();
}

void OrvexVpnAgent::stopUserDataPolling_() {
    if (userDataPollTimer_->isActive())
        userDataPollTimer_->stop();
    vpnCatalogRequestInFlight_ = false;
    vpnEndpointsRequestInFlight_ = false;
    vpnEndpointsRequestHotspotId_.clear();
    deviceAssignmentRequestInFlight_ = false;
    deviceRegistrationInFlight_ = false;
    // The refresh that the dropped registration served is over, or reconnects would wait for it for
    // good; replies that still come belong to the ended flow and are dropped.
    deviceTokenRefreshInFlight_ = false;
    deviceAssignmentRequestSerial_ = nextUserRequestSerial_();
    deviceRegistrationRequestSerial_ = nextUserRequestSerial_();
    // Dropped uncalled: their flow has ended with the polling.
    std::vector<std::function<void(bool)>> dropped;
    dropped.swap(pendingRegistrationCallbacks_);
}

void OrvexVpnAgent::pollUserData_(bool force) {
    if (userSessionToken_.trimmed().isEmpty() || userWorkspaceId_.trimmed().isEmpty())
        return;
    const TqString inspected = inspectedHotspotId_.trimmed();
    if (force) {
        refreshLocalDeviceAssignment_(true);
        refreshVpnCatalog();
        if (!inspected.isEmpty())
            refreshVpnEndpoints(inspected);
        return;
    }
    if (!deviceAssignmentRequestInFlight_)
        refreshLocalDeviceAssignment_(true);
    if (!vpnCatalogRequestInFlight_)
        refreshVpnCatalog();
    if (!inspected.isEmpty() && !(vpnEndpointsRequestInFlight_ && vpnEndpointsRequestHotspotId_ == inspected))
        refreshVpnEndpoints(inspected);
}

void OrvexVpnAgent::onUserDataPollTimer_() {
    pollUserData_(false);
}

bool OrvexVpnAgent::setInspectedHotspot(TqString hotspotId) {
    const TqString hotspot = hotspotId.trimmed();
    if (hotspot == inspectedHotspotId_)
        return true;
    inspectedHotspotId_ = hotspot;
    vpnEndpointsHotspotId_ = hotspot;
    vpnEndpointsError_.clear();
    const auto known = vpnEndpointDevicesByHotspot_.find(hotspot);
    vpnEndpointDevices_ = known != vpnEndpointDevicesByHotspot_.end() ? known->second : TqJsonArray();
    if (hotspot.isEmpty()) {
        vpnEndpointsStatus_ = "idle";
        publishVpnEndpointsState_();
        return true;
    }
    vpnEndpointsStatus_ = vpnEndpointDevices_.isEmpty() ? "loading" : "refreshing";
    publishVpnEndpointsState_();
    pollUserData_(true);
    return true;
}
