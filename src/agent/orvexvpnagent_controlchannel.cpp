#include "agent/orvexvpnagent.h"

#include "core/types/tqjsondocument.h"

#include <string>

namespace {

bool urlUsesTls(TqString const& url) {
    return url.trimmed().toLower().startsWith(TqString("wss://"));
}

} // namespace

void OrvexVpnAgent::rebuildWsUrl_() {
    const TqString host = wsHost_.trimmed();
    const TqString hotspot = wsHotspot_.trimmed();
    if (host.isEmpty()) {
        wsUrl_ = TqString();
        return;
    }
    const std::string lower = host.toLower().toStdString();
    const std::string raw = host.toStdString();
    std::string url;
    bool prefixed = true;
    if (lower.rfind("http://", 0) == 0)
        url = "ws://" + raw.substr(7);
    else if (lower.rfind("https://", 0) == 0)
        url = "wss://" + raw.substr(8);
    else if (lower.rfind("ws://", 0) == 0 || lower.rfind("wss://", 0) == 0)
        url = raw;
    else
        prefixed = false;
    if (prefixed) {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        const std::string suffix = "/" + hotspot.toStdString();
        if (!hotspot.isEmpty() &&
            !(url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0))
            url += suffix;
    } else {
        url = std::string(wsSecure_ ? "wss://" : "ws://") + raw + ":" + std::to_string(wsPort_);
        if (!hotspot.isEmpty())
            url += "/" + hotspot.toStdString();
    }
    wsUrl_ = TqString(url);
}

bool OrvexVpnAgent::connectWs() {
    bool expected = false;
    if (!wsConnectQueued_.compare_exchange_strong(expected, true)) {
        log_("WebSocket connection already queued - skipping duplicate connect request");
        return true;
    }
    if (ws_->state() == TqAbstractSocket::SocketConnecting) {
        log_("WebSocket connection already in progress - skipping duplicate connect request");
        wsConnectQueued_.store(false);
        return true;
    }
    if (ws_->state() == TqAbstractSocket::SocketConnected && wsAuthenticated_) {
        log_("WebSocket already connected - skipping duplicate connect request");
        wsConnectQueued_.store(false);
        return true;
    }
    if (!hasConfiguredWsTarget_()) {
        log_("No hotspot selected - waiting for local VPN activation");
        wsStateSignal_.publish(2, TqString("No VPN selected"));
        wsConnectQueued_.store(false);
        return false;
    }
    ensureClientIdentity_();
    rebuildWsUrl_();
    if (wsUrl_.isEmpty()) {
        log_("ERROR: Server host is empty");
        wsConnectQueued_.store(false);
        return false;
    }
    if (vpnRequireSecureTransport_ && !urlUsesTls(wsUrl_)) {
        log_("ERROR: Refusing insecure VPN transport. Enable WSS/TLS or disable vpn/require_secure_transport for "
             "development only.");
        wsStateSignal_.publish(3, TqString("Secure transport required"));
        wsConnectQueued_.store(false);
        return false;
    }
    if (wsDeviceToken_.trimmed().isEmpty()) {
        // Without the account client there is no way to obtain a token here.
        wsConnectQueued_.store(false);
        log_("ERROR: No device-scoped VPN token is available for the selected VPN");
        wsStateSignal_.publish(3, TqString("Missing device token"));
        return false;
    }
    wsManualDisconnect_ = false;
    wsReconnectScheduled_.store(false);
    ++wsGeneration_;
    log_("Connecting to " + wsUrl_ + " ...");
    wsStateSignal_.publish(0, TqString("Connecting..."));
    ws_->open(wsUrl_);
    if (ws_->state() == TqAbstractSocket::SocketUnconnected)
        wsConnectQueued_.store(false);
    return true;
}

bool OrvexVpnAgent::disconnectWs() {
    meshOfflineGraceTimer_->stop();
    log_("Disconnecting WebSocket...");
    wsManualDisconnect_ = true;
    closeMeshUdpSocket_();
    ws_->close(TqWebSocket::CloseCodeNormal, TqString());
    return true;
}

void OrvexVpnAgent::onWsConnected_() {
    ++wsGeneration_;
    wsConnectQueued_.store(false);
    wsReconnectScheduled_.store(false);
    log_("WebSocket connected to " + wsUrl_);
    if (vpnRequireSecureTransport_ && !urlUsesTls(wsUrl_)) {
        log_("ERROR: Connected transport is not secure, closing session");
        ws_->close(TqWebSocket::CloseCodePolicyViolated, TqString("Secure transport required"));
        wsStateSignal_.publish(3, TqString("Secure transport required"));
        return;
    }
    ensureClientIdentity_();
    wsStateSignal_.publish(1, TqString("Authenticating..."));
}

