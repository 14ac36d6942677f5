// The agent's control channel against the stand-in control server over TLS: authentication, the
// welcome, reconnects, server commands and a server that sends what it should not. Agent, server
// and any TUN the welcome opens live in a network namespace of the test's own.

#include "agent/orvexvpnagent.h"

#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <sched.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

using tqtest::jsonObject;
using tqtest::occurrences;
using tqtest::setConfig;

// True when the lines appear in this order (others may come between).
::testing::AssertionResult inOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = log.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << line << "\" missing (in order) from:\n" << log;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// An agent on a loop thread inside a fresh network namespace, with the stand-in server started
// from that thread (so it lives in the namespace too) and the agent's log written unbuffered to a
// file the test reads.
class ControlChannelTest : public tqtest::AgentNetnsTest {
protected:
    ControlChannelTest() : AgentNetnsTest("control-netns", "ControlAgent", {.server = true}) {}

    // The agent, aimed at the server: "ws/host" localhost with the server's port, TLS with the
    // server's CA, hotspot "hs-1" and a device token.
    void makeAgent(std::function<void(OrvexVpnAgent&)> configure = {}, bool startupConnect = false) {
        AgentNetnsTest::makeAgent(
            [&](OrvexVpnAgent& a) {
                // The start-up connect would race the test's own; tests that want it say so.
                setConfig(a, "startup/connect_ws", TqJsonValue(startupConnect));
                tqtest::aimAtServer(a, "localhost", server ? int(server->port()) : 1,
                                    server ? server->caFile() : std::string(), "tok-6f1c0d");
                setConfig(a, "tun/adapter_name", TqJsonValue(TqString("orvexcc0")));
            },
            configure);
    }
    // The newest (code, text) on "wsState".
    std::pair<int, std::string> wsState() {
        std::tuple<int, TqString> message;
        if (!tqtest::lastMessage(agentAddress(), "wsState", message))
            return {-1, std::string()};
        return {std::get<0>(message), std::get<1>(message).toStdString()};
    }
    bool waitWsState(int code, const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return tqtest::waitFor([&] { return wsState() == std::make_pair(code, text); }, timeout);
    }
    bool authenticated() {
        return onLoop([&] { return agent->wsAuthenticated_ && agent->wsIsConnected(); });
    }
    // The close code the server saw on connection `index`, once the server has seen it end; -1 when
    // it did not end in time.
    int closeCode(std::size_t index) {
        int code = -1;
        tqtest::waitFor(
            [&] {
                const auto list = server->connections();
                if (list.size() <= index || list[index]["open"].toBool())
                    return false;
                code = list[index]["close_code"].toInt();
                return true;
            },
            20s);
        return code;
    }
    std::string url(const std::string& hotspot = "hs-1") const {
        return "wss://localhost:" + std::to_string(server->port()) + "/" + hotspot;
    }
    // The welcome the server answers every good authentication with.
    void welcomeWith(const char* welcome) {
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(jsonObject(welcome));
        ASSERT_TRUE(server->configure(settings));
    }
    // Connected and welcomed; the server has received the authentication, the peer-list request and
    // the state message, and, when the welcome asked for the TUN, the state after its opening.
    void connectAndWelcome() {
        welcomeWith(R"({"ok": true, "ip": "10.66.0.2", "subnet": "10.66.0.0/24"})");
        const std::size_t before = server->received().size();
        bool tunAsked = false;
        on([&] {
            EXPECT_TRUE(agent->connectWs());
            tunAsked = agent->createTunAfterWelcome_;
        });
        ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
        if (tunAsked) {
            ASSERT_TRUE(waitLog("Async task finished: open-tun")) << log();
        }
        ASSERT_TRUE(server->waitReceived(before + (tunAsked ? 4 : 3))) << log();
    }
    // The texts the server received from `from` on, of any connection.
    std::vector<std::string> textsFrom(std::size_t from) {
        std::vector<std::string> out;
        const auto records = server->received(from);
        for (const auto& r : records)
            if (!r.binary)
                out.push_back(r.data);
        return out;
    }
    // The first text from record `seen` on that `match` accepts, waiting for it; `seen` then points
    // past it. Empty when none came in time.
    std::string nextText(std::size_t& seen, const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto records = server->received();
            for (std::size_t i = seen; i < records.size(); ++i) {
                if (!records[i].binary && match(records[i].data)) {
                    seen = i + 1;
                    return records[i].data;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !server->waitReceived(records.size() + 1, left))
                return std::string();
        }
    }
    std::string nextAck(std::size_t& seen) {
        return nextText(seen, [](const std::string& t) { return t.find("\"control-ack\"") != std::string::npos; });
    }
    std::string nextState(std::size_t& seen) {
        return nextText(seen, [](const std::string& t) { return t.find("\"type\": \"state\"") != std::string::npos; });
    }
};

} // namespace

// ---- Connecting, authenticating, the welcome

