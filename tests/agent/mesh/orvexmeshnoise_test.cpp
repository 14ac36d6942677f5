/*
 * Tests the Noise XX handshake steps of OrvexMeshCrypto (initialisation, MixHash, MixKey,
 * EncryptAndHash, DecryptAndHash, Split) by recomputing each result with the framework's SHA-256
 * and the detail-namespace HMAC and ChaCha20-Poly1305 helpers. Full handshakes between the support
 * initiator and responder then check that the two sides derive swapped transport keys, that fixed
 * keys reproduce a golden transcript, and that the static key is compared as text. A fixture
 * drives an external model over JSON requests; the model keeps its role state between requests, so
 * each case sends a role request, then receive requests along open, ack and finalize. Library and
 * model are paired in both roles, and each injected fault must be refused by the other side with
 * the same error string.
 */
#include "agent/mesh/orvexmeshcrypto.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "core/types/tqcrypto.h"
#include "core/types/tqjsondocument.h"
#include "support/meshv2handshake.h"
#include "support/meshv2model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace orvexmeshcrypto_detail;
using orvex::meshv2::ControlAction;
using orvex::meshv2::SessionControlMessage;

namespace {

// The name is exactly 32 characters, the SHA-256 length, so initialisation uses its bytes unhashed
// as the first chaining key and hash before the prologue is mixed in.
const char* const kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";

// A malformed hex literal records a failed expectation that names the text, but the test keeps
// running with whatever fromHex returned.
TqByteArray hex(const std::string& text) {
    bool ok = false;
    const TqByteArray bytes = TqByteArray::fromHex(TqByteArray(text), &ok);
    EXPECT_TRUE(ok) << text;
    return bytes;
}

std::string hexOf(const TqByteArray& bytes) {
    return bytes.toHex().toStdString();
}

// SHA-256 through the framework's own digest, apart from the mesh code's.
TqByteArray frameworkSha256(const TqByteArray& data) {
    const auto digest = TqCrypto::computeHash(data.toStdString(), TqCrypto::Sha256);
    return TqByteArray(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Takes the first array by value, so the caller's copy is never changed by the append.
TqByteArray concat(TqByteArray a, const TqByteArray& b) {
    a.append(b);
    return a;
}

// The default prologue is non-empty, so the hash already differs from the bare protocol-name hash.
// A failed initialisation records a failure and still returns the state.
OrvexMeshNoiseHandshakeState initialised(const TqByteArray& prologue = TqByteArray("p")) {
    OrvexMeshNoiseHandshakeState state;
    EXPECT_TRUE(OrvexMeshCrypto::initializeNoiseXX(prologue, state));
    return state;
}

OrvexMeshKeyPair newX25519() {
    OrvexMeshKeyPair pair;
    EXPECT_TRUE(OrvexMeshCrypto::generateX25519KeyPair(pair));
    return pair;
}

// Fixed keys of the golden handshake: the statics are the two private keys of the X25519 example
// exchange, the ephemerals the bytes a0..bf and c0..df.
struct GoldenKeys {
    OrvexMeshKeyPair initiatorStatic{"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",
                                     "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="};
    OrvexMeshKeyPair responderStatic{"3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
                                     "XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os="};
    OrvexMeshKeyPair initiatorEphemeral{"YFpyXSpK3+6xop4X7dYhwbdZPujNvESsbEq24vgF0jw=",
                                        "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8="};
    OrvexMeshKeyPair responderEphemeral{"3CzKMejkO72R3/fkdcyjNH60eBB9W9dlq6SuSjDDXUQ=",
                                        "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t8="};
};

// Expected results of the golden run: message fields as base64 text and keys and final hash as
// hex. Both the library and the model are checked against them, so any change to a handshake step,
// the prologue inputs or the keys changes them.
const char* const kGoldenAckStatic = "ux7od9Ynt9fYzjcGBqc5e/buso28frSaluk9wwCjpaeT8E/oqNjLP1sKsdaRB29oDcVQi2zhABeZHq8Q";
const char* const kGoldenAckPayload = "rwNGRESlFizm4Iqpn981Qg==";
const char* const kGoldenFinalizeStatic =
    "uFY2wOTJGfvmYIwv2NTtGuk+cypS6l+XgPq7fOxdneqmMHaNz4x8xPceYAJTpbxdb4fgnzFYOSpQn9VN";
const char* const kGoldenFinalizePayload = "dkuBjds9kY+I6gAJHX2CgQ==";
const char* const kGoldenInitiatorSend = "addaba28ce9032f92a689205b85dc7fe2bf3a7d83bb3a569c6768dab191ec631";
const char* const kGoldenInitiatorReceive = "62c94cbf949dda5da57198db9da8c2281d86b3286e2420663790bbc913436932";
const char* const kGoldenFinalHash = "ae25256a7b5eb2f210d06c1b7fe59509bce13dfdab1465fe7ddde9d9a36736da";

// Both roles get the same session id, with the local and peer ids swapped by role. The other side
// is built by passing the pairs the other way round, as roleConfig(false, r, i). Key versions,
// ephemerals and payload keep their defaults unless a test sets them.
tqtest::MeshV2RoleConfig roleConfig(bool initiator, const OrvexMeshKeyPair& own, const OrvexMeshKeyPair& peer) {
    tqtest::MeshV2RoleConfig c;
    c.sessionId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    c.localId = initiator ? "alice-device" : "bob-device";
    c.peerId = initiator ? "bob-device" : "alice-device";
    c.staticKeys = own;
    c.peerStaticPublicKey = peer.publicKey;
    return c;
}

TqJsonObject toObject(const SessionControlMessage& m) {
    return m.toJson();
}

// Model answers carry the message the model would send next under "message".
SessionControlMessage fromAnswer(const TqJsonObject& answer) {
    return SessionControlMessage::fromJson(answer["message"].toObject());
}

// A request that makes the model take a role with the given keys.
TqJsonObject roleRequest(bool initiator, const tqtest::MeshV2RoleConfig& c) {
    TqJsonObject r;
    r["cmd"] = initiator ? "initiator" : "responder";
    r["sessionId"] = c.sessionId;
    r["localId"] = c.localId;
    r["peerId"] = c.peerId;
    r["localKeyVersion"] = c.localKeyVersion;
    r["peerKeyVersion"] = c.peerKeyVersion;
    r["staticPrivateKey"] = c.staticKeys.privateKey;
    r["staticPublicKey"] = c.staticKeys.publicKey;
    r["peerStaticPublicKey"] = c.peerStaticPublicKey;
    if (c.ephemeralKeys.isValid())
        r["ephemeralPrivateKey"] = c.ephemeralKeys.privateKey;
    if (!c.payload.isEmpty())
        r["payloadHex"] = TqString(c.payload.toHex());
    return r;
}

// Feeds a message to whichever role the model took in the latest role request; its answer holds
// the reply, or ok false with an error.
TqJsonObject receiveRequest(const SessionControlMessage& m) {
    TqJsonObject r;
    r["cmd"] = "receive";
    r["message"] = toObject(m);
    return r;
}

class OrvexMeshNoiseAgainstModel : public ::testing::Test {
protected:
    // When the model cannot run the test is skipped, not failed. Once it is available, failing to
    // start is a hard failure.
    void SetUp() override {
        if (!model_.available())
            GTEST_SKIP() << model_.unavailableReason();
        ASSERT_TRUE(model_.start());
    }
    void TearDown() override {
        // A skipped test never started the model, so stop is only called, and its exit status
        // checked as 0, when the test ran.
        if (!IsSkipped()) {
            EXPECT_EQ(model_.stop(), 0);
        }
    }

    tqtest::MeshV2Model model_;
};

} // namespace

TEST(OrvexMeshNoiseState, InitialisationFromTheProtocolName) {
    OrvexMeshNoiseHandshakeState state;
    EXPECT_FALSE(state.isValid());
    TqString error = "stale";
    // An empty prologue still passes through MixHash, so the hash becomes SHA-256 of the name
    // alone. A successful call must clear an error text left from earlier.
    ASSERT_TRUE(OrvexMeshCrypto::initializeNoiseXX(TqByteArray(), state, &error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(state.chainingKey, TqByteArray(kProtocolName));
    EXPECT_EQ(state.handshakeHash, frameworkSha256(TqByteArray(kProtocolName)));
    EXPECT_FALSE(state.cipher.isValid());
    EXPECT_EQ(state.cipher.nonce, 0u);

    // With a prologue the chaining key stays the name, and only the hash takes in the prologue
    // bytes, appended after the name.
    const TqByteArray prologue = orvex::meshv2::noiseSessionPrologue("s", "a", "b", 1, 1);
    ASSERT_TRUE(OrvexMeshCrypto::initializeNoiseXX(prologue, state));
    EXPECT_EQ(state.chainingKey, TqByteArray(kProtocolName));
    EXPECT_EQ(state.handshakeHash, frameworkSha256(concat(TqByteArray(kProtocolName), prologue)));

    // Initialising again starts over, whatever the state held.
    ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(state, TqByteArray("dh")));
    ASSERT_TRUE(OrvexMeshCrypto::initializeNoiseXX(TqByteArray(), state));
    EXPECT_EQ(state.chainingKey, TqByteArray(kProtocolName));
    EXPECT_FALSE(state.cipher.isValid());
}

TEST(OrvexMeshNoiseState, EmptyStateRefusesEveryStep) {
    OrvexMeshNoiseHandshakeState state;
    TqByteArray out("old");
    TqByteArray other("old");
    TqString error;
    EXPECT_FALSE(OrvexMeshCrypto::noiseMixHash(state, TqByteArray("x"), &error));
    EXPECT_EQ(error, "Invalid Noise handshake state");
    EXPECT_FALSE(OrvexMeshCrypto::noiseEncryptAndHash(state, TqByteArray("x"), out, &error));
    EXPECT_EQ(error, "Invalid Noise handshake state");
    EXPECT_FALSE(OrvexMeshCrypto::noiseDecryptAndHash(state, TqByteArray("x"), out, &error));
    EXPECT_EQ(error, "Invalid Noise handshake state");
    // Split on a bad state also empties both outputs, so stale keys cannot be mistaken for
    // results.
    EXPECT_FALSE(OrvexMeshCrypto::noiseSplit(state, true, out, other, &error));
    EXPECT_EQ(error, "Invalid Noise handshake state");
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(other.isEmpty());
    // MixKey reports a different message from the other steps, and an invalid state leaves the
    // chaining key empty.
    EXPECT_FALSE(OrvexMeshCrypto::noiseMixKey(state, TqByteArray("dh"), &error));
    EXPECT_EQ(error, "Invalid Noise mix key input");
    EXPECT_TRUE(state.chainingKey.isEmpty());

    // Empty key material is refused and changes nothing.
    OrvexMeshNoiseHandshakeState ready = initialised();
    const OrvexMeshNoiseHandshakeState before = ready;
    EXPECT_FALSE(OrvexMeshCrypto::noiseMixKey(ready, TqByteArray(), &error));
    EXPECT_EQ(error, "Invalid Noise mix key input");
    EXPECT_EQ(ready.chainingKey, before.chainingKey);
    EXPECT_EQ(ready.handshakeHash, before.handshakeHash);
    EXPECT_FALSE(ready.cipher.isValid());
}

TEST(OrvexMeshNoiseState, MixHashAndMixKey) {
    OrvexMeshNoiseHandshakeState state = initialised();
    const TqByteArray h0 = state.handshakeHash;
    ASSERT_TRUE(OrvexMeshCrypto::noiseMixHash(state, TqByteArray()));
    EXPECT_EQ(state.handshakeHash, frameworkSha256(h0)); // empty data still hashes

    const TqByteArray ck0 = state.chainingKey;
    // The agreement text is exactly 32 characters, the length of an X25519 shared secret.
    const TqByteArray dh("32 bytes of agreement, say......");
    ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(state, dh));
    // The framework's HKDF(ck, dh, 2): temp = HMAC(ck, dh), out1 = HMAC(temp, 01), out2 = HMAC(temp, out1 02).
    const TqByteArray temp = hmacSha256_(ck0, dh, nullptr);
    const TqByteArray out1 = hmacSha256_(temp, hex("01"), nullptr);
    const TqByteArray out2 = hmacSha256_(temp, concat(out1, hex("02")), nullptr);
    EXPECT_EQ(state.chainingKey, out1);
    EXPECT_EQ(state.cipher.key, out2);
    // Each new key from MixKey starts the cipher's nonce again at zero.
    EXPECT_EQ(state.cipher.nonce, 0u);
}

TEST(OrvexMeshNoiseState, EncryptAndHashBeforeAndAfterTheFirstKey) {
    OrvexMeshNoiseHandshakeState state = initialised();
    const TqByteArray h0 = state.handshakeHash;
    TqByteArray out;
    // With no key yet, EncryptAndHash passes the plaintext through unchanged and leaves the nonce
    // at 0, but the hash still takes in the bytes.
    ASSERT_TRUE(OrvexMeshCrypto::noiseEncryptAndHash(state, TqByteArray("clear"), out));
    EXPECT_EQ(out, TqByteArray("clear"));
    EXPECT_EQ(state.cipher.nonce, 0u);
    EXPECT_EQ(state.handshakeHash, frameworkSha256(concat(h0, TqByteArray("clear"))));

    ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(state, TqByteArray("dh")));
    const TqByteArray key = state.cipher.key;
    // Two seals use nonces 0 and 1, little-endian after four zero bytes, with h as associated data.
    for (int n = 0; n < 2; ++n) {
        const TqByteArray h = state.handshakeHash;
        ASSERT_TRUE(OrvexMeshCrypto::noiseEncryptAndHash(state, TqByteArray("secret"), out));
        TqByteArray expected;
        ASSERT_TRUE(encryptChaCha20Poly1305_(key, hex(n == 0 ? "000000000000000000000000" : "000000000100000000000000"),
                                             h, TqByteArray("secret"), expected, nullptr));
        EXPECT_EQ(out, expected) << n;
        // Six bytes of plaintext plus the 16-byte Poly1305 tag give 22 bytes.
        EXPECT_EQ(out.size(), 6u + 16u);
        EXPECT_EQ(state.cipher.nonce, std::uint64_t(n + 1));
        // The hash takes in the ciphertext, not the plaintext, so both peers hash the same bytes.
        EXPECT_EQ(state.handshakeHash, frameworkSha256(concat(h, out)));
    }
}

TEST(OrvexMeshNoiseState, FailedDecryptionChangesNothing) {
    OrvexMeshNoiseHandshakeState sender = initialised();
    ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(sender, TqByteArray("dh")));
    // A copy of the sender's state stands for the peer that received the same handshake so far.
    OrvexMeshNoiseHandshakeState receiver = sender;
    TqByteArray sealed;
    ASSERT_TRUE(OrvexMeshCrypto::noiseEncryptAndHash(sender, TqByteArray("static key text"), sealed));

