#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <cstdint>

// The dotted decimal IPv4 source and destination of one packet.
struct OrvexMeshPacketEndpoints {
    TqString source;
    TqString destination;
};

// Both addresses of an IPv4 packet (version 4, header of 20 bytes or more that fits the packet);
// false with both fields empty otherwise.
bool orvexMeshExtractIpv4Endpoints(const TqByteArray& packet, OrvexMeshPacketEndpoints& endpoints);

// Both addresses of an IPv4 packet in host order (the checks of orvexMeshExtractIpv4Endpoints), for
// the per-packet paths that must not format text.
bool orvexMeshIpv4Addresses(const TqByteArray& packet, std::uint32_t& source, std::uint32_t& destination);

// The address of a canonical dotted decimal text (four numbers 0-255 without leading zeros or
// blanks), in host order: exactly the texts the functions above produce. False for anything else.
bool orvexMeshParseIpv4(const TqString& text, std::uint32_t& address);

// Whether a packet decrypted from a peer's session comes from the peer's assigned overlay address
// and goes to the local one (addresses trimmed, compared as text). On false the reason (may be null)
// says why: "peer-assigned-ip-missing", "local-assigned-ip-missing", "not-ipv4",
// "source-ip-mismatch:<source>!=<peer>" or "destination-ip-mismatch:<destination>!=<local>"; it is
// emptied on true.
bool orvexMeshPeerPacketMatchesAssignment(const TqByteArray& packet, const TqString& localAssignedIp,
                                          const TqString& peerAssignedIp, TqString* reason = nullptr);
