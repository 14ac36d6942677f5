#include "agent/orvexvpnagent.h"

#include "agent/mesh/orvexmeshpacketpolicy.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "core/net/tqtcpsocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

// The data plane: tunnel packets sealed into frames on the peer's session and sent on the first
// usable path (the offline mesh, the UDP relay, the control channel); frames received on any path
// authenticated, checked against the peer's addresses and written to the TUN device.
//
// A frame that does not authenticate proves nothing about its sender, so it changes nothing: the
// replay window is only tested before the decryption and recorded after it, and the session stays.
// A frame counts as sent only when its path took it; a path that is momentarily full loses the
// packet (like any full queue on the way) but keeps the session.

using orvex::meshv2::DataFrame;
using orvex::meshv2::DataFrameHeader;
using orvex::meshv2::DataTransport;

namespace {

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes the control channel may hold unsent before a data frame is refused: enough for bursts, small
// enough that a slow link pushes back on the tunnel instead of growing a queue without end.
constexpr std::size_t kWsSendBacklogLimit = 2u * 1024u * 1024u;

constexpr std::int64_t kUnknownFrameHandshakeMs = OrvexMeshSessionPolicy::kHandshakeStaleSeconds * 1000;

// The kinds of per-packet drop lines, each limited on its own.
constexpr char kDropUnverified = 'v';
constexpr char kDropRefused = 'f';
constexpr char kDropUnknownSession = 'u';
constexpr char kDropUnexpectedSession = 's';
constexpr char kDropReplay = 'r';
constexpr char kDropDecrypt = 'd';
constexpr char kDropAddress = 'a';
constexpr char kSendFailed = 'x';
constexpr char kSessionReset = 'z';

bool transientErrno(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR || error == ENOMEM;
}

} // namespace

bool OrvexVpnAgent::meshDropLogAllowed_(char kind, TqString const& peer, std::uint32_t& suppressed) {
    TqString key(&kind, 1);
    if (meshPeerDirectory_.findByClientId(peer) != nullptr)
        key += peer;
    // Directories change; limits of peers long gone are not worth keeping.
    if (meshDropLogLimits_.size() > 4096)
        meshDropLogLimits_.clear();
    return meshDropLogLimits_[key].allow(steadyMs(), suppressed);
}

// ---- Sending ----

bool OrvexVpnAgent::trySendMeshPacket_(TqByteArray const& packet) {
    if (clientId_.trimmed().isEmpty())
        return false;
    if (!wsAuthenticated_ && ws_->state() != TqAbstractSocket::SocketConnected && !canUseMeshOfflineTransport_())
        return false;
    TqString dst;
    if (!OrvexMeshSessionPolicy::extractDestinationIpv4(packet, dst))
        return false;
    OrvexMeshPeerRecord const* found = meshPeerDirectory_.findByOverlayIp(dst);
    if (found == nullptr)
        return false;
    const OrvexMeshPeerRecord& peer = *found;
    const TqString peerId = peer.clientId;

    if (!peer.isE2eeReady(requireVerifiedPeers_)) {
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kDropUnverified, peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped packet for peer " + peerId +
                                               (requireVerifiedPeers_ ? TqString(": peer identity is not operator-verified")
                                                                      : TqString(": peer identity is unavailable")),
                                           suppressed));
        return true;
    }

    auto it = meshSessions_.find(peerId);
    if (it == meshSessions_.end()) {
        MeshSessionState_ placeholder;
        placeholder.peerId = peerId;
        it = meshSessions_.emplace(peerId, std::move(placeholder)).first;
    }
    MeshSessionState_* s = &it->second;

    if (OrvexMeshSessionPolicy::shouldRekeySession(s->established, s->handshakePending, s->txSequence,
                                                   static_cast<long>(s->establishedAt), meshRekeyIntervalSec_,
                                                   effectiveMeshRekeyPacketLimit_())) {
        // The packet that triggers a rekey waits for the new keys.
        OrvexMeshSessionPolicy::queuePendingPacket(s->pendingPackets, packet);
        const OrvexMeshPeerRecord record = peer;
        startMeshSession_(record, true);
        return true;
    }

    if (s->established && s->peerReady) {
        const MeshSendResult_ result = sendMeshPacketOnSession_(*s, packet);
        if (result == MeshSendResult_::Sent)
            return true;
        if (result == MeshSendResult_::Refused) {
            std::uint32_t suppressed = 0;
            if (meshDropLogAllowed_(kDropRefused, peerId, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh V2 dropped packet for peer " + peerId + ": transport busy",
                                               suppressed));
            return true;
        }
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kSessionReset, peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 session reset for peer " + peerId + " after send failure",
                                           suppressed));
        TqList<TqByteArray> carried = s->pendingPackets;
        forgetMeshSession_(peerId, TqString());
        MeshSessionState_ fresh;
        fresh.peerId = peerId;
        fresh.pendingPackets = std::move(carried);
        s = &(meshSessions_[peerId] = std::move(fresh));
    }

    OrvexMeshSessionPolicy::queuePendingPacket(s->pendingPackets, packet);
    const bool stale = OrvexMeshSessionPolicy::isHandshakeStale(s->handshakePending, s->peerReady,
                                                                static_cast<long>(s->handshakeStartedAt));
    // A record without a handshake gets one; startMeshSession_ leaves a fresh one in flight alone.
    const OrvexMeshPeerRecord record = peer;
    startMeshSession_(record, stale);
    return true;
}

