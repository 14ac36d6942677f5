/*
 * Implements the offline mesh protocol: signed peer bundles that let devices on one hotspot trust
 * each other, and four JSON datagram kinds (announce, negotiate, gossip, relay) exchanged between
 * them. A bundle's canonical payload, its trimmed fields length-prefixed in a fixed order, is the
 * text the signer's Ed25519 signature covers; hashing it with the signature gives the bundle hash,
 * and the group hash binds the hotspot to the signer key. Signature checks consult a process-wide,
 * mutex-guarded, bounded memo of verified (key, signature, text) digests, which the detail
 * functions can clear or count. readOfflineDatagram screens raw bytes for a JSON object, parses it
 * and dispatches on "type"; the readers never fail and callers judge results with isValid().
 */
#include "agent/mesh/offlineprotocol.h"

#include "agent/mesh/meshjson_p.h"
#include "agent/mesh/offlineprotocol_p.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "agent/mesh/orvexmeshcrypto_p.h"
#include "core/types/tqjsondocument.h"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace orvex::meshv2 {

using detail::blank;
using detail::number64Member;
using detail::numberMember;
using detail::objectMember;
using detail::textMember;

namespace {

constexpr const char* kAnnounceType = "mesh-v2-offline-announce";
constexpr const char* kNegotiateType = "mesh-v2-offline-negotiate";
constexpr const char* kGossipType = "mesh-v2-offline-gossip";
constexpr const char* kRelayType = "mesh-v2-offline-relay";
// The only rights text a bundle may carry, compared after trimming; fromJson also uses it when
// "rights" is missing.
constexpr const char* kOfflineRights = "mesh-v2-offline";
// Written as "protocolVersion" by every message's toJson; the readers below do not check it.
constexpr int kProtocolVersion = 2;

// <byte length>:<bytes>, so any bytes ("|" and ":" included) stay unambiguous.
void appendCanonicalPart_(TqString& out, std::string_view text) {
    // Example: "a|b" becomes "3:a|b", so a "|" inside a field cannot be mistaken for a separator.
    out += TqString::number(static_cast<unsigned long>(text.size()));
    out += ':';
    out.append(text.data(), text.size());
}

TqString objectType_(const TqJsonObject& object) {
    return textMember(object, "type");
}

// SHA-256 of the pieces joined, in lower-case hex.
TqString signedHash_(std::initializer_list<std::string_view> pieces) {
    unsigned char digest[32];
    if (!orvexmeshcrypto_detail::sha256Pieces_(pieces, digest))
        throw std::runtime_error("EVP digest operation failed.");
    static constexpr char kDigits[] = "0123456789abcdef";
    TqString hex;
    // Two hex digits per digest byte; e.g. byte 0xA7 becomes "a7".
    hex.str().resize(64);
    for (int i = 0; i < 32; ++i) {
        hex[std::size_t(2 * i)] = kDigits[digest[i] >> 4];
        hex[std::size_t(2 * i + 1)] = kDigits[digest[i] & 0x0F];
    }
    return hex;
}

// The text between the blanks the mesh code trims, without a copy.
std::string_view trimmedView_(const TqString& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && detail::blankByte(text[first]))
        ++first;
    while (last > first && detail::blankByte(text[last - 1]))
        --last;
    return std::string_view(text.data() + first, last - first);
}

// Successful signature verifications, remembered under the SHA-256 of (key, signature, text): a
// digest stands for exactly that triple, so a hit is as good as verifying again. Bounded; the
// oldest entries go first.
class VerifiedBundleMemo {
public:
    using Digest = std::array<unsigned char, 32>;

    // A function-local static: one memo for the whole process, built on first use.
    static VerifiedBundleMemo& instance() {
        static VerifiedBundleMemo memo;
        return memo;
    }

    bool contains(const Digest& digest) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_.count(digest) != 0;
    }

    void remember(const Digest& digest) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // A digest already present returns early, so order_ never holds one twice.
        if (!entries_.insert(digest).second)
            return;
        order_.push_back(digest);
        // First-in first-out: the 8193rd insertion evicts the oldest entry; a hit through
        // contains() does not refresh an entry's place.
        if (order_.size() > kCapacity) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        order_.clear();
    }

    std::size_t size() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    // Room for the peers of a few large hotspots and their assignments.
    static constexpr std::size_t kCapacity = 8192;

    struct DigestHash {
        // The first sizeof(size_t) bytes of the digest serve as the bucket hash; digests are
        // SHA-256 output.
        std::size_t operator()(const Digest& digest) const noexcept {
            std::size_t value = 0;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };

    std::mutex mutex_;
    std::unordered_set<Digest, DigestHash> entries_;
    std::deque<Digest> order_;
};

} // namespace

