// The mesh data plane between two agents of this process: packets sealed into frames on a session
// built by the real handshake, frames handed to the other agent's frame handler, and what a replayed,
// forged, misaddressed or refused frame does to the session and the counters.

#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "support/meshagentpair.h"
#include "support/meshudprelay.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = OrvexVpnAgent::MeshSendResult_;

std::uint32_t dotted(TqString const& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(text.constData(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// An IPv4 UDP packet from `source` to `destination` carrying `payload`.
TqByteArray packet(TqString const& source, TqString const& destination, std::string const& payload) {
    std::string p(28, '\0');
    p[0] = 0x45;
    p[8] = 64;
    p[9] = 17;
    const std::uint32_t s = dotted(source), d = dotted(destination);
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = char(s >> (24 - 8 * i));
        p[16 + i] = char(d >> (24 - 8 * i));
    }
    p[20] = 0x13;
    p[22] = 0x13;
    p += payload;
    p[2] = char(p.size() >> 8);
    p[3] = char(p.size());
    p[24] = char((p.size() - 20) >> 8);
    p[25] = char(p.size() - 20);
    return TqByteArray(p.data(), p.size());
}

orvex::meshv2::DataFrame decoded(TqByteArray const& bytes) {
    orvex::meshv2::DataFrame frame;
    orvex::meshv2::decodeDataFrame(bytes, frame);
    return frame;
}

std::string payloadOf(TqByteArray const& p) {
    return std::string(p.constData() + 28, p.size() - 28);
}

class MeshDataPlaneTest : public MeshSessionTest {
protected:
    // Two agents with one usable session, A the initiator; both take packets (their control channel
    // counts as authenticated) and know their overlay addresses.
    void pair() {
        a = &addAgent("client-a", "10.66.0.2");
        b = &addAgent("client-b", "10.66.0.3");
        on([&] {
            listAll();
            for (Device* d : {a, b}) {
                d->agent->wsAuthenticated_ = true;
                d->agent->assignedIp_ = d->ip;
            }
        });
    }
    OrvexVpnAgent& A() { return *a->agent; }
    OrvexVpnAgent& B() { return *b->agent; }
    // Delivers every frame on the way to its agent's handler; on the loop thread.
    void pumpFrames() {
        while (!frames.empty()) {
            Frame f = frames.front();
            frames.pop_front();
            EXPECT_TRUE(device(f.to).agent->handleMeshBinaryFrame_(f.bytes));
        }
    }
    // A's packet to B, by number.
    TqByteArray toB(int n) { return packet(a->ip, b->ip, "n" + std::to_string(n)); }

    Device* a = nullptr;
    Device* b = nullptr;
};

TEST_F(MeshDataPlaneTest, PacketsWaitForTheHandshakeThenTravelSealedInOrder) {
    pair();
    on([&] {
        // Not for the mesh: another protocol version, an address no peer holds.
        EXPECT_FALSE(A().trySendMeshPacket_(TqByteArray("\x60\x00\x00\x00", 4)));
        EXPECT_FALSE(A().trySendMeshPacket_(packet(a->ip, "10.66.0.77", "x")));

        // 33 packets while the session is made: the first is pushed out of the queue of 32.
        for (int n = 1; n <= 33; ++n)
            EXPECT_TRUE(A().trySendMeshPacket_(toB(n)));
        ASSERT_EQ(wire.size(), 1u) << "one open, however many packets wait";
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionOpen);
        EXPECT_EQ(A().meshSessions_[b->id].pendingPackets.size(), 32u);
        EXPECT_TRUE(frames.empty());
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        ASSERT_EQ(frames.size(), 32u);
        const TqString session = A().meshSessions_[b->id].sessionId;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const orvex::meshv2::DataFrame f = decoded(frames[i].bytes);
            EXPECT_EQ(f.header.sourceClientId, a->id);
            EXPECT_EQ(f.header.targetClientId, b->id);
            EXPECT_EQ(f.header.sessionId, session);
            EXPECT_EQ(f.header.sequence, i + 1);
            EXPECT_EQ(f.ciphertext.size(), toB(int(i) + 2).size() + 16);
        }
        EXPECT_EQ(A().meshTxPackets_, 32u);
        EXPECT_EQ(A().meshSessions_[b->id].txSequence, 33u);
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 32u);
        EXPECT_EQ(B().meshSessions_[a->id].rxHighestSequence, 32u);

        // B answers on the same session, straight away.
        EXPECT_TRUE(B().trySendMeshPacket_(packet(b->ip, a->ip, "back")));
        ASSERT_EQ(frames.size(), 1u);
        pumpFrames();
        EXPECT_EQ(A().meshRxPackets_, 1u);
    });
    EXPECT_EQ(occurrences(log(*b), "Mesh V2 dropped"), 0u) << log(*b);
}

