/*
 * Tests the TUN offload helpers in both directions, building IPv4 packets with the tqtest helpers.
 * On reading, a frame is a ten-byte header laid out as VnetHeader encodes it, followed by one
 * packet. splitFrame either cuts a super-packet into segments with their own headers and
 * checksums, completes a partial checksum, or passes the packet through, and it refuses malformed
 * frames with a SplitError and no output. On writing, WriteBatch takes packets through add, and
 * flush hands each write to a callback as iovec pieces. The tests decode those frames and re-cut
 * merged writes as the kernel would, then check that every flow's packets arrive in order with the
 * same sequence numbers and payload bytes.
 */
#include "core/net/tqtunoffload.h"

#include "support/tqipv4packets.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace offload = tq::net::tunoffload;
using tqtest::get16;
using tqtest::get32;
using tqtest::ipv4;
using tqtest::put16;
using tqtest::TcpFields;
using tqtest::tcpSegment;

namespace {

// Mirrors the ten bytes encode lays out: two single bytes, then four 16-bit values copied in host
// order.
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};

// The header in the machine's byte order, as the device exchanges it.
std::string encode(const VnetHeader& h) {
    std::string bytes(10, '\0');
    bytes[0] = char(h.flags);
    bytes[1] = char(h.gsoType);
    std::memcpy(&bytes[2], &h.headerLength, 2);
    std::memcpy(&bytes[4], &h.gsoSize, 2);
    std::memcpy(&bytes[6], &h.checksumStart, 2);
    std::memcpy(&bytes[8], &h.checksumOffset, 2);
    return bytes;
}

// Inverse of encode, reading the same offsets; the bytes must hold at least ten, which every frame
// the write tests rebuild does, since it starts with the header.
VnetHeader decode(const std::string& bytes) {
    VnetHeader h;
    h.flags = std::uint8_t(bytes[0]);
    h.gsoType = std::uint8_t(bytes[1]);
    std::memcpy(&h.headerLength, &bytes[2], 2);
    std::memcpy(&h.gsoSize, &bytes[4], 2);
    std::memcpy(&h.checksumStart, &bytes[6], 2);
    std::memcpy(&h.checksumOffset, &bytes[8], 2);
    return h;
}

// The pseudo-header's sum left in the checksum field, folded and not inverted, as the kernel hands
// over a segment whose checksum is to be completed.
void makeChecksumPartial(std::string& packet, int protocol, std::size_t checksumAt) {
    // The low nibble of the first byte counts 32-bit words, so 0x45 gives a 20-byte IP header.
    const std::size_t ipHeader = std::size_t(std::uint8_t(packet[0]) & 0x0f) * 4;
    // The pseudo-header counts the transport header and payload, not the IP header.
    const std::size_t length = packet.size() - ipHeader;
    const unsigned char tail[4] = {0, std::uint8_t(protocol), std::uint8_t(length >> 8), std::uint8_t(length)};
    // Bytes 12 to 19 are the source and destination addresses, the first part of the
    // pseudo-header.
    std::uint32_t sum = tqtest::onesSum(reinterpret_cast<const unsigned char*>(packet.data()) + 12, 8);
    sum = tqtest::onesSum(tail, 4, sum);
    put16(packet, checksumAt, tqtest::foldSum(sum));
}

// Deterministic filler whose seed makes each packet's bytes differ; the (i >> 8) term shifts each
// 256-byte block, so a payload does not repeat every 256 bytes and a misplaced slice is caught.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return bytes;
}

// The frame is taken by value because splitFrame gets a writable pointer, so the caller's string
// stays as built; the error is reported only when a pointer is given.
std::vector<std::string> split(std::string frame, offload::SplitError* error = nullptr) {
    std::vector<TqByteArray> out;
    const offload::SplitError result =
        offload::splitFrame(reinterpret_cast<unsigned char*>(frame.data()), frame.size(), out);
    if (error)
        *error = result;
    std::vector<std::string> packets;
    for (const TqByteArray& packet : out)
        packets.push_back(packet.toStdString());
    return packets;
}

// ---- Reading: super-packets and partial checksums ----

