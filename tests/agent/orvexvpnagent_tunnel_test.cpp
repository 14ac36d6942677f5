// The agent's TUN interface in a network namespace of the test's own: open, duplicate and matching
// requests, close, an open raced by a close, prefix and MTU fallbacks, the queue limit and the drop
// count, real pings through the outbound path, the full tunnel with and without a gateway and
// through a control-server outage, and the adoption of a descriptor the test opened itself.

#include "agent/orvexvpnagent.h"

#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqchildprocess.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

using tqtest::jsonObject;
using tqtest::occurrences;
using tqtest::setConfig;

// An agent on a loop thread that has entered a fresh network namespace; commands and sockets the
// test needs inside it are made on that thread too.
class TunnelTest : public tqtest::AgentNetnsTest {
protected:
    TunnelTest() : AgentNetnsTest("tunnel-netns", "TunnelAgent", {.tun = true, .quietIpv6 = true}) {}

    void makeAgent(std::function<void(OrvexVpnAgent&)> configure = {}) {
        AgentNetnsTest::makeAgent(
            [](OrvexVpnAgent& a) {
                setConfig(a, "startup/connect_ws", TqJsonValue(false));
                setConfig(a, "tun/adapter_name", TqJsonValue(TqString("orvextun0")));
            },
            configure);
    }
    // A command inside the namespace; its output.
    std::string inside(const std::vector<std::string>& argv) {
        std::string out;
        EXPECT_TRUE(tqtest::runOn(
            loop, [&] { out = tqtest::runCommand(argv, {}, std::chrono::seconds(20)).out; }, 30s));
        return out;
    }
    bool ipInside(const std::vector<std::string>& args) {
        bool ok = false;
        EXPECT_TRUE(tqtest::runOn(
            loop, [&] { ok = tqtest::runIp(args); }, 30s));
        return ok;
    }
    bool linkExists(const std::string& name) {
        bool exists = false;
        EXPECT_TRUE(tqtest::runOn(
            loop,
            [&] {
                exists = tqtest::runCommand({"ip", "link", "show", "dev", name}).succeeded();
            },
            30s));
        return exists;
    }
    std::string routes() { return inside({"ip", "-4", "route", "show", "table", "main"}); }
    // A host uplink with a default route, which the full tunnel needs.
    void addUplink() {
        ASSERT_TRUE(ipInside({"tuntap", "add", "dev", "twan0", "mode", "tun"}));
        ASSERT_TRUE(ipInside({"addr", "add", "198.51.100.2/24", "dev", "twan0"}));
        ASSERT_TRUE(ipInside({"link", "set", "dev", "twan0", "up"}));
        ASSERT_TRUE(ipInside({"route", "add", "default", "via", "198.51.100.1", "dev", "twan0"}));
    }

    std::pair<bool, std::string> tunState() {
        std::tuple<bool, TqString> message;
        if (!tqtest::lastMessage(agentAddress(), "tunState", message))
            return {false, "(none)"};
        return {std::get<0>(message), std::get<1>(message).toStdString()};
    }
    bool waitTunState(bool up, const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return tqtest::waitFor([&] { return tunState() == std::make_pair(up, text); }, timeout);
    }
    std::tuple<int, int, int> stats() {
        std::tuple<int, int, int> message{-1, -1, -1};
        tqtest::lastMessage(agentAddress(), "stats", message);
        return message;
    }
    bool settled() {
        bool done = false;
        tqtest::runOn(loop, [&] { done = !agent->tunTransition_.load() && !agent->tunCreateQueued_.load(); });
        return done;
    }
};

} // namespace

// ---- Open, duplicates, close, races

