#pragma once

// Two agents, each on its own loop in a network namespace of its own with a real TUN device; the
// stand-in control server (over TLS) and the stand-in UDP relay live in A's namespace, B reaches them
// over a veth pair. A test fixture derives from MeshNetnsPairTest and names its addresses, devices
// and the tool its tests run in the namespaces.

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

namespace tqtest {

// One agent with its loop, namespace, home directory and log.
struct MeshNetnsNode : MeshAgentNode {
    std::unique_ptr<tq::atomic::Thread> loop;
    long tid = 0; // the loop thread, whose network namespace is the agent's
};

class MeshNetnsPairTest : public ::testing::Test {
protected:
    using Node = MeshNetnsNode;

    // What tells one fixture's namespaces, devices and agents from another's.
    struct Layout {
        const char* prefix;        // veth ends "<prefix>-a" and "<prefix>-b", loops "<prefix>-<id>"
        const char* nodeA;         // the client ids
        const char* nodeB;
        const char* objectPrefix;  // of the agents' object names
        const char* serverAddress; // A's veth end, where the servers listen (a /24)
        const char* peerAddress;   // B's veth end
        const char* adapter;       // the agents' TUN device name
        const char* overlayIp;     // what the welcome assigns
        const char* overlaySubnet;
        const char* tool;          // a program the tests run ("/usr/bin/<tool>" or "/bin/<tool>")
    };
    explicit MeshNetnsPairTest(Layout layout) : layout_(layout) {}

