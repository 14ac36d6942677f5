/*
 * Runs the agent's side of the LAN offline mesh on one UDP socket. Each readable datagram is first
 * tried as an announce, negotiate, gossip or relay message, and anything else goes to the frame
 * handler. Each message handler and send here first rebuilds the device's own signed bundle from
 * the active hotspot's assignment and compares group hashes against it, so nothing in this file
 * sends or accepts such a message while that bundle is missing, expired or badly signed. Accepted
 * peer bundles fill meshOfflinePeers_ and meshOfflineRelayVia_, which later pick the direct
 * endpoint or the relay hop for negotiate and relay sends. Relay ids are remembered for a time
 * window so that repeats are dropped.
 */
#include "agent/orvexvpnagent.h"

#include "agent/mesh/meshprotocol.h"
#include "agent/mesh/offlineprotocol.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "core/types/tqjsondocument.h"
#include "core/types/tqjsonvalue.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// What the agent does on the offline socket: the receive loop that dispatches LAN messages and OM2D
// frames, the checks of peers' signed bundles against the own, the per-peer records and peer lists,
// and the announcements, gossip, negotiate and relay datagrams it sends.

using orvex::meshv2::OfflineAnnounceMessage;
using orvex::meshv2::OfflineGossipMessage;
using orvex::meshv2::OfflineNegotiateMessage;
using orvex::meshv2::OfflinePeerBundle;
using orvex::meshv2::OfflineRelayMessage;
using orvex::meshv2::SessionControlMessage;

namespace {

// Wall-clock seconds since the epoch: bundle expiry and relay-id ages are both measured on this
// clock, so a change of the system clock shifts both.
std::int64_t wallSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Caps both the bundles put into an outgoing gossip and the list elements read from an incoming
// one.
constexpr int kMaxGossipPeers = 16;
// A relay id is remembered this many seconds; a copy arriving within the window is dropped, one
// arriving later passes again.
constexpr std::int64_t kRelayIdWindowSeconds = 120;

// Compact JSON bytes, the payload of every datagram this file sends.
TqByteArray compactJson_(TqJsonObject const& object) {
    return TqByteArray(TqJsonDocument(object).toJson(TqJsonDocument::Compact));
}

// Returns 2*count lowercase hex digits made from count random bytes, e.g. 24 digits for count 12;
// when the random source fails or yields a different length, the result is an empty string.
TqString randomHex_(int count) {
    TqByteArray bytes;
    if (!OrvexMeshCrypto::randomBytes(count, bytes) || int(bytes.size()) != count)
        return TqString();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t(count) * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes.constData()[i]);
        // High nibble first: byte 0x3A becomes "3a".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return TqString(out);
}

