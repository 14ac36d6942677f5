#include "agent/orvexvpnagent.h"

#include "agent/mesh/orvexmeshpacketpolicy.h"
#include "agent/mesh/orvexmeshsessionpolicy.h"
#include "core/net/tqtcpsocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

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

// Whether the text is empty once trimmed, without making the trimmed copy.
bool blankText(TqString const& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            return false;
    return true;
}

// The text without the blanks the mesh code trims, as a view into it.
std::string_view trimmedView(TqString const& text) {
    std::size_t first = 0, last = text.size();
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return std::string_view(text.data() + first, last - first);
}

std::string_view viewOf(TqString const& text) {
    return std::string_view(text.data(), text.size());
}

// The key of a session id in the receive index (64-bit FNV-1a); entries are confirmed by comparing
// the id itself, so a collision only costs a lookup in the text maps.
std::uint64_t sessionKey(std::string_view id) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : id) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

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

// ---- Per-packet indexes ----

void OrvexVpnAgent::dropMeshRoutes_() {
    meshRoutes_.clear();
    meshRxRoutes_.clear();
}

void OrvexVpnAgent::refreshMeshTransportSettings_() {
    if (meshTransportSettingsParsed_ && meshDataTransport_ == meshTransportPreferenceText_ &&
        meshSupportedTransports_ == meshTransportSupportedText_)
        return;
    meshTransportPreferenceText_ = meshDataTransport_;
    meshTransportSupportedText_ = meshSupportedTransports_;
    meshTransportPreference_ =
        orvex::meshv2::parseDataTransport(orvex::meshv2::normalizeDataTransport(meshDataTransport_));
    if (meshTransportPreference_ == DataTransport::None)
        meshTransportPreference_ = DataTransport::Auto;
    orvex::meshv2::parseSupportedDataTransports(meshSupportedTransports_, meshOwnWss_, meshOwnUdp_);
    meshTransportSettingsParsed_ = true;
}

// ---- Sending ----

bool OrvexVpnAgent::trySendMeshPacket_(TqByteArray const& packet) {
    if (blankText(clientId_))
        return false;
    if (!wsAuthenticated_ && ws_->state() != TqAbstractSocket::SocketConnected && !canUseMeshOfflineTransport_())
        return false;
    std::uint32_t source = 0, destination = 0;
    if (!orvexMeshIpv4Addresses(packet, source, destination))
        return false;
    auto route = meshRoutes_.find(destination);
    if (route == meshRoutes_.end()) {
        OrvexMeshPeerRecord const* found = meshPeerDirectory_.findByOverlayAddress(destination);
        if (found == nullptr)
            return false;
        MeshRoute_ fresh;
        fresh.peer = found;
        orvex::meshv2::parseSupportedDataTransports(found->identity.supportedTransports, fresh.peerWss, fresh.peerUdp);
        route = meshRoutes_.emplace(destination, fresh).first;
    }
    const OrvexMeshPeerRecord& peer = *route->second.peer;

    if (!peer.isE2eeReady(requireVerifiedPeers_)) {
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kDropUnverified, peer.clientId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped packet for peer " + peer.clientId +
                                               (requireVerifiedPeers_ ? TqString(": peer identity is not operator-verified")
                                                                      : TqString(": peer identity is unavailable")),
                                           suppressed));
        return true;
    }

    MeshSessionState_* s = route->second.session;
    if (s == nullptr) {
        auto it = meshSessions_.find(peer.clientId);
        if (it == meshSessions_.end()) {
            MeshSessionState_ placeholder;
            placeholder.peerId = peer.clientId;
            it = meshSessions_.emplace(peer.clientId, std::move(placeholder)).first;
        }
        s = route->second.session = &it->second;
    }

    // Whatever else than a frame joining the send batch happens here waits until the batch is out;
    // sending it may reset sessions and drop the indexes, so the packet then starts over.
    const auto flushAndRetry = [this, &packet] {
        flushMeshTxBatch_();
        return trySendMeshPacket_(packet);
    };
    if (OrvexMeshSessionPolicy::shouldRekeySession(s->established, s->handshakePending, s->txSequence + s->txBatched,
                                                   static_cast<long>(s->establishedAt), meshRekeyIntervalSec_,
                                                   effectiveMeshRekeyPacketLimit_())) {
        if (meshTxBatch_.count > 0)
            return flushAndRetry();
        // The packet that triggers a rekey waits for the new keys.
        OrvexMeshSessionPolicy::queuePendingPacket(s->pendingPackets, packet);
        const OrvexMeshPeerRecord record = peer;
        startMeshSession_(record, true);
        return true;
    }

    if (s->established && s->peerReady) {
        const MeshSendResult_ result = s->txKey.size() == 32
                                           ? sealAndSendMeshPacket_(*s, packet, route->second.peerWss,
                                                                    route->second.peerUdp, true)
                                           : MeshSendResult_::Failed;
        if (result == MeshSendResult_::Sent)
            return true;
        if (result == MeshSendResult_::Flush || (result == MeshSendResult_::Failed && meshTxBatch_.count > 0))
            return flushAndRetry();
        // Past this point the indexes may be dropped: only the peer's id (copied) and its record
        // (the directory does not change here) are used.
        const TqString peerId = peer.clientId;
        if (result == MeshSendResult_::Refused) {
            std::uint32_t suppressed = 0;
            if (meshDropLogAllowed_(kDropRefused, peerId, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh V2 dropped packet for peer " + peerId + ": transport busy",
                                               suppressed));
            return true;
        }
        resetMeshSessionAfterSendFailure_(peerId, packet);
        return true;
    }
    if (meshTxBatch_.count > 0)
        return flushAndRetry();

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
    bool peerWss = false, peerUdp = false;
    orvex::meshv2::parseSupportedDataTransports(record->identity.supportedTransports, peerWss, peerUdp);
    return sealAndSendMeshPacket_(s, packet, peerWss, peerUdp);
}

