/*
 * Registration (POST), record fetch (GET) and token recovery each run as one asynchronous request
 * at a time. Each request is guarded by an in-flight flag and by a serial taken from
 * nextUserRequestSerial_, and a reply whose serial no longer matches is dropped. A successful
 * reply hands the device record to reconcileLocalDeviceAssignment_. That method either
 * re-registers to obtain a missing token or passes the fields to applyRemoteHotspotAssignment_,
 * which snapshots local connection state, asks OrvexDeviceAssignment::decide for a Plan and
 * carries out its steps. When the secret store accepts the token, the saved configuration value is
 * overwritten with an empty string.
 */
#include "agent/orvexaccountapi.h"
#include "agent/orvexdeviceassignment.h"
#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "core/fs/tqvolt.h"

#include <filesystem>
#include <system_error>
#include <utility>

// This device in the signed-in user's workspace: its registration with the mesh identity, its
// record (which carries the hotspot assignment and the device-scoped token), the token's keeping in
// the secret store, and the reconciliation of every record with the local control-channel target.
//
// The token lives in memory ("ws/device_token", whose key is secret and so masked wherever the
// configuration leaves the process) and on disk in the secret store only. Only persist, clear and
// restore below write or remove that secret.

namespace {

// Reading or removing would create the store's directory; a store never written holds nothing.
bool storeExists(TqVolt const& store) {
    // The error_code overload makes a missing or unreadable path yield false instead of throwing.
    std::error_code ignored;
    return std::filesystem::is_directory(store.rootPath().toStdString(), ignored);
}

} // namespace

// Returns false and calls done(false) at once when the session token, workspace or client id is
// blank. Otherwise done is queued and true is returned; the queued callback fires only when the
// reply arrives. Concurrent callers join the single in-flight request, and every queued callback
// receives the same result.
bool OrvexVpnAgent::ensureLocalDeviceRegistered_(std::function<void(bool)> done) {
    if (userSessionToken_.trimmed().isEmpty() || userWorkspaceId_.trimmed().isEmpty()) {
        if (done)
            done(false);
        return false;
    }
    ensureClientIdentity_();
    const TqString clientId = clientId_.trimmed();
    if (clientId.isEmpty()) {
        if (done)
            done(false);
        return false;
    }
    if (done)
        pendingRegistrationCallbacks_.push_back(std::move(done));
    // A call made while a request is pending only adds its callback, so the body below is built
    // and sent once per request.
    if (deviceRegistrationInFlight_)
        return true;

    TqJsonObject body;
    body["machineName"] = TqJsonValue(machineName_);
    body["agentVersion"] = TqJsonValue(agentVersion_);
    body["platform"] = TqJsonValue(platform_);
    // The end-to-end fields are sent only when ensureMeshIdentity_ succeeds; otherwise
    // registration goes ahead with just the machine name, version and platform.
    if (ensureMeshIdentity_()) {
        const DeviceIdentitySnapshot identity = meshIdentity_.snapshot();
        body["e2eeCapable"] = TqJsonValue(identity.e2eeCapable);
        body["e2eeIdentityPubKey"] = TqJsonValue(identity.identityPublicKey);
        body["e2eeStaticEncPubKey"] = TqJsonValue(identity.staticEncryptionPublicKey);
        body["e2eeFingerprint"] = TqJsonValue(identity.fingerprint);
        body["e2eeKeyVersion"] = TqJsonValue(static_cast<long long>(identity.keyVersion));
        body["e2eeDataTransportPreference"] = TqJsonValue(orvex::meshv2::normalizeDataTransport(meshDataTransport_));
        body["e2eeSupportedTransports"] =
            TqJsonValue(orvex::meshv2::normalizeSupportedDataTransports(meshSupportedTransports_));
    }

    // The serial is recorded before dispatch so the reply can tell whether a newer registration
    // has replaced this one.
    const std::uint64_t serial = nextUserRequestSerial_();
    deviceRegistrationRequestSerial_ = serial;
    deviceRegistrationInFlight_ = true;
    // Both ids are percent-encoded as single path segments, so a client id containing '/' stays
    // one segment.
    const TqString path = "/api/workspaces/" + OrvexAccountApi::percentEncodeSegment(userWorkspaceId_) + "/devices/" +
                          OrvexAccountApi::percentEncodeSegment(clientId);
    dispatchUserHttpRequest_(
        TqHttpClient::Post, path, OrvexAccountApi::jsonBody(body), "application/json",
        [this, serial](UserHttpResult_ const& result) {
            // A superseded reply returns without touching the flag or the queued callbacks, which
            // belong to the request that replaced it.
            if (deviceRegistrationRequestSerial_ != serial)
                return;
            // Callbacks are taken out and the flag is cleared before anything runs. A callback, or
            // the reconciliation below, that calls ensureLocalDeviceRegistered_ again therefore
            // starts a fresh request instead of joining this finished one.
            std::vector<std::function<void(bool)>> callbacks;
            callbacks.swap(pendingRegistrationCallbacks_);
            deviceRegistrationInFlight_ = false;
            bool ok = false;
            // 401 counts only when the transport succeeded: the session is dropped and every
            // callback gets false. Transport failures and other non-2xx statuses are only logged.
            if (result.transportOk && result.httpStatus == 401) {
                handleUserUnauthorized_("Session expired");
            } else if (!result.transportOk || result.httpStatus < 200 || result.httpStatus > 299) {
                log_("Unable to register local device: " +
                     userResponseErrorMessage_(result, "Device registration failed"));
            } else {
                const TqJsonDocument document = OrvexAccountApi::parse(result.body);
                if (document.root().isObject())
                    reconcileLocalDeviceAssignment_(document.root().toObject());
                // 201 means the device was created; any other 2xx counts as already registered.
                // Success stands even when the body is not a JSON object; reconciliation is then
                // skipped.
                log_(result.httpStatus == 201 ? TqString("Registered local device in workspace")
                                              : TqString("Local device already registered in workspace"));
                ok = true;
            }
            for (auto& callback : callbacks)
                callback(ok);
        });
    return true;
}

