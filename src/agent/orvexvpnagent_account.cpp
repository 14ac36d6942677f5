/*
 * Sends the agent's account-service HTTP requests and turns a VPN start or stop on a workspace
 * device into one of them. dispatchUserHttpRequest_ refuses plain HTTP when secure transport is
 * required; otherwise it builds a client, attaches the session token only when it belongs to the
 * current base URL, and arms a time-out. The finished, error and time-out paths share one state
 * object, so whichever fires first completes the request. setEndpointVpnStateInternal_ tags each
 * action with a serial from nextUserRequestSerial_, so only the newest action's reply changes the
 * published endpoint state. A 404 for the agent's own device triggers one device registration and
 * a single retry.
 */
#include "agent/orvexaccountapi.h"
#include "agent/orvexvpnagent.h"

#include "core/threads/tqtimer.h"

#include <memory>
#include <utility>

// The account service's request road: every request of the account client leaves through
// dispatchUserHttpRequest_ on a client of its own, and its caller hears of it exactly once.

namespace {

// A request that has neither answered nor failed by then is abandoned.
constexpr int kUserRequestTimeoutMs = 12000;

// What the three ends of one request (finished, error, time-out) share: whichever comes first
// completes it, the others then find it done.
struct UserRequestState {
    // Set by the first completion; every later end sees it and returns without touching the client
    // or timer.
    bool done = false;
    // Moved out at completion, so the state no longer holds the caller's callback once it has run.
    OrvexVpnAgent::UserHttpCallback_ callback;
};

} // namespace

// The refused path answers synchronously with kInsecureTransportError, before any client or timer
// exists.
void OrvexVpnAgent::dispatchUserHttpRequest_(TqHttpClient::Method method, TqString const& path,
                                             TqByteArray const& body, TqString const& contentType,
                                             UserHttpCallback_ done, bool withSessionToken) {
    // Credentials and account data never go out in the clear unless the configuration allows it.
    if (refusesPlainUserApi_()) {
        UserHttpResult_ refused;
        refused.errorCode = OrvexAccountApi::kInsecureTransportError;
        if (done)
            done(refused);
        return;
    }

    auto* client = new TqHttpClient(this);
    client->setHeader("Accept", "application/json");
    const TqString token = userSessionToken_.trimmed();
    // A token issued for a different base URL is not sent to the current one, even when the caller
    // asks for it.
    if (withSessionToken && sessionTokenIsForBaseUrl_())
        client->setHeader("Authorization", "Bearer " + token);
    const TqString url = buildUserApiUrl_(path);

    // Captured by value in all three handlers, so it lives as long as any of them can still run.
    auto state = std::make_shared<UserRequestState>();
    state->callback = std::move(done);
    auto* timer = new TqTimer(client);
    timer->setSingleShot(true);
    timer->setInterval(kUserRequestTimeoutMs);

    const auto complete = [state, client, timer](bool ok, int code) {
        if (state->done)
            return;
        state->done = true;
        timer->stop();
        timer->deleteLater();
        UserHttpResult_ result;
        result.transportOk = ok;
        result.errorCode = code;
        // Status, headers and body are read into the result before the client is scheduled for
        // deletion.
        result.httpStatus = client->statusCode();
        result.headers = client->responseHeaders();
        result.body = client->responseBody();
        // Deferred, so the client outlives this call; asked before the callback runs, which
        // leaves nothing to touch once it has.
        client->deleteLater();
        // Taken into a local first, so a callback that starts another request finds this state
        // already emptied.
        const UserHttpCallback_ callback = std::move(state->callback);
        if (callback)
            callback(result);
    };
    TqObject::connect(client, &TqHttpClient::finished, [complete](TqByteArray const&) { complete(true, 0); });
    TqObject::connect(client, &TqHttpClient::errorOccurred, [complete](int code) { complete(false, code); });
    // Aborting may itself report an error; whichever completion runs first stands, and the later
    // one finds the request done.
    TqObject::connect(timer, &TqTimer::timeout, [complete, client] {
        client->abort();
        complete(false, OrvexAccountApi::kTimeoutError);
    });

    bool sent = false;
    // Get, Head and Delete send no body or content type; Post, Put and Patch default an empty
    // content type to application/json; any other method leaves sent false.
    switch (method) {
    case TqHttpClient::Get:
    case TqHttpClient::Head:
    case TqHttpClient::Delete:
        sent = client->request(method, url, TqByteArray(), TqString());
        break;
    case TqHttpClient::Post:
    case TqHttpClient::Put:
    case TqHttpClient::Patch:
        sent = client->request(method, url, body, contentType.isEmpty() ? TqString("application/json") : contentType);
        break;
    default:
        break;
    }
    if (!sent) {
        // When the client already failed inside request(), that completion stands.
        complete(false, -1);
        return;
    }
    // The client may already have finished or failed during request(); the timer is started only
    // for a request still open.
    if (!state->done)
        timer->start();
}

std::uint64_t OrvexVpnAgent::nextUserRequestSerial_() {
    // Pre-increment, so the first serial handed out is 1.
    return ++userRequestSerial_;
}

