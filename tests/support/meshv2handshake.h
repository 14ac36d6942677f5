/*
 * Drives the three-message Noise XX session handshake of Mesh V2, one role per object, through
 * OrvexMeshCrypto's steps. The public `state` carries the handshake between calls, so the calls
 * must come in order: Initiator open, Responder onOpen, Initiator onAck, Responder onFinalize.
 * Both sides build the same prologue, with the initiator's id and key version first, and mix the
 * two ephemeral key texts in the same order. Their DH steps are paired so that both chains match:
 * ephemeral with ephemeral, then the initiator's ephemeral with the responder's static, then the
 * initiator's static with the responder's ephemeral. After the last step, noiseSplit leaves
 * sendKey and receiveKey on each side.
 */
#pragma once

// The two roles of a Mesh V2 session handshake driven through OrvexMeshCrypto's steps, message by
// message, as the agent's session code runs them: for the library's tests and benchmarks, and as the
// C++ side against the Python model (tests/support/meshv2_model.py). Failures carry the crypto text or
// "static-key-mismatch" / "non-empty-payload".

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "core/types/tqcrypto.h"

#include <vector>

namespace tqtest {

struct MeshV2RoleConfig {
    TqString sessionId;
    TqString localId;
    TqString peerId;
    // Goes into every outgoing message's keyVersion and, for the initiator, into the prologue as
    // its own version.
    int localKeyVersion = 1;
    int peerKeyVersion = 1; // the initiator's idea of the responder's version (from its directory)
    OrvexMeshKeyPair staticKeys;
    TqString peerStaticPublicKey; // as published for the peer
    OrvexMeshKeyPair ephemeralKeys; // made anew when empty
    TqByteArray payload;            // sent in messages 2 and 3; empty in the real protocol
    orvex::meshv2::ControlAction openAction = orvex::meshv2::ControlAction::SessionOpen;
};

inline TqString meshV2Base64(const TqByteArray& bytes) {
    return TqString(TqCrypto::base64Encode(bytes.constData(), bytes.size()));
}

// Trims the text first; a decoding error is not reported back, since no error text is passed.
inline TqByteArray meshV2Unbase64(const TqString& text) {
    std::vector<unsigned char> raw;
    orvexmeshcrypto_detail::decodeBase64_(text.trimmed(), raw, nullptr);
    return TqByteArray(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// What a public key contributes to the transcript: the bytes of its trimmed Base64 text.
inline TqByteArray meshV2KeyTextBytes(const TqString& keyText) {
    return TqByteArray(keyText.trimmed());
}

class MeshV2Role {
public:
    explicit MeshV2Role(MeshV2RoleConfig config) : config_(std::move(config)) {}

    // Both keys stay empty until noiseSplit succeeds at the end of onAck or onFinalize.
    TqByteArray sendKey;
    TqByteArray receiveKey;
    OrvexMeshNoiseHandshakeState state;

    const MeshV2RoleConfig& config() const { return config_; }

protected:
    // An ephemeral pair given in the config is kept as is, which gives a fixed exchange to set
    // against the Python model.
    bool ensureEphemeral_(TqString* error) {
        return config_.ephemeralKeys.isValid() || OrvexMeshCrypto::generateX25519KeyPair(config_.ephemeralKeys, error);
    }

    // Each DH result is mixed into the chaining key at once; a failed derivation stops the chain
    // before MixKey runs.
    bool mixDh_(const TqString& privateKey, const TqString& publicKey, TqString* error) {
        TqByteArray secret;
        return OrvexMeshCrypto::deriveSharedSecretX25519(privateKey, publicKey, secret, error) &&
               OrvexMeshCrypto::noiseMixKey(state, secret, error);
    }

    bool readStatic_(const orvex::meshv2::SessionControlMessage& message, TqString* error) {
        TqByteArray learnt;
        if (!OrvexMeshCrypto::noiseDecryptAndHash(state, meshV2Unbase64(message.staticKeyCiphertext), learnt, error))
            return false;
        // Both texts are trimmed, so whitespace around the published key does not count as a
        // mismatch.
        if (TqString(learnt).trimmed() != config_.peerStaticPublicKey.trimmed()) {
            if (error)
                *error = "static-key-mismatch";
            return false;
        }
        return true;
    }

    bool readPayload_(const orvex::meshv2::SessionControlMessage& message, TqString* error) {
        TqByteArray payload;
        if (!OrvexMeshCrypto::noiseDecryptAndHash(state, meshV2Unbase64(message.payloadCiphertext), payload, error))
            return false;
        // The payload is decrypted first, so the hash absorbs it; only then does a non-empty one
        // fail the step.
        if (!payload.isEmpty()) {
            if (error)
                *error = "non-empty-payload";
            return false;
        }
        return true;
    }

    // EncryptAndHash(own static key text), MixKey(DH(own static, peer's ephemeral)), EncryptAndHash(payload).
    bool writeStaticAndPayload_(orvex::meshv2::SessionControlMessage& out, const TqString& peerEphemeral,
                                TqString* error) {
        TqByteArray staticCiphertext;
        TqByteArray payloadCiphertext;
        if (!OrvexMeshCrypto::noiseEncryptAndHash(state, meshV2KeyTextBytes(config_.staticKeys.publicKey),
                                                  staticCiphertext, error))
            return false;
        // This DH must follow the static key's encryption: the peer decrypts that key under the
        // earlier key state and only then mixes the same secret.
        if (!mixDh_(config_.staticKeys.privateKey, peerEphemeral, error) ||
            !OrvexMeshCrypto::noiseEncryptAndHash(state, config_.payload, payloadCiphertext, error))
            return false;
        out.staticKeyCiphertext = meshV2Base64(staticCiphertext);
        out.payloadCiphertext = meshV2Base64(payloadCiphertext);
        return true;
    }

    // Fills only the routing fields and the key version; callers add the ephemeral key or the
    // ciphertexts.
    orvex::meshv2::SessionControlMessage message_(orvex::meshv2::ControlAction action) const {
        orvex::meshv2::SessionControlMessage m;
        m.action = action;
        m.sourceClientId = config_.localId;
        m.targetClientId = config_.peerId;
        m.sessionId = config_.sessionId;
        m.keyVersion = config_.localKeyVersion;
        return m;
    }

    MeshV2RoleConfig config_;
};

class MeshV2Initiator : public MeshV2Role {
public:
    using MeshV2Role::MeshV2Role;

    // Message 1: only the ephemeral key; nothing enters the state yet.
    bool open(orvex::meshv2::SessionControlMessage& out, TqString* error = nullptr) {
        if (!ensureEphemeral_(error))
            return false;
        // The state is not touched here: the initiator initializes it only in onAck, once the
        // responder's ephemeral key is known.
        out = message_(config_.openAction);
        out.ephemeralPubKey = config_.ephemeralKeys.publicKey;
        return true;
    }

    // Message 2 in, message 3 out, and the transport keys.
    bool onAck(const orvex::meshv2::SessionControlMessage& ack, orvex::meshv2::SessionControlMessage& finalize,
               TqString* error = nullptr) {
        using orvex::meshv2::noiseSessionPrologue;
        const TqString& e = config_.ephemeralKeys.privateKey;
        // The order matters. The prologue, own ephemeral and peer ephemeral are mixed, then ee,
        // then the responder's static is read, then es, then the payload. That mirrors what onOpen
        // wrote.
        if (!OrvexMeshCrypto::initializeNoiseXX(noiseSessionPrologue(config_.sessionId, config_.localId,
                                                                     config_.peerId, config_.localKeyVersion,
                                                                     config_.peerKeyVersion),
                                                state, error) ||
            !OrvexMeshCrypto::noiseMixHash(state, meshV2KeyTextBytes(config_.ephemeralKeys.publicKey), error) ||
            !OrvexMeshCrypto::noiseMixHash(state, meshV2KeyTextBytes(ack.ephemeralPubKey), error) ||
            !mixDh_(e, ack.ephemeralPubKey, error) || !readStatic_(ack, error) ||
            !mixDh_(e, config_.peerStaticPublicKey, error) || !readPayload_(ack, error))
            return false;
        finalize = message_(orvex::meshv2::ControlAction::SessionFinalize);
        // `true` marks the initiator side, so its send key should be the responder's receive key.
        return writeStaticAndPayload_(finalize, ack.ephemeralPubKey, error) &&
               OrvexMeshCrypto::noiseSplit(state, true, sendKey, receiveKey, error);
    }
};

class MeshV2Responder : public MeshV2Role {
public:
    using MeshV2Role::MeshV2Role;

    // Message 1 in, message 2 out.
    bool onOpen(const orvex::meshv2::SessionControlMessage& open, orvex::meshv2::SessionControlMessage& ack,
                TqString* error = nullptr) {
        using orvex::meshv2::noiseSessionPrologue;
        if (!ensureEphemeral_(error))
            return false;
        peerEphemeral_ = open.ephemeralPubKey;
        // The ids and versions are swapped against the initiator's call. Using open.keyVersion,
        // the initiator comes first on both sides, so the prologues hash alike.
        if (!OrvexMeshCrypto::initializeNoiseXX(noiseSessionPrologue(config_.sessionId, config_.peerId,
                                                                     config_.localId, open.keyVersion,
                                                                     config_.localKeyVersion),
                                                state, error) ||
            !OrvexMeshCrypto::noiseMixHash(state, meshV2KeyTextBytes(peerEphemeral_), error) ||
            !OrvexMeshCrypto::noiseMixHash(state, meshV2KeyTextBytes(config_.ephemeralKeys.publicKey), error) ||
            !mixDh_(config_.ephemeralKeys.privateKey, peerEphemeral_, error))
            return false;
        // The new action is Ack, while the source, target and session come from this side's own
        // config rather than from the open message.
        ack = message_(orvex::meshv2::ControlAction::SessionAck);
        ack.ephemeralPubKey = config_.ephemeralKeys.publicKey;
        return writeStaticAndPayload_(ack, peerEphemeral_, error);
    }

    // Message 3 in, and the transport keys.
    bool onFinalize(const orvex::meshv2::SessionControlMessage& finalize, TqString* error = nullptr) {
        // Reads in the order the initiator wrote: static key, then DH of the responder's ephemeral
        // with that static key, then the payload, then the split with `false`.
        return readStatic_(finalize, error) &&
               mixDh_(config_.ephemeralKeys.privateKey, config_.peerStaticPublicKey, error) &&
               readPayload_(finalize, error) && OrvexMeshCrypto::noiseSplit(state, false, sendKey, receiveKey, error);
    }

private:
    // The initiator's ephemeral key from message 1, used for the ee and se DH steps in onOpen.
    TqString peerEphemeral_;
};

} // namespace tqtest