    const OrvexMeshNoiseHandshakeState before = receiver;
    TqByteArray bad = sealed;
    // Flipping the top bit of the last byte damages the tag, which occupies the last 16 bytes.
    bad[bad.size() - 1] = char(bad[bad.size() - 1] ^ 0x80);
    TqByteArray plain;
    TqString error;
    EXPECT_FALSE(OrvexMeshCrypto::noiseDecryptAndHash(receiver, bad, plain, &error));
    EXPECT_EQ(error, "ChaCha20-Poly1305 authentication failed");
    // Fifteen bytes are fewer than the 16-byte tag, so this fails as malformed before any
    // authentication is attempted.
    EXPECT_FALSE(OrvexMeshCrypto::noiseDecryptAndHash(receiver, sealed.mid(0, 15), plain, &error));
    EXPECT_EQ(error, "Invalid ChaCha20-Poly1305 ciphertext");
    // Neither failure may consume a nonce or touch the hash, otherwise the genuine message could
    // no longer be opened afterwards.
    EXPECT_EQ(receiver.handshakeHash, before.handshakeHash);
    EXPECT_EQ(receiver.chainingKey, before.chainingKey);
    EXPECT_EQ(receiver.cipher.nonce, before.cipher.nonce);

    // The right ciphertext still opens afterwards, and both sides agree again.
    ASSERT_TRUE(OrvexMeshCrypto::noiseDecryptAndHash(receiver, sealed, plain, &error)) << error;
    EXPECT_EQ(plain, TqByteArray("static key text"));
    EXPECT_EQ(receiver.handshakeHash, sender.handshakeHash);
    // One successful open moved the nonce from 0 to 1, matching the sender after one seal.
    EXPECT_EQ(receiver.cipher.nonce, 1u);

