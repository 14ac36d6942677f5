/*
 * Writes the agent's control-channel messages as compact JSON objects and reads server messages
 * through TqJsonDocument, using fallbacks where other code would fail. peekPeerList alone scans
 * the raw text by hand: skipBlanks, skipString and skipValue follow only strings and bracket
 * nesting, which is enough to pick out the top-level "type" and "hotspot" without building the
 * object. readWelcome and readControl turn a parsed object into plain structs, taking member text
 * from text() and configValueText(). prefixFromSubnet is the middle step of the welcome's prefix
 * fallback chain.
 */
#include "agent/orvexcontrolmessages.h"

#include "core/types/tqjsondocument.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// kMinMtu and kMaxMtu are an inclusive range; kDefaultPrefix is the last prefix fallback when
// nothing else is in 1..32.
constexpr int kDefaultPrefix = 24;
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 9000;

bool inPrefixRange(long long value) {
    return value >= 1 && value <= 32;
}

// kEnd is the "does not end" result of the skip helpers; as npos it never equals a real position.
constexpr std::size_t kEnd = std::string_view::npos;

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && isJsonBlank(text[at]))
        ++at;
    return at;
}

// Past the string whose opening quote is at `at`; kEnd when it does not end.
std::size_t skipString(std::string_view text, std::size_t at) {
    // A backslash skips the byte after it, so an escaped quote never ends the string. A backslash
    // as the last byte pushes at past the end, and the result is kEnd.
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return kEnd;
}

// Past the value that starts at `at` (nesting and strings followed, nothing else checked); kEnd when
// it does not end.
std::size_t skipValue(std::string_view text, std::size_t at) {
    // A string or scalar at depth 0 is a whole value. Nested values end just past the bracket that
    // returns depth to 0: `[1,[2]],` ends before the comma. A scalar ends at a comma, blank or
    // closing bracket: `true}` ends at the `}`. A closing bracket at depth 0 ends at itself, which
    // gives an empty value.
    int depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = skipString(text, at);
            if (at == kEnd || depth == 0)
                return at;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return at;
            if (--depth == 0)
                return at + 1;
        } else if (depth == 0 && (c == ',' || isJsonBlank(c))) {
            return at;
        }
        ++at;
    }
    // A scalar running to the end of the text ends there; an unclosed object or array is kEnd.
    return depth == 0 ? at : kEnd;
}

} // namespace

bool OrvexControlMessages::peekPeerList(TqString const& message, TqString& hotspot) {
    const std::string_view text = message.view();
    // A leading UTF-8 byte-order mark is skipped, as parse() does.
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    at = skipBlanks(text, at);
    if (at >= text.size() || text[at] != '{')
        return false;
    std::string_view type;
    std::string_view listed;
    // Each pass reads one `"key": value` pair and then needs a comma or the closing brace. A
    // repeated key replaces the value taken earlier.
    for (at = skipBlanks(text, at + 1); at < text.size() && text[at] != '}';) {
        if (text[at] != '"')
            return false;
        const std::size_t keyEnd = skipString(text, at);
        if (keyEnd == kEnd)
            return false;
        // The key is the raw text between its quotes, so an escaped key never equals "type" or
        // "hotspot".
        const std::string_view key = text.substr(at + 1, keyEnd - at - 2);
        at = skipBlanks(text, keyEnd);
        if (at >= text.size() || text[at] != ':')
            return false;
        at = skipBlanks(text, at + 1);
        const std::size_t valueEnd = skipValue(text, at);
        // An empty value, as in `"type":}`, makes the text unreadable.
        if (valueEnd == kEnd || valueEnd == at)
            return false;
        // Only a string value is captured, without its quotes; any other kind leaves an empty
        // view, so a non-string "type" never matches.
        const std::string_view value = text[at] == '"' ? text.substr(at + 1, valueEnd - at - 2) : std::string_view();
        if (key == "type")
            type = value;
        else if (key == "hotspot")
            listed = value;
        at = skipBlanks(text, valueEnd);
        if (at < text.size() && text[at] == ',')
            at = skipBlanks(text, at + 1);
        else if (at >= text.size() || text[at] != '}')
            return false;
    }
    // Reaching the end of the text means no closing brace was found. Anything after the brace is
    // not examined.
    if (at >= text.size() || TqString(std::string(type)).trimmed() != "mesh-v2-peers")
        return false;
    hotspot = TqString(std::string(listed)).trimmed();
    return true;
}

