#include "agent/orvexvpnagent.h"

// Account data polling and the inspected hotspot in their least form: nothing is polled.

void OrvexVpnAgent::startUserDataPolling_() {}

void OrvexVpnAgent::stopUserDataPolling_() {}

void OrvexVpnAgent::pollUserData_(bool) {}

void OrvexVpnAgent::onUserDataPollTimer_() {}

bool OrvexVpnAgent::setInspectedHotspot(TqString) {
    return false;
}
