// Two agents build their end-to-end session through the stand-in control server, which relays the
// "mesh-v2" texts between their control channels and lists each device's published identity as a
// verified peer. Agents and server live in a network namespace of the test's own; each agent has
// its own home directory, so the two hold different identities.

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
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using tqtest::jsonObject;
using Node = tqtest::MeshAgentNode;

// Each test adds agents with addConnected, pushes peer lists through the server with
// pushPeersAndWait, starts sessions on an agent's loop and then reads both agents' session maps
// inside onLoop or on, so every look at an agent's members happens on its loop; the server's log
// of received texts shows which mesh-v2 actions it relayed and which were sent to model peers.
class MeshRelayTest : public tqtest::AgentNetnsTest {
protected:
    MeshRelayTest() : AgentNetnsTest("mesh-relay-netns", "RelayAgent", {.server = true}) {}

    void SetUp() override {
        AgentNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        startServer();
        // An ASSERT that fails inside startServer only returns from startServer, so SetUp has to
        // check for the fatal failure itself before it touches the server.
        ASSERT_FALSE(HasFatalFailure());
        TqJsonObject settings;
        settings["welcome"] = TqJsonValue(jsonObject(R"({"ok": true, "ip": "10.66.0.250", "subnet": "10.66.0.0/24"})"));
        settings["mesh_relay"] = TqJsonValue(true);
        ASSERT_TRUE(server->configure(settings));
    }
    void releaseAgents() override {
        // The agents are destroyed inside on(), the same way they are created and queried, while
        // the nodes themselves stay in the vector.
        on([this] {
            for (auto& node : nodes)
                node->agent.reset();
        });
    }

