/*
 * Runs the agent's control channel to the server over a WebSocket: it builds the URL from the ws/
 * keys, connects, authenticates with the device token and client identity, and reconnects after a
 * loss unless a manual disconnect, a replacement or a token refresh forbids it. Incoming texts are
 * classified and dispatched to the welcome, peer list, mesh control, server error and control
 * command handlers. wsGeneration_ is bumped by each connect, controlled reconnect and established
 * connection, so a delayed reconnect whose generation no longer matches does nothing. The atomic
 * flags wsConnectQueued_ and wsReconnectScheduled_ keep at most one connect and one reconnect
 * timer pending.
 */
#include "agent/orvexvpnagent.h"

#include "core/remoteobject/tqremoteobject.h"
#include "core/types/tqjsondocument.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <utility>

namespace {

bool wsUrlUsesTls_(TqString const& url) {
    return url.trimmed().toLower().startsWith(TqString("wss://"));
}

// Every configured or server-sent text reaches log lines and state signals through this excerpt,
// never whole.
TqString excerpt(TqString const& text) {
    return OrvexAgentLog::excerpt(text);
}

} // namespace

// Called from the ws/ key handlers and again by connectWs, so the URL always follows the latest
// keys; an empty host clears wsUrl_, which connectWs and shouldAutoReconnectWs_ then treat as no
// target.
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

// The compare-exchange claims wsConnectQueued_; a call while it is set returns true and does
// nothing. Every early return below releases the claim; otherwise it stays set until the socket
// connects, disconnects or fails. True means a connection is under way, already up, or a token
// refresh was started.
bool OrvexVpnAgent::connectWs() {
    wsAuthRejected_ = false;
    bool expected = false;
    if (!wsConnectQueued_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        log_("WebSocket connection already queued - skipping duplicate connect request");
        return true;
    }
    if (ws_->state() == TqAbstractSocket::SocketConnecting) {
        log_("WebSocket connection already in progress - skipping duplicate connect request");
        wsConnectQueued_.store(false, std::memory_order_release);
        return true;
    }
    // A connected socket still waiting for its welcome does not count here: the attempt goes on.
    if (ws_->state() == TqAbstractSocket::SocketConnected && wsAuthenticated_) {
        log_("WebSocket already connected - skipping duplicate connect request");
        wsConnectQueued_.store(false, std::memory_order_release);
        return true;
    }
    // The state codes used through this file: 0 connecting, 1 authenticating or up, 2
    // disconnected, 3 failure.
    if (!hasConfiguredWsTarget_()) {
        log_("No hotspot selected - waiting for local VPN activation");
        wsStateSignal_.publish(2, TqString("No VPN selected"));
        wsConnectQueued_.store(false, std::memory_order_release);
        return false;
    }
    ensureClientIdentity_();
    rebuildWsUrl_();
    if (wsUrl_.isEmpty()) {
        log_("ERROR: Server host is empty");
        wsConnectQueued_.store(false, std::memory_order_release);
        return false;
    }
    if (vpnRequireSecureTransport_ && !wsUrlUsesTls_(wsUrl_)) {
        log_("ERROR: Refusing insecure VPN transport. Enable WSS/TLS or disable vpn/require_secure_transport for "
             "development only.");
        wsStateSignal_.publish(3, TqString("Secure transport required"));
        wsConnectQueued_.store(false, std::memory_order_release);
        return false;
    }
    // The claim is released before recovery is asked for, so a connect that follows the recovery
    // is not turned away as a duplicate.
    if (wsDeviceToken_.trimmed().isEmpty()) {
        wsConnectQueued_.store(false, std::memory_order_release);
        if (recoverAssignedDeviceToken_("VPN connection requires a device-scoped token")) {
            wsStateSignal_.publish(1, TqString("Refreshing device token"));
            return true;
        }
        log_("ERROR: No device-scoped VPN token is available for the selected VPN");
        wsStateSignal_.publish(3, TqString("Missing device token"));
        return false;
    }
    // With a hotspot chosen and the TUN closed, handleWelcome_ creates the TUN once the server has
    // assigned the overlay.
    if (!wsHotspot_.trimmed().isEmpty() && !tun_->isOpen())
        createTunAfterWelcome_ = true;
    wsManualDisconnect_ = false;
    wsReconnectScheduled_.store(false, std::memory_order_release);
    // Any reconnect timer already waiting now carries an older generation and will only clear its
    // flag.
    ++wsGeneration_;
    // The automatic reconnect leaves a running grace alone: a retry every second would otherwise
    // restart it for ever, and a lost server would never lead to the offline mesh.
    if (!wsAutoReconnecting_)
        cancelMeshOfflineGraceTimer_();
    // The CA file and compression are read at each attempt, so changed keys apply from the next
    // connect.
    ws_->setCaFile(wsCaFile_.trimmed());
    ws_->setCompressionEnabled(wsCompression_);
    log_("Connecting to " + excerpt(wsUrl_) + " ...");
    wsStateSignal_.publish(0, TqString("Connecting..."));
    ws_->openInternal_(wsUrl_, false);
    // An open that fails at once leaves nothing to clear the claim later, so it is released here;
    // the call still returns true.
    if (ws_->state() == TqAbstractSocket::SocketUnconnected)
        wsConnectQueued_.store(false, std::memory_order_release);
    return true;
}

