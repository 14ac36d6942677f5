// The control channel against a server that ends the opening handshake without an answer, or never
// answers it: every such attempt is a failure the agent reports, it tries again on its reconnect
// timer, and it is welcomed as soon as the server answers again. In process, with the handshake
// bound lowered on the agent's WebSocket, and as real agent processes over ws and wss with the
// bound at its default, as the fault was met.

#include "agent/orvexvpnagent.h"

#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqagentprocess.h"
#include "support/tqnetns.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>

using namespace std::chrono_literals;

namespace {

using tqtest::jsonObject;

const char* kWelcome = R"({"ok": true, "ip": "10.66.0.2", "subnet": "10.66.0.0/24"})";

// The newest (code, text) an agent published on "wsState", read as any process of the host reads it.
std::pair<int, std::string> wsStateAt(const tq::ipc::Registry& address) {
    std::tuple<int, TqString> message;
    if (!tqtest::lastMessage(address, "wsState", message))
        return {-1, std::string()};
    return {std::get<0>(message), std::get<1>(message).toStdString()};
}

bool welcomed(const std::pair<int, std::string>& state) {
    return state.first == 1 && state.second.size() > 9 && state.second.substr(state.second.size() - 9) == "10.66.0.2";
}

bool configureWelcome(tqtest::ControlServer& server) {
    TqJsonObject settings;
    settings["welcome"] = TqJsonValue(jsonObject(kWelcome));
    return server.configure(settings);
}

// What the agent reports for an attempt the server met with `mode` over TLS: a bare TCP close is the
// TLS layer's failure (-7), the rest the opening's own.
struct Misbehaviour {
    const char* mode;
    const char* state;
};
const Misbehaviour kMisbehaviours[] = {{"close", "Error -7"}, {"close_notify", "Error -102"}, {"silent", "Error -102"}};

class ControlOpeningTest : public tqtest::AgentNetnsTest {
protected:
    ControlOpeningTest() : AgentNetnsTest("opening-netns", "OpeningAgent", {.server = true}) {}

    std::pair<int, std::string> wsState() { return wsStateAt(agentAddress()); }
};

} // namespace

TEST_F(ControlOpeningTest, UnansweredOpeningsAreErrorsAndTheChannelReconnectsUntilWelcomed) {
    startServer();
    ASSERT_TRUE(configureWelcome(*server));
    AgentNetnsTest::makeAgent(
        [&](OrvexVpnAgent& a) {
            tqtest::setConfig(a, "startup/connect_ws", TqJsonValue(false));
            tqtest::aimAtServer(a, "localhost", int(server->port()), server->caFile(), "tok-2b7d11");
            // No TUN: the welcome only authenticates.
            tqtest::setConfig(a, "ws/hotspot", TqJsonValue(TqString()));
            tqtest::setConfig(a, "ws/reconnect_delay_s", TqJsonValue(1));
            a.ws_->setHandshakeTimeout(300);
        },
        {});
    // An error's state lasts only until the reconnect: the trail keeps each one.
    const tqtest::WsStateTrail trail(*agent, agentAddress());
    bool started = false;
    for (const Misbehaviour& m : kMisbehaviours) {
        SCOPED_TRACE(m.mode);
        const std::size_t mark = trail.states().size();
        ASSERT_TRUE(server->setOpening(m.mode));
        const long long before = server->unanswered();
        if (!started) {
            on([&] { EXPECT_TRUE(agent->connectWs()); });
            started = true;
        }
        // The failure is reported, and the agent meets the server again on its own.
        ASSERT_NE(trail.waitFor({{3, m.state}}, mark, 20s), std::string::npos) << trail.text() << log();
        ASSERT_TRUE(tqtest::waitFor([&] { return server->unanswered() >= before + 2; }, 20s)) << log();
        // Between attempts no attempt is taken for queued: a console connect would go through.
        EXPECT_TRUE(onLoop([&] {
            return agent->ws_->state() != TqAbstractSocket::SocketUnconnected || !agent->wsConnectQueued_.load();
        }));
    }
    EXPECT_GE(tqtest::occurrences(log(), "WebSocket detail: Opening handshake timed out"), 1u) << log();
    EXPECT_GE(tqtest::occurrences(log(), "WebSocket detail: Connection closed during the opening handshake"), 1u)
        << log();

    ASSERT_TRUE(server->setOpening(""));
    ASSERT_TRUE(tqtest::waitFor([&] { return welcomed(wsState()); }, 20s)) << log();
    EXPECT_TRUE(onLoop([&] { return agent->wsAuthenticated_; }));
}

