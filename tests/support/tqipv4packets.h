/*
 * Packets are built in host-order integers that put16 and put32 write big-endian into a zeroed
 * string, and the checksums are computed last, over the finished bytes. onesSum returns an
 * unfolded 32-bit total, so the pseudo-header, its tail and the segment can be summed in turn
 * before one foldSum. checksum and fixIpv4TcpChecksums store the complement of the folded sum.
 * ipv4ChecksumsHold re-sums the stored bytes, checksum field included, and parses the header with
 * Ipv4View first.
 */
#pragma once

// IPv4 packets built and checked by tests, with a checksum written here byte by byte in network
// order (RFC 1071), independent of the product's own: ICMP echoes, TCP segments with any header
// field set, and the checks that a packet's IP and TCP checksums hold.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tqtest {

// The ones'-complement sum of 16-bit big-endian words (a last odd byte padded with zero) added to
// `sum`, unfolded.
inline std::uint32_t onesSum(const unsigned char* data, std::size_t size, std::uint32_t sum = 0) {
    // The loop stops at i + 1 < size, leaving an odd last byte to the padding step: for size 3 it
    // adds data[0..1] as one word, then data[2] << 8.
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += std::uint32_t(data[size - 1] << 8);
    return sum;
}

// A single fold can itself carry, so it repeats: 0x1ffff gives 0xffff + 1 = 0x10000, then 0 + 1 =
// 1.
inline std::uint16_t foldSum(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(sum);
}

inline std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    return std::uint16_t(~foldSum(onesSum(data, size)));
}

// Returns host order, ready for put32. If the text does not parse, `a` stays zeroed and the result
// is 0.
inline std::uint32_t ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// No bounds check: `at + 1` must be inside `bytes`.
inline std::uint16_t get16(const std::string& bytes, std::size_t at) {
    return std::uint16_t(std::uint8_t(bytes[at]) << 8 | std::uint8_t(bytes[at + 1]));
}

inline std::uint32_t get32(const std::string& bytes, std::size_t at) {
    return std::uint32_t(get16(bytes, at)) << 16 | get16(bytes, at + 2);
}

inline void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = char(value >> 8);
    bytes[at + 1] = char(value);
}

inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, std::uint16_t(value >> 16));
    put16(bytes, at + 2, std::uint16_t(value));
}

struct Ipv4View {
    bool valid = false;
    int protocol = 0;
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::size_t headerLength = 0;
    std::string payload; // after the IP header

    // `valid` stays false for packets under 20 bytes, a version other than 4, or a header length
    // outside 20 to the packet size. The length is the low nibble times 4, so 0x45 gives 20.
    explicit Ipv4View(const std::string& packet) {
        if (packet.size() < 20 || (std::uint8_t(packet[0]) >> 4) != 4)
            return;
        headerLength = std::size_t(std::uint8_t(packet[0]) & 0x0f) * 4;
        if (headerLength < 20 || headerLength > packet.size())
            return;
        protocol = std::uint8_t(packet[9]);
        source = get32(packet, 12);
        destination = get32(packet, 16);
        payload = packet.substr(headerLength);
        valid = true;
    }
};