// Sends a GET to the same device path. Returns true when a request is sent or already pending; a
// pending request is not duplicated, and its registerWhenMissing applies instead of this call's.
bool OrvexVpnAgent::refreshLocalDeviceAssignment_(bool registerWhenMissing) {
    if (userSessionToken_.trimmed().isEmpty() || userWorkspaceId_.trimmed().isEmpty())
        return false;
    ensureClientIdentity_();
    const TqString clientId = clientId_.trimmed();
    if (clientId.isEmpty())
        return false;
    if (deviceAssignmentRequestInFlight_)
        return true;

    const std::uint64_t serial = nextUserRequestSerial_();
    deviceAssignmentRequestSerial_ = serial;
    deviceAssignmentRequestInFlight_ = true;
    const TqString path = "/api/workspaces/" + OrvexAccountApi::percentEncodeSegment(userWorkspaceId_) + "/devices/" +
                          OrvexAccountApi::percentEncodeSegment(clientId);
    dispatchUserHttpRequest_(TqHttpClient::Get, path, TqByteArray(), TqString(),
                             [this, serial, registerWhenMissing](UserHttpResult_ const& result) {
                                 if (deviceAssignmentRequestSerial_ != serial)
                                     return;
                                 deviceAssignmentRequestInFlight_ = false;
                                 // Transport failures end silently here, unlike registration,
                                 // which logs them.
                                 if (!result.transportOk)
                                     return;
                                 if (result.httpStatus == 401) {
                                     handleUserUnauthorized_("Session expired");
                                     return;
                                 }
                                 // 404 means the workspace does not know this client id. With
                                 // registerWhenMissing set, the agent registers and then fetches
                                 // once more with false, so a second 404 cannot start another
                                 // registration.
                                 if (result.httpStatus == 404) {
                                     if (registerWhenMissing)
                                         ensureLocalDeviceRegistered_([this](bool ok) {
                                             if (ok)
                                                 refreshLocalDeviceAssignment_(false);
                                         });
                                     return;
                                 }
                                 if (result.httpStatus < 200 || result.httpStatus > 299)
                                     return;
                                 const TqJsonDocument document = OrvexAccountApi::parse(result.body);
                                 if (document.root().isObject())
                                     reconcileLocalDeviceAssignment_(document.root().toObject());
                             });
    return true;
}

// Returns true when a recovery is already running or has been started, and false only when no user
// session or workspace is set. The new token arrives through the registration reply's
// reconciliation, not through this callback.
bool OrvexVpnAgent::recoverAssignedDeviceToken_(TqString const& reason) {
    if (deviceTokenRefreshInFlight_)
        return true;
    if (userSessionToken_.trimmed().isEmpty() || userWorkspaceId_.trimmed().isEmpty())
        return false;
    deviceTokenRefreshInFlight_ = true;
    // The generation bump and cleared reconnect request are set before the request, so the
    // reconnect decided in the callback starts from a clean state.
    ++wsGeneration_;
    wsReconnectRequested_ = false;
    createTunAfterWelcome_ = true;
    log_("Refreshing device-scoped VPN token: " + reason);
    ensureLocalDeviceRegistered_([this](bool ok) {
        deviceTokenRefreshInFlight_ = false;
        if (!ok) {
            log_("Device token refresh failed");
            scheduleWsReconnect_();
            return;
        }
        log_("Device token refresh completed");
        // Reconnects only when a target is configured, the socket is down and the registration
        // left a token in memory; otherwise the callback only logs.
        if (hasConfiguredWsTarget_() && ws_->state() == TqAbstractSocket::SocketUnconnected &&
            !wsDeviceToken_.trimmed().isEmpty())
            beginControlledReconnect_(true);
    });
    return true;
}