// The agent program against a server that leaves its upgrades unanswered in every way, then answers
// again: it keeps trying on its own (a bare close and a close_notify fail at once, silence after the
// fifteen-second bound) and ends welcomed.
class ControlOpeningProgramTest : public ::testing::TestWithParam<bool> {};

TEST_P(ControlOpeningProgramTest, AgentRecoversFromUnansweredOpenings) {
    // In a network namespace of its own: the welcomed agent opens its TUN and routes there, not on
    // the machine's own network (and the stand-in server listens there too).
    std::string netnsError;
    const bool ran = tqtest::runInNetns(
        [&] {
            const bool tls = GetParam();
            const std::string why = tqtest::ControlServer::unavailableReason();
            if (!why.empty())
                GTEST_SKIP() << why;
            tqtest::ControlServer server(tls);
            ASSERT_TRUE(server.ok()) << server.failure();
            ASSERT_TRUE(configureWelcome(server));
            ASSERT_TRUE(server.setOpening("close"));

            TqJsonObject params;
            params["startup/connect_ws"] = TqJsonValue(true);
            params["ws/host"] = TqJsonValue(TqString("127.0.0.1"));
            params["ws/port"] = TqJsonValue(int(server.port()));
            params["ws/secure"] = TqJsonValue(tls);
            params["ws/ca_file"] = TqJsonValue(TqString(server.caFile()));
            params["ws/device_token"] = TqJsonValue(TqString("tok-5c90e3"));
            params["ws/reconnect_delay_s"] = TqJsonValue(1);
            params["vpn/require_secure_transport"] = TqJsonValue(tls);
            TqJsonObject config;
            config["params"] = TqJsonValue(params);
            tqtest::AgentWorld world;
            tqtest::AgentProcess agent(
                world, {"--sys=" + world.sys(),
                        "--config_json=" + TqJsonDocument(config).toJson(TqJsonDocument::Compact).toStdString()});
            tq::ipc::Registry address = world.address();
            ASSERT_TRUE(agent.waitReady(address, 60s)) << tqtest::runText(agent);

            for (const char* mode : {"close", "close_notify"}) {
                SCOPED_TRACE(mode);
                ASSERT_TRUE(server.setOpening(mode));
                const long long before = server.unanswered();
                ASSERT_TRUE(tqtest::waitFor([&] { return server.unanswered() >= before + 2; }, 30s))
                    << tqtest::runText(agent) << server.errors();
            }
            // One attempt held without an answer; the server answers again only after it came.
            ASSERT_TRUE(server.setOpening("silent"));
            const long long held = server.unanswered();
            ASSERT_TRUE(tqtest::waitFor([&] { return server.unanswered() > held; }, 30s)) << tqtest::runText(agent);
            ASSERT_TRUE(server.setOpening(""));
            ASSERT_TRUE(tqtest::waitFor([&] { return welcomed(wsStateAt(address)); }, 60s))
                << wsStateAt(address).second << "\n"
                << tqtest::runText(agent);
            EXPECT_EQ(server.connections().size(), 1u);
            EXPECT_EQ(server.unanswered(), held + 1);
        },
        &netnsError);
    ASSERT_TRUE(ran) << netnsError;
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlOpeningProgramTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Wss" : "Ws"; });
