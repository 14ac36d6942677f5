/*
 * Keeps, per hotspot, the device's own signed overlay assignment and the peers verified against
 * it, in one JSON file. On save, fileText filters each hotspot's peers through anchoredPeers_ and
 * filterVerifiedPeers. fileTextOfLists then puts the valid assignments and the peer list texts
 * together, and writeFileText replaces the file through a directory descriptor. On load,
 * assignments are read and checked first, then each peer list is filtered against the loaded
 * assignment of its hotspot. The path is worked out from the two names on every call, through
 * cacheDirectory_ and cacheFilePath_.
 */
#include "agent/mesh/orvexmeshofflinecache.h"

#include "agent/mesh/meshjson_p.h"
#include "core/base/tqdebug.h"
#include "core/fs/tqdir.h"
#include "core/fs/tqdirplatform.h"
#include "core/fs/tqfile.h"
#include "core/fs/tqfileplatform.h"
#include "core/fs/tqfilereplace.h"
#include "core/fs/tqstandardpaths.h"
#include "core/types/tqjsondocument.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using orvex::meshv2::DevicePublicIdentity;
using orvex::meshv2::OfflinePeerBundle;
using orvex::meshv2::detail::blank;
using orvex::meshv2::detail::numberMember;
using orvex::meshv2::detail::objectMember;
using orvex::meshv2::detail::textMember;

