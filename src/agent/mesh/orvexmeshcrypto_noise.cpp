/*
 * Carries out the handshake steps declared on OrvexMeshCrypto. It builds the symmetric state from
 * the protocol name and the prologue, mixes data into the handshake hash and key material into the
 * chaining key, seals or opens payloads under the current cipher key, and finally splits the
 * chaining key into two transport keys. Each step works on a caller-owned state passed by
 * reference. Hashing, HKDF and ChaCha20-Poly1305 come from orvexmeshcrypto_detail.
 */
#include "agent/mesh/orvexmeshcrypto.h"

#include "agent/mesh/orvexmeshcrypto_p.h"

#include <cstring>

using namespace orvexmeshcrypto_detail;

namespace {

// The name is exactly 32 characters, so initializeNoiseXX takes the padding branch and uses these
// bytes themselves as h and ck rather than their hash.
constexpr char kNoiseXXProtocolName_[] = "Noise_XX_25519_ChaChaPoly_SHA256";

void setError(TqString* error, const TqString& text) {
    if (error)
        *error = text;
}

void clearError(TqString* error) {
    if (error)
        error->clear();
}

// Returns true when the caller must stop; only then is the error text set, and a valid state
// leaves it untouched.
bool refuseInvalidState(const OrvexMeshNoiseHandshakeState& state, TqString* error) {
    if (state.isValid())
        return false;
    setError(error, "Invalid Noise handshake state");
    return true;
}

// HKDF(chaining key, key material) with an empty info: two 32-byte outputs.
bool hkdfPair(const TqByteArray& chainingKey, const TqByteArray& keyMaterial, TqByteArray& first, TqByteArray& second,
              TqString* error) {
    // Any extract or expand length other than 32 or 64 counts as failure; first gets bytes 0–31 of
    // the expansion and second bytes 32–63.
    const TqByteArray prk = hkdfExtract_(chainingKey, keyMaterial, error);
    if (prk.size() != 32)
        return false;
    TqByteArray okm;
    if (!hkdfExpand_(prk, TqByteArray(), 64, okm, error) || okm.size() != 64)
        return false;
    first = okm.mid(0, 32);
    second = okm.mid(32, 32);
    return true;
}

} // namespace

bool OrvexMeshCrypto::initializeNoiseXX(const TqByteArray& prologue, OrvexMeshNoiseHandshakeState& state,
                                        TqString* error) {
    // Resetting first means a failure below leaves an empty, invalid state instead of a previous
    // session's values.
    state = OrvexMeshNoiseHandshakeState();
    // sizeof counts the terminating zero, hence the minus one: 32 here, so resize adds no bytes.
    const std::size_t nameSize = sizeof kNoiseXXProtocolName_ - 1;
    TqByteArray hash;
    if (nameSize <= 32) {
        hash = TqByteArray(kNoiseXXProtocolName_, nameSize);
        hash.resize(32, '\0');
    } else {
        hash = sha256Bytes_(TqByteArray(kNoiseXXProtocolName_, nameSize), error);
        if (hash.size() != 32)
            return false;
    }
    state.handshakeHash = hash;
    // ck and h start equal; the prologue mix that follows changes only h.
    state.chainingKey = hash;
    if (!noiseMixHash(state, prologue, error))
        return false;
    clearError(error);
    return state.isValid();
}

bool OrvexMeshCrypto::noiseMixHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& data, TqString* error) {
    if (refuseInvalidState(state, error))
        return false;
    TqByteArray input = state.handshakeHash;
    input.append(data);
    state.handshakeHash = sha256Bytes_(input, error);
    if (state.handshakeHash.size() != 32)
        return false;
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::noiseMixKey(OrvexMeshNoiseHandshakeState& state, const TqByteArray& keyMaterial,
                                  TqString* error) {
    if (!state.isValid() || keyMaterial.isEmpty()) {
        setError(error, "Invalid Noise mix key input");
        return false;
    }
    TqByteArray chainingKey;
    TqByteArray key;
    if (!hkdfPair(state.chainingKey, keyMaterial, chainingKey, key, error))
        return false;
    state.chainingKey = chainingKey;
    state.cipher.key = key;
    // Each new key starts its own nonce sequence, so the first message sealed under it uses nonce
    // 0.
    state.cipher.nonce = 0;
    clearError(error);
    return true;
}

bool OrvexMeshCrypto::noiseEncryptAndHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& plaintext,
                                          TqByteArray& ciphertext, TqString* error) {
    if (refuseInvalidState(state, error))
        return false;
    const TqByteArray input = plaintext; // the output may be the same array
    if (state.cipher.isValid()) {
        if (!encryptChaCha20Poly1305_(state.cipher.key, noiseNonce_(state.cipher.nonce), state.handshakeHash,
                                      input, ciphertext, error))
            return false;
        // The nonce advances only after a successful seal.
        ++state.cipher.nonce;
    } else {
        // Before any key mix the payload goes out in clear, yet it is still mixed into h.
        ciphertext = input;
    }
    // Hashing the sealed bytes matches the receiver, which hashes what it received, so both sides
    // keep the same h.
    return noiseMixHash(state, ciphertext, error);
}

bool OrvexMeshCrypto::noiseDecryptAndHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& ciphertext,
                                          TqByteArray& plaintext, TqString* error) {
    if (refuseInvalidState(state, error))
        return false;
    // The hash takes the input as received, so keep it apart from an output that may be the same array.
    const TqByteArray received = ciphertext;
    // Opening needs the same nonce and h the sender used, so both sides must run the steps in the
    // same order; a failed tag check returns before the nonce or h change.
    if (state.cipher.isValid()) {
        if (!decryptChaCha20Poly1305_(state.cipher.key, noiseNonce_(state.cipher.nonce), state.handshakeHash,
                                      received, plaintext, error))
            return false;
        ++state.cipher.nonce;
    } else {
        plaintext = received;
    }
    return noiseMixHash(state, received, error);
}

bool OrvexMeshCrypto::noiseSplit(const OrvexMeshNoiseHandshakeState& state, bool initiator, TqByteArray& sendKey,
                                 TqByteArray& receiveKey, TqString* error) {
    sendKey.clear();
    receiveKey.clear();
    if (refuseInvalidState(state, error))
        return false;
    TqByteArray k1;
    TqByteArray k2;
    // Empty key material here; k1 is the initiator's send key and the responder's receive key.
    if (!hkdfPair(state.chainingKey, TqByteArray(), k1, k2, error))
        return false;
    sendKey = initiator ? k1 : k2;
    receiveKey = initiator ? k2 : k1;
    clearError(error);
    return true;
}
