#include "agent/orvexvpnagent.h"

// The console's hotspot commands in their least form: no hotspot can be chosen; dropping one
// forgets the assigned overlay.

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

bool OrvexVpnAgent::hasConfiguredWsTarget_() const {
    return !wsHost_.trimmed().isEmpty() || !wsHotspot_.trimmed().isEmpty();
}
