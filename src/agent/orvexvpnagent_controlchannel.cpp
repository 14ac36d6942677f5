#include "agent/orvexvpnagent.h"

#include "core/types/tqjsondocument.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace {

bool urlUsesTls(TqString const& url) {
    return url.trimmed().toLower().startsWith(TqString("wss://"));
}

// Digits only, no sign or blank: "24" yes, "+24", " 24", "2 4" no.
bool parsePrefix(std::string const& text, int& prefix) {
    if (text.empty() || text.size() > 2)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 32)
        return false;
    prefix = value;
    return true;
}

} // namespace

bool OrvexVpnAgent::hasConfiguredWsTarget_() const {
    return !wsHost_.trimmed().isEmpty() || !wsHotspot_.trimmed().isEmpty();
}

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

void OrvexVpnAgent::applyAssignedOverlayFromWelcome_(TqJsonObject const& welcome) {
    assignedIp_ = welcome["ip"].toString().trimmed();
    assignedSubnet_ = welcome["subnet"].toString().trimmed();
    assignedGateway_ = welcome["gateway"].toString().trimmed();
    if (welcome.contains("prefix"))
        assignedPrefix_ = welcome["prefix"].toInt();
    if (welcome.contains("mtu"))
        assignedMtu_ = welcome["mtu"].toInt();
    log_("Assigned overlay: " + assignedIp_ + " subnet " + assignedSubnet_ + " gateway " + assignedGateway_);
    publishAssignedNetworkState_();
}

void OrvexVpnAgent::sendClientState_() {
    if (!wsAuthenticated_ || ws_->state() != TqAbstractSocket::SocketConnected)
        return;
}

void OrvexVpnAgent::onTunPacket_() {
    // Without the mesh data plane no packet can leave: drain and drop.
    while (tun_->hasPendingPackets()) {
        if (tun_->readPacket().isEmpty())
            break;
    }
}

void OrvexVpnAgent::onStatsTimer_() {
    const std::uint64_t dropped = tun_->packetsDropped();
    const std::uint64_t drops = tunDropBaseline_ > dropped ? 0 : dropped - tunDropBaseline_;
    statsSignal_.publish(static_cast<int>(static_cast<std::uint32_t>(packetsReceived_)),
                         static_cast<int>(static_cast<std::uint32_t>(packetsSent_)),
                         static_cast<int>(static_cast<std::uint32_t>(drops)));
}

void OrvexVpnAgent::onPingTimer_() {}

bool OrvexVpnAgent::clearLog() {
    packetsSent_ = 0;
    packetsReceived_ = 0;
    packetLogLastSampleMs_[0] = packetLogLastSampleMs_[1] = 0;
    packetLogSuppressed_[0] = packetLogSuppressed_[1] = 0;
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

bool OrvexVpnAgent::parseCidrList_(TqString const& text, std::vector<OrvexVpnCidrRange>& out, TqString* bad) {
    out.clear();
    bool allGood = true;
    for (TqString const& piece : text.split(',')) {
        const std::string item = piece.trimmed().toStdString();
        if (item.empty())
            continue;
        const std::size_t slash = item.find('/');
        const std::string addressText = item.substr(0, slash);
        int prefix = 32;
        in_addr address{};
        const bool ok = (slash == std::string::npos || parsePrefix(item.substr(slash + 1), prefix)) &&
                        ::inet_pton(AF_INET, addressText.c_str(), &address) == 1;
        if (!ok) {
            if (bad && allGood)
                *bad = TqString(item);
            allGood = false;
            continue;
        }
        OrvexVpnCidrRange range;
        range.prefix = prefix;
        range.mask = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
        range.network = ntohl(address.s_addr) & range.mask;
        range.text = TqString(item);
        out.push_back(range);
    }
    return allGood;
}

void OrvexVpnAgent::rebuildRangeFilters_() {
    TqString bad;
    if (!parseCidrList_(vpnAllowedRanges_, allowedRanges_, &bad))
        log_("WARNING: Ignoring invalid entries of vpn/allowed_ranges, first: " + bad);
    bad = TqString();
    if (!parseCidrList_(vpnBlockedRanges_, blockedRanges_, &bad))
        log_("WARNING: Ignoring invalid entries of vpn/blocked_ranges, first: " + bad);
    if (!allowedRanges_.empty())
        log_("Allowed ranges updated (" + TqString::number(static_cast<int>(allowedRanges_.size())) + " entries)");
    if (!blockedRanges_.empty())
        log_("Blocked ranges updated (" + TqString::number(static_cast<int>(blockedRanges_.size())) + " entries)");
}
