#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <string>
#include <vector>

// One entry of "vpn/allowed_ranges" or "vpn/blocked_ranges": an IPv4 network in host byte order.
struct OrvexVpnCidrRange {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    int prefix = 0;
    TqString text;
};

// What the agent looks at in a single IP packet, on the value types alone: the outbound filter with
// its address ranges, the range lists, and the text of the packet log (a summary line and a payload
// preview for the two application protocols worth one). Packets are untrusted bytes of any length;
// nothing here reads past them. Nothing keeps state, so any thread may call it.
namespace OrvexPacketInspect {

// The packet filter's settings ("filter/..." and "vpn/range_mode"); the range lists are borrowed.
struct Filter {
    int protocol = 0;
    TqString sourceAddress;
    TqString destinationAddress;
    int portMin = 0;
    int portMax = 65535;
    int rangeMode = 0;
    std::vector<OrvexVpnCidrRange> const* allowed = nullptr;
    std::vector<OrvexVpnCidrRange> const* blocked = nullptr;
};

// True when the packet passes: anything shorter than an IPv4 header or not IPv4 passes; then the
// protocol, the address texts, the ports (source or destination in range) and the ranges of the
// destination (broadcast and multicast always pass).
bool matches(TqByteArray const& packet, Filter const& filter);
bool ipMatchesRanges(std::uint32_t address, std::vector<OrvexVpnCidrRange> const& ranges);
// A comma-separated list of "a.b.c.d/prefix" (or a bare address as /32) into `out` (cleared first).
// Blank items are ignored; an item whose address is not four numbers 0..255, whose prefix is not
// 0..32, or a bare 0.0.0.0, is skipped (appended to `skipped`) and makes the result false.
bool parseRanges(TqString const& text, std::vector<OrvexVpnCidrRange>& out, std::vector<std::string>* skipped);
// The skipped items for a warning line, the first few only, each cut short.
TqString skippedForLog(std::vector<std::string> const& items);

// The summary line of a packet, cut at its fixed buffer.
TqString summary(TqByteArray const& packet, TqString const& label);
// The preview line of a discovery datagram (UDP port 15000) or an RTSP segment (TCP port 554), with
// credentials masked; empty for anything else.
TqString payloadSummary(TqByteArray const& packet, TqString const& label);
TqString formatIpv4(unsigned char const* bytes);
// The printable bytes among the first `limit`, runs of TAB, CR and LF as one space, no trailing
// spaces.
TqString sanitizeAsciiPreview(unsigned char const* bytes, int length, int limit);

} // namespace OrvexPacketInspect