    // Before any key a "ciphertext" is taken as it is.
    OrvexMeshNoiseHandshakeState clear = initialised();
    ASSERT_TRUE(OrvexMeshCrypto::noiseDecryptAndHash(clear, TqByteArray("e key text"), plain));
    EXPECT_EQ(plain, TqByteArray("e key text"));
}

TEST(OrvexMeshNoiseState, SplitLeavesTheStateAlone) {
    OrvexMeshNoiseHandshakeState state = initialised();
    ASSERT_TRUE(OrvexMeshCrypto::noiseMixKey(state, TqByteArray("dh")));
    const OrvexMeshNoiseHandshakeState before = state;
    TqByteArray iSend, iReceive, rSend, rReceive;
    // Split does not change the state, so one state can give the keys of both roles: the
    // initiator's send key is the responder's receive key and the reverse.
    ASSERT_TRUE(OrvexMeshCrypto::noiseSplit(state, true, iSend, iReceive));
    ASSERT_TRUE(OrvexMeshCrypto::noiseSplit(state, false, rSend, rReceive));
    EXPECT_EQ(iSend, rReceive);
    EXPECT_EQ(iReceive, rSend);
    EXPECT_EQ(iSend.size(), 32u);
    // Split is HKDF over the chaining key with empty input; its first output is the initiator's
    // send key.
    const TqByteArray temp = hmacSha256_(state.chainingKey, TqByteArray(), nullptr);
    EXPECT_EQ(iSend, hmacSha256_(temp, hex("01"), nullptr));
    EXPECT_EQ(state.chainingKey, before.chainingKey);
    EXPECT_EQ(state.handshakeHash, before.handshakeHash);
    EXPECT_EQ(state.cipher.nonce, before.cipher.nonce);
}

