#include "agent/orvexvpnagent.h"

#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "core/types/tqjsondocument.h"

#include <ctime>
#include <utility>

// The session table and the handshake that fills it: one end-to-end session per peer, set up with
// open (or rekey), ack and finalize, confirmed by ready and ended by close.
//
// What a peer's message can do to a usable session is bounded by what it proves: an open or rekey
// for a peer that holds a usable session only starts a responder handshake beside it
// (meshSideResponders_), which replaces the session once its finalize verifies; a close ends only a
// handshake still in flight that it names; repeated acks and finalizes change nothing. So a
// recorded message played again can never take a working session away.

using orvex::meshv2::ControlAction;
using orvex::meshv2::SessionControlMessage;

namespace {

std::int64_t nowSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// ": " and the error text, as the failure log lines end.
TqString withError(TqString const& error) {
    return ": " + OrvexAgentLog::excerpt(error);
}

bool usable(OrvexVpnAgent::MeshSessionState_ const& session) {
    return session.established && session.peerReady;
}

} // namespace

// ---- Session table ----

bool OrvexVpnAgent::establishMeshSession_(MeshSessionState_& session, OrvexMeshNoiseHandshakeState const& handshake,
                                          bool initiator, TqString* error) {
    // Split into locals first so that a failure leaves the record exactly as it was.
    TqByteArray txKey;
    TqByteArray rxKey;
    if (!OrvexMeshCrypto::noiseSplit(handshake, initiator, txKey, rxKey, error))
        return false;
    session.txKey = std::move(txKey);
    session.rxKey = std::move(rxKey);
    session.initiator = initiator;
    session.established = true;
    session.establishedAt = nowSeconds();
    // Every session starts its sequence space afresh, also one that replaces an earlier session.
    session.txSequence = 1;
    session.rxHighestSequence = 0;
    session.rxWindow = 0;
    session.handshake = OrvexMeshNoiseHandshakeState();
    if (session.offline && session.offlineEndpointKnown) {
        // The handshake proved the peer behind this endpoint: it becomes the peer's LAN address.
        const auto runtime = meshOfflinePeers_.find(session.peerId);
        if (runtime != meshOfflinePeers_.end()) {
            runtime->second.host = session.offlineHost;
            runtime->second.port = session.offlinePort;
            runtime->second.endpointKnown = true;
            runtime->second.relayed = false;
            runtime->second.relayViaClientId = TqString();
            meshOfflineRelayVia_.erase(session.peerId);
        }
        sendMeshOfflineGossip_(session.offlineHost, session.offlinePort, true);
    }
    if (error)
        *error = TqString();
    return true;
}

void OrvexVpnAgent::forgetMeshSession_(TqString const& peerId, TqString const& sessionId) {
    // Both are copied first: a caller may pass the fields of the very record this removes.
    const TqString peer = peerId.trimmed();
    const TqString session = sessionId.trimmed();
    dropMeshRoutes_();
    if (!peer.isEmpty()) {
        const auto found = meshSessions_.find(peer);
        if (found != meshSessions_.end()) {
            if (!found->second.sessionId.isEmpty())
                meshSessionPeers_.erase(found->second.sessionId);
            meshSessions_.erase(found);
        }
    }
    if (!session.isEmpty())
        meshSessionPeers_.erase(session);
}

void OrvexVpnAgent::clearMeshSessions_() {
    dropMeshRoutes_();
    meshSessions_.clear();
    meshSessionPeers_.clear();
    meshSideResponders_.clear();
}

int OrvexVpnAgent::effectiveMeshRekeyPacketLimit_() const {
    constexpr int kFloor = 1048576;
    const int limit = meshRekeyPacketLimit_;
    if (limit < 1)
        return 0;
    return limit < kFloor ? kFloor : limit;
}

// ---- Receiving control messages ----