TEST_F(ControlChannelTest, ConnectAuthenticatesAndTheWelcomeAppliesTheOverlay) {
    startServer();
    welcomeWith(R"({"ok": true, "ip": "10.66.0.2", "subnet": "10.66.0.0/16", "gateway": "10.66.0.1",)"
                R"( "mtu": 1400, "clientId": "server-side-id"})");
    // The hotspot keeps its blanks in the authentication; the URL and the peer-list request trim them.
    // The start-up task connects: "startup/connect_ws" is on and a target is configured.
    makeAgent(
        [](OrvexVpnAgent& a) {
            setConfig(a, "ws/hotspot", TqJsonValue(TqString(" hs-1 ")));
            setConfig(a, "ws/device_token", TqJsonValue(TqString("  tok-6f1c0d\t")));
            setConfig(a, "tun/mtu", TqJsonValue(1320));
            setConfig(a, "mesh_v2/data_transport", TqJsonValue(TqString(" UDP ")));
            setConfig(a, "mesh_v2/supported_transports", TqJsonValue(TqString("udp,quic")));
        },
        true);

    ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    ASSERT_TRUE(server->waitReceived(3)) << log();

    const auto records = server->received();
    ASSERT_GE(records.size(), 3u);
    ASSERT_TRUE(records[0].auth);
    EXPECT_TRUE(records[0].authOk) << records[0].authProblem;
    TqString clientId, machine;
    DeviceIdentitySnapshot identity;
    on([&] {
        clientId = agent->clientId_;
        machine = agent->machineName_;
        identity = agent->meshIdentity_.snapshot();
    });
    ASSERT_FALSE(clientId.isEmpty());
    // The device's public identity, made on first use, rides in "meshV2" beside the capabilities.
    ASSERT_TRUE(identity.isValid());
    EXPECT_EQ(records[0].data,
              R"({"agentVersion": "1.1.8","clientId": ")" + clientId.toStdString() +
                  R"(","deviceToken": "tok-6f1c0d","hotspot": " hs-1 ","machineName": ")" + machine.toStdString() +
                  R"(","meshV2": {"e2eeCapable": true,"e2eeDataTransportPreference": "auto","e2eeFingerprint": ")" +
                  identity.fingerprint.toStdString() + R"(","e2eeIdentityPubKey": ")" +
                  identity.identityPublicKey.toStdString() +
                  R"(","e2eeKeyVersion": 1,"e2eeRevokedAt": "","e2eeStaticEncPubKey": ")" +
                  identity.staticEncryptionPublicKey.toStdString() +
                  R"(","e2eeSupportedTransports": "wss,udp","e2eeVerifiedAt": "",)"
                  R"("preferred": "udp","protocolVersion": 2,"supported": ["udp"],)"
                  R"("supportsUdp": true,"supportsWss": false},"platform": "linux","tunOpen": false,)"
                  R"("vpnEnabled": false})");
    EXPECT_EQ(records[0].data.find(identity.staticEncryptionPrivateKey.toStdString()), std::string::npos);
    EXPECT_EQ(records[0].data.find(identity.identityPrivateKey.toStdString()), std::string::npos);
    EXPECT_EQ(records[1].data, R"({"hotspot": "hs-1","type": "mesh-v2-peers-request"})");
    EXPECT_EQ(records[2].data, R"({"agentVersion": "1.1.8","clientId": ")" + clientId.toStdString() +
                                   R"(","machineName": ")" + machine.toStdString() +
                                   R"(","platform": "linux","tunOpen": false,"type": "state","vpnEnabled": false})");
    const auto connections = server->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["path"].toString().toStdString(), "/hs-1");

    on([&] {
        EXPECT_EQ(agent->assignedIp_.toStdString(), "10.66.0.2");
        EXPECT_EQ(agent->assignedSubnet_.toStdString(), "10.66.0.0/16");
        EXPECT_EQ(agent->assignedGateway_.toStdString(), "10.66.0.1");
        EXPECT_EQ(agent->assignedPrefix_, 16);
        EXPECT_EQ(agent->assignedMtu_, 1400);
        EXPECT_FALSE(agent->wsAuthRejected_);
        EXPECT_FALSE(agent->wsConnectQueued_.load());
    });
    // The TUN was not open at the welcome; the welcome then asked for it.
    EXPECT_TRUE(waitWsState(1, "CONTROL 10.66.0.2"));
    const std::string u = url();
    EXPECT_TRUE(inOrder(log(), {"Connecting to " + u + " ...", "WebSocket connected to " + u,
                                "Authenticating with device-scoped VPN credentials and client identity...",
                                "Authenticated! Assigned IP: 10.66.0.2", "Subnet: 10.66.0.0/16", "Gateway: 10.66.0.1",
                                "Server confirmed clientId: server-side-id"}));
    ASSERT_TRUE(waitLog("Async task finished: open-tun")) << log();
    EXPECT_EQ(log().find("tok-6f1c0d"), std::string::npos) << "the device token reached the log";
}