bool OrvexVpnAgent::disconnectWs() {
    // The manual flag makes shouldAutoReconnectWs_ refuse and keeps onWsDisconnected_ from arming
    // the offline grace, so a local disconnect leads to neither a retry nor the offline mesh.
    wsManualDisconnect_ = true;
    wsConnectQueued_.store(false, std::memory_order_release);
    wsReconnectScheduled_.store(false, std::memory_order_release);
    cancelMeshOfflineGraceTimer_();
    log_("Disconnecting WebSocket...");
    closeMeshUdpSocket_();
    ws_->close(TqWebSocket::CloseCodeNormal, TqString());
    return true;
}

// Used by vpn-start and apply-config. An idle socket connects at once; a busy one is closed and
// onWsDisconnected_, seeing wsReconnectRequested_, connects once straight away, with no delay and
// no grace timer. createTun can only raise createTunAfterWelcome_, never lower it.
void OrvexVpnAgent::beginControlledReconnect_(bool createTun) {
    wsManualDisconnect_ = false;
    createTunAfterWelcome_ = createTunAfterWelcome_ || createTun;
    wsReconnectScheduled_.store(false, std::memory_order_release);
    ++wsGeneration_;
    const TqAbstractSocket::SocketState state = ws_->state();
    if (state != TqAbstractSocket::SocketConnecting && state != TqAbstractSocket::SocketConnected) {
        wsReconnectRequested_ = false;
        wsConnectQueued_.store(false, std::memory_order_release);
        connectWs();
        return;
    }
    wsReconnectRequested_ = true;
    // Released so that the connectWs called from onWsDisconnected_ is not refused as a duplicate.
    wsConnectQueued_.store(false, std::memory_order_release);
    log_("Disconnecting WebSocket...");
    closeMeshUdpSocket_();
    ws_->close(TqWebSocket::CloseCodeNormal, TqString());
}

bool OrvexVpnAgent::shouldAutoReconnectWs_() const {
    // wsNoReconnect_ is set by a Replaced message, and nothing in this file sets it back.
    return wsAutoReconnect_ && !wsManualDisconnect_ && !wsNoReconnect_ && !deviceTokenRefreshInFlight_ &&
           hasConfiguredWsTarget_() && !wsUrl_.isEmpty();
}