TEST_F(MeshDataPlaneTest, ForgedReplayedAndMisaddressedFramesChangeNothing) {
    pair();
    on([&] {
        A().startMeshSession_(peerRecord(A(), b->id), false);
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        const TqString session = B().meshSessions_[a->id].sessionId;
        for (int n = 1; n <= 3; ++n)
            ASSERT_TRUE(A().trySendMeshPacket_(toB(n)));
        ASSERT_EQ(frames.size(), 3u);
        const TqByteArray first = frames[0].bytes, second = frames[1].bytes, third = frames[2].bytes;
        frames.clear();

        // Sequence 2 forged (one ciphertext byte flipped), many times: dropped, and the window is not
        // touched, so the genuine frame 2 still passes afterwards.
        TqByteArray forged = second;
        forged.data()[forged.size() - 20] ^= 0x01;
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(B().handleMeshBinaryFrame_(forged));
        EXPECT_EQ(B().meshRxPackets_, 0u);
        EXPECT_EQ(B().meshSessions_[a->id].rxHighestSequence, 0u);
        EXPECT_TRUE(B().handleMeshBinaryFrame_(second));
        EXPECT_TRUE(B().handleMeshBinaryFrame_(first));
        EXPECT_EQ(B().meshRxPackets_, 2u);
        // Replays of accepted frames are refused by the window.
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(B().handleMeshBinaryFrame_(first));
            EXPECT_TRUE(B().handleMeshBinaryFrame_(second));
        }
        EXPECT_EQ(B().meshRxPackets_, 2u);

        // Frames that are not for B, or not frames: false, for the caller to log.
        orvex::meshv2::DataFrame other = decoded(third);
        other.header.targetClientId = "client-z";
        EXPECT_FALSE(B().handleMeshBinaryFrame_(orvex::meshv2::encodeDataFrame(other)));
        EXPECT_FALSE(B().handleMeshBinaryFrame_(TqByteArray("OM2D")));
        orvex::meshv2::DataFrame zero = decoded(third);
        zero.header.sequence = 0;
        EXPECT_FALSE(B().handleMeshBinaryFrame_(orvex::meshv2::encodeDataFrame(zero)));
        // A frame under a session B does not hold, from a peer whose session works: dropped, and
        // the working session is not given up for it.
        orvex::meshv2::DataFrame stray = decoded(third);
        stray.header.sessionId = "00000000000000000000000000000000";
        EXPECT_TRUE(B().handleMeshBinaryFrame_(orvex::meshv2::encodeDataFrame(stray)));
        EXPECT_TRUE(wire.empty());

        // The session went on through all of it, and no close was sent.
        EXPECT_TRUE(pairedUsable(*a, *b));
        EXPECT_EQ(B().meshSessions_[a->id].sessionId, session);
        EXPECT_TRUE(closes(b->id, a->id).empty());
        EXPECT_TRUE(B().handleMeshBinaryFrame_(third));
        EXPECT_EQ(B().meshRxPackets_, 3u);
    });
    const std::string text = log(*b);
    // One line per kind, then at most one a second.
    const std::size_t decrypt = occurrences(text, "Mesh V2 decrypt failed from peer client-a: ");
    const std::size_t replay =
        occurrences(text, "Mesh V2 dropped frame from peer client-a due to replay/sequence window validation");
    EXPECT_GE(decrypt, 1u);
    EXPECT_LE(decrypt, 3u) << text;
    EXPECT_GE(replay, 1u);
    EXPECT_LE(replay, 3u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 dropped frame from unknown session 00000000000000000000000000000000"), 1u);
}

TEST_F(MeshDataPlaneTest, DecryptedPacketsMustCarryThePeersAndOwnAddresses) {
    pair();
    on([&] {
        A().startMeshSession_(peerRecord(A(), b->id), false);
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        // A sends as if from an address it does not hold: sealed fine, refused by B after opening.
        const auto found = A().meshSessions_.find(b->id);
        ASSERT_TRUE(A().sendEncryptedMeshPacket_(found->second, packet("10.66.0.9", b->ip, "spoof")));
        ASSERT_TRUE(A().sendEncryptedMeshPacket_(found->second, packet(a->ip, "10.66.0.9", "elsewhere")));
        ASSERT_TRUE(A().sendEncryptedMeshPacket_(found->second, toB(1)));
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 1u);
        EXPECT_TRUE(pairedUsable(*a, *b));
    });
    const std::string text = log(*b);
    EXPECT_EQ(occurrences(text, "Mesh V2 dropped decrypted packet from peer client-a: source-ip-mismatch:10.66.0.9!="
                                "10.66.0.2"),
              1u)
        << text;
}