void OrvexVpnAgent::setDeviceTokenInMemory_(TqString const& token) {
    // Neither saved nor published: the user document holds it in memory only, and any later save or
    // publication of that document carries the mask of a secret key instead.
    setConfigValue("ws/device_token", TqJsonValue(token), false, false);
    wsDeviceToken_ = token;
}

// Overwrites the saved configuration value with an empty string so no token text remains in it.
void OrvexVpnAgent::saveEmptyDeviceToken_() {
    setConfigValue("ws/device_token", TqJsonValue(TqString()), true, false);
}

// An empty or whitespace-only token is treated as a clear and reported as success. On a failed
// write, the token is still placed in memory and false is returned, and the saved configuration is
// left as it was.
bool OrvexVpnAgent::persistDeviceTokenSecret_(TqString const& token) {
    const TqString trimmed = token.trimmed();
    if (trimmed.isEmpty()) {
        clearDeviceTokenSecret_();
        return true;
    }
    TqString error;
    const bool stored = makeDeviceTokenVolt_().writeSecret("deviceToken", trimmed, &error);
    if (stored)
        saveEmptyDeviceToken_();
    else
        log_("WARNING: Unable to persist VPN device token in protected storage: " + error);
    setDeviceTokenInMemory_(trimmed);
    return stored;
}

// The configuration save is skipped when memory held no token, so clearing an already-empty token
// writes nothing.
void OrvexVpnAgent::clearDeviceTokenSecret_() {
    const TqVolt store = makeDeviceTokenVolt_();
    if (storeExists(store))
        store.removeSecret("deviceToken", nullptr);
    if (!wsDeviceToken_.trimmed().isEmpty())
        saveEmptyDeviceToken_();
    setDeviceTokenInMemory_(TqString());
}

// A token read from the store replaces whatever the configuration had put in memory.
void OrvexVpnAgent::restoreDeviceTokenSecret_() {
    const TqVolt store = makeDeviceTokenVolt_();
    TqString secret;
    if (storeExists(store) && store.readSecret("deviceToken", secret)) {
        setDeviceTokenInMemory_(secret.trimmed());
        return;
    }
    // A token written into the configuration by hand is discarded, not taken into the store.
    if (!wsDeviceToken_.trimmed().isEmpty())
        saveEmptyDeviceToken_();
    setDeviceTokenInMemory_(TqString());
}

// Every call builds a new TqVolt from the same three names, so persist, clear and restore all
// address one store.
TqVolt OrvexVpnAgent::makeDeviceTokenVolt_() {
    return TqVolt("ORVEX", "OrvexVpnAgent", "vpnDeviceToken");
}

// An empty record is applied as blank fields with enabled false. A record without a url takes the
// wsUrl of its hotspot from the local catalog.
void OrvexVpnAgent::reconcileLocalDeviceAssignment_(TqJsonObject const& record) {
    const OrvexDeviceAssignment::Record read = OrvexDeviceAssignment::read(record);
    if (read.empty) {
        applyRemoteHotspotAssignment_(TqString(), TqString(), TqString(), TqString(), TqString(), false);
        return;
    }
    TqString url = read.url;
    if (url.isEmpty() && !read.hotspot.isEmpty())
        url = jsonString_(findVpnCatalogHotspotById_(read.hotspot), "wsUrl");
    // Example: a record with hotspot "h1", enabled true and no token, while memory holds no token,
    // triggers registration and then one fetch with registerWhenMissing false. If either side
    // already has a token, the record is applied directly.
    if (read.token.isEmpty() && wsDeviceToken_.trimmed().isEmpty() && read.enabled && !read.hotspot.isEmpty()) {
        // The registration reply is expected to carry the token.
        ensureLocalDeviceRegistered_([this](bool ok) {
            if (ok)
                refreshLocalDeviceAssignment_(false);
        });
        return;
    }
    applyRemoteHotspotAssignment_(read.hotspot, url, read.token, read.maskedToken, read.issuedAt, read.enabled);
}

