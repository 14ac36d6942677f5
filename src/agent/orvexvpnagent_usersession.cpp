/*
 * Keeps the user's sign-in to the account service. Sign-in posts the credentials, stores the token
 * and then asks for the app context, which sets workspace and role and decides whether data
 * polling starts. Each flow takes a fresh serial into userAuthRequestSerial_, and every reply or
 * retry compares against it, so a newer sign-in, sign-out or validation voids older replies. A
 * restore reads the stored session, drops an expired one and validates the rest through the same
 * app-context request, retrying after 4000 ms on transient failures. State changes end by
 * publishing the compact JSON "authState" text.
 */
#include "agent/orvexaccountapi.h"
#include "agent/orvexvpnagent.h"

#include "core/fs/tqsettings.h"
#include "core/fs/tqvolt.h"
#include "core/ipc/tqipcencoding.h"
#include "core/types/tqany.h"
#include "core/types/tqjsondocument.h"

#include <ctime>

// Sign-in and sign-out, the session kept across restarts (the token in the secret store, the rest
// in the settings file), its validation with the service and the "authState" text.

namespace {

// Logged in whole seconds: 4000 / 1000 gives "4s".
constexpr int kStoredSessionRetryMs = 4000;
constexpr char const* kSessionGroup = "userSession";

// The trimmed text of a settings key; empty when it is missing or has no text form.
TqString settingsString(TqSettings const& settings, TqString const& key) {
    const TqAny value = settings.value(key);
    // A value with no type name or no conversion to text yields an empty result. The converted
    // value's type is checked again before reading it as text.
    if (value.typeName().empty() || !value.canConvert<TqString>())
        return TqString();
    const TqAny text = value.convert<TqString>();
    if (text.typeName() != TqAny::typeNameOf<TqString>())
        return TqString();
    return text.get<TqString>().trimmed();
}

std::int64_t wallClockMs() {
    // The clock has second resolution: a time of 1700 s gives 1700000 ms, so expiry comparisons
    // are precise only to a second.
    return std::int64_t(std::time(nullptr)) * 1000;
}

// Overwrites a secret's bytes before its memory goes back.
void wipe(TqString& secret) {
    // Writing through a volatile pointer keeps the zeroing stores from being dropped; the bytes
    // are zeroed before the string is cleared.
    volatile char* p = secret.str().data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

} // namespace

// Always returns true; the outcome is shown only through "authState". The profile and list states
// are reset at once, while the previous token stays until a successful reply replaces it.
bool OrvexVpnAgent::loginUser(TqString baseUrl, TqString email, TqString password) {
    userApiBaseUrl_ = normalizedUserApiBaseUrl_(baseUrl);
    // The token held so far stays until a reply replaces it; the profile goes at once.
    userAuthStatus_ = "authenticating";
    userAuthError_.clear();
    userEmail_.clear();
    userDisplayName_.clear();
    userWorkspaceId_.clear();
    userRole_.clear();
    publishAuthState_();
    resetUserDataStates_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();

    // The serial is taken before the transport check, so replies of an earlier flow are voided
    // even when this one stops there.
    const std::uint64_t serial = nextUserRequestSerial_();
    userAuthRequestSerial_ = serial;
    if (refusesPlainUserApi_()) {
        userAuthStatus_ = "error";
        userAuthError_ = "Secure transport required";
        publishAuthState_();
        return true;
    }

    TqJsonObject body;
    body["email"] = TqJsonValue(email.trimmed());
    body["password"] = TqJsonValue(password);
    const auto fail = [this](TqString const& error) {
        userAuthStatus_ = "error";
        userAuthError_ = error;
        publishAuthState_();
    };
    dispatchUserHttpRequest_(
        TqHttpClient::Post, "/api/auth/login", OrvexAccountApi::jsonBody(body), "application/json",
        [this, serial, fail](UserHttpResult_ const& result) {
            // The serial check drops the reply when a newer sign-in, sign-out or validation has
            // started since this request.
            if (userAuthRequestSerial_ != serial)
                return;
            if (!result.transportOk) {
                fail(userResponseErrorMessage_(result, "Login request failed"));
                return;
            }
            if (result.httpStatus < 200 || result.httpStatus > 299) {
                fail(userResponseErrorMessage_(result, "Login failed"));
                return;
            }
            const TqJsonDocument document = OrvexAccountApi::parse(result.body);
            if (!document.root().isObject()) {
                fail("Login response is invalid");
                return;
            }
            const OrvexAccountApi::SignIn signIn = OrvexAccountApi::readSignIn(document.root().toObject());
            if (signIn.token.isEmpty()) {
                fail("Login token missing in response");
                return;
            }
            // The token is saved before the app context answers, so a restart after a failed
            // context request still finds the session.
            userSessionToken_ = signIn.token;
            userSessionBaseUrl_ = userApiBaseUrl_;
            userSessionExpiresAtMs_ = signIn.expiresAtMs;
            userEmail_ = signIn.email;
            userDisplayName_ = signIn.displayName;
            saveUserSession_();
            // Stays "authenticating" until the app context answers.
            requestUserAppContext_(serial, "Unable to load workspace context");
        },
        false);
    return true;
}

// Classifies the reply. A transport failure retries unless plain transport was refused; 401 signs
// out; 404 with "No workspace available" gives a ready session without a workspace or polling; 429
// or any 5xx retries; any other non-2xx is an error. Otherwise the workspace and role are adopted.
void OrvexVpnAgent::requestUserAppContext_(std::uint64_t authSerial, TqString const& fallbackError) {
    dispatchUserHttpRequest_(
        TqHttpClient::Get, "/api/app/me", TqByteArray(), TqString(),
        [this, authSerial, fallbackError](UserHttpResult_ const& result) {
            if (userAuthRequestSerial_ != authSerial)
                return;
            const auto fail = [this](TqString const& error) {
                userAuthStatus_ = "error";
                userAuthError_ = error;
                publishAuthState_();
            };
            if (!result.transportOk) {
                // A refusal of plain HTTP does not pass with time: no retry.
                if (result.errorCode == OrvexAccountApi::kInsecureTransportError)
                    fail(userResponseErrorMessage_(result, fallbackError));
                else
                    scheduleStoredSessionRetry_(authSerial, userResponseErrorMessage_(result, fallbackError));
                return;
            }
            if (result.httpStatus == 401) {
                handleUserUnauthorized_("Session expired");
                return;
            }
            if (result.httpStatus == 404 &&
                OrvexAccountApi::errorMessage(OrvexAccountApi::parse(result.body)) == "No workspace available") {
                // Signed in, with nothing to list.
                if (userDisplayName_.isEmpty())
                    userDisplayName_ = userEmail_;
                userWorkspaceId_.clear();
                userRole_.clear();
                userAuthStatus_ = "ready";
                userAuthError_.clear();
                saveUserSession_();
                resetUserDataStates_();
                stopUserDataPolling_();
                publishAuthState_();
                publishVpnCatalogState_();
                publishVpnEndpointsState_();
                return;
            }
            // For example, 503 and 429 schedule a retry, while 403 falls through to the error
            // below.
            if (result.httpStatus == 429 || result.httpStatus > 499) {
                scheduleStoredSessionRetry_(authSerial, userResponseErrorMessage_(result, fallbackError));
                return;
            }
            if (result.httpStatus < 200 || result.httpStatus > 299) {
                fail(userResponseErrorMessage_(result, fallbackError));
                return;
            }
            const TqJsonDocument document = OrvexAccountApi::parse(result.body);
            if (!document.root().isObject()) {
                fail("Workspace context response is invalid");
                return;
            }
            const OrvexAccountApi::AppContext context = OrvexAccountApi::readAppContext(document.root().toObject());
            // Compared before the overwrite, so the list texts are republished only when the
            // workspace id actually changes.
            const bool workspaceChanged = context.workspaceId != userWorkspaceId_;
            userEmail_ = context.email;
            userDisplayName_ = context.displayName;
            userWorkspaceId_ = context.workspaceId;
            userRole_ = context.role;
            userAuthStatus_ = "ready";
            userAuthError_.clear();
            saveUserSession_();
            publishAuthState_();
            // The list texts name the workspace too.
            if (workspaceChanged) {
                publishVpnCatalogState_();
                publishVpnEndpointsState_();
            }
            if (userRole_ == "platform_admin") {
                resolvePreferredWorkspaceForCatalog_(authSerial);
            } else {
                startUserDataPolling_();
                // The forced poll starts each request now and does not wait the 3000 ms interval.
                pollUserData_(true);
            }
        });
}

// With no token the session is logged out. Otherwise a new serial voids older replies, and the
// app-context request decides between ready, error, retry and sign-out.
void OrvexVpnAgent::validateStoredSession_() {
    if (userSessionToken_.isEmpty()) {
        userAuthStatus_ = "logged_out";
        userAuthError_.clear();
        stopUserDataPolling_();
        publishAuthState_();
        return;
    }
    const std::uint64_t serial = nextUserRequestSerial_();
    userAuthRequestSerial_ = serial;
    if (refusesPlainUserApi_()) {
        // The stored session stays: switching the requirement off lets the next sign-in or restart
        // use it.
        userAuthStatus_ = "error";
        userAuthError_ = "Secure transport required";
        stopUserDataPolling_();
        publishAuthState_();
        return;
    }
    userAuthStatus_ = "restoring";
    userAuthError_.clear();
    publishAuthState_();
    requestUserAppContext_(serial, "Session validation failed");
}

// Does nothing when the serial has moved on or the token is gone. The timer checks the alive
// handle and shutdown before touching the agent, and the retry's validateStoredSession_ takes a
// new serial.
void OrvexVpnAgent::scheduleStoredSessionRetry_(std::uint64_t authSerial, TqString const& reason) {
    if (userAuthRequestSerial_ != authSerial || userSessionToken_.trimmed().isEmpty())
        return;
    userAuthStatus_ = "reconnecting";
    userAuthError_.clear();
    publishAuthState_();
    const TqString why = reason.trimmed();
    log_("Saved user session retry in " + TqString::number(kStoredSessionRetryMs / 1000) +
         (why.isEmpty() ? TqString("s") : "s: " + why));
    // Any newer sign-in, sign-out or validation changes the serial and so cancels this retry.
    TqTimer::singleShot(kStoredSessionRetryMs, [this, alive = agentAlive_, authSerial] {
        if (!alive->load(std::memory_order_acquire) || shuttingDown_.load())
            return;
        if (userAuthRequestSerial_ != authSerial || userSessionToken_.trimmed().isEmpty())
            return;
        log_("Retrying saved user session");
        validateStoredSession_();
    });
}

// Drops the stored session as well as the in-memory one, and disconnects the hotspot; the error
// falls back to "Authentication required" when none is given.
void OrvexVpnAgent::handleUserUnauthorized_(TqString const& error) {
    // A request of the session being signed out may be refused once the service has ended it:
    // the sign-out finishes the session itself, and no "expired" error follows the user's own.
    if (userAuthStatus_ == "logging_out")
        return;
    // A sign-in flow still waiting for its app context would otherwise bring the session back.
    userAuthRequestSerial_ = nextUserRequestSerial_();
    clearUserSession_(true);
    userAuthStatus_ = "logged_out";
    userAuthError_ = error.isEmpty() ? TqString("Authentication required") : error;
    resetUserDataStates_();
    stopUserDataPolling_();
    disconnectHotspot();
    publishAuthState_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();
}

// Always returns true. The local sign-out runs only after the service replies, whether that reply
// is success or failure.
bool OrvexVpnAgent::logoutUser() {
    const std::uint64_t serial = nextUserRequestSerial_();
    userAuthRequestSerial_ = serial;
    userAuthStatus_ = "logging_out";
    userAuthError_.clear();
    publishAuthState_();

    const auto signOutLocally = [this] {
        clearUserSession_(true);
        userAuthStatus_ = "logged_out";
        userAuthError_.clear();
        resetUserDataStates_();
        disconnectHotspot();
        stopUserDataPolling_();
        publishAuthState_();
        publishVpnCatalogState_();
        publishVpnEndpointsState_();
    };
    // A token issued by another service than the one now named (a sign-in elsewhere failed) is
    // forgotten here without being shown to this one.
    if (!sessionTokenIsForBaseUrl_()) {
        signOutLocally();
        return true;
    }
    // Whatever the service answers, the session ends here.
    dispatchUserHttpRequest_(TqHttpClient::Post, "/api/auth/logout", TqByteArray(), "application/json",
                             [this, serial, signOutLocally](UserHttpResult_ const&) {
                                 // A sign-in started while the logout was outstanding holds a
                                 // newer serial, so this late reply does not sign it out.
                                 if (userAuthRequestSerial_ == serial)
                                     signOutLocally();
                             });
    return true;
}

// The base URL falls back to the current one when none is stored. A token that cannot be read
// counts as none, which clears the stored session and sets logged_out.
void OrvexVpnAgent::restoreUserSession_() {
    resetUserDataStates_();
    publishVpnCatalogState_();
    publishVpnEndpointsState_();

    {
        const std::unique_ptr<TqSettings> settings = makeUserSessionSettings_();
        settings->beginGroup(kSessionGroup);
        const TqString base = settingsString(*settings, "baseUrl");
        userApiBaseUrl_ = normalizedUserApiBaseUrl_(base.isEmpty() ? userApiBaseUrl_ : base);
        TqString token;
        if (!makeUserSessionVolt_().readSecret("token", token))
            token.clear();
        userSessionToken_ = token.trimmed();
        userSessionBaseUrl_ = userApiBaseUrl_;
        wipe(token);
        userSessionExpiresAtMs_ = 0;
        if (settings->contains("expiresAtMs"))
            userSessionExpiresAtMs_ = settings->value("expiresAtMs").toLongLong();
        userEmail_ = settingsString(*settings, "email");
        userDisplayName_ = settingsString(*settings, "displayName");
        userWorkspaceId_ = settingsString(*settings, "workspaceId");
        userRole_ = settingsString(*settings, "role");
        settings->endGroup();
    }

    if (userSessionToken_.isEmpty()) {
        clearUserSession_(true);
        userAuthStatus_ = "logged_out";
        userAuthError_.clear();
        stopUserDataPolling_();
        publishAuthState_();
        return;
    }
    // An expiry of 0 means none was stored and never counts as expired. A positive expiry at or
    // before the current millisecond clock drops the session without asking the service.
    if (userSessionExpiresAtMs_ > 0 && userSessionExpiresAtMs_ <= wallClockMs()) {
        clearUserSession_(true);
        userAuthStatus_ = "logged_out";
        userAuthError_ = "Stored session expired";
        stopUserDataPolling_();
        publishAuthState_();
        return;
    }
    userAuthStatus_ = "restoring";
    userAuthError_.clear();
    publishAuthState_();
    validateStoredSession_();
}

// Does nothing without a token. The settings are synced before the token is written to the secret
// store, and the local copy is wiped afterwards.
void OrvexVpnAgent::saveUserSession_() const {
    if (userSessionToken_.isEmpty())
        return;
    {
        const std::unique_ptr<TqSettings> settings = makeUserSessionSettings_();
        settings->beginGroup(kSessionGroup);
        settings->setValue("baseUrl", TqAny(userApiBaseUrl_));
        // The token lives in the secret store only; a copy an older version left here goes.
        settings->remove("token");
        settings->setValue("expiresAtMs", TqAny(static_cast<long long>(userSessionExpiresAtMs_)));
        settings->setValue("email", TqAny(userEmail_));
        settings->setValue("displayName", TqAny(userDisplayName_));
        settings->setValue("workspaceId", TqAny(userWorkspaceId_));
        settings->setValue("role", TqAny(userRole_));
        settings->endGroup();
        settings->sync();
    }
    TqString token = userSessionToken_.trimmed();
    makeUserSessionVolt_().writeSecret("token", token);
    wipe(token);
}

// With removeStored false only the in-memory session is cleared; with true the secret token and
// the whole settings group are removed too.
void OrvexVpnAgent::clearUserSession_(bool removeStored) {
    userSessionToken_.clear();
    userSessionBaseUrl_.clear();
    userEmail_.clear();
    userDisplayName_.clear();
    userWorkspaceId_.clear();
    userRole_.clear();
    userSessionExpiresAtMs_ = 0;
    if (!removeStored)
        return;
    makeUserSessionVolt_().removeSecret("token");
    const std::unique_ptr<TqSettings> settings = makeUserSessionSettings_();
    settings->remove(kSessionGroup);
    settings->sync();
}

std::unique_ptr<TqSettings> OrvexVpnAgent::makeUserSessionSettings_() {
    return std::make_unique<TqSettings>("ORVEX", "OrvexVpnAgent");
}

TqVolt OrvexVpnAgent::makeUserSessionVolt_() {
    return TqVolt("ORVEX", "OrvexVpnAgent", "userSession");
}

// loggedIn is true only for status "ready", so "restoring" or "reconnecting" report false even
// while a token is held.
void OrvexVpnAgent::publishAuthState_() {
    TqJsonObject state;
    state["activeHotspotId"] = TqJsonValue(wsHotspot_);
    state["baseUrl"] = TqJsonValue(userApiBaseUrl_);
    state["displayName"] = TqJsonValue(userDisplayName_);
    state["email"] = TqJsonValue(userEmail_);
    state["error"] = TqJsonValue(userAuthError_);
    state["expiresAtMs"] = TqJsonValue(static_cast<long long>(userSessionExpiresAtMs_));
    state["loggedIn"] = TqJsonValue(userAuthStatus_ == "ready");
    state["role"] = TqJsonValue(userRole_);
    state["status"] = TqJsonValue(userAuthStatus_);
    state["workspaceId"] = TqJsonValue(userWorkspaceId_);
    publishAccountStateText_(authStateSignal_, "authState", TqJsonDocument(state).toJson(TqJsonDocument::Compact),
                             authStateOversize_);
}

// Publishes only when the text fits. The warning is logged once per run of oversized texts; the
// flag is reset by the next text that fits, so a later oversize is logged again.
void OrvexVpnAgent::publishAccountStateText_(tq::ipc::Signal<TqString>& channel, char const* name,
                                             TqString const& text, bool& oversizeLogged) {
    // The slot holds the text's 4-byte length and its bytes.
    constexpr std::size_t kLimit = tq::ipc::detail::kPayloadCapacity - 4;
    if (text.size() > kLimit) {
        if (!oversizeLogged)
            log_("WARNING: " + TqString(name) + " not published: its text of " + TqString::number(text.size()) +
                 " bytes exceeds the channel's " + TqString::number(kLimit));
        oversizeLogged = true;
        return;
    }
    oversizeLogged = false;
    channel.publish(text);
}
