/*
 * Implements the JSON half of the Mesh V2 wire library: name tables for handshake actions and data
 * transports, transport negotiation, and the readers and writers of session control messages and
 * device identities. Every parse trims and lower-cases before matching a name table, so each
 * normalize function is parse followed by to-string and maps anything unknown to an empty text.
 * Transport lists always pass through splitCsv_ and normalizeSupportedDataTransports, which the
 * capability object and the identity reader and writer all reuse, so a stored list comes out in
 * first-mention order, without duplicates and with "wss" as the fallback. Readers never fail;
 * callers judge the result with isValid().
 */
#include "agent/mesh/meshprotocol.h"

#include "agent/mesh/meshjson_p.h"
#include "core/types/tqjsonarray.h"
#include "core/types/tqjsonvalue.h"

#include <vector>

namespace orvex::meshv2 {

using detail::blank;
using detail::numberMember;
using detail::textMember;

namespace {

// The list cut at every ",", pieces trimmed and ASCII lower-cased, empty ones dropped, duplicates kept.
std::vector<TqString> splitCsv_(const TqString& text) {
    std::vector<TqString> items;
    std::size_t start = 0;
    // The test is "<=" so the piece after the last comma is still looked at; for "wss," the pieces
    // are "wss" and an empty one, and the empty one is dropped.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != ',')
            ++end;
        // The piece runs from start up to the comma, or to the end of the text for the last piece.
        const TqString item = TqString(text.data() + start, end - start).trimmed();
        if (!item.empty())
            items.push_back(item.toLower());
        // Steps past the comma; after the last piece end equals the size, so start becomes size +
        // 1 and the loop stops. Example: " UDP , wss,,udp" gives "udp", "wss", "udp".
        start = end + 1;
    }
    return items;
}

} // namespace

TqString controlActionToString(ControlAction action) {
    switch (action) {
    case ControlAction::SessionOpen:
        return "session-open";
    case ControlAction::SessionAck:
        return "session-ack";
    case ControlAction::SessionFinalize:
        return "session-finalize";
    case ControlAction::SessionReady:
        return "session-ready";
    case ControlAction::SessionClose:
        return "session-close";
    case ControlAction::SessionRekey:
        return "session-rekey";
    default:
        return TqString();
    }
}

ControlAction parseControlAction(const TqString& text) {
    const TqString name = text.trimmed().toLower();
    // Walks the numeric values 1 to 6 of the named actions; an empty or unknown name matches none
    // of them because each of these values has a non-empty wire name. A new action needs this
    // bound raised.
    for (int value = 1; value <= 6; ++value) {
        const auto action = static_cast<ControlAction>(value);
        if (name == controlActionToString(action))
            return action;
    }
    return ControlAction::None;
}

// Example: " Session-ACK " gives "session-ack"; "hello" gives an empty text.
TqString normalizeControlAction(const TqString& text) {
    return controlActionToString(parseControlAction(text));
}

TqString dataTransportToString(DataTransport transport) {
    switch (transport) {
    case DataTransport::Auto:
        return "auto";
    case DataTransport::Wss:
        return "wss";
    case DataTransport::Udp:
        return "udp";
    default:
        return TqString();
    }
}

DataTransport parseDataTransport(const TqString& text) {
    const TqString name = text.trimmed().toLower();
    if (name == "auto")
        return DataTransport::Auto;
    if (name == "wss")
        return DataTransport::Wss;
    if (name == "udp")
        return DataTransport::Udp;
    return DataTransport::None;
}

// Example: " UDP " gives "udp"; "tcp" gives an empty text.
TqString normalizeDataTransport(const TqString& text) {
    return dataTransportToString(parseDataTransport(text));
}

// A preference of Auto or None falls through to the UDP-first order. Example: preferred Wss, local
// both, peer UDP only: wssBoth is false, udpBoth true, so the result is Udp.
DataTransport selectDataTransport(DataTransport preferred, bool localWss, bool localUdp, bool peerWss, bool peerUdp) {
    const bool udpBoth = localUdp && peerUdp;
    const bool wssBoth = localWss && peerWss;
    if (preferred == DataTransport::Udp && udpBoth)
        return DataTransport::Udp;
    if (preferred == DataTransport::Wss && wssBoth)
        return DataTransport::Wss;
    if (udpBoth)
        return DataTransport::Udp;
    if (wssBoth)
        return DataTransport::Wss;
    return DataTransport::None;
}

