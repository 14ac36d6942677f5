// Two agents end to end: each runs on its own loop in a network namespace of its own with a real TUN
// device; the stand-in control server (over TLS) and the stand-in UDP relay live in A's namespace,
// and B reaches them over a veth pair. Pings between the overlay addresses travel sealed through the
// control channel or the relay, while the relay drops, duplicates, replays or corrupts frames on
// command and strangers send datagrams to the agents' relay sockets.

#include "agent/orvexvpnagent.h"

#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "support/meshnetnspair.h"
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
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.99.0.1";
constexpr const char* kAdapter = "orvexe2e";

using tqtest::jsonObject;
using tqtest::occurrences;
using tqtest::setConfig;

class MeshEndToEndTest : public tqtest::MeshNetnsPairTest {
protected:
    MeshEndToEndTest()
        : MeshNetnsPairTest({"e2e", "client-a", "client-b", "EndToEndAgent", kServerAddress, "10.99.0.2", kAdapter,
                             "10.66.0.250", "10.66.0.0/24", "ping"}) {}

    // `ping` from the node's namespace, on a thread of its own so that the agent's loop goes on.
    tqtest::ChildResult ping(Node& from, Node& to, int count) {
        const std::string target = overlay(to).toStdString();
        return runIn(from, {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "3", target}, 60s);
    }
    std::uint64_t tx(Node& node) {
        return onLoop(node, [&] { return node.agent->meshTxPackets_; });
    }
    bool udpReady(Node& node) {
        return onLoop(node, [&] { return node.agent->meshUdpReady_; });
    }
    // The packets the node's TUN device let go of in the kernel: those the agent read off it and those
    // the kernel dropped while the agent had not yet read the ones before. Every datagram routed into
    // the TUN ends as one of the two, so the count only grows, and it has grown by a whole burst once
    // the kernel holds none of it.
    std::uint64_t tunTaken(Node& node) {
        tqtest::InterfaceCounts counts;
        tqtest::interfaceCounts(kAdapter, counts, "/proc/self/task/" + std::to_string(node.tid) + "/net/dev");
        return counts.tx + counts.txDropped;
    }
    // Both agents on the UDP relay, B's pings to A answered; `sessionB` is B's session with A.
    void pingOverTheUdpRelay(TqString& sessionB) {
        configureServer(true);
        bringUp();
        ASSERT_TRUE(tqtest::waitFor([&] { return udpReady(*a) && udpReady(*b); }, 20s)) << log(*a) << log(*b);
        const tqtest::ChildResult result = ping(*b, *a, 2);
        ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err << log(*a) << log(*b);
        sessionB = session(*b, *a);
        ASSERT_FALSE(sessionB.isEmpty());
    }
    TqString session(Node& node, Node& peer) {
        return onLoop(node, [&] {
            auto const found = node.agent->meshSessions_.find(peer.id);
            return found == node.agent->meshSessions_.end() ? TqString() : found->second.sessionId;
        });
    }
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

// B's way to the relay is throttled (a token bucket far slower than the tunnel's offer, with room
// enough never to drop), so its relay socket's send buffer fills and the kernel refuses frames of
// B's batches. Refused frames are dropped without a reset and their sequence numbers go to the
// frames after them: the relay sees every frame B counts as sent, each numbered right after the one
// before, and A accepts them all.
TEST_F(MeshEndToEndTest, FramesTheKernelRefusesGiveTheirSequenceNumbersToTheNextOnes) {
    relay->observeSequences(true);
    TqString sessionB;
    ASSERT_NO_FATAL_FAILURE(pingOverTheUdpRelay(sessionB));

    tqtest::ChildResult result = runIn(
        *b, {"tc", "qdisc", "add", "dev", "e2e-b", "root", "tbf", "rate", "4mbit", "burst", "4kb", "limit", "16mb"},
        10s);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    const std::uint64_t rxBefore = rx(*a);
    const std::uint64_t framesBefore = relay->framesFrom("client-b");
    const std::uint64_t takenBefore = tunTaken(*b);

    // A burst of datagrams into B's TUN, from a thread in B's namespace (the agent's loop drains).
    const std::string target = overlay(*a).toStdString();
    std::uint64_t sent = 0;
    std::thread sender([&] {
        const std::string path = "/proc/self/task/" + std::to_string(b->tid) + "/ns/net";
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                ::close(ns);
            return;
        }
        ::close(ns);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A datagram the kernel drops before the TUN then fails its send, rather than counting as sent.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
        const std::string payload(1000, 'p');
        for (int i = 0; i < 4000; ++i)
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
                ++sent;
        ::close(fd);
    });
    sender.join();
    ASSERT_GT(sent, 0u);
    // B takes the burst, and everything it took drains through the bucket to the relay and on to A.
    // Once the kernel holds none of the burst, what B read waits in its device object's queue until
    // its loop has sent or refused it: with that queue empty, B's count is final.
    EXPECT_TRUE(tqtest::waitFor(
        [&] {
            if (tunTaken(*b) - takenBefore < sent)
                return false;
            const auto [waiting, sentByB] =
                onLoop(*b, [&] { return std::pair(b->agent->tun_->hasPendingPackets(), b->agent->meshTxPackets_); });
            if (waiting)
                return false;
            const std::uint64_t frames = relay->framesFrom("client-b");
            return frames == sentByB && rx(*a) - rxBefore == frames - framesBefore;
        },
        30s))
        << "B's TUN took " << tunTaken(*b) - takenBefore << " of " << sent << ", B sent " << tx(*b)
        << ", the relay saw " << relay->framesFrom("client-b") << ", A took " << rx(*a) - rxBefore << " of "
        << relay->framesFrom("client-b") - framesBefore;
    result = runIn(*b, {"tc", "qdisc", "del", "dev", "e2e-b", "root"}, 10s);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;

