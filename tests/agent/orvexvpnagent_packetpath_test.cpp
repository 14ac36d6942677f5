// The outbound packet path and the packet log on hand-built packets: the filter and the address
// ranges, the summary and payload lines with their fixed buffers, sampling per direction and the
// redaction of credentials in previews.

#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/tqfilecontent.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

TqString nextPacketAgentName() {
    static std::atomic<int> counter{0};
    return TqString("PacketAgent") + TqString::number(counter++);
}

std::size_t occurrencesOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// An IPv4 packet: 20-byte header (IHL 5 unless given), protocol, addresses, total length as given
// (the buffer's size when 0), then the transport bytes.
struct Ipv4 {
    int protocol = 17;
    std::uint32_t source = 0x0A000001;
    std::uint32_t destination = 0x0A000002;
    int sourcePort = -1; // no transport header when negative
    int destinationPort = -1;
    std::string payload;
    int totalLength = 0;
    int ihl = 5;
    int tcpDataOffset = 5;

    TqByteArray bytes() const {
        std::string p(std::size_t(ihl) * 4, '\0');
        p[0] = char(0x40 | ihl);
        p[9] = char(protocol);
        for (int i = 0; i < 4; ++i) {
            p[12 + i] = char(source >> (24 - 8 * i));
            p[16 + i] = char(destination >> (24 - 8 * i));
        }
        if (sourcePort >= 0) {
            std::string transport(protocol == 6 ? std::size_t(tcpDataOffset) * 4 : 8, '\0');
            transport[0] = char(sourcePort >> 8);
            transport[1] = char(sourcePort);
            transport[2] = char(destinationPort >> 8);
            transport[3] = char(destinationPort);
            if (protocol == 6)
                transport[12] = char(tcpDataOffset << 4);
            p += transport;
        }
        p += payload;
        const int length = totalLength ? totalLength : int(p.size());
        p[2] = char(length >> 8);
        p[3] = char(length);
        return TqByteArray(p.data(), p.size());
    }
};

std::uint32_t ip(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

TqByteArray ipv6(std::size_t size) {
    std::string p(size, '\0');
    p[0] = char(0x60);
    return TqByteArray(p.data(), p.size());
}

// One agent on a loop thread; the tests read and set its members on that thread.
class PacketPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop.start());
        ASSERT_TRUE(tqtest::runOn(loop, [this] {
            agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
            logPath = env.dir().file("packets.log");
            if (agent->openLogFile_(TqString(logPath)))
                ::setvbuf(agent->logFile_, nullptr, _IONBF, 0);
        }));
        ASSERT_TRUE(agent);
        tqtest::adoptAgentNames(env.sandbox(), env.system(), object, agent.get());
    }
    void TearDown() override {
        if (agent) {
            EXPECT_TRUE(tqtest::runOn(
                loop, [this] { agent.reset(); }, 30s));
        }
        loop.quit();
        loop.join();
    }
    void on(std::function<void()> fn) { ASSERT_TRUE(tqtest::runOn(loop, std::move(fn))); }
    std::string log() const { return tqtest::readText(logPath); }

    tqtest::RemoteObjectEnv env;
    TqString object = nextPacketAgentName();
    tq::atomic::Thread loop{TqString("packet-loop")};
    std::unique_ptr<OrvexVpnAgent> agent;
    std::string logPath;
};

} // namespace

// ---- Filter and ranges

