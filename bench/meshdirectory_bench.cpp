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
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "agent/mesh/orvexmeshpeerdirectory.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "support/meshv2testissuer.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

namespace {

constexpr int kPeers = 1000;

struct Fixture {
    tqtest::MeshV2TestIssuer issuer;
    OrvexMeshOfflineLocalAssignment own;
    TqJsonArray peers;       // as the offline cache keeps them: with their signed bundles
    TqJsonArray serverPeers; // as the control server lists them: address, names and identity
    std::vector<orvex::meshv2::OfflinePeerBundle> bundles;

    Fixture() {
        own = tqtest::assignmentFor(issuer.issue("hs1", "me", "10.6.0.2", tqtest::MeshV2TestIssuer::makeIdentity()));
        for (int i = 0; i < kPeers; ++i) {
            const TqString ip = "10.6." + TqString::number(3 + i / 250) + "." + TqString::number(1 + i % 250);
            bundles.push_back(
                issuer.issue("hs1", "peer-" + TqString::number(i), ip, tqtest::MeshV2TestIssuer::makeIdentity()));
            TqJsonObject peer = tqtest::peerObjectFor(bundles.back());
            peer["machineName"] = "host-" + TqString::number(i);
            peers.append(peer);
            TqJsonObject listed;
            listed["id"] = bundles.back().clientId;
            listed["reservedIp"] = ip;
            listed["currentIp"] = "192.0.2." + TqString::number(1 + i % 250);
            listed["machineName"] = "host-" + TqString::number(i);
            listed["username"] = "user" + TqString::number(i % 17);
            listed["meshV2"] = bundles.back().identity.toJson();
            serverPeers.append(listed);
        }
    }
};

const Fixture& fixture() {
    static const Fixture instance;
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
    const Fixture& f = fixture();
    std::vector<unsigned char> key;
    orvexmeshcrypto_detail::decodeBase64_(f.issuer.publicKey(), key, nullptr);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<TqString> texts;
    std::vector<std::vector<unsigned char>> signatures;
    for (const auto& bundle : f.bundles) {
        texts.push_back(orvex::meshv2::offlineBundleCanonicalPayload(bundle));
        signatures.emplace_back();
        orvexmeshcrypto_detail::decodeBase64_(bundle.signature, signatures.back(), nullptr);
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
                EVP_DigestVerify(ctx, signatures[i].data(), signatures[i].size(),
                                 reinterpret_cast<const unsigned char*>(texts[i].data()), texts[i].size()) != 1)
                state.SkipWithError("raw verify failed");
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPeers);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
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
