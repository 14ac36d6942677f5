#pragma once

#include "agent/mesh/offlineprotocol.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonobject.h"
#include "core/types/tqmap.h"
#include "core/types/tqstring.h"

// The device's own overlay assignment in one hotspot, with the signed offline bundle the server
// issued for it (in OfflinePeerBundle::toJson() form). The bundle is the trust anchor of the
// hotspot's offline group: peer bundles count only when they carry its signer and group.
struct OrvexMeshOfflineLocalAssignment {
    TqString ip;
    TqString subnet;
    TqString gateway;
    int prefix = 0;
    int mtu = 0;
    TqJsonObject offlineBundle;

    // Complete (ip, subnet, prefix >= 1, mtu >= 576; gateway may be empty), its bundle valid, naming a
    // device and this ip, and signed by the bundle's signer key. Expiry is not tested.
    bool isValid() const;
};

// The offline cache file, so that a device can join its hotspot's offline mesh after a restart while
// the control server is unreachable: per hotspot, the list of verified peers and the device's own
// signed assignment, in "mesh-offline-cache.json" below <config location>/<organisation>/<application>
// (the user's home with the framework's locations).
//
// Trust: only what verifies is ever written or read back. An assignment must be valid; a peer must
// carry a signed bundle for the same device, address and identity whose signer key, key id and group
// hash are those of the own assignment's bundle of that hotspot, and whose signature verifies with
// that key. A hotspot without a valid own assignment keeps no peers. Expiry is left to the user of a
// bundle.
//
// The file is compact JSON {"localAssignmentsByHotspot": {...}, "peersByHotspot": {...}}, mode 0600,
// replaced whole on every save (new file, sync, rename, directory sync), so it always holds one
// complete save. A file that does not hold a JSON object is logged and kept aside as
// "mesh-offline-cache.json.corrupt" by the next load.
//
// The store holds only its two names; every call computes the path anew. Writes of one file must not
// overlap (the agent orders them); objects are cheap to make for each operation.
class OrvexMeshOfflineCacheStore {
public:
    struct Snapshot {
        TqMap<TqString, TqJsonArray> peersByHotspot;
        TqMap<TqString, OrvexMeshOfflineLocalAssignment> localAssignmentsByHotspot;
    };

    OrvexMeshOfflineCacheStore(const TqString& organisation, const TqString& application);

    // What the file holds that still verifies; empty maps when there is nothing usable.
    Snapshot load() const;
    // Writes the verifying part of the snapshot (a hotspot whose peers all fail gets an empty array).
    // False when the directory cannot be made or the file cannot be replaced; the old file then stays.
    bool save(const Snapshot& snapshot) const;
    // The cache file's path as it is now.
    TqString filePath() const;

    // The text save() writes for these maps. A hotspot named in `preparedPeers` takes that text as
    // its list instead of filtering its entry of `peersByHotspot` again: it must be the compact text
    // of what filterVerifiedPeers() gave for that hotspot and its assignment in `assignments`.
    static TqString fileText(const TqMap<TqString, TqJsonArray>& peersByHotspot,
                             const TqMap<TqString, OrvexMeshOfflineLocalAssignment>& assignments,
                             const TqMap<TqString, TqString>& preparedPeers = {});
    // The same text from lists already checked and written out: `peerTexts` holds, per hotspot, the
    // compact text of what filterVerifiedPeers() gave for it against its assignment in `assignments`.
    static TqString fileTextOfLists(const TqMap<TqString, OrvexMeshOfflineLocalAssignment>& assignments,
                                    const TqMap<TqString, TqString>& peerTexts);
    // The compact text of a peers array, as fileText() writes it.
    static TqString listText(const TqJsonArray& peers);
    // Replaces the file with `text` the way save() does; false as save().
    bool writeFileText(const TqString& text) const;

    // The peer objects (in order, unchanged) that verify for the hotspot against the own assignment
    // of that hotspot; empty when the assignment is not valid. A blank hotspot id skips the test of
    // the bundle's hotspot (the anchor's group still binds it).
    static TqJsonArray filterVerifiedPeers(const TqJsonArray& peers, const TqString& hotspot,
                                           const OrvexMeshOfflineLocalAssignment& ownAssignment);

private:
    TqString organisation_;
    TqString application_;
};
