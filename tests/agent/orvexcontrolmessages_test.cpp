/*
 * Tests the agent's control-channel messages in both directions. The builders produce compact JSON
 * with members sorted by key. The readers parse server text into an object, classify it, and pull
 * fields out of welcome and control messages, falling back when members are missing or of the
 * wrong kind. parse() feeds classify(), text(), readWelcome() and readControl(), so the object()
 * helper wraps it. peekPeerList() is checked against parse() and classify() so the quick scan and
 * the full reader agree on what a peer list is.
 */
#include "agent/orvexcontrolmessages.h"

#include "agent/mesh/meshprotocol.h"

#include "core/types/tqjsondocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = OrvexControlMessages::Kind;

// The quoted machine name checks that builders escape quotes inside string values.
OrvexControlMessages::Client client(const char* clientId, bool tunOpen) {
    OrvexControlMessages::Client c;
    c.agentVersion = "1.1.8";
    c.clientId = clientId;
    c.machineName = "box \"one\"";
    c.platform = "linux";
    c.tunOpen = tunOpen;
    return c;
}

// Uses the agent's own reader, so each case sees what classify and the read helpers would get;
// text that is not a JSON object yields an object that classifies as Other.
TqJsonObject object(const char* json) {
    return OrvexControlMessages::parse(TqString(json));
}

} // namespace

// ---- What the agent writes

TEST(OrvexControlMessages, AgentMessagesAreCompactJsonInKeyOrder) {
    // The mesh object is embedded as given, its members again sorted by key.
    TqJsonObject mesh;
    mesh["protocolVersion"] = TqJsonValue(2);
    mesh["preferred"] = TqJsonValue(TqString("auto"));

    // The device token is trimmed of blanks and tabs while the hotspot keeps its blanks;
    // vpnEnabled matches tunOpen in both cases here.
    EXPECT_EQ(OrvexControlMessages::authentication(client("node-a", true), "  tok/1 \t", " hs 1 ", mesh).toStdString(),
              R"({"agentVersion": "1.1.8","clientId": "node-a","deviceToken": "tok/1","hotspot": " hs 1 ",)"
              R"("machineName": "box \"one\"","meshV2": {"preferred": "auto","protocolVersion": 2},)"
              R"("platform": "linux","tunOpen": true,"vpnEnabled": true})");
    // Without a token, hotspot or client id those members are left out; a blank token counts as none.
    EXPECT_EQ(OrvexControlMessages::authentication(client("", false), " \r\n", "", TqJsonObject()).toStdString(),
              R"({"agentVersion": "1.1.8","machineName": "box \"one\"","meshV2": {},"platform": "linux",)"
              R"("tunOpen": false,"vpnEnabled": false})");

    // The state message always has a client id, also an empty one.
    EXPECT_EQ(OrvexControlMessages::state(client("", false)).toStdString(),
              R"({"agentVersion": "1.1.8","clientId": "","machineName": "box \"one\"","platform": "linux",)"
              R"("tunOpen": false,"type": "state","vpnEnabled": false})");

    // An empty error text is left out of the acknowledgement; a failed one carries its text, and
    // an empty request id is still written.
    EXPECT_EQ(OrvexControlMessages::controlAck("r-1", true, "").toStdString(),
              R"({"ok": true,"requestId": "r-1","type": "control-ack"})");
    EXPECT_EQ(OrvexControlMessages::controlAck("", false, "unsupported action").toStdString(),
              R"({"error": "unsupported action","ok": false,"requestId": "","type": "control-ack"})");

    // Unlike the authentication message, the peer list request keeps an empty hotspot member.
    EXPECT_EQ(OrvexControlMessages::peerListRequest("").toStdString(),
              R"({"hotspot": "","type": "mesh-v2-peers-request"})");
    EXPECT_EQ(OrvexControlMessages::peerListRequest("hs-1").toStdString(),
              R"({"hotspot": "hs-1","type": "mesh-v2-peers-request"})");
}

// ---- Reading what the server sends

