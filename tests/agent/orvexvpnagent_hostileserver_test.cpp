// The agent program, run as a real process, against a control server that fails or misbehaves on
// purpose: texts that come just before the connection ends, a flood of large peer lists, texts of
// megabytes where a word belongs. The agent and the stand-in live in a network namespace of the
// test's own; what the agent did is read from its log once it has ended (the log is buffered), from
// its channels and from /proc while it runs.

#include "core/types/tqjsondocument.h"

#include "support/meshudprelay.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqagentprocess.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

using tqtest::jsonObject;
using tqtest::occurrences;

class HostileServerTest : public ::testing::Test {
protected:
    HostileServerTest() : loop(TqString("hostile-netns")) {}

    void SetUp() override {
        const std::string why = tqtest::agentNetnsUnavailableReason(true, true);
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(loop.start());
        started = true;
        const std::string failure = tqtest::moveIntoNewNetns(loop);
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_TRUE(tqtest::runOn(
            loop,
            [&] {
                server = std::make_unique<tqtest::ControlServer>(true, "127.0.0.1", "orvex_hostile_control_server.py");
            },
            120s));
        ASSERT_TRUE(server->ok()) << server->failure();
    }
    void TearDown() override {
        if (!started)
            return;
        stop();
        tqtest::runOn(
            loop, [&] { server.reset(); }, 30s);
        loop.quit();
        loop.join();
    }

    // The agent program aimed at the server, connecting at start; `extra` parameters on top.
    void start(const TqJsonObject& extra = TqJsonObject()) {
        TqJsonObject params;
        params["client/id"] = TqJsonValue(TqString("hostile-dev"));
        params["ws/host"] = TqJsonValue(TqString("localhost"));
        params["ws/port"] = TqJsonValue(int(server->port()));
        params["ws/secure"] = TqJsonValue(true);
        params["ws/hotspot"] = TqJsonValue(TqString("hs-1"));
        params["ws/ca_file"] = TqJsonValue(TqString(server->caFile()));
        params["ws/device_token"] = TqJsonValue(TqString("tok-hostile"));
        params["startup/connect_ws"] = TqJsonValue(true);
        params["tun/adapter_name"] = TqJsonValue(TqString("orvexhs0"));
        params["log/to_file"] = TqJsonValue(true);
        params["log/file_path"] = TqJsonValue(TqString(world.file("agent.log")));
        for (auto const& [key, value] : extra)
            params[key] = value;
        TqJsonObject node;
        node["params"] = TqJsonValue(params);
        const std::string config = world.file("node.json");
        tqtest::writeFileBytes(config, TqJsonDocument(node).toJson(TqJsonDocument::Compact).toStdString());
        ASSERT_TRUE(tqtest::runOn(
            loop,
            [&] {
                agent = std::make_unique<tqtest::AgentProcess>(
                    world, std::vector<std::string>{"--sys=" + world.sys(), "--config_file=" + config});
            },
            30s));
        ASSERT_GT(agent->pid(), 0);
    }
    // Ends the program (its log is written out); the log afterwards.
    std::string stop() {
        if (agent) {
            ::kill(agent->pid(), SIGTERM);
            EXPECT_TRUE(agent->wait(30s)) << tqtest::runText(*agent);
            EXPECT_EQ(agent->err().find("Sanitizer"), std::string::npos) << tqtest::runText(*agent);
            agent.reset();
        }
        return tqtest::readText(world.file("agent.log"));
    }
    std::pair<int, std::string> wsState() {
        std::tuple<int, TqString> message;
        if (!tqtest::lastMessage(world.address(), "wsState", message))
            return {-1, std::string()};
        return {std::get<0>(message), std::get<1>(message).toStdString()};
    }
    // Connected and welcomed with `ip`: the server received the authentication, the peer-list
    // request and the state message.
    void welcomed(const char* ip) {
        TqJsonObject welcome;
        welcome["ok"] = TqJsonValue(true);
        welcome["ip"] = TqJsonValue(TqString(ip));
        welcome["subnet"] = TqJsonValue(TqString("10.77.0.0/24"));
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(welcome);
        ASSERT_TRUE(server->configure(settings));
        start();
        ASSERT_TRUE(server->waitReceived(3, 30s)) << stop();
        ASSERT_TRUE(tqtest::waitFor([&] { return wsState().second.find(ip) != std::string::npos; }, 30s))
            << wsState().second << "\n"
            << stop();
    }
    // Waits until the agent has handled every text sent before: it acknowledges a command sent now.
    bool settled() {
        static int serial = 0;
        const std::string id = "settle-" + std::to_string(++serial);
        return server->send(R"({"type": "control", "action": "settle", "requestId": ")" + id + "\"}") &&
               tqtest::waitFor(
                   [&] {
                       for (const std::string& text : server->texts())
                           if (text.find(id) != std::string::npos)
                               return true;
                       return false;
                   },
                   60s);
    }
    TqJsonObject command(const char* name, TqJsonObject cmd = TqJsonObject()) {
        cmd["cmd"] = TqJsonValue(TqString(name));
        return server->command(cmd, 120s);
    }
    // A peer list of `peers` devices for `hotspot`, as the stand-in's "send_lists" sends it.
    std::string peerList(const std::string& hotspot, int peers, int serial) {
        std::string text = R"({"type":"mesh-v2-peers","hotspot":")" + hotspot + R"(","peers":[)";
        text += R"({"id":"flood-)" + std::to_string(serial) + R"(","reservedIp":"10.77.1.1"})";
        for (int i = 1; i < peers; ++i)
            text += R"(,{"id":"peer-)" + std::to_string(i) + R"(","reservedIp":"10.77.2.1"})";
        return text + "]}";
    }

    tqtest::AgentWorld world;
    tq::atomic::Thread loop;
    bool started = false;
    std::unique_ptr<tqtest::ControlServer> server;
    std::unique_ptr<tqtest::AgentProcess> agent;
};

} // namespace

