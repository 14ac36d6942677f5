// The agent's mesh session table, its identity and directory glue, and the session handshake between
// two agents of this process: each agent's control messages are caught on their way out and handed
// to the other agent's handler as the JSON text the control channel would carry, so every step runs
// through the real handlers. A scripted peer (the test's own handshake roles over the crypto library)
// sends what a faulty or hostile peer would.

#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/meshagentpair.h"
#include "support/meshv2handshake.h"
#include "support/orvexagenttest.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using orvex::meshv2::ControlAction;
using orvex::meshv2::SessionControlMessage;

namespace {

// ---- Session table

TEST_F(MeshSessionTest, ForgetRemovesTheRecordAndIndexEntriesItIsGiven) {
    Device& a = addAgent("client-a", "10.66.0.2");
    on([&] {
        OrvexVpnAgent& agent = *a.agent;
        // reset rebuilds two records, p and q, each indexed under "sid-" plus its peer id. It adds
        // one more index entry, "other", that points at p but is not p's session id, so each case
        // can tell which index entries forget removes and which it leaves.
        const auto reset = [&] {
            agent.clearMeshSessions_();
            for (const char* peer : {"p", "q"}) {
                OrvexVpnAgent::MeshSessionState_ record;
                record.peerId = peer;
                record.sessionId = TqString("sid-") + peer;
                agent.meshSessions_[peer] = record;
                agent.meshSessionPeers_[record.sessionId] = peer;
            }
            agent.meshSessionPeers_["other"] = "p";
        };
        // Each case lists the record keys and index keys expected to survive. The lists are
        // written in ascending order, so the comparison relies on both maps iterating in that
        // order.
        struct Case {
            const char* peer;
            const char* session;
            std::vector<const char*> recordsLeft;
            std::vector<const char*> indexLeft;
        };
        // Trace of the third case: forgetting peer p with session "other" erases record p and its
        // own index entry sid-p, and also the named entry "other". That leaves record q and index
        // entry sid-q. In the last case the unknown peer removes no record, but the known session
        // id sid-q still loses its index entry.
        const Case cases[] = {
            {"", "other", {"p", "q"}, {"sid-p", "sid-q"}},       // no peer: only that index entry
            {"p", "", {"q"}, {"other", "sid-q"}},                // the record's own entry goes with it
            {"p", "other", {"q"}, {"sid-q"}},                    // a mismatched id: both entries go
            {"  p\t", " other ", {"q"}, {"sid-q"}},              // ids are trimmed
            {"nobody", "sid-q", {"p", "q"}, {"other", "sid-p"}}, // unknown peer, known session id
        };
        for (Case const& c : cases) {
            reset();
            agent.forgetMeshSession_(c.peer, c.session);
            // Only keys are collected: peer ids from the record map and session ids from the
            // index.
            std::vector<std::string> records, index;
            for (auto const& [peer, record] : agent.meshSessions_)
                records.push_back(peer.toStdString());
            for (auto const& [sid, peer] : agent.meshSessionPeers_)
                index.push_back(sid.toStdString());
            EXPECT_EQ(records, std::vector<std::string>(c.recordsLeft.begin(), c.recordsLeft.end()))
                << c.peer << "/" << c.session;
            EXPECT_EQ(index, std::vector<std::string>(c.indexLeft.begin(), c.indexLeft.end()))
                << c.peer << "/" << c.session;
        }
        // The record's own fields as the arguments: they are read before the record goes.
        reset();
        // Both arguments are references into the very record being erased.
        agent.forgetMeshSession_(agent.meshSessions_["p"].peerId, agent.meshSessions_["p"].sessionId);
        EXPECT_FALSE(agent.meshSessions_.contains("p"));
        EXPECT_FALSE(agent.meshSessionPeers_.contains("sid-p"));
        // clearMeshSessions_ empties the record map and the session index together.
        agent.clearMeshSessions_();
        EXPECT_TRUE(agent.meshSessions_.empty());
        EXPECT_TRUE(agent.meshSessionPeers_.empty());
    });
}

TEST_F(MeshSessionTest, EstablishStartsTheSequenceSpaceAfreshAndAFailedSplitChangesNothing) {
    Device& a = addAgent("client-a", "10.66.0.2");
    on([&] {
        OrvexVpnAgent& agent = *a.agent;
        // A default record starts sending at sequence 1, has seen no received sequence (0), and
        // has every state flag off.
        OrvexVpnAgent::MeshSessionState_ fresh;
        EXPECT_EQ(fresh.txSequence, 1u);
        EXPECT_EQ(fresh.rxHighestSequence, 0u);
        EXPECT_FALSE(fresh.initiator || fresh.handshakePending || fresh.established || fresh.peerReady ||
                     fresh.offline || fresh.offlineEndpointKnown);

        // A record that carried frames under an earlier session.
        OrvexVpnAgent::MeshSessionState_ record;
        // These values stand for traffic under an earlier session. The successful establish
        // further down must reset all three counters, and the failing one must leave them as they
        // are.
        record.txSequence = 900;
        record.rxHighestSequence = 77;
        record.rxWindow = 0xff;
        record.handshakePending = true;

        // The call is given a default-constructed handshake state, and it must fail. The test
        // checks that the failure reports an error and changes nothing: established stays false,
        // txSequence stays 900, and the record's handshake keeps the chaining key it held.
        OrvexMeshNoiseHandshakeState empty;
        TqString error;
        OrvexVpnAgent::MeshSessionState_ before = record;
        before.handshake.chainingKey = TqByteArray("not a key");
        record.handshake = before.handshake;
        EXPECT_FALSE(agent.establishMeshSession_(record, empty, true, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(record.established);
        EXPECT_EQ(record.txSequence, 900u);
        EXPECT_EQ(record.handshake.chainingKey, before.handshake.chainingKey);

        // A minimal real handshake: Noise XX initialised with a prologue, plus one 32-byte key
        // mixed in, is enough for the split to produce keys.
        OrvexMeshNoiseHandshakeState h;
        ASSERT_TRUE(OrvexMeshCrypto::initializeNoiseXX(TqByteArray("prologue"), h));
        ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(h, TqByteArray(std::string(32, '\x07'))));
        // The error is preset so the test can see that a success clears it.
        error = "stale";
        ASSERT_TRUE(agent.establishMeshSession_(record, h, true, &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_TRUE(record.established && record.initiator);
        // Establishing does not end the pending flag: that step belongs to whoever calls
        // establishMeshSession_.
        EXPECT_TRUE(record.handshakePending) << "left to the caller";
        EXPECT_EQ(record.txSequence, 1u);
        EXPECT_EQ(record.rxHighestSequence, 0u);
        EXPECT_EQ(record.rxWindow, 0u);
        // After a successful split the record's handshake state is no longer valid, and the
        // traffic key is 32 bytes.
        EXPECT_FALSE(record.handshake.isValid());
        EXPECT_EQ(record.txKey.size(), 32);
        TqByteArray send, receive;
        // Splitting the same state from the responder's side gives the keys the other agent would
        // hold; the agent's send key must equal that side's receive key.
        ASSERT_TRUE(OrvexMeshCrypto::noiseSplit(h, false, send, receive));
        EXPECT_EQ(record.txKey, receive) << "the initiator sends with the first key";
        // establishedAt is wall-clock seconds, and it is allowed a two-second drift from now.
        EXPECT_LE(std::llabs(record.establishedAt - std::int64_t(std::time(nullptr))), 2);
    });
}

TEST_F(MeshSessionTest, RekeyPacketLimitHasAFloorAndZeroTurnsItOff) {
    Device& a = addAgent("client-a", "10.66.0.2");
    on([&] {
        // Each pair is the configured limit and the expected effective limit. Zero or a negative
        // value gives 0, which switches rekeying off. A positive value below 1048576 is raised to
        // 1048576: for example, 1 and 1048575 both become 1048576. Values at or above that floor
        // pass through unchanged, so 2000000 stays 2000000.
        const std::pair<int, int> cases[] = {
            {0, 0}, {-5, 0}, {1, 1048576}, {1048575, 1048576}, {1048576, 1048576}, {2000000, 2000000}};
        for (auto const& [configured, effective] : cases) {
            a.agent->meshRekeyPacketLimit_ = configured;
            EXPECT_EQ(a.agent->effectiveMeshRekeyPacketLimit_(), effective) << configured;
        }
    });
}

// ---- Handshake between two agents

TEST_F(MeshSessionTest, TwoAgentsBuildOneSessionAndOnlyTheResponderFlushesBeforeReady) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        startSession(a, b);
        // Starting a session puts exactly one message on the wire: A's open to B.
        ASSERT_EQ(wire.size(), 1u);
        const SessionControlMessage open = wire.front().message();
        EXPECT_EQ(open.action, ControlAction::SessionOpen);
        // The open carries a 32-character session id and key version 1. As the first Noise XX
        // message it sends no static key and no payload, so both ciphertext fields are empty.
        EXPECT_EQ(open.sessionId.size(), 32);
        EXPECT_EQ(open.keyVersion, 1);
        EXPECT_TRUE(open.staticKeyCiphertext.isEmpty() && open.payloadCiphertext.isEmpty());
        auto const& pending = a.agent->meshSessions_[b.id];
        EXPECT_TRUE(pending.initiator && pending.handshakePending && !pending.established);

        // Step by step: the ack makes the initiator establish but wait for ready.
        Wire w = wire.front();
        wire.pop_front();
        ASSERT_TRUE(b.agent->handleMeshControlMessage_(parse(w.text)));
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionAck);
        w = wire.front();
        wire.pop_front();
        ASSERT_TRUE(a.agent->handleMeshControlMessage_(parse(w.text)));
        auto const& waiting = a.agent->meshSessions_[b.id];
        // After the ack, A has keys (established) but is still pending and has not heard ready
        // from B. Its next message out is the finalize.
        EXPECT_TRUE(waiting.established && waiting.handshakePending && !waiting.peerReady);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionFinalize);
        // pump delivers the rest: the finalize to B, and B's ready back to A.
        pump();
        EXPECT_TRUE(pairedUsable(a, b));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().message().action, ControlAction::SessionReady);
        // Neither side sent a close at any point in the handshake.
        EXPECT_TRUE(closes(a.id, b.id).empty());
        EXPECT_TRUE(closes(b.id, a.id).empty());