TEST_F(TunnelTest, OpenDuplicateMatchCloseAndRaces) {
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "tun/ip", TqJsonValue(TqString("10.77.0.2")));
        setConfig(a, "tun/mask", TqJsonValue(33));
        setConfig(a, "tun/mtu", TqJsonValue(100));
    });
    on([&] {
        EXPECT_TRUE(agent->createTun());
        EXPECT_EQ(tunState(), std::make_pair(false, std::string("OPENING")));
        EXPECT_TRUE(agent->createTun());
    });
    ASSERT_TRUE(waitTunState(true, "UP  10.77.0.2/24")) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return settled(); }));
    // Prefix 33 opened as /24, MTU 100 as 1320.
    EXPECT_NE(inside({"ip", "-4", "addr", "show", "dev", "orvextun0"}).find("inet 10.77.0.2/24"), std::string::npos);
    EXPECT_NE(inside({"ip", "link", "show", "dev", "orvextun0"}).find("mtu 1320"), std::string::npos);
    EXPECT_NE(routes().find("10.77.0.0/24 dev orvextun0"), std::string::npos) << routes();
    std::string text = log();
    EXPECT_EQ(occurrences(text, "TUN creation already queued - skipping duplicate create request"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Async task started: open-tun"), 1u) << text;
    EXPECT_NE(text.find("Creating TUN orvextun0 10.77.0.2/24 MTU=1320\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TUN interface UP  10.77.0.2/24\n"), std::string::npos) << text;
    on([&] {
        EXPECT_EQ(agent->currentVpnIp_().toStdString(), "10.77.0.2");
        // The open adapter already matches: nothing queued.
        EXPECT_TRUE(agent->createTun());
        EXPECT_FALSE(agent->tunCreateQueued_.load());
    });
    EXPECT_EQ(tunState(), std::make_pair(true, std::string("UP  10.77.0.2/24")));
    EXPECT_TRUE(waitLog("TUN interface already matches requested overlay - keeping existing adapter"));

    on([&] {
        EXPECT_TRUE(agent->closeTun());
        // Read in the same task: the close's completion replaces it as soon as the loop turns.
        EXPECT_EQ(tunState(), std::make_pair(false, std::string("CLOSING")));
    });
    ASSERT_TRUE(waitTunState(false, "closed")) << log();
    EXPECT_TRUE(waitLog("TUN interface closed"));
    EXPECT_FALSE(linkExists("orvextun0"));
    EXPECT_EQ(routes().find("orvextun0"), std::string::npos);
    on([&] { EXPECT_TRUE(agent->currentVpnIp_().isEmpty()); });

    // An open raced by a close: both run, in order; only the close's completion counts.
    on([&] {
        EXPECT_TRUE(agent->createTun());
        EXPECT_TRUE(agent->closeTun());
        // A create while the close is under way is refused as a duplicate.
        EXPECT_TRUE(agent->createTun());
    });
    ASSERT_TRUE(waitLog("Async task finished: close-tun", 2)) << log();
    ASSERT_TRUE(waitTunState(false, "closed")) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return settled(); }));
    text = log();
    EXPECT_EQ(occurrences(text, "Async task started: open-tun"), 2u) << text;
    EXPECT_EQ(occurrences(text, "TUN transition already in progress - skipping duplicate create request"), 1u) << text;
    EXPECT_EQ(occurrences(text, "TUN interface UP  "), 1u) << text;
    EXPECT_LT(text.rfind("Async task finished: open-tun"), text.rfind("Async task started: close-tun")) << text;
    EXPECT_FALSE(linkExists("orvextun0"));
}

TEST_F(TunnelTest, MtuFollowsTheAssignmentTheRelayAndItsBounds) {
    makeAgent();
    struct Case {
        int assigned;
        int relayPort;
        int configured;
        bool useServer;
        int mtu;
    } const cases[] = {
        {1500, 9900, 1320, true, 1320}, {1500, 0, 1320, true, 1500},  {100, 0, 1320, true, 1320},
        {0, 0, 1400, true, 1400},       {1500, 0, 1400, false, 1400}, {0, 0, 9001, true, 1320},
        {1200, 9900, 1320, true, 1200},
    };
    for (const Case& c : cases) {
        on([&] {
            agent->assignedMtu_ = c.assigned;
            agent->meshUdpRelayPort_ = c.relayPort;
            agent->tunMtu_ = c.configured;
            agent->tunUseServerAssignedNetwork_ = c.useServer;
            EXPECT_EQ(agent->effectiveTunMtu_(), c.mtu) << c.assigned << " " << c.relayPort << " " << c.configured;
        });
    }
}

// ---- Queue limit, drops and the stats channel

