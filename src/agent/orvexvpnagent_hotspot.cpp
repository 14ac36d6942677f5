/*
 * connectHotspot looks up the catalog entry and writes it as the control-channel target. It then
 * publishes state, clears reconnect guards and begins a controlled reconnect. disconnectHotspot
 * does the reverse: it clears the flags, blanks the target keys, resets the assigned network and
 * closes the tunnel and socket. Each failure in connectHotspot sets an error and publishes it
 * before returning false.
 */
#include "agent/orvexvpnagent.h"

// The console's choice of the hotspot this device connects to, and dropping it; the remote
// assignment drops it the same way. Targets are saved, not published: they survive a restart.

bool OrvexVpnAgent::connectHotspot(TqString hotspot) {
    // A stored device token alone is enough to go on without a user session.
    if (userSessionToken_.trimmed().isEmpty() && wsDeviceToken_.trimmed().isEmpty()) {
        userAuthStatus_ = "logged_out";
        userAuthError_ = "Authentication required";
        publishAuthState_();
        return false;
    }
    const TqJsonObject entry = findVpnCatalogHotspotById_(hotspot);
    if (entry.isEmpty()) {
        vpnCatalogError_ = "Selected VPN not found in this workspace";
        publishVpnCatalogState_();
        return false;
    }
    // The key prefers "id" and falls back to "name"; an entry with only name "lab" and a wsUrl
    // connects as "lab".
    TqString key = jsonString_(entry, "id");
    if (key.isEmpty())
        key = jsonString_(entry, "name");
    const TqString url = normalizeWsUrl_(jsonString_(entry, "wsUrl"));
    if (key.isEmpty() || url.isEmpty()) {
        vpnCatalogError_ = "Selected VPN is missing its runtime connection URL";
        publishVpnCatalogState_();
        return false;
    }

    setConfigValue("ws/url", TqJsonValue(TqString()), true, false);
    setConfigValue("ws/host", TqJsonValue(url), true, false);
    setConfigValue("ws/hotspot", TqJsonValue(key), true, false);
    setConfigValue("startup/connect_ws", TqJsonValue(true), true, false);
    rebuildWsUrl_();

    vpnCatalogError_.clear();
    publishAuthState_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();

    // Earlier rejection and queued or scheduled reconnects are cleared so the controlled reconnect
    // below starts alone.
    wsAuthRejected_ = false;
    rebuildMeshPeerDirectory_();
    wsNoReconnect_ = false;
    wsConnectQueued_.store(false, std::memory_order_release);
    wsReconnectScheduled_.store(false, std::memory_order_release);
    log_("Activating local hotspot: " + key);
    // This is only a warning: the connection proceeds even when the runtime URL lacks "/key".
    if (!wsUrl_.endsWith("/" + key))
        log_("WARNING: Runtime URL does not include the selected hotspot path");
    beginControlledReconnect_(true);
    return true;
}

bool OrvexVpnAgent::disconnectHotspot() {
    wsReconnectRequested_ = false;
    createTunAfterWelcome_ = false;
    wsManualDisconnect_ = true;
    wsConnectQueued_.store(false, std::memory_order_release);
    wsReconnectScheduled_.store(false, std::memory_order_release);
    // Flags are cleared and the generation bumped before the configuration and tunnel are torn
    // down.
    ++wsGeneration_;

    setConfigValue("startup/connect_ws", TqJsonValue(false), true, false);
    setConfigValue("ws/host", TqJsonValue(TqString()), true, false);
    setConfigValue("ws/hotspot", TqJsonValue(TqString()), true, false);
    setConfigValue("ws/url", TqJsonValue(TqString()), true, false);
    rebuildWsUrl_();

    assignedIp_ = TqString();
    assignedSubnet_ = TqString();
    assignedGateway_ = TqString();
    assignedPrefix_ = 0;
    publishAssignedNetworkState_();

    vpnCatalogError_.clear();
    publishAuthState_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();
    log_("Disconnecting local hotspot");
    deactivateMeshOfflineMode_(false);
    closeTun();
    // The socket is closed only when it is not already unconnected.
    if (ws_->state() != TqAbstractSocket::SocketUnconnected)
        disconnectWs();
    return true;
}

bool OrvexVpnAgent::hasConfiguredWsTarget_() const {
    return !wsHost_.trimmed().isEmpty() || !wsHotspot_.trimmed().isEmpty();
}