// The server sends large peer lists (read on the agent's worker), then a second welcome with another
// address, and closes. The welcome waits behind the lists; the connection's end is handled before it
// gets its turn. Nothing of the ended connection may change the agent afterwards: the address stays
// the one the TUN was opened with and the channel stays unauthenticated until the next connection's
// own welcome.
TEST_F(HostileServerTest, TextsOfAnEndedConnectionChangeNothing) {
    welcomed("10.77.0.2");
    TqJsonArray texts;
    for (int serial = 0; serial < 6; ++serial)
        texts.append(TqJsonValue(TqString(peerList("hs-other", 20000, serial))));
    texts.append(TqJsonValue(TqString(R"({"ok":true,"ip":"10.77.0.99","subnet":"10.77.0.0/24"})")));
    TqJsonObject cmd;
    cmd["texts"] = TqJsonValue(texts);
    cmd["then"] = TqJsonValue(TqString("close"));
    ASSERT_TRUE(command("send_then", cmd)["ok"].toBool());
    ASSERT_TRUE(tqtest::waitFor([&] { return !server->connections().front()["open"].toBool(); }, 20s));
    ASSERT_TRUE(server->down());
    ASSERT_TRUE(tqtest::waitFor([&] { return wsState().first == 3; }, 20s)) << wsState().second << "\n" << stop();
    EXPECT_EQ(wsState().second.find("10.77.0.99"), std::string::npos);

    // The next connection's welcome comes after whatever waited before it: once it is in force,
    // everything of the first connection has had its turn.
    TqJsonObject settings;
    settings["welcome"] = TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.77.0.3", "subnet": "10.77.0.0/24"})"));
    ASSERT_TRUE(server->configure(settings));
    ASSERT_TRUE(server->up());
    ASSERT_TRUE(tqtest::waitFor([&] { return wsState() == std::make_pair(1, std::string("VPN 10.77.0.3")); }, 30s))
        << wsState().second << "\n"
        << stop();

    const std::string log = stop();
    EXPECT_NE(log.find("WebSocket disconnected"), std::string::npos) << log;
    EXPECT_EQ(log.find("10.77.0.99"), std::string::npos) << log;
    // The case this test is about came to pass: the welcome still waited when the connection ended.
    EXPECT_NE(log.find("control text(s) of an ended connection"), std::string::npos) << log;
}