    // An agent aimed at the server, with its identity made below its own home directory; it
    // connects and is welcomed (no TUN).
    Node& addConnected(const char* id) {
        auto node = std::make_unique<Node>();
        node->id = id;
        node->object = tqtest::nextAgentObjectName("RelayAgent");
        node->home = std::make_unique<tqtest::TempDir>();
        Node* raw = node.get();
        // The node joins the vector before its agent exists: the pointer from the unique_ptr stays
        // valid across the move, and the wait for states below already counts this node.
        nodes.push_back(std::move(node));
        on([&] { tqtest::makeConnectingMeshAgent(*raw, env, home.path(), "localhost", *server); });
        tqtest::adoptAgentNames(env.sandbox(), env.system(), raw->object, raw->agent.get());
        EXPECT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return raw->agent->wsAuthenticated_; }); }, 20s))
            << log(*raw);
        // The state message follows the welcome's peer-list request; the server answers a
        // connection's texts in order, so once it has the state, the answer to the request went out
        // and cannot overtake a list the test pushes later.
        EXPECT_TRUE(tqtest::waitFor(
            [&] {
                // All connections' texts are counted, one state text per agent, so the second
                // addConnected waits for two states in total.
                std::size_t states = 0;
                for (auto const& r : server->received())
                    if (!r.binary && !r.relay && r.data.find("\"type\": \"state\"") != std::string::npos)
                        ++states;
                return states >= nodes.size();
            },
            20s));
        return *raw;
    }
    std::string log(Node const& node) const { return tqtest::readText(node.logPath); }

    // Pushes the peer list with a marker peer and waits until every agent has applied it (the
    // server's messages on one connection arrive in order, so earlier lists are applied too).
    void pushPeersAndWait(Node const* gone = nullptr) {
        // Each call gets a fresh name ("marker-1", then "marker-2"), so finding the marker in a
        // directory proves that this push was applied, and not an earlier one.
        const TqString marker = TqString("marker-") + TqString::number(++markers);
        TqJsonObject ghost;
        ghost["id"] = marker;
        TqJsonArray extra;
        extra.append(ghost);
        ASSERT_TRUE(server->pushPeers("hs-1", extra));
        ASSERT_TRUE(tqtest::waitFor(
            [&] {
                return onLoop([&] {
                    for (auto& node : nodes)
                        if (node.get() != gone && !node->agent->meshPeerDirectory_.findByClientId(marker))
                            return false;
                    return true;
                });
            },
            20s))
            << (nodes.empty() ? std::string() : log(*nodes.front())) << server->errors()
            << " dir sizes: " << onLoop([&] {
                   // On a timeout, the message shows each node's directory size and its count of
                   // hs-1 endpoint devices.
                   std::string sizes;
                   for (auto& node : nodes)
                       sizes += std::to_string(node->agent->meshPeerDirectory_.size()) + " " +
                                std::to_string(node->agent->vpnEndpointDevicesByHotspot_["hs-1"].size()) + "; ";
                   return sizes;
               });
    }
    void start(Node& from, Node& to, bool rekey) {
        on([&] {
            OrvexMeshPeerRecord const* record = from.agent->meshPeerDirectory_.findByClientId(to.id);
            ASSERT_NE(record, nullptr);
            // An ASSERT here returns only from the lambda; the failure is still recorded, and
            // startMeshSession_ is not reached.
            ASSERT_TRUE(record->isE2eeReady(true)) << "the server lists the published identity as verified";
            from.agent->startMeshSession_(*record, rekey);
        });
    }
    // The id of the usable session both agents share; empty until they do.
    TqString sharedSession(Node& a, Node& b) {
        return onLoop([&] {
            auto const x = a.agent->meshSessions_.find(b.id);
            auto const y = b.agent->meshSessions_.find(a.id);
            if (x == a.agent->meshSessions_.end() || y == b.agent->meshSessions_.end())
                return TqString();
            auto const& s = x->second;
            auto const& t = y->second;
            // A session counts as usable only when both sides are established and peerReady, carry
            // the same id, and their keys cross: A's txKey equals B's rxKey and A's rxKey equals
            // B's txKey.
            if (!(s.established && s.peerReady && t.established && t.peerReady) || s.sessionId != t.sessionId ||
                s.txKey != t.rxKey || s.rxKey != t.txKey)
                return TqString();
            return s.sessionId;
        });
    }
    TqString waitShared(Node& a, Node& b, TqString const& other = TqString()) {
        // With `other` set to the id before a rekey, the wait holds out for a different shared id;
        // the result of waitFor is ignored and the last id read is returned.
        TqString id;
        tqtest::waitFor(
            [&] {
                id = sharedSession(a, b);
                return !id.isEmpty() && id != other;
            },
            20s);
        return id;
    }
    // The actions of the "mesh-v2" texts the server relayed.
    std::vector<std::string> relayed() {
        std::vector<std::string> out;
        for (auto const& r : server->received())
            if (r.relay) {
                // The marker `"action": "` is 11 characters long, so at + 11 is the first letter
                // of the value and the cut ends at the next quote: `"action": "session-ack"` gives
                // session-ack. A text spaced any other way gives an empty string.
                const std::size_t at = r.data.find("\"action\": \"");
                out.push_back(at == std::string::npos ? std::string()
                                                      : r.data.substr(at + 11, r.data.find('"', at + 11) - at - 11));
            }
        return out;
    }

    // The mesh-v2 messages an agent sent to peers the model plays, in order.
    std::vector<TqJsonObject> toModel() {
        std::vector<TqJsonObject> out;
        for (auto const& r : server->received())
            if (r.relay && r.conn == 0)
                out.push_back(jsonObject(r.data.c_str()));
        return out;
    }
    // The reason of the first close sent to `peer`; empty when none came in time.
    std::string closeTo(std::string const& peer) {
        std::string reason;
        tqtest::waitFor(
            [&] {
                // Every poll rescans all of those texts, and the first session-close aimed at
                // `peer` decides the reason.
                for (TqJsonObject const& m : toModel())
                    if (m["targetClientId"].toString().toStdString() == peer &&
                        m["action"].toString() == "session-close") {
                        reason = m["error"].toString().toStdString();
                        return true;
                    }
                return false;
            },
            20s);
        return reason;
    }

    // Nodes are held through unique_ptr, so the references that addConnected returns stay valid
    // while the vector grows.
    std::vector<std::unique_ptr<Node>> nodes;
    int markers = 0;
};

} // namespace