TEST(OrvexMeshNoiseHandshake, BothRolesAgreeOnSwappedKeys) {
    const OrvexMeshKeyPair i = newX25519();
    const OrvexMeshKeyPair r = newX25519();
    tqtest::MeshV2Initiator initiator(roleConfig(true, i, r));
    tqtest::MeshV2Responder responder(roleConfig(false, r, i));
    SessionControlMessage open, ack, finalize;
    TqString error;
    ASSERT_TRUE(initiator.open(open, &error)) << error;
    EXPECT_TRUE(open.isValid());
    // The first XX message carries only the ephemeral key, so there is no static-key ciphertext
    // yet.
    EXPECT_TRUE(open.staticKeyCiphertext.empty());
    ASSERT_TRUE(responder.onOpen(open, ack, &error)) << error;
    EXPECT_TRUE(ack.isValid());
    ASSERT_TRUE(initiator.onAck(ack, finalize, &error)) << error;
    EXPECT_TRUE(finalize.isValid());
    ASSERT_TRUE(responder.onFinalize(finalize, &error)) << error;

    EXPECT_EQ(initiator.sendKey, responder.receiveKey);
    EXPECT_EQ(initiator.receiveKey, responder.sendKey);
    // The two directions must use different keys; equal keys would make the swap checks above
    // meaningless.
    EXPECT_NE(initiator.sendKey, initiator.receiveKey);
    EXPECT_EQ(initiator.state.handshakeHash, responder.state.handshakeHash);
    // 44 bytes of key text plus the tag, and the tag alone for the empty payload.
    for (const SessionControlMessage* m : {&ack, &finalize}) {
        // Field sizes are base64 text lengths: 44 + 16 = 60 bytes encode to 80 characters, and a
        // 16-byte tag alone encodes to 24.
        EXPECT_EQ(m->staticKeyCiphertext.size(), 80u);
        EXPECT_EQ(m->payloadCiphertext.size(), 24u);
    }

    // The split keys carry packets both ways.
    TqByteArray sealed, opened;
    // Sequence number and associated data must be the same on both ends for the packet to open.
    ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(initiator.sendKey, 1, TqByteArray("h"), TqByteArray("ping"), sealed));
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(responder.receiveKey, 1, TqByteArray("h"), sealed, opened));
    EXPECT_EQ(opened, TqByteArray("ping"));
}