bool OrvexVpnAgent::handleMeshControlMessage_(TqJsonObject const& message, MeshControlOrigin_ const* origin) {
    const SessionControlMessage m = SessionControlMessage::fromJson(message);
    if (!m.isValid())
        return false;
    if (m.targetClientId != clientId_)
        return true;
    const TqString src = m.sourceClientId.trimmed();

    if (m.action == ControlAction::SessionClose) {
        handleMeshClose_(src, m.sessionId, m.error);
        return true;
    }

    // A responder handshake beside a usable session that was not finalized in time is dropped;
    // the usable session goes on.
    const auto side = meshSideResponders_.find(src);
    if (side != meshSideResponders_.end() &&
        OrvexMeshSessionPolicy::isHandshakeStale(true, false, static_cast<long>(side->second.handshakeStartedAt)))
        meshSideResponders_.erase(side);

    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(src);
    if (!record || !record->isE2eeReady(requireVerifiedPeers_)) {
        sendMeshClose_(src, m.sessionId,
                       requireVerifiedPeers_ ? TqString("peer-not-verified") : TqString("peer-identity-unavailable"));
        return true;
    }
    if (m.keyVersion != record->identity.keyVersion) {
        sendMeshClose_(src, m.sessionId, TqString("peer-key-version-mismatch"));
        return true;
    }
    if (!ensureMeshIdentity_()) {
        sendMeshClose_(src, m.sessionId, TqString("local-identity-unavailable"));
        return true;
    }
    const DeviceIdentitySnapshot own = meshIdentity_.snapshot();

    if (m.action == ControlAction::SessionOpen || m.action == ControlAction::SessionRekey) {
        handleMeshOpen_(m, src, *record, own, origin);
        return true;
    }

    if (m.action == ControlAction::SessionFinalize) {
        const auto pending = meshSideResponders_.find(src);
        if (pending != meshSideResponders_.end() && pending->second.sessionId == m.sessionId) {
            finishMeshSideResponder_(m, src, *record, origin);
            return true;
        }
    }

    const auto found = meshSessions_.find(src);
    if (found == meshSessions_.end() || found->second.sessionId != m.sessionId)
        return true;
    switch (m.action) {
    case ControlAction::SessionAck:
        handleMeshAck_(m, src, *record, own, origin);
        break;
    case ControlAction::SessionFinalize:
        handleMeshFinalize_(m, src, *record, origin);
        break;
    case ControlAction::SessionReady: {
        MeshSessionState_& session = found->second;
        if (session.established) {
            session.handshakePending = false;
            session.peerReady = true;
            flushMeshPendingPackets_(session);
        }
        break;
    }
    default:
        break;
    }
    return true;
}

void OrvexVpnAgent::handleMeshClose_(TqString const& src, TqString const& sessionId, TqString const& error) {
    // Only a handshake still in flight ends on a close, and only the one the close names: a usable
    // session, or one of another id, is proof against a close anyone could have recorded.
    const auto found = meshSessions_.find(src);
    const bool inFlight = found != meshSessions_.end() && found->second.sessionId == sessionId &&
                          found->second.handshakePending && !found->second.peerReady;
    const auto side = meshSideResponders_.find(src);
    const bool sideInFlight = side != meshSideResponders_.end() && side->second.sessionId == sessionId;
    if (!inFlight && !sideInFlight) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 ignored session close from peer " + OrvexAgentLog::excerpt(src) +
                                                " for session " + OrvexAgentLog::excerpt(sessionId) +
                                                (error.isEmpty() ? TqString() : withError(error)));
        return;
    }
    if (!error.isEmpty())
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 session closed by peer " + OrvexAgentLog::excerpt(src) + withError(error));
    if (sideInFlight)
        meshSideResponders_.erase(side);
    if (inFlight)
        forgetMeshSession_(src, sessionId);
}