        // A second start for a usable session does nothing.
        const std::size_t before = sent.size();
        // For a usable session, startSession queues nothing, so the count of sent messages stays
        // the same.
        startSession(a, b);
        EXPECT_EQ(sent.size(), before);
    });
}

TEST_F(MeshSessionTest, SimultaneousOpensEndInOneSessionWithTheSmallerId) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        startSession(a, b);
        startSession(b, a);
        // Both opens are in flight before either agent has handled the other's open.
        ASSERT_EQ(wire.size(), 2u);
        const TqString idA = wire[0].message().sessionId;
        const TqString idB = wire[1].message().sessionId;
        pump();
        EXPECT_TRUE(pairedUsable(a, b));
        // The tie-break compares the two session ids as text. Both agents end with one session
        // under the smaller id, and neither sends a close for the losing handshake.
        EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, idA < idB ? idA : idB);
        EXPECT_TRUE(closes(a.id, b.id).empty());
        EXPECT_TRUE(closes(b.id, a.id).empty());
    });
}

TEST_F(MeshSessionTest, RekeyReplacesTheSessionWhileTheOldOneCarriesTrafficUntilFinalize) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        ASSERT_TRUE(establish(a, b));
        // The first session's id and B's send key are saved so the test can show the rekey
        // replaced both.
        const TqString first = a.agent->meshSessions_[b.id].sessionId;
        const TqByteArray firstKey = b.agent->meshSessions_[a.id].txKey;

        // The third argument asks for a rekey, so the opening message is a SessionRekey rather
        // than a SessionOpen.
        startSession(a, b, true);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionRekey);
        // The responder answers beside its usable session, which stays until the finalize verifies.
        Wire w = wire.front();
        wire.pop_front();
        ASSERT_TRUE(b.agent->handleMeshControlMessage_(parse(w.text)));
        EXPECT_EQ(b.agent->meshSessions_[a.id].sessionId, first);
        EXPECT_EQ(b.agent->meshSessions_[a.id].txKey, firstKey);
        // B tracks the rekey's responder state separately, under A's id, while its record for A
        // keeps the old id and key.
        EXPECT_TRUE(b.agent->meshSideResponders_.contains(a.id));
        pump();
        EXPECT_TRUE(pairedUsable(a, b));
        // Once finalize has been verified, both sides hold a new id and new keys, and B's
        // side-responder entry is gone.
        EXPECT_NE(a.agent->meshSessions_[b.id].sessionId, first);
        EXPECT_NE(b.agent->meshSessions_[a.id].txKey, firstKey);
        EXPECT_FALSE(b.agent->meshSideResponders_.contains(a.id));
        EXPECT_FALSE(b.agent->meshSessionPeers_.contains(first)) << "the old session's index entry went with it";
    });
}