TEST_F(TunnelTest, QueueLimitZeroKeepsOnePacketAndTheDropsReachTheStats) {
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "tun/ip", TqJsonValue(TqString("10.78.0.2")));
        setConfig(a, "perf/max_packet_queue", TqJsonValue(0));
        setConfig(a, "perf/stats_refresh_ms", TqJsonValue(50));
    });
    on([&] { agent->createTun(); });
    ASSERT_TRUE(waitTunState(true, "UP  10.78.0.2/24")) << log();
    int sender = -1;
    on([&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(sender, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.78.0.9", &target.sin_addr);
    {
        // With the agent's thread held, the five datagrams wait in the kernel and are read in one
        // pass into a queue of one.
        tqtest::LoopGate gate(loop);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 1);
    }
    ::close(sender);
    ASSERT_TRUE(tqtest::waitFor([&] { return std::get<2>(stats()) == 4; }, 20s))
        << std::get<0>(stats()) << "," << std::get<1>(stats()) << "," << std::get<2>(stats());
    on([&] {
        EXPECT_EQ(agent->tun_->packetsRead(), 5u);
        EXPECT_TRUE(agent->clearLog());
    });
    EXPECT_TRUE(tqtest::waitFor([&] { return stats() == std::make_tuple(0, 0, 0); }, 20s));
}

// ---- Real traffic through the outbound path

TEST_F(TunnelTest, PingsReachThePacketPathAndItsLines) {
    if (::access("/usr/bin/ping", X_OK) != 0 && ::access("/bin/ping", X_OK) != 0)
        GTEST_SKIP() << "ping is not installed";
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "tun/ip", TqJsonValue(TqString("10.79.0.2")));
        setConfig(a, "log/verbosity", TqJsonValue(3));
    });
    on([&] { agent->createTun(); });
    ASSERT_TRUE(waitTunState(true, "UP  10.79.0.2/24")) << log();
    const std::vector<std::string> ping{"ping", "-n", "-q", "-c", "3", "-i", "0.2", "-W", "1", "10.79.0.9"};
    // Verbosity 3: one sampled line for the three echo requests.
    inside(ping);
    ASSERT_TRUE(tqtest::waitFor([&] {
        std::uint64_t read = 0;
        tqtest::runOn(loop, [&] { read = agent->tun_->packetsRead(); });
        return read >= 3;
    }));
    ASSERT_TRUE(waitLog("VPN TX  ICMP    10.79.0.2       -> 10.79.0.9          84 bytes")) << log();
    on([] {});
    EXPECT_EQ(occurrences(log(), "VPN TX  ICMP"), 1u) << log();
    // Without a control channel the packets are dropped without a word.
    EXPECT_EQ(occurrences(log(), "Dropped raw TUN packet"), 0u) << log();

    // Verbosity 4 in forward mode: every packet logged, then dropped.
    on([&] {
        setConfig(*agent, "log/verbosity", TqJsonValue(4));
        setConfig(*agent, "filter/forward_mode", TqJsonValue(1));
    });
    inside(ping);
    ASSERT_TRUE(waitLog("VPN TX  ICMP", 4)) << log();
    // A protocol filter for UDP keeps the pings out of the log.
    on([&] { setConfig(*agent, "filter/protocol", TqJsonValue(2)); });
    inside(ping);
    ASSERT_TRUE(tqtest::waitFor([&] {
        std::uint64_t read = 0;
        tqtest::runOn(loop, [&] { read = agent->tun_->packetsRead(); });
        return read >= 9;
    }));
    on([] {});
    EXPECT_EQ(occurrences(log(), "VPN TX  ICMP"), 4u) << log();
}

// ---- Full tunnel

TEST_F(TunnelTest, FullModeWithoutAGatewayFailsAndClosesTheTun) {
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "tun/ip", TqJsonValue(TqString("10.81.0.2")));
        setConfig(a, "vpn/full_mode", TqJsonValue(true));
    });
    on([&] { EXPECT_TRUE(agent->createTun()); });
    ASSERT_TRUE(waitTunState(false, "FAILED")) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return settled(); }));
    const std::string text = log();
    EXPECT_NE(text.find("WARNING: Full tunnel is not available in this Mesh V2-only runtime"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel"),
              std::string::npos)
        << text;
    EXPECT_FALSE(linkExists("orvextun0"));
    EXPECT_EQ(routes().find("orvextun0"), std::string::npos);
    on([&] { EXPECT_FALSE(agent->tunIsOpen()); });

    // Switched on while a TUN without a gateway is up: the failed routes close the TUN.
    on([&] {
        setConfig(*agent, "vpn/full_mode", TqJsonValue(false));
        EXPECT_TRUE(agent->createTun());
    });
    ASSERT_TRUE(waitTunState(true, "UP  10.81.0.2/24")) << log();
    on([&] { setConfig(*agent, "vpn/full_mode", TqJsonValue(true)); });
    ASSERT_TRUE(waitTunState(false, "FAILED")) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return settled(); }));
    EXPECT_TRUE(waitLog("ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel"));
    EXPECT_FALSE(linkExists("orvextun0"));
    on([&] { EXPECT_FALSE(agent->tunIsOpen()); });
}

