#include "agent/orvexvpnagent.h"

#include <arpa/inet.h>

#include <string>

// The outbound packet path in its least form: every packet read from the TUN is dropped, because
// without mesh sessions none can leave; the range lists are parsed and the counters published.

namespace {

// Digits only, no sign or blank: "24" yes, "+24", " 24", "2 4" no.
bool parsePrefix(std::string const& text, int& prefix) {
    if (text.empty() || text.size() > 2)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 32)
        return false;
    prefix = value;
    return true;
}

} // namespace

void OrvexVpnAgent::onTunPacket_() {
    // Without the mesh data plane no packet can leave: drain and drop.
    while (tun_->hasPendingPackets()) {
        if (tun_->readPacket().isEmpty())
            break;
    }
}

void OrvexVpnAgent::onStatsTimer_() {
    const std::uint64_t dropped = tun_->packetsDropped();
    const std::uint64_t drops = tunDropBaseline_ > dropped ? 0 : dropped - tunDropBaseline_;
    statsSignal_.publish(static_cast<int>(static_cast<std::uint32_t>(meshRxPackets_)),
                         static_cast<int>(static_cast<std::uint32_t>(meshTxPackets_)),
                         static_cast<int>(static_cast<std::uint32_t>(drops)));
}

bool OrvexVpnAgent::matchesFilter_(TqByteArray const&) const {
    return false;
}

bool OrvexVpnAgent::ipMatchesRanges_(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges) {
    for (OrvexVpnCidrRange const& range : ranges)
        if ((address & range.mask) == range.network)
            return true;
    return false;
}

bool OrvexVpnAgent::parseRanges_(TqString const& text, std::vector<OrvexVpnCidrRange>& out, TqString* bad) {
    out.clear();
    bool allGood = true;
    for (TqString const& piece : text.split(',')) {
        const std::string item = piece.trimmed().toStdString();
        if (item.empty())
            continue;
        const std::size_t slash = item.find('/');
        const std::string addressText = item.substr(0, slash);
        int prefix = 32;
        in_addr address{};
        const bool ok = (slash == std::string::npos || parsePrefix(item.substr(slash + 1), prefix)) &&
                        ::inet_pton(AF_INET, addressText.c_str(), &address) == 1;
        if (!ok) {
            if (bad && allGood)
                *bad = TqString(item);
            allGood = false;
            continue;
        }
        OrvexVpnCidrRange range;
        range.prefix = prefix;
        range.mask = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
        range.network = ntohl(address.s_addr) & range.mask;
        range.text = TqString(item);
        out.push_back(range);
    }
    return allGood;
}

void OrvexVpnAgent::rebuildRangeFilters_() {
    TqString bad;
    if (!parseRanges_(vpnAllowedRanges_, allowedRanges_, &bad))
        log_("WARNING: Ignoring invalid entries of vpn/allowed_ranges, first: " + bad);
    bad = TqString();
    if (!parseRanges_(vpnBlockedRanges_, blockedRanges_, &bad))
        log_("WARNING: Ignoring invalid entries of vpn/blocked_ranges, first: " + bad);
    if (!allowedRanges_.empty())
        log_("Allowed ranges updated (" + TqString::number(static_cast<int>(allowedRanges_.size())) + " entries)");
    if (!blockedRanges_.empty())
        log_("Blocked ranges updated (" + TqString::number(static_cast<int>(blockedRanges_.size())) + " entries)");
}