TEST_F(MeshSessionTest, ReplayedMessagesLeaveTheUsableSessionInPlace) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        // Two complete handshakes, the first session and then a rekey, fill sent with every
        // message of both.
        startSession(a, b);
        pump();
        startSession(a, b, true);
        pump();
        ASSERT_TRUE(pairedUsable(a, b));
        const TqString sessionId = a.agent->meshSessions_[b.id].sessionId;
        const TqByteArray keyA = a.agent->meshSessions_[b.id].txKey;
        const TqByteArray keyB = b.agent->meshSessions_[a.id].txKey;
        // recorded copies that whole history, so each message can be fed back to the agents after
        // the sessions are settled.
        std::vector<Wire> recorded = sent;
        // Closes as a peer sends them: of the session in use and of one long gone.
        for (TqString const& named : {sessionId, recorded.front().message().sessionId}) {
            SessionControlMessage close;
            close.action = ControlAction::SessionClose;
            close.sourceClientId = b.id;
            close.targetClientId = a.id;
            close.sessionId = named;
            close.error = "decrypt-failed";
            // Each close is built as if B sent it to A, with compact producing the JSON text the
            // control channel would carry.
            recorded.push_back(Wire{b.id, a.id, compact(close)});
        }
        // Every message is replayed alone and pumped. After each one, the usable session's id and
        // both send keys must be unchanged.
        for (Wire const& w : recorded) {
            wire.push_back(w);
            pump();
            EXPECT_TRUE(pairedUsable(a, b)) << "after replaying " << w.text;
            EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, sessionId) << w.text;
            EXPECT_EQ(a.agent->meshSessions_[b.id].txKey, keyA) << w.text;
            EXPECT_EQ(b.agent->meshSessions_[a.id].txKey, keyB) << w.text;
        }
        // What the replayed opens started beside the session is never finalized by the real peer.
    });
}

