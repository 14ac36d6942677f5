#pragma once

#include "agent/mesh/meshprotocol.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqstring.h"

// The device's own mesh identity: its public part, usable wherever a DevicePublicIdentity is
// expected, and the Base64 texts of the two raw 32-byte private keys (Ed25519 identity, X25519 static).
struct DeviceIdentitySnapshot : orvex::meshv2::DevicePublicIdentity {
    TqString identityPrivateKey;
    TqString staticEncryptionPrivateKey;

    // The public part is valid and both private keys, trimmed, are non-empty.
    bool isValid() const;
};

// Owns the device's long-term Mesh V2 identity: an Ed25519 identity key pair, an X25519 static key
// pair, the fingerprint that binds the two public keys (SHA-256 over their Base64 texts joined by
// "|", in lower-case hex) and a key version. The public values live in the settings file of
// "ORVEX"/"OrvexVpnAgent" (group "meshV2Identity"), the private keys in the secret store
// "meshV2Identity" of the same application.
//
// The identity is made on first use and loaded on later runs. Only an identity that is missing (no
// settings group, a public value or a secret that is not there, a key version below 1) is made anew;
// one that exists but cannot be read (a secret of the wrong owner or mode, an unreadable settings
// file, an I/O error) is never replaced: ensureLoaded fails with the store's text and every file
// stays as it was. Identities made here have key version 1, are E2EE-capable and prefer "auto" over
// "wss,udp"; a loaded identity gets the same transport values, which are not stored.
//
// Not thread-safe: one thread (the agent's) uses an object. Loading and storing do blocking file I/O
// of a few hundred bytes; once loaded, ensureLoaded returns at once.
class OrvexMeshDeviceIdentity {
public:
    // True when a valid identity is in snapshot(); the error text (may be null) is emptied then. On
    // failure the snapshot stays as it was and the error names the cause: the crypto library's text,
    // the secret store's text, "Invalid Mesh V2 identity snapshot", "Unable to read Mesh V2 identity
    // settings" or "Unable to save Mesh V2 identity settings". A later call tries again from the start.
    bool ensureLoaded(TqString* error = nullptr);
    // The current identity; callers test isValid() before they use it.
    const DeviceIdentitySnapshot& snapshot() const { return snapshot_; }
    // The public part's DevicePublicIdentity::toJson().
    TqJsonObject publicIdentityJson() const;

private:
    enum class LoadResult_ { Loaded, Missing, Unreadable };

    // Reads the stored identity. Missing when any part of it is not there or it is incomplete;
    // Unreadable (with the cause in `error`) when every part is there but one cannot be read.
    LoadResult_ loadFromSettings_(DeviceIdentitySnapshot& snapshot, TqString* error) const;
    bool generateSnapshot_(DeviceIdentitySnapshot& snapshot, TqString* error) const;
    // Private keys first, then the public values; a failure takes back what was written.
    bool persistSnapshot_(const DeviceIdentitySnapshot& snapshot, TqString* error) const;

    DeviceIdentitySnapshot snapshot_;
    bool loaded_ = false;
};
