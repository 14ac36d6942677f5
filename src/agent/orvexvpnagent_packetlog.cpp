#include "agent/orvexvpnagent.h"

#include <chrono>

// Diagnostic lines for single packets: a summary per packet (sampled to one a second per direction at
// verbosity 3, every packet above) and, above verbosity 3, a printable preview of the payload of the
// two application protocols worth one. Nothing is formatted unless the verbosity asks for it.

bool OrvexVpnAgent::shouldLogPacketSample_(bool inbound) {
    if (logVerbosity_ > 3)
        return true;
    if (logVerbosity_ != 3)
        return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() /
        1000000;
    std::int64_t& last = inbound ? lastRxPacketLogMs_ : lastTxPacketLogMs_;
    if (last == 0 || now - last > 999) {
        last = now;
        return true;
    }
    ++(inbound ? suppressedRxPacketLogs_ : suppressedTxPacketLogs_);
    return false;
}

std::uint32_t OrvexVpnAgent::takeSuppressedPacketLogCount_(bool inbound) {
    std::uint32_t& count = inbound ? suppressedRxPacketLogs_ : suppressedTxPacketLogs_;
    const std::uint32_t taken = count;
    count = 0;
    return taken;
}

void OrvexVpnAgent::logPacketLines_(TqByteArray const& packet, TqString const& label, bool inbound) {
    if (logVerbosity_ <= 2)
        return;
    if (shouldLogPacketSample_(inbound)) {
        TqString line = describePacketSummary_(packet, label);
        const std::uint32_t skipped = takeSuppressedPacketLogCount_(inbound);
        if (skipped > 0)
            line += "  [+" + TqString::number(skipped) + " skipped]";
        log_(line);
    }
    if (logVerbosity_ > 3) {
        const TqString payload = inspectApplicationPayloadSummary_(packet, label);
        if (!payload.isEmpty())
            log_(payload);
    }
}

TqString OrvexVpnAgent::describePacketSummary_(TqByteArray const& packet, TqString const& label) const {
    return OrvexPacketInspect::summary(packet, label);
}

TqString OrvexVpnAgent::inspectApplicationPayloadSummary_(TqByteArray const& packet, TqString const& label) const {
    return OrvexPacketInspect::payloadSummary(packet, label);
}

TqString OrvexVpnAgent::formatIpv4_(unsigned char const* bytes) {
    return OrvexPacketInspect::formatIpv4(bytes);
}

TqString OrvexVpnAgent::sanitizeAsciiPreview_(unsigned char const* bytes, int length, int limit) {
    return OrvexPacketInspect::sanitizeAsciiPreview(bytes, length, limit);
}