// Session-open or session-rekey from src: this device answers as responder.
void OrvexVpnAgent::handleMeshOpen_(SessionControlMessage const& m, TqString const& src,
                                    OrvexMeshPeerRecord const& record, DeviceIdentitySnapshot const& own,
                                    MeshControlOrigin_ const* origin) {
    TqList<TqByteArray> carried;
    bool beside = false;
    const auto found = meshSessions_.find(src);
    if (found != meshSessions_.end()) {
        MeshSessionState_ const& existing = found->second;
        if (usable(existing)) {
            // The peer starts a new session while this one works: it is answered beside the usable
            // one, which carries traffic until the new one's finalize verifies. The open that made the
            // usable session, or the one already being answered, played again, is ignored.
            if (existing.sessionId == m.sessionId)
                return;
            const auto side = meshSideResponders_.find(src);
            if (side != meshSideResponders_.end() && side->second.sessionId == m.sessionId)
                return;
            beside = true;
        } else if (existing.handshakePending && !existing.peerReady) {
            const bool stale =
                OrvexMeshSessionPolicy::isHandshakeStale(true, false, static_cast<long>(existing.handshakeStartedAt));
            if (existing.sessionId == m.sessionId) {
                // This device already answers that open; a copy of it changes nothing.
                if (!existing.initiator)
                    return;
            } else if (existing.initiator && !stale) {
                // Both sides opened at once: the smaller id wins, and it is this device's own.
                if (existing.sessionId < m.sessionId)
                    return;
            } else {
                // Only this device's own open takes part in the tie-break. An answer to an open that was
                // never finalized proves nothing (anyone may send an open in the peer's name, with the
                // smallest id there is), and a handshake past its time is dead: either gives way.
                logLimited_(meshHandshakeLogLimit_, "Mesh V2 replaced unfinished handshake with peer " + src +
                                                        " by session " + OrvexAgentLog::excerpt(m.sessionId));
            }
        }
        if (!beside) {
            carried = existing.pendingPackets;
            forgetMeshSession_(src, existing.sessionId);
        }
    }
    if (!beside)
        meshSideResponders_.erase(src);

    MeshSessionState_ n;
    n.peerId = src;
    n.sessionId = m.sessionId;
    n.pendingPackets = std::move(carried);
    n.handshakeStartedAt = nowSeconds();
    n.initiator = false;
    n.handshakePending = true;
    n.remoteEphemeralPublicKey = m.ephemeralPubKey.trimmed();
    // The sender's address is only where this handshake's answer may go; the session's endpoint is
    // settled by the finalize.
    if (origin)
        rememberMeshOfflineEndpoint_(n, origin->host, origin->port);

    TqString err;
    if (!OrvexMeshCrypto::generateX25519KeyPair(n.ephemeral, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not generate response key for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("ephemeral-keygen-failed"));
        return;
    }
    OrvexMeshNoiseHandshakeState h;
    if (!OrvexMeshCrypto::initializeNoiseXX(orvex::meshv2::noiseSessionPrologue(m.sessionId, src, clientId_,
                                                                                record.identity.keyVersion,
                                                                                own.keyVersion),
                                            h, &err) ||
        !OrvexMeshCrypto::noiseMixHash(h, OrvexMeshSessionPolicy::staticKeyBytes(n.remoteEphemeralPublicKey), &err) ||
        !OrvexMeshCrypto::noiseMixHash(h, OrvexMeshSessionPolicy::staticKeyBytes(n.ephemeral.publicKey), &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not initialize responder Noise state for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("noise-init-failed"));
        return;
    }
    TqByteArray secret;
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(n.ephemeral.privateKey, n.remoteEphemeralPublicKey, secret, &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive responder ee for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("noise-ee-failed"));
        return;
    }
    TqByteArray staticCiphertext;
    if (!OrvexMeshCrypto::noiseEncryptAndHash(h, OrvexMeshSessionPolicy::staticKeyBytes(own.staticEncryptionPublicKey),
                                              staticCiphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not encrypt responder static key for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("noise-static-encrypt-failed"));
        return;
    }
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(own.staticEncryptionPrivateKey, n.remoteEphemeralPublicKey, secret,
                                                   &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive responder es for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("noise-es-failed"));
        return;
    }
    TqByteArray payloadCiphertext;
    if (!OrvexMeshCrypto::noiseEncryptAndHash(h, TqByteArray(), payloadCiphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not encrypt responder payload for peer " + src + withError(err));
        sendMeshClose_(src, m.sessionId, TqString("noise-payload-encrypt-failed"));
        return;
    }
    n.handshake = h;

    SessionControlMessage ack;
    ack.action = ControlAction::SessionAck;
    ack.sourceClientId = clientId_;
    ack.targetClientId = src;
    ack.sessionId = m.sessionId;
    ack.ephemeralPubKey = n.ephemeral.publicKey;
    ack.staticKeyCiphertext = OrvexMeshSessionPolicy::encodeBase64(staticCiphertext);
    ack.payloadCiphertext = OrvexMeshSessionPolicy::encodeBase64(payloadCiphertext);
    ack.keyVersion = own.keyVersion;

    if (beside) {
        meshSideResponders_[src] = n;
        if (!sendMeshControlMessage_(ack)) {
            logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not send session ack to peer " + src);
            meshSideResponders_.erase(src);
        }
        return;
    }
    meshSessions_[src] = n;
    meshSessionPeers_[m.sessionId] = src;
    if (!sendMeshControlMessage_(ack)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not send session ack to peer " + src);
        forgetMeshSession_(src, n.sessionId);
    }
}