// Resolves host:port to the first IPv4 or IPv6 address getaddrinfo returns and fits it to the
// socket. An unopened socket is opened for that family, an IPv6 dual-stack socket takes an IPv4
// target in mapped form, and any other family mismatch fails with an error set on the socket.
bool resolveOfflineDestination(TqUdpSocket& socket, TqString const& host, unsigned short port,
                               TqUdpSocket::ResolvedAddress& destination) {
    TqString target = host.trimmed();
    // An empty host or port 0 fails without setting any socket error.
    if (target.isEmpty() || port == 0)
        return false;
    // Brackets around an IPv6 literal such as "[fe80::1]" are stripped; the size check leaves a
    // bare "[]" as it is.
    if (target.size() > 2 && target.startsWith("[") && target.endsWith("]"))
        target = target.mid(1, target.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    const TqString service = TqString::number(static_cast<int>(port));
    // Reset first, so a failed lookup leaves no address from an earlier call.
    destination = TqUdpSocket::ResolvedAddress();
    bool found = false;
    if (::getaddrinfo(target.constData(), service.constData(), &hints, &results) == 0) {
        // Only the first result of family AF_INET or AF_INET6 is used; any other family is
        // skipped.
        for (addrinfo* it = results; it; it = it->ai_next) {
            if (it->ai_family != AF_INET && it->ai_family != AF_INET6)
                continue;
            std::memcpy(&destination.address, it->ai_addr, it->ai_addrlen);
            destination.length = std::int32_t(it->ai_addrlen);
            destination.family = it->ai_family;
            destination.text = target;
            destination.port = port;
            found = true;
            break;
        }
        ::freeaddrinfo(results);
    }
    if (!found) {
        socket.setSocketError(TqUdpSocket::AddressError, TqString("Invalid host address"));
        return false;
    }
    // A socket that is not yet open is created for the destination's family; if it then reports
    // another family, the send cannot go ahead.
    if (!socket.isOpen()) {
        if (!socket.ensureSocketForFamily_(destination.family == AF_INET6 ? AF_INET6 : AF_INET, false)) {
            socket.setSocketError(TqUdpSocket::SocketCreateError, TqString("Socket creation failed"));
            return false;
        }
        if (socket.family() != destination.family) {
            socket.setSocketError(TqUdpSocket::SendError, TqString("Address family mismatch"));
            return false;
        }
    } else if (socket.family() != destination.family) {
        if (socket.family() == AF_INET6 && socket.isDualStack() && destination.family == AF_INET) {
            // The IPv4-mapped form of the IPv4 destination.
            sockaddr_in const v4 = *reinterpret_cast<sockaddr_in const*>(&destination.address);
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_port = v4.sin_port;
            v6.sin6_addr.s6_addr[10] = 0xFF;
            v6.sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
            // The storage is cleared before the copy, so no bytes of the IPv4 form remain past the
            // IPv6 structure.
            destination.address = sockaddr_storage{};
            std::memcpy(&destination.address, &v6, sizeof v6);
            destination.length = sizeof v6;
            destination.family = AF_INET6;
        } else {
            socket.setSocketError(TqUdpSocket::SocketCreateError, TqString("Socket creation failed"));
            return false;
        }
    }
    return true;
}

} // namespace

// Resolves against meshOfflineSocket_, which may open that socket as a side effect.
bool OrvexVpnAgent::resolveMeshOfflineDestination_(TqString const& host, unsigned short port,
                                                   TqUdpSocket::ResolvedAddress& destination) {
    return resolveOfflineDestination(*meshOfflineSocket_, host, port, destination);
}

namespace {

// True when sendDatagram returns a non-negative count; an empty payload or a failed resolve sends
// nothing.
bool sendUdpJson_(TqUdpSocket& socket, TqByteArray const& bytes, TqString const& host, unsigned short port) {
    TqUdpSocket::ResolvedAddress destination;
    if (bytes.isEmpty() || !resolveOfflineDestination(socket, host, port, destination))
        return false;
    return socket.sendDatagram(bytes.constData(), bytes.size(), destination) >= 0;
}

} // namespace

// ---- Receiving ----

void OrvexVpnAgent::onMeshOfflineReadyRead_() {
    // A handler may close the socket (a welcome reached through a frame, a deactivation), which
    // empties the queue and ends the loop. The packets go into the TUN together once it is drained.
    const MeshRxPass_ pass(*this);
    // A drop line is made only when its limiter lets it out: datagrams anyone on the LAN can send
    // cost no text while the lines are held back.
    const auto dropLine = [this](OrvexLogLimiter& limiter, auto const& line) {
        std::uint32_t suppressed = 0;
        if (logAllowed_(limiter, suppressed))
            log_(OrvexLogLimiter::annotate(line(), suppressed));
    };
    // Drains every pending datagram in one pass.
    while (meshOfflineSocket_->hasPendingDatagrams()) {
        TqString address;
        std::uint16_t port = 0;
        const TqByteArray datagram = meshOfflineSocket_->readDatagram(&address, &port);
        // Empty datagrams are skipped without any log line.
        if (datagram.isEmpty())
            continue;
        // The sender as the drop lines name it; made only for a line.
        const auto from = [&address, port] { return address + ":" + TqString::number(static_cast<int>(port)); };

        // Frames, the bulk of the traffic, are told apart by their first byte and never sorted as
        // messages.
        if (orvex::meshv2::mayBeOfflineMessage(datagram.constData(), datagram.size())) {
            using Kind = orvex::meshv2::OfflineDatagram::Kind;
            // Each recognised message kind continues the loop without a drop line, whatever its
            // handler returns; Other, and datagrams that mayBeOfflineMessage rejects, go on to the
            // frame handler below.
            const orvex::meshv2::OfflineDatagram message =
                orvex::meshv2::readOfflineDatagram(datagram.constData(), datagram.size());
            switch (message.kind) {
            case Kind::Announce:
                handleMeshOfflineAnnounce_(message.announce, address, port);
                continue;
            case Kind::Negotiate:
                handleMeshOfflineNegotiate_(message.negotiate, address, port);
                continue;
            case Kind::Gossip:
                handleMeshOfflineGossip_(message.gossip, address, port);
                continue;
            case Kind::Relay:
                handleMeshOfflineRelay_(message.relay, address, port);
                continue;
            case Kind::Other:
                break;
            }
        }

        // The frame handler leaves the claimed peer id here; only the WrongEndpoint line reads it.
        TqString const* source = nullptr;
        switch (handleMeshOfflineFrame_(datagram, address, port, source)) {
        case MeshOfflineFrame_::Handled:
            break;
        case MeshOfflineFrame_::WrongEndpoint:
            dropLine(meshOfflineEndpointLogLimit_, [&] {
                return "Mesh offline dropped frame from unexpected endpoint " + from() + " for peer " + *source;
            });
            break;
        case MeshOfflineFrame_::NotFrame:
        // Non-frames and refused frames share one limiter and one line.
        case MeshOfflineFrame_::Refused:
            dropLine(meshOfflineDropLogLimit_,
                     [&] { return "Mesh offline dropped unexpected datagram from " + from(); });
            break;
        }
    }
}