TEST_F(ControlChannelTest, WelcomeWithoutMeshOrGatewayFallsBackAndOpensNoTunUnlessAsked) {
    startServer();
    // No hotspot: nothing asks for a TUN, and the agent's own hotspot choice is empty.
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "ws/hotspot", TqJsonValue(TqString()));
        setConfig(a, "tun/mask", TqJsonValue(20));
        setConfig(a, "tun/mtu", TqJsonValue(1300));
    });
    welcomeWith(R"({"ok": true, "ip": "10.67.0.9", "subnet": "10.67.0.0"})");
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    ASSERT_TRUE(server->waitReceived(3));
    EXPECT_EQ(textsFrom(1)[0], R"({"hotspot": "","type": "mesh-v2-peers-request"})");
    EXPECT_TRUE(waitWsState(1, "CONTROL 10.67.0.9"));
    on([&] {
        EXPECT_EQ(agent->assignedPrefix_, 20);
        EXPECT_EQ(agent->assignedMtu_, 1300);
        EXPECT_TRUE(agent->assignedGateway_.isEmpty());
        EXPECT_FALSE(agent->createTunAfterWelcome_);
        EXPECT_FALSE(agent->tunTransition_.load());
    });
    EXPECT_TRUE(inOrder(log(), {"Authenticated! Assigned IP: 10.67.0.9", "Subnet: 10.67.0.0",
                                "Gateway: not advertised by this Mesh V2-only runtime"}));
    EXPECT_EQ(log().find("Server confirmed clientId"), std::string::npos);
    EXPECT_EQ(log().find("open-tun"), std::string::npos);
    EXPECT_EQ(server->connections()[0]["path"].toString().toStdString(), "/");
}

TEST_F(ControlChannelTest, DuplicateConnectsAreSkipped) {
    startServer();
    makeAgent();
    welcomeWith(R"({"ok": true, "ip": "10.66.0.2"})");
    on([&] {
        EXPECT_TRUE(agent->connectWs());
        // Still queued: the attempt runs.
        EXPECT_TRUE(agent->connectWs());
        // Connecting, with the flag taken back: the socket says so.
        agent->wsConnectQueued_.store(false);
        EXPECT_TRUE(agent->connectWs());
    });
    ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    EXPECT_TRUE(inOrder(log(), {"WebSocket connection already queued - skipping duplicate connect request",
                                "WebSocket connection already in progress - skipping duplicate connect request",
                                "WebSocket already connected - skipping duplicate connect request"}));
    EXPECT_EQ(occurrences(log(), "Connecting to "), 1u);
    EXPECT_EQ(server->connections().size(), 1u);
    on([&] { EXPECT_FALSE(agent->wsConnectQueued_.load()); });
}