TqJsonObject OrvexControlMessages::parse(TqString const& text) {
    TqJsonDocument document;
    TqString error;
    // Characters after a complete value are reported by the reader but keep the value read.
    document.loadFromJson(text, error);
    // The document is dropped here: its object is moved out rather than copied.
    return document.root().takeObject();
}

TqString OrvexControlMessages::text(TqJsonObject const& message, char const* key) {
    if (!message.contains(key))
        return TqString();
    return message[key].toString(TqString());
}

// The order decides mixed messages. A "replaced" message with an "error" member is still Replaced,
// while a welcome carrying "error" is Error. A "control" message that also has "ok" and "ip" reads
// as a welcome.
OrvexControlMessages::Kind OrvexControlMessages::classify(TqJsonObject const& message) {
    const TqString kind = type(message);
    if (kind == "replaced")
        return Kind::Replaced;
    if (kind == "mesh-v2-peers")
        return Kind::PeerList;
    if (kind == "mesh-v2")
        return Kind::MeshControl;
    if (message.contains("error"))
        return Kind::Error;
    if (message.contains("ok") && message.contains("ip")) {
        const TqJsonValue& ok = message["ok"];
        // Only a literal boolean false refuses; "ok": 0 or "ok": "false" counts as a welcome.
        return ok.isBool() && !ok.toBool() ? Kind::RefusedWelcome : Kind::Welcome;
    }
    if (kind == "control")
        return Kind::Control;
    return Kind::Other;
}

int OrvexControlMessages::prefixFromSubnet(TqString const& subnet) {
    const std::string trimmed = subnet.trimmed().toStdString();
    const std::size_t slash = trimmed.find('/');
    if (slash == std::string::npos)
        return 0;
    const std::string after = trimmed.substr(slash + 1);
    const long value = std::strtol(after.c_str(), nullptr, 10);
    // A value beyond the int range is out of 1..32 as well, not whatever its low bits say.
    return inPrefixRange(value) ? static_cast<int>(value) : 0;
}

OrvexControlMessages::Welcome OrvexControlMessages::readWelcome(TqJsonObject const& welcome, int fallbackMask,
                                                                int fallbackMtu) {
    Welcome out;
    out.ip = text(welcome, "ip");
    out.subnet = text(welcome, "subnet");
    out.gateway = text(welcome, "gateway");

    long long prefix = 0;
    // false, strings, null and containers leave prefix at 0, which sends the reader down the
    // fallback chain.
    if (welcome.contains("prefix")) {
        const TqJsonValue& value = welcome["prefix"];
        if (value.isInteger())
            prefix = value.toLongLong();
        else if (value.isDouble())
            prefix = value.toInt();
        else if (value.isBool() && value.toBool())
            prefix = 1;
    }
    if (inPrefixRange(prefix))
        out.prefix = static_cast<int>(prefix);
    else if (const int fromSubnet = prefixFromSubnet(out.subnet); fromSubnet > 0)
        out.prefix = fromSubnet;
    else
        out.prefix = inPrefixRange(fallbackMask) ? fallbackMask : kDefaultPrefix;

    long long mtu = 0;
    if (welcome.contains("mtu")) {
        const TqJsonValue& value = welcome["mtu"];
        if (value.isInteger())
            mtu = value.toLongLong();
        else if (value.isDouble())
            mtu = value.toInt();
    }
    // Example: 1400.7 becomes 1400, while 500 or 9001 take fallbackMtu. The fallback itself is not
    // range-checked.
    out.mtu = mtu >= kMinMtu && mtu <= kMaxMtu ? static_cast<int>(mtu) : fallbackMtu;

    // The flag is set for a present clientId even when it is null or empty, so the caller can tell
    // absent from empty.
    out.hasClientId = welcome.contains("clientId");
    out.clientId = text(welcome, "clientId");
    return out;
}

OrvexControlMessages::Control OrvexControlMessages::readControl(TqJsonObject const& message) {
    Control out;
    out.action = text(message, "action").trimmed();
    out.requestId = text(message, "requestId").trimmed();
    // "config" is read for any action, not only "apply-config"; a non-object "config" leaves the
    // list empty.
    if (message.contains("config") && message["config"].isObject()) {
        const TqJsonObject config = message["config"].toObject();
        for (auto const& [key, value] : config)
            out.config.push_back({key, configValueText(value)});
    }
    return out;
}

