#include "agent/orvexvpnagent.h"

#include "core/fs/tqsettings.h"
#include "core/fs/tqvolt.h"
#include "core/types/tqjsondocument.h"

// Sign-in and the stored user session in their least form: nothing is signed in or restored, and
// the account state is published as it stands.

bool OrvexVpnAgent::loginUser(TqString, TqString, TqString) {
    return true;
}

bool OrvexVpnAgent::logoutUser() {
    return true;
}

void OrvexVpnAgent::restoreUserSession_() {
    publishAuthState_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();
}

void OrvexVpnAgent::validateStoredSession_() {}

void OrvexVpnAgent::requestUserAppContext_(std::uint64_t, TqString const&) {}

void OrvexVpnAgent::scheduleStoredSessionRetry_(std::uint64_t, TqString const&) {}

void OrvexVpnAgent::handleUserUnauthorized_(TqString const&) {}

void OrvexVpnAgent::saveUserSession_() const {}

void OrvexVpnAgent::clearUserSession_(bool) {}

std::unique_ptr<TqSettings> OrvexVpnAgent::makeUserSessionSettings_() {
    return std::make_unique<TqSettings>("ORVEX", "OrvexVpnAgent");
}

TqVolt OrvexVpnAgent::makeUserSessionVolt_() {
    return TqVolt("ORVEX", "OrvexVpnAgent", "userSession");
}

void OrvexVpnAgent::publishAuthState_() {
    TqJsonObject state;
    state["baseUrl"] = TqJsonValue(userApiBaseUrl_);
    state["status"] = TqJsonValue(userAuthStatus_);
    state["error"] = TqJsonValue(userAuthError_);
    state["email"] = TqJsonValue(userEmail_);
    state["displayName"] = TqJsonValue(userDisplayName_);
    state["workspaceId"] = TqJsonValue(userWorkspaceId_);
    state["role"] = TqJsonValue(userRole_);
    state["expiresAtMs"] = TqJsonValue(static_cast<long long>(userSessionExpiresAtMs_));
    authStateSignal_.publish(TqJsonDocument(state).toJson(TqJsonDocument::Compact));
}