TEST_F(ControlChannelTest, RefusedConnectsOpenNoSocket) {
    startServer();
    struct Case {
        const char* name;
        std::function<void(OrvexVpnAgent&)> configure;
        int code;
        const char* state;
        const char* line;
    } const cases[] = {
        {"no target",
         [](OrvexVpnAgent& a) {
             setConfig(a, "ws/host", TqJsonValue(TqString()));
             setConfig(a, "ws/hotspot", TqJsonValue(TqString(" ")));
         },
         2, "No VPN selected", "No hotspot selected - waiting for local VPN activation"},
        {"no host", [](OrvexVpnAgent& a) { setConfig(a, "ws/host", TqJsonValue(TqString(" "))); }, -1, "",
         "ERROR: Server host is empty"},
        {"plain ws", [](OrvexVpnAgent& a) { setConfig(a, "ws/secure", TqJsonValue(false)); }, 3,
         "Secure transport required",
         "ERROR: Refusing insecure VPN transport. Enable WSS/TLS or disable vpn/require_secure_transport for "
         "development only."},
        {"http scheme", [](OrvexVpnAgent& a) { setConfig(a, "ws/host", TqJsonValue(TqString("http://localhost:1"))); },
         3, "Secure transport required", "ERROR: Refusing insecure VPN transport."},
        {"no token", [](OrvexVpnAgent& a) { setConfig(a, "ws/device_token", TqJsonValue(TqString(" \t"))); }, 3,
         "Missing device token", "ERROR: No device-scoped VPN token is available for the selected VPN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nextAgent();
        makeAgent(c.configure);
        on([&] {
            EXPECT_FALSE(agent->connectWs());
            EXPECT_FALSE(agent->wsConnectQueued_.load());
            EXPECT_EQ(agent->ws_->state(), TqAbstractSocket::SocketUnconnected);
        });
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        if (c.code >= 0) {
            EXPECT_EQ(wsState(), std::make_pair(c.code, std::string(c.state)));
        }
    }
    EXPECT_TRUE(server->connections().empty());
}

TEST_F(ControlChannelTest, PlainTransportFoundAtTheConnectedSignalIsClosedWithPolicyViolation) {
    startServer(false);
    makeAgent([](OrvexVpnAgent& a) {
        setConfig(a, "ws/secure", TqJsonValue(false));
        setConfig(a, "vpn/require_secure_transport", TqJsonValue(false));
        setConfig(a, "ws/auto_reconnect", TqJsonValue(false));
    });
    on([&] {
        EXPECT_TRUE(agent->connectWs());
        // Required again before the connection completes.
        setConfig(*agent, "vpn/require_secure_transport", TqJsonValue(true));
    });
    ASSERT_TRUE(waitLog("ERROR: Connected transport is not secure, closing session")) << log();
    ASSERT_TRUE(tqtest::waitFor([&] {
        const auto c = server->connections();
        return c.size() == 1 && !c[0]["open"].toBool();
    }));
    EXPECT_EQ(closeCode(0), 1008);
    EXPECT_TRUE(server->received().empty()) << "no authentication goes over a plain transport";
    EXPECT_TRUE(waitLog("WebSocket disconnected (code="));
}

// ---- Losing the channel and getting it back

TEST_F(ControlChannelTest, ServerErrorClosesAndAnOrdinaryReconnectFollowsAfterOneSecond) {
    startServer();
    makeAgent();
    TqJsonObject settings;
    settings["auth_error"] = TqJsonValue(TqString("Invalid device token"));
    ASSERT_TRUE(server->configure(settings));
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    ASSERT_TRUE(waitLog("Server auth error: Invalid device token")) << log();
    // No user session: no token refresh starts; the close schedules an ordinary reconnect.
    ASSERT_TRUE(waitLog("Auto-reconnect in 1s...")) << log();
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->waitConnections(2, 20s)) << log();
    const auto back = std::chrono::steady_clock::now() - lost;
    EXPECT_GE(back, 700ms);
    EXPECT_LT(back, 15s);
    EXPECT_TRUE(inOrder(log(), {"Server auth error: Invalid device token", "WebSocket disconnected (code=",
                                "Auto-reconnect in 1s...", "Reconnecting to " + url(), "Connecting to " + url()}));
    on([&] { EXPECT_FALSE(agent->wsAuthenticated_); });

    // A welcome that says "ok" false is refused the same way, and assigns nothing.
    welcomeWith(R"({"ok": false, "ip": "10.66.0.2"})");
    settings = TqJsonObject();
    settings["auth_error"] = TqJsonValue();
    ASSERT_TRUE(server->configure(settings));
    ASSERT_TRUE(server->waitConnections(3, 20s)) << log();
    ASSERT_TRUE(waitLog("Server auth error: Welcome refused")) << log();
    on([&] {
        EXPECT_TRUE(agent->assignedIp_.isEmpty());
        EXPECT_FALSE(agent->wsAuthenticated_);
    });
    EXPECT_EQ(log().find("Authenticated!"), std::string::npos);
}