// ---- Bundles ----

bool OrvexVpnAgent::localMeshOfflineBundle_(OfflinePeerBundle& bundle) const {
    // The own bundle counts only when it parses as valid, names this client, carries the
    // assignment's ip as reservedIp, is unexpired now and verifies with the signer key it carries.
    // On a false return the caller must not use bundle, which may already hold parsed data.
    bundle = OfflinePeerBundle();
    const TqString hotspot = activeMeshHotspot_();
    if (hotspot.isEmpty())
        return false;
    const auto found = meshOfflineLocalAssignments_.find(hotspot);
    if (found == meshOfflineLocalAssignments_.end() || found->second.offlineBundle.empty())
        return false;
    bundle = OfflinePeerBundle::fromJson(found->second.offlineBundle);
    if (!bundle.isValid() || bundle.clientId != clientId_ || bundle.reservedIp != found->second.ip ||
        bundle.isExpired(static_cast<long>(wallSeconds())))
        return false;
    // Here the bundle's own signer key is used; peer bundles are checked against this own key
    // instead.
    return orvex::meshv2::verifyOfflineBundleSignature(bundle, bundle.signerPublicKey);
}

// A peer bundle passes only while the own bundle is available and when it has the same group hash,
// signer key and signer key id, is unexpired and verifies under the own signer key. reason, when
// given, is cleared first and then receives a short code on failure, e.g. "bundle-expired".
bool OrvexVpnAgent::verifyMeshOfflineBundle_(OfflinePeerBundle const& bundle, TqString* reason) const {
    if (reason)
        *reason = TqString();
    const auto fail = [reason](char const* text) {
        if (reason)
            *reason = TqString(text);
        return false;
    };
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own))
        return fail("local-bundle-unavailable");
    if (!bundle.isValid())
        return fail("invalid-bundle");
    if (bundle.groupHash != own.groupHash || bundle.signerPublicKey != own.signerPublicKey ||
        bundle.signerKeyId != own.signerKeyId)
        return fail("bundle-signer-or-group-mismatch");
    if (bundle.isExpired(static_cast<long>(wallSeconds())))
        return fail("bundle-expired");
    return orvex::meshv2::verifyOfflineBundleSignature(bundle, own.signerPublicKey, reason);
}