TEST(OrvexMeshNoiseHandshake, TheStaticKeyIsComparedAsText) {
    const OrvexMeshKeyPair i = newX25519();
    OrvexMeshKeyPair r = newX25519();
    // The responder announces its key without padding; the directory holds the padded text. Both
    // decode to the same key, yet the texts differ and the initiator refuses.
    tqtest::MeshV2RoleConfig rc = roleConfig(false, r, i);
    // A 32-byte key is 44 base64 characters ending in one '='; keeping 43 drops only that padding.
    rc.staticKeys.publicKey = r.publicKey.mid(0, 43);
    tqtest::MeshV2Initiator initiator(roleConfig(true, i, r));
    tqtest::MeshV2Responder responder(rc);
    SessionControlMessage open, ack, finalize;
    TqString error;
    // The responder does not see the difference, so only the initiator's check in onAck fails.
    ASSERT_TRUE(initiator.open(open) && responder.onOpen(open, ack));
    EXPECT_FALSE(initiator.onAck(ack, finalize, &error));
    EXPECT_EQ(error, "static-key-mismatch");
}

TEST(OrvexMeshNoiseHandshake, GoldenTranscript) {
    const GoldenKeys keys;
    tqtest::MeshV2RoleConfig ic = roleConfig(true, keys.initiatorStatic, keys.responderStatic);
    tqtest::MeshV2RoleConfig rc = roleConfig(false, keys.responderStatic, keys.initiatorStatic);
    // Both configs must describe the same session and the same responder key version, or the two
    // prologues would differ; the golden constants depend on these exact values.
    ic.sessionId = rc.sessionId = "golden-session";
    ic.peerKeyVersion = rc.localKeyVersion = 2;
    ic.ephemeralKeys = keys.initiatorEphemeral;
    rc.ephemeralKeys = keys.responderEphemeral;
    tqtest::MeshV2Initiator initiator(ic);
    tqtest::MeshV2Responder responder(rc);
    SessionControlMessage open, ack, finalize;
    TqString error;
    ASSERT_TRUE(initiator.open(open, &error) && responder.onOpen(open, ack, &error) &&
                initiator.onAck(ack, finalize, &error) && responder.onFinalize(finalize, &error))
        << error;
    // With fixed ephemerals the messages carry the given public keys, which makes every later
    // field deterministic and comparable with the constants.
    EXPECT_EQ(open.ephemeralPubKey, keys.initiatorEphemeral.publicKey);
    EXPECT_EQ(ack.ephemeralPubKey, keys.responderEphemeral.publicKey);
    EXPECT_EQ(ack.staticKeyCiphertext, kGoldenAckStatic);
    EXPECT_EQ(ack.payloadCiphertext, kGoldenAckPayload);
    EXPECT_EQ(finalize.staticKeyCiphertext, kGoldenFinalizeStatic);
    EXPECT_EQ(finalize.payloadCiphertext, kGoldenFinalizePayload);
    EXPECT_EQ(hexOf(initiator.sendKey), kGoldenInitiatorSend);
    EXPECT_EQ(hexOf(initiator.receiveKey), kGoldenInitiatorReceive);
    EXPECT_EQ(hexOf(responder.state.handshakeHash), kGoldenFinalHash);
}