TEST_F(ControlChannelTest, ReconnectDelayFollowsTheHotspotAndTheConfiguredDelay) {
    startServer();
    struct Case {
        const char* hotspot;
        int configured;
        const char* line;
        std::chrono::milliseconds atLeast;
    } const cases[] = {
        {"hs-1", 7, "Auto-reconnect in 1s...", 700ms},
        {"", 2, "Auto-reconnect in 2s...", 1700ms},
        {"", 0, "Auto-reconnect in 1s...", 700ms},
        {"", -3, "Auto-reconnect in 1s...", 700ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        nextAgent();
        makeAgent([&](OrvexVpnAgent& a) {
            setConfig(a, "ws/hotspot", TqJsonValue(TqString(c.hotspot)));
            setConfig(a, "ws/reconnect_delay_s", TqJsonValue(c.configured));
        });
        const std::size_t before = server->connections().size();
        connectAndWelcome();
        // Timed from before the drop: the agent arms its delay only after it sees the drop, so the
        // measure is never shortened by how late this test notices the log line.
        const auto lost = std::chrono::steady_clock::now();
        ASSERT_TRUE(server->drop());
        ASSERT_TRUE(waitLog(c.line)) << log();
        ASSERT_TRUE(server->waitConnections(before + 2, 20s)) << log();
        const auto back = std::chrono::steady_clock::now() - lost;
        EXPECT_GE(back, c.atLeast);
        EXPECT_LT(back, 15s);
        ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    }
}

TEST_F(ControlChannelTest, TwoErrorsInARowArmOneReconnect) {
    startServer();
    makeAgent();
    on([&] {
        agent->rebuildWsUrl_();
        agent->onWsError_(-101);
        agent->onWsError_(-101);
        EXPECT_TRUE(agent->wsReconnectScheduled_.load());
    });
    EXPECT_EQ(occurrences(log(), "Auto-reconnect in 1s..."), 1u);
    EXPECT_TRUE(inOrder(log(), {"WebSocket error: -101", "WebSocket error: -101"}));
    EXPECT_EQ(wsState(), std::make_pair(3, std::string("Error -101")));
    ASSERT_TRUE(server->waitConnections(1, 20s)) << log();
    ASSERT_TRUE(waitLog("Reconnecting to " + url()));
    EXPECT_EQ(occurrences(log(), "Reconnecting to "), 1u);
}

TEST_F(ControlChannelTest, ManualDisconnectEndsTheChannelWithoutReconnecting) {
    startServer();
    makeAgent();
    connectAndWelcome();
    on([&] { EXPECT_TRUE(agent->disconnectWs()); });
    ASSERT_TRUE(waitLog("WebSocket disconnected (code=")) << log();
    EXPECT_TRUE(waitWsState(2, "Disconnected"));
    EXPECT_TRUE(inOrder(log(), {"Disconnecting WebSocket...", "WebSocket disconnected (code="}));
    EXPECT_EQ(closeCode(0), 1000);
    // An error after it logs the suppression and arms nothing; a reconnect timer already armed does nothing.
    on([&] {
        agent->onWsError_(-101);
        EXPECT_FALSE(agent->wsReconnectScheduled_.load());
        EXPECT_FALSE(agent->shouldAutoReconnectWs_());
    });
    EXPECT_NE(log().find("Auto-reconnect suppressed by local manual disconnect"), std::string::npos);
    EXPECT_EQ(log().find("Auto-reconnect in"), std::string::npos);
    EXPECT_EQ(server->connections().size(), 1u);
}

TEST_F(ControlChannelTest, ControlledReconnectClosesOnceAndConnectsOnceWithoutATimer) {
    startServer();
    makeAgent();
    connectAndWelcome();
    on([&] { agent->beginControlledReconnect_(false); });
    ASSERT_TRUE(server->waitConnections(2, 20s)) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    EXPECT_TRUE(inOrder(log(), {"Disconnecting WebSocket...",
                                "WebSocket disconnected (code=", "Reconnecting control channel to " + url(),
                                "Connecting to " + url(), "WebSocket connected to " + url()}));
    EXPECT_EQ(log().find("Auto-reconnect"), std::string::npos);
    EXPECT_EQ(closeCode(0), 1000);

    // The URL emptied before the disconnect arrives: neither a connect nor a reconnect schedule.
    on([&] {
        agent->beginControlledReconnect_(false);
        agent->wsUrl_ = TqString();
    });
    ASSERT_TRUE(waitLog("WebSocket disconnected (code=", 2)) << log();
    on([&] {
        EXPECT_FALSE(agent->wsReconnectRequested_);
        EXPECT_FALSE(agent->wsReconnectScheduled_.load());
        EXPECT_EQ(agent->ws_->state(), TqAbstractSocket::SocketUnconnected);
    });
    EXPECT_EQ(occurrences(log(), "Reconnecting control channel to "), 1u);
    EXPECT_EQ(server->connections().size(), 2u);
}

TEST_F(ControlChannelTest, ReplacedSessionIsClosedAndNotReconnected) {
    startServer();
    makeAgent();
    connectAndWelcome();
    ASSERT_TRUE(server->send(R"({"type": "replaced"})"));
    ASSERT_TRUE(waitLog("WebSocket disconnected (code=")) << log();
    EXPECT_NE(log().find("Session replaced by a newer connection from the same device \xE2\x80\x94 not reconnecting"),
              std::string::npos);
    on([&] {
        EXPECT_TRUE(agent->wsNoReconnect_);
        EXPECT_FALSE(agent->wsReconnectScheduled_.load());
    });
    EXPECT_EQ(log().find("Auto-reconnect"), std::string::npos);
    EXPECT_EQ(closeCode(0), 1000);
}

// ---- Keeping the channel alive

TEST_F(ControlChannelTest, PingTimerAsksForPeersOnlyOnceAuthenticated) {
    startServer();
    makeAgent();
    TqJsonObject settings;
    settings["welcome"] = TqJsonValue();
    ASSERT_TRUE(server->configure(settings));
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    ASSERT_TRUE(server->waitReceived(1)) << log();
    // Before the welcome a tick sends nothing but the ping frame: the next text the server sees is
    // the answer to its own command.
    on([&] { agent->onPingTimer_(); });
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "nothing", "requestId": "after-tick"})"));
    ASSERT_TRUE(server->waitReceived(2));
    EXPECT_EQ(textsFrom(1),
              (std::vector<std::string>{R"({"error": "unsupported action","ok": false,"requestId": "after-tick",)"
                                        R"("type": "control-ack"})"}));

    // Welcomed, with a one-second interval: peer-list requests follow the welcome's own.
    on([&] {
        agent->setConfigValue("ws/ping_interval_s", TqJsonValue(1), false, false);
        EXPECT_TRUE(agent->pingTimer_->isActive());
    });
    ASSERT_TRUE(server->send(R"({"ok": true, "ip": "10.66.0.2"})"));
    std::size_t seen = 2;
    const auto isRequest = [](const std::string& t) {
        return t == R"({"hotspot": "hs-1","type": "mesh-v2-peers-request"})";
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(nextText(seen, isRequest).empty()) << "request " << i << "\n" << log();
}

// ---- Commands from the server

