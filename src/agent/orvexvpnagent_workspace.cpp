/*
 * Loads the workspace's hotspot list and the device list of one selected hotspot from the account
 * API, and publishes each as a JSON state with a status of "idle", "loading", "ready" or "error".
 * Each refresh needs a session token and a workspace id. Each keeps one outstanding request,
 * tagged with a serial that its reply callback compares with the stored one, so a reply that has
 * been superseded is dropped. The catalogue reply also clears the endpoint state when the
 * inspected hotspot has disappeared. resetUserDataStates_ wipes both states, and
 * resolvePreferredWorkspaceForCatalog_ may switch the workspace after sign-in before polling
 * starts.
 */
#include "agent/orvexaccountapi.h"
#include "agent/orvexvpnagent.h"

#include "core/types/tqjsondocument.h"

// The workspace's VPN catalogue (its hotspots) and the endpoints (the devices of one hotspot), each
// with at most one request outstanding and shown on its state channel; the workspace a platform
// administrator works in.

bool OrvexVpnAgent::refreshVpnCatalog() {
    // Without a token only the auth state is changed and published; the catalogue state is left as
    // it was.
    if (userSessionToken_.isEmpty()) {
        userAuthStatus_ = "logged_out";
        userAuthError_ = "Authentication required";
        publishAuthState_();
        return false;
    }
    // A workspace id made only of whitespace counts as missing, and the list is emptied so that no
    // hotspots from an earlier workspace stay on show.
    if (userWorkspaceId_.trimmed().isEmpty()) {
        vpnCatalogStatus_ = "error";
        vpnCatalogError_ = "Workspace context unavailable";
        vpnCatalogHotspots_ = TqJsonArray();
        publishVpnCatalogState_();
        return false;
    }
    // The caller still gets true: a refresh is already under way, and its reply will update the
    // state.
    if (vpnCatalogRequestInFlight_)
        return true;

    // The serial is stored before dispatch so that the callback can tell whether a later refresh
    // or a reset has replaced this request.
    const std::uint64_t serial = nextUserRequestSerial_();
    vpnCatalogRequestSerial_ = serial;
    vpnCatalogRequestInFlight_ = true;
    // A list on show keeps its status until the reply.
    if (!vpnCatalogHotspots_.isEmpty() && vpnCatalogStatus_ != "idle" && vpnCatalogStatus_ != "error") {
        vpnCatalogError_.clear();
    } else {
        // An empty list, or an idle or error status, switches to "loading" and publishes it.
        // Example: status "error" with an old list still held becomes "loading" and is published.
        vpnCatalogStatus_ = "loading";
        vpnCatalogError_.clear();
        publishVpnCatalogState_();
    }

    // The workspace id is percent-encoded as a single path segment.
    const TqString path = "/api/workspaces/" + OrvexAccountApi::percentEncodeSegment(userWorkspaceId_) + "/hotspots";
    dispatchUserHttpRequest_(TqHttpClient::Get, path, TqByteArray(), TqString(),
                             [this, serial](UserHttpResult_ const& result) {
                                 // A stale reply changes nothing, not even the in-flight flag,
                                 // because that flag now belongs to the newer request.
                                 if (vpnCatalogRequestSerial_ != serial)
                                     return;
                                 // The flag is cleared before the outcome is examined, so every
                                 // outcome, including 401, allows the next refresh to dispatch.
                                 vpnCatalogRequestInFlight_ = false;
                                 // A 401 counts only when the transport succeeded.
                                 // handleUserUnauthorized_ takes over, and the catalogue state is
                                 // not published here.
                                 if (result.transportOk && result.httpStatus == 401) {
                                     handleUserUnauthorized_("Session expired");
                                     return;
                                 }
                                 // On failure the previous hotspot list is kept, and only the
                                 // status and error change.
                                 if (!result.transportOk || result.httpStatus < 200 || result.httpStatus > 299) {
                                     vpnCatalogStatus_ = "error";
                                     vpnCatalogError_ = userResponseErrorMessage_(result, "Unable to load VPN list");
                                     publishVpnCatalogState_();
                                     return;
                                 }
                                 TqJsonArray hotspots;
                                 // A body from which findList, given "hotspots" and "nodes",
                                 // yields no list is treated as an error, and the old list stays.
                                 if (!OrvexAccountApi::findList(OrvexAccountApi::parse(result.body).root(), "hotspots",
                                                                "nodes", hotspots)) {
                                     vpnCatalogStatus_ = "error";
                                     vpnCatalogError_ = "VPN list response is invalid";
                                     publishVpnCatalogState_();
                                     return;
                                 }
                                 vpnCatalogHotspots_ = hotspots;
                                 // The inspected hotspot is looked up by id or name. Clearing
                                 // vpnEndpointsHotspotId_ also makes any outstanding device reply
                                 // for that hotspot return early in its own callback.
                                 if (!inspectedHotspotId_.trimmed().isEmpty() &&
                                     OrvexAccountApi::indexOfIdOrName(vpnCatalogHotspots_, inspectedHotspotId_) < 0) {
                                     // The inspected hotspot is gone from the workspace.
                                     inspectedHotspotId_.clear();
                                     vpnEndpointsHotspotId_.clear();
                                     vpnEndpointsStatus_ = "idle";
                                     vpnEndpointsError_.clear();
                                     vpnEndpointDevices_ = TqJsonArray();
                                     vpnEndpointDevicesByHotspot_.clear();
                                     ++meshDirectoryGeneration_;
                                     publishVpnEndpointsState_();
                                 }
                                 vpnCatalogStatus_ = "ready";
                                 vpnCatalogError_.clear();
                                 publishVpnCatalogState_();
                             });
    return true;
}