TEST_F(MeshDataPlaneTest, AFullPathDropsThePacketAndAFailedOneResetsTheSession) {
    pair();
    on([&] {
        A().startMeshSession_(peerRecord(A(), b->id), false);
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        const TqString session = A().meshSessions_[b->id].sessionId;

        frameResult = Result::Refused;
        for (int n = 1; n <= 5; ++n)
            EXPECT_TRUE(A().trySendMeshPacket_(toB(n)));
        EXPECT_EQ(A().meshTxPackets_, 0u);
        EXPECT_EQ(A().meshSessions_[b->id].txSequence, 1u) << "nothing counts as sent";
        EXPECT_EQ(A().meshSessions_[b->id].sessionId, session);
        EXPECT_TRUE(A().meshSessions_[b->id].pendingPackets.isEmpty()) << "refused packets are dropped";
        EXPECT_TRUE(wire.empty());

        frameResult = Result::Sent;
        EXPECT_TRUE(A().trySendMeshPacket_(toB(6)));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(decoded(frames.front().bytes).header.sequence, 1u);
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 1u);

        // A hard failure: the session is reset, the packet waits for the new one.
        frameResult = Result::Failed;
        EXPECT_TRUE(A().trySendMeshPacket_(toB(7)));
        EXPECT_EQ(A().meshTxPackets_, 1u);
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionOpen);
        EXPECT_NE(A().meshSessions_[b->id].sessionId, session);
        EXPECT_EQ(A().meshSessions_[b->id].pendingPackets.size(), 1u);
        frameResult = Result::Sent;
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        ASSERT_EQ(frames.size(), 1u);
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 2u);
    });
    const std::string text = log(*a);
    EXPECT_EQ(occurrences(text, "Mesh V2 session reset for peer client-b after send failure"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 dropped packet for peer client-b: transport busy"), 1u) << text;
}

TEST_F(MeshDataPlaneTest, AFailedFlushRequeuesThePacketLastAndStops) {
    pair();
    on([&] {
        for (int n = 1; n <= 3; ++n)
            EXPECT_TRUE(A().trySendMeshPacket_(toB(n)));
        // Up to the finalize: A is established and waits for ready.
        frameResult = Result::Failed;
        pump();
        auto& s = A().meshSessions_[b->id];
        ASSERT_TRUE(s.established && s.peerReady);
        ASSERT_EQ(s.pendingPackets.size(), 3u);
        EXPECT_EQ(payloadOf(s.pendingPackets[0]), "n2");
        EXPECT_EQ(payloadOf(s.pendingPackets[2]), "n1");
        EXPECT_EQ(s.txSequence, 1u);
        frameResult = Result::Sent;
        A().flushMeshPendingPackets_(s);
        EXPECT_TRUE(s.pendingPackets.isEmpty());
        ASSERT_EQ(frames.size(), 3u);
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 3u);
    });
}

// Every packet asks whether the offline mesh may carry it while the control channel is down; the
// answer follows each change of the trigger and group texts, also back and forth.
TEST_F(MeshDataPlaneTest, OfflineTransportFollowsEveryChangeOfItsTexts) {
    Device& d = addAgent("dp-offline", "10.70.0.9");
    struct Step {
        const char* trigger;
        const char* group;
        bool usable;
    } const steps[] = {
        {"server_unavailable", "239.77.0.9", true},
        {" Server_Unavailable\t", "239.77.0.9", true},
        {"server-unavailable", "239.77.0.9", false},
        {"server_unavailable", "239.77.0.9", true},
        {"server_unavailable", " \r\n", false},
        {"server_unavailable", "239.77.0.10", true},
        {"", "239.77.0.10", false},
        {"SERVER_UNAVAILABLE", "239.77.0.10", true},
    };
    on([&] {
        OrvexVpnAgent& agent = *d.agent;
        agent.meshV2OfflineEnabled_ = true;
        agent.meshV2OfflineMulticastPort_ = 47019;
        agent.meshOfflineActive_ = true;
        for (Step const& step : steps) {
            agent.meshV2OfflineTrigger_ = step.trigger;
            agent.meshV2OfflineMulticastGroup_ = step.group;
            EXPECT_EQ(agent.canUseMeshOfflineTransport_(), step.usable) << step.trigger << " " << step.group;
            EXPECT_EQ(agent.canUseMeshOfflineTransport_(), step.usable) << step.trigger << " " << step.group;
        }
        agent.meshV2OfflineMulticastPort_ = 65536;
        EXPECT_FALSE(agent.canUseMeshOfflineTransport_());
        agent.meshV2OfflineMulticastPort_ = 65535;
        EXPECT_TRUE(agent.canUseMeshOfflineTransport_());
        agent.meshV2OfflineEnabled_ = false;
        EXPECT_FALSE(agent.canUseMeshOfflineTransport_());
        agent.meshOfflineActive_ = false;
    });
}