bool OrvexVpnAgent::sendEncryptedMeshPacket_(MeshSessionState_& session, TqByteArray const& packet) {
    return sendMeshPacketOnSession_(session, packet) == MeshSendResult_::Sent;
}

OrvexVpnAgent::MeshSendResult_ OrvexVpnAgent::sendMeshPacketOnSession_(MeshSessionState_& s,
                                                                       TqByteArray const& packet) {
    if (!s.established || !s.peerReady || s.txKey.size() != 32)
        return MeshSendResult_::Failed;
    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(s.peerId);
    if (record == nullptr || !record->isE2eeReady(requireVerifiedPeers_))
        return MeshSendResult_::Failed;
    DataTransport transport =
        meshPeerDirectory_.selectTransportForPeer(s.peerId, meshDataTransport_, meshSupportedTransports_);
    if (transport != DataTransport::Wss && transport != DataTransport::Udp) {
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kSendFailed, s.peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 has no common data transport with peer " + s.peerId, suppressed));
        return MeshSendResult_::Failed;
    }
    if (transport == DataTransport::Udp && (!meshUdpReady_ || meshUdpSocket_->state() == 0)) {
        // The relay has not answered (or was lost): the control channel carries the frame when both
        // sides allow it.
        bool ownWss = false, ownUdp = false, peerWss = false, peerUdp = false;
        orvex::meshv2::parseSupportedDataTransports(meshSupportedTransports_, ownWss, ownUdp);
        orvex::meshv2::parseSupportedDataTransports(record->identity.supportedTransports, peerWss, peerUdp);
        if (ownWss && peerWss)
            transport = DataTransport::Wss;
    }

    DataFrame frame;
    frame.header.sourceClientId = clientId_;
    frame.header.targetClientId = s.peerId;
    frame.header.sessionId = s.sessionId;
    frame.header.sequence = s.txSequence;
    const TqByteArray aad =
        orvex::meshv2::sessionFrameHeaderAad(frame.header, static_cast<std::uint32_t>(packet.size() + 16));
    TqString error;
    if (!OrvexMeshCrypto::encryptPacket(s.txKey, s.txSequence, aad, packet, frame.ciphertext, &error)) {
        log_("Mesh V2 encrypt failed for peer " + s.peerId + ": " + error);
        return MeshSendResult_::Failed;
    }
    const TqByteArray bytes = orvex::meshv2::encodeDataFrame(frame);
    if (bytes.isEmpty()) {
        log_("Mesh V2 frame encode failed for peer " + s.peerId);
        return MeshSendResult_::Failed;
    }

    MeshSendResult_ result = MeshSendResult_::Failed;
    bool decided = false;
    if (shouldUseOfflineTransportForSession_(s)) {
        const std::int64_t n = meshOfflineSocket_->writeDatagram(bytes.constData(), std::int64_t(bytes.size()),
                                                                 s.offlineHost, s.offlinePort);
        if (n < 0) {
            if (transientErrno(meshOfflineSocket_->errorNumber()))
                return MeshSendResult_::Refused;
            std::uint32_t suppressed = 0;
            if (meshDropLogAllowed_(kSendFailed, s.peerId, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh offline UDP send failed for peer " + s.peerId + ": " +
                                                   meshOfflineSocket_->errorString(),
                                               suppressed));
            return MeshSendResult_::Failed;
        }
        result = MeshSendResult_::Sent;
        decided = true;
    }
    if (!decided && s.offline && canUseMeshOfflineTransport_() && sendMeshOfflineRelayData_(s.peerId, bytes)) {
        result = MeshSendResult_::Sent;
        decided = true;
    }
    if (!decided)
        result = sendMeshFrameToServer_(s, transport, bytes);
    if (result == MeshSendResult_::Sent) {
        ++s.txSequence;
        ++meshTxPackets_;
    }
    return result;
}