TEST(TqTunOffload, SplitsASuperPacketIntoSegmentsWithTheirOwnHeadersAndChecksums) {
    // Each case varies one property of the super-packet: its payload size against gsoSize, its
    // flags, the header's gso type, options, and the starting sequence number and IP id.
    struct Case {
        const char* what;
        std::size_t payload;
        std::uint16_t gsoSize;
        std::uint8_t flags;
        std::uint8_t gsoType;
        std::string ipOptions;
        std::string tcpOptions;
        std::uint32_t sequence;
        std::uint16_t id;
    } cases[] = {
        {"a remainder", 5000, 1360, tqtest::kTcpAck | tqtest::kTcpPush, 1, "", "", 1000, 7},
        {"whole segments", 4 * 1448, 1448, tqtest::kTcpAck, 1, "", std::string("\x01\x01\x08\x0a", 4) + pattern(8, 1),
         5, 9},
        {"the largest", 65535 - 52, 1448, tqtest::kTcpAck | tqtest::kTcpFin | tqtest::kTcpPush, 1, "",
         std::string("\x01\x01\x08\x0a", 4) + pattern(8, 2), 0, 0},
        {"one segment", 700, 1400, tqtest::kTcpAck | tqtest::kTcpPush, 1, "", "", 42, 42},
        {"sequence and id wrap", 3000, 1000, tqtest::kTcpAck, 1, "", "", 0xfffffc00u, 0xffff},
        {"ECN and CWR", 3000, 1000, tqtest::kTcpAck | tqtest::kTcpCwr, 1 | 0x80, "", "", 77, 1},
        {"IP options", 2500, 1000, tqtest::kTcpAck, 1, std::string("\x94\x04\x00\x00", 4), "", 9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpFields fields;
        fields.source = ipv4("10.1.0.2");
        fields.destination = ipv4("10.1.0.1");
        fields.sourcePort = 40000;
        fields.destinationPort = 5201;
        fields.sequence = c.sequence;
        fields.acknowledgement = 0x01020304;
        fields.flags = c.flags;
        fields.id = c.id;
        fields.ipOptions = c.ipOptions;
        fields.tcpOptions = c.tcpOptions;
        fields.payload = pattern(c.payload, unsigned(c.payload));
        std::string packet = tcpSegment(fields);
        // Header sizes come from the options the case adds, so a plain segment has 20 + 20 = 40
        // bytes of headers.
        const std::size_t ipHeader = 20 + c.ipOptions.size();
        const std::size_t headers = ipHeader + 20 + c.tcpOptions.size();
        // TCP keeps its checksum 16 bytes into its header, which is also the checksumOffset given
        // below.
        makeChecksumPartial(packet, 6, ipHeader + 16);
        VnetHeader header;
        header.flags = 1;
        header.gsoType = c.gsoType;
        header.headerLength = std::uint16_t(headers + 100); // the kernel may name its linear part here
        header.gsoSize = c.gsoSize;
        header.checksumStart = std::uint16_t(ipHeader);
        header.checksumOffset = 16;
        offload::SplitError error{};
        // headerLength is 100 bytes too large here, so the split passes only if it takes the
        // header sizes from the packet itself.
        const std::vector<std::string> segments = split(encode(header) + packet, &error);
        ASSERT_EQ(error, offload::SplitError::None);
        // Ceiling division: a payload of 5000 with gsoSize 1360 gives 4 segments, three of 1360
        // bytes and one of 920.
        const std::size_t expected = (c.payload + c.gsoSize - 1) / c.gsoSize;
        ASSERT_EQ(segments.size(), expected);
        std::string payload;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string& s = segments[i];
            const bool last = i + 1 == segments.size();
            // Only the last segment may be short; in the 5000-byte case it holds 40 + 920 bytes
            // and the others 40 + 1360.
            EXPECT_EQ(s.size(), headers + (last ? c.payload - i * c.gsoSize : c.gsoSize));
            EXPECT_TRUE(tqtest::ipv4ChecksumsHold(s));
            EXPECT_EQ(get16(s, 2), s.size());
            // The id rises by one per segment and wraps in 16 bits, so a starting id of 0xffff
            // gives 0 for the second segment.
            EXPECT_EQ(get16(s, 4), std::uint16_t(c.id + i));
            // Version, header length and TOS must be copied unchanged; bytes 2 to 5 (length and
            // id) and 10 to 11 (checksum) are checked on their own.
            EXPECT_EQ(s.substr(0, 2), packet.substr(0, 2));
            EXPECT_EQ(s.substr(6, 4), packet.substr(6, 4)); // fragment field, TTL, protocol
            EXPECT_EQ(s.substr(12, ipHeader - 12), packet.substr(12, ipHeader - 12));
            // Each segment's sequence advances by gsoSize and wraps: 0xfffffc00 + 1000 is
            // 0xffffffe8, and + 2000 wraps to 976.
            EXPECT_EQ(get32(s, ipHeader + 4), std::uint32_t(c.sequence + i * c.gsoSize));
            EXPECT_EQ(get32(s, ipHeader + 8), 0x01020304u);
            // FIN and PSH may appear only on the last segment and CWR only on the first; every
            // other flag is copied to each segment.
            std::uint8_t flags = c.flags;
            if (!last)
                flags &= std::uint8_t(~(tqtest::kTcpFin | tqtest::kTcpPush));
            if (i > 0)
                flags &= std::uint8_t(~tqtest::kTcpCwr);
            EXPECT_EQ(std::uint8_t(s[ipHeader + 13]), flags);
            EXPECT_EQ(s.substr(ipHeader + 20, headers - ipHeader - 20), c.tcpOptions);
            payload += s.substr(headers);
        }
        // Concatenating the segments' payloads must give back the original payload byte for byte,
        // with nothing lost, repeated or reordered.
        EXPECT_EQ(payload, fields.payload);
    }
}