TEST_F(TunnelTest, FullTunnelStaysThroughAServerOutageAndGoesWithFullMode) {
    startServer();
    if (!server)
        return;
    addUplink();
    TqJsonObject settings;
    settings["welcome"] =
        TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.66.0.2", "subnet": "10.66.0.0/24", "gateway": "10.66.0.1"})"));
    ASSERT_TRUE(server->configure(settings));
    makeAgent([&](OrvexVpnAgent& a) {
        tqtest::aimAtServer(a, "localhost", int(server->port()), server->caFile(), "tok-full");
        setConfig(a, "ws/auto_reconnect", TqJsonValue(false));
        setConfig(a, "vpn/full_mode", TqJsonValue(true));
        setConfig(a, "log/verbosity", TqJsonValue(3));
    });
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    ASSERT_TRUE(waitTunState(true, "UP  10.66.0.2/24 [SERVER] [FULL VPN]")) << log();
    std::string table = routes();
    EXPECT_NE(table.find("0.0.0.0/1 via 10.66.0.1 dev orvextun0"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 via 10.66.0.1 dev orvextun0"), std::string::npos) << table;
    // A server on localhost needs no exclusion route.
    EXPECT_EQ(table.find("via 198.51.100.1 dev twan0 metric 1"), std::string::npos) << table;
    EXPECT_NE(inside({"ip", "route", "get", "203.0.113.50"}).find("dev orvextun0"), std::string::npos);

    // With the channel up, a packet the mesh cannot carry is dropped with a sampled line.
    if (::access("/usr/bin/ping", X_OK) == 0 || ::access("/bin/ping", X_OK) == 0) {
        inside({"ping", "-n", "-q", "-c", "1", "-W", "1", "10.66.0.9"});
        EXPECT_TRUE(waitLog("VPN TX  ICMP    10.66.0.2       -> 10.66.0.9")) << log();
    }

    // The server goes away: the host keeps sending everything into the tunnel.
    ASSERT_TRUE(server->drop());
    ASSERT_TRUE(waitLog("WebSocket disconnected")) << log();
    on([] {});
    ASSERT_TRUE(tqtest::waitFor([&] { return settled(); }));
    EXPECT_NE(inside({"ip", "route", "get", "203.0.113.50"}).find("dev orvextun0"), std::string::npos) << routes();
    EXPECT_EQ(occurrences(log(), "Async task started: remove-full-tunnel"), 0u) << log();

    // Full mode off: the halves go, the TUN and its overlay stay.
    on([&] { setConfig(*agent, "vpn/full_mode", TqJsonValue(false)); });
    ASSERT_TRUE(waitLog("Async task finished: remove-full-tunnel")) << log();
    table = routes();
    EXPECT_EQ(table.find("0.0.0.0/1"), std::string::npos) << table;
    EXPECT_EQ(table.find("128.0.0.0/1"), std::string::npos) << table;
    EXPECT_NE(table.find("10.66.0.0/24"), std::string::npos) << table;
    EXPECT_NE(inside({"ip", "route", "get", "203.0.113.50"}).find("dev twan0"), std::string::npos);
    on([&] { EXPECT_TRUE(agent->tunIsOpen()); });

    // On again while the TUN is open: the halves come back.
    on([&] { setConfig(*agent, "vpn/full_mode", TqJsonValue(true)); });
    ASSERT_TRUE(waitLog("Async task finished: install-full-tunnel")) << log();
    EXPECT_NE(routes().find("0.0.0.0/1 via 10.66.0.1 dev orvextun0"), std::string::npos) << routes();
}

TEST_F(TunnelTest, ServerHostAndAddressFromTheUrl) {
    makeAgent();
    struct Case {
        const char* url;
        const char* host;
        const char* address;
    } const cases[] = {
        {"wss://203.0.113.5:9800/ws", "203.0.113.5", "203.0.113.5"},
        {"wss://localhost:9800", "localhost", ""},
        {"wss://[2001:db8::1]:9800/x", "2001:db8::1", ""},
        {"wss://relay.example/x", "relay.example", ""}, // no resolver answers inside the namespace
        {"wss://", "", ""},
        {"relay.example:9800", "", ""},
    };
    for (const Case& c : cases) {
        on([&] {
            agent->wsUrl_ = c.url;
            EXPECT_EQ(agent->extractWsServerHost_().toStdString(), c.host) << c.url;
            EXPECT_EQ(agent->extractWsServerIp_().toStdString(), c.address) << c.url;
        });
    }
    // Switching full mode while the TUN is closed queues nothing.
    on([&] {
        setConfig(*agent, "vpn/full_mode", TqJsonValue(true));
        EXPECT_FALSE(agent->installVpnRoutes_());
    });
    on([] {});
    EXPECT_EQ(occurrences(log(), "install-full-tunnel"), 0u) << log();
}

// ---- A descriptor handed over by the platform

namespace {

// A TUN descriptor opened the way a platform's VPN service would hand one over; -1 on failure.
int openTunDescriptor(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_F(TunnelTest, AdoptedDescriptorIsKeptForLaterRequestsAndClosedAsOwned) {
    makeAgent([](OrvexVpnAgent& a) { setConfig(a, "tun/adapter_name", TqJsonValue(TqString())); });
    // Refusals before anything is touched.
    EXPECT_FALSE(agent->attachTunFileDescriptor(-1, "10.90.0.2", 24, 1400, true));
    EXPECT_EQ(tunState(), std::make_pair(false, std::string("FAILED")));
    EXPECT_FALSE(agent->attachTunFileDescriptor(3, "  ", 24, 1400, true));
    EXPECT_TRUE(waitLog("ERROR: Android TUN fd is invalid"));
    EXPECT_TRUE(waitLog("ERROR: Android TUN address is empty"));

    // Not owned: the interface outlives the close, until the platform closes its descriptor.
    int fd = -1;
    on([&] { fd = openTunDescriptor("orvexfd0"); });
    ASSERT_GE(fd, 0);
    // From the test's thread, as a platform wrapper would call.
    ASSERT_TRUE(agent->attachTunFileDescriptor(fd, " 10.90.0.2 ", 40, 0, false)) << log();
    ASSERT_TRUE(waitTunState(true, "UP  10.90.0.2/24 [ANDROID]")) << log();
    on([&] {
        EXPECT_EQ(agent->tun_->mtu(), 1400);
        EXPECT_TRUE(agent->externalTunFdMode_.load());
        EXPECT_EQ(agent->tun_->interfaceName().toStdString(), "AndroidVpnService");
        // A later request keeps the adopted descriptor.
        EXPECT_TRUE(agent->createTun());
    });
    ASSERT_TRUE(waitTunState(true, "UP  10.6.7.1/24 [ANDROID]")) << log();
    EXPECT_TRUE(waitLog("Keeping Android VpnService TUN fd for requested overlay 10.6.7.1/24"));
    EXPECT_EQ(occurrences(log(), "Async task started: open-tun"), 0u);
    on([&] { agent->closeTun(); });
    ASSERT_TRUE(waitTunState(false, "closed")) << log();
    EXPECT_TRUE(linkExists("orvexfd0"));
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
    EXPECT_TRUE(tqtest::waitFor([&] { return !linkExists("orvexfd0"); }));

    // Owned, and started without a target: the close ends the interface.
    on([&] { fd = openTunDescriptor("orvexfd1"); });
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(agent->startWithTunFileDescriptor(fd, "10.90.0.3", 24, 1500, true));
    ASSERT_TRUE(waitTunState(true, "UP  10.90.0.3/24 [ANDROID]")) << log();
    EXPECT_TRUE(waitLog("Android TUN attached; no VPN target configured yet"));
    on([&] { EXPECT_EQ(agent->tun_->mtu(), 1500); });
    on([&] { agent->closeTun(); });
    ASSERT_TRUE(waitTunState(false, "closed")) << log();
    EXPECT_TRUE(tqtest::waitFor([&] { return !linkExists("orvexfd1"); }));
    on([&] { EXPECT_FALSE(agent->externalTunFdMode_.load()); });
}