TEST_F(PacketPathTest, FilterAndRangesDecideWhichPacketsPass) {
    struct Case {
        const char* name;
        std::function<void(OrvexVpnAgent&)> configure;
        TqByteArray packet;
        bool passes;
    };
    const auto udp = [](std::uint32_t destination, int sourcePort = 40000, int destinationPort = 53) {
        Ipv4 p;
        p.destination = destination;
        p.sourcePort = sourcePort;
        p.destinationPort = destinationPort;
        return p.bytes();
    };
    const auto icmp = [](std::uint32_t destination) {
        Ipv4 p;
        p.protocol = 1;
        p.destination = destination;
        p.payload = std::string(8, '\x08');
        return p.bytes();
    };
    const auto allow = [](OrvexVpnAgent& a) {
        a.vpnRangeMode_ = 1;
        a.vpnAllowedRanges_ = "10.0.0.0/8, 192.168.1.5";
    };
    const auto blockAll = [](OrvexVpnAgent& a) {
        a.vpnRangeMode_ = 2;
        a.vpnBlockedRanges_ = "0.0.0.0/0";
    };
    const auto ports = [](OrvexVpnAgent& a) {
        a.filterPortMin_ = 50;
        a.filterPortMax_ = 60;
    };
    const std::vector<Case> cases{
        {"IPv6 under a protocol filter", [](OrvexVpnAgent& a) { a.filterProtocol_ = 1; }, ipv6(60), true},
        {"19 bytes", [](OrvexVpnAgent& a) { a.filterProtocol_ = 3; }, TqByteArray(std::string(19, 'E').data(), 19),
         true},
        {"ICMP only, UDP", [](OrvexVpnAgent& a) { a.filterProtocol_ = 3; }, udp(ip(10, 0, 0, 2)), false},
        {"ICMP only, ICMP", [](OrvexVpnAgent& a) { a.filterProtocol_ = 3; }, icmp(ip(10, 0, 0, 2)), true},
        {"TCP only, UDP", [](OrvexVpnAgent& a) { a.filterProtocol_ = 1; }, udp(ip(10, 0, 0, 2)), false},
        {"UDP only, UDP", [](OrvexVpnAgent& a) { a.filterProtocol_ = 2; }, udp(ip(10, 0, 0, 2)), true},
        {"unknown protocol filter", [](OrvexVpnAgent& a) { a.filterProtocol_ = 9; }, icmp(ip(10, 0, 0, 2)), true},
        {"source text equal", [](OrvexVpnAgent& a) { a.filterSrcIp_ = "10.0.0.1"; }, udp(ip(10, 0, 0, 2)), true},
        {"source text differs", [](OrvexVpnAgent& a) { a.filterSrcIp_ = " 10.0.0.1"; }, udp(ip(10, 0, 0, 2)), false},
        {"destination text", [](OrvexVpnAgent& a) { a.filterDstIp_ = "10.0.0.3"; }, udp(ip(10, 0, 0, 2)), false},
        {"ports: destination in range", ports, udp(ip(10, 0, 0, 2), 40000, 53), true},
        {"ports: source in range", ports, udp(ip(10, 0, 0, 2), 55, 80), true},
        {"ports: neither", ports, udp(ip(10, 0, 0, 2), 40000, 80), false},
        {"ports: ICMP has none", ports, icmp(ip(10, 0, 0, 2)), true},
        {"allow: in 10/8", allow, udp(ip(10, 1, 2, 3)), true},
        {"allow: the single address", allow, udp(ip(192, 168, 1, 5)), true},
        {"allow: next to it", allow, udp(ip(192, 168, 1, 6)), false},
        {"allow: multicast", allow, udp(ip(224, 0, 0, 251)), true},
        {"allow: broadcast", allow, udp(ip(255, 255, 255, 255)), true},
        {"block all: unicast", blockAll, icmp(ip(8, 8, 8, 8)), false},
        {"block all: multicast", blockAll, icmp(ip(239, 1, 2, 3)), true},
        {"block all: broadcast", blockAll, icmp(ip(255, 255, 255, 255)), true},
        {"allow list empty", [](OrvexVpnAgent& a) { a.vpnRangeMode_ = 1; }, udp(ip(8, 8, 8, 8)), true},
        {"allow list of invalid items only",
         [](OrvexVpnAgent& a) {
             a.vpnRangeMode_ = 1;
             a.vpnAllowedRanges_ = "abc/8";
         },
         udp(ip(8, 8, 8, 8)), true},
        {"unknown range mode", [](OrvexVpnAgent& a) { a.vpnRangeMode_ = 7; }, udp(ip(8, 8, 8, 8)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on([&] {
            OrvexVpnAgent& a = *agent;
            a.filterProtocol_ = 0;
            a.filterSrcIp_ = TqString();
            a.filterDstIp_ = TqString();
            a.filterPortMin_ = 0;
            a.filterPortMax_ = 65535;
            a.vpnRangeMode_ = 0;
            a.vpnAllowedRanges_ = TqString();
            a.vpnBlockedRanges_ = TqString();
            c.configure(a);
            a.rebuildRangeFilters_();
            EXPECT_EQ(a.matchesFilter_(c.packet), c.passes) << c.name;
        });
    }
}

// ---- Summary and payload lines

TEST_F(PacketPathTest, SummaryLinesHaveTheirExactForms) {
    Ipv4 mdns;
    mdns.source = ip(10, 0, 0, 1);
    mdns.destination = ip(224, 0, 0, 251);
    mdns.sourcePort = 5353;
    mdns.destinationPort = 5353;
    mdns.totalLength = 73;
    Ipv4 other;
    other.protocol = 47;
    Ipv4 shortUdp; // UDP without room for its ports
    shortUdp.payload = "ab";
    Ipv4 icmpv6;
    icmpv6.protocol = 58;
    Ipv4 igmp;
    igmp.protocol = 2;
    std::string notIp(30, '\0');
    notIp[0] = char(0x60);
    struct Case {
        TqByteArray packet;
        const char* line;
    } const cases[] = {
        {mdns.bytes(), "VPN TX  UDP     10.0.0.1        -> 224.0.0.251      :5353 -> :5353  73 bytes"},
        {other.bytes(), "VPN TX  proto(47)  10.0.0.1        -> 10.0.0.2           20 bytes"},
        {shortUdp.bytes(), "VPN TX  UDP     10.0.0.1        -> 10.0.0.2           22 bytes"},
        {icmpv6.bytes(), "VPN TX  ICMPv6  10.0.0.1        -> 10.0.0.2           20 bytes"},
        {igmp.bytes(), "VPN TX  IGMP    10.0.0.1        -> 10.0.0.2           20 bytes"},
        {TqByteArray(std::string(12, 'x').data(), 12), "VPN TX  ???  (12 bytes)"},
        {TqByteArray(notIp.data(), notIp.size()), "VPN TX  unknown(v6)  30 bytes"},
        {ipv6(40), "VPN TX  IPv6  (40 bytes)"},
    };
    on([&] {
        for (const Case& c : cases)
            EXPECT_EQ(agent->describePacketSummary_(c.packet, "VPN TX").toStdString(), c.line);
        // Each form is cut at its fixed buffer, terminating zero included.
        const TqString longLabel(std::string(300, 'L'));
        EXPECT_EQ(agent->describePacketSummary_(mdns.bytes(), longLabel).size(), 255u);
        EXPECT_EQ(agent->describePacketSummary_(ipv6(40), longLabel).size(), 127u);
        EXPECT_EQ(agent->describePacketSummary_(TqByteArray("abc", 3), longLabel).size(), 63u);
        EXPECT_EQ(agent->describePacketSummary_(TqByteArray(notIp.data(), notIp.size()), longLabel).size(), 63u);
    });
}

TEST_F(PacketPathTest, PayloadLinesPreviewDiscoveryAndRtspOnly) {
    Ipv4 discovery;
    discovery.sourcePort = 40000;
    discovery.destinationPort = 15000;
    discovery.payload = "{\"type\":\"hello\",\r\n\"name\":\"cam\"}\r\n" + std::string(300, 'x');
    Ipv4 emptyDiscovery = discovery;
    emptyDiscovery.payload.clear();
    Ipv4 binaryDiscovery = discovery;
    binaryDiscovery.payload = std::string("\x01\x02\x80", 3);
    Ipv4 otherUdp = discovery;
    otherUdp.destinationPort = 15001;
    Ipv4 rtsp;
    rtsp.protocol = 6;
    rtsp.sourcePort = 554;
    rtsp.destinationPort = 51000;
    rtsp.payload = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    Ipv4 ack = rtsp;
    ack.payload.clear();
    Ipv4 binaryRtsp = rtsp;
    binaryRtsp.payload = std::string("\x00\x10\x80", 3);
    Ipv4 badOffset = rtsp;
    badOffset.tcpDataOffset = 4;

    on([&] {
        const std::string line = agent->inspectApplicationPayloadSummary_(discovery.bytes(), "VPN TX").toStdString();
        EXPECT_EQ(line, "VPN TX  DISCOVERY  10.0.0.1:40000 -> 10.0.0.2:15000  {\"type\":\"hello\", \"name\":\"cam\"} " +
                            std::string(220 - 33, 'x'));
        EXPECT_EQ(agent->inspectApplicationPayloadSummary_(emptyDiscovery.bytes(), "VPN TX").toStdString(),
                  "VPN TX  DISCOVERY  10.0.0.1:40000 -> 10.0.0.2:15000  [binary payload]");
        EXPECT_EQ(agent->inspectApplicationPayloadSummary_(binaryDiscovery.bytes(), "VPN TX").toStdString(),
                  "VPN TX  DISCOVERY  10.0.0.1:40000 -> 10.0.0.2:15000  [binary payload]");
        EXPECT_TRUE(agent->inspectApplicationPayloadSummary_(otherUdp.bytes(), "VPN TX").isEmpty());
        EXPECT_EQ(agent->inspectApplicationPayloadSummary_(rtsp.bytes(), "MESH RX").toStdString(),
                  "MESH RX  RTSP      10.0.0.1:554 -> 10.0.0.2:51000  RTSP/1.0 200 OK CSeq: 2");
        EXPECT_TRUE(agent->inspectApplicationPayloadSummary_(ack.bytes(), "VPN TX").isEmpty());
        EXPECT_EQ(agent->inspectApplicationPayloadSummary_(binaryRtsp.bytes(), "VPN TX").toStdString(),
                  "VPN TX  RTSP      10.0.0.1:554 -> 10.0.0.2:51000  [binary payload]");
        EXPECT_TRUE(agent->inspectApplicationPayloadSummary_(badOffset.bytes(), "VPN TX").isEmpty());
        EXPECT_TRUE(agent->inspectApplicationPayloadSummary_(ipv6(60), "VPN TX").isEmpty());
    });
}

TEST_F(PacketPathTest, PreviewsMaskCredentials) {
    struct Case {
        const char* payload;
        const char* preview;
    } const cases[] = {
        {"DESCRIBE rtsp://admin:s3cret@cam.local/stream RTSP/1.0\r\nCSeq: 3\r\n",
         "DESCRIBE rtsp://[redacted]@cam.local/stream RTSP/1.0 CSeq: 3"},
        {"DESCRIBE rtsp://cam.local/a@b RTSP/1.0\r\n", "DESCRIBE rtsp://cam.local/a@b RTSP/1.0"},
        {"OPTIONS * RTSP/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\nCSeq: 4\r\n",
         "OPTIONS * RTSP/1.0 Authorization: [redacted] CSeq: 4"},
        {"OPTIONS * RTSP/1.0\nproxy-authorization:Digest username=\"a\", response=\"f00\"\n",
         "OPTIONS * RTSP/1.0 proxy-authorization: [redacted]"},
        {"Authorization: Bearer abc", "Authorization: [redacted]"},
        {"X-Authorization: kept", "X-Authorization: kept"},
    };
    for (const Case& c : cases) {
        Ipv4 p;
        p.protocol = 6;
        p.sourcePort = 51000;
        p.destinationPort = 554;
        p.payload = c.payload;
        on([&] {
            EXPECT_EQ(agent->inspectApplicationPayloadSummary_(p.bytes(), "VPN TX").toStdString(),
                      std::string("VPN TX  RTSP      10.0.0.1:51000 -> 10.0.0.2:554  ") + c.preview)
                << c.payload;
        });
    }
}

TEST(OrvexVpnAgentPreview, PrintableBytesStayAndLineBreaksCollapse) {
    struct Case {
        std::string bytes;
        int limit;
        const char* preview;
    } const cases[] = {
        {"", 10, ""},
        {"\r\n\tab", 10, "ab"},
        {"a\r\n\r\nb", 10, "a b"},
        {"a  \t b", 10, "a   b"}, // spaces stay; the TAB after a space adds none
        {"a\x01\x7f\xff" "b", 10, "ab"},
        {"a\x01\nb", 10, "a b"},
        {"abc  \r\n", 10, "abc"},
        {"abcdefghij", 4, "abcd"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvexVpnAgent::sanitizeAsciiPreview_(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                       int(c.bytes.size()), c.limit)
                      .toStdString(),
                  c.preview)
            << c.bytes;
    EXPECT_TRUE(OrvexVpnAgent::sanitizeAsciiPreview_(nullptr, 3, 10).isEmpty());
    const unsigned char address[] = {192, 168, 0, 255};
    EXPECT_EQ(OrvexVpnAgent::formatIpv4_(address).toStdString(), "192.168.0.255");
}

// ---- Sampling and the outbound path's lines

TEST_F(PacketPathTest, SamplingLogsOneLineASecondPerDirectionWithTheSkippedCount) {
    on([&] {
        agent->logVerbosity_ = 2;
        EXPECT_FALSE(agent->shouldLogPacketSample_(false));
        agent->logVerbosity_ = 4;
        EXPECT_TRUE(agent->shouldLogPacketSample_(false));
        EXPECT_TRUE(agent->shouldLogPacketSample_(false));
        agent->logVerbosity_ = 3;
    });
    Ipv4 packet;
    packet.sourcePort = 40000;
    packet.destinationPort = 53;
    const TqByteArray bytes = packet.bytes();
    std::int64_t first = 0;
    on([&] {
        for (int i = 0; i < 50; ++i)
            agent->logPacketLines_(bytes, "VPN TX", false);
        // The other direction has its own clock and count.
        agent->logPacketLines_(bytes, "MESH RX", true);
        first = agent->lastTxPacketLogMs_;
    });
    EXPECT_EQ(occurrencesOf(log(), "VPN TX  UDP"), 1u) << log();
    EXPECT_EQ(occurrencesOf(log(), "MESH RX  UDP"), 1u) << log();
    on([&] { EXPECT_EQ(agent->suppressedTxPacketLogs_, 49u); });
    // The next line, once a second has passed, carries the count.
    const auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    ASSERT_TRUE(tqtest::waitFor([&] { return nowMs() - first > 1000; }, 10s));
    on([&] { agent->logPacketLines_(bytes, "VPN TX", false); });
    const std::string text = log();
    EXPECT_NE(text.find(":40000 -> :53  28 bytes  [+49 skipped]\n"), std::string::npos) << text;
    on([&] {
        EXPECT_EQ(agent->suppressedTxPacketLogs_, 0u);
        EXPECT_TRUE(agent->clearLog());
        EXPECT_EQ(agent->lastTxPacketLogMs_, 0);
        EXPECT_EQ(agent->lastRxPacketLogMs_, 0);
    });
}