TEST_F(OrvexMeshNoiseAgainstModel, ModelGivesTheGoldenTranscript) {
    const GoldenKeys keys;
    tqtest::MeshV2RoleConfig ic = roleConfig(true, keys.initiatorStatic, keys.responderStatic);
    ic.sessionId = "golden-session";
    ic.peerKeyVersion = 2;
    ic.ephemeralKeys = keys.initiatorEphemeral;
    tqtest::MeshV2RoleConfig rc = roleConfig(false, keys.responderStatic, keys.initiatorStatic);
    rc.sessionId = "golden-session";
    rc.localKeyVersion = 2;
    rc.ephemeralKeys = keys.responderEphemeral;

    // The model as responder against the golden first message, then as initiator.
    TqJsonObject answer = model_.request(roleRequest(false, rc));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    SessionControlMessage open;
    open.action = ControlAction::SessionOpen;
    open.sourceClientId = "alice-device";
    open.targetClientId = "bob-device";
    open.sessionId = "golden-session";
    open.keyVersion = 1;
    open.ephemeralPubKey = keys.initiatorEphemeral.publicKey;
    answer = model_.request(receiveRequest(open));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    const SessionControlMessage ack = fromAnswer(answer);
    EXPECT_EQ(ack.staticKeyCiphertext, kGoldenAckStatic);
    EXPECT_EQ(ack.payloadCiphertext, kGoldenAckPayload);

    // As initiator, the model's answer to the role request already holds its open message.
    answer = model_.request(roleRequest(true, ic));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    EXPECT_EQ(fromAnswer(answer).ephemeralPubKey, keys.initiatorEphemeral.publicKey);
    // The ack is the model's own earlier answer; with the golden keys it equals what a golden
    // responder would send, so the model's finalize and keys are compared with the constants.
    answer = model_.request(receiveRequest(ack));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    EXPECT_EQ(fromAnswer(answer).staticKeyCiphertext, kGoldenFinalizeStatic);
    EXPECT_EQ(fromAnswer(answer).payloadCiphertext, kGoldenFinalizePayload);
    EXPECT_EQ(answer["sendKey"].toString(), kGoldenInitiatorSend);
    EXPECT_EQ(answer["receiveKey"].toString(), kGoldenInitiatorReceive);
}