// The id is taken by value and trimmed, so " h1 " and "h1" name the same hotspot.
bool OrvexVpnAgent::refreshVpnEndpoints(TqString hotspotId) {
    if (userSessionToken_.isEmpty()) {
        userAuthStatus_ = "logged_out";
        userAuthError_ = "Authentication required";
        publishAuthState_();
        return false;
    }
    // The per-hotspot device cache is kept here; only the shown devices and the mesh directory are
    // cleared.
    if (userWorkspaceId_.trimmed().isEmpty()) {
        vpnEndpointsStatus_ = "error";
        vpnEndpointsError_ = "Workspace context unavailable";
        vpnEndpointDevices_ = TqJsonArray();
        clearMeshPeerDirectory_();
        publishVpnEndpointsState_();
        return false;
    }
    const TqString hotspot = hotspotId.trimmed();
    // An empty id means no hotspot is selected: the endpoint state returns to idle and is
    // published, and the call counts as a success.
    if (hotspot.isEmpty()) {
        inspectedHotspotId_.clear();
        vpnEndpointsHotspotId_.clear();
        vpnEndpointsStatus_ = "idle";
        vpnEndpointsError_.clear();
        vpnEndpointDevices_ = TqJsonArray();
        clearMeshPeerDirectory_();
        publishVpnEndpointsState_();
        return true;
    }
    // Only a repeat for the hotspot already in flight is absorbed; any other hotspot dispatches a
    // new request.
    if (vpnEndpointsRequestInFlight_ && vpnEndpointsRequestHotspotId_ == hotspot)
        return true;

    // A request for another hotspot replaces the outstanding one, whose reply becomes stale.
    vpnEndpointsHotspotId_ = hotspot;
    const std::uint64_t serial = nextUserRequestSerial_();
    vpnEndpointsRequestSerial_ = serial;
    vpnEndpointsRequestInFlight_ = true;
    vpnEndpointsRequestHotspotId_ = hotspot;
    // Devices cached from an earlier reply for this hotspot are shown at once. Without a cache
    // entry, the previous hotspot's devices remain in vpnEndpointDevices_.
    if (const auto known = vpnEndpointDevicesByHotspot_.find(hotspot); known != vpnEndpointDevicesByHotspot_.end())
        vpnEndpointDevices_ = known->second;
    // Example: hotspot A is ready with five devices, and B is selected with nothing cached. The
    // list is not empty and the status is "ready", so nothing is published until B's reply
    // arrives.
    if (!vpnEndpointDevices_.isEmpty() && vpnEndpointsStatus_ != "idle" && vpnEndpointsStatus_ != "error") {
        vpnEndpointsError_.clear();
    } else {
        vpnEndpointsStatus_ = "loading";
        vpnEndpointsError_.clear();
        publishVpnEndpointsState_();
    }

    const TqString path = "/api/workspaces/" + OrvexAccountApi::percentEncodeSegment(userWorkspaceId_) +
                          "/hotspots/" + OrvexAccountApi::percentEncodeSegment(hotspot) + "/devices";
    dispatchUserHttpRequest_(
        TqHttpClient::Get, path, TqByteArray(), TqString(), [this, serial, hotspot](UserHttpResult_ const& result) {
            // A reply whose serial was replaced by a newer request or by a reset is ignored.
            if (vpnEndpointsRequestSerial_ != serial)
                return;
            // Both in-flight markers are cleared before the hotspot check, so a dropped reply does
            // not block the next request for the same hotspot.
            vpnEndpointsRequestInFlight_ = false;
            vpnEndpointsRequestHotspotId_.clear();
            // The hotspot was let go meanwhile (an empty selection, or the catalogue dropped it):
            // its devices are no longer wanted.
            if (vpnEndpointsHotspotId_ != hotspot)
                return;
            // A 401 goes to handleUserUnauthorized_, and the endpoint state is not published here.
            if (result.transportOk && result.httpStatus == 401) {
                handleUserUnauthorized_("Session expired");
                return;
            }
            // On error the mesh directory is cleared, while the last device list stays in
            // vpnEndpointDevices_.
            if (!result.transportOk || result.httpStatus < 200 || result.httpStatus > 299) {
                vpnEndpointsStatus_ = "error";
                vpnEndpointsError_ = userResponseErrorMessage_(result, "Unable to load endpoints");
                clearMeshPeerDirectory_();
                publishVpnEndpointsState_();
                return;
            }
            TqJsonArray devices;
            if (!OrvexAccountApi::findList(OrvexAccountApi::parse(result.body).root(), "clients", "devices",
                                           devices)) {
                vpnEndpointsStatus_ = "error";
                vpnEndpointsError_ = "Endpoint response is invalid";
                clearMeshPeerDirectory_();
                publishVpnEndpointsState_();
                return;
            }
            // The devices become the current list and the cache entry for this hotspot, then are
            // persisted and the directory rebuilt. The status becomes "ready" only after all of
            // these.
            vpnEndpointDevices_ = devices;
            vpnEndpointDevicesByHotspot_[vpnEndpointsHotspotId_] = devices;
            persistMeshOfflinePeers_(vpnEndpointsHotspotId_, devices);
            rebuildMeshPeerDirectory_();
            vpnEndpointsStatus_ = "ready";
            vpnEndpointsError_.clear();
            publishVpnEndpointsState_();
        });
    return true;
}