TEST(OrvexControlMessages, ServerMessagesAreClassifiedInOrder) {
    // The checks run in order. A type of replaced, trimmed of blanks and line breaks, wins over
    // all else; mesh-v2-peers and mesh-v2 come next. Then any error member, even null, gives
    // Error, even on a control message. Then ok and ip together give a welcome, refused only when
    // ok reads as false, quoted word included. Last, a type of exactly control gives Control.
    // Bytes before the brace and text after it are tolerated; a non-object is Other.
    struct Case {
        const char* text;
        Kind kind;
    } const cases[] = {
        {R"({"type": "replaced"})", Kind::Replaced},
        {R"({"type": " replaced\n", "error": "x"})", Kind::Replaced},
        // The type checks come before an "error" member.
        {R"({"type": "mesh-v2-peers", "error": "x", "peers": []})", Kind::PeerList},
        {R"({"type": "mesh-v2", "error": "x"})", Kind::MeshControl},
        {R"({"type": "control", "error": "x", "action": "vpn-stop"})", Kind::Error},
        {R"({"error": null})", Kind::Error},
        {R"({"error": "bad", "ok": true, "ip": "10.0.0.2"})", Kind::Error},
        // Only the presence of both members makes a welcome; "ok" false refuses it.
        {R"({"ok": 0, "ip": ""})", Kind::Welcome},
        {R"({"ok": null, "ip": null})", Kind::Welcome},
        {R"({"ok": false, "ip": ""})", Kind::RefusedWelcome},
        {R"({"ok": "false", "ip": "10.0.0.2"})", Kind::RefusedWelcome}, // the reader types the quoted word
        {R"({"ok": true})", Kind::Other},
        {R"({"ip": "10.0.0.2"})", Kind::Other},
        {R"({"type": "control"})", Kind::Control},
        {R"({"type": "CONTROL"})", Kind::Other},
        {R"({"type": ["control"]})", Kind::Other},
        {"\xEF\xBB\xBF{\"type\": \"replaced\"}", Kind::Replaced},
        {R"({"type": "replaced"} trailing)", Kind::Replaced},
        {"not json", Kind::Other},
        {"[1, 2, 3]", Kind::Other},
        {"", Kind::Other},
        {R"("replaced")", Kind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvexControlMessages::classify(object(c.text)), c.kind) << c.text;
}

TEST(OrvexControlMessages, MemberTextsAreTheValuesTextForms) {
    const TqJsonObject message = object(
        R"({"s": " a ", "t": true, "i": -12, "d": 2.5, "n": null, "o": {"a": 1}, "a": [1], "q": "007", "r": "12"})");
    // Strings come back untrimmed; booleans, integers and null as their words; doubles with six
    // decimals; objects, arrays and missing keys as empty. A digit string stays text, so 007 keeps
    // its zeros.
    struct Case {
        const char* key;
        const char* text;
    } const cases[] = {{"s", " a "}, {"t", "true"}, {"i", "-12"}, {"d", "2.500000"}, {"n", "null"},
                       {"o", ""},    {"a", ""},     {"q", "007"}, {"r", "12"},       {"missing", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(OrvexControlMessages::text(message, c.key).toStdString(), c.text) << c.key;
}

// The text after the first slash is read like strtol: leading blanks and a sign are skipped, and
// reading stops at the first non-digit. The value counts only from 1 to 32, else 0. So /+12abc
// gives 12 and / 8 gives 8, while /-8, /0 and /33 give 0. a/b/20 gives 0 because b has no digits,
// and values beyond 32 bits give 0 rather than wrapping.
TEST(OrvexControlMessages, PrefixFromASubnetReadsLikeStrtol) {
    struct Case {
        const char* subnet;
        int prefix;
    } const cases[] = {
        {"10.8.0.0/16", 16},
        {"  10.8.0.0/24\n", 24},
        {"10.8.0.0", 0},
        {"10.8.0.0/", 0},
        {"10.8.0.0/ 8", 8},
        {"10.8.0.0/+12abc", 12},
        {"10.8.0.0/-8", 0},
        {"10.8.0.0/33", 0},
        {"10.8.0.0/0", 0},
        {"10.8.0.0/32", 32},
        {"a/b/20", 0},
        {"/1", 1},
        {"", 0},
        {"x/4294967320", 0},
        {"x/99999999999999999999", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvexControlMessages::prefixFromSubnet(c.subnet), c.prefix) << c.subnet;
}

// The prefix comes from the prefix member when it reads as 1 to 32, else from the subnet's slash,
// else from tun/mask when that is in range, else 24. So mask 0 or 40 with no slash gives 24, and
// mask 20 gives 20. A prefix of true reads as 1; false reads as 0, which is out of range and falls
// through to mask 22. 28.9 truncates to 28.
TEST(OrvexControlMessages, WelcomeOverlayAndItsFallbacks) {
    struct Case {
        const char* welcome;
        int mask; // "tun/mask"
        int prefix;
        int mtu; // with "tun/mtu" 1320
    } const cases[] = {
        {R"({"ok": 1, "ip": "10.8.0.2", "subnet": "10.8.0.0/16"})", 24, 16, 1320},
        {R"({"ok": 1, "ip": "10.8.0.2", "subnet": "10.8.0.0"})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "10.8.0.2", "subnet": "10.8.0.0"})", 0, 24, 1320},
        {R"({"ok": 1, "ip": "10.8.0.2", "subnet": "10.8.0.0"})", 40, 24, 1320},
        {R"({"ok": 1, "ip": "10.8.0.2", "subnet": "10.8.0.0"})", 20, 20, 1320},
        {R"({"ok": 1, "ip": "x", "subnet": "10.8.0.0/16", "prefix": 0})", 24, 16, 1320},
        {R"({"ok": 1, "ip": "x", "subnet": "10.8.0.0/16", "prefix": 33})", 24, 16, 1320},
        {R"({"ok": 1, "ip": "x", "prefix": true})", 24, 1, 1320},
        {R"({"ok": 1, "ip": "x", "prefix": false})", 22, 22, 1320},
        {R"({"ok": 1, "ip": "x", "prefix": 28.9})", 24, 28, 1320},
        {R"({"ok": 1, "ip": "x", "prefix": "30"})", 24, 30, 1320},
        {R"({"ok": 1, "ip": "x", "prefix": "thirty"})", 24, 24, 1320},
        // An integer beyond 32 bits is out of range, whatever its low bits.
        {R"({"ok": 1, "ip": "x", "prefix": 4294967297})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": 575})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": 9001})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": 576})", 24, 24, 576},
        {R"({"ok": 1, "ip": "x", "mtu": "9000"})", 24, 24, 9000},
        {R"({"ok": 1, "ip": "x", "mtu": 1400.7})", 24, 24, 1400},
        {R"({"ok": 1, "ip": "x", "mtu": "big"})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": true})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": 1e300})", 24, 24, 1320},
        {R"({"ok": 1, "ip": "x", "mtu": 4294968296})", 24, 24, 1320},
    };
    for (const Case& c : cases) {
        // The mtu member counts only from 576 to 9000 after truncation, quoted digits included,
        // otherwise the passed 1320 is used. So 575 and 9001 fall back, 1400.7 becomes 1400, and
        // true, big, 1e300 and values beyond 32 bits fall back.
        const auto overlay = OrvexControlMessages::readWelcome(object(c.welcome), c.mask, 1320);
        EXPECT_EQ(overlay.prefix, c.prefix) << c.welcome << " mask " << c.mask;
        EXPECT_EQ(overlay.mtu, c.mtu) << c.welcome;
    }

    const auto full = OrvexControlMessages::readWelcome(
        object(R"({"ok": true, "ip": " 10.8.0.2 ", "subnet": "10.8.0.0/16", "gateway": "10.8.0.1", "clientId": 42})"),
        24, 1320);
    EXPECT_EQ(full.ip.toStdString(), " 10.8.0.2 "); // not trimmed
    EXPECT_EQ(full.subnet.toStdString(), "10.8.0.0/16");
    EXPECT_EQ(full.gateway.toStdString(), "10.8.0.1");
    // A numeric client id is taken as its text form, and hasClientId records that the member was
    // present.
    EXPECT_TRUE(full.hasClientId);
    EXPECT_EQ(full.clientId.toStdString(), "42");

    // Members of the wrong kind read as empty texts and the fallbacks.
    const auto odd = OrvexControlMessages::readWelcome(
        object(R"({"ok": true, "ip": [1], "subnet": {"a": 1}, "gateway": null, "prefix": [], "mtu": {}})"), 24, 1320);
    EXPECT_EQ(odd.ip.toStdString(), "");
    EXPECT_EQ(odd.subnet.toStdString(), "");
    // null is the exception and reads as the word null, matching text().
    EXPECT_EQ(odd.gateway.toStdString(), "null");
    EXPECT_EQ(odd.prefix, 24);
    EXPECT_EQ(odd.mtu, 1320);
    EXPECT_FALSE(odd.hasClientId);
}