// Session-ack from src for this device's record: the initiator checks the responder and finalizes.
void OrvexVpnAgent::handleMeshAck_(SessionControlMessage const& m, TqString const& src,
                                   OrvexMeshPeerRecord const& record, DeviceIdentitySnapshot const& own,
                                   MeshControlOrigin_ const* origin) {
    MeshSessionState_& r = meshSessions_[src];
    // Once this side has finalized, a repeated ack is ignored: a second finalize would only make the
    // already usable responder close the session.
    if (!r.initiator || !r.handshakePending || r.established)
        return;
    const TqString sessionId = r.sessionId;
    const auto fail = [&](TqString const& reason) {
        sendMeshClose_(src, m.sessionId, reason);
        forgetMeshSession_(src, m.sessionId);
    };
    const TqString remoteEphemeral = m.ephemeralPubKey.trimmed();

    TqString err;
    OrvexMeshNoiseHandshakeState h;
    if (!OrvexMeshCrypto::initializeNoiseXX(
            orvex::meshv2::noiseSessionPrologue(sessionId, clientId_, src, own.keyVersion, record.identity.keyVersion),
            h, &err) ||
        !OrvexMeshCrypto::noiseMixHash(h, OrvexMeshSessionPolicy::staticKeyBytes(r.ephemeral.publicKey), &err) ||
        !OrvexMeshCrypto::noiseMixHash(h, OrvexMeshSessionPolicy::staticKeyBytes(remoteEphemeral), &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not initialize initiator Noise state for peer " + src + withError(err));
        return fail(TqString("noise-init-failed"));
    }
    TqByteArray secret;
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(r.ephemeral.privateKey, remoteEphemeral, secret, &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive initiator ee for peer " + src + withError(err));
        return fail(TqString("noise-ee-failed"));
    }
    TqByteArray ciphertext;
    if (!OrvexMeshSessionPolicy::decodeBase64(m.staticKeyCiphertext, ciphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decode responder static ciphertext from peer " + src + withError(err));
        return fail(TqString("invalid-static-ciphertext"));
    }
    TqByteArray plaintext;
    if (!OrvexMeshCrypto::noiseDecryptAndHash(h, ciphertext, plaintext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decrypt responder static key from peer " + src + withError(err));
        return fail(TqString("noise-static-decrypt-failed"));
    }
    if (TqString(plaintext).trimmed() != record.identity.staticEncryptionPublicKey)
        return fail(TqString("peer-static-key-mismatch"));
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(r.ephemeral.privateKey, record.identity.staticEncryptionPublicKey,
                                                   secret, &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive initiator es for peer " + src + withError(err));
        return fail(TqString("noise-es-failed"));
    }
    if (!OrvexMeshSessionPolicy::decodeBase64(m.payloadCiphertext, ciphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decode responder payload ciphertext from peer " + src + withError(err));
        return fail(TqString("invalid-payload-ciphertext"));
    }
    err = TqString();
    if (!OrvexMeshCrypto::noiseDecryptAndHash(h, ciphertext, plaintext, &err) || !plaintext.isEmpty()) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 rejected responder handshake payload from peer " + src +
                                                (err.isEmpty() ? TqString() : withError(err)));
        return fail(TqString("invalid-handshake-payload"));
    }
    TqByteArray staticCiphertext;
    if (!OrvexMeshCrypto::noiseEncryptAndHash(h, OrvexMeshSessionPolicy::staticKeyBytes(own.staticEncryptionPublicKey),
                                              staticCiphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not encrypt initiator static key for peer " + src + withError(err));
        return fail(TqString("noise-static-encrypt-failed"));
    }
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(own.staticEncryptionPrivateKey, remoteEphemeral, secret, &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive initiator se for peer " + src + withError(err));
        return fail(TqString("noise-se-failed"));
    }
    TqByteArray payloadCiphertext;
    if (!OrvexMeshCrypto::noiseEncryptAndHash(h, TqByteArray(), payloadCiphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not encrypt initiator payload for peer " + src + withError(err));
        return fail(TqString("noise-payload-encrypt-failed"));
    }
    r.remoteEphemeralPublicKey = remoteEphemeral;
    // The ack proved the responder: the finalize and the session's frames go where it came from.
    if (origin)
        settleMeshOfflineEndpoint_(r, *origin);

    SessionControlMessage finalize;
    finalize.action = ControlAction::SessionFinalize;
    finalize.sourceClientId = clientId_;
    finalize.targetClientId = src;
    finalize.sessionId = sessionId;
    finalize.staticKeyCiphertext = OrvexMeshSessionPolicy::encodeBase64(staticCiphertext);
    finalize.payloadCiphertext = OrvexMeshSessionPolicy::encodeBase64(payloadCiphertext);
    finalize.keyVersion = own.keyVersion;
    if (!sendMeshControlMessage_(finalize)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not send session finalize to peer " + src);
        forgetMeshSession_(src, m.sessionId);
        return;
    }
    // The send may have reached a handler that changed the table; the record is looked up again.
    const auto again = meshSessions_.find(src);
    if (again == meshSessions_.end() || again->second.sessionId != sessionId)
        return;
    MeshSessionState_& session = again->second;
    if (!establishMeshSession_(session, h, true, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not establish initiator session for peer " + src + withError(err));
        return fail(TqString("session-establish-failed"));
    }
    // Keys are in place, but data waits for session-ready or the peer's first frame.
    session.handshakePending = true;
    session.peerReady = false;
    meshSessionPeers_[sessionId] = src;
}

// Verifies a session-finalize against a responder record's handshake; on success the keys are split
// into `session`. The close reason of a failure in `reason`.
bool OrvexVpnAgent::verifyMeshFinalize_(SessionControlMessage const& m, TqString const& src,
                                        OrvexMeshPeerRecord const& record, MeshSessionState_& session,
                                        MeshControlOrigin_ const* origin, TqString& reason) {
    OrvexMeshNoiseHandshakeState h = session.handshake;
    TqString err;
    TqByteArray ciphertext;
    if (!OrvexMeshSessionPolicy::decodeBase64(m.staticKeyCiphertext, ciphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decode initiator static ciphertext from peer " + src + withError(err));
        reason = TqString("invalid-static-ciphertext");
        return false;
    }
    TqByteArray plaintext;
    if (!OrvexMeshCrypto::noiseDecryptAndHash(h, ciphertext, plaintext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decrypt initiator static key from peer " + src + withError(err));
        reason = TqString("noise-static-decrypt-failed");
        return false;
    }
    if (TqString(plaintext).trimmed() != record.identity.staticEncryptionPublicKey) {
        reason = TqString("peer-static-key-mismatch");
        return false;
    }
    TqByteArray secret;
    if (!OrvexMeshCrypto::deriveSharedSecretX25519(session.ephemeral.privateKey,
                                                   record.identity.staticEncryptionPublicKey, secret, &err) ||
        !OrvexMeshCrypto::noiseMixKey(h, secret, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not derive responder se for peer " + src + withError(err));
        reason = TqString("noise-se-failed");
        return false;
    }
    if (!OrvexMeshSessionPolicy::decodeBase64(m.payloadCiphertext, ciphertext, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not decode initiator payload ciphertext from peer " + src + withError(err));
        reason = TqString("invalid-payload-ciphertext");
        return false;
    }
    err = TqString();
    if (!OrvexMeshCrypto::noiseDecryptAndHash(h, ciphertext, plaintext, &err) || !plaintext.isEmpty()) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 rejected initiator handshake payload from peer " + src +
                                                (err.isEmpty() ? TqString() : withError(err)));
        reason = TqString("invalid-handshake-payload");
        return false;
    }
    // The finalize proved the initiator: its sender, not the open's, becomes the session's endpoint.
    if (origin)
        settleMeshOfflineEndpoint_(session, *origin);
    if (!establishMeshSession_(session, h, false, &err)) {
        logLimited_(meshHandshakeLogLimit_,
                    "Mesh V2 could not establish responder session for peer " + src + withError(err));
        reason = TqString("session-establish-failed");
        return false;
    }
    return true;
}

// Session-finalize from src for the responder record in the table.
void OrvexVpnAgent::handleMeshFinalize_(SessionControlMessage const& m, TqString const& src,
                                        OrvexMeshPeerRecord const& record, MeshControlOrigin_ const* origin) {
    MeshSessionState_& r = meshSessions_[src];
    // The finalize of a session already usable, played again, changes nothing.
    if (usable(r))
        return;
    if (r.initiator || !r.handshakePending || !r.handshake.isValid()) {
        sendMeshClose_(src, m.sessionId, TqString("unexpected-session-finalize"));
        forgetMeshSession_(src, m.sessionId);
        return;
    }
    TqString reason;
    if (!verifyMeshFinalize_(m, src, record, r, origin, reason)) {
        sendMeshClose_(src, m.sessionId, reason);
        forgetMeshSession_(src, m.sessionId);
        return;
    }
    r.handshakePending = false;
    r.peerReady = true;
    const TqString sessionId = r.sessionId;
    meshSessionPeers_[sessionId] = src;
    sendMeshReady_(src, sessionId);
    const auto again = meshSessions_.find(src);
    if (again != meshSessions_.end() && again->second.sessionId == sessionId)
        flushMeshPendingPackets_(again->second);
}

// Session-finalize for the handshake answered beside a usable session: once it verifies, the new
// session replaces the old one; a failure drops only the new handshake.
void OrvexVpnAgent::finishMeshSideResponder_(SessionControlMessage const& m, TqString const& src,
                                             OrvexMeshPeerRecord const& record, MeshControlOrigin_ const* origin) {
    MeshSessionState_ n = meshSideResponders_[src];
    meshSideResponders_.erase(src);
    TqString reason;
    if (!verifyMeshFinalize_(m, src, record, n, origin, reason)) {
        sendMeshClose_(src, m.sessionId, reason);
        return;
    }
    const auto old = meshSessions_.find(src);
    if (old != meshSessions_.end()) {
        for (TqByteArray const& packet : old->second.pendingPackets)
            OrvexMeshSessionPolicy::queuePendingPacket(n.pendingPackets, packet);
        forgetMeshSession_(src, old->second.sessionId);
    }
    n.handshakePending = false;
    n.peerReady = true;
    const TqString sessionId = n.sessionId;
    meshSessions_[src] = n;
    meshSessionPeers_[sessionId] = src;
    sendMeshReady_(src, sessionId);
    const auto again = meshSessions_.find(src);
    if (again != meshSessions_.end() && again->second.sessionId == sessionId)
        flushMeshPendingPackets_(again->second);
}

// ---- Initiating ----

// Outbound packets call this again and again while a peer has no usable session, so its failure
// lines share the handshake's rate limit.
void OrvexVpnAgent::startMeshSession_(OrvexMeshPeerRecord const& peer, bool rekey) {
    if (clientId_.trimmed().isEmpty() || !peer.isE2eeReady(requireVerifiedPeers_) || !ensureMeshIdentity_())
        return;
    const TqString p = peer.clientId.trimmed();
    const auto found = meshSessions_.find(p);
    if (!rekey && found != meshSessions_.end()) {
        MeshSessionState_ const& r = found->second;
        if (usable(r))
            return;
        if (r.handshakePending && !OrvexMeshSessionPolicy::isHandshakeStale(r.handshakePending, r.peerReady,
                                                                            static_cast<long>(r.handshakeStartedAt)))
            return;
    }
    MeshSessionState_ old;
    if (found != meshSessions_.end()) {
        old = found->second;
        forgetMeshSession_(p, TqString());
    }
    // This device's own new handshake supersedes one it was answering beside the old session.
    meshSideResponders_.erase(p);

    MeshSessionState_ n;
    n.peerId = p;
    n.pendingPackets = old.pendingPackets;
    n.offlineEndpointKnown = old.offlineEndpointKnown;
    n.offlineHost = old.offlineHost;
    n.offlinePort = old.offlinePort;
    n.offline = old.offline || meshOfflineActive_;
    n.initiator = true;
    n.handshakePending = true;
    n.handshakeStartedAt = nowSeconds();

    TqString err;
    n.sessionId = OrvexMeshSessionPolicy::randomSessionId(&err);
    if (n.sessionId.isEmpty()) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not generate session id for peer " + p + withError(err));
        return;
    }
    if (!OrvexMeshCrypto::generateX25519KeyPair(n.ephemeral, &err)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not generate ephemeral key for peer " + p + withError(err));
        return;
    }
    const auto runtime = meshOfflinePeers_.find(p);
    if (runtime != meshOfflinePeers_.end() && runtime->second.endpointKnown)
        rememberMeshOfflineEndpoint_(n, runtime->second.host, runtime->second.port);

    SessionControlMessage open;
    open.action = old.established ? ControlAction::SessionRekey : ControlAction::SessionOpen;
    open.sourceClientId = clientId_;
    open.targetClientId = p;
    open.sessionId = n.sessionId;
    open.ephemeralPubKey = n.ephemeral.publicKey;
    open.keyVersion = meshIdentity_.snapshot().keyVersion;

    const TqString sessionId = n.sessionId;
    meshSessions_[p] = n;
    meshSessionPeers_[sessionId] = p;
    if (!sendMeshControlMessage_(open)) {
        logLimited_(meshHandshakeLogLimit_, "Mesh V2 could not send session open to peer " + p);
        forgetMeshSession_(p, sessionId);
    }
}

// ---- Sending ----

bool OrvexVpnAgent::sendMeshControlMessage_(SessionControlMessage const& message) {
    if (!message.isValid())
        return false;
    const TqString target = message.targetClientId.trimmed();
    const auto offlinePath = [&] {
        const auto runtime = meshOfflinePeers_.find(target);
        const bool endpointKnown = runtime != meshOfflinePeers_.end() && runtime->second.endpointKnown;
        const bool opening =
            message.action == ControlAction::SessionOpen || message.action == ControlAction::SessionRekey;
        return sendMeshOfflineControlMessage_(message, !endpointKnown && opening);
    };
    if (!target.isEmpty()) {
        const auto found = meshSessions_.find(target);
        if (found != meshSessions_.end() && found->second.offline)
            return offlinePath();
    }
    if (meshControlSendOverride_)
        return meshControlSendOverride_(message);
    if (wsAuthenticated_ && ws_->state() == TqAbstractSocket::SocketConnected)
        return ws_->sendTextMessage(TqJsonDocument(message.toJson()).toJson(TqJsonDocument::Compact));
    if (canUseMeshOfflineTransport_())
        return offlinePath();
    return false;
}

void OrvexVpnAgent::sendMeshClose_(TqString const& peerId, TqString const& sessionId, TqString const& reason) {
    const TqString own = clientId_.trimmed();
    const TqString peer = peerId.trimmed();
    const TqString session = sessionId.trimmed();
    if (own.isEmpty() || peer.isEmpty() || session.isEmpty())
        return;
    SessionControlMessage close;
    close.action = ControlAction::SessionClose;
    close.sourceClientId = clientId_;
    close.targetClientId = peer;
    close.sessionId = session;
    close.error = reason.trimmed();
    sendMeshControlMessage_(close);
}

void OrvexVpnAgent::sendMeshReady_(TqString const& peerId, TqString const& sessionId) {
    const TqString own = clientId_.trimmed();
    const TqString peer = peerId.trimmed();
    const TqString session = sessionId.trimmed();
    if (own.isEmpty() || peer.isEmpty() || session.isEmpty() || !ensureMeshIdentity_())
        return;
    SessionControlMessage ready;
    ready.action = ControlAction::SessionReady;
    ready.sourceClientId = clientId_;
    ready.targetClientId = peer;
    ready.sessionId = session;
    ready.keyVersion = meshIdentity_.snapshot().keyVersion;
    sendMeshControlMessage_(ready);
}