// Sends the catalogue as a compact JSON object carrying the workspace id, the active hotspot, the
// list, the status and the error. The signal, a state name and the oversize flag are passed along
// to publishAccountStateText_.
void OrvexVpnAgent::publishVpnCatalogState_() {
    TqJsonObject state;
    state["activeHotspotId"] = TqJsonValue(wsHotspot_);
    state["error"] = TqJsonValue(vpnCatalogError_);
    state["hotspots"] = TqJsonValue(vpnCatalogHotspots_);
    state["status"] = TqJsonValue(vpnCatalogStatus_);
    state["workspaceId"] = TqJsonValue(userWorkspaceId_);
    publishAccountStateText_(vpnCatalogStateSignal_, "vpnCatalogState",
                             TqJsonDocument(state).toJson(TqJsonDocument::Compact), vpnCatalogStateOversize_);
}

// hotspotId is the hotspot whose devices were requested, and it may differ from activeHotspotId,
// which is taken from wsHotspot_.
void OrvexVpnAgent::publishVpnEndpointsState_() {
    TqJsonObject state;
    state["activeHotspotId"] = TqJsonValue(wsHotspot_);
    state["devices"] = TqJsonValue(vpnEndpointDevices_);
    state["error"] = TqJsonValue(vpnEndpointsError_);
    state["hotspotId"] = TqJsonValue(vpnEndpointsHotspotId_);
    state["status"] = TqJsonValue(vpnEndpointsStatus_);
    state["workspaceId"] = TqJsonValue(userWorkspaceId_);
    publishAccountStateText_(vpnEndpointsStateSignal_, "vpnEndpointsState",
                             TqJsonDocument(state).toJson(TqJsonDocument::Compact), vpnEndpointsStateOversize_);
}