TEST(OrvexControlMessages, ControlCommandsAndTheirConfigurationTexts) {
    // The action is trimmed but the request id is not. Config members become key and text pairs in
    // key order. Whole numbers lose their fraction (2.0 as 2, -0.0 as 0, 1e20 in full digits), 2.5
    // keeps six decimals, and arrays and objects become empty texts.
    const auto control = OrvexControlMessages::readControl(
        object(R"({"type": "control", "action": " apply-config ", "requestId": "007", "config": {"ws/port": 9443,)"
               R"( "ws/secure": true, "ws/host": " h ", "b": 2.0, "c": 2.5, "d": null, "e": [1], "f": {"x": 1},)"
               R"( "g": -0.0, "h": 1e20, "i": "12"}})"));
    EXPECT_EQ(control.action.toStdString(), "apply-config");
    // The reader keeps a digit text with a leading zero as text, so the id goes back as it came.
    EXPECT_EQ(control.requestId.toStdString(), "007");
    std::string entries;
    for (const auto& [key, text] : control.config)
        entries += key.toStdString() + "=" + text.toStdString() + ";";
    EXPECT_EQ(entries, "b=2;c=2.500000;d=null;e=;f=;g=0;h=100000000000000000000;i=12;ws/host= h ;ws/port=9443;"
                       "ws/secure=true;");

    // No request id, no action, a configuration that is not an object.
    const auto bare = OrvexControlMessages::readControl(object(R"({"type": "control", "config": [1, 2]})"));
    EXPECT_EQ(bare.action.toStdString(), "");
    EXPECT_EQ(bare.requestId.toStdString(), "");
    // A config that is not an object gives no entries rather than an error.
    EXPECT_TRUE(bare.config.empty());
}