TEST_F(OrvexMeshNoiseAgainstModel, LibraryInitiatorAgainstModelResponder) {
    const OrvexMeshKeyPair i = newX25519();
    const OrvexMeshKeyPair r = newX25519();
    tqtest::MeshV2Initiator initiator(roleConfig(true, i, r));
    // The model must accept the responder role before the initiator's open is sent to it.
    TqJsonObject answer = model_.request(roleRequest(false, roleConfig(false, r, i)));
    ASSERT_TRUE(answer["ok"].toBool());

    SessionControlMessage open, finalize;
    ASSERT_TRUE(initiator.open(open));
    answer = model_.request(receiveRequest(open));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    const SessionControlMessage ack = fromAnswer(answer);
    EXPECT_EQ(ack.action, ControlAction::SessionAck);
    EXPECT_TRUE(ack.isValid());
    TqString error;
    ASSERT_TRUE(initiator.onAck(ack, finalize, &error)) << error;
    answer = model_.request(receiveRequest(finalize));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    // The model reports keys from its own side, so its receive key equals the library initiator's
    // send key and the reverse.
    EXPECT_EQ(answer["receiveKey"].toString(), TqString(initiator.sendKey.toHex()));
    EXPECT_EQ(answer["sendKey"].toString(), TqString(initiator.receiveKey.toHex()));

    // A packet each way under the frame header as associated data.
    orvex::meshv2::DataFrameHeader header{"alice-device", "bob-device", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", 1};
    // The length given is the sealed packet size: four bytes of "ping" plus the 16-byte tag.
    const TqByteArray aad = orvex::meshv2::sessionFrameHeaderAad(header, 4 + 16);
    TqByteArray sealed;
    ASSERT_TRUE(OrvexMeshCrypto::encryptPacket(initiator.sendKey, 1, aad, TqByteArray("ping"), sealed));
    TqJsonObject open1;
    open1["cmd"] = "open";
    open1["sequence"] = 1;
    open1["aad"] = TqString(aad.toHex());
    open1["ciphertext"] = TqString(sealed.toHex());
    answer = model_.request(open1);
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    EXPECT_EQ(answer["plaintext"].toString(), TqString(TqByteArray("ping").toHex()));

    TqJsonObject seal;
    seal["cmd"] = "seal";
    // Any sequence works as long as sealing and opening use the same one; 7 is passed to
    // decryptPacket below.
    seal["sequence"] = 7;
    seal["aad"] = TqString(aad.toHex());
    seal["plaintext"] = TqString(TqByteArray("pong").toHex());
    answer = model_.request(seal);
    ASSERT_TRUE(answer["ok"].toBool());
    TqByteArray opened;
    ASSERT_TRUE(OrvexMeshCrypto::decryptPacket(initiator.receiveKey, 7, aad, hex(answer["ciphertext"].toString().toStdString()),
                                               opened));
    EXPECT_EQ(opened, TqByteArray("pong"));
}

TEST_F(OrvexMeshNoiseAgainstModel, ModelInitiatorAgainstLibraryResponder) {
    const OrvexMeshKeyPair i = newX25519();
    const OrvexMeshKeyPair r = newX25519();
    tqtest::MeshV2RoleConfig ic = roleConfig(true, i, r);
    // roleRequest does not send openAction, so the request adds the action field itself to make
    // the model open with a rekey.
    ic.openAction = ControlAction::SessionRekey;
    TqJsonObject request = roleRequest(true, ic);
    request["action"] = "session-rekey";
    TqJsonObject answer = model_.request(request);
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    const SessionControlMessage open = fromAnswer(answer);
    EXPECT_EQ(open.action, ControlAction::SessionRekey);
    EXPECT_TRUE(open.isValid());

    tqtest::MeshV2Responder responder(roleConfig(false, r, i));
    SessionControlMessage ack;
    TqString error;
    // The library responder must accept a rekey as the first message, just as it accepts an open.
    ASSERT_TRUE(responder.onOpen(open, ack, &error)) << error;
    answer = model_.request(receiveRequest(ack));
    ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
    // The model's answer to the ack holds its finalize, which the library responder completes.
    ASSERT_TRUE(responder.onFinalize(fromAnswer(answer), &error)) << error;
    EXPECT_EQ(answer["sendKey"].toString(), TqString(responder.receiveKey.toHex()));
    EXPECT_EQ(answer["receiveKey"].toString(), TqString(responder.sendKey.toHex()));
}

// Each fault is made once by the model (the library must refuse it) and once by the library (the
// model must refuse it), in message 2 and in message 3.
TEST_F(OrvexMeshNoiseAgainstModel, FaultsFailOnBothSides) {
    const OrvexMeshKeyPair i = newX25519();
    const OrvexMeshKeyPair r = newX25519();
    const OrvexMeshKeyPair stranger = newX25519();

    // A fault is a config change on the sending side, a change to the message in transit, or both;
    // an empty function means no change of that kind.
    struct Fault {
        const char* what;
        std::function<void(tqtest::MeshV2RoleConfig&)> sender; // applied to the faulty side
        std::function<void(SessionControlMessage&)> inTransit;
        const char* error; // what the receiving side says
    };
    // Decodes the static-key ciphertext, flips the lowest bit of its last byte, which lies in the
    // tag, and encodes it again.
    const auto flipTag = [](SessionControlMessage& m) {
        TqByteArray raw = tqtest::meshV2Unbase64(m.staticKeyCiphertext);
        raw[raw.size() - 1] = char(raw[raw.size() - 1] ^ 0x01);
        m.staticKeyCiphertext = tqtest::meshV2Base64(raw);
    };
    const Fault faults[] = {
        {"wrong static key", [&](tqtest::MeshV2RoleConfig& c) { c.staticKeys = stranger; }, nullptr,
         "static-key-mismatch"},
        {"non-empty payload", [](tqtest::MeshV2RoleConfig& c) { c.payload = TqByteArray("hello"); }, nullptr,
         "non-empty-payload"},
        {"flipped tag byte", nullptr, flipTag, "ChaCha20-Poly1305 authentication failed"},
    };

    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        // Message 2 from the faulty responder.
        for (int faultyModel = 0; faultyModel < 2; ++faultyModel) {
            SCOPED_TRACE(faultyModel ? "model responder" : "library responder");
            tqtest::MeshV2RoleConfig ic = roleConfig(true, i, r);
            tqtest::MeshV2RoleConfig rc = roleConfig(false, r, i);
            if (fault.sender)
                fault.sender(rc);
            SessionControlMessage open, ack, finalize;
            if (faultyModel) {
                tqtest::MeshV2Initiator initiator(ic);
                ASSERT_TRUE(model_.request(roleRequest(false, rc))["ok"].toBool());
                ASSERT_TRUE(initiator.open(open));
                TqJsonObject answer = model_.request(receiveRequest(open));
                ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
                ack = fromAnswer(answer);
                if (fault.inTransit)
                    fault.inTransit(ack);
                TqString error;
                EXPECT_FALSE(initiator.onAck(ack, finalize, &error));
                EXPECT_EQ(error, fault.error);
            } else {
                tqtest::MeshV2Responder responder(rc);
                TqJsonObject answer = model_.request(roleRequest(true, ic));
                ASSERT_TRUE(answer["ok"].toBool());
                ASSERT_TRUE(responder.onOpen(fromAnswer(answer), ack));
                if (fault.inTransit)
                    fault.inTransit(ack);
                answer = model_.request(receiveRequest(ack));
                // The model refuses with ok false and must report the same error text as the
                // library.
                EXPECT_FALSE(answer["ok"].toBool());
                EXPECT_EQ(answer["error"].toString(), fault.error);
            }
        }
        // Message 3 from the faulty initiator.
        for (int faultyModel = 0; faultyModel < 2; ++faultyModel) {
            SCOPED_TRACE(faultyModel ? "model initiator" : "library initiator");
            tqtest::MeshV2RoleConfig ic = roleConfig(true, i, r);
            tqtest::MeshV2RoleConfig rc = roleConfig(false, r, i);
            if (fault.sender)
                fault.sender(ic);
            // The faulty side must still accept message 2: it trusts the real responder key.
            SessionControlMessage open, ack, finalize;
            // With faultyModel 1 the model is the faulty initiator and the library responder must
            // refuse its finalize.
            if (faultyModel) {
                tqtest::MeshV2Responder responder(rc);
                TqJsonObject answer = model_.request(roleRequest(true, ic));
                ASSERT_TRUE(answer["ok"].toBool());
                ASSERT_TRUE(responder.onOpen(fromAnswer(answer), ack));
                answer = model_.request(receiveRequest(ack));
                ASSERT_TRUE(answer["ok"].toBool()) << answer["error"].toString();
                finalize = fromAnswer(answer);
                if (fault.inTransit)
                    fault.inTransit(finalize);
                TqString error;
                EXPECT_FALSE(responder.onFinalize(finalize, &error));
                EXPECT_EQ(error, fault.error);
                // A refused finalize must leave the responder without a send key.
                EXPECT_TRUE(responder.sendKey.isEmpty());
            } else {
                tqtest::MeshV2Initiator initiator(ic);
                ASSERT_TRUE(model_.request(roleRequest(false, rc))["ok"].toBool());
                ASSERT_TRUE(initiator.open(open));
                TqJsonObject answer = model_.request(receiveRequest(open));
                ASSERT_TRUE(answer["ok"].toBool());
                TqString error;
                // The library initiator must still accept the honest ack here, so only its
                // finalize carries the fault.
                ASSERT_TRUE(initiator.onAck(fromAnswer(answer), finalize, &error)) << error;
                if (fault.inTransit)
                    fault.inTransit(finalize);
                answer = model_.request(receiveRequest(finalize));
                EXPECT_FALSE(answer["ok"].toBool());
                EXPECT_EQ(answer["error"].toString(), fault.error);
            }
        }
    }
}