TEST_F(MeshSessionTest, CloseEndsOnlyTheHandshakeInFlightThatItNames) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        ASSERT_TRUE(establish(a, b));
        const TqString usableId = a.agent->meshSessions_[b.id].sessionId;
        // Naming the usable session, or another id: nothing changes.
        for (const char* sid : {"", "0123"}) {
            SessionControlMessage close;
            close.action = ControlAction::SessionClose;
            close.sourceClientId = b.id;
            close.targetClientId = a.id;
            close.sessionId = *sid ? TqString(sid) : usableId;
            close.error = "decrypt-failed";
            EXPECT_TRUE(deliver(*a.agent, close));
            EXPECT_TRUE(pairedUsable(a, b)) << sid;
        }
        // A handshake in flight ends on a close that names it; an empty reason logs nothing.
        startSession(a, b, true);
        const TqString inFlight = wire.front().message().sessionId;
        wire.clear();
        SessionControlMessage close;
        close.action = ControlAction::SessionClose;
        close.sourceClientId = b.id;
        close.targetClientId = a.id;
        close.sessionId = inFlight;
        // The close names the in-flight id and carries no error text. The check that follows shows
        // that A then holds no record for B at all, and that the in-flight id has left the index.
        EXPECT_TRUE(deliver(*a.agent, close));
        EXPECT_FALSE(a.agent->meshSessions_.contains(b.id));
        EXPECT_FALSE(a.agent->meshSessionPeers_.contains(inFlight));
    });
    // Across the whole run, none of the closes produced a "closed by peer" line. The closes naming
    // the usable session or an unknown id were logged as ignored instead.
    EXPECT_EQ(occurrences(log(a), "Mesh V2 session closed by peer"), 0u) << log(a);
    EXPECT_NE(log(a).find("Mesh V2 ignored session close from peer client-b"), std::string::npos);
}

TEST_F(MeshSessionTest, MessagesForOthersOrWithoutAnActionAndRepeatedReadyChangeNothing) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        ASSERT_TRUE(establish(a, b));
        SessionControlMessage ready;
        ready.action = ControlAction::SessionReady;
        ready.sourceClientId = b.id;
        // The ready is addressed to a device other than A. deliver still reports it as taken, but
        // A's session must not change.
        ready.targetClientId = "client-z";
        ready.sessionId = a.agent->meshSessions_[b.id].sessionId;
        ready.keyVersion = 1;
        EXPECT_TRUE(deliver(*a.agent, ready));
        ready.targetClientId = a.id;
        // A second ready for a session that is already usable is taken, and it changes nothing.
        EXPECT_TRUE(deliver(*a.agent, ready));
        EXPECT_TRUE(pairedUsable(a, b));
        TqJsonObject noAction = ready.toJson();
        noAction.remove("action");
        // Without an action field, the handler refuses the message (returns false). None of these
        // messages makes A send anything.
        EXPECT_FALSE(a.agent->handleMeshControlMessage_(noAction));
        EXPECT_TRUE(wire.empty());
    });
}

TEST_F(MeshSessionTest, StaleHandshakeIsStartedOverWithItsQueueAfterFourSeconds) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        startSession(a, b);
        wire.clear();
        auto& record = a.agent->meshSessions_[b.id];
        const TqString first = record.sessionId;
        // One packet is queued while the handshake waits, to show that a restart carries the queue
        // over.
        OrvexMeshSessionPolicy::queuePendingPacket(record.pendingPackets, TqByteArray("packet-1"));
        // Backdating the start by three seconds is not stale enough: the next start sends nothing
        // and keeps the id. The test name puts the limit at four seconds, and these two cases
        // bracket it with three and five.
        record.handshakeStartedAt = std::time(nullptr) - 3;
        startSession(a, b);
        EXPECT_TRUE(wire.empty());
        EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, first);

        // At five seconds the handshake is started over. A new open goes out under a new id, the
        // queued packet moves to the new handshake, and the index swaps the old id for the new
        // one.
        a.agent->meshSessions_[b.id].handshakeStartedAt = std::time(nullptr) - 5;
        startSession(a, b);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionOpen);
        auto const& again = a.agent->meshSessions_[b.id];
        EXPECT_NE(again.sessionId, first);
        ASSERT_EQ(again.pendingPackets.size(), 1u);
        EXPECT_EQ(again.pendingPackets.front(), TqByteArray("packet-1"));
        EXPECT_FALSE(a.agent->meshSessionPeers_.contains(first));
        EXPECT_EQ(a.agent->meshSessionPeers_.value(again.sessionId), b.id);
    });
}