// Polling is stopped first. Both states return to idle, but nothing is published here.
void OrvexVpnAgent::resetUserDataStates_() {
    stopUserDataPolling_();
    vpnCatalogStatus_ = "idle";
    vpnCatalogError_.clear();
    vpnCatalogHotspots_ = TqJsonArray();
    vpnCatalogRequestInFlight_ = false;
    vpnEndpointsStatus_ = "idle";
    vpnEndpointsError_.clear();
    inspectedHotspotId_.clear();
    vpnEndpointsHotspotId_.clear();
    vpnEndpointDevices_ = TqJsonArray();
    vpnEndpointDevicesByHotspot_.clear();
    clearMeshPeerDirectory_();
    vpnEndpointsRequestInFlight_ = false;
    vpnEndpointsRequestHotspotId_.clear();
    // Replies to requests sent before the reset belong to a session or workspace that is gone.
    vpnCatalogRequestSerial_ = nextUserRequestSerial_();
    vpnEndpointsRequestSerial_ = nextUserRequestSerial_();
}

// Lists the user's workspaces after sign-in. authSerial ties the reply to the sign-in that sent
// it, so the reply is ignored once the auth serial moves on.
void OrvexVpnAgent::resolvePreferredWorkspaceForCatalog_(std::uint64_t authSerial) {
    dispatchUserHttpRequest_(
        TqHttpClient::Get, "/api/workspaces", TqByteArray(), TqString(),
        [this, authSerial](UserHttpResult_ const& result) {
            if (userAuthRequestSerial_ != authSerial)
                return;
            if (result.transportOk && result.httpStatus == 401) {
                handleUserUnauthorized_("Session expired");
                return;
            }
            // Any failure keeps the workspace the app context named.
            const TqJsonDocument document = result.transportOk && result.httpStatus >= 200 && result.httpStatus <= 299
                                                ? OrvexAccountApi::parse(result.body)
                                                : TqJsonDocument();
            // Only an array root is used. preferredWorkspace gets the list, the user's email and
            // the current id, and a change is applied only when the choice is non-empty and
            // differs from the current id.
            if (document.root().isArray()) {
                const TqString chosen =
                    OrvexAccountApi::preferredWorkspace(document.root().toArray(), userEmail_, userWorkspaceId_);
                if (!chosen.isEmpty() && chosen != userWorkspaceId_) {
                    // The new id is saved with the session and then published on the auth,
                    // catalogue and endpoint channels, so all three carry the same workspaceId.
                    userWorkspaceId_ = chosen;
                    saveUserSession_();
                    log_("Preferred workspace selected for VPN catalog: " + userWorkspaceId_);
                    publishAuthState_();
                    publishVpnCatalogState_();
                    publishVpnEndpointsState_();
                }
            }
            // Polling starts after success and after any failure other than 401, and the first
            // poll runs at once.
            startUserDataPolling_();
            pollUserData_(true);
        });
}

// Returns an empty object when no hotspot matches. The index is cast to size_t only after the
// negative check.
TqJsonObject OrvexVpnAgent::findVpnCatalogHotspotById_(TqString const& idOrName) const {
    const long index = OrvexAccountApi::indexOfIdOrName(vpnCatalogHotspots_, idOrName);
    return index < 0 ? TqJsonObject() : vpnCatalogHotspots_[std::size_t(index)].toObject();
}