TEST_F(ControlChannelTest, ControlCommandsAreAcknowledged) {
    startServer();
    makeAgent();
    connectAndWelcome();
    std::size_t seen = server->received().size();

    ASSERT_TRUE(server->send(R"({"type": "control", "action": "reboot", "requestId": "007"})"));
    EXPECT_EQ(nextAck(seen), R"({"error": "unsupported action","ok": false,"requestId": "007","type": "control-ack"})");
    ASSERT_TRUE(server->send(R"({"type": "control"})"));
    EXPECT_EQ(nextAck(seen), R"({"error": "unsupported action","ok": false,"requestId": "","type": "control-ack"})");

    // Without a configuration: acknowledged, then the state.
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "apply-config", "requestId": "a1"})"));
    EXPECT_EQ(nextAck(seen), R"({"ok": true,"requestId": "a1","type": "control-ack"})");
    EXPECT_FALSE(nextState(seen).empty());

    // A key the server may not set refuses the whole command before anything is written.
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "apply-config", "requestId": "a2",)"
                             R"( "config": {"ws/hotspot": "hs-9", "log/verbosity": 4}})"));
    EXPECT_EQ(nextAck(seen), R"({"error": "apply-config failed","ok": false,"requestId": "a2","type": "control-ack"})");
    on([&] {
        EXPECT_EQ(agent->logVerbosity_, 1);
        EXPECT_EQ(agent->wsHotspot_.toStdString(), "hs-1");
        TqJsonValue stored;
        EXPECT_FALSE(TqRemoteObject::tryFindValueNoLog_(TqJsonValue(agent->mergedConfig()), "log/verbosity", stored));
    });
    EXPECT_NE(log().find("WARNING: Refusing apply-config from the server: key log/verbosity may not be set remotely"),
              std::string::npos)
        << log();

    // A value that is not of the key's type is refused; nothing is written.
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "apply-config", "requestId": "a3",)"
                             R"( "config": {"ws/port": "nine"}})"));
    EXPECT_EQ(nextAck(seen), R"({"error": "apply-config failed","ok": false,"requestId": "a3","type": "control-ack"})");
    on([&] { EXPECT_EQ(agent->wsPort_, int(server->port())); });

    // A new hotspot: written (saved and published), acknowledged, then one controlled reconnect to it.
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "apply-config", "requestId": "a4",)"
                             R"( "config": {"ws/hotspot": "hs-2"}})"));
    EXPECT_EQ(nextAck(seen), R"({"ok": true,"requestId": "a4","type": "control-ack"})");
    ASSERT_TRUE(server->waitConnections(2, 20s)) << log();
    ASSERT_TRUE(tqtest::waitFor([&] { return authenticated(); }, 20s)) << log();
    EXPECT_EQ(server->connections()[1]["path"].toString().toStdString(), "/hs-2");
    on([&] {
        TqJsonValue stored;
        ASSERT_TRUE(TqRemoteObject::tryFindValueNoLog_(TqJsonValue(agent->mergedConfig()), "ws/hotspot", stored));
        EXPECT_EQ(stored.toString().toStdString(), "hs-2");
    });
    EXPECT_EQ(occurrences(log(), "Reconnecting control channel to " + url("hs-2")), 1u);
    EXPECT_EQ(log().find("Auto-reconnect"), std::string::npos);

    // "vpn-stop": acknowledged, then the hotspot is dropped with its overlay.
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "vpn-stop", "requestId": "s1"})"));
    EXPECT_EQ(nextAck(seen), R"({"ok": true,"requestId": "s1","type": "control-ack"})");
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return agent->assignedIp_.isEmpty(); }); }));
}

TEST_F(ControlChannelTest, VpnStartBeforeTheWelcomeReconnectsAndAsksForTheTun) {
    startServer();
    makeAgent([](OrvexVpnAgent& a) { setConfig(a, "ws/hotspot", TqJsonValue(TqString())); });
    TqJsonObject settings;
    settings["welcome"] = TqJsonValue();
    ASSERT_TRUE(server->configure(settings));
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    ASSERT_TRUE(server->waitReceived(1)) << log();
    on([&] { EXPECT_FALSE(agent->createTunAfterWelcome_); });
    ASSERT_TRUE(server->send(R"({"type": "control", "action": "vpn-start", "requestId": "v1"})"));
    ASSERT_TRUE(server->waitReceived(2));
    EXPECT_EQ(server->received()[1].data, R"({"ok": true,"requestId": "v1","type": "control-ack"})");
    ASSERT_TRUE(server->waitConnections(2, 20s)) << log();
    on([&] { EXPECT_TRUE(agent->createTunAfterWelcome_); });
    EXPECT_TRUE(inOrder(log(), {"Disconnecting WebSocket...", "Reconnecting control channel to "}));
}