// A holds a handshake with B under the smallest id there is when B's own open arrives: only A's own
// open, in its time, wins the tie-break; an answer to an open that never completed (anyone may send
// one in B's name) and a handshake past its time give way.
TEST_F(MeshSessionTest, OnlyThisDevicesOwnOpenInItsTimeWinsTheTieBreak) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    // This id compares below the id of B's genuine open, so a held handshake under it would win
    // the tie-break if the id alone decided.
    const TqString smallest("00000000000000000000000000000000");
    struct Case {
        const char* held;
        bool ownOpen;
        int ageSeconds;
        bool givesWay;
    };
    const Case cases[] = {
        {"an answer to a forged open", false, 0, true},
        {"an answer to a forged open past its time", false, 5, true},
        {"this device's own open", true, 0, false},
        {"this device's own open past its time", true, 5, true},
    };
    on([&] {
        listAll();
        for (Case const& c : cases) {
            a.agent->clearMeshSessions_();
            b.agent->clearMeshSessions_();
            wire.clear();
            // A's own open is re-indexed under the smallest id: the record's id and the index
            // entry are changed together so the two maps stay in step.
            if (c.ownOpen) {
                startSession(a, b);
                auto& own = a.agent->meshSessions_[b.id];
                a.agent->meshSessionPeers_.remove(own.sessionId);
                own.sessionId = smallest;
                a.agent->meshSessionPeers_[smallest] = b.id;
            } else {
                // Otherwise a forged open in B's name, with a fresh ephemeral key, makes A answer
                // it. A then holds a responder handshake under the smallest id.
                SessionControlMessage open;
                open.action = ControlAction::SessionOpen;
                open.sourceClientId = b.id;
                open.targetClientId = a.id;
                open.sessionId = smallest;
                OrvexMeshKeyPair ephemeral;
                ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(ephemeral));
                open.ephemeralPubKey = ephemeral.publicKey;
                open.keyVersion = 1;
                EXPECT_TRUE(deliver(*a.agent, open));
            }
            // The wire is cleared again, so only B's genuine open remains to be exchanged below.
            wire.clear();
            ASSERT_EQ(a.agent->meshSessions_[b.id].sessionId, smallest) << c.held;
            // The held handshake is backdated by the case's age: 0 keeps it within its time, and 5
            // puts it past its time.
            a.agent->meshSessions_[b.id].handshakeStartedAt = std::time(nullptr) - c.ageSeconds;

            startSession(b, a);
            ASSERT_EQ(wire.size(), 1u) << c.held;
            const TqString genuine = wire.front().message().sessionId;
            // pump runs the whole exchange started by B's genuine open.
            pump();
            // When the held handshake gives way, A ends usable with B under B's genuine id, and
            // the smallest id leaves the index. When it does not, A keeps the smallest id and B
            // never reaches an established session with A.
            if (c.givesWay) {
                EXPECT_TRUE(pairedUsable(a, b)) << c.held;
                EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, genuine) << c.held;
                EXPECT_FALSE(a.agent->meshSessionPeers_.contains(smallest)) << c.held;
            } else {
                EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, smallest) << c.held;
                EXPECT_FALSE(b.agent->meshSessions_[a.id].established) << c.held;
            }
        }
    });
    // The log line confirms that at least one case replaced the held handshake with B's session.
    EXPECT_NE(log(a).find("Mesh V2 replaced unfinished handshake with peer client-b by session "), std::string::npos)
        << log(a);
}

TEST_F(MeshSessionTest, AFailedSendForgetsTheHandshake) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        listAll();
        // With sends refused, the open cannot go out. A then drops both the pending record and its
        // index entry.
        refuseSends = true;
        startSession(a, b);
        EXPECT_FALSE(a.agent->meshSessions_.contains(b.id));
        EXPECT_TRUE(a.agent->meshSessionPeers_.empty());
        // Without an override and without a control channel nothing can go out.
        a.agent->meshControlSendOverride_ = nullptr;
        SessionControlMessage ready;
        ready.action = ControlAction::SessionReady;
        ready.sourceClientId = a.id;
        ready.targetClientId = b.id;
        ready.sessionId = "abc";
        ready.keyVersion = 1;
        EXPECT_FALSE(a.agent->sendMeshControlMessage_(ready));
    });
    EXPECT_NE(log(a).find("Mesh V2 could not send session open to peer client-b"), std::string::npos);
}

// ---- Refusals, against a scripted peer

class ScriptedPeerTest : public MeshSessionTest {
protected:
    // The agent's responder side: the scripted peer opens; the ack comes back in `ack`.
    tqtest::MeshV2RoleConfig roleFor(Device& self, Device& agent, TqString const& sessionId) {
        tqtest::MeshV2RoleConfig config;
        config.sessionId = sessionId;
        config.localId = self.id;
        config.peerId = agent.id;
        config.staticKeys = self.staticKeys;
        config.peerStaticPublicKey = agent.staticKeys.publicKey;
        return config;
    }
    SessionControlMessage lastTo(TqString const& id) {
        // The newest message to the scripted peer is returned only if it is addressed to the given
        // id. Otherwise a default message comes back, so the callers' expectations fail instead of
        // reading some other message.
        return toScripted.empty() || toScripted.back().to != id ? SessionControlMessage() : toScripted.back().message();
    }
    // The agent opens a session to the scripted peer; the open it sent.
    SessionControlMessage agentOpens(Device& agent, Device& peer) {
        startSession(agent, peer);
        pump();
        return lastTo(peer.id);
    }
    // `m` from the scripted peer to the agent, and what follows delivered; `reply` is the agent's newest
    // message to the peer. A failure when the agent did not take `m`.
    ::testing::AssertionResult exchange(Device& peer, Device& agent, SessionControlMessage const& m,
                                        SessionControlMessage& reply) {
        // Returning an AssertionResult lets callers wrap the exchange in EXPECT or ASSERT and see
        // why it failed.
        if (!deliver(*agent.agent, m))
            return ::testing::AssertionFailure() << "the agent did not take the message";
        pump();
        reply = lastTo(peer.id);
        return ::testing::AssertionSuccess();
    }
    // The agent answered with a close for `reason` and keeps no session with the peer.
    void expectClosed(Device& agent, Device& peer, SessionControlMessage const& reply, std::string const& reason) {
        EXPECT_EQ(reply.action, ControlAction::SessionClose) << reason;
        // The close's error must be the exact reason string, and the agent must hold no record for
        // the peer afterwards.
        EXPECT_EQ(reply.error, reason);
        EXPECT_FALSE(agent.agent->meshSessions_.contains(peer.id)) << reason;
    }
};