void OrvexVpnAgent::scheduleWsReconnect_() {
    if (!shouldAutoReconnectWs_()) {
        if (wsManualDisconnect_)
            log_("Auto-reconnect suppressed by local manual disconnect");
        return;
    }
    bool expected = false;
    // A retry already waiting makes this call a no-op, so repeated errors and disconnects schedule
    // one timer.
    if (!wsReconnectScheduled_.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        return;
    // With a hotspot chosen the retry comes after one second; otherwise after
    // ws/reconnect_delay_s, where zero or a negative value means one second.
    const int delaySeconds =
        !wsHotspot_.trimmed().isEmpty() ? 1 : (wsReconnectDelaySec_ > 0 ? wsReconnectDelaySec_ : 1);
    const std::uint64_t generation = ++wsGeneration_;
    log_("Auto-reconnect in " + TqString::number(delaySeconds) + "s...");
    // The agent may be destroyed while its loop goes on (tests do it): the timer then finds it gone.
    const int delayMs = delaySeconds > INT_MAX / 1000 ? INT_MAX : delaySeconds * 1000;
    TqTimer::singleShot(delayMs, [this, alive = agentAlive_, generation] {
        if (!alive->load(std::memory_order_acquire))
            return;
        if (wsGeneration_ != generation) {
            wsReconnectScheduled_.store(false, std::memory_order_release);
            return;
        }
        wsReconnectScheduled_.store(false, std::memory_order_release);
        // The conditions are checked again at firing time, since keys or a manual disconnect may
        // have changed them during the delay; an already connected socket needs no retry.
        if (!shouldAutoReconnectWs_() || ws_->state() == TqAbstractSocket::SocketConnected)
            return;
        wsConnectQueued_.store(false, std::memory_order_release);
        log_("Reconnecting to " + excerpt(wsUrl_));
        // Set only for the span of this call, so connectWs leaves a running grace timer alone for
        // automatic retries alone.
        wsAutoReconnecting_ = true;
        connectWs();
        wsAutoReconnecting_ = false;
    });
}

// A snapshot for the authentication and state messages; tunOpen is read at the moment of the call.
OrvexControlMessages::Client OrvexVpnAgent::controlClient_() const {
    OrvexControlMessages::Client client;
    client.agentVersion = agentVersion_;
    client.clientId = clientId_;
    client.machineName = machineName_;
    client.platform = platform_;
    client.tunOpen = tun_->isOpen();
    return client;
}

bool OrvexVpnAgent::sendControlText_(TqString const& text) {
    return ws_->sendTextMessage(text);
}

void OrvexVpnAgent::sendPeerListRequest_() {
    sendControlText_(OrvexControlMessages::peerListRequest(activeMeshHotspot_()));
}

// A monotonic clock in milliseconds, so wall-clock changes do not move the limit; `suppressed`
// receives the count of lines refused since the last one allowed, which annotate adds to the
// message.
bool OrvexVpnAgent::logAllowed_(OrvexLogLimiter& limiter, std::uint32_t& suppressed) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return limiter.allow(now, suppressed);
}

void OrvexVpnAgent::logLimited_(OrvexLogLimiter& limiter, TqString const& message) {
    std::uint32_t suppressed = 0;
    if (logAllowed_(limiter, suppressed))
        log_(OrvexLogLimiter::annotate(message, suppressed));
}

// The generation bump voids any pending retry, and texts of an earlier connection are dropped.
// wsAuthenticated_ stays false until the welcome; the ping timer starts here and stops on
// disconnect.
void OrvexVpnAgent::onWsConnected_() {
    ++wsGeneration_;
    endControlTexts_();
    wsConnectQueued_.store(false, std::memory_order_release);
    wsReconnectScheduled_.store(false, std::memory_order_release);
    cancelMeshOfflineGraceTimer_();
    log_("WebSocket connected to " + excerpt(wsUrl_));
    // The URL was checked before connecting; this check covers a session that was opened anyway on
    // a plain URL.
    if (vpnRequireSecureTransport_ && !wsUrlUsesTls_(wsUrl_)) {
        log_("ERROR: Connected transport is not secure, closing session");
        ws_->close(TqWebSocket::CloseCodePolicyViolated, TqString("Secure transport required"));
        wsStateSignal_.publish(3, TqString("Secure transport required"));
        return;
    }
    ensureClientIdentity_();
    wsAuthenticated_ = false;
    closeMeshUdpSocket_();
    clearTransientMeshSessions_(true);
    sendControlText_(OrvexControlMessages::authentication(controlClient_(), wsDeviceToken_, wsHotspot_, authMeshV2_()));
    log_("Authenticating with device-scoped VPN credentials and client identity...");
    wsStateSignal_.publish(1, TqString("Authenticating..."));
    pingTimer_->start();
}

// Pings go only after the handshake; once authenticated each tick also asks for the peer list
// again, so the directory refreshes every ws/ping_interval_s.
void OrvexVpnAgent::onPingTimer_() {
    if (ws_->state() != TqAbstractSocket::SocketConnected)
        return;
    if (ws_->transport() && ws_->isHandshakeComplete())
        ws_->ping(TqByteArray());
    if (wsAuthenticated_)
        sendPeerListRequest_();
}

