// What one gossip datagram costs the agent's thread in offline mode with 1000 peers cached for the
// hotspot (their bundles signed by the tests' issuer), from the datagram's bytes as the offline
// socket hands them over to the end of the handling:
// - a peer's gossip replayed (what any host on the LAN can send at will): its sender's bundle is the
//   one already cached; range 1 adds the 16 peer bundles that a peer with an established offline
//   session lists. `Replayed` is each datagram handled in full (as from a sender whose turn it is);
//   `ReplayedBackToBack` the same datagram from one sender again and again, as a replaying host
//   sends it;
// - against reading the same datagram alone (parse and message), the least any handling costs;
// - and against the fresh-bundle path: the sender comes with a newer bundle each time, which is
//   checked, filed and listed, and the cache file written.
// Every iteration is timed on the agent's loop.
#include "agent/mesh/offlineprotocol.h"
#include "tqbenchmeshpeeragent.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr const char* kHotspot = "hs-1";
constexpr int kListed = 16;

using Clock = std::chrono::steady_clock;
using orvex::meshv2::OfflineDatagram;
using orvex::meshv2::OfflineGossipMessage;
using orvex::meshv2::OfflinePeerBundle;

// Agent 0 of the pair, offline for the hotspot with the 1000 peers cached and its own signed
// assignment; no socket: the datagrams are handed to it as its receive loop would.
class Agent : public tqbench::MeshPeerAgent {
public:
    Agent() : MeshPeerAgent(TqString("bench-gossip"), TqString("BenchGossipAgent"), kHotspot) {
        on([&] {
            OrvexVpnAgent& a = agent(0);
            a.persistMeshOfflinePeers_(kHotspot, peers.peers);
            a.meshV2OfflineEnabled_ = true;
            a.meshV2OfflineMulticastGroup_ = "239.77.0.1";
            a.meshV2OfflineMulticastPort_ = 47011;
            a.meshOfflineActive_ = true;
            a.rebuildMeshPeerDirectory_();
        });
    }

    // The gossip of peer `source` with `bundle` as its own; with `listed`, the next 16 peers' bundles.
    TqByteArray gossip(OfflinePeerBundle const& bundle, bool listed) const {
        OfflineGossipMessage message;
        message.groupHash = bundle.groupHash;
        message.sourceBundle = bundle;
        message.hopLimit = 1;
        if (listed)
            for (int i = 1; i <= kListed; ++i)
                message.peers.append(peers.bundles[std::size_t(i)].toJson());
        return TqByteArray(TqJsonDocument(message.toJson()).toJson(TqJsonDocument::Compact));
    }

    // An established offline session with peer 0 (its peer lists are read only then), or none.
    void sessionWithSource(bool established) {
        on([&] {
            OrvexVpnAgent& a = agent(0);
            const TqString source = peers.bundles[0].clientId;
            if (!established) {
                a.meshSessions_.erase(source);
                return;
            }
            OrvexVpnAgent::MeshSessionState_ session;
            session.peerId = source;
            session.sessionId = "bench-session-0";
            session.established = true;
            session.peerReady = true;
            session.offline = true;
            session.offlineEndpointKnown = true;
            session.offlineHost = kSender;
            session.offlinePort = kPort;
            a.meshSessions_[source] = session;
        });
    }

    // What the receive loop does with one datagram from the sender; the seconds it took. With
    // `turn`, the sender's turn has come (the agent's budget for gossip starts afresh first).
    double receive(TqByteArray const& datagram, std::uint16_t port, bool turn) {
        double seconds = 0;
        on([&] {
            if (turn) {
                agent(0).meshOfflineGossipBudget_.lastAt.clear();
                agent(0).meshOfflineGossipBudget_.inWindow = 0;
            }
            const auto start = Clock::now();
            const OfflineDatagram message = orvex::meshv2::readOfflineDatagram(datagram.constData(), datagram.size());
            if (message.kind == OfflineDatagram::Kind::Gossip)
                agent(0).handleMeshOfflineGossip_(message.gossip, kSender, port);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
        });
        return seconds;
    }

    static constexpr const char* kSender = "10.97.0.12";
    static constexpr std::uint16_t kPort = 47011;
};

Agent& agent() {
    static Agent instance;
    return instance;
}

void BM_GossipParseOnly(benchmark::State& state) {
    Agent& a = agent();
    const TqByteArray datagram = a.gossip(a.peers.bundles[0], state.range(0) != 0);
    for (auto _ : state) {
        const OfflineDatagram message = orvex::meshv2::readOfflineDatagram(datagram.constData(), datagram.size());
        if (message.kind != OfflineDatagram::Kind::Gossip)
            state.SkipWithError("not read as gossip");
    }
    state.counters["bytes"] = double(datagram.size());
}

// Range 0: a gossip as an answer to an announcement; 1: with the peers a session's gossip lists.
// Each handled in full (`turn`), or back to back from one sender.
void replayed(benchmark::State& state, bool turn) {
    Agent& a = agent();
    const bool listed = state.range(0) != 0;
    a.sessionWithSource(listed);
    const TqByteArray datagram = a.gossip(a.peers.bundles[0], listed);
    a.receive(datagram, Agent::kPort, true);
    for (auto _ : state)
        state.SetIterationTime(a.receive(datagram, Agent::kPort, turn));
    a.checkListed(state);
    a.sessionWithSource(false);
}

void BM_GossipReplayed(benchmark::State& state) {
    replayed(state, true);
}

void BM_GossipReplayedBackToBack(benchmark::State& state) {
    replayed(state, false);
}

void BM_GossipFreshBundle(benchmark::State& state) {
    Agent& a = agent();
    const OfflinePeerBundle& old = a.peers.bundles[0];
    int newer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Issued a second later each time: newer than the one filed before.
        const OfflinePeerBundle fresh =
            a.peers.issuer.issue(kHotspot, old.clientId, old.reservedIp, tqtest::MeshV2TestIssuer::makeIdentity(),
                                 [&](OfflinePeerBundle& b) { b.issuedAt += ++newer; });
        const TqByteArray datagram = a.gossip(fresh, false);
        state.ResumeTiming();
        state.SetIterationTime(a.receive(datagram, Agent::kPort, true));
    }
    a.checkListed(state);
}

} // namespace

BENCHMARK(BM_GossipParseOnly)->ArgName("Listed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GossipReplayed)->ArgName("Listed")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GossipReplayedBackToBack)
    ->ArgName("Listed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GossipFreshBundle)->UseManualTime()->Unit(benchmark::kMicrosecond);