void OrvexVpnAgent::onWsDisconnected_() {
    wsConnectQueued_.store(false);
    wsAuthenticated_ = false;
    log_("WebSocket disconnected (code=" + TqString::number(static_cast<int>(ws_->closeCode())) + ")");
    wsStateSignal_.publish(2, TqString("Disconnected"));
}

void OrvexVpnAgent::onWsBinaryReceived_(TqByteArray const&) {
    if (logVerbosity_ > 1)
        log_("Dropped raw WebSocket VPN packet because Mesh V2 is mandatory");
}

void OrvexVpnAgent::onWsTextReceived_(TqString const&) {}

void OrvexVpnAgent::onWsError_(int code) {
    wsConnectQueued_.store(false);
    log_("WebSocket error: " + TqString::number(code) + " " + ws_->errorString());
}

bool OrvexVpnAgent::applyAssignedOverlayFromWelcome_(TqJsonObject const& welcome) {
    assignedIp_ = welcome["ip"].toString().trimmed();
    assignedSubnet_ = welcome["subnet"].toString().trimmed();
    assignedGateway_ = welcome["gateway"].toString().trimmed();
    if (welcome.contains("prefix"))
        assignedPrefix_ = welcome["prefix"].toInt();
    if (welcome.contains("mtu"))
        assignedMtu_ = welcome["mtu"].toInt();
    log_("Assigned overlay: " + assignedIp_ + " subnet " + assignedSubnet_ + " gateway " + assignedGateway_);
    publishAssignedNetworkState_();
    return true;
}

void OrvexVpnAgent::sendClientState_() {
    if (!wsAuthenticated_ || ws_->state() != TqAbstractSocket::SocketConnected)
        return;
}

void OrvexVpnAgent::onPingTimer_() {}

void OrvexVpnAgent::beginControlledReconnect_(bool) {}

void OrvexVpnAgent::scheduleWsReconnect_() {}

bool OrvexVpnAgent::shouldAutoReconnectWs_() const {
    return false;
}

int OrvexVpnAgent::parsePrefixFromSubnet_(TqString const&) const {
    return 0;
}

void OrvexVpnAgent::applyMeshPeerList_(TqString const&, TqJsonArray const&) {}

void OrvexVpnAgent::sendControlAck_(TqString const&, bool, TqString const&) {}

TqString OrvexVpnAgent::buildAuthMessage_() {
    return TqString();
}

TqString OrvexVpnAgent::buildClientStateMessage_() const {
    return TqString();
}

TqString OrvexVpnAgent::buildPeerListRequest_() const {
    return TqString();
}

TqString OrvexVpnAgent::buildControlAck_(TqString const&, bool, TqString const&) {
    return TqString();
}

bool OrvexVpnAgent::sendControlText_(TqString const&) {
    return false;
}

bool OrvexVpnAgent::clearLog() {
    meshTxPackets_ = 0;
    meshRxPackets_ = 0;
    lastTxPacketLogMs_ = 0;
    lastRxPacketLogMs_ = 0;
    suppressedTxPacketLogs_ = 0;
    suppressedRxPacketLogs_ = 0;
    tunDropBaseline_ = tun_->packetsDropped();
    log_("Log cleared, counters reset");
    return true;
}

bool OrvexVpnAgent::setRemoteConfig(TqString key, TqString value) {
    TqJsonValue current;
    TqJsonValue converted(value);
    TqJsonValue effective;
    {
        TqJsonDocument doc;
        TqString error;
        if (doc.loadFromJson(effectiveConfigJson(), error) && error.isEmpty())
            effective = doc.root();
    }
    if (tryFindValueNoLog_(effective, key, current)) {
        if (current.type() == TqJsonValue::Bool) {
            converted = TqJsonValue(value == "true" || value == "1");
        } else if (current.type() == TqJsonValue::Integer ||
                   (current.type() == TqJsonValue::Double &&
                    current.toDouble() == static_cast<double>(static_cast<long long>(current.toDouble())))) {
            converted = TqJsonValue(value.toInt());
        }
    }
    return setConfigValue(key, converted, true, true);
}