TEST_F(ScriptedPeerTest, DirectoryKeyVersionAndVerificationRefusalsCloseWithTheirReason) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& p = addScripted("peer-p", "10.66.0.9");
    on([&] {
        // One open, made by the scripted peer under id "00aa", is reused for every case; only its
        // key version changes.
        tqtest::MeshV2Initiator initiator(roleFor(p, a, "00aa"));
        SessionControlMessage open;
        ASSERT_TRUE(initiator.open(open));
        struct Case {
            std::function<void()> arrange;
            int keyVersion;
            const char* reason;
        };
        const Case cases[] = {
            {[&] { a.agent->applyMeshPeerList_("hs-1", TqJsonArray()); }, 1, "peer-not-verified"},
            {[&] {
                 TqJsonArray list;
                 // The peer is listed, but its entry still leads to the not-verified refusal.
                 list.append(peerObject(p, 1, false));
                 a.agent->applyMeshPeerList_("hs-1", list);
             },
             1, "peer-not-verified"},
            {[&] {
                 // With verification switched off, an entry whose meshV2 object is empty gives no
                 // identity to check against. This setting carries over into the next case, which
                 // switches verification back on.
                 a.agent->requireVerifiedPeers_ = false;
                 TqJsonObject broken = peerObject(p);
                 broken["meshV2"] = TqJsonObject();
                 TqJsonArray list;
                 list.append(broken);
                 a.agent->applyMeshPeerList_("hs-1", list);
             },
             1, "peer-identity-unavailable"},
            {[&] {
                 // With the full list restored, only the key version is wrong: the open says 2.
                 a.agent->requireVerifiedPeers_ = true;
                 listAll();
             },
             2, "peer-key-version-mismatch"},
        };
        for (Case const& c : cases) {
            c.arrange();
            toScripted.clear();
            open.keyVersion = c.keyVersion;
            SessionControlMessage reply;
            EXPECT_TRUE(exchange(p, a, open, reply));
            expectClosed(a, p, reply, c.reason);
            // Every refusal closes under the session id the open carried.
            EXPECT_EQ(reply.sessionId, "00aa");
        }
    });
}

TEST_F(ScriptedPeerTest, ResponderRefusesAForeignStaticKeyAPayloadAndAFinalizeToAnInitiator) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& p = addScripted("peer-p", "10.66.0.9");
    on([&] {
        listAll();
        OrvexMeshKeyPair foreign;
        ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(foreign));
        struct Case {
            const char* sessionId;
            std::function<void(tqtest::MeshV2RoleConfig&)> change;
            const char* reason;
        };
        const Case cases[] = {
            {"01", [&](tqtest::MeshV2RoleConfig& c) { c.staticKeys = foreign; }, "peer-static-key-mismatch"},
            {"02", [](tqtest::MeshV2RoleConfig& c) { c.payload = TqByteArray("x"); }, "invalid-handshake-payload"},
        };
        for (Case const& c : cases) {
            tqtest::MeshV2RoleConfig config = roleFor(p, a, c.sessionId);
            c.change(config);
            tqtest::MeshV2Initiator initiator(config);
            SessionControlMessage open, finalize;
            ASSERT_TRUE(initiator.open(open));
            toScripted.clear();
            SessionControlMessage ack, reply;
            ASSERT_TRUE(exchange(p, a, open, ack));
            // The ack is asserted first so the test can show that the refusal comes at finalize
            // and not at open.
            ASSERT_EQ(ack.action, ControlAction::SessionAck) << c.reason;
            ASSERT_TRUE(initiator.onAck(ack, finalize));
            ASSERT_TRUE(exchange(p, a, finalize, reply));
            expectClosed(a, p, reply, c.reason);
        }

        // A finalize to the agent's own pending open.
        const SessionControlMessage open = agentOpens(a, p);
        ASSERT_EQ(open.action, ControlAction::SessionOpen);
        tqtest::MeshV2Responder responder(roleFor(p, a, open.sessionId));
        SessionControlMessage ack, finalize;
        ASSERT_TRUE(responder.onOpen(open, ack));
        // The scripted responder's ack is turned into a finalize without an ephemeral key and sent
        // back to the agent.
        finalize = ack;
        finalize.action = ControlAction::SessionFinalize;
        finalize.ephemeralPubKey = TqString();
        SessionControlMessage reply;
        ASSERT_TRUE(exchange(p, a, finalize, reply));
        expectClosed(a, p, reply, "unexpected-session-finalize");
    });
}

