/*
 * Reads the IPv4 source and destination of a raw packet, either as dotted text or as 32-bit
 * host-order numbers, and checks a packet decrypted from a peer against the assigned overlay
 * addresses. Both readers share one header check and take the addresses from bytes 12–15 and
 * 16–19. The parser accepts exactly the canonical dotted form that the text reader writes, so text
 * and numeric forms convert into each other without loss. The assignment check builds on the text
 * reader and reports the first rule that fails.
 */
#include "agent/mesh/orvexmeshpacketpolicy.h"

#include <cstdio>

namespace {

TqString dotted(const unsigned char* at) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(at[0]), unsigned(at[1]), unsigned(at[2]),
                                unsigned(at[3]));
    return TqString(text, std::size_t(n));
}

void setReason(TqString* reason, const TqString& text) {
    if (reason)
        *reason = text;
}

// The packet's bytes when it starts with a whole IPv4 header (version 4, a header length of at
// least 20 bytes that fits in the packet); null otherwise.
const unsigned char* ipv4Header(const TqByteArray& packet) {
    if (packet.size() < 20)
        return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(packet.constData());
    // The low nibble counts 32-bit words, so the usual first byte 0x45 gives 5 × 4 = 20. Options
    // make the header longer, but both addresses always lie within its first 20 bytes.
    const std::size_t headerLength = std::size_t(bytes[0] & 0x0F) * 4;
    if ((bytes[0] >> 4) != 4 || headerLength < 20 || headerLength > packet.size())
        return nullptr;
    return bytes;
}

} // namespace

bool orvexMeshExtractIpv4Endpoints(const TqByteArray& packet, OrvexMeshPacketEndpoints& endpoints) {
    // Both fields are emptied before any check, so a failed read never leaves the previous
    // packet's addresses behind.
    endpoints.source.clear();
    endpoints.destination.clear();
    const unsigned char* bytes = ipv4Header(packet);
    if (!bytes)
        return false;
    endpoints.source = dotted(bytes + 12);
    endpoints.destination = dotted(bytes + 16);
    return true;
}

bool orvexMeshIpv4Addresses(const TqByteArray& packet, std::uint32_t& source, std::uint32_t& destination) {
    const unsigned char* bytes = ipv4Header(packet);
    if (!bytes)
        return false;
    const auto read = [](const unsigned char* at) {
        return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | std::uint32_t(at[3]);
    };
    source = read(bytes + 12);
    destination = read(bytes + 16);
    return true;
}

bool orvexMeshParseIpv4(const TqString& text, std::uint32_t& address) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    const std::size_t size = text.size();
    // Each of the four parts after the first must be preceded by exactly one dot. Nothing is
    // trimmed, so a blank anywhere fails.
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= size || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t first = at;
        unsigned number = 0;
        // At most three digits are read per part, so number stays at 999 or below. "1000.0.0.0"
        // reads 100 and then fails because the next character is not a dot.
        while (at < size && at - first < 3 && text[at] >= '0' && text[at] <= '9')
            number = number * 10 + unsigned(text[at++] - '0');
        const std::size_t digits = at - first;
        // Rejects an empty part, a value above 255 such as "256", and a leading zero such as "01",
        // while a lone "0" passes.
        if (digits == 0 || number > 255 || (digits > 1 && text[first] == '0'))
            return false;
        value = value << 8 | number;
    }
    if (at != size)
        return false;
    address = value;
    return true;
}

bool orvexMeshPeerPacketMatchesAssignment(const TqByteArray& packet, const TqString& localAssignedIp,
                                          const TqString& peerAssignedIp, TqString* reason) {
    // The reason is cleared first, so a true result leaves it empty.
    setReason(reason, TqString());
    const TqString local = localAssignedIp.trimmed();
    const TqString peer = peerAssignedIp.trimmed();
    if (peer.empty()) {
        setReason(reason, "peer-assigned-ip-missing");
        return false;
    }
    if (local.empty()) {
        setReason(reason, "local-assigned-ip-missing");
        return false;
    }
    OrvexMeshPacketEndpoints endpoints;
    if (!orvexMeshExtractIpv4Endpoints(packet, endpoints)) {
        setReason(reason, "not-ipv4");
        return false;
    }
    if (endpoints.source != peer) {
        setReason(reason, "source-ip-mismatch:" + endpoints.source + "!=" + peer);
        return false;
    }
    if (endpoints.destination != local) {
        setReason(reason, "destination-ip-mismatch:" + endpoints.destination + "!=" + local);
        return false;
    }
    return true;
}
