// What the session layer consults per peer list and per received frame, against its floor.
// - filterVerifiedPeers over 1000 peers with signed bundles of one signer: the first pass (nothing
//   remembered, every signature verified) against the raw Ed25519 verify rate (libcrypto used
//   directly, one key, the same 1000 canonical texts), both in peers per second; a repeated pass
//   (every signature remembered) against a deep copy of the same peer array.
// - rebuild of the peer directory from the same 1000 peers, and from 1000 peers as the control server
//   lists them (no bundles), each against replacing a held copy of that list (what a directory that
//   keeps every peer object must do at least).
// - acceptRxSequence per frame, in order and with reordering, against a check that only compares
//   with the highest number (no replay window).
#include "agent/mesh/offlineprotocol_p.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "agent/mesh/orvexmeshpeerdirectory.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "tqbenchmeshpeers.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kPeers = tqbench::MeshPeers::kCount;

using Fixture = tqbench::MeshPeers;

const Fixture& fixture() {
    static const Fixture instance("hs1", "me", "10.6.0.2");
    return instance;
}

void BM_FilterVerifiedPeersFirstPass(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        orvex::meshv2::detail::forgetVerifiedBundles();
        state.ResumeTiming();
        const TqJsonArray kept = OrvexMeshOfflineCacheStore::filterVerifiedPeers(f.peers, "hs1", f.own);
        if (kept.size() != std::size_t(kPeers))
            state.SkipWithError("a peer did not verify");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

void BM_RawEd25519Verify(benchmark::State& state) {
    tqbench::RawEd25519Check check(fixture());
    for (auto _ : state)
        if (!check.verifyAll())
            state.SkipWithError("raw verify failed");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

void BM_FilterVerifiedPeersRepeated(benchmark::State& state) {
    const Fixture& f = fixture();
    OrvexMeshOfflineCacheStore::filterVerifiedPeers(f.peers, "hs1", f.own);
    for (auto _ : state) {
        const TqJsonArray kept = OrvexMeshOfflineCacheStore::filterVerifiedPeers(f.peers, "hs1", f.own);
        if (kept.size() != std::size_t(kPeers))
            state.SkipWithError("a peer did not verify");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

// Range 0: the offline cache's peers (with bundles); range 1: the control server's list.
const TqJsonArray& peerList(const Fixture& f, std::int64_t kind) {
    return kind == 0 ? f.peers : f.serverPeers;
}

void BM_DirectoryRebuild(benchmark::State& state) {
    const Fixture& f = fixture();
    const TqJsonArray& peers = peerList(f, state.range(0));
    OrvexMeshPeerDirectory directory;
    for (auto _ : state) {
        directory.rebuild(peers, "me");
        benchmark::DoNotOptimize(directory.findByOverlayIp("10.6.3.1"));
    }
    if (directory.size() != std::uint64_t(kPeers))
        state.SkipWithError("a peer is missing");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

void BM_CopyPeerArray(benchmark::State& state) {
    const Fixture& f = fixture();
    const TqJsonArray& peers = peerList(f, state.range(0));
    for (auto _ : state) {
        TqJsonArray copy = peers;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

// What a rebuild must do at least: replace the copy of the list it holds with a new one.
void BM_ReplacePeerArrayCopy(benchmark::State& state) {
    const Fixture& f = fixture();
    const TqJsonArray& peers = peerList(f, state.range(0));
    TqJsonArray held = peers;
    for (auto _ : state) {
        held = TqJsonArray();
        held = peers;
        benchmark::DoNotOptimize(held.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
}

// Sequence numbers as a receiver sees them: in order (range 0), or in bursts of 8 delivered in a
// shuffled order with one duplicate each (range 1).
std::vector<unsigned long> sequences(bool reordered) {
    std::vector<unsigned long> out;
    const int order[8] = {2, 1, 4, 3, 3, 6, 5, 8};
    for (unsigned long base = 0; out.size() < 4096; base += 8) {
        for (int i = 0; i < 8; ++i)
            out.push_back(reordered ? base + unsigned(order[i]) : base + unsigned(i) + 1);
    }
    return out;
}

void BM_AcceptRxSequence(benchmark::State& state) {
    const std::vector<unsigned long> input = sequences(state.range(0) != 0);
    unsigned long highest = 0;
    unsigned long bitmap = 0;
    unsigned long offset = 0;
    for (auto _ : state) {
        for (const unsigned long seq : input)
            benchmark::DoNotOptimize(OrvexMeshSessionPolicy::acceptRxSequence(highest, bitmap, offset + seq));
        offset += 4096;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
}

void BM_HighestOnlyCheck(benchmark::State& state) {
    const std::vector<unsigned long> input = sequences(state.range(0) != 0);
    unsigned long highest = 0;
    unsigned long offset = 0;
    for (auto _ : state) {
        for (const unsigned long seq : input) {
            const unsigned long value = offset + seq;
            const bool accepted = value > highest;
            if (accepted)
                highest = value;
            benchmark::DoNotOptimize(accepted);
        }
        offset += 4096;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
}

} // namespace

BENCHMARK(BM_FilterVerifiedPeersFirstPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEd25519Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterVerifiedPeersRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPeerArray)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectoryRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplacePeerArrayCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptRxSequence)->Arg(0)->Arg(1);
BENCHMARK(BM_HighestOnlyCheck)->Arg(0)->Arg(1);