// Only the six connection keys pass, compared exactly with no trimming, case folding or separator
// changes; the device token and every other key listed are refused.
TEST(OrvexControlMessages, OnlyConnectionKeysMayBeSetByTheServer) {
    for (const char* key : {"ws/hotspot", "ws/host", "ws/port", "ws/secure", "ws/ca_file", "ws/url"})
        EXPECT_TRUE(OrvexControlMessages::isServerSettableKey(key)) << key;
    for (const char* key : {"ws/device_token", "ws/auto_reconnect", "log/verbosity", "log/file_path", "vpn/full_mode",
                            "vpn/require_secure_transport", "build_agent/enabled", " ws/host", "ws/host ", "WS/HOST",
                            "ws\\host", "ws//host", ""})
        EXPECT_FALSE(OrvexControlMessages::isServerSettableKey(key)) << key;
}

TEST(OrvexControlMessages, MeshMemberOfTheAuthenticationCarriesCapabilitiesVersionAndIdentity) {
    // The preferred text " UDP " comes out as udp, and of the three names given the supported list
    // holds only wss and udp, in that order.
    const TqJsonObject capabilities = orvex::meshv2::transportCapabilitiesJson(" UDP ", "udp,quic,wss");
    // Without an identity: the capabilities and the protocol version alone.
    EXPECT_EQ(OrvexControlMessages::compact(OrvexControlMessages::authMeshV2(capabilities, TqJsonObject())).toStdString(),
              R"({"preferred": "udp","protocolVersion": 2,"supported": ["wss","udp"],"supportsUdp": true,)"
              R"("supportsWss": true})");

    orvex::meshv2::DevicePublicIdentity identity;
    identity.identityPublicKey = "aWQ=";
    identity.staticEncryptionPublicKey = "c3Q=";
    identity.fingerprint = "f1";
    identity.keyVersion = 3;
    identity.e2eeCapable = true;
    // The identity's JSON carries e2ee-prefixed members; fields not set here appear as empty
    // texts, and the transport preference as auto.
    TqJsonObject published = identity.toJson();
    // A member of the identity replaces one of the same key.
    published["preferred"] = TqJsonValue(TqString("wss"));
    // The identity's members are laid over the capabilities, so its preferred wss replaces udp,
    // and protocolVersion 2 is added beside them.
    EXPECT_EQ(OrvexControlMessages::compact(OrvexControlMessages::authMeshV2(capabilities, published)).toStdString(),
              R"({"e2eeCapable": true,"e2eeDataTransportPreference": "auto","e2eeFingerprint": "f1",)"
              R"("e2eeIdentityPubKey": "aWQ=","e2eeKeyVersion": 3,"e2eeRevokedAt": "","e2eeStaticEncPubKey": "c3Q=",)"
              R"("e2eeSupportedTransports": "wss","e2eeVerifiedAt": "","preferred": "wss","protocolVersion": 2,)"
              R"("supported": ["wss","udp"],"supportsUdp": true,"supportsWss": true})");
}