namespace detail {

void forgetVerifiedBundles() {
    VerifiedBundleMemo::instance().clear();
}

std::size_t verifiedBundleCount() {
    return VerifiedBundleMemo::instance().size();
}

} // namespace detail

// ---- bundle --------------------------------------------------------------------------------------

bool OfflinePeerBundle::isValid() const {
    // Checks only the presence and shape of the fields; the signature itself is checked by
    // verifyOfflineBundleSignature.
    if (blank(hotspot) || blank(groupHash))
        return false;
    // Recomputes the group hash from hotspot and signer key and compares it exactly; a blank
    // signer key gives an empty hash, which never equals the non-blank groupHash.
    if (groupHash != offlineGroupHash(hotspot, signerPublicKey))
        return false;
    // Requires a prefix of at least 1 and an MTU of at least 576.
    if (blank(clientId) || blank(reservedIp) || prefix < 1 || mtu < 576)
        return false;
    // Beyond DevicePublicIdentity::isValid(), an offline bundle needs the identity's verifiedAt
    // set.
    if (!identity.isValid() || blank(identity.verifiedAt) || !blank(identity.revokedAt))
        return false;
    if (trimmedView_(rights) != kOfflineRights)
        return false;
    // issuedAt must be positive and strictly before expiresAt; an epoch of 0 passes.
    if (issuedAt <= 0 || issuedAt >= expiresAt || epoch < 0)
        return false;
    return !blank(signerKeyId) && !blank(signerPublicKey) && !blank(signature);
}

std::int64_t OfflinePeerBundle::expiresAtOf(const TqJsonObject& object) {
    return number64Member(object, "expiresAt");
}

// A bundle is expired at its expiry second itself: expiresAt 1000 and now 1000 give true.
bool OfflinePeerBundle::isExpired(long now) const {
    return expiresAt <= std::int64_t(now);
}

// Every field but the signature; the bundle hash is added only by toJson.
TqJsonObject OfflinePeerBundle::payloadJson() const {
    TqJsonObject object;
    object["version"] = 1;
    object["hotspot"] = hotspot;
    object["groupHash"] = groupHash;
    object["clientId"] = clientId;
    object["reservedIp"] = reservedIp;
    object["subnet"] = subnet;
    object["gateway"] = gateway;
    object["prefix"] = prefix;
    object["mtu"] = mtu;
    object["meshV2"] = identity.toJson();
    object["rights"] = rights;
    object["issuedAt"] = static_cast<long long>(issuedAt);
    object["expiresAt"] = static_cast<long long>(expiresAt);
    object["epoch"] = epoch;
    object["signerKeyId"] = signerKeyId;
    object["signerPublicKey"] = signerPublicKey;
    return object;
}

TqJsonObject OfflinePeerBundle::toJson() const {
    TqJsonObject object = payloadJson();
    object["signature"] = signature;
    // Recomputed on every write; fromJson does not read "bundleHash".
    object["bundleHash"] = offlineBundleHash(*this);
    return object;
}

OfflinePeerBundle OfflinePeerBundle::fromJson(const TqJsonObject& object) {
    OfflinePeerBundle bundle;
    bundle.hotspot = textMember(object, "hotspot");
    bundle.groupHash = textMember(object, "groupHash");
    bundle.clientId = textMember(object, "clientId");
    bundle.reservedIp = textMember(object, "reservedIp");
    bundle.subnet = textMember(object, "subnet");
    bundle.gateway = textMember(object, "gateway");
    bundle.prefix = numberMember(object, "prefix");
    bundle.mtu = numberMember(object, "mtu");
    const TqJsonObject* meshV2 = objectMember(object, "meshV2");
    // Reads the identity from the nested "meshV2" object, or else from the "e2ee..." keys at the
    // bundle's top level.
    bundle.identity = DevicePublicIdentity::fromJson(meshV2 ? *meshV2 : object);
    bundle.rights = textMember(object, "rights");
    // textMember trims, so a missing or whitespace-only "rights" takes the offline rights.
    if (bundle.rights.empty())
        bundle.rights = kOfflineRights;
    bundle.issuedAt = number64Member(object, "issuedAt");
    bundle.expiresAt = number64Member(object, "expiresAt");
    bundle.epoch = numberMember(object, "epoch");
    bundle.signerKeyId = textMember(object, "signerKeyId");
    bundle.signerPublicKey = textMember(object, "signerPublicKey");
    bundle.signature = textMember(object, "signature");
    return bundle;
}