// Records a verified foreign bundle in meshOfflinePeers_ under its clientId and, while a hotspot
// is active, files it as a peer entry; this client's own bundle echoed back is rejected. The
// return is true even when the route below is left unchanged.
bool OrvexVpnAgent::acceptMeshOfflineBundle_(OfflinePeerBundle const& bundle, TqString const& relayPeerId,
                                             TqString const& address, unsigned short port) {
    if (!verifyMeshOfflineBundle_(bundle, nullptr) || bundle.clientId == clientId_)
        return false;
    MeshOfflinePeerRuntime_& runtime = meshOfflinePeers_[bundle.clientId];
    runtime.clientId = bundle.clientId;
    runtime.fingerprint = bundle.identity.fingerprint;
    runtime.groupHash = bundle.groupHash;
    runtime.bundle = bundle.toJson();
    runtime.bundleKnown = true;
    runtime.lastSeenAt = wallSeconds();
    const TqString host = address.trimmed();
    const TqString relay = relayPeerId.trimmed();
    // A direct address wins over a relay: when both are given, the relay is ignored, and the
    // direct branch clears any relay route for the peer.
    if (!host.isEmpty() && port != 0) {
        // A bundle vouches for a device, not for the address it came from (anyone may send a copy): the
        // endpoint and relay route of a peer with an established session, however it is carried, move
        // only with a session established through the new address.
        const auto session = meshSessions_.find(bundle.clientId);
        const bool settled = session != meshSessions_.end() && session->second.established;
        if (!settled || (runtime.endpointKnown && runtime.host == host && runtime.port == port)) {
            runtime.host = host;
            runtime.port = port;
            runtime.endpointKnown = true;
            runtime.relayViaClientId = TqString();
            runtime.relayed = false;
            meshOfflineRelayVia_.erase(bundle.clientId);
        }
    } else if (!relay.isEmpty()) {
        // Taken only when no address is given: the client that passed the bundle on becomes the
        // hop for relay sends to this peer.
        runtime.relayViaClientId = relay;
        runtime.relayed = true;
        meshOfflineRelayVia_[bundle.clientId] = relay;
    }
    // Called after each insert into the offline tables in this file (here, in negotiate and in
    // relay).
    boundMeshOfflineTables_();

    const TqString hotspot = activeMeshHotspot_();
    if (hotspot.isEmpty())
        return true;
    TqJsonObject peer;
    peer["clientId"] = bundle.clientId;
    peer["reservedIp"] = bundle.reservedIp;
    // currentIp is set to the reservedIp; the stored bundle is the re-serialised one kept in
    // runtime.
    peer["currentIp"] = bundle.reservedIp;
    peer["meshV2"] = bundle.identity.toJson();
    peer["offlineBundle"] = runtime.bundle;
    fileMeshOfflinePeer_(hotspot, std::move(peer), bundle);
    return true;
}

// ---- Announce ----

void OrvexVpnAgent::sendMeshOfflineAnnounce_() {
    // Announces go out only while the offline mesh is active and the mesh identity is available.
    if (!meshOfflineActive_ || !ensureMeshIdentity_())
        return;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own))
        return;
    OfflineAnnounceMessage message;
    message.groupHash = own.groupHash;
    // 12 random bytes, so 24 hex digits.
    message.nonce = randomHex_(12);
    if (!message.isValid())
        return;
    const TqByteArray payload = compactJson_(message.toJson());
    const auto send = [&] {
        if (!sendUdpJson_(*meshOfflineSocket_, payload, meshV2OfflineMulticastGroup_,
                          static_cast<unsigned short>(meshV2OfflineMulticastPort_)))
            logLimited_(meshOfflineSendLogLimit_,
                        "Mesh offline announce send failed: " + meshOfflineSocket_->errorString());
    };
    // With zero or one joined interface, a single send uses the socket's current multicast
    // interface.
    if (meshOfflineJoinedInterfaces_.size() < 2) {
        send();
        return;
    }
    // One call on each LAN the group is joined on; the default route's LAN stays the socket's choice.
    for (TqString const& interface : meshOfflineJoinedInterfaces_) {
        meshOfflineSocket_->setMulticastInterface(interface);
        send();
    }
    // After the loop, the first joined interface is set back as the socket's outgoing one.
    meshOfflineSocket_->setMulticastInterface(meshOfflineJoinedInterfaces_.front());
}