// The scan that tells a waiting peer list by its top-level members, without building the object: it
// agrees with parse() and classify() on what is a list and where it is filed, follows strings and
// nesting (a "type" or "hotspot" inside a peer is not the list's), and takes nothing it cannot follow
// for a list.
TEST(OrvexControlMessages, PeerListIsToldByItsTopLevelMembers) {
    struct Case {
        const char* text;
        bool list;
        const char* hotspot;
    };
    // An accepted list sets hotspot to its top-level string, or to empty when that is missing or
    // not a string. Type and hotspot members nested in peers or objects, and quotes or brackets
    // inside strings, are stepped over. A type seen only inside a string or nested object does not
    // count, and truncated or non-object text is refused.
    const Case cases[] = {
        {R"({"type":"mesh-v2-peers","hotspot":"hs-1","peers":[]})", true, "hs-1"},
        {"\xEF\xBB\xBF {\n \"peers\" : [ ] , \"hotspot\" : \" hs-2 \" , \"type\" : \"mesh-v2-peers\" }", true, "hs-2"},
        {R"({"type":"mesh-v2-peers","peers":[]})", true, ""},
        {R"({"type":"mesh-v2-peers","hotspot":7,"peers":[]})", true, ""},
        {R"({"peers":[{"type":"x","hotspot":"inner"},{"a":"]}\"{"}],"type":"mesh-v2-peers","hotspot":"outer"})", true,
         "outer"},
        {R"({"x":{"type":"mesh-v2-peers","hotspot":"inner"},"type":"mesh-v2","hotspot":"outer"})", false, ""},
        {R"({"note":"\"type\":\"mesh-v2-peers\"","hotspot":"hs-1"})", false, ""},
        {R"({"type":"mesh-v2-peers","hotspot":"hs-1","peers":[})", false, ""},
        {R"({"type":"mesh-v2-peers","hotspot":"hs-1)", false, ""},
        {R"(["type","mesh-v2-peers"])", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        TqString hotspot("unchanged");
        EXPECT_EQ(OrvexControlMessages::peekPeerList(TqString(c.text), hotspot), c.list) << c.text;
        if (c.list) {
            EXPECT_EQ(hotspot.toStdString(), c.hotspot) << c.text;
            // Each accepted text must also classify as PeerList after a full parse, so the scan
            // never accepts what the reader would not.
            EXPECT_EQ(OrvexControlMessages::classify(object(c.text)), Kind::PeerList) << c.text;
        }
    }
}