TEST_F(MeshDataPlaneTest, TheResponderFirstFrameMakesAWaitingInitiatorUsable) {
    pair();
    on([&] {
        EXPECT_TRUE(A().trySendMeshPacket_(toB(1)));
        // Everything up to B's session-ready, which is lost.
        for (int guard = 0; !wire.empty() && guard < 10; ++guard) {
            Wire w = wire.front();
            wire.pop_front();
            if (w.message().action != ControlAction::SessionReady)
                device(w.to).agent->handleMeshControlMessage_(parse(w.text));
        }
        ASSERT_TRUE(A().meshSessions_[b->id].established);
        ASSERT_FALSE(A().meshSessions_[b->id].peerReady);
        EXPECT_EQ(A().meshSessions_[b->id].pendingPackets.size(), 1u);
        EXPECT_TRUE(frames.empty());
        EXPECT_TRUE(B().trySendMeshPacket_(packet(b->ip, a->ip, "hello")));
        ASSERT_EQ(frames.size(), 1u);
        // Delivering it makes A flush its waiting packet, which the pump hands on to B.
        pumpFrames();
        EXPECT_EQ(A().meshRxPackets_, 1u);
        EXPECT_TRUE(A().meshSessions_[b->id].peerReady);
        EXPECT_TRUE(A().meshSessions_[b->id].pendingPackets.isEmpty());
        EXPECT_EQ(A().meshTxPackets_, 1u);
        EXPECT_EQ(B().meshRxPackets_, 1u);
    });
}

TEST_F(MeshDataPlaneTest, AFrameForASessionThisSideLostStartsOneHandshakePerStalePeriod) {
    pair();
    on([&] {
        A().startMeshSession_(peerRecord(A(), b->id), false);
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        B().clearMeshSessions_();
        for (int n = 1; n <= 10; ++n)
            EXPECT_TRUE(A().trySendMeshPacket_(toB(n)));
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 0u);
        ASSERT_EQ(wire.size(), 1u) << "one open for ten frames";
        EXPECT_EQ(wire.front().from, b->id);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionOpen);
        // The open replaces A's session beside the old one; A's packets then use the new one.
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        EXPECT_TRUE(A().trySendMeshPacket_(toB(11)));
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 1u);

        // A frame claiming an unlisted sender starts nothing.
        orvex::meshv2::DataFrame f;
        f.header.sourceClientId = "client-nobody";
        f.header.targetClientId = b->id;
        f.header.sessionId = "11111111111111111111111111111111";
        f.header.sequence = 1;
        f.ciphertext = TqByteArray(std::string(40, 'x').data(), 40);
        EXPECT_TRUE(B().handleMeshBinaryFrame_(orvex::meshv2::encodeDataFrame(f)));
        EXPECT_TRUE(wire.empty());
    });
}

TEST_F(MeshDataPlaneTest, UnverifiedPeersAndRekeyByCount) {
    pair();
    Device& c = addScripted("client-c", "10.66.0.4");
    on([&] {
        // C is listed without verification on A's side.
        TqJsonArray peers;
        peers.append(peerObject(*b));
        peers.append(peerObject(c, 1, false));
        A().applyMeshPeerList_("hs-1", peers);
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(A().trySendMeshPacket_(packet(a->ip, c.ip, "u")));
        EXPECT_TRUE(wire.empty());

        A().startMeshSession_(peerRecord(A(), b->id), false);
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        // The count limit has a floor of 1048576 frames.
        A().meshRekeyPacketLimit_ = 5;
        A().meshSessions_[b->id].txSequence = 1048575;
        EXPECT_TRUE(A().trySendMeshPacket_(toB(1)));
        EXPECT_EQ(frames.size(), 1u);
        EXPECT_TRUE(wire.empty());
        EXPECT_TRUE(A().trySendMeshPacket_(toB(2)));
        EXPECT_EQ(frames.size(), 1u) << "the packet that triggers the rekey waits";
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire.front().message().action, ControlAction::SessionRekey);
        frames.clear();
        pump();
        ASSERT_TRUE(pairedUsable(*a, *b));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(decoded(frames.front().bytes).header.sequence, 1u);
        pumpFrames();
        EXPECT_EQ(B().meshRxPackets_, 1u);
    });
    const std::string text = log(*a);
    const std::size_t lines =
        occurrences(text, "Mesh V2 dropped packet for peer client-c: peer identity is not operator-verified");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u) << text;
}