// A controlled reconnect takes precedence: it connects once at once and neither arms the grace nor
// schedules a retry. Otherwise, unless the disconnect was manual, the offline grace starts and a
// retry is scheduled.
void OrvexVpnAgent::onWsDisconnected_() {
    // Texts of this connection still waiting behind a peer list never get their turn: they would
    // act on the next connection's state.
    endControlTexts_();
    pingTimer_->stop();
    wsAuthenticated_ = false;
    wsConnectQueued_.store(false, std::memory_order_release);
    closeMeshUdpSocket_();
    clearTransientMeshSessions_(true);
    // The full tunnel stays while the TUN is up: reconnects reach the server through its exclusion
    // route, and traffic never falls back to the host's own default route meanwhile.
    log_("WebSocket disconnected (code=" + TqString::number(static_cast<unsigned int>(ws_->closeCode())) + ")");
    wsStateSignal_.publish(2, TqString("Disconnected"));
    if (wsReconnectRequested_) {
        wsReconnectRequested_ = false;
        if (!wsUrl_.isEmpty()) {
            log_("Reconnecting control channel to " + excerpt(wsUrl_));
            connectWs();
        }
        return;
    }
    if (!wsManualDisconnect_) {
        armMeshOfflineGraceTimer_();
        scheduleWsReconnect_();
    }
}

// Unlike the disconnect path, the grace is armed here without looking at wsManualDisconnect_; the
// retry still checks it in shouldAutoReconnectWs_.
void OrvexVpnAgent::onWsError_(int code) {
    wsConnectQueued_.store(false, std::memory_order_release);
    log_("WebSocket error: " + TqString::number(code));
    const TqString detail = ws_->errorString().trimmed();
    if (!detail.isEmpty())
        log_("WebSocket detail: " + detail);
    wsStateSignal_.publish(3, "Error " + TqString::number(code));
    armMeshOfflineGraceTimer_();
    scheduleWsReconnect_();
}

void OrvexVpnAgent::onWsTextReceived_(TqString const& message) {
    receiveControlText_(message);
}

namespace {

// A cheap look before the worker takes a large text: a peer list names its type.
bool mayBePeerListText(TqString const& message) {
    return message.view().find("\"mesh-v2-peers\"") != std::string_view::npos;
}

} // namespace

// A text equal to the last applied peer list is skipped; a large one that looks like a peer list
// goes to the worker when startMeshPeerListJob_ accepts it, and is handled here in order when it
// does not.
void OrvexVpnAgent::handleControlText_(TqString const& message) {
    if (skipRepeatedPeerListText_(message))
        return;
    // Only peer lists are read on the worker: any other text is handled here and now, so the
    // connection's end, which is handled at once, can never overtake it.
    if (message.size() >= meshPeerListOffThreadBytes_ && mayBePeerListText(message) &&
        startMeshPeerListJob_(message))
        return;
    dispatchControlMessage_(message, OrvexControlMessages::parse(message));
}

void OrvexVpnAgent::dispatchControlMessage_(TqString const& message, TqJsonObject const& object) {
    switch (OrvexControlMessages::classify(object)) {
    case OrvexControlMessages::Kind::Replaced:
        log_("Session replaced by a newer connection from the same device \xE2\x80\x94 not reconnecting");
        wsStateSignal_.publish(3, TqString("Replaced"));
        // With wsNoReconnect_ set, shouldAutoReconnectWs_ refuses every later retry, so two
        // sessions of one device do not keep replacing each other.
        wsNoReconnect_ = true;
        ws_->close(TqWebSocket::CloseCodeNormal, TqString());
        return;
    case OrvexControlMessages::Kind::PeerList:
        // A list whose peers are not an array is dropped without a log line; the text is
        // remembered under the list's own hotspot, or the active one when it names none.
        if (object["peers"].isArray()) {
            TqJsonArray const& peers = *object["peers"].arrayIfArray();
            const TqString hotspot = OrvexControlMessages::text(object, "hotspot").trimmed();
            applyMeshPeerList_(hotspot, peers);
            rememberPeerListText_(message, hotspot.isEmpty() ? activeMeshHotspot_() : hotspot, peers.size());
        }
        return;
    case OrvexControlMessages::Kind::MeshControl:
        handleMeshControlMessage_(object);
        return;
    case OrvexControlMessages::Kind::Error:
        handleServerError_(OrvexControlMessages::text(object, "error"));
        return;
    case OrvexControlMessages::Kind::RefusedWelcome:
        // A welcome that says it is none assigns nothing: the session failed like any refusal.
        handleServerError_(TqString("Welcome refused"));
        return;
    case OrvexControlMessages::Kind::Welcome:
        handleWelcome_(object);
        return;
    case OrvexControlMessages::Kind::Control:
        handleControlMessage_(object);
        return;
    case OrvexControlMessages::Kind::Other:
        logLimited_(serverTextLogLimit_, "Server: " + excerpt(message));
        return;
    }
}