    void SetUp() override {
        std::string why = agentNetnsUnavailableReason(true, true);
        if (why.empty() && ::access((std::string("/usr/bin/") + layout_.tool).c_str(), X_OK) != 0 &&
            ::access((std::string("/bin/") + layout_.tool).c_str(), X_OK) != 0)
            why = std::string(layout_.tool) + " is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
        a = makeNode(layout_.nodeA);
        b = makeNode(layout_.nodeB);
        ASSERT_TRUE(a && b);
        started = true;
        const std::string endA = std::string(layout_.prefix) + "-a";
        const std::string endB = std::string(layout_.prefix) + "-b";
        std::string failure;
        on(*a, [&] {
            if (!runIp({"link", "add", endA, "type", "veth", "peer", "name", endB}) ||
                !runIp({"link", "set", endB, "netns", std::to_string(b->tid)}) ||
                !runIp({"addr", "add", std::string(layout_.serverAddress) + "/24", "dev", endA}) ||
                !runIp({"link", "set", endA, "up"}))
                failure = "the veth pair could not be made";
        });
        ASSERT_TRUE(failure.empty()) << failure;
        on(*b, [&] {
            if (!runIp({"addr", "add", std::string(layout_.peerAddress) + "/24", "dev", endB}) ||
                !runIp({"link", "set", endB, "up"}))
                failure = "the veth end could not be configured";
        });
        ASSERT_TRUE(failure.empty()) << failure;
        on(*a, [&] {
            server = std::make_unique<ControlServer>(true, layout_.serverAddress);
            relay = std::make_unique<MeshUdpRelay>(layout_.serverAddress);
        });
        ASSERT_TRUE(server->ok()) << server->failure();
        ASSERT_TRUE(relay->ok());
    }
    void TearDown() override {
        if (!started)
            return;
        for (Node* node : {a.get(), b.get()}) {
            if (node && node->loop) {
                EXPECT_TRUE(runOn(
                    *node->loop, [node] { node->agent.reset(); }, std::chrono::seconds(30)));
            }
        }
        if (a && server) {
            EXPECT_TRUE(runOn(
                *a->loop, [this] { server.reset(); }, std::chrono::seconds(30)));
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
        node->object = nextAgentObjectName(layout_.objectPrefix);
        node->home = std::make_unique<TempDir>();
        node->loop = std::make_unique<tq::atomic::Thread>(TqString(layout_.prefix) + "-" + TqString(id));
        EXPECT_TRUE(node->loop->start());
        const std::string failure = moveIntoNewNetns(*node->loop, true, &node->tid);
        EXPECT_TRUE(failure.empty()) << failure;
        return failure.empty() ? std::move(node) : nullptr;
    }
    void on(Node& node, std::function<void()> fn) {
        ASSERT_TRUE(runOn(*node.loop, std::move(fn), std::chrono::seconds(30)));
    }
    template <typename F> auto onLoop(Node& node, F f) {
        decltype(f()) result{};
        EXPECT_TRUE(runOn(
            *node.loop, [&] { result = f(); }, std::chrono::seconds(30)));
        return result;
    }
    std::string log(Node const& node) const { return readText(node.logPath); }

    // The welcome every connection gets; with `udp`, it announces the relay (at `port` when given).
    void configureServer(bool udp, long long port = -1) {
        ASSERT_TRUE(server->configure(meshRelaySettings(layout_.overlayIp, layout_.overlaySubnet, udp,
                                                        port < 0 ? static_cast<long long>(relay->port()) : port,
                                                        layout_.serverAddress)));
    }

    // Connects the agent to the server and waits for its welcome.
    void connect(Node& node, std::function<void(OrvexVpnAgent&)> configure = {}) {
        on(node, [&] {
            makeConnectingMeshAgent(node, env, scopedHome.path(), layout_.serverAddress, *server,
                                    [&](OrvexVpnAgent& agent) {
                                        setConfig(agent, "tun/adapter_name", TqJsonValue(TqString(layout_.adapter)));
                                        if (configure)
                                            configure(agent);
                                    });
        });
        adoptAgentNames(env.sandbox(), env.system(), node.object, node.agent.get());
        ASSERT_TRUE(waitFor([&] { return onLoop(node, [&] { return node.agent->wsAuthenticated_; }); },
                            std::chrono::seconds(20)))
            << log(node) << server->errors();
    }
    // Both agents connected, each listing the other, each with its TUN open.
    void bringUp(std::function<void(OrvexVpnAgent&)> configure = {}) {
        connect(*a, configure);
        connect(*b, configure);
        ASSERT_TRUE(server->pushPeers("hs-1"));
        for (Node* node : {a.get(), b.get()}) {
            Node* other = node == a.get() ? b.get() : a.get();
            ASSERT_TRUE(waitFor(
                [&] {
                    return onLoop(*node,
                                  [&] { return node->agent->meshPeerDirectory_.findByClientId(other->id) != nullptr; });
                },
                std::chrono::seconds(20)))
                << log(*node);
            on(*node, [&] { EXPECT_TRUE(node->agent->createTun()); });
        }
        for (Node* node : {a.get(), b.get()})
            ASSERT_TRUE(waitFor(
                [&] {
                    return onLoop(*node, [&] {
                        return node->agent->tun_->isOpen() && !node->agent->tunTransition_.load() &&
                               !node->agent->tunCreateQueued_.load();
                    });
                },
                std::chrono::seconds(20)))
                << log(*node);
    }
    TqString overlay(Node& node) {
        return onLoop(node, [&] { return node.agent->assignedIp_; });
    }
    std::uint64_t rx(Node& node) {
        return onLoop(node, [&] { return node.agent->meshRxPackets_; });
    }

    // A command in the node's namespace, on a thread of its own so that the agent's loop goes on.
    static ChildResult runIn(Node const& node, std::vector<std::string> const& argv,
                             std::chrono::milliseconds timeout) {
        ChildResult result;
        const std::string path = "/proc/self/task/" + std::to_string(node.tid) + "/ns/net";
        std::thread worker([&] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            result = runCommand(argv, {}, timeout);
        });
        worker.join();
        return result;
    }

    ScopedHome scopedHome;
    RemoteObjectEnv env;
    std::unique_ptr<Node> a;
    std::unique_ptr<Node> b;
    std::unique_ptr<ControlServer> server;
    std::unique_ptr<MeshUdpRelay> relay;
    bool started = false;

private:
    Layout layout_;
};

} // namespace tqtest
