#pragma once

// A hotspot of 1000 peers with offline bundles signed by the tests' issuer, and the own assignment
// that anchors them, for the benchmarks of the peer-list work (the mesh library's and the agent's);
// beside it the raw Ed25519 verification of the same signatures with libcrypto used directly, the
// floor of any first check of those bundles.
//
// Example:
//     const tqbench::MeshPeers peers("hs1", "me", "10.6.0.2");
//     OrvexMeshOfflineCacheStore::filterVerifiedPeers(peers.peers, "hs1", peers.own);

#include "agent/mesh/offlineprotocol.h"
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "support/meshv2testissuer.h"

#include <openssl/evp.h>

#include <vector>

namespace tqbench {

struct MeshPeers {
    static constexpr int kCount = 1000;

    tqtest::MeshV2TestIssuer issuer;
    orvex::meshv2::OfflinePeerBundle ownBundle;
    OrvexMeshOfflineLocalAssignment own;
    TqJsonArray peers;       // as the offline cache keeps them: with their signed bundles
    TqJsonArray serverPeers; // as the control server lists them: address, names and identity
    std::vector<orvex::meshv2::OfflinePeerBundle> bundles;

    // The own device `ownId` at `ownIp` in `hotspot`; the peers at 10.6.3.1 and on.
    MeshPeers(TqString const& hotspot, TqString const& ownId, TqString const& ownIp) {
        ownBundle = issuer.issue(hotspot, ownId, ownIp, tqtest::MeshV2TestIssuer::makeIdentity());
        own = tqtest::assignmentFor(ownBundle);
        for (int i = 0; i < kCount; ++i) {
            const TqString ip = "10.6." + TqString::number(3 + i / 250) + "." + TqString::number(1 + i % 250);
            bundles.push_back(
                issuer.issue(hotspot, "peer-" + TqString::number(i), ip, tqtest::MeshV2TestIssuer::makeIdentity()));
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

// The peers' canonical texts and signatures, decoded once, checked with libcrypto directly under the
// issuer's key.
class RawEd25519Check {
public:
    explicit RawEd25519Check(MeshPeers const& peers) {
        std::vector<unsigned char> key;
        orvexmeshcrypto_detail::decodeBase64_(peers.issuer.publicKey(), key, nullptr);
        key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
        ctx_ = EVP_MD_CTX_new();
        for (auto const& bundle : peers.bundles) {
            texts_.push_back(orvex::meshv2::offlineBundleCanonicalPayload(bundle));
            signatures_.emplace_back();
            orvexmeshcrypto_detail::decodeBase64_(bundle.signature, signatures_.back(), nullptr);
        }
    }
    ~RawEd25519Check() {
        EVP_MD_CTX_free(ctx_);
        EVP_PKEY_free(key_);
    }
    RawEd25519Check(RawEd25519Check const&) = delete;
    RawEd25519Check& operator=(RawEd25519Check const&) = delete;

    // Verifies every signature; false when one fails.
    bool verifyAll() {
        bool ok = true;
        for (std::size_t i = 0; i < texts_.size(); ++i)
            ok = EVP_DigestVerifyInit(ctx_, nullptr, nullptr, nullptr, key_) == 1 &&
                 EVP_DigestVerify(ctx_, signatures_[i].data(), signatures_[i].size(),
                                  reinterpret_cast<const unsigned char*>(texts_[i].data()), texts_[i].size()) == 1 &&
                 ok;
        return ok;
    }

private:
    EVP_PKEY* key_ = nullptr;
    EVP_MD_CTX* ctx_ = nullptr;
    std::vector<TqString> texts_;
    std::vector<std::vector<unsigned char>> signatures_;
};

} // namespace tqbench