// ---- messages ------------------------------------------------------------------------------------

bool OfflineAnnounceMessage::isValid() const {
    // The group hash must have at least 32 characters; offlineGroupHash gives 64.
    return !blank(groupHash) && groupHash.size() >= 32 && !blank(nonce);
}

TqJsonObject OfflineAnnounceMessage::toJson() const {
    TqJsonObject object;
    object["type"] = kAnnounceType;
    object["protocolVersion"] = kProtocolVersion;
    object["groupHash"] = groupHash;
    object["nonce"] = nonce;
    return object;
}

OfflineAnnounceMessage OfflineAnnounceMessage::fromJson(const TqJsonObject& object) {
    OfflineAnnounceMessage message;
    message.groupHash = textMember(object, "groupHash");
    message.nonce = textMember(object, "nonce");
    return message;
}

bool OfflineNegotiateMessage::isValid() const {
    return !blank(groupHash) && control.isValid();
}

TqJsonObject OfflineNegotiateMessage::toJson() const {
    TqJsonObject object;
    object["type"] = kNegotiateType;
    object["protocolVersion"] = kProtocolVersion;
    object["groupHash"] = groupHash;
    object["control"] = control.toJson();
    return object;
}

OfflineNegotiateMessage OfflineNegotiateMessage::fromJson(const TqJsonObject& object) {
    OfflineNegotiateMessage message;
    message.groupHash = textMember(object, "groupHash");
    const TqJsonObject* control = objectMember(object, "control");
    // Without a "control" object the control fields are read from the message's own top level.
    message.control = SessionControlMessage::fromJson(control ? *control : object);
    return message;
}

bool OfflineGossipMessage::isValid() const {
    // The source bundle must be valid and in the same group, and hopLimit within 0 to 4; a missing
    // hopLimit reads as 1.
    return !blank(groupHash) && sourceBundle.isValid() && sourceBundle.groupHash == groupHash && hopLimit >= 0 &&
           hopLimit <= 4;
}

TqJsonObject OfflineGossipMessage::toJson() const {
    TqJsonObject object;
    object["type"] = kGossipType;
    object["protocolVersion"] = kProtocolVersion;
    object["groupHash"] = groupHash;
    object["sourceBundle"] = sourceBundle.toJson();
    object["peers"] = peers;
    object["hopLimit"] = hopLimit;
    return object;
}

OfflineGossipMessage OfflineGossipMessage::fromJson(const TqJsonObject& object) {
    OfflineGossipMessage message;
    message.groupHash = textMember(object, "groupHash");
    // A missing or non-object "sourceBundle" leaves a default bundle, which fails isValid().
    if (const TqJsonObject* source = objectMember(object, "sourceBundle"))
        message.sourceBundle = OfflinePeerBundle::fromJson(*source);
    const TqJsonValue& peers = object["peers"];
    // Peers are kept only when the member is an array; their entries are not checked here.
    if (peers.isArray())
        message.peers = peers.toArray();
    message.hopLimit = numberMember(object, "hopLimit", 1);
    return message;
}

bool OfflineRelayMessage::isValid() const {
    if (blank(groupHash) || blank(relayId) || blank(sourceClientId) || blank(targetClientId))
        return false;
    // Source and target must differ exactly and ttl lie within 1 to 4; a missing ttl reads as 4.
    if (sourceClientId == targetClientId || ttl < 1 || ttl > 4)
        return false;
    // The kind is matched exactly after trimming, case included; any other kind makes the message
    // invalid.
    if (payloadKind == "control")
        return control.isValid();
    if (payloadKind == "data")
        return !blank(dataFrameBase64);
    return false;
}