TEST_F(MeshRelayTest, HandshakeRekeyAndRepeatedPeerListsThroughTheServer) {
    Node& a = addConnected("client-a");
    Node& b = addConnected("client-b");
    pushPeersAndWait();

    start(a, b, false);
    const TqString first = waitShared(a, b);
    ASSERT_FALSE(first.isEmpty()) << log(a) << log(b);
    // The comparison is of the whole vector, so no other mesh-v2 text may have been relayed during
    // the first handshake.
    EXPECT_EQ(relayed(),
              (std::vector<std::string>{"session-open", "session-ack", "session-finalize", "session-ready"}));

    // The same list again and again: the session stays.
    ASSERT_TRUE(server->pushPeers("hs-1"));
    ASSERT_TRUE(server->pushPeers("hs-1"));
    pushPeersAndWait();
    EXPECT_EQ(sharedSession(a, b), first);

    start(a, b, true);
    const TqString second = waitShared(a, b, first);
    ASSERT_FALSE(second.isEmpty()) << log(a) << log(b);
    const std::vector<std::string> actions = relayed();
    ASSERT_GE(actions.size(), 5u);
    // Index 4 is the first action after the four of the first handshake.
    EXPECT_EQ(actions[4], "session-rekey");
    on([&] {
        EXPECT_FALSE(a.agent->meshSessionPeers_.contains(first));
        EXPECT_FALSE(b.agent->meshSessionPeers_.contains(first));
        EXPECT_TRUE(b.agent->meshSideResponders_.empty());
    });
}

TEST_F(MeshRelayTest, SimultaneousOpensThroughTheServerEndInOneSession) {
    Node& a = addConnected("client-a");
    Node& b = addConnected("client-b");
    pushPeersAndWait();
    TqString idA, idB;
    // Both opens start in one on() call, before either open can be relayed, and each side's own
    // session id is read right away.
    on([&] {
        a.agent->startMeshSession_(*a.agent->meshPeerDirectory_.findByClientId(b.id), false);
        b.agent->startMeshSession_(*b.agent->meshPeerDirectory_.findByClientId(a.id), false);
        idA = a.agent->meshSessions_[b.id].sessionId;
        idB = b.agent->meshSessions_[a.id].sessionId;
    });
    const TqString shared = waitShared(a, b);
    ASSERT_FALSE(shared.isEmpty()) << log(a) << log(b);
    // Of the two crossing opens, the one whose id is lower by TqString's operator< is the session
    // both keep.
    EXPECT_EQ(shared, idA < idB ? idA : idB);
    for (auto const& action : relayed())
        EXPECT_NE(action, "session-close");
}

TEST_F(MeshRelayTest, PeerThatLeavesTheListLosesItsSession) {
    Node& a = addConnected("client-a");
    Node& b = addConnected("client-b");
    pushPeersAndWait();
    start(a, b, false);
    ASSERT_FALSE(waitShared(a, b).isEmpty());
    // B goes; the next list no longer names it.
    on([&] { b.agent->disconnectWs(); });
    ASSERT_TRUE(tqtest::waitFor(
        [&] {
            const auto list = server->connections();
            // B was added second, so entry 1 of the server's connection list is B's connection.
            return list.size() == 2 && !list[1]["open"].toBool();
        },
        20s));
    pushPeersAndWait(&b);
    on([&] {
        EXPECT_FALSE(a.agent->meshSessions_.contains(b.id));
        EXPECT_TRUE(a.agent->meshSessionPeers_.empty());
        EXPECT_TRUE(b.agent->meshSessions_.empty()) << "the disconnect dropped B's sessions";
    });
}

TEST_F(MeshRelayTest, PeersPlayedByTheModelGetTheCloseReasonOfTheirFault) {
    Node& a = addConnected("client-a");
    struct Case {
        const char* fault;
        bool agentOpens;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong-static", true, "peer-static-key-mismatch"},
        {"key-version", true, "peer-key-version-mismatch"},
        {"payload", true, "invalid-handshake-payload"},
        {"payload", false, "invalid-handshake-payload"},
        {"finalize-to-initiator", true, "unexpected-session-finalize"},
        {"unverified", false, "peer-not-verified"},
    };
    int n = 0;
    for (Case const& c : cases) {
        const std::string id = std::string("model-") + std::to_string(n) + "-" + c.fault;
        ASSERT_TRUE(server->modelPeer(id, "10.66.0." + std::to_string(100 + n++), c.fault));
    }
    pushPeersAndWait();
    n = 0;
    for (Case const& c : cases) {
        const std::string id = std::string("model-") + std::to_string(n++) + "-" + c.fault;
        if (c.agentOpens) {
            on([&] {
                OrvexMeshPeerRecord const* record = a.agent->meshPeerDirectory_.findByClientId(TqString(id));
                ASSERT_NE(record, nullptr);
                a.agent->startMeshSession_(*record, false);
            });
        } else {
            // n has already been incremented when the id was built, so the case at index 3 opens
            // with session id "5e554" and the one at index 5 with "5e556".
            ASSERT_TRUE(server->modelOpen(id, a.id.toStdString(), "5e55" + std::to_string(n)));
        }
        EXPECT_EQ(closeTo(id), c.reason) << id << "\n" << log(a);
        on([&] {
            auto const found = a.agent->meshSessions_.find(TqString(id));
            // After a faulty handshake, A either holds no session for the model peer or holds one
            // that is not peerReady.
            EXPECT_TRUE(found == a.agent->meshSessions_.end() || !found->second.peerReady) << id;
        });
    }
}