TEST(TqTunOffload, CompletesAPartialChecksumAndPassesOtherPacketsUnchanged) {
    // UDP, whose pseudo-header carries protocol 17.
    std::string udp(20 + 8 + 301, '\0');
    // 0x45 is IPv4 with a 20-byte header, and byte 9 = 17 makes it UDP.
    udp[0] = 0x45;
    put16(udp, 2, std::uint16_t(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    tqtest::put32(udp, 12, ipv4("10.1.0.1"));
    tqtest::put32(udp, 16, ipv4("10.1.0.2"));
    // The IP header checksum is set last, once every header field is in place.
    put16(udp, 10, tqtest::checksum(reinterpret_cast<const unsigned char*>(udp.data()), 20));
    put16(udp, 20, 5353);
    put16(udp, 22, 53);
    put16(udp, 24, std::uint16_t(udp.size() - 20));
    udp.replace(28, 301, pattern(301, 3));
    // The UDP checksum field sits 6 bytes into the UDP header, at 20 + 6 = 26.
    makeChecksumPartial(udp, 17, 26);
    VnetHeader header;
    header.flags = 1;
    header.checksumStart = 20;
    header.checksumOffset = 6;
    std::vector<std::string> out = split(encode(header) + udp);
    ASSERT_EQ(out.size(), 1u);
    {
        const std::string& p = out[0];
        // Verifies the completion independently: the pseudo-header plus the whole datagram,
        // including the filled-in checksum, must fold to 0xffff.
        const unsigned char tail[4] = {0, 17, std::uint8_t((p.size() - 20) >> 8), std::uint8_t(p.size() - 20)};
        std::uint32_t sum = tqtest::onesSum(reinterpret_cast<const unsigned char*>(p.data()) + 12, 8);
        sum = tqtest::onesSum(tail, 4, sum);
        sum = tqtest::onesSum(reinterpret_cast<const unsigned char*>(p.data()) + 20, p.size() - 20, sum);
        EXPECT_EQ(tqtest::foldSum(sum), 0xffff);
        EXPECT_EQ(p.substr(28), udp.substr(28));
    }

    // A small TCP segment with its checksum left partial.
    TcpFields fields;
    fields.source = ipv4("10.1.0.2");
    fields.destination = ipv4("10.1.0.1");
    fields.sourcePort = 1;
    fields.destinationPort = 2;
    fields.payload = pattern(77, 4);
    const std::string whole = tcpSegment(fields);
    std::string partial = whole;
    makeChecksumPartial(partial, 6, 36);
    // The header keeps flags 1 and checksumStart 20 from the UDP case; only the field offset
    // changes to TCP's.
    header.checksumOffset = 16;
    out = split(encode(header) + partial);
    ASSERT_EQ(out.size(), 1u);
    // The completed checksum must equal the one tcpSegment computed, so the whole packet matches
    // byte for byte.
    EXPECT_EQ(out[0], whole);

    // Without the flag nothing is touched, whatever the packet holds.
    const std::string junk = "not a packet at all";
    // A default header has flags 0, so the bytes are passed through even though they are no IP
    // packet.
    out = split(encode(VnetHeader{}) + junk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], junk);
}

TEST(TqTunOffload, RefusesMalformedFrames) {
    TcpFields fields;
    fields.source = ipv4("10.1.0.2");
    fields.destination = ipv4("10.1.0.1");
    fields.payload = pattern(3000, 5);
    const std::string good = tcpSegment(fields);
    VnetHeader gso;
    gso.flags = 1;
    gso.gsoType = 1;
    // A well-formed super-packet whose cases each break one thing: 40 bytes of headers, 3000 bytes
    // of payload and a gsoSize of 1000.
    gso.headerLength = 40;
    gso.gsoSize = 1000;
    gso.checksumStart = 20;
    gso.checksumOffset = 16;
    // Returns a copy of the header with one edit applied, leaving gso intact for the next case.
    const auto with = [](VnetHeader h, auto change) {
        change(h);
        return h;
    };
    // Likewise copies the good packet before editing it, so each case starts from the same
    // segment.
    const auto edited = [&good](auto change) {
        std::string packet = good;
        change(packet);
        return packet;
    };
    using E = offload::SplitError;
    // Offsets in the cases: checksum start 90 plus offset 9 needs bytes 99 and 100 of a 100-byte
    // packet; byte 32 is the TCP data-offset byte (20 + 12), so 0x40 means 16 bytes and 0xf0 means
    // 60, more than the 70-byte cut holds; 0x4f asks for a 60-byte IP header in 50 bytes.
    struct Case {
        const char* what;
        std::string frame;
        E error;
    } cases[] = {
        {"nothing", "", E::ShortFrame},
        {"a cut header", std::string(6, '\0'), E::ShortFrame},
        {"a header alone", encode(VnetHeader{}), E::ShortFrame},
        {"checksum start past the end",
         encode(with(VnetHeader{}, [](VnetHeader& h) { h.flags = 1, h.checksumStart = 200, h.checksumOffset = 0; })) +
             std::string(100, 'x'),
         E::BadChecksumOffsets},
        {"checksum field past the end",
         encode(with(VnetHeader{}, [](VnetHeader& h) { h.flags = 1, h.checksumStart = 90, h.checksumOffset = 9; })) +
             std::string(100, 'x'),
         E::BadChecksumOffsets},
        {"offset overflowing",
         encode(
             with(VnetHeader{}, [](VnetHeader& h) { h.flags = 1, h.checksumStart = 2, h.checksumOffset = 0xffff; })) +
             std::string(100, 'x'),
         E::BadChecksumOffsets},
        {"segment size 0", encode(with(gso, [](VnetHeader& h) { h.gsoSize = 0; })) + good, E::ZeroSegmentSize},
        {"UDP segmentation", encode(with(gso, [](VnetHeader& h) { h.gsoType = 3; })) + good, E::UnknownGsoType},
        {"TCPv6 segmentation", encode(with(gso, [](VnetHeader& h) { h.gsoType = 4; })) + good, E::UnknownGsoType},
        {"an unknown type", encode(with(gso, [](VnetHeader& h) { h.gsoType = 0x42; })) + good, E::UnknownGsoType},
        {"IPv6 inside", encode(gso) + edited([](std::string& p) { p[0] = 0x65; }), E::NotIpv4Tcp},
        {"UDP inside", encode(gso) + edited([](std::string& p) { p[9] = 17; }), E::NotIpv4Tcp},
        {"a fragment", encode(gso) + edited([](std::string& p) { put16(p, 6, 0x2000); }), E::NotIpv4Tcp},
        {"a later fragment", encode(gso) + edited([](std::string& p) { put16(p, 6, 0x0010); }), E::NotIpv4Tcp},
        {"a cut IP header", encode(gso) + good.substr(0, 12), E::NotIpv4Tcp},
        {"IP header length under 20", encode(gso) + edited([](std::string& p) { p[0] = 0x44; }), E::BadLengths},
        {"IP header longer than the packet", encode(gso) + edited([](std::string& p) { p[0] = 0x4f; }).substr(0, 50),
         E::BadLengths},
        {"TCP header length under 20", encode(gso) + edited([](std::string& p) { p[32] = 0x40; }), E::BadLengths},
        {"TCP header past the end", encode(gso) + edited([](std::string& p) { p[32] = char(0xf0); }).substr(0, 70),
         E::BadLengths},
        {"no payload", encode(gso) + good.substr(0, 40), E::BadLengths},
        {"checksum not at TCP's", encode(with(gso, [](VnetHeader& h) { h.checksumOffset = 6; })) + good,
         E::BadChecksumOffsets},
        {"checksum start not at TCP", encode(with(gso, [](VnetHeader& h) { h.checksumStart = 24; })) + good,
         E::BadChecksumOffsets},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        offload::SplitError error{};
        const std::vector<std::string> out = split(c.frame, &error);
        // A refused frame must produce no packets at all, and every error must have its own text
        // rather than the fallback.
        EXPECT_EQ(error, c.error) << offload::splitErrorText(error);
        EXPECT_TRUE(out.empty());
        EXPECT_NE(std::string(offload::splitErrorText(error)), "unknown");
    }
}

// ---- Writing: merging runs ----

struct Write {
    // merged is derived from the decoded header's gso type; packet is the frame without its ten
    // header bytes.
    bool merged = false;
    VnetHeader header;
    std::string packet;
};

const std::uint32_t kA = ipv4("10.1.0.2");
const std::uint32_t kB = ipv4("10.1.0.1");

// which only changes the source port, so each value names its own flow between the same two
// addresses.
TcpFields flow(int which, std::uint32_t sequence, std::size_t size) {
    TcpFields fields;
    fields.source = kA;
    fields.destination = kB;
    fields.sourcePort = std::uint16_t(40000 + which);
    fields.destinationPort = 5201;
    fields.sequence = sequence;
    fields.acknowledgement = 1000;
    // The IP id follows the sequence number truncated to 16 bits, so ids differ between segments
    // but play no part in merging.
    fields.id = std::uint16_t(sequence);
    fields.payload = pattern(size, sequence + unsigned(which));
    return fields;
}

// The segments a merged write stands for, cut as the kernel would cut it.
std::vector<std::string> resegment(const Write& write) {
    if (!write.merged)
        return {write.packet};
    // The merged packet's first headerLength bytes are copied onto every segment, as the kernel's
    // cut does.
    const std::size_t headers = write.header.headerLength;
    std::vector<std::string> segments;
    // With headerLength 40, gsoSize 1000 and a 4040-byte packet, the cuts start at 40, 1040, 2040
    // and 3040, giving four segments.
    for (std::size_t at = headers; at < write.packet.size(); at += write.header.gsoSize) {
        const std::size_t size = std::min<std::size_t>(write.header.gsoSize, write.packet.size() - at);
        std::string s = write.packet.substr(0, headers) + write.packet.substr(at, size);
        put16(s, 2, std::uint16_t(s.size()));
        // Offset 24 is the TCP sequence number behind a 20-byte IP header; it advances by the
        // payload bytes already cut. The id and checksums are left stale, which the flow
        // comparison below tolerates.
        tqtest::put32(s, 24, get32(write.packet, 24) + std::uint32_t(at - headers));
        segments.push_back(s);
    }
    return segments;
}

TEST(TqTunWriteBatch, MergesRunsOfAFlowAndWritesEverythingElseAlone) {
    const auto a = [](std::uint32_t sequence, std::size_t size = 1000) { return flow(0, sequence, size); };
    const auto b = [](std::uint32_t sequence, std::size_t size = 1000) { return flow(1, sequence, size); };
    const auto changed = [](TcpFields fields, auto change) {
        change(fields);
        return fields;
    };
    // A non-TCP packet between the same two addresses, which no run may take in.
    const auto icmp = tqtest::icmpEcho(kA, kB, 8, 1, "ping");
    std::string badChecksum = tcpSegment(a(2000));
    // Byte 60 lies inside the payload after 40 bytes of headers, so the TCP checksum no longer
    // holds while the headers still look mergeable.
    badChecksum[60] ^= 0x5a;
    std::string fragment = tcpSegment(b(0));
    // Sets the more-fragments flag, then recomputes checksums so that the fragment flag is the
    // only thing wrong with it.
    put16(fragment, 6, 0x2000);
    tqtest::fixIpv4TcpChecksums(fragment);
    // The two option blocks differ in a single byte, enough to keep two otherwise contiguous
    // segments apart.
    const std::string timestamp1 = std::string("\x01\x01\x08\x0a\0\0\0\x01\0\0\0\x09", 12);
    const std::string timestamp2 = std::string("\x01\x01\x08\x0a\0\0\0\x02\0\0\0\x09", 12);

    // The expected counts encode the merge rules: a run keeps only contiguous same-size segments
    // of one flow with equal acknowledgement, window, TTL, TOS and TCP options and no IP options.
    // A short or pushed segment may close a run but never extend it; FIN, a bad checksum or an
    // empty segment is written alone. Runs of different flows merge independently even when
    // interleaved, and a fragment closes every open run.
    struct Case {
        const char* what;
        std::vector<std::string> packets;
        std::vector<std::size_t> writes; // segments per write, in write order
    } cases[] = {
        {"a run", {tcpSegment(a(0)), tcpSegment(a(1000)), tcpSegment(a(2000)), tcpSegment(a(3000))}, {4}},
        {"a short segment ends it",
         {tcpSegment(a(0)), tcpSegment(a(1000)), tcpSegment(a(2000, 500)), tcpSegment(a(2500))},
         {3, 1}},
        {"a pushed segment ends it",
         {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.flags |= tqtest::kTcpPush; })),
          tcpSegment(a(2000)), tcpSegment(a(3000))},
         {2, 2}},
        {"a pushed first segment stays alone",
         {tcpSegment(changed(a(0), [](TcpFields& s) { s.flags |= tqtest::kTcpPush; })), tcpSegment(a(1000))},
         {1, 1}},
        {"interleaved flows", {tcpSegment(a(0)), tcpSegment(b(0)), tcpSegment(a(1000)), tcpSegment(b(1000))}, {2, 2}},
        {"a gap", {tcpSegment(a(0)), tcpSegment(a(2000))}, {1, 1}},
        {"a retransmission", {tcpSegment(a(0)), tcpSegment(a(1000)), tcpSegment(a(0))}, {2, 1}},
        {"another acknowledgement",
         {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.acknowledgement++; }))},
         {1, 1}},
        {"another window",
         {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.window = 9; }))},
         {1, 1}},
        {"another TTL", {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.ttl = 3; }))}, {1, 1}},
        {"another TOS", {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.tos = 4; }))}, {1, 1}},
        {"other options",
         {tcpSegment(changed(a(0), [&](TcpFields& s) { s.tcpOptions = timestamp1; })),
          tcpSegment(changed(a(1000), [&](TcpFields& s) { s.tcpOptions = timestamp2; }))},
         {1, 1}},
        {"equal options",
         {tcpSegment(changed(a(0), [&](TcpFields& s) { s.tcpOptions = timestamp1; })),
          tcpSegment(changed(a(1000), [&](TcpFields& s) { s.tcpOptions = timestamp1; }))},
         {2}},
        {"IP options",
         {tcpSegment(changed(a(0), [](TcpFields& s) { s.ipOptions = std::string(4, '\x01'); })),
          tcpSegment(changed(a(1000), [](TcpFields& s) { s.ipOptions = std::string(4, '\x01'); }))},
         {1, 1}},
        {"a bad checksum goes alone",
         {tcpSegment(a(0)), tcpSegment(a(1000)), badChecksum, tcpSegment(a(3000))},
         {2, 1, 1}},
        {"a FIN",
         {tcpSegment(a(0)), tcpSegment(changed(a(1000), [](TcpFields& s) { s.flags |= tqtest::kTcpFin; }))},
         {1, 1}},
        {"another protocol between", {tcpSegment(a(0)), icmp, tcpSegment(a(1000))}, {1, 2}},
        {"a fragment ends every run",
         {tcpSegment(a(0)), tcpSegment(b(0)), tcpSegment(a(1000)), fragment, tcpSegment(a(2000))},
         {2, 1, 1, 1}},
        {"an empty acknowledgement", {tcpSegment(a(0)), tcpSegment(a(1000, 0)), tcpSegment(a(1000))}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        offload::WriteBatch batch;
        std::vector<Write> writes;
        for (const std::string& packet : c.packets)
            ASSERT_TRUE(batch.add(packet.data(), packet.size()));
        // The first argument asks for the ten-byte header on each write; the callback concatenates
        // the iovec pieces into the frame the device would receive.
        const std::size_t taken = batch.flush(true, [&writes](const iovec* pieces, int count) {
            std::string frame;
            for (int i = 0; i < count; ++i)
                frame.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
            Write write;
            write.header = decode(frame);
            // Only a merged write carries a nonzero gso type; a single packet goes with an
            // all-zero type.
            write.merged = write.header.gsoType != 0;
            write.packet = frame.substr(10);
            writes.push_back(write);
            return true;
        });
        // flush must report every added packet as taken and leave the batch empty when every write
        // succeeds.
        EXPECT_EQ(taken, c.packets.size());
        EXPECT_TRUE(batch.isEmpty());
        std::vector<std::size_t> counts;
        std::map<std::string, std::vector<std::string>> sent, written; // by flow: addresses and ports
        // The flow key is the address pair plus, for TCP, both ports; other protocols share a key
        // per address pair.
        const auto flowOf = [](const std::string& p) {
            const tqtest::Ipv4View view(p);
            return p.substr(12, 8) + (view.protocol == 6 ? view.payload.substr(0, 4) : std::string());
        };
        for (const std::string& packet : c.packets)
            sent[flowOf(packet)].push_back(packet);
        for (const Write& write : writes) {
            if (!write.merged) {
                EXPECT_EQ(write.header.flags, 0);
                counts.push_back(1);
                written[flowOf(write.packet)].push_back(write.packet);
                continue;
            }
            EXPECT_EQ(write.header.flags, 1);
            EXPECT_EQ(write.header.gsoType, 1);
            EXPECT_EQ(write.header.checksumStart, 20);
            EXPECT_EQ(write.header.checksumOffset, 16);
            EXPECT_EQ(get16(write.packet, 2), write.packet.size());
            EXPECT_LE(write.packet.size(), 65535u);
            // A merged packet's IP header checksum must already hold, and its total length must
            // equal its size and fit in 16 bits.
            EXPECT_EQ(tqtest::checksum(reinterpret_cast<const unsigned char*>(write.packet.data()), 20), 0);
            // The checksum field holds the pseudo-header's sum: completing it gives a valid segment.
            std::string completed = write.packet;
            // The stored partial value seeds the sum over the TCP header and payload; inverting
            // the folded result must give a valid checksum, which shows the field held the
            // pseudo-header's sum.
            const std::uint16_t partial = get16(completed, 36);
            put16(completed, 36, 0);
            std::uint32_t sum = tqtest::onesSum(reinterpret_cast<const unsigned char*>(completed.data()) + 20,
                                                completed.size() - 20, partial);
            put16(completed, 36, std::uint16_t(~tqtest::foldSum(sum)));
            EXPECT_TRUE(tqtest::ipv4ChecksumsHold(completed));
            // A merged write counts as the number of segments the kernel would cut from it.
            const std::vector<std::string> segments = resegment(write);
            counts.push_back(segments.size());
            for (const std::string& segment : segments)
                written[flowOf(segment)].push_back(segment);
        }
        EXPECT_EQ(counts, c.writes);
        // Within each flow the packets arrive as sent: same order, same sequence numbers and bytes
        // (the headers the kernel cuts from a merged write may differ in id, flags and checksum).
        ASSERT_EQ(written.size(), sent.size());
        for (const auto& [key, packets] : sent) {
            const std::vector<std::string>& got = written[key];
            ASSERT_EQ(got.size(), packets.size());
            for (std::size_t i = 0; i < packets.size(); ++i) {
                const tqtest::Ipv4View want(packets[i]), have(got[i]);
                // For TCP only the sequence number and the bytes after the TCP header must match,
                // because cut headers differ in id, flags and checksums; anything else must match
                // exactly.
                if (want.protocol == 6 && want.payload.size() >= 20 && have.payload.size() >= 20) {
                    EXPECT_EQ(have.payload.substr(4, 4), want.payload.substr(4, 4)) << i;
                    const std::size_t headers = std::size_t(std::uint8_t(want.payload[12]) >> 4) * 4;
                    EXPECT_EQ(have.payload.substr(headers), want.payload.substr(headers)) << i;
                } else {
                    EXPECT_EQ(got[i], packets[i]) << i;
                }
            }
        }
    }
}