TqString OrvexControlMessages::configValueText(TqJsonValue const& value) {
    if (value.isDouble()) {
        const double number = value.toDouble();
        // A whole, finite double is printed in full without an exponent: 1e20 gives
        // "100000000000000000000". 400 bytes hold the largest double's 309 digits. Zero is
        // answered directly so that -0.0 writes "0", not "-0".
        if (std::isfinite(number) && std::trunc(number) == number) {
            if (number == 0)
                return TqString("0");
            char buffer[400];
            const int n = std::snprintf(buffer, sizeof(buffer), "%.0f", number);
            return TqString(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    return value.toString(TqString());
}

bool OrvexControlMessages::isServerSettableKey(TqString const& key) {
    // The comparison is exact and case-sensitive; any other key is refused.
    static const char* const kKeys[] = {"ws/hotspot", "ws/host", "ws/port", "ws/secure", "ws/ca_file", "ws/url"};
    for (const char* allowed : kKeys)
        if (key == allowed)
            return true;
    return false;
}

TqString OrvexControlMessages::authentication(Client const& client, TqString const& deviceToken,
                                              TqString const& hotspot, TqJsonObject const& meshV2) {
    TqJsonObject message;
    message["agentVersion"] = TqJsonValue(client.agentVersion);
    if (!client.clientId.isEmpty())
        message["clientId"] = TqJsonValue(client.clientId);
    // The token is trimmed but the hotspot is sent as given.
    const TqString token = deviceToken.trimmed();
    if (!token.isEmpty())
        message["deviceToken"] = TqJsonValue(token);
    if (!hotspot.isEmpty())
        message["hotspot"] = TqJsonValue(hotspot);
    message["machineName"] = TqJsonValue(client.machineName);
    message["meshV2"] = TqJsonValue(meshV2);
    message["platform"] = TqJsonValue(client.platform);
    message["tunOpen"] = TqJsonValue(client.tunOpen);
    // vpnEnabled always carries the same value as tunOpen.
    message["vpnEnabled"] = TqJsonValue(client.tunOpen);
    return compact(message);
}

TqJsonObject OrvexControlMessages::authMeshV2(TqJsonObject const& capabilities, TqJsonObject const& publicIdentity) {
    // protocolVersion is set before the identity is merged, so an identity member named
    // "protocolVersion" replaces it.
    TqJsonObject mesh = capabilities;
    mesh["protocolVersion"] = TqJsonValue(2);
    for (auto const& [key, value] : publicIdentity)
        mesh[key] = value;
    return mesh;
}

TqString OrvexControlMessages::state(Client const& client) {
    TqJsonObject message;
    message["agentVersion"] = TqJsonValue(client.agentVersion);
    // Unlike authentication, state always includes clientId, even when it is empty.
    message["clientId"] = TqJsonValue(client.clientId);
    message["machineName"] = TqJsonValue(client.machineName);
    message["platform"] = TqJsonValue(client.platform);
    message["tunOpen"] = TqJsonValue(client.tunOpen);
    message["type"] = TqJsonValue(TqString("state"));
    message["vpnEnabled"] = TqJsonValue(client.tunOpen);
    return compact(message);
}

TqString OrvexControlMessages::controlAck(TqString const& requestId, bool ok, TqString const& error) {
    TqJsonObject message;
    // The error member is left out when it is empty, so a successful acknowledgement carries only
    // ok, requestId and type.
    if (!error.isEmpty())
        message["error"] = TqJsonValue(error);
    message["ok"] = TqJsonValue(ok);
    message["requestId"] = TqJsonValue(requestId);
    message["type"] = TqJsonValue(TqString("control-ack"));
    return compact(message);
}

TqString OrvexControlMessages::peerListRequest(TqString const& hotspot) {
    TqJsonObject message;
    message["hotspot"] = TqJsonValue(hotspot);
    message["type"] = TqJsonValue(TqString("mesh-v2-peers-request"));
    return compact(message);
}

TqString OrvexControlMessages::compact(TqJsonObject const& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact);
}