// An ICMP echo (type 8 request, 0 reply) from `source` to `destination`.
inline std::string icmpEcho(std::uint32_t source, std::uint32_t destination, int type, std::uint16_t id,
                            const std::string& payload) {
    // Twenty bytes of IP header, no options, then the 8-byte ICMP header and the payload.
    std::string packet(20 + 8 + payload.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    p[0] = 0x45;
    put16(packet, 2, std::uint16_t(packet.size()));
    p[8] = 64;
    p[9] = 1;
    put32(packet, 12, source);
    put32(packet, 16, destination);
    // Computed once every other header byte is written, while bytes 10 and 11 are still zero.
    put16(packet, 10, checksum(p, 20));
    p[20] = std::uint8_t(type);
    put16(packet, 24, id);
    p[27] = 1; // sequence
    std::memcpy(p + 28, payload.data(), payload.size());
    // Covers the ICMP header and the payload, with bytes 22 and 23 still zero. ICMP uses no
    // pseudo-header.
    put16(packet, 22, checksum(p + 20, packet.size() - 20));
    return packet;
}

constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpPush = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;

struct TcpFields {
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgement = 0;
    std::uint8_t flags = kTcpAck;
    std::uint16_t window = 65535;
    std::uint8_t ttl = 64;
    std::uint8_t tos = 0;
    std::uint16_t id = 1;
    std::uint16_t fragment = 0x4000; // flags and offset: DF
    std::string ipOptions;           // a multiple of 4 bytes
    std::string tcpOptions;          // a multiple of 4 bytes
    std::string payload;
};

// The IPv4 and TCP checksums of `packet` recomputed in place.
inline void fixIpv4TcpChecksums(std::string& packet) {
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    const std::size_t ipHeader = std::size_t(p[0] & 0x0f) * 4;
    // The checksum field lies inside the summed range, so it is cleared first. Otherwise an old
    // value would enter the sum.
    put16(packet, 10, 0);
    put16(packet, 10, checksum(p, ipHeader));
    // Everything after the IP header counts as TCP, so the packet must end where the segment ends.
    const std::size_t tcpLength = packet.size() - ipHeader;
    put16(packet, ipHeader + 16, 0);
    // This is the pseudo-header tail: a zero byte, protocol 6 and the TCP length. For a 20-byte
    // header and 5 payload bytes it is {0, 6, 0, 25}. The next line adds the source and
    // destination addresses from bytes 12 to 19.
    const unsigned char pseudoTail[4] = {0, 6, std::uint8_t(tcpLength >> 8), std::uint8_t(tcpLength)};
    std::uint32_t sum = onesSum(p + 12, 8);
    sum = onesSum(pseudoTail, 4, sum);
    sum = onesSum(p + ipHeader, tcpLength, sum);
    put16(packet, ipHeader + 16, std::uint16_t(~foldSum(sum)));
}

inline std::string tcpSegment(const TcpFields& fields) {
    const std::size_t ipHeader = 20 + fields.ipOptions.size();
    const std::size_t tcpHeader = 20 + fields.tcpOptions.size();
    std::string packet(ipHeader + tcpHeader + fields.payload.size(), '\0');
    // Version 4 in the high nibble, the header length in words in the low one. Four option bytes
    // give 24 / 4 = 6, so 0x46.
    packet[0] = char(0x40 | ipHeader / 4);
    packet[1] = char(fields.tos);
    put16(packet, 2, std::uint16_t(packet.size()));
    put16(packet, 4, fields.id);
    put16(packet, 6, fields.fragment);
    packet[8] = char(fields.ttl);
    packet[9] = 6;
    put32(packet, 12, fields.source);
    put32(packet, 16, fields.destination);
    // The replacement length equals the inserted length, so the packet size set above stays.
    packet.replace(20, fields.ipOptions.size(), fields.ipOptions);
    put16(packet, ipHeader, fields.sourcePort);
    put16(packet, ipHeader + 2, fields.destinationPort);
    put32(packet, ipHeader + 4, fields.sequence);
    put32(packet, ipHeader + 8, fields.acknowledgement);
    // The data offset in words goes in the high nibble: a 20-byte header gives 5 << 4 = 0x50.
    packet[ipHeader + 12] = char((tcpHeader / 4) << 4);
    packet[ipHeader + 13] = char(fields.flags);
    put16(packet, ipHeader + 14, fields.window);
    packet.replace(ipHeader + 20, fields.tcpOptions.size(), fields.tcpOptions);
    packet.replace(ipHeader + tcpHeader, fields.payload.size(), fields.payload);
    fixIpv4TcpChecksums(packet);
    return packet;
}

// True when the IPv4 header's checksum holds and, for TCP, the segment's does.
inline bool ipv4ChecksumsHold(const std::string& packet) {
    const Ipv4View view(packet);
    if (!view.valid)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
    // The stored field is the complement of the rest of the sum, so an intact header folds to
    // 0xffff.
    if (foldSum(onesSum(p, view.headerLength)) != 0xffff)
        return false;
    if (view.protocol != 6)
        return true;
    const std::size_t tcpLength = packet.size() - view.headerLength;
    const unsigned char pseudoTail[4] = {0, 6, std::uint8_t(tcpLength >> 8), std::uint8_t(tcpLength)};
    std::uint32_t sum = onesSum(p + 12, 8);
    sum = onesSum(pseudoTail, 4, sum);
    sum = onesSum(p + view.headerLength, tcpLength, sum);
    return foldSum(sum) == 0xffff;
}

} // namespace tqtest