// Returns false only when the plan is Nothing. Token recovery returns its own result, and every
// other step returns true.
bool OrvexVpnAgent::applyRemoteHotspotAssignment_(TqString hotspot, TqString url, TqString token,
                                                  TqString maskedToken, TqString issuedAt, bool enabled) {
    using Assignment = OrvexDeviceAssignment;
    Assignment::Local local;
    local.url = normalizeWsUrl_(wsHost_);
    local.hotspot = wsHotspot_.trimmed();
    local.token = wsDeviceToken_.trimmed();
    local.maskedToken = wsDeviceTokenMasked_.trimmed();
    local.issuedAt = wsDeviceTokenIssuedAt_.trimmed();
    local.hasTarget = hasConfiguredWsTarget_();
    local.tunOpen = tun_ && tun_->isOpen();
    local.tunTransition = tunTransition_.load();
    // Any socket state other than these three is reported to decide as Other.
    switch (ws_->state()) {
    case TqAbstractSocket::SocketUnconnected:
        local.socket = Assignment::Socket::Unconnected;
        break;
    case TqAbstractSocket::SocketConnecting:
        local.socket = Assignment::Socket::Connecting;
        break;
    case TqAbstractSocket::SocketConnected:
        local.socket = Assignment::Socket::Connected;
        break;
    default:
        local.socket = Assignment::Socket::Other;
        break;
    }
    local.authenticated = wsAuthenticated_;
    local.connectAtStart = startupConnectWs_;

    // The trimmed hotspot is used for configuration and logging, while decide receives the values
    // untrimmed.
    const TqString target = hotspot.trimmed();
    const Assignment::Plan plan = Assignment::decide(hotspot, url, token, maskedToken, issuedAt, enabled, local);
    switch (plan.step) {
    case Assignment::Step::Nothing:
        return false;
    case Assignment::Step::FreshToken:
        return recoverAssignedDeviceToken_("Workspace assignment requires a fresh device token");
    case Assignment::Step::RotatedToken:
        return recoverAssignedDeviceToken_("Workspace rotated the VPN device token");
    // Disable clears only what the plan flags, then calls disconnectHotspot, which also blanks the
    // target and closes the tunnel. It returns before any store or select step.
    case Assignment::Step::Disable:
        if (plan.clearToken)
            clearDeviceTokenSecret_();
        if (plan.clearMaskedToken)
            setConfigValue("ws/device_token_masked", TqJsonValue(TqString()), true, false);
        if (plan.clearIssuedAt)
            setConfigValue("ws/device_token_issued_at", TqJsonValue(TqString()), true, false);
        log_("Remote policy disabled local VPN session");
        disconnectHotspot();
        return true;
    default:
        break;
    }

    // Store, select and final steps share this prelude: token and metadata are written first, and
    // wsNoReconnect_ is cleared before the target is chosen.
    if (plan.storeToken)
        persistDeviceTokenSecret_(plan.token);
    if (plan.storeMetadata) {
        setConfigValue("ws/device_token_masked", TqJsonValue(plan.maskedToken), true, false);
        setConfigValue("ws/device_token_issued_at", TqJsonValue(plan.issuedAt), true, false);
    }
    wsNoReconnect_ = false;
    // Target selection writes the same keys as connectHotspot: ws/url is blanked, the normalized
    // host and the hotspot are set, and startup connection is enabled. rebuildWsUrl_ then derives
    // the runtime URL before the state is published.
    if (plan.selectTarget) {
        setConfigValue("ws/url", TqJsonValue(TqString()), true, false);
        setConfigValue("ws/host", TqJsonValue(normalizeWsUrl_(url)), true, false);
        setConfigValue("ws/hotspot", TqJsonValue(target), true, false);
        setConfigValue("startup/connect_ws", TqJsonValue(true), true, false);
        rebuildWsUrl_();
        publishAuthState_();
        publishVpnCatalogState_();
        publishVpnEndpointsState_();
        log_("Remote policy selected hotspot: " + target);
    }
    switch (plan.step) {
    case Assignment::Step::Reconnect:
        // Reconnect asks for the tunnel after the handshake only when it is idle. Wait keeps any
        // earlier request and adds one when idle. Open sends client state to an active tunnel, or
        // creates the tunnel now when idle.
        createTunAfterWelcome_ = plan.tunIdle;
        beginControlledReconnect_(plan.tunIdle);
        break;
    case Assignment::Step::Wait:
        createTunAfterWelcome_ = createTunAfterWelcome_ || plan.tunIdle;
        break;
    case Assignment::Step::Open:
        if (!plan.tunIdle) {
            createTunAfterWelcome_ = false;
            sendClientState_();
        } else {
            createTunAfterWelcome_ = true;
            createTun();
        }
        break;
    default:
        break;
    }
    return true;
}

TqString OrvexVpnAgent::normalizeWsUrl_(TqString const& url) {
    return OrvexDeviceAssignment::normalizedWsUrl(url);
}

TqString OrvexVpnAgent::jsonString_(TqJsonObject const& object, char const* key) {
    return OrvexDeviceAssignment::memberText(object, key);
}