// Answers a same-group announce with gossip to its sender; false when inactive, without an own
// bundle, on another group's hash, or when the answer limiter refuses.
bool OrvexVpnAgent::handleMeshOfflineAnnounce_(OfflineAnnounceMessage const& message, TqString const& address,
                                               unsigned short port) {
    if (!meshOfflineActive_ || !message.isValid())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own) || message.groupHash != own.groupHash)
        return false;
    // The answer is bigger than the call: a sender address that anyone can write must not turn this
    // device into a reflector.
    if (!meshOfflineAnswerAllowed_(address, port))
        return false;
    // withPeers is false: only the own bundle goes back, which keeps the answer small.
    return sendMeshOfflineGossip_(address, port, false);
}

// ---- Gossip ----

bool OrvexVpnAgent::sendMeshOfflineGossip_(TqString const& address, unsigned short port, bool withPeers) {
    // Sends the own bundle, with hopLimit 1, to one address; with withPeers it also carries
    // offlineBundle objects from the active hotspot's cached list.
    const TqString host = address.trimmed();
    if (host.isEmpty() || port == 0 || !openMeshOfflineSocket_())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own))
        return false;
    OfflineGossipMessage message;
    message.groupHash = own.groupHash;
    message.sourceBundle = own;
    message.hopLimit = 1;
    const TqString hotspot = activeMeshHotspot_();
    if (withPeers && !hotspot.isEmpty()) {
        const auto cached = meshOfflineCachedPeers_.find(hotspot);
        if (cached != meshOfflineCachedPeers_.end())
            for (TqJsonValue const& element : cached->second) {
                // Only added bundles count toward the cap: with 20 cached entries of which 3 lack
                // an offlineBundle object, the first 16 that have one are sent.
                if (int(message.peers.size()) >= kMaxGossipPeers)
                    break;
                TqJsonObject const* object = element.objectIfObject();
                if (object && (*object)["offlineBundle"].isObject())
                    message.peers.append((*object)["offlineBundle"]);
            }
    }
    if (!message.isValid())
        return false;
    return sendUdpJson_(*meshOfflineSocket_, compactJson_(message.toJson()), host, port);
}

bool OrvexVpnAgent::handleMeshOfflineGossip_(OfflineGossipMessage const& message, TqString const& address,
                                             unsigned short port) {
    if (!meshOfflineActive_)
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own) || message.groupHash != own.groupHash)
        return false;
    // Anyone on the LAN can send a peer's gossip again and again; what it tells is the same.
    if (!meshOfflineGossipAllowed_(address, port, !message.peers.empty()))
        return false;
    TqString reason;
    if (!verifyMeshOfflineBundle_(message.sourceBundle, &reason)) {
        logLimited_(meshOfflineGossipLogLimit_, "Mesh offline ignored gossip source bundle: " + reason);
        return false;
    }
    const TqString source = message.sourceBundle.clientId;
    // This device's own bundle sent back to it is ignored.
    if (source == clientId_)
        return false;
    // The sender's bundle is taken with the datagram's address as its endpoint, subject to the
    // established-session rule in acceptMeshOfflineBundle_.
    acceptMeshOfflineBundle_(message.sourceBundle, TqString(), address, port);

    const auto session = meshSessions_.find(source);
    // A peer list counts only from a source with an established offline session; otherwise only
    // the sender's own bundle is taken and the call still returns true.
    const bool direct = session != meshSessions_.end() && session->second.offline && session->second.established;
    if (!direct) {
        if (!message.peers.empty())
            logLimited_(meshOfflineGossipLogLimit_,
                        TqString("Mesh offline ignored peer gossip list before an established direct session"));
        return true;
    }
    int looked = 0;
    for (TqJsonValue const& element : message.peers) {
        // Every element read counts, non-objects included: of 20 listed, at most the first 16 are
        // looked at.
        if (looked++ >= kMaxGossipPeers)
            break;
        TqJsonObject const* object = element.objectIfObject();
        if (!object)
            continue;
        const OfflinePeerBundle bundle = OfflinePeerBundle::fromJson(*object);
        if (bundle.clientId == clientId_)
            continue;
        if (verifyMeshOfflineBundle_(bundle, nullptr))
            acceptMeshOfflineBundle_(bundle, source, TqString(), 0);
    }
    return true;
}

// ---- Negotiate ----