    EXPECT_GE(occurrences(log(*b), ": transport busy"), 1u) << "the kernel refused no frame";
    EXPECT_EQ(relay->sequenceBreaksFrom("client-b"), 0u);
    EXPECT_EQ(occurrences(log(*a), "due to replay/sequence window validation"), 0u) << log(*a);
    EXPECT_EQ(occurrences(log(*b), "after send failure"), 0u) << log(*b);
    EXPECT_EQ(session(*b, *a), sessionB);
    result = ping(*b, *a, 3);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err << log(*a) << log(*b);
    EXPECT_EQ(relay->sequenceBreaksFrom("client-b"), 0u);
    EXPECT_EQ(session(*b, *a), sessionB);
}

// A policy rule in B's namespace makes its relay datagrams unroutable: the kernel refuses them for
// good (not a full buffer), so the session of the refused frame is reset and opened anew, and the
// traffic goes on once the rule is gone.
TEST_F(MeshEndToEndTest, ARelayPathThatFailsHardResetsTheSessionUntilItWorksAgain) {
    TqString sessionB;
    ASSERT_NO_FATAL_FAILURE(pingOverTheUdpRelay(sessionB));

    tqtest::ChildResult result =
        runIn(*b, {"ip", "rule", "add", "ipproto", "udp", "dport", std::to_string(relay->port()), "prohibit"}, 10s);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    ping(*b, *a, 2);
    EXPECT_TRUE(tqtest::waitFor(
        [&] {
            const std::string text = log(*b);
            return occurrences(text, "Mesh V2 UDP send failed for peer client-a: sendmmsg failed: ") >= 1 &&
                   occurrences(text, "Mesh V2 session reset for peer client-a after send failure") >= 1;
        },
        20s))
        << log(*b);
    result =
        runIn(*b, {"ip", "rule", "del", "ipproto", "udp", "dport", std::to_string(relay->port()), "prohibit"}, 10s);
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.out << result.err;
    EXPECT_TRUE(tqtest::waitFor([&] { return ping(*b, *a, 1).exitCode == 0; }, 30s)) << log(*a) << log(*b);
    EXPECT_NE(session(*b, *a), sessionB);
    EXPECT_EQ(occurrences(log(*a), "due to replay/sequence window validation"), 0u) << log(*a);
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

// The account flow end to end: the account service and the control server in one process in A's
// namespace, which accepts on the control channel only the device tokens the account service issued.
// Each agent signs in, its workspace's record assigns it the hotspot, the registration hands out the
// token, the channel authenticates with it and the TUN comes up; the tests then drive the record and
// the tokens from the service's side.
class AccountEndToEndTest : public MeshEndToEndTest {
protected:
    void SetUp() override {
        MeshEndToEndTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        on(*a,
           [&] { server = std::make_unique<tqtest::ControlServer>(true, kServerAddress, "orvex_hotspot_service.py"); });
        ASSERT_TRUE(server->ok()) << server->failure();
        TqJsonObject ports;
        ports["cmd"] = TqJsonValue(TqString("account_ports"));
        accountPort = server->command(ports)["https"].toInt();
        ASSERT_GT(accountPort, 0) << server->errors();
        // The account client trusts the test CA through the environment, read at each connection.
        ::setenv("TQ_SSL_CA_FILE", server->caFile().c_str(), 1);
        configureServer(false);
        TqJsonArray hotspots;
        TqJsonObject hotspot = jsonObject(R"({"id": "hs-1", "name": "Hotspot 1"})");
        hotspot["wsUrl"] =
            TqJsonValue(TqString("https://") + kServerAddress + ":" + TqString::number(int(server->port())) + "/hs-1/");
        hotspots.append(TqJsonValue(hotspot));
        TqJsonObject setHotspots = jsonObject(R"({"op": "setHotspots", "workspace": "ws-e2e"})");
        setHotspots["hotspots"] = TqJsonValue(hotspots);
        ASSERT_TRUE(account(setHotspots)["ok"].toBool());
        for (const char* id : {"client-a", "client-b"}) {
            TqJsonObject user = jsonObject(R"({"op": "addUser", "password": "pw", "workspaceId": "ws-e2e"})");
            user["email"] = TqJsonValue(TqString(id) + "@example.org");
            ASSERT_TRUE(account(user)["ok"].toBool());
            TqJsonObject device = jsonObject(R"({"op": "setDevice", "workspace": "ws-e2e",
                                           "record": {"desiredVpnEnabled": true, "assignedHotspotId": "hs-1"}})");
            device["clientId"] = TqJsonValue(TqString(id));
            ASSERT_TRUE(account(device)["ok"].toBool());
            TqJsonObject devices =
                jsonObject(R"({"op": "setDevices", "workspace": "ws-e2e", "hotspot": "hs-1", "devices": []})");
            ASSERT_TRUE(account(devices)["ok"].toBool());
        }
    }
    void TearDown() override {
        MeshEndToEndTest::TearDown();
        ::unsetenv("TQ_SSL_CA_FILE");
    }

    TqJsonObject account(TqJsonObject command) {
        TqJsonObject cmd;
        cmd["cmd"] = TqJsonValue(TqString("account"));
        cmd["command"] = TqJsonValue(command);
        return server->command(cmd)["reply"].toObject();
    }
    TqJsonObject device(Node& node) {
        TqJsonObject cmd = jsonObject(R"({"op": "device", "workspace": "ws-e2e"})");
        cmd["clientId"] = TqJsonValue(node.id);
        return account(cmd);
    }
    bool tokenCommand(const char* op, Node& node) {
        TqJsonObject cmd = jsonObject(R"({"workspace": "ws-e2e"})");
        cmd["op"] = TqJsonValue(TqString(op));
        cmd["clientId"] = TqJsonValue(node.id);
        return account(cmd)["ok"].toBool();
    }

    // The agent on its loop, signed in; nothing connects until its record says so.
    void start(Node& node) {
        on(node, [&] {
            ::setenv("HOME", node.home->path().c_str(), 1);
            node.agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", node.object);
            OrvexVpnAgent& agent = *node.agent;
            setConfig(agent, "startup/connect_ws", TqJsonValue(false));
            setConfig(agent, "client/id", TqJsonValue(node.id));
            setConfig(agent, "ws/ca_file", TqJsonValue(TqString(server->caFile())));
            setConfig(agent, "ws/reconnect_delay_s", TqJsonValue(1));
            setConfig(agent, "tun/adapter_name", TqJsonValue(TqString("orvexe2e")));
            node.logPath = env.dir().file(node.object.toStdString() + ".log");
            tqtest::logUnbuffered(agent, node.logPath);
            EXPECT_TRUE(agent.ensureMeshIdentity_());
            ::setenv("HOME", scopedHome.path().c_str(), 1);
            EXPECT_TRUE(agent.loginUser(TqString("https://") + kServerAddress + ":" + TqString::number(accountPort),
                                        node.id + "@example.org", "pw"));
        });
        tqtest::adoptAgentNames(env.sandbox(), env.system(), node.object, node.agent.get());
    }
    bool up(Node& node) {
        return onLoop(node, [&] {
            return node.agent->wsAuthenticated_ && node.agent->tun_->isOpen() && !node.agent->tunTransition_.load();
        });
    }
    bool waitUp(Node& node) {
        return tqtest::waitFor([&] { return up(node); }, 60s);
    }
    bool pingBothWays() {
        if (!server->pushPeers("hs-1"))
            return false;
        for (Node* node : {a.get(), b.get()}) {
            Node* other = node == a.get() ? b.get() : a.get();
            if (!tqtest::waitFor(
                    [&] {
                        return onLoop(*node, [&] {
                            return node->agent->meshPeerDirectory_.findByClientId(other->id) != nullptr;
                        });
                    },
                    60s))
                return false;
        }
        // The first packet each way may wait for a handshake, which a loaded machine (or a
        // sanitizer build) can stretch past one ping's wait: each way is tried until it answers.
        const auto answers = [&](Node& from, Node& to) {
            return tqtest::waitFor(
                [&] {
                    const tqtest::ChildResult result = ping(from, to, 2);
                    return result.exited && result.exitCode == 0;
                },
                60s);
        };
        return answers(*a, *b) && answers(*b, *a);
    }
    std::string token(Node& node) {
        return onLoop(node, [&] { return node.agent->wsDeviceToken_; }).toStdString();
    }

    int accountPort = 0;
};