void OrvexVpnAgent::onWsBinaryReceived_(TqByteArray const& data) {
    const MeshRxPass_ pass(*this);
    if (!handleMeshBinaryFrame_(data))
        logLimited_(binaryDropLogLimit_, TqString("Dropped raw WebSocket VPN packet because Mesh V2 is mandatory"));
}

// Authentication is marked done only after the overlay is recorded, and the offline grace is
// cancelled since the server answered.
void OrvexVpnAgent::handleWelcome_(TqJsonObject const& welcome) {
    applyAssignedOverlayFromWelcome_(welcome);
    wsAuthenticated_ = true;
    wsAuthRejected_ = false;
    cancelMeshOfflineGraceTimer_();
    // The UDP path is set up from the welcome before the peer list is asked for.
    configureMeshUdpFromWelcome_(welcome);
    sendPeerListRequest_();
    const TqJsonObject mesh = welcome["meshV2"].toObject();
    const bool meshIsObject = welcome["meshV2"].isObject();
    // The own assignment first: its bundle carries the server's signer, against which the peers of
    // the list are checked before they are cached.
    const TqJsonObject bundle =
        meshIsObject && mesh["offlineBundle"].isObject() ? mesh["offlineBundle"].toObject() : TqJsonObject();
    persistMeshOfflineLocalAssignment_(activeMeshHotspot_(), bundle);
    if (meshIsObject && mesh["peers"].isArray())
        applyMeshPeerList_(activeMeshHotspot_(), mesh["peers"].toArray());
    // The server is back, so offline mode is left before the directory is rebuilt from the fresh
    // lists.
    deactivateMeshOfflineMode_(true);
    rebuildMeshPeerDirectory_();
    const bool tunOpen = tun_->isOpen();
    // Routes are installed again for full mode, since a new session may have reassigned the
    // overlay.
    if (tunOpen && vpnFullMode_ && networkConfigurator_) {
        log_("Restoring full tunnel routes after WebSocket re-authentication");
        installVpnRoutes_();
    }
    sendClientState_();
    wsStateSignal_.publish(1, (tunOpen ? "VPN " : "CONTROL ") + excerpt(assignedIp_));
    // The flag is consumed before createTun, so one welcome creates the TUN once.
    if (createTunAfterWelcome_) {
        createTunAfterWelcome_ = false;
        createTun();
    }
}

// Always returns true; the assigned fields and the published state follow every welcome, while its
// log lines are rate-limited.
bool OrvexVpnAgent::applyAssignedOverlayFromWelcome_(TqJsonObject const& welcome) {
    const OrvexControlMessages::Welcome overlay = OrvexControlMessages::readWelcome(welcome, tunMask_, tunMtu_);
    assignedIp_ = overlay.ip;
    assignedSubnet_ = overlay.subnet;
    assignedGateway_ = overlay.gateway;
    assignedPrefix_ = overlay.prefix;
    assignedMtu_ = overlay.mtu;
    // A server may send welcomes over and over: their lines go at the rate of one welcome a second.
    std::uint32_t suppressed = 0;
    if (logAllowed_(welcomeLogLimit_, suppressed)) {
        log_(OrvexLogLimiter::annotate("Authenticated! Assigned IP: " + excerpt(assignedIp_), suppressed));
        if (!assignedSubnet_.isEmpty())
            log_("Subnet: " + excerpt(assignedSubnet_));
        log_(assignedGateway_.isEmpty() ? TqString("Gateway: not advertised by this Mesh V2-only runtime")
                                        : "Gateway: " + excerpt(assignedGateway_));
        if (overlay.hasClientId)
            log_("Server confirmed clientId: " + excerpt(overlay.clientId));
    }
    publishAssignedNetworkState_();
    return true;
}

