#pragma once

#include "agent/mesh/meshprotocol.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

#include <cstdint>
#include <unordered_map>

// One other device of the hotspot as a peer list describes it. Texts are stored trimmed; `json` is the
// whole peer object as received.
struct OrvexMeshPeerRecord {
    TqString clientId;
    TqString currentIp;
    TqString reservedIp; // the peer's overlay address
    TqString machineName;
    TqString username;
    orvex::meshv2::DevicePublicIdentity identity;
    TqJsonObject json;

    // A client id and an overlay address (currentIp plays no part).
    bool isReachable() const;
    // The identity is valid and the account service has marked it verified.
    bool isVerified() const;
    // Reachable with a valid identity, and verified when `requireVerified`.
    bool isE2eeReady(bool requireVerified) const;
};

// The other devices of the current hotspot with which this device may hold end-to-end sessions,
// indexed by client id and by reserved overlay address. Rebuilt whole from a peer list, or one peer
// refiled where that gives what a rebuild would. Malformed elements are skipped or stored with empty
// fields: the record's predicates decide what a record is good for.
//
// A plain value without locks, used on one thread. A pointer returned by a lookup stays valid until
// the next rebuild() or clear(); replacePeer() rewrites the fields of the peer's record in place.
class OrvexMeshPeerDirectory {
public:
    OrvexMeshPeerDirectory() = default;
    // A copy indexes its own records; a move keeps the records and so the index.
    OrvexMeshPeerDirectory(const OrvexMeshPeerDirectory& other)
        : peersByClientId_(other.peersByClientId_), clientIdByReservedIp_(other.clientIdByReservedIp_) {
        reindex_();
    }
    OrvexMeshPeerDirectory& operator=(const OrvexMeshPeerDirectory& other) {
        if (this != &other) {
            peersByClientId_ = other.peersByClientId_;
            clientIdByReservedIp_ = other.clientIdByReservedIp_;
            reindex_();
        }
        return *this;
    }
    OrvexMeshPeerDirectory(OrvexMeshPeerDirectory&&) noexcept = default;
    OrvexMeshPeerDirectory& operator=(OrvexMeshPeerDirectory&&) noexcept = default;

    // Replaces the whole content with the peer objects of the array, in order (a later element with
    // the same client id or reserved address wins). Elements that are not objects, have no client id
    // ("id", else "clientId") or carry `ownClientId` (compared as given, not trimmed) are skipped.
    void rebuild(const TqJsonArray& peers, const TqString& ownClientId);
    void clear();
    std::uint64_t size() const { return peersByClientId_.size(); }
    // Files one peer object as rebuild() would from the list it was taken from, with this object in
    // place of the element that carried its id (or after the last), when the list holds no other
    // element with its id. True when done; false, with nothing changed, when the result would depend
    // on the order of the other elements (another reserved address than the record's, or an address
    // another peer holds) or rebuild() would skip the object: the caller rebuilds then.
    bool replacePeer(const TqJsonObject& peer, const TqString& ownClientId);
    // The id rebuild() files a peer object under: "id", else "clientId", trimmed; empty for none.
    static TqString keyOf(const TqJsonObject& peer);

    // Exact match of the trimmed id; null when unknown.
    const OrvexMeshPeerRecord* findByClientId(const TqString& clientId) const;
    // The record whose reserved address is the trimmed dotted IPv4 text; null when unknown.
    const OrvexMeshPeerRecord* findByOverlayIp(const TqString& overlayIp) const;
    // The same lookup by the address in host order, for the per-packet path: it formats no text.
    // Only canonical dotted addresses are indexed (the only texts a packet's address can match).
    const OrvexMeshPeerRecord* findByOverlayAddress(std::uint32_t address) const {
        const auto found = recordByAddress_.find(address);
        return found == recordByAddress_.end() ? nullptr : found->second;
    }
    // How to reach the peer given the local preference and supported list: None for an unknown peer
    // or one without a valid identity; otherwise selectDataTransport over both sides' lists (the
    // peer's own preference is not consulted).
    orvex::meshv2::DataTransport selectTransportForPeer(const TqString& clientId, const TqString& localPreference,
                                                        const TqString& localSupportedTransports) const;

private:
    static void fill_(OrvexMeshPeerRecord& record, const TqJsonObject& object, const TqString& clientId);
    void reindex_();

    TqMap<TqString, OrvexMeshPeerRecord> peersByClientId_;
    TqMap<TqString, TqString> clientIdByReservedIp_;
    std::unordered_map<std::uint32_t, const OrvexMeshPeerRecord*> recordByAddress_;
};