// Neither flag set still gives "wss", the same fallback normalizeSupportedDataTransports uses.
TqString supportedDataTransportsCsv(bool supportsWss, bool supportsUdp) {
    if (supportsWss && supportsUdp)
        return "wss,udp";
    if (supportsUdp)
        return "udp";
    return "wss";
}

// Example: "udp, AUTO, wss, udp" gives "udp,wss": "auto" and unknown names have no flag, and the
// second "udp" finds its flag already set.
TqString normalizeSupportedDataTransports(const TqString& list) {
    bool haveWss = false;
    bool haveUdp = false;
    TqString result;
    for (const TqString& item : splitCsv_(list)) {
        const DataTransport transport = parseDataTransport(item);
        // Points at the flag of the item's transport; null for Auto and None, so those items are
        // skipped.
        bool* seen = transport == DataTransport::Wss ? &haveWss : transport == DataTransport::Udp ? &haveUdp : nullptr;
        if (!seen || *seen)
            continue;
        *seen = true;
        if (!result.empty())
            result += ',';
        result += dataTransportToString(transport);
    }
    // An empty, all-unknown or "auto"-only list falls back to "wss".
    return result.empty() ? TqString("wss") : result;
}

void parseSupportedDataTransports(const TqString& list, bool& supportsWss, bool& supportsUdp) {
    supportsWss = false;
    supportsUdp = false;
    // Splits the normalised text rather than the input, so an empty or unknown list still sets
    // supportsWss.
    for (const TqString& item : splitCsv_(normalizeSupportedDataTransports(list))) {
        if (item == "wss")
            supportsWss = true;
        else if (item == "udp")
            supportsUdp = true;
    }
}

TqJsonObject transportCapabilitiesJson(const TqString& preference, const TqString& supportedList) {
    bool supportsWss = false;
    bool supportsUdp = false;
    parseSupportedDataTransports(supportedList, supportsWss, supportsUdp);
    // An unknown preference normalises to an empty text, which the object below writes as "auto".
    const TqString preferred = normalizeDataTransport(preference);
    // Filled from the two flags, so "supported" lists wss before udp whatever order the input had.
    TqJsonArray supported;
    if (supportsWss)
        supported.append(TqJsonValue("wss"));
    if (supportsUdp)
        supported.append(TqJsonValue("udp"));
    TqJsonObject object;
    object["preferred"] = preferred.empty() ? TqString("auto") : preferred;
    object["supported"] = supported;
    object["supportsWss"] = supportsWss;
    object["supportsUdp"] = supportsUdp;
    return object;
}

bool SessionControlMessage::isValid() const {
    // The three ids are required for every action, SessionClose included; blank() also rejects
    // whitespace-only ids.
    if (action == ControlAction::None || blank(sourceClientId) || blank(targetClientId) || blank(sessionId))
        return false;
    // Open and Rekey need the ephemeral key; Ack needs the ephemeral key and both ciphertexts;
    // Finalize needs both ciphertexts; Ready needs only the key version; Close needs nothing more.
    // All but Close need keyVersion of at least 1.
    switch (action) {
    case ControlAction::SessionOpen:
    case ControlAction::SessionRekey:
        return !blank(ephemeralPubKey) && keyVersion >= 1;
    case ControlAction::SessionAck:
        return !blank(ephemeralPubKey) && !blank(staticKeyCiphertext) && !blank(payloadCiphertext) && keyVersion >= 1;
    case ControlAction::SessionFinalize:
        return !blank(staticKeyCiphertext) && !blank(payloadCiphertext) && keyVersion >= 1;
    case ControlAction::SessionReady:
        return keyVersion >= 1;
    case ControlAction::SessionClose:
        return true;
    default:
        return false;
    }
}