namespace {

constexpr const char* kFileName = "mesh-offline-cache.json";

// Turns path separators into underscores so each name stays one directory level. For example, "
// a/b\c " gives "a_b_c", and a blank name gives "default".
TqString sanitizeName_(const TqString& name) {
    TqString safe = name.trimmed();
    safe.replace("\\", "_");
    safe.replace("/", "_");
    return safe.empty() ? TqString("default") : safe;
}

TqString cacheDirectory_(const TqString& organisation, const TqString& application) {
    TqString base;
    // Takes the first of the three locations that is not blank, in this order.
    for (const auto location :
         {TqStandardPaths::ApplicationConfig, TqStandardPaths::ApplicationData, TqStandardPaths::Home}) {
        const TqString candidate = TqStandardPaths::writableLocation(location);
        if (!blank(candidate)) {
            base = candidate;
            break;
        }
    }
    // Nothing but blanks: the directory goes below "/" rather than below the working directory.
    TqString directory = tqDirPlatform()->normalizePath(base);
    // Example: base "/home/u/.config" with names "Org" and "App" gives "/home/u/.config/Org/App".
    if (!directory.endsWith("/"))
        directory += "/";
    directory += sanitizeName_(organisation) + "/" + sanitizeName_(application);
    return tqDirPlatform()->normalizePath(directory);
}

TqString cacheFilePath_(const TqString& organisation, const TqString& application) {
    return tqDirPlatform()->normalizePath(cacheDirectory_(organisation, application) + "/" + kFileName);
}

DevicePublicIdentity peerIdentity_(const TqJsonObject& peer) {
    // Peers may carry their identity under "meshV2" or at the top level; the nested object wins
    // when present.
    const TqJsonObject* meshV2 = objectMember(peer, "meshV2");
    return DevicePublicIdentity::fromJson(meshV2 ? *meshV2 : peer);
}

OfflinePeerBundle peerBundle_(const TqJsonObject& peer) {
    const TqJsonObject* bundle = objectMember(peer, "offlineBundle");
    return bundle ? OfflinePeerBundle::fromJson(*bundle) : OfflinePeerBundle();
}

// `anchor` is the valid own bundle of the hotspot: the peer's bundle must come from its signer and
// group, and its signature is checked with the anchor's key.
bool peerIsVerified_(const TqJsonObject& peer, const TqString& hotspot, const OfflinePeerBundle& anchor) {
    const TqString clientId = textMember(peer, "clientId");
    const TqString reservedIp = textMember(peer, "reservedIp");
    // Both are needed because the bundle must name exactly this device and address.
    if (clientId.empty() || reservedIp.empty())
        return false;
    const DevicePublicIdentity identity = peerIdentity_(peer);
    // The identity must parse as valid, carry a verification time and carry no revocation time.
    if (!identity.isValid() || blank(identity.verifiedAt) || !blank(identity.revokedAt))
        return false;
    const OfflinePeerBundle bundle = peerBundle_(peer);
    if (!bundle.isValid())
        return false;
    const TqString wantedHotspot = hotspot.trimmed();
    if (!wantedHotspot.empty() && bundle.hotspot != wantedHotspot)
        return false;
    // The bundle must describe the same device, address and every identity field that the peer
    // entry claims.
    if (bundle.clientId != clientId || bundle.reservedIp != reservedIp ||
        bundle.identity.identityPublicKey != identity.identityPublicKey ||
        bundle.identity.staticEncryptionPublicKey != identity.staticEncryptionPublicKey ||
        bundle.identity.fingerprint != identity.fingerprint || bundle.identity.keyVersion != identity.keyVersion)
        return false;
    // Ties the peer to the anchor's signer and group. Because the keys are equal here, checking
    // with the anchor's key below is the same as checking with the bundle's own.
    if (bundle.signerPublicKey != anchor.signerPublicKey || bundle.signerKeyId != anchor.signerKeyId ||
        bundle.groupHash != anchor.groupHash)
        return false;
    return orvex::meshv2::verifyOfflineBundleSignature(bundle, anchor.signerPublicKey);
}

TqJsonObject assignmentJson_(const OrvexMeshOfflineLocalAssignment& assignment) {
    TqJsonObject object;
    object["ip"] = assignment.ip;
    object["subnet"] = assignment.subnet;
    object["gateway"] = assignment.gateway;
    object["prefix"] = assignment.prefix;
    object["mtu"] = assignment.mtu;
    object["offlineBundle"] = assignment.offlineBundle;
    return object;
}

// The counterpart of assignmentJson_ with the same member names. An absent "offlineBundle" leaves
// an empty object.
OrvexMeshOfflineLocalAssignment assignmentFromJson_(const TqJsonObject& object) {
    OrvexMeshOfflineLocalAssignment assignment;
    assignment.ip = textMember(object, "ip");
    assignment.subnet = textMember(object, "subnet");
    assignment.gateway = textMember(object, "gateway");
    assignment.prefix = numberMember(object, "prefix");
    assignment.mtu = numberMember(object, "mtu");
    if (const TqJsonObject* bundle = objectMember(object, "offlineBundle"))
        assignment.offlineBundle = *bundle;
    return assignment;
}

// The verifying peers of each hotspot, anchored on that hotspot's own assignment when it is valid.
TqJsonArray anchoredPeers_(const TqString& hotspot, const TqJsonArray& peers,
                           const TqMap<TqString, OrvexMeshOfflineLocalAssignment>& assignments) {
    const auto own = assignments.find(hotspot);
    // Without its own assignment a hotspot keeps no peers. With an invalid one,
    // filterVerifiedPeers gives an empty array.
    if (own == assignments.end())
        return TqJsonArray();
    return OrvexMeshOfflineCacheStore::filterVerifiedPeers(peers, hotspot, own->second);
}

// Moves a file that cannot be used out of the way, so the next save does not destroy what someone
// may want to look at.
void keepAside_(const TqString& path) {
    const TqString aside = path + ".corrupt";
    // rename replaces any earlier ".corrupt" file, so only the latest unusable file is kept.
    if (::rename(path.c_str(), aside.c_str()) == 0)
        tqWarningC("tq.agent.mesh.orvexmeshofflinecachestore")
            << "Offline cache file " << path << " does not hold a JSON object; kept as " << aside;
    else
        tqWarningC("tq.agent.mesh.orvexmeshofflinecachestore")
            << "Offline cache file " << path << " does not hold a JSON object and cannot be "
            << "kept aside: " << std::strerror(errno);
}

} // namespace

