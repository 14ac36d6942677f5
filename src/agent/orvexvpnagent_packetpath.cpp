#include "agent/orvexvpnagent.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// The outbound packet path: every packet the host routes into the TUN passes the transition check,
// the packet filter and the address ranges, is logged when the verbosity asks, and goes to the mesh
// data plane, the only way out. A packet the mesh cannot carry is dropped.

namespace {

constexpr std::uint32_t kBroadcast = 0xFFFFFFFFu;

std::uint32_t readAddress(unsigned char const* at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) |
           std::uint32_t(at[3]);
}

bool isRangeBlank(char c) {
    return c == ' ' || c == '\t';
}

// Exactly four decimal numbers of 0..255 joined by dots, nothing before or after.
bool parseDottedQuad(std::string const& text, std::uint32_t& address) {
    std::uint32_t value = 0;
    int groups = 0;
    std::size_t i = 0;
    for (;;) {
        int digits = 0;
        std::uint32_t number = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (++digits > 3)
                return false;
            number = number * 10 + std::uint32_t(text[i] - '0');
            ++i;
        }
        if (digits == 0 || number > 255)
            return false;
        value = (value << 8) | number;
        if (++groups == 4)
            break;
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
    if (i != text.size())
        return false;
    address = value;
    return true;
}

// Decimal digits only, 0..32.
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

// The skipped items of one list for its warning, cut so that a long text keeps the line short.
TqString listForLog(std::vector<std::string> const& items) {
    constexpr std::size_t kShown = 8;
    constexpr std::size_t kItemMax = 64;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
        if (i)
            text += ", ";
        text += items[i].size() > kItemMax ? items[i].substr(0, kItemMax) + "..." : items[i];
    }
    if (items.size() > kShown)
        text += " (+" + std::to_string(items.size() - kShown) + " more)";
    return TqString(text);
}

} // namespace

void OrvexVpnAgent::onTunPacket_() {
    static TqString const kLabel("VPN TX");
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
    const std::size_t size = packet.size();
    if (size < 20)
        return true;
    auto const* p = reinterpret_cast<unsigned char const*>(packet.constData());
    if ((p[0] >> 4) != 4)
        return true;
    const int protocol = p[9];
    if ((filterProtocol_ == 1 && protocol != 6) || (filterProtocol_ == 2 && protocol != 17) ||
        (filterProtocol_ == 3 && protocol != 1))
        return false;
    // Text compares cost a formatting per packet, only while an address filter is set.
    if (!filterSrcIp_.isEmpty() && formatIpv4_(p + 12) != filterSrcIp_)
        return false;
    if (!filterDstIp_.isEmpty() && formatIpv4_(p + 16) != filterDstIp_)
        return false;
    const std::size_t headerLength = std::size_t(p[0] & 0x0F) * 4;
    if ((protocol == 6 || protocol == 17) && size >= 24 && headerLength + 3 < size) {
        const int source = (int(p[headerLength]) << 8) | p[headerLength + 1];
        const int destination = (int(p[headerLength + 2]) << 8) | p[headerLength + 3];
        const bool sourceIn = source >= filterPortMin_ && source <= filterPortMax_;
        const bool destinationIn = destination >= filterPortMin_ && destination <= filterPortMax_;
        if (!sourceIn && !destinationIn)
            return false;
    }
    const std::uint32_t destination = readAddress(p + 16);
    if (vpnRangeMode_ == 0 || destination == kBroadcast || (destination >> 28) == 0xE)
        return true;
    if (vpnRangeMode_ == 1)
        return allowedRanges_.empty() || ipMatchesRanges_(destination, allowedRanges_);
    if (vpnRangeMode_ == 2)
        return blockedRanges_.empty() || !ipMatchesRanges_(destination, blockedRanges_);
    return true;
}

bool OrvexVpnAgent::ipMatchesRanges_(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges) {
    for (OrvexVpnCidrRange const& range : ranges)
        if ((address & range.mask) == range.network)
            return true;
    return false;
}

bool OrvexVpnAgent::parseRanges_(TqString const& text, std::vector<OrvexVpnCidrRange>& out,
                                 std::vector<std::string>* skipped) {
    out.clear();
    bool allTaken = true;
    const std::string all = text.toStdString();
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::size_t begin = start;
        std::size_t end = comma;
        start = comma + 1;
        while (begin < end && isRangeBlank(all[begin]))
            ++begin;
        while (end > begin && isRangeBlank(all[end - 1]))
            --end;
        if (begin == end)
            continue;
        const std::string item = all.substr(begin, end - begin);
        const std::size_t slash = item.find('/');
        std::uint32_t address = 0;
        int prefix = 32;
        // A single address of 0 names no host; an address or prefix that is not one is never read
        // as a range that would match far more than was meant.
        const bool ok = parseDottedQuad(item.substr(0, slash), address) &&
                        (slash == std::string::npos ? address != 0 : parsePrefix(item.substr(slash + 1), prefix));
        if (!ok) {
            allTaken = false;
            if (skipped)
                skipped->push_back(item);
            continue;
        }
        OrvexVpnCidrRange range;
        range.prefix = prefix;
        range.mask = prefix == 0 ? 0u : (0xFFFFFFFFu << (32 - prefix));
        range.network = address & range.mask;
        range.text = TqString(item);
        out.push_back(range);
    }
    return allTaken;
}

void OrvexVpnAgent::rebuildRangeFilters_() {
    std::vector<std::string> skipped;
    if (!parseRanges_(vpnAllowedRanges_, allowedRanges_, &skipped))
        log_("WARNING: Skipped invalid entries of vpn/allowed_ranges: " + listForLog(skipped));
    skipped.clear();
    if (!parseRanges_(vpnBlockedRanges_, blockedRanges_, &skipped))
        log_("WARNING: Skipped invalid entries of vpn/blocked_ranges: " + listForLog(skipped));
    if (!allowedRanges_.empty())
        log_("Allowed ranges updated (" + TqString::number(static_cast<int>(allowedRanges_.size())) + " entries)");
    if (!blockedRanges_.empty())
        log_("Blocked ranges updated (" + TqString::number(static_cast<int>(blockedRanges_.size())) + " entries)");
}