int OrvexVpnAgent::parsePrefixFromSubnet_(TqString const& subnet) const {
    return OrvexControlMessages::prefixFromSubnet(subnet);
}

void OrvexVpnAgent::applyMeshPeerList_(TqString const& hotspot, TqJsonArray const& peers) {
    TqString target = hotspot.trimmed();
    if (target.isEmpty())
        target = activeMeshHotspot_();
    if (target.isEmpty())
        return;
    // A list read off the thread that comes in later is older than this one.
    meshPeerListAppliedTicket_[target] = ++meshPeerListTickets_;
    vpnEndpointDevicesByHotspot_[target] = peers;
    persistMeshOfflinePeers_(target, peers);
    rebuildMeshPeerDirectory_();
    logLimited_(peerListLogLimit_, "Mesh V2 peer directory received for " + excerpt(target) + ": " +
                                       TqString::number(static_cast<unsigned long long>(peers.size())) + " devices");
}

// A repeated text is skipped only when identical, when the directory generation is the one it was
// remembered at, when offline transport is unusable, and when the active hotspot is unchanged; the
// log still reads as if the list had been applied.
bool OrvexVpnAgent::skipRepeatedPeerListText_(TqString const& message) {
    // Sizes first: most texts differ in length, and only a text of a list's length is compared.
    if (meshPeerListText_.isEmpty() || message.size() != meshPeerListText_.size() ||
        meshPeerListGeneration_ != meshDirectoryGeneration_ || message != meshPeerListText_)
        return false;
    // What the list was applied to: the mesh's hotspot and the source of the directory. While the
    // offline transport is usable the directory comes from the cache, whose bundles expire by the
    // clock; the list then goes the whole way.
    if (canUseMeshOfflineTransport_() || activeMeshHotspot_() != meshPeerListMeshHotspot_)
        return false;
    logLimited_(peerListLogLimit_, "Mesh V2 peer directory received for " + excerpt(meshPeerListHotspot_) + ": " +
                                       TqString::number(static_cast<unsigned long long>(meshPeerListDevices_)) +
                                       " devices");
    return true;
}

// The text is taken by value and moved in, so large peer lists are not copied again.
void OrvexVpnAgent::rememberPeerListText_(TqString message, TqString const& hotspot, std::uint64_t devices) {
    meshPeerListText_ = std::move(message);
    meshPeerListHotspot_ = hotspot;
    meshPeerListMeshHotspot_ = activeMeshHotspot_();
    meshPeerListDevices_ = devices;
    meshPeerListGeneration_ = meshDirectoryGeneration_;
}

// The disconnect that follows the close arms the grace timer and schedules a retry as for any
// other loss.
void OrvexVpnAgent::handleServerError_(TqString const& error) {
    // The server's text is shown as it came, up to a length a log line and the state channel hold.
    log_("Server auth error: " + excerpt(error));
    wsStateSignal_.publish(3, "AUTH FAILED: " + excerpt(error));
    wsAuthRejected_ = true;
    cancelMeshOfflineGraceTimer_();
    deactivateMeshOfflineMode_(false);
    const TqString reason = error.trimmed();
    // Only these exact texts, after trimming, start token recovery; any other error only closes
    // the session.
    if (reason == "Missing deviceToken or runtimeToken" || reason == "Invalid device token" ||
        reason == "clientId does not match the issued device token" ||
        reason == "Device is not assigned to this hotspot")
        recoverAssignedDeviceToken_(error);
    ws_->close(TqWebSocket::CloseCodeNormal, TqString());
}

void OrvexVpnAgent::handleControlMessage_(TqJsonObject const& message) {
    const OrvexControlMessages::Control control = OrvexControlMessages::readControl(message);
    // The acknowledgement goes first: sendControlAck_ sends nothing once the socket is no longer
    // connected.
    if (control.action == "vpn-stop") {
        sendControlAck_(control.requestId, true, TqString());
        disconnectHotspot();
        return;
    }
    if (control.action == "vpn-start") {
        sendControlAck_(control.requestId, true, TqString());
        if (ws_->state() == TqAbstractSocket::SocketConnected && wsAuthenticated_ && !wsHotspot_.trimmed().isEmpty()) {
            // An open TUN, or one being opened or closed, needs only the state sent again;
            // otherwise it is created now on the live session.
            if (tun_->isOpen() || tunTransition_.load(std::memory_order_acquire)) {
                createTunAfterWelcome_ = false;
                sendClientState_();
            } else {
                createTunAfterWelcome_ = true;
                createTun();
            }
            return;
        }
        // Without a live authenticated session the channel reconnects, and the welcome creates the
        // TUN.
        createTunAfterWelcome_ = true;
        beginControlledReconnect_(true);
        return;
    }
    if (control.action == "apply-config") {
        applyConfigFromServer_(control);
        return;
    }
    sendControlAck_(control.requestId, false, TqString("unsupported action"));
}