TEST_F(MeshRelayTest, ModelPeerSessionSurvivesItsNewOpenUntilFinalizeAndEveryReplay) {
    Node& a = addConnected("client-a");
    Node& b = addConnected("client-b");
    ASSERT_TRUE(server->modelPeer("model-ok", "10.66.0.100"));
    pushPeersAndWait();
    // With the model: the agent opens, then the model opens a new session beside the usable one.
    on([&] { a.agent->startMeshSession_(*a.agent->meshPeerDirectory_.findByClientId("model-ok"), false); });
    const auto usableWithModel = [&](TqString const& sessionId) {
        return tqtest::waitFor(
            [&] {
                return onLoop([&] {
                    auto const found = a.agent->meshSessions_.find(TqString("model-ok"));
                    return found != a.agent->meshSessions_.end() && found->second.peerReady &&
                           (sessionId.isEmpty() || found->second.sessionId == sessionId);
                });
            },
            20s);
    };
    ASSERT_TRUE(usableWithModel(TqString())) << log(a);
    ASSERT_TRUE(server->modelOpen("model-ok", "client-a", "ffff0001"));
    // A takes up the model's new session ffff0001 once it is ready, in place of the one A opened
    // itself.
    ASSERT_TRUE(usableWithModel(TqString("ffff0001"))) << log(a);
    // Between the agents: a session and a rekey.
    start(a, b, false);
    const TqString first = waitShared(a, b);
    ASSERT_FALSE(first.isEmpty());
    // This time B starts the rekey, the other way round from the first test.
    start(b, a, true);
    const TqString current = waitShared(a, b, first);
    ASSERT_FALSE(current.isEmpty());
    // The keys are kept so that the checks below can show that the replays and closes changed
    // neither session.
    TqByteArray keyA, keyModel;
    on([&] {
        keyA = a.agent->meshSessions_[b.id].txKey;
        keyModel = a.agent->meshSessions_[TqString("model-ok")].txKey;
    });

    // Every open, rekey, ack, finalize and ready relayed so far, again; and closes of both sessions.
    ASSERT_TRUE(server->replay());
    // These forged closes name the live sessions with the error decrypt-failed and are sent
    // through the server's send command.
    for (auto const& [conn, text] :
         std::vector<std::pair<int, std::string>>{{1, R"({"type":"mesh-v2","action":"session-close",)"
                                                      R"("sourceClientId":"client-b","targetClientId":"client-a",)"
                                                      R"("sessionId":")" +
                                                          current.toStdString() + R"(","error":"decrypt-failed"})"},
                                                  {1, R"({"type":"mesh-v2","action":"session-close",)"
                                                      R"("sourceClientId":"model-ok","targetClientId":"client-a",)"
                                                      R"("sessionId":"ffff0001","error":"decrypt-failed"})"}}) {
        TqJsonObject cmd;
        cmd["cmd"] = TqJsonValue(TqString("send"));
        cmd["text"] = TqJsonValue(TqString(text));
        cmd["conn"] = TqJsonValue(conn);
        ASSERT_TRUE(server->commandOk(cmd));
    }
    // The marker list goes out after the replayed and forged texts, so once every agent has
    // applied it, they have been handled as well.
    pushPeersAndWait();
    EXPECT_EQ(sharedSession(a, b), current);
    on([&] {
        EXPECT_EQ(a.agent->meshSessions_[b.id].txKey, keyA);
        auto const& model = a.agent->meshSessions_[TqString("model-ok")];
        EXPECT_TRUE(model.peerReady);
        EXPECT_EQ(model.sessionId, "ffff0001");
        EXPECT_EQ(model.txKey, keyModel);
    });
}