TqJsonObject OfflineRelayMessage::toJson() const {
    TqJsonObject object;
    object["type"] = kRelayType;
    object["protocolVersion"] = kProtocolVersion;
    object["groupHash"] = groupHash;
    object["relayId"] = relayId;
    object["sourceClientId"] = sourceClientId;
    object["targetClientId"] = targetClientId;
    object["previousHopClientId"] = previousHopClientId;
    object["ttl"] = ttl;
    object["payloadKind"] = payloadKind;
    // Only the payload matching the kind is written; a message of any other kind carries neither.
    if (payloadKind == "control")
        object["control"] = control.toJson();
    else if (payloadKind == "data")
        object["dataFrameBase64"] = dataFrameBase64;
    return object;
}

OfflineRelayMessage OfflineRelayMessage::fromJson(const TqJsonObject& object) {
    OfflineRelayMessage message;
    message.groupHash = textMember(object, "groupHash");
    message.relayId = textMember(object, "relayId");
    message.sourceClientId = textMember(object, "sourceClientId");
    message.targetClientId = textMember(object, "targetClientId");
    message.previousHopClientId = textMember(object, "previousHopClientId");
    message.ttl = numberMember(object, "ttl", 4);
    message.payloadKind = textMember(object, "payloadKind");
    if (const TqJsonObject* control = objectMember(object, "control"))
        message.control = SessionControlMessage::fromJson(*control);
    // Read whatever the kind, so a control relay may still carry a stray data field.
    message.dataFrameBase64 = textMember(object, "dataFrameBase64");
    return message;
}

// "type" is compared after trimming, case included; the four checks are exclusive.
bool isOfflineAnnounceMessage(const TqJsonObject& object) {
    return objectType_(object) == kAnnounceType;
}

bool isOfflineNegotiateMessage(const TqJsonObject& object) {
    return objectType_(object) == kNegotiateType;
}

bool isOfflineGossipMessage(const TqJsonObject& object) {
    return objectType_(object) == kGossipType;
}

bool isOfflineRelayMessage(const TqJsonObject& object) {
    return objectType_(object) == kRelayType;
}

// ---- canonical text and hashes -------------------------------------------------------------------

TqString offlineBundleCanonicalPayload(const OfflinePeerBundle& bundle) {
    const DevicePublicIdentity& identity = bundle.identity;
    TqString out;
    // Room reserved up front for a typical bundle's canonical text.
    out.reserve(512);
    out += "orvex-mesh-offline-bundle|1|";
    const auto part = [&out](std::string_view text) {
        appendCanonicalPart_(out, text);
        out += '|';
    };
    const auto number = [&out](long long value) {
        out += TqString::number(value);
        out += '|';
    };
    // The order of parts is part of the signed text; moving, adding or dropping one changes every
    // signature and bundle hash.
    part(trimmedView_(bundle.hotspot));
    part(trimmedView_(bundle.groupHash));
    part(trimmedView_(bundle.clientId));
    part(trimmedView_(bundle.reservedIp));
    part(trimmedView_(bundle.subnet));
    part(trimmedView_(bundle.gateway));
    number(bundle.prefix);
    number(bundle.mtu);
    // Flags and numbers go in as plain decimal without length prefixes; they contain no "|".
    out += identity.e2eeCapable ? "1|" : "0|";
    part(trimmedView_(identity.identityPublicKey));
    part(trimmedView_(identity.staticEncryptionPublicKey));
    part(trimmedView_(identity.fingerprint));
    part(trimmedView_(identity.verifiedAt));
    part(trimmedView_(identity.revokedAt));
    // Transport texts are normalised, so "UDP" and "udp" give the same payload and the same
    // signature.
    part(normalizeDataTransport(identity.dataTransportPreference).view());
    part(normalizeSupportedDataTransports(identity.supportedTransports).view());
    number(identity.keyVersion);
    part(trimmedView_(bundle.rights));
    number(bundle.issuedAt);
    number(bundle.expiresAt);
    number(bundle.epoch);
    part(trimmedView_(bundle.signerKeyId));
    // The last part has no trailing "|".
    appendCanonicalPart_(out, trimmedView_(bundle.signerPublicKey));
    return out;
}

TqString offlineGroupHash(const TqString& hotspot, const TqString& signerPublicKey) {
    const std::string_view trimmedHotspot = trimmedView_(hotspot);
    const std::string_view trimmedKey = trimmedView_(signerPublicKey);
    // A blank hotspot or key gives an empty text rather than a hash.
    if (trimmedHotspot.empty() || trimmedKey.empty())
        return TqString();
    // Example: hotspot " h1 " and key "K" hash the text "orvex-mesh-offline-group|h1|K".
    return signedHash_({"orvex-mesh-offline-group|", trimmedHotspot, "|", trimmedKey});
}

