#pragma once

#include "agent/mesh/meshprotocol.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqstring.h"

#include <cstddef>
#include <cstdint>

// The wire library of the offline mesh, in which devices of one hotspot keep talking over the local
// network while the control server is gone: the signed offline bundle with which the server vouches
// for one device, the four datagram messages (announce, negotiate, gossip, relay) with their JSON
// forms, the canonical text a bundle's Ed25519 signature covers, the group and bundle hashes, and the
// structural validity rules.
//
// Value types and functions without state, usable from any thread. Readers never fail: a missing
// member or one of another kind gives the default or the value of the reading rules, and validity is
// a separate question (isValid()). Texts are read trimmed and written as stored. The hashes throw
// std::runtime_error only when the crypto library cannot compute SHA-256.
//
// Bundles are signed by the server only. A reader verifies the signature over the bytes of
// offlineBundleCanonicalPayload() before it keeps or uses a bundle; verifyOfflineBundleSignature()
// does that and remembers what it has verified.
namespace orvex::meshv2 {

// What a server's signature vouches for: one device admitted to one hotspot's offline group, with
// its overlay address and public mesh identity, for a span of time. Times are Unix seconds.
struct OfflinePeerBundle {
    TqString hotspot;
    TqString groupHash; // offlineGroupHash(hotspot, signerPublicKey): 64 lower-case hex characters
    TqString clientId;
    TqString reservedIp;
    TqString subnet;
    TqString gateway;
    int prefix = 0;
    int mtu = 0;
    DevicePublicIdentity identity; // "meshV2"
    TqString rights = "mesh-v2-offline";
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;
    int epoch = 0;
    TqString signerKeyId;
    TqString signerPublicKey; // Base64 of the signer's raw 32-byte Ed25519 public key
    TqString signature;       // Base64 of the Ed25519 signature over the canonical text

    // Structurally sound: hotspot and a group hash that matches it and the signer key; device id and
    // address; prefix >= 1, mtu >= 576; a valid, verified, unrevoked identity; the one known right;
    // 0 < issuedAt < expiresAt; epoch >= 0; signer key id, key and signature present. Neither the
    // clock nor the signature is consulted.
    bool isValid() const;
    // Expiry is inclusive: expiresAt <= now.
    bool isExpired(long now) const;
    // Every signed member ("version" 1 and the fields but the signature).
    TqJsonObject payloadJson() const;
    // payloadJson() with "signature" and "bundleHash".
    TqJsonObject toJson() const;
    // The identity comes from "meshV2" when that is an object, else from the bundle's own e2ee keys;
    // an empty "rights" reads as "mesh-v2-offline".
    static OfflinePeerBundle fromJson(const TqJsonObject& object);
    // The `expiresAt` fromJson() reads from the object, without reading the rest.
    static std::int64_t expiresAtOf(const TqJsonObject& object);
};

// "mesh-v2-offline-announce": an active device's multicast call to its group.
struct OfflineAnnounceMessage {
    TqString groupHash;
    TqString nonce;

    bool isValid() const;
    TqJsonObject toJson() const;
    static OfflineAnnounceMessage fromJson(const TqJsonObject& object);
};

// "mesh-v2-offline-negotiate": a session control message sent straight to a peer.
struct OfflineNegotiateMessage {
    TqString groupHash;
    SessionControlMessage control;

    bool isValid() const;
    TqJsonObject toJson() const;
    // The control message from "control" when that is an object, else from the top level.
    static OfflineNegotiateMessage fromJson(const TqJsonObject& object);
};

// "mesh-v2-offline-gossip": the sender's own bundle and up to 16 bundles of peers it knows (in
// OfflinePeerBundle::toJson() form, copied unread).
struct OfflineGossipMessage {
    TqString groupHash;
    OfflinePeerBundle sourceBundle;
    TqJsonArray peers;
    int hopLimit = 1;

    bool isValid() const;
    TqJsonObject toJson() const;
    static OfflineGossipMessage fromJson(const TqJsonObject& object);
};

// "mesh-v2-offline-relay": a control message ("control") or an OM2D frame in Base64 ("data")
// forwarded hop by hop towards a peer that is not reachable directly.
struct OfflineRelayMessage {
    TqString groupHash;
    TqString relayId;
    TqString sourceClientId;      // the first sender
    TqString targetClientId;      // the final receiver
    TqString previousHopClientId; // the device that forwarded it last
    TqString payloadKind;         // "control" or "data"
    SessionControlMessage control;
    TqString dataFrameBase64;
    int ttl = 4;

    bool isValid() const;
    // "control" only for the kind "control", "dataFrameBase64" only for "data".
    TqJsonObject toJson() const;
    // The control message only from a "control" object (no top-level fallback).
    static OfflineRelayMessage fromJson(const TqJsonObject& object);
};

// One datagram received on the offline socket, sorted: one of the four messages, or (kind Other) bytes
// that are not one and may be a data frame. A JSON object text (after an optional UTF-8 byte-order
// mark) with at least one member is tested as announce, negotiate, gossip and relay, in that order;
// anything after the value but white space makes it Other.
struct OfflineDatagram {
    enum class Kind { Other, Announce, Negotiate, Gossip, Relay };
    Kind kind = Kind::Other;
    OfflineAnnounceMessage announce;
    OfflineNegotiateMessage negotiate;
    OfflineGossipMessage gossip;
    OfflineRelayMessage relay;
};
OfflineDatagram readOfflineDatagram(const char* data, std::size_t size);
// Whether the bytes start like a JSON object (after the optional mark and blanks), the only thing
// readOfflineDatagram may take for a message; a data frame never does.
bool mayBeOfflineMessage(const char* data, std::size_t size);

// Whether the object's "type" text is that message's type (byte for byte).
bool isOfflineAnnounceMessage(const TqJsonObject& object);
bool isOfflineNegotiateMessage(const TqJsonObject& object);
bool isOfflineGossipMessage(const TqJsonObject& object);
bool isOfflineRelayMessage(const TqJsonObject& object);

// The text the bundle's signature covers: "orvex-mesh-offline-bundle|1|" and 23 "|"-separated items,
// texts trimmed and written as <byte length>:<bytes>.
TqString offlineBundleCanonicalPayload(const OfflinePeerBundle& bundle);
// SHA-256 of "orvex-mesh-offline-group|<hotspot>|<signer key>" (both trimmed) in lower-case hex; an
// empty text when either is blank.
TqString offlineGroupHash(const TqString& hotspot, const TqString& signerPublicKey);
// SHA-256 of the canonical text, "|" and the trimmed signature, in lower-case hex.
TqString offlineBundleHash(const OfflinePeerBundle& bundle);

// OrvexMeshCrypto::verifyEd25519 of the bundle's signature over its canonical text with the given
// signer key. A success is remembered (process-wide, bounded, under the SHA-256 of key, signature
// and text), so the same bundle from the same signer is not verified again; failures are not.
bool verifyOfflineBundleSignature(const OfflinePeerBundle& bundle, const TqString& signerPublicKey,
                                  TqString* error = nullptr);

} // namespace orvex::meshv2
