#include "agent/orvexvpnagent.h"

// The packet log in its least form: no packet line is written.

bool OrvexVpnAgent::shouldLogPacketSample_(bool) {
    return false;
}

std::uint32_t OrvexVpnAgent::takeSuppressedPacketLogCount_(bool) {
    return 0;
}

TqString OrvexVpnAgent::describePacketSummary_(TqByteArray const&, TqString const&) const {
    return TqString();
}

TqString OrvexVpnAgent::inspectApplicationPayloadSummary_(TqByteArray const&, TqString const&) const {
    return TqString();
}

TqString OrvexVpnAgent::formatIpv4_(unsigned char const*) {
    return TqString();
}

TqString OrvexVpnAgent::sanitizeAsciiPreview_(unsigned char const*, int, int) {
    return TqString();
}
