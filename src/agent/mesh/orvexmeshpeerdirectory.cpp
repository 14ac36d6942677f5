/*
 * Keeps the peers of a peer list in three indexes: records by client id, client id by reserved
 * address text, and record pointer by numeric address. rebuild() refills the first two, reusing
 * the previous nodes, and then reindex_() recomputes the pointer index from them. replacePeer()
 * updates one record and all three indexes in place, and only where the result equals a rebuild.
 * Text lookups by address go through the address map to the id map, while findByOverlayAddress()
 * reads the pointer index. That index relies on a record's address staying put while other records
 * are inserted.
 */
#include "agent/mesh/orvexmeshpeerdirectory.h"

#include "agent/mesh/meshjson_p.h"
#include "agent/mesh/orvexmeshpacketpolicy.h"

using orvex::meshv2::DataTransport;
using orvex::meshv2::DevicePublicIdentity;
using orvex::meshv2::detail::blank;
using orvex::meshv2::detail::objectMember;
using orvex::meshv2::detail::textMember;

bool OrvexMeshPeerRecord::isReachable() const {
    // Both the id and the reserved address must be non-blank; currentIp is ignored.
    return !blank(clientId) && !blank(reservedIp);
}

bool OrvexMeshPeerRecord::isVerified() const {
    return identity.isValid() && !blank(identity.verifiedAt);
}

// A valid identity is always required; the verification mark only when requireVerified is set.
bool OrvexMeshPeerRecord::isE2eeReady(bool requireVerified) const {
    return isReachable() && identity.isValid() && (!requireVerified || isVerified());
}

void OrvexMeshPeerDirectory::rebuild(const TqJsonArray& peers, const TqString& ownClientId) {
    // Peer lists come again and again with mostly the same peers: the previous content's map nodes
    // are taken over, a peer's own record where it is still listed, so its copy of the peer object
    // is overwritten in place instead of being freed and allocated anew. Every field of a record
    // taken over is written again, so nothing of the previous list survives.
    TqMap<TqString, OrvexMeshPeerRecord> previous;
    TqMap<TqString, TqString> previousIps;
    // Swapping leaves both live maps empty, so the rebuild starts from nothing while the old nodes
    // stay available for reuse below.
    previous.swap(peersByClientId_);
    previousIps.swap(clientIdByReservedIp_);
    for (const TqJsonValue& element : peers) {
        const TqJsonObject* peer = element.objectIfObject();
        if (!peer)
            continue;
        const TqJsonObject& object = *peer;
        const TqString clientId = keyOf(object);
        // ownClientId is compared untrimmed and only when non-empty, so an empty own id skips no
        // peer.
        if (clientId.empty() || (!ownClientId.empty() && clientId == ownClientId))
            continue;

        // A later element with the same id replaces the earlier one's fields entirely.
        auto slot = peersByClientId_.find(clientId);
        if (slot == peersByClientId_.end()) {
            // The previous record with this id is moved over with its node and its field storage.
            // A new id gets a default-constructed record instead.
            auto node = previous.extract(clientId);
            slot = node.empty() ? peersByClientId_.try_emplace(clientId).first
                                : peersByClientId_.insert(std::move(node)).position;
        }
        OrvexMeshPeerRecord& record = slot->second;
        fill_(record, object, clientId);

        // A peer without a reserved address stays out of both address indexes.
        if (record.reservedIp.empty())
            continue;
        // When an earlier element already claimed this address, the current peer takes it over, so
        // the later element wins.
        const auto address = clientIdByReservedIp_.find(record.reservedIp);
        if (address != clientIdByReservedIp_.end()) {
            address->second = clientId;
        } else if (!previousIps.empty()) {
            // Any leftover node of the old address map is rekeyed and reused rather than
            // allocating a new one; which old entry is taken does not matter because both key and
            // value are overwritten.
            auto node = previousIps.extract(previousIps.begin());
            node.key() = record.reservedIp;
            node.mapped() = clientId;
            clientIdByReservedIp_.insert(std::move(node));
        } else {
            clientIdByReservedIp_.emplace(record.reservedIp, clientId);
        }
    }
    // The pointer index is rebuilt only after the maps are final, so each stored pointer refers to
    // a record that this rebuild keeps.
    reindex_();
}

void OrvexMeshPeerDirectory::fill_(OrvexMeshPeerRecord& record, const TqJsonObject& object, const TqString& clientId) {
    // Every field is assigned, so a reused record keeps nothing from the previous list.
    record.json = object;
    record.clientId = clientId;
    record.currentIp = textMember(object, "currentIp");
    record.reservedIp = textMember(object, "reservedIp");
    record.machineName = textMember(object, "machineName");
    record.username = textMember(object, "username");
    const TqJsonObject* meshV2 = objectMember(object, "meshV2");
    // The identity comes from the "meshV2" member when it is an object, and from the peer object
    // itself otherwise.
    record.identity = DevicePublicIdentity::fromJson(meshV2 ? *meshV2 : object);
}