TEST_F(ControlChannelTest, OnAnOpenTunVpnStartKeepsTheChannelAndAWelcomeRestoresTheRoutes) {
    startServer();
    makeAgent();
    connectAndWelcome(); // with a hotspot the welcome opens the TUN
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return agent->tunIsOpen(); }); })) << log();
    std::size_t seen = server->received().size();

    ASSERT_TRUE(server->send(R"({"type": "control", "action": "vpn-start", "requestId": "v2"})"));
    EXPECT_EQ(nextAck(seen), R"({"ok": true,"requestId": "v2","type": "control-ack"})");
    const std::string state = nextState(seen);
    EXPECT_NE(state.find(R"("tunOpen": true)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("vpnEnabled": true)"), std::string::npos) << state;
    on([&] { EXPECT_FALSE(agent->createTunAfterWelcome_); });

    // A welcome again on the same connection is handled in full; the open TUN shows in the state.
    // Full mode is switched on underneath the setting: through the setting it would try the routes
    // at once, which this runtime refuses by closing the TUN, racing the welcome below.
    on([&] { agent->vpnFullMode_ = true; });
    ASSERT_TRUE(server->send(R"({"ok": true, "ip": "10.66.0.2", "subnet": "10.66.0.0/24"})"));
    ASSERT_TRUE(waitLog("Restoring full tunnel routes after WebSocket re-authentication")) << log();
    EXPECT_TRUE(waitWsState(1, "VPN 10.66.0.2"));
    EXPECT_EQ(server->connections().size(), 1u);
    EXPECT_EQ(log().find("Disconnecting WebSocket..."), std::string::npos);
    EXPECT_EQ(occurrences(log(), "Async task started: open-tun"), 1u);
}

// The agent goes while work for it is under way: a connect in progress, an authentication waiting
// for its welcome, an armed reconnect timer. Nothing of it may reach the agent afterwards, and the
// loop goes on.
TEST_F(ControlChannelTest, AgentDestroyedWhileTheChannelIsBusy) {
    startServer();
    enum class Busy { Connecting, AwaitingWelcome, ReconnectArmed };
    for (Busy busy : {Busy::Connecting, Busy::AwaitingWelcome, Busy::ReconnectArmed}) {
        SCOPED_TRACE(int(busy));
        nextAgent();
        makeAgent();
        const std::size_t before = server->connections().size();
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.66.0.2"})"));
        settings["welcome_delay_ms"] = TqJsonValue(busy == Busy::AwaitingWelcome ? 300 : 0);
        ASSERT_TRUE(server->configure(settings));
        if (busy == Busy::Connecting) {
            on([&] {
                EXPECT_TRUE(agent->connectWs());
                agent.reset();
            });
        } else if (busy == Busy::AwaitingWelcome) {
            const std::size_t received = server->received().size();
            on([&] { EXPECT_TRUE(agent->connectWs()); });
            ASSERT_TRUE(server->waitReceived(received + 1)) << log();
            on([&] { agent.reset(); });
        } else {
            connectAndWelcome();
            ASSERT_TRUE(server->drop());
            ASSERT_TRUE(waitLog("Auto-reconnect in 1s...")) << log();
            on([&] { agent.reset(); });
        }
        // Past the delayed welcome and the reconnect timer, on the same loop.
        auto passed = std::make_shared<std::atomic<bool>>(false);
        on([&] { TqTimer::singleShot(1500, [passed] { passed->store(true); }); });
        ASSERT_TRUE(tqtest::waitFor([&] { return passed->load(); }, 20s));
        EXPECT_LE(server->connections().size(), before + 1) << "a destroyed agent connected again";
        EXPECT_EQ(log().find("Reconnecting to "), std::string::npos) << log();
    }
}

// ---- A server that sends what it should not