TEST_F(ScriptedPeerTest, InitiatorRefusesAnAckWithAForeignStaticKeyOrAPayload) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& p = addScripted("peer-p", "10.66.0.9");
    on([&] {
        listAll();
        OrvexMeshKeyPair foreign;
        ASSERT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(foreign));
        // The right key in another Base64 spelling (no padding) is a mismatch too: keys compare as text.
        OrvexMeshKeyPair respelled = p.staticKeys;
        // Only trailing '=' padding is removed, so the key bytes are the same and only the text
        // differs.
        respelled.publicKey = respelled.publicKey.trimmed();
        while (respelled.publicKey.endsWith(TqString("=")))
            respelled.publicKey = TqString(respelled.publicKey.data(), respelled.publicKey.size() - 1);
        struct Case {
            std::function<void(tqtest::MeshV2RoleConfig&)> change;
            const char* reason;
        };
        const Case cases[] = {
            {[&](tqtest::MeshV2RoleConfig& c) { c.staticKeys = foreign; }, "peer-static-key-mismatch"},
            {[&](tqtest::MeshV2RoleConfig& c) { c.staticKeys = respelled; }, "peer-static-key-mismatch"},
            {[](tqtest::MeshV2RoleConfig& c) { c.payload = TqByteArray("x"); }, "invalid-handshake-payload"},
        };
        for (Case const& c : cases) {
            // The scripted peer's inbox is cleared before each new open, so lastTo can see nothing
            // but this round's messages.
            toScripted.clear();
            // Each case starts a new handshake with the agent as initiator. The responder's static
            // key appears in the ack, so the agent refuses at that point.
            const SessionControlMessage open = agentOpens(a, p);
            ASSERT_EQ(open.action, ControlAction::SessionOpen);
            tqtest::MeshV2RoleConfig config = roleFor(p, a, open.sessionId);
            c.change(config);
            tqtest::MeshV2Responder responder(config);
            SessionControlMessage ack, reply;
            ASSERT_TRUE(responder.onOpen(open, ack));
            ASSERT_TRUE(exchange(p, a, ack, reply));
            expectClosed(a, p, reply, c.reason);
        }
    });
}

TEST_F(ScriptedPeerTest, AgentInteroperatesWithTheScriptedRolesBothWays) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& p = addScripted("peer-p", "10.66.0.9");
    on([&] {
        listAll();
        // The agent initiates.
        const SessionControlMessage open = agentOpens(a, p);
        // The scripted responder is built for the agent's own session id, so its ack matches the
        // agent's pending open.
        tqtest::MeshV2Responder responder(roleFor(p, a, open.sessionId));
        SessionControlMessage ack, finalize;
        ASSERT_TRUE(responder.onOpen(open, ack));
        ASSERT_TRUE(exchange(p, a, ack, finalize));
        ASSERT_EQ(finalize.action, ControlAction::SessionFinalize);
        ASSERT_TRUE(responder.onFinalize(finalize));
        // The agent waits for a ready before it marks the peer ready. The scripted role does not
        // send one, so the test builds it by hand.
        SessionControlMessage ready;
        ready.action = ControlAction::SessionReady;
        ready.sourceClientId = p.id;
        ready.targetClientId = a.id;
        ready.sessionId = open.sessionId;
        ready.keyVersion = 1;
        ASSERT_TRUE(deliver(*a.agent, ready));
        auto const& initiated = a.agent->meshSessions_[p.id];
        EXPECT_TRUE(initiated.established && initiated.peerReady);
        // The keys cross over: the agent sends with what the responder receives with, and receives
        // with what the responder sends with.
        EXPECT_EQ(initiated.txKey, responder.receiveKey);
        EXPECT_EQ(initiated.rxKey, responder.sendKey);

        // The peer initiates (a rekey beside the usable session).
        tqtest::MeshV2RoleConfig config = roleFor(p, a, "ffee");
        // The scripted peer opens with SessionRekey under a new id while the agent's session with
        // it is usable.
        config.openAction = ControlAction::SessionRekey;
        tqtest::MeshV2Initiator initiator(config);
        SessionControlMessage rekey, ack2, finalize2, ready2;
        ASSERT_TRUE(initiator.open(rekey));
        ASSERT_TRUE(exchange(p, a, rekey, ack2));
        ASSERT_TRUE(initiator.onAck(ack2, finalize2));
        // As responder, the agent answers the verified finalize with a ready. Its record then
        // holds the new id, with the peer ready and the agent not the initiator.
        ASSERT_TRUE(exchange(p, a, finalize2, ready2));
        EXPECT_EQ(ready2.action, ControlAction::SessionReady);
        auto const& answered = a.agent->meshSessions_[p.id];
        EXPECT_EQ(answered.sessionId, "ffee");
        EXPECT_TRUE(answered.established && answered.peerReady && !answered.initiator);
        EXPECT_EQ(answered.txKey, initiator.receiveKey);
        EXPECT_EQ(answered.rxKey, initiator.sendKey);
    });
}

// ---- Identity and directory glue