TqString OrvexMeshPeerDirectory::keyOf(const TqJsonObject& peer) {
    TqString clientId = textMember(peer, "id");
    // "clientId" is consulted only when "id" is empty or missing.
    return clientId.empty() ? textMember(peer, "clientId") : clientId;
}

bool OrvexMeshPeerDirectory::replacePeer(const TqJsonObject& peer, const TqString& ownClientId) {
    const TqString clientId = keyOf(peer);
    // Applies the same skip rule as rebuild(), so a peer that rebuild() would drop is refused
    // here.
    if (clientId.empty() || (!ownClientId.empty() && clientId == ownClientId))
        return false;
    const TqString reservedIp = textMember(peer, "reservedIp");
    const auto slot = peersByClientId_.find(clientId);
    // Another address than the record's: which record the old one falls to depends on the list's order.
    if (slot != peersByClientId_.end() && slot->second.reservedIp != reservedIp)
        return false;
    if (!reservedIp.empty()) {
        const auto address = clientIdByReservedIp_.find(reservedIp);
        // An address held by a different peer would also depend on the order of elements.
        if (address != clientIdByReservedIp_.end() && address->second != clientId)
            return false;
    }
    // A record's node stays where it is, so the address index keeps pointing at it.
    OrvexMeshPeerRecord& record =
        slot != peersByClientId_.end() ? slot->second : peersByClientId_.try_emplace(clientId).first->second;
    fill_(record, peer, clientId);
    if (reservedIp.empty())
        return true;
    // This either adds the entry or rewrites the same id, since any other holder was refused
    // above.
    clientIdByReservedIp_[reservedIp] = clientId;
    std::uint32_t address = 0;
    if (orvexMeshParseIpv4(reservedIp, address))
        recordByAddress_[address] = &record;
    return true;
}

void OrvexMeshPeerDirectory::reindex_() {
    // The binary index answers exactly what findByOverlayIp answers for the address's dotted text.
    recordByAddress_.clear();
    // Address entries whose id has no record, or whose text is not canonical dotted IPv4, are left
    // out of the pointer index.
    for (const auto& [ip, clientId] : clientIdByReservedIp_) {
        std::uint32_t address = 0;
        const auto record = peersByClientId_.find(clientId);
        if (record != peersByClientId_.end() && orvexMeshParseIpv4(ip, address))
            recordByAddress_[address] = &record->second;
    }
}

// All three indexes are cleared together, so no pointer into a freed record remains.
void OrvexMeshPeerDirectory::clear() {
    peersByClientId_.clear();
    clientIdByReservedIp_.clear();
    recordByAddress_.clear();
}

const OrvexMeshPeerRecord* OrvexMeshPeerDirectory::findByClientId(const TqString& clientId) const {
    // The caller's id is trimmed; stored keys are already trimmed by keyOf().
    const auto found = peersByClientId_.find(clientId.trimmed());
    return found == peersByClientId_.end() ? nullptr : &found->second;
}

const OrvexMeshPeerRecord* OrvexMeshPeerDirectory::findByOverlayIp(const TqString& overlayIp) const {
    const auto found = clientIdByReservedIp_.find(overlayIp.trimmed());
    // Looks up in two steps: address text to client id, then client id to record.
    return found == clientIdByReservedIp_.end() ? nullptr : findByClientId(found->second);
}

DataTransport OrvexMeshPeerDirectory::selectTransportForPeer(const TqString& clientId, const TqString& localPreference,
                                                             const TqString& localSupportedTransports) const {
    const OrvexMeshPeerRecord* record = findByClientId(clientId);
    // A peer without a valid identity has no transport to offer, so the answer is None.
    if (!record || !record->identity.isValid())
        return DataTransport::None;
    bool localWss = false;
    bool localUdp = false;
    bool peerWss = false;
    bool peerUdp = false;
    orvex::meshv2::parseSupportedDataTransports(localSupportedTransports, localWss, localUdp);
    orvex::meshv2::parseSupportedDataTransports(record->identity.supportedTransports, peerWss, peerUdp);
    // An empty or unrecognised local preference that parses to None is treated as Auto, so both
    // sides' lists decide.
    DataTransport preference =
        orvex::meshv2::parseDataTransport(orvex::meshv2::normalizeDataTransport(localPreference));
    if (preference == DataTransport::None)
        preference = DataTransport::Auto;
    return orvex::meshv2::selectDataTransport(preference, localWss, localUdp, peerWss, peerUdp);
}