bool OrvexVpnAgent::sendMeshOfflineControlMessage_(SessionControlMessage const& control, bool viaRelay) {
    // Wraps a session control message in a negotiate and sends it straight to the target's known
    // endpoint, or through a relay hop when none is known or viaRelay is set.
    if (!control.isValid() || !openMeshOfflineSocket_())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own))
        return false;
    OfflineNegotiateMessage message;
    message.groupHash = own.groupHash;
    message.control = control;
    const TqByteArray bytes = compactJson_(message.toJson());
    if (bytes.isEmpty())
        return false;
    if (viaRelay)
        return sendMeshOfflineRelayControl_(control);
    const TqString target = control.targetClientId.trimmed();
    TqString host;
    unsigned short port = 0;
    const auto runtime = meshOfflinePeers_.find(target);
    // Endpoint order: the offline peer record first, then the session's offline endpoint; without
    // either, the relay fallback, which fails when no relay route for the target is known.
    if (runtime != meshOfflinePeers_.end() && runtime->second.endpointKnown) {
        host = runtime->second.host;
        port = runtime->second.port;
    }
    if (host.trimmed().isEmpty() || port == 0) {
        const auto session = meshSessions_.find(target);
        if (session != meshSessions_.end() && session->second.offlineEndpointKnown) {
            host = session->second.offlineHost;
            port = session->second.offlinePort;
        }
    }
    if (!host.trimmed().isEmpty() && port != 0)
        return sendUdpJson_(*meshOfflineSocket_, bytes, host, port);
    return sendMeshOfflineRelayControl_(control);
}

bool OrvexVpnAgent::handleMeshOfflineNegotiate_(OfflineNegotiateMessage const& message, TqString const& address,
                                                unsigned short port) {
    // Accepted only for this client as target and from another client as source; the source must
    // be in meshPeerDirectory_ with a valid, verified, unrevoked identity, and the active hotspot
    // must have a cached peer list.
    if (!message.isValid())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own) || message.groupHash != own.groupHash)
        return false;
    SessionControlMessage const& control = message.control;
    const TqString source = control.sourceClientId.trimmed();
    if (source.isEmpty() || control.sourceClientId == clientId_ || control.targetClientId != clientId_)
        return false;
    OrvexMeshPeerRecord const* record = meshPeerDirectory_.findByClientId(source);
    if (!record || !meshOfflineCachedPeers_.contains(activeMeshHotspot_()))
        return false;
    if (!record->identity.isValid() || record->identity.verifiedAt.trimmed().isEmpty() ||
        !record->identity.revokedAt.trimmed().isEmpty())
        return false;

    MeshOfflinePeerRuntime_& runtime = meshOfflinePeers_[source];
    runtime.clientId = source;
    runtime.fingerprint = record->identity.fingerprint;
    runtime.groupHash = own.groupHash;
    runtime.bundleKnown = true;
    runtime.lastSeenAt = wallSeconds();
    // The bundle is replaced only when the directory record holds an offlineBundle object;
    // otherwise the one held before stays.
    if (record->json["offlineBundle"].isObject())
        runtime.bundle = record->json["offlineBundle"].toObject();
    boundMeshOfflineTables_();

    // Anyone on the LAN can send a negotiate datagram in a peer's name, so its address moves nothing:
    // neither the peer's record nor any session. It is where an open's answer may go, and it becomes
    // the session's endpoint only when the handshake completes from it (handleMeshControlMessage_).
    const MeshControlOrigin_ origin{address.trimmed(), port};
    return handleMeshControlMessage_(control.toJson(), &origin);
}

// ---- Relay ----

bool OrvexVpnAgent::sendMeshOfflineRelayControl_(SessionControlMessage const& control) {
    if (!control.isValid())
        return false;
    OfflineRelayMessage message;
    message.payloadKind = TqString("control");
    message.control = control;
    // The target is trimmed here, and the relay route is looked up under that trimmed id.
    return sendMeshOfflineRelay_(control.targetClientId.trimmed(), message);
}

bool OrvexVpnAgent::sendMeshOfflineRelayData_(TqString const& peerId, TqByteArray const& frame) {
    if (frame.isEmpty())
        return false;
    OfflineRelayMessage message;
    message.payloadKind = TqString("data");
    // The binary frame travels as base64 text inside the JSON message.
    message.dataFrameBase64 = TqString(frame.toBase64());
    return sendMeshOfflineRelay_(peerId.trimmed(), message);
}