TEST_F(ControlChannelTest, HostileMessagesAreLoggedAndApplyNothing) {
    startServer();
    makeAgent();
    connectAndWelcome();
    std::size_t seen = server->received().size();

    // The first unknown message is logged (a long one cut short); more of them within the second
    // are held back by the rate limit.
    ASSERT_TRUE(server->send("a", 1 << 20));
    ASSERT_TRUE(waitLog("Server: aaaa")) << log();
    const auto firstLogged = std::chrono::steady_clock::now();
    EXPECT_NE(log().find("... (1048576 bytes)"), std::string::npos);
    EXPECT_LT(log().size(), 64u * 1024u);
    for (const char* junk : {"not json", "[1, 2, 3]", "{\"ok\": true}", "\"text\"", "{\"type\": 5}", "null"})
        ASSERT_TRUE(server->send(junk));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(server->sendBinary(std::string("\x00\xff junk frame", 12)));
    ASSERT_TRUE(waitLog("Dropped raw WebSocket VPN packet because Mesh V2 is mandatory")) << log();

    // Wrong kinds in every member: a peer list needs an array, a control command reads its texts, a
    // byte-order mark is skipped.
    ASSERT_TRUE(server->send(R"({"type": "mesh-v2-peers", "hotspot": [1], "peers": {"a": 1}})"));
    ASSERT_TRUE(server->send(R"({"type": "mesh-v2-peers", "peers": "[]"})"));
    ASSERT_TRUE(server->send(R"({"type": "control", "action": ["vpn-stop"], "requestId": {"x": 1},)"
                             R"( "config": [["ws/host", "evil"]]})"));
    EXPECT_EQ(nextAck(seen), R"({"error": "unsupported action","ok": false,"requestId": "","type": "control-ack"})");
    ASSERT_TRUE(server->send("\xEF\xBB\xBF{\"type\": \"control\", \"action\": \"apply-config\", \"requestId\": "
                             "\"bom\", \"config\": \"ws/host=evil\"}"));
    EXPECT_EQ(nextAck(seen), R"({"ok": true,"requestId": "bom","type": "control-ack"})");
    EXPECT_FALSE(nextState(seen).empty());

    // A welcome whose members are all of the wrong kind falls back where it can.
    ASSERT_TRUE(server->send(R"({"ok": [], "ip": {"a": 1}, "subnet": 7, "gateway": [], "prefix": {},)"
                             R"( "mtu": "x", "clientId": [], "meshV2": [1, 2]})"));
    // (Its lines may be held back: a second welcome within the second is logged with the next.)
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return agent->assignedSubnet_ == "7"; }); })) << log();
    on([&] {
        EXPECT_TRUE(agent->assignedIp_.isEmpty());
        EXPECT_EQ(agent->assignedSubnet_.toStdString(), "7");
        EXPECT_EQ(agent->assignedPrefix_, 24);
        EXPECT_EQ(agent->assignedMtu_, 1320);
        EXPECT_TRUE(agent->vpnEndpointDevicesByHotspot_.empty());
        EXPECT_EQ(agent->wsHost_.toStdString(), "localhost");
        EXPECT_TRUE(agent->wsIsConnected());
    });
    EXPECT_EQ(log().find("Mesh V2 peer directory received"), std::string::npos);

    // However many arrived, the held-back lines stay within one a second.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - firstLogged);
    EXPECT_LE(occurrences(log(), "  Server: "), std::size_t(elapsed.count()) + 1);
    EXPECT_LE(occurrences(log(), "Dropped raw WebSocket VPN packet"), std::size_t(elapsed.count()) + 1);

    // An error whose text is an object closes like any error.
    ASSERT_TRUE(server->send(R"({"error": {"nested": true}})"));
    ASSERT_TRUE(waitLog("Server auth error: \n")) << log();
    EXPECT_TRUE(waitLog("WebSocket disconnected (code="));
}

TEST_F(ControlChannelTest, LongServerErrorIsCutShortInTheLogAndTheState) {
    startServer();
    makeAgent([](OrvexVpnAgent& a) { setConfig(a, "ws/auto_reconnect", TqJsonValue(false)); });
    TqJsonObject settings;
    settings["auth_error"] = TqJsonValue(TqString(std::string(1 << 20, 'E')));
    ASSERT_TRUE(server->configure(settings));
    // The refusal's state is followed at once by the close's: the trail keeps both.
    const tqtest::WsStateTrail trail(*agent, agentAddress());
    on([&] { EXPECT_TRUE(agent->connectWs()); });
    const std::string shown = std::string(1024, 'E') + "... (1048576 bytes)";
    ASSERT_TRUE(waitLog("Server auth error: " + shown + "\n")) << log().size();
    EXPECT_NE(trail.waitFor({{3, "AUTH FAILED: " + shown}, {2, "Disconnected"}}), std::string::npos) << trail.text();
    EXPECT_TRUE(waitLog("WebSocket disconnected (code="));
    EXPECT_LT(log().size(), 64u * 1024u);
}

TEST_F(ControlChannelTest, PeerListsAreFiledUnderTheirHotspot) {
    startServer();
    makeAgent();
    connectAndWelcome();
    ASSERT_TRUE(server->send(R"({"type": "mesh-v2-peers", "hotspot": " hs-7 ", "peers": [{"clientId": "a"}, 2]})"));
    ASSERT_TRUE(waitLog("Mesh V2 peer directory received for hs-7: 2 devices")) << log();
    // Without a hotspot of its own the list belongs to the active one.
    ASSERT_TRUE(server->send(R"({"type": "mesh-v2-peers", "peers": []})"));
    ASSERT_TRUE(tqtest::waitFor(
        [&] { return onLoop([&] { return agent->vpnEndpointDevicesByHotspot_.contains(TqString("hs-1")); }); }));
    on([&] {
        EXPECT_EQ(agent->vpnEndpointDevicesByHotspot_[TqString("hs-7")].size(), 2u);
        EXPECT_EQ(agent->vpnEndpointDevicesByHotspot_[TqString("hs-1")].size(), 0u);
        // No hotspot anywhere: nothing changes, nothing is logged.
        setConfig(*agent, "ws/hotspot", TqJsonValue(TqString()));
        agent->applyMeshPeerList_(" ", TqJsonArray());
        EXPECT_EQ(agent->vpnEndpointDevicesByHotspot_.size(), 2u);
    });
}
