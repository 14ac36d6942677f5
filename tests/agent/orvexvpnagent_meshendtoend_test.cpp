// Two agents end to end: each runs on its own loop in a network namespace of its own with a real TUN
// device; the stand-in control server (over TLS) and the stand-in UDP relay live in A's namespace,
// and B reaches them over a veth pair. Pings between the overlay addresses travel sealed through the
// control channel or the relay, while the relay drops, duplicates, replays or corrupts frames on
// command and strangers send datagrams to the agents' relay sockets.

#include "agent/orvexvpnagent.h"

#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.99.0.1";

using tqtest::jsonObject;
using tqtest::occurrences;
using tqtest::setConfig;

// One agent with its loop, namespace, home directory and log.
struct Node : tqtest::MeshAgentNode {
    std::unique_ptr<tq::atomic::Thread> loop;
    long tid = 0; // the loop thread, whose network namespace is the agent's
};

class MeshEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tqtest::agentNetnsUnavailableReason(true, true);
        if (why.empty() && ::access("/usr/bin/ping", X_OK) != 0 && ::access("/bin/ping", X_OK) != 0)
            why = "ping is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
        a = makeNode("client-a");
        b = makeNode("client-b");
        ASSERT_TRUE(a && b);
        started = true;
        std::string failure;
        on(*a, [&] {
            if (!tqtest::runIp({"link", "add", "e2e-a", "type", "veth", "peer", "name", "e2e-b"}) ||
                !tqtest::runIp({"link", "set", "e2e-b", "netns", std::to_string(b->tid)}) ||
                !tqtest::runIp({"addr", "add", std::string(kServerAddress) + "/24", "dev", "e2e-a"}) ||
                !tqtest::runIp({"link", "set", "e2e-a", "up"}))
                failure = "the veth pair could not be made";
        });
        ASSERT_TRUE(failure.empty()) << failure;
        on(*b, [&] {
            if (!tqtest::runIp({"addr", "add", "10.99.0.2/24", "dev", "e2e-b"}) ||
                !tqtest::runIp({"link", "set", "e2e-b", "up"}))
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
                EXPECT_TRUE(tqtest::runOn(
                    *node->loop, [node] { node->agent.reset(); }, 30s));
            }
        }
        if (a && server) {
            EXPECT_TRUE(tqtest::runOn(
                *a->loop, [this] { server.reset(); }, 30s));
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
        node->object = tqtest::nextAgentObjectName("EndToEndAgent");
        node->home = std::make_unique<tqtest::TempDir>();
        node->loop = std::make_unique<tq::atomic::Thread>(TqString("e2e-") + TqString(id));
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
    void configureServer(bool udp, long long port = -1) {
        TqJsonObject welcome = jsonObject(R"({"ok": true, "ip": "10.66.0.250", "subnet": "10.66.0.0/24"})");
        if (udp) {
            TqJsonObject mesh;
            mesh["transport"] = TqJsonValue(jsonObject(R"({"supportsUdp": true})"));
            mesh["udpPort"] = TqJsonValue(port < 0 ? static_cast<long long>(relay->port()) : port);
            mesh["udpBindToken"] = TqJsonValue(TqString("relay-token"));
            mesh["udpHost"] = TqJsonValue(TqString(kServerAddress));
            welcome["meshV2"] = TqJsonValue(mesh);
        }
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(welcome);
        settings["mesh_relay"] = TqJsonValue(true);
        ASSERT_TRUE(server->configure(settings));
    }

    // Connects the agent to the server and waits for its welcome.
    void connect(Node& node, std::function<void(OrvexVpnAgent&)> configure = {}) {
        on(node, [&] {
            tqtest::makeConnectingMeshAgent(node, env, scopedHome.path(), kServerAddress, *server,
                                            [&](OrvexVpnAgent& agent) {
                                                setConfig(agent, "tun/adapter_name", TqJsonValue(TqString("orvexe2e")));
                                                if (configure)
                                                    configure(agent);
                                            });
        });
        tqtest::adoptAgentNames(env.sandbox(), env.system(), node.object, node.agent.get());
        ASSERT_TRUE(tqtest::waitFor([&] { return onLoop(node, [&] { return node.agent->wsAuthenticated_; }); }, 20s))
            << log(node) << server->errors();
    }
    // Both agents connected, each listing the other, each with its TUN open.
    void bringUp(std::function<void(OrvexVpnAgent&)> configure = {}) {
        connect(*a, configure);
        connect(*b, configure);
        ASSERT_TRUE(server->pushPeers("hs-1"));
        for (Node* node : {a.get(), b.get()}) {
            Node* other = node == a.get() ? b.get() : a.get();
            ASSERT_TRUE(tqtest::waitFor(
                [&] {
                    return onLoop(*node,
                                  [&] { return node->agent->meshPeerDirectory_.findByClientId(other->id) != nullptr; });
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
    // `ping` from the node's namespace, on a thread of its own so that the agent's loop goes on.
    tqtest::ChildResult ping(Node& from, Node& to, int count) {
        const std::string target = overlay(to).toStdString();
        tqtest::ChildResult result;
        std::thread worker([&] {
            const std::string path = "/proc/self/task/" + std::to_string(from.tid) + "/ns/net";
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            result = tqtest::runCommand(
                {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "3", target}, {}, 60s);
        });
        worker.join();
        return result;
    }
    std::uint64_t rx(Node& node) {
        return onLoop(node, [&] { return node.agent->meshRxPackets_; });
    }
    std::uint64_t tx(Node& node) {
        return onLoop(node, [&] { return node.agent->meshTxPackets_; });
    }
    bool udpReady(Node& node) {
        return onLoop(node, [&] { return node.agent->meshUdpReady_; });
    }
    TqString session(Node& node, Node& peer) {
        return onLoop(node, [&] {
            auto const found = node.agent->meshSessions_.find(peer.id);
            return found == node.agent->meshSessions_.end() ? TqString() : found->second.sessionId;
        });
    }

    tqtest::ScopedHome scopedHome;
    tqtest::RemoteObjectEnv env;
    std::unique_ptr<Node> a;
    std::unique_ptr<Node> b;
    std::unique_ptr<tqtest::ControlServer> server;
    std::unique_ptr<tqtest::MeshUdpRelay> relay;
    bool started = false;
};

TEST_F(MeshEndToEndTest, PingThroughTheControlChannel) {
    configureServer(false);
    bringUp();
    const tqtest::ChildResult result = ping(*a, *b, 3);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err << log(*a) << log(*b);
    EXPECT_GE(server->relayedBinaries(), 6);
    EXPECT_GE(tx(*a), 3u);
    EXPECT_GE(rx(*b), 3u);
    EXPECT_GE(tx(*b), 3u);
    EXPECT_GE(rx(*a), 3u);
    EXPECT_EQ(relay->forwarded(), 0u);
    EXPECT_FALSE(udpReady(*a));
}

TEST_F(MeshEndToEndTest, PingThroughTheUdpRelayWhileItMisbehavesAndStrangersSendDatagrams) {
    configureServer(true);
    bringUp();
    ASSERT_TRUE(tqtest::waitFor([&] { return udpReady(*a) && udpReady(*b); }, 20s)) << log(*a) << log(*b);
    EXPECT_EQ(occurrences(log(*a), "Mesh V2 UDP relay ready via 10.99.0.1:"), 1u) << log(*a);
    tqtest::ChildResult result = ping(*a, *b, 3);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err << log(*a) << log(*b);
    EXPECT_GE(relay->forwarded(), 6u);
    EXPECT_EQ(server->relayedBinaries(), 0) << "the data went by the relay";
    const TqString sessionA = session(*a, *b);
    ASSERT_FALSE(sessionA.isEmpty());

    // The relay replays, duplicates and corrupts frames: each is dropped, the session stays.
    const std::uint64_t before = rx(*b) + rx(*a);
    relay->replayLast();
    relay->duplicateFrames(2);
    relay->corruptFrames(2);
    relay->dropFrames(1);
    result = ping(*a, *b, 8);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    EXPECT_TRUE(tqtest::waitFor(
        [&] {
            const std::string text = log(*a) + log(*b);
            return occurrences(text, "due to replay/sequence window validation") >= 1 &&
                   occurrences(text, "Mesh V2 decrypt failed from peer ") >= 1;
        },
        20s))
        << log(*a) << log(*b);
    EXPECT_EQ(session(*a, *b), sessionA);
    EXPECT_EQ(session(*b, *a), sessionA);
    // Sixteen frames went out; one was dropped, two corrupted, and the copies did not count.
    EXPECT_GE(rx(*a) + rx(*b) - before, 10u);
    EXPECT_LE(rx(*a) + rx(*b) - before, 16u);

    // A stranger in A's namespace (the relay's own address, another port) and one in B's own
    // namespace send frames to B's relay socket: its kernel connection lets none of them in.
    const std::uint16_t bPort = onLoop(*b, [&] { return b->agent->meshUdpSocket_->localPort(); });
    ASSERT_NE(bPort, 0);
    const std::string fake = std::string("OM2D\x02\x00\x08\x00\x08\x00\x20", 11) + std::string(7, '\0') + "\x01" +
                             std::string("\x00\x00\x00\x20", 4) + "client-aclient-b" + std::string(32, 'f') +
                             std::string(32, 'x');
    for (Node* from : {a.get(), b.get()})
        on(*from, [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(bPort);
            ::inet_pton(AF_INET, "10.99.0.2", &to.sin_addr);
            for (int i = 0; i < 5; ++i)
                ::sendto(fd, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(fd);
        });
    result = ping(*b, *a, 2);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    EXPECT_EQ(occurrences(log(*b), "Mesh V2 UDP dropped unexpected datagram"), 0u) << log(*b);
    EXPECT_EQ(occurrences(log(*b), "unknown session ffffffff"), 0u) << log(*b);
    EXPECT_EQ(server->relayedBinaries(), 0);
}

TEST_F(MeshEndToEndTest, ALostBindEchoLeavesTheDataOnTheControlChannel) {
    relay->setEchoBinds(false);
    configureServer(true);
    bringUp();
    ASSERT_TRUE(tqtest::waitFor([&] { return relay->bound("client-a") && relay->bound("client-b"); }, 20s));
    const tqtest::ChildResult result = ping(*a, *b, 3);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err << log(*a) << log(*b);
    EXPECT_FALSE(udpReady(*a));
    EXPECT_FALSE(udpReady(*b));
    EXPECT_EQ(relay->forwarded(), 0u);
    EXPECT_GE(server->relayedBinaries(), 6);
}

} // namespace