TEST(TqTunWriteBatch, KeepsMergedPacketsWithinTheLargestAndTheBatchBounded) {
    offload::WriteBatch batch;
    std::vector<std::size_t> sizes;
    std::uint32_t sequence = 0;
    // Fills the batch with contiguous 1400-byte segments of one flow, the largest run it can hold.
    for (std::size_t i = 0; i < offload::WriteBatch::kCapacity; ++i) {
        const std::string segment = tcpSegment(flow(0, sequence, 1400));
        sequence += 1400;
        ASSERT_TRUE(batch.add(segment.data(), segment.size()));
    }
    EXPECT_TRUE(batch.isFull());
    const std::string extra = tcpSegment(flow(0, sequence, 1400));
    // A full batch refuses more, and add also refuses an empty packet and one of 65536 bytes,
    // beyond what a 16-bit total length can carry.
    EXPECT_FALSE(batch.add(extra.data(), extra.size()));
    EXPECT_FALSE(offload::WriteBatch().add(extra.data(), 0));
    EXPECT_FALSE(offload::WriteBatch().add(std::string(65536, 'x').data(), 65536));
    int calls = 0;
    const std::size_t taken = batch.flush(true, [&](const iovec* pieces, int count) {
        std::size_t size = 0;
        for (int i = 0; i < count; ++i)
            size += pieces[i].iov_len;
        // Records each write's packet size without its ten-byte header.
        sizes.push_back(size - 10);
        // A refused write loses what it carried and nothing else.
        return ++calls != 2;
    });
    // 46 segments of 1400 bytes and their 40 bytes of headers are the most under 65536.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40 + 46 * 1400, 40 + 18 * 1400}));
    // Only the first write's 46 segments count as taken, because the refused write's 18 are
    // dropped rather than kept for retry.
    EXPECT_EQ(taken, 46u);

    // Without the header every packet goes as it is.
    const std::string one = tcpSegment(flow(0, 0, 100)), two = tcpSegment(flow(0, 100, 100));
    // The batch accepts new packets after the refused flush, which shows that flush emptied it.
    batch.add(one.data(), one.size());
    batch.add(two.data(), two.size());
    std::vector<std::string> plain;
    // Without the header the two contiguous segments are still written one per call, each as a
    // single unchanged piece.
    EXPECT_EQ(batch.flush(false,
                          [&](const iovec* pieces, int count) {
                              EXPECT_EQ(count, 1);
                              plain.emplace_back(static_cast<const char*>(pieces[0].iov_base), pieces[0].iov_len);
                              return true;
                          }),
              2u);
    EXPECT_EQ(plain, (std::vector<std::string>{one, two}));
}

} // namespace
