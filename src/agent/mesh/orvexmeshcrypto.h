#pragma once

#include "core/types/tqbytearray.h"
#include "core/types/tqstring.h"

#include <cstdint>

// A key pair as the mesh code holds it: standard Base64 text (with "=" padding) of the raw 32-byte
// keys, X25519 or Ed25519.
struct OrvexMeshKeyPair {
    TqString publicKey;
    TqString privateKey;

    // Both texts are non-empty after trimming; the keys are not decoded.
    bool isValid() const;
};

// The cipher half of a handshake's symmetric state: no key until the first mix of key material, then
// a 32-byte key and the count of messages sealed or opened under it.
struct OrvexMeshNoiseCipherState {
    TqByteArray key;
    std::uint64_t nonce = 0;

    bool isValid() const { return key.size() == 32; }
};

// The symmetric state of one session handshake: chaining key, handshake hash and cipher state. Empty
// when constructed; valid (both 32 bytes) once initialised. It belongs to one session and one thread.
struct OrvexMeshNoiseHandshakeState {
    TqByteArray chainingKey;
    TqByteArray handshakeHash;
    OrvexMeshNoiseCipherState cipher;

    bool isValid() const { return chainingKey.size() == 32 && handshakeHash.size() == 32; }
};

// The mesh code's cryptography over libcrypto, as static operations: X25519 and Ed25519 keys as
// Base64 text, key agreement, signatures, ChaCha20-Poly1305 sealing of tunnel packets with the frame's
// sequence number as nonce, key derivation, random bytes, and the steps of the session handshake.
//
// Every operation returns false (or an empty result) on failure with the reason in `error` when it is
// given, and leaves `error` empty on success. An output argument is emptied first, so it must not be
// one of the inputs (the handshake steps alone allow that). Nothing throws on bad input. Any thread
// may call at any time: what outlives a call is kept per thread and only saves work. The packet
// cipher contexts keep their last key, so a stream of packets under one session key only sets a new
// nonce; the HMAC, key import and key generation contexts are reused; the last public keys read are
// kept, and so are the public halves of the last X25519 private keys used or made (under a digest of
// the private key, which itself is not kept), so reading a private key does not compute its public
// half again.
//
// The handshake is a three-message exchange modelled on Noise XX (X25519, ChaCha20-Poly1305,
// SHA-256) but not interoperable with standard Noise: public keys enter it as their Base64 text and
// the first message's payload is not mixed. Callers drive the state with initializeNoiseXX, then the
// token operations in the pattern's order, then noiseSplit.
class OrvexMeshCrypto {
public:
    OrvexMeshCrypto() = delete;

    // A new key pair; both fields are emptied first.
    static bool generateX25519KeyPair(OrvexMeshKeyPair& pair, TqString* error = nullptr);
    static bool generateEd25519KeyPair(OrvexMeshKeyPair& pair, TqString* error = nullptr);

    // The 32-byte X25519 result of the own private key and the peer's public key. A peer key of low
    // order (an all-zero result) is refused by the library and fails.
    static bool deriveSharedSecretX25519(const TqString& privateKey, const TqString& peerPublicKey, TqByteArray& out,
                                         TqString* error = nullptr);

    // The Base64 text of the 64-byte Ed25519 signature of the message.
    static bool signEd25519(const TqString& privateKey, const TqByteArray& message, TqString& signature,
                            TqString* error = nullptr);
    // True when the signature verifies. A signature text that decodes to nothing fails with no text;
    // one that does not verify fails with "Invalid Mesh V2 signature".
    static bool verifyEd25519(const TqString& publicKey, const TqByteArray& message, const TqString& signature,
                              TqString* error = nullptr);

    // Seals a tunnel packet under a 32-byte key with the sequence number as nonce (big-endian in the
    // last eight of twelve bytes): the output is the ciphertext followed by the 16-byte tag.
    static bool encryptPacket(const TqByteArray& key, std::uint64_t sequence, const TqByteArray& associatedData,
                              const TqByteArray& plaintext, TqByteArray& out, TqString* error = nullptr);
    // Opens what encryptPacket sealed; "Mesh V2 packet authentication failed" when the tag does not match.
    static bool decryptPacket(const TqByteArray& key, std::uint64_t sequence, const TqByteArray& associatedData,
                              const TqByteArray& ciphertext, TqByteArray& out, TqString* error = nullptr);

    // That many random bytes; a count of 0 or less gives an empty output and succeeds.
    static bool randomBytes(int count, TqByteArray& out, TqString* error = nullptr);

    // ee ‖ es ‖ se of a handshake between the two key pairs (96 bytes, the same on both sides).
    static bool deriveHandshakeSecret(const TqString& localEphemeralPrivateKey, const TqString& remoteEphemeralPublicKey,
                                      const TqString& localStaticPrivateKey, const TqString& remoteStaticPublicKey,
                                      bool initiator, TqByteArray& out, TqString* error = nullptr);
    // Two 32-byte keys from HKDF-SHA-256 over the shared secret with the info "mesh-v2-session-keys";
    // the initiator's send key is the responder's receive key.
    static bool deriveSessionKeys(const TqByteArray& sharedSecret, const TqByteArray& salt, bool initiator,
                                  TqByteArray& sendKey, TqByteArray& receiveKey, TqString* error = nullptr);

    // Handshake steps. Every step but the first needs an initialised state and fails on an empty one
    // with "Invalid Noise handshake state" ("Invalid Noise mix key input" for noiseMixKey, which also
    // refuses empty key material). A failed step leaves the state as it was.
    //
    // Starts over: h and ck from the protocol name "Noise_XX_25519_ChaChaPoly_SHA256", then the
    // prologue mixed in (even when empty).
    static bool initializeNoiseXX(const TqByteArray& prologue, OrvexMeshNoiseHandshakeState& state,
                                  TqString* error = nullptr);
    // h = SHA-256(h ‖ data).
    static bool noiseMixHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& data, TqString* error = nullptr);
    // ck, k = HKDF(ck, key material); the message counter starts again at 0.
    static bool noiseMixKey(OrvexMeshNoiseHandshakeState& state, const TqByteArray& keyMaterial,
                            TqString* error = nullptr);
    // Seals with h as associated data once there is a key (a copy before), then mixes the output.
    static bool noiseEncryptAndHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& plaintext,
                                    TqByteArray& ciphertext, TqString* error = nullptr);
    // Opens with h as associated data once there is a key (a copy before), then mixes the input.
    static bool noiseDecryptAndHash(OrvexMeshNoiseHandshakeState& state, const TqByteArray& ciphertext,
                                    TqByteArray& plaintext, TqString* error = nullptr);
    // The two transport keys; the initiator sends with the first. The state is not changed.
    static bool noiseSplit(const OrvexMeshNoiseHandshakeState& state, bool initiator, TqByteArray& sendKey,
                           TqByteArray& receiveKey, TqString* error = nullptr);
};