TEST_F(MeshSessionTest, RepeatedPeerListKeepsSessionsAndAChangedPeerLosesItsOwn) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    Device& c = addAgent("client-c", "10.66.0.4");
    on([&] {
        listAll();
        startSession(a, b);
        startSession(a, c);
        pump();
        ASSERT_TRUE(pairedUsable(a, b));
        ASSERT_TRUE(pairedUsable(a, c));
        const TqString ab = a.agent->meshSessions_[b.id].sessionId;
        const TqString ac = a.agent->meshSessions_[c.id].sessionId;
        // One packet is queued on B's session to show that repeated lists leave the queue in
        // place.
        OrvexMeshSessionPolicy::queuePendingPacket(a.agent->meshSessions_[b.id].pendingPackets, TqByteArray("q"));

        // Applying the same list twice keeps both session ids, the queued packet and B's usable
        // session.
        listAll();
        listAll();
        EXPECT_EQ(a.agent->meshSessions_[b.id].sessionId, ab);
        EXPECT_EQ(a.agent->meshSessions_[c.id].sessionId, ac);
        EXPECT_EQ(a.agent->meshSessions_[b.id].pendingPackets.size(), 1u);
        EXPECT_TRUE(pairedUsable(a, b));

        // C's address changes, B's key version: both lose their sessions; an established offline
        // session stays whatever the list says.
        a.agent->meshSessions_[b.id].offline = true;
        // The list is changed only in C's reservedIp. Afterwards C's record and its index entry
        // are gone, while B's offline session stays.
        listAll([&](TqJsonArray& peers) {
            TqJsonArray changed;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                TqJsonObject peer = peers[i].toObject();
                if (peer["id"].toString() == c.id)
                    peer["reservedIp"] = TqString("10.66.0.40");
                changed.append(peer);
            }
            peers = changed;
        });
        EXPECT_TRUE(a.agent->meshSessions_.contains(b.id)) << "established offline";
        EXPECT_FALSE(a.agent->meshSessions_.contains(c.id));
        EXPECT_FALSE(a.agent->meshSessionPeers_.contains(ac));
        a.agent->meshSessions_[b.id].offline = false;
        // With B back online, an empty list drops every record and every index entry.
        a.agent->applyMeshPeerList_("hs-1", TqJsonArray());
        EXPECT_TRUE(a.agent->meshSessions_.empty());
        EXPECT_TRUE(a.agent->meshSessionPeers_.empty());
    });
}

TEST_F(MeshSessionTest, DirectoryComesFromTheHotspotListElseTheAccountList) {
    Device& a = addAgent("client-a", "10.66.0.2");
    Device& b = addAgent("client-b", "10.66.0.3");
    on([&] {
        OrvexVpnAgent& agent = *a.agent;
        TqJsonArray account;
        account.append(peerObject(b));
        // The account-wide list holds only B. Every hotspot field is cleared, so the rebuild has
        // no hotspot list to prefer.
        agent.vpnEndpointDevices_ = account;
        agent.wsHotspot_ = TqString();
        agent.vpnEndpointsHotspotId_ = TqString();
        agent.inspectedHotspotId_ = TqString();
        agent.rebuildMeshPeerDirectory_();
        EXPECT_NE(agent.meshPeerDirectory_.findByClientId(b.id), nullptr) << "no hotspot: the account list";
        agent.wsHotspot_ = "hs-1";
        // When the current hotspot has an entry, even an empty one, that entry is used, and the
        // directory ends up empty.
        agent.vpnEndpointDevicesByHotspot_["hs-1"] = TqJsonArray();
        agent.rebuildMeshPeerDirectory_();
        EXPECT_EQ(agent.meshPeerDirectory_.size(), 0u) << "an empty entry is used as it is";
        // Once the entry is erased, the rebuild falls back to the account list, and the directory
        // again holds B.
        agent.vpnEndpointDevicesByHotspot_.erase("hs-1");
        agent.rebuildMeshPeerDirectory_();
        EXPECT_EQ(agent.meshPeerDirectory_.size(), 1u) << "a missing entry falls through";
        agent.clearMeshPeerDirectory_();
        EXPECT_EQ(agent.meshPeerDirectory_.size(), 0u);
    });
}

TEST_F(MeshSessionTest, IdentityErrorIsLoggedOncePerDistinctError) {
    Device& a = addAgent("client-a", "10.66.0.2");
    tqtest::TempDir bad;
    // A home whose ORVEX entry is a file: nothing can be stored below it.
    ASSERT_TRUE(tqtest::writeFileBytes(bad.file("ORVEX"), "not a directory"));
    on([&] {
        OrvexVpnAgent& agent = *a.agent;
        ::setenv("HOME", bad.path().c_str(), 1);
        // The identity is reset so that ensureMeshIdentity_ must load or create it again under the
        // current HOME.
        agent.meshIdentity_ = OrvexMeshDeviceIdentity();
        EXPECT_FALSE(agent.ensureMeshIdentity_());
        // The second failure has the same error as the first, and it adds no log line.
        EXPECT_FALSE(agent.ensureMeshIdentity_());
        EXPECT_FALSE(agent.meshIdentityError_.isEmpty());
        ::setenv("HOME", homes.front()->path().c_str(), 1);
        // Under a usable home the identity is created and the stored error is cleared. The next
        // failure therefore counts as a new error and is logged again.
        EXPECT_TRUE(agent.ensureMeshIdentity_());
        EXPECT_TRUE(agent.meshIdentityError_.isEmpty());
        agent.meshIdentity_ = OrvexMeshDeviceIdentity();
        ::setenv("HOME", bad.path().c_str(), 1);
        EXPECT_FALSE(agent.ensureMeshIdentity_());
        ::setenv("HOME", scopedHome.path().c_str(), 1);
    });
    // Two lines in total: one for the first failure and one after the error was cleared, while the
    // repeated failure in between logged nothing.
    EXPECT_EQ(occurrences(log(a), "Mesh V2 identity error: "), 2u) << log(a);
}

} // namespace
