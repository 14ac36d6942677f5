#include "agent/orvexvpnagent.h"

// The account service's request road in its least form: no request leaves the agent, every caller's
// completion runs at once with the failure of a connection that could not be started.

void OrvexVpnAgent::dispatchUserHttpRequest_(TqHttpClient::Method, TqString const&, TqByteArray const&, TqString const&,
                                             UserHttpCallback_ done) {
    if (!done)
        return;
    UserHttpResult_ result;
    result.errorCode = -2;
    done(result);
}

std::uint64_t OrvexVpnAgent::nextUserRequestSerial_() {
    return ++userRequestSerial_;
}

TqString OrvexVpnAgent::normalizedUserApiBaseUrl_(TqString const& url) const {
    return url;
}

TqString OrvexVpnAgent::buildUserApiUrl_(TqString const& path) const {
    return userApiBaseUrl_ + path;
}

TqString OrvexVpnAgent::userResponseErrorMessage_(UserHttpResult_ const&, TqString const& fallback) const {
    return fallback;
}

bool OrvexVpnAgent::setEndpointVpnState(TqString hotspotId, TqString clientId, bool enabled) {
    return setEndpointVpnStateInternal_(hotspotId, clientId, enabled, true);
}

bool OrvexVpnAgent::setEndpointVpnStateInternal_(TqString, TqString, bool, bool) {
    ensureClientIdentity_();
    return false;
}