bool OrvexMeshOfflineLocalAssignment::isValid() const {
    // The bundle is signed by its own signer key, so an assignment is checked only for
    // self-consistency. It becomes the anchor that peers are compared against.
    const OfflinePeerBundle bundle = OfflinePeerBundle::fromJson(offlineBundle);
    if (blank(ip) || blank(subnet) || prefix < 1 || mtu < 576)
        return false;
    if (!bundle.isValid() || blank(bundle.clientId) || bundle.reservedIp != ip)
        return false;
    return orvex::meshv2::verifyOfflineBundleSignature(bundle, bundle.signerPublicKey);
}

OrvexMeshOfflineCacheStore::OrvexMeshOfflineCacheStore(const TqString& organisation, const TqString& application)
    : organisation_(organisation), application_(application) {}

TqString OrvexMeshOfflineCacheStore::filePath() const {
    return cacheFilePath_(organisation_, application_);
}

TqJsonArray OrvexMeshOfflineCacheStore::filterVerifiedPeers(const TqJsonArray& peers, const TqString& hotspot,
                                                            const OrvexMeshOfflineLocalAssignment& ownAssignment) {
    TqJsonArray verified;
    // An invalid own assignment yields no peers at all, whatever the peer entries hold.
    if (peers.isEmpty() || !ownAssignment.isValid())
        return verified;
    const OfflinePeerBundle anchor = OfflinePeerBundle::fromJson(ownAssignment.offlineBundle);
    verified.reserve(peers.size());
    for (const TqJsonValue& element : peers) {
        // Elements that are not objects are skipped; the ones that verify are appended as they
        // were, keeping their order.
        const TqJsonObject* peer = element.objectIfObject();
        if (peer && peerIsVerified_(*peer, hotspot, anchor))
            verified.append(element);
    }
    return verified;
}

TqString OrvexMeshOfflineCacheStore::fileText(const TqMap<TqString, TqJsonArray>& peersByHotspot,
                                              const TqMap<TqString, OrvexMeshOfflineLocalAssignment>& assignments,
                                              const TqMap<TqString, TqString>& preparedPeers) {
    TqMap<TqString, TqString> peerTexts;
    for (const auto& [hotspot, list] : peersByHotspot) {
        // For example, with peers for "h1" and "h2" and prepared text only for "h1", "h1" uses
        // that text and "h2" is filtered. Prepared texts for hotspots missing from peersByHotspot
        // are ignored.
        const auto prepared = preparedPeers.find(hotspot);
        peerTexts.insert(hotspot, prepared != preparedPeers.end()
                                      ? prepared->second
                                      : listText(anchoredPeers_(hotspot, list, assignments)));
    }
    return fileTextOfLists(assignments, peerTexts);
}

TqString
OrvexMeshOfflineCacheStore::fileTextOfLists(const TqMap<TqString, OrvexMeshOfflineLocalAssignment>& assignments,
                                            const TqMap<TqString, TqString>& peerTexts) {
    TqJsonObject assignmentsJson;
    for (const auto& [hotspot, assignment] : assignments) {
        // Invalid assignments are left out of the file, but their hotspot can still appear under
        // peersByHotspot, with "[]".
        if (assignment.isValid())
            assignmentsJson[hotspot] = assignmentJson_(assignment);
    }
    // Written member by member in the compact writer's form, so that a list goes in as the text it
    // already is; the members come in key order like the writer's.
    TqString text("{\"localAssignmentsByHotspot\": ");
    TqJsonDocument().generateJson(TqJsonValue(std::move(assignmentsJson)), text, false, 0, TqString());
    text += ",\"peersByHotspot\": ";
    if (peerTexts.empty()) {
        text += "{}";
    } else {
        bool first = true;
        for (const auto& [hotspot, list] : peerTexts) {
            text += first ? "{\"" : ",\"";
            first = false;
            std::string escaped;
            // The hotspot key is JSON-escaped, so quotes or control characters in it keep the text
            // valid.
            TqJsonValue::appendEscapedString(escaped, hotspot.toStdString());
            text += TqString(escaped);
            text += "\": ";
            // Inserted verbatim, so the caller's list text must already be valid JSON.
            text += list;
        }
        text += "}";
    }
    text += "}";
    return text;
}