OrvexVpnAgent::MeshSendResult_ OrvexVpnAgent::sendMeshFrameToServer_(MeshSessionState_ const& s,
                                                                     DataTransport transport,
                                                                     TqByteArray const& frame) {
    if (meshFrameSendOverride_)
        return meshFrameSendOverride_(s.peerId, frame);
    if (!wsAuthenticated_ || ws_->state() != TqAbstractSocket::SocketConnected)
        return MeshSendResult_::Failed;
    if (transport == DataTransport::Udp) {
        const bool connected = meshUdpSocket_->state() != 0;
        if (connected && meshUdpSocket_->writeDatagram(frame.constData(), std::int64_t(frame.size())) >= 0)
            return MeshSendResult_::Sent;
        const int error = connected ? meshUdpSocket_->errorNumber() : ENOTCONN;
        if (transientErrno(error))
            return MeshSendResult_::Refused;
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kSendFailed, s.peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 UDP send failed for peer " + s.peerId + ": " +
                                               (connected ? meshUdpSocket_->errorString() : TqString("not connected")) +
                                               ": " + TqString(std::strerror(error)),
                                           suppressed));
        return MeshSendResult_::Failed;
    }
    // The socket queues what the kernel does not take at once; past a bound the frame is refused
    // rather than queued.
    if (auto const* tcp = dynamic_cast<TqTcpSocket const*>(ws_->transport()))
        if (tcp->bytesToWrite() > kWsSendBacklogLimit)
            return MeshSendResult_::Refused;
    return ws_->sendBinaryMessage(frame) ? MeshSendResult_::Sent : MeshSendResult_::Failed;
}

void OrvexVpnAgent::flushMeshPendingPackets_(MeshSessionState_& s) {
    if (!s.established)
        return;
    while (s.established && s.peerReady && !s.pendingPackets.isEmpty()) {
        TqByteArray packet = s.pendingPackets.takeFirst();
        if (!sendEncryptedMeshPacket_(s, packet)) {
            OrvexMeshSessionPolicy::queuePendingPacket(s.pendingPackets, packet);
            return;
        }
    }
}

// ---- Receiving ----