// Distinct large peer lists of two hotspots (about 600 MB), sent as fast as the connection takes
// them, while the agent's worker reads one at a time: what waits is bounded, so the agent's memory
// stays flat however many come.
TEST_F(HostileServerTest, AFloodOfLargePeerListsKeepsMemoryFlat) {
    welcomed("10.77.0.2");
    const long long before = static_cast<long long>(agent->residentKiB());
    ASSERT_GT(before, 0);

    TqJsonObject cmd;
    cmd["hotspots"] = TqJsonValue(jsonObject(R"({"h": ["hs-a", "hs-b"]})")["h"]);
    cmd["count"] = TqJsonValue(400);
    cmd["peers"] = TqJsonValue(10000);
    const TqJsonObject sent = command("send_lists", cmd);
    ASSERT_TRUE(sent["ok"].toBool()) << TqJsonDocument(sent).toJson(TqJsonDocument::Compact).toStdString();
    ASSERT_TRUE(settled());
    const long long peak = static_cast<long long>(agent->statusKiB("VmHWM"));
    const std::string log = stop();
    const long long sentMb = sent["bytes"].toLongLong() / (1024 * 1024);
    // What waits is held to 32 MiB; the list being read, the lists in force, what the connection
    // holds (at most a frame and a read) and the allocator's leftovers come on top: about 90 to 105
    // MB in all. A connection that read all the kernel had before handing any of it on took from 150
    // MB to over a gigabyte, as far as the server got ahead.
    EXPECT_LT(peak - before, 144 * 1024) << "sent " << sentMb << " MB in " << sent["seconds"].toDouble()
                                         << " s; RSS before " << before / 1024 << " MB, peak " << peak / 1024 << " MB";
}

// Texts of megabytes where the server should send a word: a welcome's address fields, a list's
// hotspot id, and welcomes over and over. The log takes a bounded excerpt of each and a bounded
// number of lines.
TEST_F(HostileServerTest, HugeAndRepeatedServerTextsKeepTheLogSmall) {
    welcomed("10.77.0.2");
    TqJsonObject cmd;
    cmd["message"] =
        TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.77.0.", "subnet": "10.77.0.0/", "gateway": "10.77.0.1"})"));
    cmd["grow"] = TqJsonValue(jsonObject(R"({"ip": 4194304, "subnet": 4194304, "gateway": 4194304})"));
    ASSERT_TRUE(command("send_grown", cmd)["ok"].toBool());
    cmd["message"] = TqJsonValue(jsonObject(R"({"type": "mesh-v2-peers", "hotspot": "hs-", "peers": []})"));
    cmd["grow"] = TqJsonValue(jsonObject(R"({"hotspot": 2097152})"));
    ASSERT_TRUE(command("send_grown", cmd)["ok"].toBool());
    cmd["message"] =
        TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.77.0.2", "subnet": "10.77.0.0/24", "clientId": "x"})"));
    cmd["grow"] = TqJsonValue(jsonObject(R"({"gateway": 2000})"));
    cmd["repeat"] = TqJsonValue(300);
    ASSERT_TRUE(command("send_grown", cmd)["ok"].toBool());
    ASSERT_TRUE(settled());
    const std::string log = stop();
    EXPECT_LT(log.size(), 256u * 1024u) << log.substr(0, 20000);
    EXPECT_LE(occurrences(log, "Authenticated! Assigned IP"), 20u);
}

// Junk on both paths of the mesh in the same moment: binary messages on the control channel and
// datagrams from the UDP relay. Each kind of drop has a limit of its own: the first of each is
// logged, and a count held back of one kind never lands on a line of the other.
TEST_F(HostileServerTest, DropLinesOfEachKindHaveTheirOwnLimit) {
    std::unique_ptr<tqtest::MeshUdpRelay> relay;
    ASSERT_TRUE(tqtest::runOn(
        loop, [&] { relay = std::make_unique<tqtest::MeshUdpRelay>(); }, 30s));
    ASSERT_TRUE(relay->ok());
    TqJsonObject settings = tqtest::meshRelaySettings("10.77.0.2", "10.77.0.0/24", true, relay->port(), "127.0.0.1");
    TqJsonObject addresses;
    addresses["hostile-dev"] = TqJsonValue(TqString("10.77.0.2"));
    settings["mesh_addresses"] = TqJsonValue(addresses);
    ASSERT_TRUE(server->configure(settings));
    start();
    ASSERT_TRUE(tqtest::waitFor([&] { return relay->bound("hostile-dev"); }, 30s)) << stop();
    ASSERT_TRUE(settled());

    ASSERT_TRUE(relay->sendToClient("hostile-dev", "junk datagram"));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(server->sendBinary(std::string("\x00\xff junk frame", 12)));
    ASSERT_TRUE(relay->sendToClient("hostile-dev", "junk datagram"));
    ASSERT_TRUE(settled());
    const std::string log = stop();
    EXPECT_NE(log.find("Mesh V2 UDP dropped unexpected datagram from 127.0.0.1:" + std::to_string(relay->port())),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Dropped raw WebSocket VPN packet because Mesh V2 is mandatory"), std::string::npos) << log;
    tqtest::runOn(
        loop, [&] { relay.reset(); }, 30s);
}
