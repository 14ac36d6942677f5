// The agent's step for a control server's peer list of 1000 devices, each with an offline bundle
// signed by the tests' issuer, from the text message as the control channel hands it over to the
// directory, the offline cache and its file; timed on the agent's thread, where packets wait
// meanwhile.
// - The same list again (nothing changed; the target is 5 ms), as the same text and as the same
//   peers in another text: against parsing the message's text alone, the least any reading of it
//   costs. `file_rewritten` counts repeats that replaced the cache file (it should stay 0).
// - The first list (every bundle checked, the cache file written): against libcrypto verifying the
//   same 1000 signatures directly.
// - The list with one device's bundle new (one check, one write of the file): against the same
//   verification floor of one signature, taken from the first list's.
#include "agent/mesh/offlineprotocol_p.h"
#include "tqbenchmeshagents.h"
#include "tqbenchmeshpeers.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>

namespace {

constexpr const char* kHotspot = "hs-1";

// One agent (the pair's first) that holds its own signed assignment for the hotspot.
class Agent : public tqbench::MeshAgents {
public:
    Agent() : MeshAgents(TqString("bench-peerlist"), TqString("BenchPeerListAgent")), peers(kHotspot, id(0), "10.6.0.2") {
        on([&] {
            OrvexVpnAgent& a = agent(0);
            a.assignedIp_ = peers.own.ip;
            a.assignedSubnet_ = peers.own.subnet;
            a.assignedGateway_ = peers.own.gateway;
            a.assignedPrefix_ = peers.own.prefix;
            a.assignedMtu_ = peers.own.mtu;
            a.persistMeshOfflineLocalAssignment_(kHotspot, peers.ownBundle.toJson());
            cacheFile = OrvexMeshOfflineCacheStore(TqString("ORVEX"), TqString("OrvexVpnAgent")).filePath().toStdString();
        });
        text = messageText(peers.peers);
    }

    static TqString messageText(TqJsonArray const& list) {
        TqJsonObject message;
        message["type"] = TqString("mesh-v2-peers");
        message["hotspot"] = TqString(kHotspot);
        message["peers"] = list;
        return TqJsonDocument(message).toJson(TqJsonDocument::Compact);
    }

    // The agent takes the message as it arrives; the seconds it spent on its thread.
    double feed(TqString const& message) {
        double seconds = 0;
        on([&] {
            const auto start = std::chrono::steady_clock::now();
            agent(0).onWsTextReceived_(message);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        return seconds;
    }

    // The agent forgets the hotspot's peers and every bundle check it remembers.
    void forget() {
        on([&] {
            OrvexVpnAgent& a = agent(0);
            orvex::meshv2::detail::forgetVerifiedBundles();
            a.meshOfflinePeerInput_.erase(kHotspot);
            a.meshOfflineCachedPeers_.erase(kHotspot);
            a.vpnEndpointDevicesByHotspot_.erase(kHotspot);
            a.rebuildMeshPeerDirectory_();
        });
    }

    std::uint64_t listed() {
        std::uint64_t count = 0;
        on([&] { count = agent(0).meshPeerDirectory_.size(); });
        return count;
    }

    // The cache file's identity: a replaced file has a new inode or a new modification time.
    std::string fileStamp() const {
        struct stat st{};
        if (::stat(cacheFile.c_str(), &st) != 0)
            return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }

    tqbench::MeshPeers peers;
    TqString text;
    std::string cacheFile;
};

Agent& agent() {
    static Agent instance;
    return instance;
}

void checkListed(benchmark::State& state, Agent& a) {
    // The agent itself is not a peer of its own directory; every listed device is.
    if (a.listed() != std::uint64_t(tqbench::MeshPeers::kCount))
        state.SkipWithError("the directory does not hold every peer");
}

void BM_AgentPeerListRepeated(benchmark::State& state) {
    Agent& a = agent();
    a.forget();
    a.feed(a.text);
    int rewritten = 0;
    for (auto _ : state) {
        const std::string before = a.fileStamp();
        state.SetIterationTime(a.feed(a.text));
        rewritten += a.fileStamp() != before;
    }
    checkListed(state, a);
    state.counters["file_rewritten"] = rewritten;
}

// The same peers in a text that differs from the last one (compact and indented in turn): the list
// goes the whole way (parse, the filed list compared, the directory rebuilt), its bundle checks
// remembered and the file not rewritten.
void BM_AgentPeerListSamePeersOtherText(benchmark::State& state) {
    Agent& a = agent();
    a.forget();
    a.feed(a.text);
    TqJsonObject message;
    message["type"] = TqString("mesh-v2-peers");
    message["hotspot"] = TqString(kHotspot);
    message["peers"] = a.peers.peers;
    const TqString texts[2] = {TqJsonDocument(message).toJson(TqJsonDocument::Indented), a.text};
    int rewritten = 0;
    int turn = 0;
    for (auto _ : state) {
        const std::string before = a.fileStamp();
        state.SetIterationTime(a.feed(texts[turn++ % 2]));
        rewritten += a.fileStamp() != before;
    }
    checkListed(state, a);
    state.counters["file_rewritten"] = rewritten;
}

void BM_ParsePeerListText(benchmark::State& state) {
    Agent& a = agent();
    for (auto _ : state) {
        TqJsonDocument document;
        TqString error;
        document.loadFromJson(a.text, error);
        benchmark::DoNotOptimize(document.root().toObject().size());
    }
}

void BM_AgentPeerListFirst(benchmark::State& state) {
    Agent& a = agent();
    for (auto _ : state) {
        a.forget();
        state.SetIterationTime(a.feed(a.text));
    }
    checkListed(state, a);
}

void BM_RawEd25519Verify1000(benchmark::State& state) {
    tqbench::RawEd25519Check check(agent().peers);
    for (auto _ : state)
        if (!check.verifyAll())
            state.SkipWithError("raw verify failed");
}

// The last device comes back with a new identity and a new bundle each time.
void BM_AgentPeerListOneNew(benchmark::State& state) {
    Agent& a = agent();
    a.forget();
    a.feed(a.text);
    TqJsonArray list = a.peers.peers;
    const std::size_t last = list.size() - 1;
    const orvex::meshv2::OfflinePeerBundle& old = a.peers.bundles[last];
    for (auto _ : state) {
        const auto bundle =
            a.peers.issuer.issue(kHotspot, old.clientId, old.reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
        list[last] = tqtest::peerObjectFor(bundle);
        const TqString text = Agent::messageText(list);
        state.SetIterationTime(a.feed(text));
    }
    checkListed(state, a);
    a.forget();
}

} // namespace

BENCHMARK(BM_AgentPeerListRepeated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListSamePeersOtherText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePeerListText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListFirst)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEd25519Verify1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListOneNew)->UseManualTime()->Unit(benchmark::kMillisecond);