void OrvexVpnAgent::applyConfigFromServer_(OrvexControlMessages::Control const& control) {
    // The server may only say where and how the control channel connects; a command that names
    // any other key is refused whole, before anything is written.
    for (auto const& [key, text] : control.config) {
        if (!OrvexControlMessages::isServerSettableKey(key)) {
            logLimited_(configRefusedLogLimit_, "WARNING: Refusing apply-config from the server: key " + excerpt(key) +
                                                    " may not be set remotely");
            sendControlAck_(control.requestId, false, TqString("apply-config failed"));
            return;
        }
    }
    for (auto const& [key, text] : control.config) {
        if (!setRemoteConfig(key, text)) {
            sendControlAck_(control.requestId, false, TqString("apply-config failed"));
            return;
        }
    }
    sendControlAck_(control.requestId, true, TqString());
    // Written keys take effect through a controlled reconnect; an empty command only reports the
    // state.
    if (!control.config.empty())
        beginControlledReconnect_(false);
    else
        sendClientState_();
}

void OrvexVpnAgent::sendControlAck_(TqString const& requestId, bool ok, TqString const& error) {
    if (ws_->state() != TqAbstractSocket::SocketConnected)
        return;
    sendControlText_(OrvexControlMessages::controlAck(requestId, ok, error));
}

void OrvexVpnAgent::sendClientState_() {
    if (!wsAuthenticated_ || ws_->state() != TqAbstractSocket::SocketConnected)
        return;
    sendControlText_(OrvexControlMessages::state(controlClient_()));
}

// Only the counters are reset; the drop baseline takes the TUN's current count, so drops are
// counted from now.
bool OrvexVpnAgent::clearLog() {
    meshTxPackets_ = 0;
    meshRxPackets_ = 0;
    tunDropBaseline_ = tun_->packetsDropped();
    lastTxPacketLogMs_ = 0;
    lastRxPacketLogMs_ = 0;
    suppressedTxPacketLogs_ = 0;
    suppressedRxPacketLogs_ = 0;
    log_("Log cleared, counters reset");
    return true;
}

// Converts the server's text to the key's type before writing. For a bound key the type comes from
// its default; otherwise from the stored value. Example: kind 9800 and text "443" gives 443; kind
// true and text "maybe" is refused; kind 2.5 or a string keeps the text.
bool OrvexVpnAgent::setRemoteConfig(TqString key, TqString value) {
    TqJsonValue current;
    TqRemoteObject::tryFindValueNoLog_(TqJsonValue(mergedConfig()), key, current);
    // A bound key takes the text as its member's type, as a value from the key's own channel does;
    // any other key follows the kind of the value it holds now.
    TqJsonValue kind;
    if (!boundConfigDefault(key, kind))
        kind = current;
    TqJsonValue converted(value);
    // A whole finite double such as 3.0 is treated as an integer kind, so "7" is stored as 7; 2.5
    // is not.
    const bool wholeDouble =
        kind.isDouble() && std::isfinite(kind.toDouble()) && std::trunc(kind.toDouble()) == kind.toDouble();
    if (kind.isBool()) {
        bool flag = false;
        if (!TqRemoteObject::receivedTextToValue_<bool>(value, flag)) {
            logLimited_(configValueLogLimit_,
                        "WARNING: Configuration value for " + excerpt(key) + " refused: not a boolean");
            return false;
        }
        converted = TqJsonValue(flag);
    } else if (kind.isInteger() || wholeDouble) {
        int number = 0;
        if (!TqRemoteObject::receivedTextToValue_<int>(value, number)) {
            logLimited_(configValueLogLimit_,
                        "WARNING: Configuration value for " + excerpt(key) + " refused: not an integer");
            return false;
        }
        converted = TqJsonValue(number);
    }
    return setConfigValue(key, converted, true, true);
}