TqString OrvexMeshOfflineCacheStore::listText(const TqJsonArray& peers) {
    TqString text;
    TqJsonDocument().generateJson(TqJsonValue(peers), text, false, 0, TqString());
    return text;
}

bool OrvexMeshOfflineCacheStore::save(const Snapshot& snapshot) const {
    // No prepared texts are passed, so every hotspot's list is filtered again here.
    return writeFileText(fileText(snapshot.peersByHotspot, snapshot.localAssignmentsByHotspot));
}

bool OrvexMeshOfflineCacheStore::writeFileText(const TqString& text) const {
    const TqString directory = tqDirPlatform()->normalizePath(cacheDirectory_(organisation_, application_));
    if (!TqDir::createPathTree(directory))
        return false;
    // The cleanup and the replace work relative to this descriptor, so both act on the same
    // directory even if the path changes meanwhile.
    const int dirFd = tq::fs::detail::openDirectory(directory, false);
    if (dirFd < 0)
        return false;
    // Temporary files of saves that were killed before their rename would pile up otherwise.
    tq::fs::detail::removeLeftoversAt(dirFd, kFileName);
    tq::fs::detail::ReplaceOptions options;
    // The file is created with 0600, and exactMode is also 0600.
    options.createMode = 0600;
    options.exactMode = 0600;
    const bool written = tq::fs::detail::replaceFileAt(dirFd, kFileName, text.data(), text.size(), options);
    ::close(dirFd);
    return written;
}

OrvexMeshOfflineCacheStore::Snapshot OrvexMeshOfflineCacheStore::load() const {
    Snapshot snapshot;
    const TqString path = filePath();
    // Every early return gives empty maps: no file, a file that cannot be opened, or blank text. A
    // blank file is not kept aside.
    if (!tqFilePlatform()->isFile(path))
        return snapshot;
    TqFile file(path);
    if (!file.openBinary(TqFile::Read))
        return snapshot;
    const TqString text = file.readAll();
    file.close();
    if (blank(text))
        return snapshot;
    TqJsonDocument document;
    TqString error;
    // Text after a complete root object is reported by the reader, but the object read stays usable.
    document.loadFromJson(text, error);
    // Anything other than a root object, including text that does not parse, moves the file aside
    // and loads nothing.
    if (!document.root().isObject()) {
        keepAside_(path);
        return snapshot;
    }
    const TqJsonObject& root = *document.root().objectIfObject();

    // Assignments are loaded before peers because each peer list is anchored on the assignment of
    // its hotspot that was already kept.
    if (const TqJsonObject* assignments = objectMember(root, "localAssignmentsByHotspot")) {
        for (const auto& [hotspot, value] : *assignments) {
            const TqJsonObject* object = value.objectIfObject();
            if (!object)
                continue;
            OrvexMeshOfflineLocalAssignment assignment = assignmentFromJson_(*object);
            if (assignment.isValid())
                snapshot.localAssignmentsByHotspot.insert(hotspot, assignment);
        }
    }
    if (const TqJsonObject* peers = objectMember(root, "peersByHotspot")) {
        for (const auto& [hotspot, value] : *peers) {
            // Values that are not arrays are skipped; a hotspot without a kept assignment gets an
            // empty list.
            if (const TqJsonArray* list = value.arrayIfArray())
                snapshot.peersByHotspot.insert(hotspot,
                                               anchoredPeers_(hotspot, *list, snapshot.localAssignmentsByHotspot));
        }
    }
    return snapshot;
}