TEST_F(AccountEndToEndTest, SignInToTrafficAndTheWorkspaceSwitchesTheVpnOffAndOn) {
    start(*a);
    start(*b);
    ASSERT_TRUE(waitUp(*a)) << log(*a) << server->errors();
    ASSERT_TRUE(waitUp(*b)) << log(*b);
    // The registration carried the identity, and the channel the token the service issued.
    for (Node* node : {a.get(), b.get()}) {
        const TqJsonObject kept = device(*node);
        EXPECT_EQ(kept["deviceToken"].toString().toStdString(), token(*node));
        const TqJsonObject e2ee = kept["e2ee"].toObject();
        on(*node, [&] {
            const DeviceIdentitySnapshot& identity = node->agent->meshIdentity_.snapshot();
            EXPECT_EQ(e2ee["e2eeIdentityPubKey"].toString(), identity.identityPublicKey);
            EXPECT_EQ(e2ee["e2eeStaticEncPubKey"].toString(), identity.staticEncryptionPublicKey);
            EXPECT_EQ(e2ee["e2eeFingerprint"].toString(), identity.fingerprint);
            EXPECT_EQ(node->agent->wsHotspot_.toStdString(), "hs-1");
        });
        EXPECT_NE(log(*node).find("Remote policy selected hotspot: hs-1"), std::string::npos) << log(*node);
    }
    ASSERT_TRUE(pingBothWays()) << log(*a) << log(*b);

    // The console stops A's VPN through the workspace: the record disables it.
    on(*a, [&] { EXPECT_TRUE(a->agent->setEndpointVpnState("hs-1", "client-a", false)); });
    ASSERT_TRUE(tqtest::waitFor(
        [&] {
            return onLoop(*a, [&] {
                return !a->agent->tun_->isOpen() && a->agent->ws_->state() == TqAbstractSocket::SocketUnconnected &&
                       !a->agent->hasConfiguredWsTarget_();
            });
        },
        60s))
        << log(*a);
    EXPECT_NE(log(*a).find("Remote policy disabled local VPN session"), std::string::npos);
    EXPECT_EQ(token(*a), "");

    // And starts it again: the record brings the target and a token back.
    on(*a, [&] { EXPECT_TRUE(a->agent->setEndpointVpnState("hs-1", "client-a", true)); });
    ASSERT_TRUE(waitUp(*a)) << log(*a);
    EXPECT_FALSE(token(*a).empty());
    ASSERT_TRUE(pingBothWays()) << log(*a) << log(*b);
}