// ---- UDP relay set-up from the welcome

TEST_F(MeshDataPlaneTest, TheWelcomeSetsTheRelayUpOnlyWhenItAnnouncesAUsableOne) {
    tqtest::MeshUdpRelay relay;
    ASSERT_TRUE(relay.ok());
    Device& a = addAgent("client-a", "10.66.0.2");
    const std::string port = std::to_string(relay.port());
    struct Case {
        std::string mesh; // the welcome's "meshV2" member, as JSON
        bool on;
        const char* supported = "wss,udp";
        const char* preference = "auto";
    };
    const std::string good = R"("transport": {"supportsUdp": true}, "udpBindToken": "tok", "udpHost": "127.0.0.1")";
    const Case cases[] = {
        {"{" + good + ", \"udpPort\": " + port + "}", true},
        {R"({"transport": {"supportsUdp": 1}, "udpBindToken": "tok", "udpHost": "127.0.0.1", "udpPort": )" + port + "}",
         true},
        // Without "udpHost" the control channel's host is used.
        {R"({"transport": {"supportsUdp": true}, "udpBindToken": "tok", "udpPort": )" + port + "}", true},
        {"{" + good + ", \"udpPort\": " + port + ".9}", true},
        {"{" + good + ", \"udpPort\": " + port + "}", false, "wss"},
        {"{" + good + ", \"udpPort\": " + port + "}", false, "wss,udp", "wss"},
        {R"({"transport": {"supportsUdp": 0}, "udpBindToken": "tok", "udpHost": "127.0.0.1", "udpPort": )" + port + "}",
         false},
        {R"({"transport": {"supportsUdp": "yes"}, "udpBindToken": "tok", "udpHost": "127.0.0.1", "udpPort": )" + port +
             "}",
         false},
        {R"({"udpBindToken": "tok", "udpHost": "127.0.0.1", "udpPort": )" + port + "}", false},
        {"{" + good + "}", false},
        {"{" + good + ", \"udpPort\": 0}", false},
        {"{" + good + ", \"udpPort\": 70000}", false},
        {"{" + good + ", \"udpPort\": -3}", false},
        {R"({"transport": {"supportsUdp": true}, "udpBindToken": "  ", "udpHost": "127.0.0.1", "udpPort": )" + port + "}",
         false},
        {R"({"transport": {"supportsUdp": true}, "udpBindToken": "tok", "udpHost": " ", "udpPort": )" + port + "}",
         false},
        {"[]", false},
    };
    for (Case const& c : cases) {
        bool configured = false;
        on([&] {
            OrvexVpnAgent& agent = *a.agent;
            agent.wsUrl_ = "wss://127.0.0.1:9800/hs-1";
            agent.meshSupportedTransports_ = c.supported;
            agent.meshDataTransport_ = c.preference;
            TqJsonObject welcome = parse(R"({"ok": true, "ip": "10.66.0.2"})");
            TqJsonDocument document;
            TqString error;
            document.loadFromJson(TqString(c.mesh), error);
            welcome["meshV2"] = document.root();
            configured = agent.configureMeshUdpFromWelcome_(welcome);
            EXPECT_EQ(agent.meshUdpRelayPort_ != 0, c.on) << c.mesh;
            EXPECT_EQ(agent.meshUdpSocket_->isOpen(), c.on) << c.mesh;
            EXPECT_FALSE(agent.meshUdpReady_) << "a new welcome waits for a new echo";
        });
        EXPECT_EQ(configured, c.on) << c.mesh;
        if (!c.on)
            continue;
        EXPECT_TRUE(tqtest::waitFor(
            [&] {
                bool ready = false;
                on([&] { ready = a.agent->meshUdpReady_; });
                return ready;
            },
            20s))
            << c.mesh << log(a);
    }
    const std::string text = log(a);
    EXPECT_EQ(occurrences(text, "Mesh V2 UDP relay ready via 127.0.0.1:" + port), 4u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 UDP bind sent to 127.0.0.1:" + port), 4u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 UDP relay port 70000 is out of range; the relay stays off"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 UDP relay port -3 is out of range; the relay stays off"), 1u) << text;
    EXPECT_EQ(occurrences(text, "Mesh V2 UDP relay port 0 is out of range; the relay stays off"), 1u) << text;
    EXPECT_EQ(relay.binds(), 4u);
}

} // namespace
