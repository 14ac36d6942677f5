#include "agent/orvexvpnagent.h"

// The outbound packet path: every packet the host routes into the TUN passes the transition check,
// the packet filter and the address ranges, is logged when the verbosity asks, and goes to the mesh
// data plane, the only way out. A packet the mesh cannot carry is dropped.

void OrvexVpnAgent::onTunPacket_() {
    static TqString const kLabel("VPN TX");
    // The frames for a UDP path go out in batches; nothing stays queued past this drain.
    meshTxBatch_.open = true;
    struct Close {
        OrvexVpnAgent& agent;
        ~Close() {
            agent.flushMeshTxBatch_();
            agent.meshTxBatch_.open = false;
        }
    } close{*this};
    for (;;) {
        TqByteArray packet = tun_->readPacket();
        if (packet.isEmpty())
            return;
        if (tunTransition_.load(std::memory_order_acquire))
            continue;
        if (!matchesFilter_(packet))
            continue;
        if (logVerbosity_ > 2)
            logPacketLines_(packet, kLabel, false);
        if (filterForwardMode_ != 0)
            continue;
        if (ws_->state() != TqAbstractSocket::SocketConnected && !canUseMeshOfflineTransport_())
            continue;
        if (!trySendMeshPacket_(packet) && logVerbosity_ > 1 && shouldLogPacketSample_(false))
            log_("Dropped raw TUN packet because Mesh V2 is mandatory");
    }
}

void OrvexVpnAgent::onStatsTimer_() {
    const std::uint64_t dropped = tun_->packetsDropped();
    const std::uint64_t drops = tunDropBaseline_ > dropped ? 0 : dropped - tunDropBaseline_;
    statsSignal_.publish(static_cast<int>(static_cast<std::uint32_t>(meshRxPackets_)),
                         static_cast<int>(static_cast<std::uint32_t>(meshTxPackets_)),
                         static_cast<int>(static_cast<std::uint32_t>(drops)));
}

bool OrvexVpnAgent::matchesFilter_(TqByteArray const& packet) const {
    OrvexPacketInspect::Filter filter;
    filter.protocol = filterProtocol_;
    filter.sourceAddress = filterSrcIp_;
    filter.destinationAddress = filterDstIp_;
    filter.portMin = filterPortMin_;
    filter.portMax = filterPortMax_;
    filter.rangeMode = vpnRangeMode_;
    filter.allowed = &allowedRanges_;
    filter.blocked = &blockedRanges_;
    return OrvexPacketInspect::matches(packet, filter);
}

bool OrvexVpnAgent::ipMatchesRanges_(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges) {
    return OrvexPacketInspect::ipMatchesRanges(address, ranges);
}

bool OrvexVpnAgent::parseRanges_(TqString const& text, std::vector<OrvexVpnCidrRange>& out,
                                 std::vector<std::string>* skipped) {
    return OrvexPacketInspect::parseRanges(text, out, skipped);
}

void OrvexVpnAgent::rebuildRangeFilters_() {
    std::vector<std::string> skipped;
    if (!parseRanges_(vpnAllowedRanges_, allowedRanges_, &skipped))
        log_("WARNING: Skipped invalid entries of vpn/allowed_ranges: " + OrvexPacketInspect::skippedForLog(skipped));
    skipped.clear();
    if (!parseRanges_(vpnBlockedRanges_, blockedRanges_, &skipped))
        log_("WARNING: Skipped invalid entries of vpn/blocked_ranges: " + OrvexPacketInspect::skippedForLog(skipped));
    if (!allowedRanges_.empty())
        log_("Allowed ranges updated (" + TqString::number(static_cast<int>(allowedRanges_.size())) + " entries)");
    if (!blockedRanges_.empty())
        log_("Blocked ranges updated (" + TqString::number(static_cast<int>(blockedRanges_.size())) + " entries)");
}