TEST_F(AccountEndToEndTest, RotatedAndRefusedTokensAreRenewedAndASignOutEndsARefresh) {
    start(*a);
    start(*b);
    ASSERT_TRUE(waitUp(*a)) << log(*a) << server->errors();
    ASSERT_TRUE(waitUp(*b)) << log(*b);
    const std::string first = token(*a);

    // A new issued-at without a token: the next poll re-registers and takes the new token.
    ASSERT_TRUE(tokenCommand("rotateToken", *a));
    ASSERT_TRUE(tqtest::waitFor([&] { return !token(*a).empty() && token(*a) != first; }, 60s)) << log(*a);
    EXPECT_NE(log(*a).find("Workspace rotated the VPN device token"), std::string::npos);
    const std::string second = token(*a);

    // The server refuses the token: the agent refreshes it and reconnects with the new one.
    const std::size_t connectionsBefore = server->connections().size();
    ASSERT_TRUE(tokenCommand("revokeToken", *a));
    ASSERT_TRUE(server->commandOk(jsonObject(R"({"cmd": "drop_client", "client": "client-a"})")));
    ASSERT_TRUE(tqtest::waitFor(
        [&] { return log(*a).find("Refreshing device-scoped VPN token: Invalid device token") != std::string::npos; },
        60s))
        << log(*a);
    ASSERT_TRUE(tqtest::waitFor([&] { return up(*a) && token(*a) != second; }, 60s)) << log(*a);
    EXPECT_GT(server->connections().size(), connectionsBefore);
    EXPECT_EQ(device(*a)["deviceToken"].toString().toStdString(), token(*a));
    ASSERT_TRUE(pingBothWays()) << log(*a) << log(*b);

    // A sign-out while a refresh waits for its registration: the refresh ends with it.
    TqJsonObject slow =
        jsonObject(R"({"op": "script", "method": "POST", "path": "/api/workspaces/ws-e2e/devices/client-a",
                                 "status": 500, "body": "{}", "delayMs": 1500})");
    ASSERT_TRUE(account(slow)["ok"].toBool());
    on(*a, [&] {
        EXPECT_TRUE(a->agent->recoverAssignedDeviceToken_("test"));
        EXPECT_TRUE(a->agent->logoutUser());
    });
    ASSERT_TRUE(
        tqtest::waitFor([&] { return onLoop(*a, [&] { return a->agent->userAuthStatus_ == "logged_out"; }); }, 60s));
    on(*a, [&] {
        EXPECT_FALSE(a->agent->deviceTokenRefreshInFlight_);
        EXPECT_FALSE(a->agent->hasConfiguredWsTarget_());
    });
    // Signed in again, the record connects it anew.
    on(*a, [&] {
        EXPECT_TRUE(a->agent->loginUser(TqString("https://") + kServerAddress + ":" + TqString::number(accountPort),
                                        "client-a@example.org", "pw"));
    });
    ASSERT_TRUE(waitUp(*a)) << log(*a);
    ASSERT_TRUE(pingBothWays()) << log(*a) << log(*b);
}

} // namespace