TqString OrvexVpnAgent::normalizedUserApiBaseUrl_(TqString const& url) const {
    return OrvexAccountApi::normalizedBaseUrl(url);
}

TqString OrvexVpnAgent::buildUserApiUrl_(TqString const& path) const {
    return OrvexAccountApi::buildUrl(userApiBaseUrl_, path);
}

TqString OrvexVpnAgent::userResponseErrorMessage_(UserHttpResult_ const& result, TqString const& fallback) const {
    return OrvexAccountApi::userErrorText(result.transportOk, result.errorCode, result.httpStatus, result.body,
                                          fallback);
}

bool OrvexVpnAgent::sessionTokenIsForBaseUrl_() const {
    return !userSessionToken_.trimmed().isEmpty() && userSessionBaseUrl_ == userApiBaseUrl_;
}

bool OrvexVpnAgent::refusesPlainUserApi_() const {
    return vpnRequireSecureTransport_ && OrvexAccountApi::isPlainHttp(userApiBaseUrl_);
}

bool OrvexVpnAgent::setEndpointVpnState(TqString hotspotId, TqString clientId, bool enabled) {
    // The public entry always permits the one register-and-retry step.
    return setEndpointVpnStateInternal_(hotspotId, clientId, enabled, true);
}

bool OrvexVpnAgent::setEndpointVpnStateInternal_(TqString hotspotId, TqString clientId, bool enabled,
                                                 bool retryAllowed) {
    if (userSessionToken_.isEmpty()) {
        userAuthStatus_ = "logged_out";
        userAuthError_ = "Authentication required";
        publishAuthState_();
        return false;
    }
    const TqString hotspot = hotspotId.trimmed();
    // Recorded before the workspace check, so the hotspot is kept even when the action is refused.
    vpnEndpointsHotspotId_ = hotspot;
    if (userWorkspaceId_.trimmed().isEmpty()) {
        vpnEndpointsStatus_ = "error";
        vpnEndpointsError_ = "Workspace context unavailable";
        vpnEndpointDevices_ = TqJsonArray();
        publishVpnEndpointsState_();
        return false;
    }
    // A reply carrying an older serial is ignored: if action 3 answers after action 4 has started,
    // only action 4's reply updates the state.
    const std::uint64_t serial = nextUserRequestSerial_();
    endpointActionRequestSerial_ = serial;
    vpnEndpointsStatus_ = "loading";
    vpnEndpointsError_.clear();
    publishVpnEndpointsState_();

    const TqString device = clientId.trimmed();
    TqJsonObject body;
    // For example, enabled with hotspot "h1" gives {"action":"vpn-start","hotspotId":"h1"}; an
    // empty hotspot leaves that key out.
    body["action"] = TqJsonValue(TqString(enabled ? "vpn-start" : "vpn-stop"));
    if (!hotspot.isEmpty())
        body["hotspotId"] = TqJsonValue(hotspot);
    ensureClientIdentity_();
    const TqString ownId = clientId_.trimmed();
    const TqString path = "/api/workspaces/" + OrvexAccountApi::percentEncodeSegment(userWorkspaceId_) + "/devices/" +
                          OrvexAccountApi::percentEncodeSegment(device) + "/actions";
    dispatchUserHttpRequest_(
        TqHttpClient::Post, path, OrvexAccountApi::jsonBody(body), "application/json",
        [this, serial, hotspot, device, ownId, enabled, retryAllowed](UserHttpResult_ const& result) {
            // Drops replies that a newer action has superseded.
            if (endpointActionRequestSerial_ != serial)
                return;
            if (result.transportOk && result.httpStatus == 401) {
                handleUserUnauthorized_("Session expired");
                return;
            }
            if (result.transportOk && result.httpStatus >= 200 && result.httpStatus <= 299) {
                // The list request that follows is not a duplicate of one in flight.
                vpnEndpointsRequestInFlight_ = false;
                vpnEndpointsRequestHotspotId_.clear();
                refreshLocalDeviceAssignment_(true);
                refreshVpnEndpoints(hotspot);
                return;
            }
            // Only the agent's own device is registered. The retry passes retryAllowed false, so a
            // second 404 falls through to the error branch.
            if (result.transportOk && result.httpStatus == 404 && retryAllowed && !ownId.isEmpty() && device == ownId) {
                // The service does not know this device yet: register it and try once more.
                ensureLocalDeviceRegistered_([this, serial, hotspot, device, enabled](bool ok) {
                    // Checked again because another action may have started while registration was
                    // running.
                    if (endpointActionRequestSerial_ != serial)
                        return;
                    if (ok) {
                        setEndpointVpnStateInternal_(hotspot, device, enabled, false);
                        return;
                    }
                    vpnEndpointsStatus_ = "error";
                    vpnEndpointsError_ = "Unable to register local device";
                    publishVpnEndpointsState_();
                });
                return;
            }
            vpnEndpointsStatus_ = "error";
            vpnEndpointsError_ = userResponseErrorMessage_(result, "Unable to update endpoint");
            publishVpnEndpointsState_();
        });
    // True means only that the request was handed to the dispatcher; its outcome arrives through
    // the published endpoint state.
    return true;
}