// Stamps the message with a fresh relay id, this client as source and previous hop, and ttl 4,
// then sends it to the hop recorded for the target; fails without a route or without a known
// endpoint for that hop.
bool OrvexVpnAgent::sendMeshOfflineRelay_(TqString const& target, OfflineRelayMessage message) {
    if (!openMeshOfflineSocket_())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own))
        return false;
    const auto via = meshOfflineRelayVia_.find(target);
    if (via == meshOfflineRelayVia_.end())
        return false;
    const auto relay = meshOfflinePeers_.find(via->second);
    if (relay == meshOfflinePeers_.end() || !relay->second.endpointKnown)
        return false;
    message.groupHash = own.groupHash;
    // 16 random bytes, so 32 hex digits.
    message.relayId = randomHex_(16);
    message.sourceClientId = clientId_;
    message.targetClientId = target;
    message.previousHopClientId = clientId_;
    message.ttl = 4;
    if (!message.isValid())
        return false;
    return sendUdpJson_(*meshOfflineSocket_, compactJson_(message.toJson()), relay->second.host, relay->second.port);
}

// The sender's address is not used: routing goes only by client ids.
bool OrvexVpnAgent::handleMeshOfflineRelay_(OfflineRelayMessage const& message, TqString const&, unsigned short) {
    if (!meshOfflineActive_ || !message.isValid())
        return false;
    OfflinePeerBundle own;
    if (!localMeshOfflineBundle_(own) || message.groupHash != own.groupHash || message.sourceClientId == clientId_)
        return false;
    const std::int64_t now = wallSeconds();
    // Ids older than the window are purged before the duplicate check, so a copy arriving after
    // 120 seconds passes again.
    for (auto it = meshOfflineSeenRelayIds_.begin(); it != meshOfflineSeenRelayIds_.end();)
        if (now - it->second > kRelayIdWindowSeconds)
            it = meshOfflineSeenRelayIds_.erase(it);
        else
            ++it;
    if (meshOfflineSeenRelayIds_.contains(message.relayId))
        return false;
    // The id is recorded before delivery or forwarding, so a copy arriving by another path is
    // dropped as well.
    meshOfflineSeenRelayIds_[message.relayId] = now;
    boundMeshOfflineTables_();

    if (message.targetClientId == clientId_) {
        if (message.payloadKind == "control") {
            // A handshake that a relayed message starts or completes runs over the offline mesh too,
            // through the relay until a direct endpoint of its own is proven.
            const MeshControlOrigin_ relayed;
            return handleMeshControlMessage_(message.control.toJson(), &relayed);
        }
        if (message.payloadKind == "data")
            return handleMeshBinaryFrame_(TqByteArray::fromBase64(TqByteArray(message.dataFrameBase64)));
        return false;
    }
    // ttl trace: sent with 4, the first hop forwards 3, the next 2, the next 1; a hop receiving 1
    // delivers only to itself as target and forwards nothing.
    if (message.ttl < 2)
        return false;
    // The next hop is the target itself when its endpoint is known, otherwise the relay recorded
    // for it.
    TqString next;
    const auto target = meshOfflinePeers_.find(message.targetClientId);
    if (target != meshOfflinePeers_.end() && target->second.endpointKnown) {
        next = message.targetClientId;
    } else {
        const auto via = meshOfflineRelayVia_.find(message.targetClientId);
        if (via != meshOfflineRelayVia_.end())
            next = via->second;
    }
    // A message is never sent back to the hop it came from, which stops a loop between two relays.
    if (next.isEmpty() || next == message.previousHopClientId)
        return false;
    const auto hop = meshOfflinePeers_.find(next);
    if (hop == meshOfflinePeers_.end() || !hop->second.endpointKnown)
        return false;
    OfflineRelayMessage forward = message;
    // The forwarded copy names this client as previous hop, so the next relay will not send it
    // back here.
    forward.previousHopClientId = clientId_;
    forward.ttl = message.ttl - 1;
    return sendUdpJson_(*meshOfflineSocket_, compactJson_(forward.toJson()), hop->second.host, hop->second.port);
}