TqJsonObject SessionControlMessage::toJson() const {
    TqJsonObject object;
    object["type"] = "mesh-v2";
    object["action"] = controlActionToString(action);
    object["sourceClientId"] = sourceClientId;
    object["targetClientId"] = targetClientId;
    object["sessionId"] = sessionId;
    // Leaves out empty texts only; a whitespace-only text is written as it is.
    const auto optional = [&object](const char* key, const TqString& value) {
        if (!value.empty())
            object[key] = value;
    };
    optional("ephemeralPubKey", ephemeralPubKey);
    optional("staticKeyCiphertext", staticKeyCiphertext);
    optional("payloadCiphertext", payloadCiphertext);
    optional("signature", signature);
    optional("error", error);
    // A version of 0 or below is omitted, and fromJson then reads the missing key back as 0.
    if (keyVersion >= 1)
        object["keyVersion"] = keyVersion;
    return object;
}

SessionControlMessage SessionControlMessage::fromJson(const TqJsonObject& object) {
    SessionControlMessage message;
    // A missing "action" leaves None; parseControlAction does its own trimming, so the raw text
    // form is enough here.
    if (const TqJsonValue* action = detail::member(object, "action"))
        message.action = parseControlAction(action->toString(TqString()));
    message.sourceClientId = textMember(object, "sourceClientId");
    message.targetClientId = textMember(object, "targetClientId");
    message.sessionId = textMember(object, "sessionId");
    message.ephemeralPubKey = textMember(object, "ephemeralPubKey");
    message.staticKeyCiphertext = textMember(object, "staticKeyCiphertext");
    message.payloadCiphertext = textMember(object, "payloadCiphertext");
    message.signature = textMember(object, "signature");
    message.error = textMember(object, "error");
    // A missing key or one holding a string (such as "1") reads as 0, which fails isValid() for
    // every action but SessionClose.
    message.keyVersion = numberMember(object, "keyVersion");
    return message;
}

bool DevicePublicIdentity::isValid() const {
    return e2eeCapable && !blank(identityPublicKey) && !blank(staticEncryptionPublicKey) && !blank(fingerprint) &&
           blank(revokedAt) && keyVersion >= 1;
}

TqJsonObject DevicePublicIdentity::toJson() const {
    TqJsonObject object;
    object["e2eeCapable"] = e2eeCapable;
    object["e2eeIdentityPubKey"] = identityPublicKey;
    object["e2eeStaticEncPubKey"] = staticEncryptionPublicKey;
    object["e2eeFingerprint"] = fingerprint;
    object["e2eeVerifiedAt"] = verifiedAt;
    object["e2eeRevokedAt"] = revokedAt;
    object["e2eeDataTransportPreference"] = normalizeDataTransport(dataTransportPreference);
    object["e2eeSupportedTransports"] = normalizeSupportedDataTransports(supportedTransports);
    object["e2eeKeyVersion"] = keyVersion;
    return object;
}

DevicePublicIdentity DevicePublicIdentity::fromJson(const TqJsonObject& object) {
    DevicePublicIdentity identity;
    const TqJsonValue* capable = detail::member(object, "e2eeCapable");
    // Only boolean and numeric members count; a string such as "true" or a missing key gives
    // false.
    identity.e2eeCapable =
        capable && (capable->isBool() || capable->isInteger() || capable->isDouble()) ? capable->toBool() : false;
    identity.identityPublicKey = textMember(object, "e2eeIdentityPubKey");
    identity.staticEncryptionPublicKey = textMember(object, "e2eeStaticEncPubKey");
    identity.fingerprint = textMember(object, "e2eeFingerprint");
    identity.verifiedAt = textMember(object, "e2eeVerifiedAt");
    identity.revokedAt = textMember(object, "e2eeRevokedAt");
    // A missing key keeps the default "auto"; a present but unknown name becomes an empty text.
    if (const TqJsonValue* preference = detail::member(object, "e2eeDataTransportPreference"))
        identity.dataTransportPreference = normalizeDataTransport(preference->toString(TqString()));
    // When present the list is normalised and so never empty; when missing the default "wss"
    // stays.
    if (const TqJsonValue* transports = detail::member(object, "e2eeSupportedTransports"))
        identity.supportedTransports = normalizeSupportedDataTransports(transports->toString(TqString()));
    identity.keyVersion = numberMember(object, "e2eeKeyVersion");
    return identity;
}

} // namespace orvex::meshv2