OrvexVpnAgent::MeshSendResult_ OrvexVpnAgent::sealAndSendMeshPacket_(MeshSessionState_& s, TqByteArray const& packet,
                                                                     bool peerWss, bool peerUdp, bool batch) {
    // A send nested in another (a peer that answers within the same call, as in-process pairs do)
    // never joins the batch.
    MeshTxBatch_& pending = meshTxBatch_;
    const bool batching = batch && pending.open && !meshTxBusy_;
    // Anything but a frame joining the batch waits until the batch is out.
    const bool flushFirst = batching && pending.count > 0;
    // Frames of this session wait in the batch under the next sequence numbers; a frame sent around
    // them would take one of those numbers again.
    if (!batching && s.txBatched > 0)
        return MeshSendResult_::Refused;

    refreshMeshTransportSettings_();
    DataTransport transport =
        orvex::meshv2::selectDataTransport(meshTransportPreference_, meshOwnWss_, meshOwnUdp_, peerWss, peerUdp);
    if (transport != DataTransport::Wss && transport != DataTransport::Udp) {
        if (flushFirst)
            return MeshSendResult_::Flush;
        std::uint32_t suppressed = 0;
        if (meshDropLogAllowed_(kSendFailed, s.peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 has no common data transport with peer " + s.peerId, suppressed));
        return MeshSendResult_::Failed;
    }
    // The relay has not answered (or was lost): the control channel carries the frame when both
    // sides allow it.
    if (transport == DataTransport::Udp && (!meshUdpReady_ || meshUdpSocket_->state() == 0) && meshOwnWss_ && peerWss)
        transport = DataTransport::Wss;

    // The path, decided before the frame is sealed: a UDP socket may take it into the batch.
    const bool offlineDirect = shouldUseOfflineTransportForSession_(s);
    bool resolved = false;
    if (offlineDirect) {
        // The endpoint is resolved when it or the socket's family changed, not for every frame.
        TqUdpSocket& socket = *meshOfflineSocket_;
        resolved = s.offlineDestinationFamily != 0 && s.offlineDestinationFamily == socket.family() &&
                   s.offlineDestinationPort == s.offlinePort && s.offlineDestinationHost == s.offlineHost;
        if (!resolved && resolveMeshOfflineDestination_(s.offlineHost, s.offlinePort, s.offlineDestination)) {
            s.offlineDestinationHost = s.offlineHost;
            s.offlineDestinationPort = s.offlinePort;
            s.offlineDestinationFamily = socket.family();
            resolved = true;
        }
    }
    TqUdpSocket* batchSocket = nullptr;
    if (batching) {
        if (offlineDirect) {
            if (resolved)
                batchSocket = meshOfflineSocket_.get();
        } else if (!(s.offline && canUseMeshOfflineTransport_()) && !meshFrameSendOverride_ &&
                   transport == DataTransport::Udp && wsAuthenticated_ &&
                   ws_->state() == TqAbstractSocket::SocketConnected && meshUdpSocket_->state() != 0) {
            batchSocket = meshUdpSocket_.get();
        }
    }
    if (batchSocket == nullptr && flushFirst)
        return MeshSendResult_::Flush;
    if (batchSocket != nullptr && pending.count > 0) {
        const bool same = pending.socket == batchSocket && pending.addressed == offlineDirect &&
                          (!offlineDirect || (pending.destination.length == s.offlineDestination.length &&
                                              std::memcmp(&pending.destination.address, &s.offlineDestination.address,
                                                          std::size_t(s.offlineDestination.length)) == 0));
        if (!same || pending.count == MeshTxBatch_::kFrames)
            return MeshSendResult_::Flush;
    }

    // The frame is built in buffers kept between packets (a batched one in its slot); a nested send
    // builds its own.
    orvex::meshv2::DataFrame nestedFrame;
    TqByteArray nestedAad, nestedBytes;
    const bool nested = meshTxBusy_;
    orvex::meshv2::DataFrame& frame = nested ? nestedFrame : meshTxFrame_;
    TqByteArray& aad = nested ? nestedAad : meshTxAad_;
    TqByteArray& bytes =
        nested ? nestedBytes : (batchSocket != nullptr ? pending.entries[pending.count].frame : meshTxBytes_);
    meshTxBusy_ = true;
    struct Release {
        bool& busy;
        bool nested;
        ~Release() {
            if (!nested)
                busy = false;
        }
    } release{meshTxBusy_, nested};

    const std::uint64_t sequence = s.txSequence + s.txBatched;
    frame.header.sourceClientId = clientId_;
    frame.header.targetClientId = s.peerId;
    frame.header.sessionId = s.sessionId;
    frame.header.sequence = sequence;
    orvex::meshv2::sessionFrameHeaderAad(frame.header, static_cast<std::uint32_t>(packet.size() + 16), aad);
    TqString error;
    if (!OrvexMeshCrypto::encryptPacket(s.txKey, sequence, aad, packet, frame.ciphertext, &error)) {
        log_("Mesh V2 encrypt failed for peer " + s.peerId + ": " + error);
        return MeshSendResult_::Failed;
    }
    if (!orvex::meshv2::encodeDataFrame(frame, bytes)) {
        log_("Mesh V2 frame encode failed for peer " + s.peerId);
        return MeshSendResult_::Failed;
    }

    if (batchSocket != nullptr) {
        if (pending.count == 0) {
            pending.socket = batchSocket;
            pending.addressed = offlineDirect;
            if (offlineDirect) {
                pending.destination.address = s.offlineDestination.address;
                pending.destination.length = s.offlineDestination.length;
                pending.destination.family = s.offlineDestination.family;
            }
        }
        MeshTxBatch_::Entry& entry = pending.entries[pending.count++];
        entry.session = &s;
        entry.sequence = sequence;
        entry.packet = packet;
        ++s.txBatched;
        return MeshSendResult_::Sent;
    }

    MeshSendResult_ result = MeshSendResult_::Failed;
    bool decided = false;
    if (offlineDirect) {
        TqUdpSocket& socket = *meshOfflineSocket_;
        const std::int64_t n =
            resolved ? socket.sendDatagram(bytes.constData(), std::uint64_t(bytes.size()), s.offlineDestination) : -1;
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

void OrvexVpnAgent::flushMeshTxBatch_() {
    MeshTxBatch_& pending = meshTxBatch_;
    const std::size_t count = pending.count;
    if (count == 0)
        return;
    for (std::size_t i = 0; i < count; ++i) {
        TqByteArray const& frame = pending.entries[i].frame;
        pending.datagrams[i] = {frame.constData(), std::uint64_t(frame.size()),
                                pending.addressed ? &pending.destination : nullptr};
    }
    TqUdpSocket& socket = *pending.socket;
    const TqUdpSocket::BatchResult sent = socket.writeDatagrams(pending.datagrams.data(), count);
    pending.count = 0;
    for (std::size_t i = 0; i < count; ++i)
        pending.entries[i].session->txBatched = 0;
    // The sessions' numbers move past the frames taken only: a refused frame's number is the next
    // frame's, and the refused frame was never on the wire.
    for (std::size_t i = 0; i < sent.taken; ++i) {
        MeshTxBatch_::Entry const& entry = pending.entries[i];
        entry.session->txSequence = entry.sequence + 1;
        ++meshTxPackets_;
    }
    if (sent.taken == count)
        return;
    const bool transient = transientErrno(sent.error);
    for (std::size_t i = transient ? sent.taken : sent.taken + 1; i < count; ++i) {
        std::uint32_t suppressed = 0;
        TqString const& peerId = pending.entries[i].session->peerId;
        if (meshDropLogAllowed_(kDropRefused, peerId, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 dropped packet for peer " + peerId + ": transport busy",
                                           suppressed));
    }
    if (transient)
        return;
    MeshTxBatch_::Entry& failed = pending.entries[sent.taken];
    const TqString peerId = failed.session->peerId;
    std::uint32_t suppressed = 0;
    if (meshDropLogAllowed_(kSendFailed, peerId, suppressed)) {
        if (pending.addressed)
            log_(OrvexLogLimiter::annotate(
                "Mesh offline UDP send failed for peer " + peerId + ": " + socket.errorString(), suppressed));
        else
            log_(OrvexLogLimiter::annotate("Mesh V2 UDP send failed for peer " + peerId + ": " + socket.errorString() +
                                               ": " + TqString(std::strerror(sent.error)),
                                           suppressed));
    }
    resetMeshSessionAfterSendFailure_(peerId, failed.packet);
}

void OrvexVpnAgent::resetMeshSessionAfterSendFailure_(TqString const& peerId, TqByteArray const& packet) {
    std::uint32_t suppressed = 0;
    if (meshDropLogAllowed_(kSessionReset, peerId, suppressed))
        log_(OrvexLogLimiter::annotate("Mesh V2 session reset for peer " + peerId + " after send failure",
                                       suppressed));
    TqList<TqByteArray> carried;
    if (auto const found = meshSessions_.find(peerId); found != meshSessions_.end())
        carried = found->second.pendingPackets;
    forgetMeshSession_(peerId, TqString());
    MeshSessionState_ fresh;
    fresh.peerId = peerId;
    fresh.pendingPackets = std::move(carried);
    MeshSessionState_& s = (meshSessions_[peerId] = std::move(fresh));
    OrvexMeshSessionPolicy::queuePendingPacket(s.pendingPackets, packet);
    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(peerId);
    if (record == nullptr)
        return;
    const bool stale = OrvexMeshSessionPolicy::isHandshakeStale(s.handshakePending, s.peerReady,
                                                                static_cast<long>(s.handshakeStartedAt));
    const OrvexMeshPeerRecord peer = *record;
    startMeshSession_(peer, stale);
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
    // A frame handled while another is under way (a peer answering in the same call, as in-process
    // pairs do) decodes into buffers of its own.
    if (meshRxBusy_) {
        MeshRxBuffers_ nested;
        return handleMeshBinaryFrameWith_(bytes, nested);
    }
    meshRxBusy_ = true;
    const bool handled = handleMeshBinaryFrameWith_(bytes, meshRxBuffers_);
    meshRxBusy_ = false;
    return handled;
}

bool OrvexVpnAgent::handleMeshBinaryFrameWith_(TqByteArray const& bytes, MeshRxBuffers_& buffers) {
    if (!orvex::meshv2::decodeDataFrame(bytes, buffers.frame, &buffers.aad))
        return false;
    return handleMeshDecodedFrame_(buffers);
}

OrvexVpnAgent::MeshSessionState_ const* OrvexVpnAgent::meshFrameSourceSession_(DataFrameHeader const& header,
                                                                               TqString const*& id) const {
    const std::string_view source = trimmedView(header.sourceClientId);
    if (source.empty())
        return nullptr;
    // An index entry for the frame's session id stands for its peer's record, whatever that holds now.
    const auto indexed = meshRxRoutes_.find(sessionKey(viewOf(header.sessionId)));
    if (indexed != meshRxRoutes_.end() && viewOf(indexed->second.session->peerId) == source) {
        id = &indexed->second.session->peerId;
        return indexed->second.session;
    }
    const auto found = meshSessions_.find(TqString(source));
    if (found == meshSessions_.end())
        return nullptr;
    id = &found->first;
    return &found->second;
}

OrvexVpnAgent::MeshOfflineFrame_ OrvexVpnAgent::handleMeshOfflineFrame_(TqByteArray const& datagram,
                                                                        TqString const& address, std::uint16_t port,
                                                                        TqString const*& source) {
    // Decoded once, into the receive buffers (a frame nested in another's handling into its own).
    const bool nested = meshRxBusy_;
    std::optional<MeshRxBuffers_> own;
    if (nested)
        own.emplace();
    MeshRxBuffers_& buffers = nested ? *own : meshRxBuffers_;
    if (!orvex::meshv2::decodeDataFrame(datagram, buffers.frame, &buffers.aad))
        return MeshOfflineFrame_::NotFrame;
    // A session that knows its peer's LAN endpoint takes frames from there only.
    if (MeshSessionState_ const* s = meshFrameSourceSession_(buffers.frame.header, source);
        s != nullptr && s->offline && s->offlineEndpointKnown && (s->offlinePort != port || s->offlineHost != address))
        return MeshOfflineFrame_::WrongEndpoint;
    meshRxBusy_ = true;
    const bool handled = handleMeshDecodedFrame_(buffers);
    meshRxBusy_ = nested;
    return handled ? MeshOfflineFrame_::Handled : MeshOfflineFrame_::Refused;
}

bool OrvexVpnAgent::handleMeshDecodedFrame_(MeshRxBuffers_& buffers) {
    DataFrame& frame = buffers.frame;
    TqByteArray& aad = buffers.aad;
    if (frame.header.targetClientId != clientId_)
        return false;
    std::uint32_t suppressed = 0;

    // The session by the index first: an entry counts only while its record is established under
    // this very session id for this very peer; anything else takes the text maps.
    const std::uint64_t key = sessionKey(viewOf(frame.header.sessionId));
    MeshSessionState_* session = nullptr;
    TqString const* peerId = nullptr;
    MeshRxRoute_ const* route = nullptr;
    const auto indexed = meshRxRoutes_.find(key);
    if (indexed != meshRxRoutes_.end()) {
        MeshSessionState_* candidate = indexed->second.session;
        if (candidate->established && candidate->sessionId == frame.header.sessionId &&
            viewOf(candidate->peerId) == trimmedView(frame.header.sourceClientId)) {
            session = candidate;
            peerId = &candidate->peerId;
            route = &indexed->second;
        }
    }
    if (session == nullptr) {
        const TqString src = frame.header.sourceClientId.trimmed();
        const auto it = meshSessions_.find(src);
        if (it == meshSessions_.end() || !meshSessionPeers_.contains(frame.header.sessionId)) {
            if (meshDropLogAllowed_(kDropUnknownSession, src, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh V2 dropped frame from unknown session " +
                                                   OrvexAgentLog::excerpt(frame.header.sessionId),
                                               suppressed));
            startMeshSessionForUnknownFrame_(src);
            return true;
        }
        MeshSessionState_& s = it->second;
        if (!s.established || s.sessionId != frame.header.sessionId) {
            if (meshDropLogAllowed_(kDropUnexpectedSession, src, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh V2 dropped frame from peer " + OrvexAgentLog::excerpt(src) +
                                                   " due to unexpected session",
                                               suppressed));
            return true;
        }
        session = &s;
        peerId = &it->first;
        if (OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(src)) {
            MeshRxRoute_ fresh;
            fresh.session = &s;
            fresh.peer = record;
            fresh.peerAddressKnown = orvexMeshParseIpv4(record->reservedIp, fresh.peerAddress);
            if (meshRxRoutes_.size() > 4096)
                meshRxRoutes_.clear();
            route = &(meshRxRoutes_[key] = fresh);
        }
    }
    MeshSessionState_& s = *session;
    // The frame's trimmed source, as the session table holds it.
    TqString const& src = *peerId;

    const std::uint64_t sequence = frame.header.sequence;
    if (!OrvexMeshSessionPolicy::testRxSequence(s.rxHighestSequence, s.rxWindow, sequence)) {
        if (meshDropLogAllowed_(kDropReplay, src, suppressed))
            log_(OrvexLogLimiter::annotate(
                "Mesh V2 dropped frame from peer " + src + " due to replay/sequence window validation", suppressed));
        return true;
    }
    TqByteArray& plaintext = buffers.plaintext;
    TqString error;
    if (!OrvexMeshCrypto::decryptPacket(s.rxKey, sequence, aad, frame.ciphertext, plaintext, &error)) {
        // Anyone who saw a frame can send a forged one under its session id: the session goes on.
        if (meshDropLogAllowed_(kDropDecrypt, src, suppressed))
            log_(OrvexLogLimiter::annotate("Mesh V2 decrypt failed from peer " + src + ": " + error, suppressed));
        return true;
    }
    OrvexMeshSessionPolicy::recordRxSequence(s.rxHighestSequence, s.rxWindow, sequence);

    // The addresses compared as numbers when both sides' are plain dotted ones; otherwise, and to
    // name the reason of a mismatch, as the texts.
    if (meshOwnAddressText_ != assignedIp_) {
        meshOwnAddressText_ = assignedIp_;
        meshOwnAddressKnown_ = orvexMeshParseIpv4(assignedIp_, meshOwnAddress_);
    }
    std::uint32_t packetSource = 0, packetDestination = 0;
    const bool matches = route != nullptr && route->peerAddressKnown && meshOwnAddressKnown_ &&
                         orvexMeshIpv4Addresses(plaintext, packetSource, packetDestination) &&
                         packetSource == route->peerAddress && packetDestination == meshOwnAddress_;
    if (!matches) {
        OrvexMeshPeerRecord const* record = route != nullptr ? route->peer : meshPeerDirectory_.findByClientId(src);
        TqString reason;
        if (record == nullptr ||
            !orvexMeshPeerPacketMatchesAssignment(plaintext, assignedIp_, record->reservedIp, &reason)) {
            if (meshDropLogAllowed_(kDropAddress, src, suppressed))
                log_(OrvexLogLimiter::annotate("Mesh V2 dropped decrypted packet from peer " + src +
                                                   (reason.isEmpty() ? TqString() : ": " + reason),
                                               suppressed));
            return true;
        }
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
    if (!tunTransition_.load(std::memory_order_acquire) && tun_->isOpen() && !plaintext.isEmpty()) {
        if (meshRxPassDepth_ > 0)
            tun_->queueWrite(plaintext);
        else
            tun_->writePacket(plaintext);
    }
    return true;
}

void OrvexVpnAgent::flushMeshRxWrites_() {
    if (tun_ && tun_->hasQueuedWrites())
        tun_->flushWrites();
}