TqString offlineBundleHash(const OfflinePeerBundle& bundle) {
    // The bundle hash covers the canonical payload and the trimmed signature, so two bundles with
    // equal payloads but different signatures differ.
    return signedHash_({offlineBundleCanonicalPayload(bundle).view(), "|", trimmedView_(bundle.signature)});
}

bool verifyOfflineBundleSignature(const OfflinePeerBundle& bundle, const TqString& signerPublicKey, TqString* error) {
    const TqString canonical = offlineBundleCanonicalPayload(bundle);
    // The memo's key stands for exactly (key, signature, text): both texts as given, length first.
    const TqString keyLength = TqString::number(static_cast<unsigned long>(signerPublicKey.size())) + ":";
    const TqString signatureLength = TqString::number(static_cast<unsigned long>(bundle.signature.size())) + ":";
    VerifiedBundleMemo::Digest digest{};
    unsigned char raw[32];
    const bool memoUsable = orvexmeshcrypto_detail::sha256Pieces_(
        {keyLength.view(), signerPublicKey.view(), signatureLength.view(), bundle.signature.view(), canonical.view()},
        raw);
    // If this digest cannot be computed the memo is skipped and the signature verified in full.
    if (memoUsable) {
        std::memcpy(digest.data(), raw, digest.size());
        if (VerifiedBundleMemo::instance().contains(digest)) {
            if (error)
                error->clear();
            return true;
        }
    }
    // Only successes are remembered; a failing bundle is verified again every time.
    if (!OrvexMeshCrypto::verifyEd25519(signerPublicKey, TqByteArray(canonical), bundle.signature, error))
        return false;
    if (memoUsable)
        VerifiedBundleMemo::instance().remember(digest);
    return true;
}

namespace {

// Where the JSON object of a datagram starts (after an optional UTF-8 byte-order mark and blanks), or
// `size` when the bytes do not start like one.
std::size_t objectStart_(const char* data, std::size_t size) {
    std::size_t start = 0;
    if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
        static_cast<unsigned char>(data[2]) == 0xBF)
        start = 3;
    while (start < size && (data[start] == ' ' || data[start] == '\t' || data[start] == '\n' || data[start] == '\r'))
        ++start;
    // `size` signals "not an object", which mayBeOfflineMessage and readOfflineDatagram both test
    // for.
    return start < size && data[start] == '{' ? start : size;
}

} // namespace

bool mayBeOfflineMessage(const char* data, std::size_t size) {
    return objectStart_(data, size) < size;
}

OfflineDatagram readOfflineDatagram(const char* data, std::size_t size) {
    OfflineDatagram datagram;
    // Only a text that starts like an object can be a message: frames never meet the JSON reader.
    const std::size_t start = objectStart_(data, size);
    if (start >= size)
        return datagram;
    TqJsonDocument document;
    TqString error;
    // Parses a copy of the bytes from the opening brace on; a parse error or a non-object root
    // leaves the datagram default-constructed.
    if (!document.loadFromJson(TqString(std::string(data + start, size - start)), error) ||
        !document.root().isObject())
        return datagram;
    const TqJsonObject& object = *document.root().objectIfObject();
    // An empty object leaves the datagram default-constructed.
    if (object.empty())
        return datagram;
    // Dispatches on "type"; an unknown type leaves the kind and payloads at their defaults.
    if (isOfflineAnnounceMessage(object)) {
        datagram.kind = OfflineDatagram::Kind::Announce;
        datagram.announce = OfflineAnnounceMessage::fromJson(object);
    } else if (isOfflineNegotiateMessage(object)) {
        datagram.kind = OfflineDatagram::Kind::Negotiate;
        datagram.negotiate = OfflineNegotiateMessage::fromJson(object);
    } else if (isOfflineGossipMessage(object)) {
        datagram.kind = OfflineDatagram::Kind::Gossip;
        datagram.gossip = OfflineGossipMessage::fromJson(object);
    } else if (isOfflineRelayMessage(object)) {
        datagram.kind = OfflineDatagram::Kind::Relay;
        datagram.relay = OfflineRelayMessage::fromJson(object);
    }
    return datagram;
}

} // namespace orvex::meshv2