void OrvexVpnAgent::startMeshSessionForUnknownFrame_(TqString const& peerId) {
    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(peerId);
    if (record == nullptr || !record->isE2eeReady(requireVerifiedPeers_))
        return;
    // A usable session is never given up for a frame anyone could have made up; the peer opens a
    // new one itself when it has lost ours.
    const auto found = meshSessions_.find(peerId);
    if (found != meshSessions_.end() && found->second.established && found->second.peerReady)
        return;
    const std::int64_t now = steadyMs();
    const auto last = meshUnknownFrameHandshakeAt_.find(peerId);
    if (last != meshUnknownFrameHandshakeAt_.end() && now - last->second < kUnknownFrameHandshakeMs)
        return;
    if (meshUnknownFrameHandshakeAt_.size() > 4096)
        meshUnknownFrameHandshakeAt_.clear();
    meshUnknownFrameHandshakeAt_[peerId] = now;
    const OrvexMeshPeerRecord peer = *record;
    const bool stale = found != meshSessions_.end() &&
                       OrvexMeshSessionPolicy::isHandshakeStale(found->second.handshakePending, found->second.peerReady,
                                                                static_cast<long>(found->second.handshakeStartedAt));
    startMeshSession_(peer, stale);
}

bool OrvexVpnAgent::handleMeshBinaryFrame_(TqByteArray const& bytes) {
    DataFrame frame;
    TqByteArray aad;
    if (!orvex::meshv2::decodeDataFrame(bytes, frame, &aad))
        return false;
    if (frame.header.targetClientId != clientId_)
        return false;
    const TqString src = frame.header.sourceClientId.trimmed();
    std::uint32_t suppressed = 0;

    const auto it = meshSessions_.find(src);
    if (it == meshSessions_.end() || !meshSessionPeers_.contains(frame.header.sessionId)) {
        if (meshDropLogAllowed_(kDropUnknownSession, src, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped frame from unknown session " + frame.header.sessionId,
                                           suppressed));
        startMeshSessionForUnknownFrame_(src);
        return true;
    }
    MeshSessionState_& s = it->second;
    if (!s.established || s.sessionId != frame.header.sessionId) {
        if (meshDropLogAllowed_(kDropUnexpectedSession, src, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped frame from peer " + src + " due to unexpected session",
                                           suppressed));
        return true;
    }
    const std::uint64_t sequence = frame.header.sequence;
    if (!OrvexMeshSessionPolicy::testRxSequence(s.rxHighestSequence, s.rxWindow, sequence)) {
        if (meshDropLogAllowed_(kDropReplay, src, suppressed))
            log_(OrvexLogLimiter::annotate(
                "Mesh V2 dropped frame from peer " + src + " due to replay/sequence window validation", suppressed));
        return true;
    }
    TqByteArray plaintext;
    TqString error;
    if (!OrvexMeshCrypto::decryptPacket(s.rxKey, sequence, aad, frame.ciphertext, plaintext, &error)) {
        // Anyone who saw a frame can send a forged one under its session id: the session goes on.
        if (meshDropLogAllowed_(kDropDecrypt, src, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 decrypt failed from peer " + src + ": " + error, suppressed));
        return true;
    }
    OrvexMeshSessionPolicy::recordRxSequence(s.rxHighestSequence, s.rxWindow, sequence);

    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(src);
    TqString reason;
    if (record == nullptr || !orvexMeshPeerPacketMatchesAssignment(plaintext, assignedIp_, record->reservedIp, &reason)) {
        if (meshDropLogAllowed_(kDropAddress, src, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped decrypted packet from peer " + src +
                                               (reason.isEmpty() ? TqString() : ": " + reason),
                                           suppressed));
        return true;
    }
    if (!s.peerReady) {
        // The responder's first frame confirms the session as well as its session-ready would.
        s.handshakePending = false;
        s.peerReady = true;
        flushMeshPendingPackets_(s);
    }
    if (logVerbosity_ > 2) {
        static TqString const kLabel("MESH RX");
        logPacketLines_(plaintext, kLabel, true);
    }
    ++meshRxPackets_;
    if (!tunTransition_.load(std::memory_order_acquire) && tun_->isOpen() && !plaintext.isEmpty())
        tun_->writePacket(plaintext);
    return true;
}
