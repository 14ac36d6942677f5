#pragma once

// The offline bundle server's signing key in this process, for tests and benchmarks that need many
// signed bundles quickly. It signs with OrvexMeshCrypto over offlineBundleCanonicalPayload, so it
// proves nothing about the canonical text itself: meshv2bundleservice.h is the independent issuer.
//
// Example:
//     tqtest::MeshV2TestIssuer server;
//     const auto own = server.issue("hs1", "dev-1", "10.6.7.2", server.makeIdentity());
//     OrvexMeshOfflineLocalAssignment assignment = tqtest::assignmentFor(own);

#include "agent/mesh/offlineprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "core/types/tqcrypto.h"

#include <ctime>
#include <functional>
#include <string>

namespace tqtest {

// The server's signing key, here in the test process.
class MeshV2TestIssuer {
public:
    explicit MeshV2TestIssuer(TqString keyId = "offline-signer-1") : keyId_(std::move(keyId)) {
        OrvexMeshCrypto::generateEd25519KeyPair(keys_);
    }

    // The same signing key under another key id.
    MeshV2TestIssuer withKeyId(const TqString& keyId) const {
        MeshV2TestIssuer copy = *this;
        copy.keyId_ = keyId;
        return copy;
    }

    const TqString& publicKey() const { return keys_.publicKey; }
    const TqString& keyId() const { return keyId_; }

    // A fresh verified device identity (its private keys are not kept).
    static orvex::meshv2::DevicePublicIdentity makeIdentity() {
        OrvexMeshKeyPair identityKeys;
        OrvexMeshKeyPair staticKeys;
        OrvexMeshCrypto::generateEd25519KeyPair(identityKeys);
        OrvexMeshCrypto::generateX25519KeyPair(staticKeys);
        orvex::meshv2::DevicePublicIdentity identity;
        identity.identityPublicKey = identityKeys.publicKey;
        identity.staticEncryptionPublicKey = staticKeys.publicKey;
        const std::string joined = (identityKeys.publicKey + "|" + staticKeys.publicKey).toStdString();
        identity.fingerprint = TqCrypto::hexEncode(TqCrypto::computeHash(joined, TqCrypto::Sha256));
        identity.verifiedAt = "2024-05-01T10:00:00Z";
        identity.supportedTransports = "wss,udp";
        identity.keyVersion = 1;
        identity.e2eeCapable = true;
        return identity;
    }

    // A valid bundle for the device, signed after `adjust` (when given) has changed it.
    orvex::meshv2::OfflinePeerBundle
    issue(const TqString& hotspot, const TqString& clientId, const TqString& reservedIp,
          const orvex::meshv2::DevicePublicIdentity& identity,
          const std::function<void(orvex::meshv2::OfflinePeerBundle&)>& adjust = nullptr) const {
        orvex::meshv2::OfflinePeerBundle bundle;
        bundle.hotspot = hotspot;
        bundle.groupHash = orvex::meshv2::offlineGroupHash(hotspot, keys_.publicKey);
        bundle.clientId = clientId;
        bundle.reservedIp = reservedIp;
        bundle.subnet = "10.6.7.0";
        bundle.gateway = "10.6.7.1";
        bundle.prefix = 24;
        bundle.mtu = 1320;
        bundle.identity = identity;
        bundle.issuedAt = std::int64_t(std::time(nullptr)) - 60;
        bundle.expiresAt = bundle.issuedAt + 86400;
        bundle.epoch = 1;
        bundle.signerKeyId = keyId_;
        bundle.signerPublicKey = keys_.publicKey;
        if (adjust)
            adjust(bundle);
        sign(bundle);
        return bundle;
    }

    void sign(orvex::meshv2::OfflinePeerBundle& bundle) const {
        OrvexMeshCrypto::signEd25519(
            keys_.privateKey, TqByteArray(orvex::meshv2::offlineBundleCanonicalPayload(bundle)), bundle.signature);
    }

private:
    OrvexMeshKeyPair keys_;
    TqString keyId_;
};

// A peer list element as the agent keeps it for an accepted bundle.
inline TqJsonObject peerObjectFor(const orvex::meshv2::OfflinePeerBundle& bundle) {
    TqJsonObject peer;
    peer["clientId"] = bundle.clientId;
    peer["reservedIp"] = bundle.reservedIp;
    peer["currentIp"] = bundle.reservedIp;
    peer["meshV2"] = bundle.identity.toJson();
    peer["offlineBundle"] = bundle.toJson();
    return peer;
}

// The device's own assignment that goes with its bundle.
inline OrvexMeshOfflineLocalAssignment assignmentFor(const orvex::meshv2::OfflinePeerBundle& bundle) {
    OrvexMeshOfflineLocalAssignment assignment;
    assignment.ip = bundle.reservedIp;
    assignment.subnet = bundle.subnet;
    assignment.gateway = bundle.gateway;
    assignment.prefix = bundle.prefix;
    assignment.mtu = bundle.mtu;
    assignment.offlineBundle = bundle.toJson();
    return assignment;
}

} // namespace tqtest
