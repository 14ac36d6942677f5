// Real traffic between two agents: each runs on its own loop in a network namespace of its own with a
// real TUN device; the stand-in control server (over TLS) and the stand-in UDP relay live in A's
// namespace, B reaches them over a veth pair. Short iperf3 runs (TCP, then UDP in 64-byte packets)
// from A to B's overlay address cross the tunnel sealed, through the control channel or the relay.

#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/meshudprelay.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqchildprocess.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.98.0.1";

using tqtest::jsonObject;
using tqtest::setConfig;

TqJsonObject json(std::string const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error);
    return document.root().toObject();
}

bool iperf3Installed() {
    return ::access("/usr/bin/iperf3", X_OK) == 0 || ::access("/bin/iperf3", X_OK) == 0;
}

// One agent with its loop, namespace, home directory and log.
struct Node : tqtest::MeshAgentNode {
    std::unique_ptr<tq::atomic::Thread> loop;
    long tid = 0; // the loop thread, whose network namespace is the agent's
};

// What an iperf3 client reported (its JSON), as far as the tests look at it.
struct Iperf {
    bool ran = false;
    double receivedBytes = 0; // TCP: what the server received
    double packets = 0;       // UDP: datagrams sent
    double lostPercent = 100; // UDP: of those, lost on the way
    std::string text;
};

class MeshTrafficTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tqtest::agentNetnsUnavailableReason(true, true);
        if (why.empty() && !iperf3Installed())
            why = "iperf3 is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
        a = makeNode("traffic-a");
        b = makeNode("traffic-b");
        ASSERT_TRUE(a && b);
        started = true;
        std::string failure;
        on(*a, [&] {
            if (!tqtest::runIp({"link", "add", "tr-a", "type", "veth", "peer", "name", "tr-b"}) ||
                !tqtest::runIp({"link", "set", "tr-b", "netns", std::to_string(b->tid)}) ||
                !tqtest::runIp({"addr", "add", std::string(kServerAddress) + "/24", "dev", "tr-a"}) ||
                !tqtest::runIp({"link", "set", "tr-a", "up"}))
                failure = "the veth pair could not be made";
        });
        ASSERT_TRUE(failure.empty()) << failure;
        on(*b, [&] {
            if (!tqtest::runIp({"addr", "add", "10.98.0.2/24", "dev", "tr-b"}) ||
                !tqtest::runIp({"link", "set", "tr-b", "up"}))
                failure = "the veth end could not be configured";
        });
        ASSERT_TRUE(failure.empty()) << failure;
        on(*a, [&] {
            server = std::make_unique<tqtest::ControlServer>(true, kServerAddress);
            relay = std::make_unique<tqtest::MeshUdpRelay>(kServerAddress);
        });
        ASSERT_TRUE(server->ok()) << server->failure();
        ASSERT_TRUE(relay->ok());
    }
    void TearDown() override {
        if (!started)
            return;
        for (Node* node : {a.get(), b.get()}) {
            if (node && node->loop) {
                EXPECT_TRUE(tqtest::runOn(*node->loop, [node] { node->agent.reset(); }, 30s));
            }
        }
        if (a && server) {
            EXPECT_TRUE(tqtest::runOn(*a->loop, [this] { server.reset(); }, 30s));
        }
        relay.reset();
        for (Node* node : {a.get(), b.get()})
            if (node && node->loop) {
                node->loop->quit();
                node->loop->join();
            }
    }

    // A loop thread in a namespace of its own (only lo, no IPv6 chatter).
    std::unique_ptr<Node> makeNode(const char* id) {
        auto node = std::make_unique<Node>();
        node->id = id;
        node->object = tqtest::nextAgentObjectName("TrafficAgent");
        node->home = std::make_unique<tqtest::TempDir>();
        node->loop = std::make_unique<tq::atomic::Thread>(TqString("tr-") + TqString(id));
        EXPECT_TRUE(node->loop->start());
        const std::string failure = tqtest::moveIntoNewNetns(*node->loop, true, &node->tid);
        EXPECT_TRUE(failure.empty()) << failure;
        return failure.empty() ? std::move(node) : nullptr;
    }
    void on(Node& node, std::function<void()> fn) { ASSERT_TRUE(tqtest::runOn(*node.loop, std::move(fn), 30s)); }
    template <typename F> auto onLoop(Node& node, F f) {
        decltype(f()) result{};
        EXPECT_TRUE(tqtest::runOn(
            *node.loop, [&] { result = f(); }, 30s));
        return result;
    }
    std::string log(Node const& node) const { return tqtest::readText(node.logPath); }

    // The welcome every connection gets; with `udp`, it announces the relay.
    void configureServer(bool udp) {
        TqJsonObject welcome = jsonObject(R"({"ok": true, "ip": "10.67.0.250", "subnet": "10.67.0.0/24"})");
        if (udp) {
            TqJsonObject mesh;
            mesh["transport"] = TqJsonValue(jsonObject(R"({"supportsUdp": true})"));
            mesh["udpPort"] = TqJsonValue(static_cast<long long>(relay->port()));
            mesh["udpBindToken"] = TqJsonValue(TqString("relay-token"));
            mesh["udpHost"] = TqJsonValue(TqString(kServerAddress));
            welcome["meshV2"] = TqJsonValue(mesh);
        }
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(welcome);
        settings["mesh_relay"] = TqJsonValue(true);
        ASSERT_TRUE(server->configure(settings));
    }

    void connect(Node& node) {
        on(node, [&] {
            tqtest::makeConnectingMeshAgent(node, env, scopedHome.path(), kServerAddress, *server,
                                            [](OrvexVpnAgent& agent) {
                                                setConfig(agent, "tun/adapter_name", TqJsonValue(TqString("orvextr")));
                                            });
        });
        tqtest::adoptAgentNames(env.sandbox(), env.system(), node.object, node.agent.get());
        ASSERT_TRUE(tqtest::waitFor([&] { return onLoop(node, [&] { return node.agent->wsAuthenticated_; }); }, 20s))
            << log(node) << server->errors();
    }
    // Both agents connected, each listing the other, each with its TUN open.
    void bringUp() {
        connect(*a);
        connect(*b);
        ASSERT_TRUE(server->pushPeers("hs-1"));
        for (Node* node : {a.get(), b.get()}) {
            Node* other = node == a.get() ? b.get() : a.get();
            ASSERT_TRUE(tqtest::waitFor(
                [&] {
                    return onLoop(*node, [&] {
                        return node->agent->meshPeerDirectory_.findByClientId(other->id) != nullptr;
                    });
                },
                20s))
                << log(*node);
            on(*node, [&] { EXPECT_TRUE(node->agent->createTun()); });
        }
        for (Node* node : {a.get(), b.get()})
            ASSERT_TRUE(tqtest::waitFor(
                [&] {
                    return onLoop(*node, [&] {
                        return node->agent->tun_->isOpen() && !node->agent->tunTransition_.load() &&
                               !node->agent->tunCreateQueued_.load();
                    });
                },
                20s))
                << log(*node);
    }
    TqString overlay(Node& node) {
        return onLoop(node, [&] { return node.agent->assignedIp_; });
    }
    std::uint64_t rx(Node& node) {
        return onLoop(node, [&] { return node.agent->meshRxPackets_; });
    }

    // A command in the node's namespace, on a thread of its own so that the agent's loop goes on.
    static tqtest::ChildResult runIn(Node const& node, std::vector<std::string> const& argv,
                                     std::chrono::milliseconds timeout) {
        tqtest::ChildResult result;
        const std::string path = "/proc/self/task/" + std::to_string(node.tid) + "/ns/net";
        std::thread worker([&] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            result = tqtest::runCommand(argv, {}, timeout);
        });
        worker.join();
        return result;
    }

    // One iperf3 test from A to an iperf3 server on B's overlay address. The server takes one test
    // and ends; the client is started again until the server answers (it listens once its process
    // runs, which nothing here can wait on).
    Iperf iperf(std::vector<std::string> const& clientOptions) {
        const std::string target = overlay(*b).toStdString();
        tqtest::ChildResult serverResult;
        std::thread serverThread(
            [&] { serverResult = runIn(*b, {"iperf3", "-s", "-1", "-B", target, "-p", "5311"}, 40s); });
        Iperf report;
        std::vector<std::string> argv = {"iperf3", "-c", target, "-p", "5311", "-J", "--connect-timeout", "3000"};
        argv.insert(argv.end(), clientOptions.begin(), clientOptions.end());
        tqtest::ChildResult client;
        TqJsonObject result;
        // iperf3 reports a refused connection in its JSON ("error") and may still exit with 0.
        const auto done = [&] { return client.succeeded() && !result.contains("error"); };
        tqtest::waitFor(
            [&] {
                client = runIn(*a, argv, 30s);
                result = json(client.out);
                return done() || client.timedOut;
            },
            30s, 100ms);
        serverThread.join();
        report.text = client.out + client.err + serverResult.err;
        if (!done())
            return report;
        report.ran = true;
        const TqJsonObject end = result["end"].toObject();
        report.receivedBytes = end["sum_received"].toObject()["bytes"].toDouble();
        const TqJsonObject sum = end["sum"].toObject();
        report.packets = sum["packets"].toDouble();
        report.lostPercent = sum["lost_percent"].toDouble();
        return report;
    }

    void runTraffic() {
        // TCP for two seconds: the stream crosses the tunnel both ways (data and acknowledgements).
        const std::uint64_t before = rx(*b);
        const Iperf tcp = iperf({"-t", "2"});
        ASSERT_TRUE(tcp.ran) << tcp.text << log(*a) << log(*b);
        EXPECT_GT(tcp.receivedBytes, 64.0 * 1024) << tcp.text;
        EXPECT_GT(rx(*b) - before, 50u);

        // UDP in 64-byte datagrams at a rate a loaded two-core machine under a sanitizer carries:
        // most must arrive (a few may be dropped on a full path, which the data plane allows).
        const Iperf udp = iperf({"-u", "-l", "64", "-b", "200k", "-t", "2"});
        ASSERT_TRUE(udp.ran) << udp.text << log(*a) << log(*b);
        EXPECT_GT(udp.packets, 100.0) << udp.text;
        EXPECT_LT(udp.lostPercent, 50.0) << udp.text;
    }

    tqtest::ScopedHome scopedHome;
    tqtest::RemoteObjectEnv env;
    std::unique_ptr<Node> a;
    std::unique_ptr<Node> b;
    std::unique_ptr<tqtest::ControlServer> server;
    std::unique_ptr<tqtest::MeshUdpRelay> relay;
    bool started = false;
};

TEST_F(MeshTrafficTest, Iperf3ThroughTheControlChannel) {
    configureServer(false);
    bringUp();
    runTraffic();
    EXPECT_GT(server->relayedBinaries(), 100);
    EXPECT_EQ(relay->forwarded(), 0u);
}

TEST_F(MeshTrafficTest, Iperf3ThroughTheUdpRelay) {
    configureServer(true);
    bringUp();
    ASSERT_TRUE(tqtest::waitFor(
        [&] {
            return onLoop(*a, [&] { return a->agent->meshUdpReady_; }) &&
                   onLoop(*b, [&] { return b->agent->meshUdpReady_; });
        },
        20s))
        << log(*a) << log(*b);
    runTraffic();
    EXPECT_GT(relay->forwarded(), 100u);
    EXPECT_EQ(server->relayedBinaries(), 0) << "the data went by the relay";
}

} // namespace
