/*
 * Tests the JSON and text side of the mesh protocol: names of control actions and data transports,
 * choosing a transport that both ends share, supported-transport lists, and session control
 * messages and device identities written to and read from JSON, with their validity rules. parsed
 * runs text through the framework's JSON reader, so tests see what a received message would hold.
 * compact prints an object on one line; the expected strings list keys alphabetically. messageWith
 * supplies a message with its three ids filled, and each test sets the rest.
 */
#include "agent/mesh/meshprotocol.h"

#include "core/types/tqjsonarray.h"
#include "core/types/tqjsondocument.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvex::meshv2;

namespace {

// The object read from JSON text by the framework's reader, which types quoted scalars ("2" reads
// as the integer 2).
TqJsonObject parsed(const std::string& text) {
    TqJsonDocument document;
    TqString error;
    // A load failure fails the test and reports the reader's error alongside the offending text.
    EXPECT_TRUE(document.loadFromJson(TqString(text), error)) << error << " in " << text;
    return document.object();
}

std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

SessionControlMessage messageWith(ControlAction action, int keyVersion) {
    SessionControlMessage m;
    m.action = action;
    m.sourceClientId = "alice";
    m.targetClientId = "bob";
    m.sessionId = "s1";
    m.keyVersion = keyVersion;
    return m;
}

} // namespace

// Names are trimmed and compared without regard to case, so "  SESSION-Open\t\r\n" parses. An
// underscore, a bare "open", digits and a trailing word all give None. Checking normalize against
// the canonical string of the parsed value means unknown names normalize to "".
TEST(MeshProtocolNames, ControlActions) {
    struct Case {
        const char* text;
        ControlAction action;
    } cases[] = {
        {"session-open", ControlAction::SessionOpen},
        {"session-ack", ControlAction::SessionAck},
        {"session-finalize", ControlAction::SessionFinalize},
        {"session-ready", ControlAction::SessionReady},
        {"session-close", ControlAction::SessionClose},
        {"session-rekey", ControlAction::SessionRekey},
        {"  SESSION-Open\t\r\n", ControlAction::SessionOpen},
        {"session_open", ControlAction::None},
        {"open", ControlAction::None},
        {"1", ControlAction::None},
        {"", ControlAction::None},
        {"session-open x", ControlAction::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseControlAction(c.text), c.action) << c.text;
        EXPECT_EQ(normalizeControlAction(c.text), controlActionToString(c.action)) << c.text;
    }
    EXPECT_EQ(controlActionToString(ControlAction::None), "");
    // Values outside the enum, 7 and -1, give an empty name, like None.
    EXPECT_EQ(controlActionToString(static_cast<ControlAction>(7)), "");
    EXPECT_EQ(controlActionToString(static_cast<ControlAction>(-1)), "");
}

TEST(MeshProtocolNames, DataTransports) {
    struct Case {
        const char* text;
        DataTransport transport;
    } cases[] = {
        {"auto", DataTransport::Auto}, {"wss", DataTransport::Wss}, {" UDP ", DataTransport::Udp},
        {"Wss\n", DataTransport::Wss}, {"ws", DataTransport::None}, {"tcp", DataTransport::None},
        {"", DataTransport::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseDataTransport(c.text), c.transport) << c.text;
        // Unknown names such as "ws" and "tcp" normalize to an empty string, the same as None.
        EXPECT_EQ(normalizeDataTransport(c.text), dataTransportToString(c.transport)) << c.text;
    }
    EXPECT_EQ(dataTransportToString(DataTransport::None), "");
    EXPECT_EQ(dataTransportToString(static_cast<DataTransport>(9)), "");
}

// Auto and None prefer UDP when both ends support it. An explicit preference is kept when both
// ends support it and otherwise falls back to the other transport if that is shared. With nothing
// shared the result is None, whatever the preference.
TEST(MeshProtocolTransports, SelectDataTransport) {
    constexpr auto A = DataTransport::Auto, W = DataTransport::Wss, U = DataTransport::Udp, N = DataTransport::None;
    struct Case {
        DataTransport preferred;
        bool localWss, localUdp, peerWss, peerUdp;
        DataTransport chosen;
    } cases[] = {
        {A, true, true, true, true, U},
        {N, true, true, true, true, U},
        {W, true, true, true, true, W},
        {U, true, true, true, true, U},
        {U, true, true, true, false, W},  // the peer cannot take UDP
        {W, false, true, true, true, U},  // this side cannot take the WebSocket
        {A, false, true, true, false, N}, // nothing in common
        {A, true, false, true, true, W},
        {U, false, false, false, false, N},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectDataTransport(c.preferred, c.localWss, c.localUdp, c.peerWss, c.peerUdp), c.chosen);
}

// Entries are split on commas, trimmed and case-folded, and duplicates, "auto" and unknown names
// are dropped. The normalized list keeps first-seen order. Only when no known name remains is
// "wss" assumed, so "udp,UDP,auto" yields udp alone.
TEST(MeshProtocolTransports, SupportedLists) {
    struct Case {
        const char* list;
        const char* normalized;
        bool wss, udp;
    } cases[] = {
        {"UDP, auto,wss , udp", "udp,wss", true, true},
        {"udp,UDP,auto", "udp", false, true},
        {"auto", "wss", true, false},
        {"", "wss", true, false},
        {" , ,, ", "wss", true, false},
        {"quic,tcp", "wss", true, false},
        {"wss,udp", "wss,udp", true, true},
        {"\tudp\r\n,\nwss", "udp,wss", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalizeSupportedDataTransports(c.list), c.normalized) << c.list;
        // The flags start opposite to the expected values, which shows that parsing assigns both
        // flags rather than only setting them.
        bool wss = !c.wss;
        bool udp = !c.udp;
        parseSupportedDataTransports(c.list, wss, udp);
        EXPECT_EQ(wss, c.wss) << c.list;
        EXPECT_EQ(udp, c.udp) << c.list;
    }
    // The CSV always puts wss before udp, and with neither flag set it falls back to "wss".
    EXPECT_EQ(supportedDataTransportsCsv(false, false), "wss");
    EXPECT_EQ(supportedDataTransportsCsv(true, false), "wss");
    EXPECT_EQ(supportedDataTransportsCsv(false, true), "udp");
    EXPECT_EQ(supportedDataTransportsCsv(true, true), "wss,udp");
}

TEST(MeshProtocolTransports, CapabilitiesObject) {
    // An unknown preference is written as "auto", "supported" becomes an array, and the two
    // booleans mirror that array.
    EXPECT_EQ(compact(transportCapabilitiesJson("carrier pigeon", "udp")),
              R"({"preferred": "auto","supported": ["udp"],"supportsUdp": true,"supportsWss": false})");
    EXPECT_EQ(compact(transportCapabilitiesJson("UDP", "")),
              R"({"preferred": "udp","supported": ["wss"],"supportsUdp": false,"supportsWss": true})");
    // "supported" always lists wss before udp, whatever the list's order.
    EXPECT_EQ(compact(transportCapabilitiesJson(" wss ", "udp,wss")),
              R"({"preferred": "wss","supported": ["wss","udp"],"supportsUdp": true,"supportsWss": true})");
}

TEST(MeshProtocolControl, WrittenMembers) {
    SessionControlMessage m = messageWith(ControlAction::SessionAck, 1);
    m.ephemeralPubKey = "E";
    m.staticKeyCiphertext = "S";
    m.payloadCiphertext = "P";
    // keyVersion is written as a number, "type" is always "mesh-v2", and the empty signature and
    // error are left out.
    EXPECT_EQ(compact(m.toJson()),
              R"({"action": "session-ack","ephemeralPubKey": "E","keyVersion": 1,"payloadCiphertext": "P",)"
              R"("sessionId": "s1","sourceClientId": "alice","staticKeyCiphertext": "S","targetClientId": "bob",)"
              R"("type": "mesh-v2"})");

    // None is written as an empty action; empty texts and key versions below 1 are left out.
    SessionControlMessage bare;
    bare.keyVersion = -3;
    EXPECT_EQ(compact(bare.toJson()),
              R"({"action": "","sessionId": "","sourceClientId": "","targetClientId": "","type": "mesh-v2"})");

    // Key version 0 is left out, while the non-empty error and signature are written.
    SessionControlMessage close = messageWith(ControlAction::SessionClose, 0);
    close.error = "handshake-timeout";
    close.signature = "sig";
    EXPECT_EQ(compact(close.toJson()),
              R"({"action": "session-close","error": "handshake-timeout","sessionId": "s1","signature": "sig",)"
              R"("sourceClientId": "alice","targetClientId": "bob","type": "mesh-v2"})");
}

TEST(MeshProtocolControl, RoundTripThroughText) {
    SessionControlMessage m = messageWith(ControlAction::SessionFinalize, 3);
    m.staticKeyCiphertext = "c3RhdGlj";
    m.payloadCiphertext = "cGF5bG9hZA==";
    m.signature = "sig";
    m.error = "e";
    // The round trip goes through text: toJson, compact printing, the framework reader, then
    // fromJson.
    const SessionControlMessage back = SessionControlMessage::fromJson(parsed(compact(m.toJson())));
    EXPECT_EQ(back.action, m.action);
    EXPECT_EQ(back.sourceClientId, m.sourceClientId);
    EXPECT_EQ(back.targetClientId, m.targetClientId);
    EXPECT_EQ(back.sessionId, m.sessionId);
    EXPECT_EQ(back.staticKeyCiphertext, m.staticKeyCiphertext);
    EXPECT_EQ(back.payloadCiphertext, m.payloadCiphertext);
    EXPECT_EQ(back.signature, m.signature);
    EXPECT_EQ(back.error, m.error);
    EXPECT_EQ(back.keyVersion, 3);
    EXPECT_TRUE(back.isValid());
}

TEST(MeshProtocolControl, ReadingNeverFails) {
    // Objects built in code: the members hold exactly the kinds given here.
    struct Case {
        // Numbers truncate toward zero (2.9 gives 2, -2.9 gives -2), booleans give 1 or 0, and
        // strings, null, arrays and objects give 0. 1e300 is clamped to the int maximum.
        TqJsonValue value;
        int keyVersion;
    } versions[] = {
        {TqJsonValue(2.9), 2},      {TqJsonValue(-2.9), -2},         {TqJsonValue(true), 1},
        {TqJsonValue(false), 0},    {TqJsonValue(TqString("2")), 0}, {TqJsonValue(), 0},
        {TqJsonValue(7), 7},        {TqJsonValue(TqJsonArray()), 0}, {TqJsonValue(TqJsonObject()), 0},
        {TqJsonValue(1e300), 2147483647},
    };
    for (const Case& c : versions) {
        TqJsonObject object;
        object["keyVersion"] = c.value;
        EXPECT_EQ(SessionControlMessage::fromJson(object).keyVersion, c.keyVersion);
    }

    TqJsonObject object;
    object["action"] = TqJsonValue(5); // not a name: None
    object["sourceClientId"] = TqJsonValue(42);
    object["targetClientId"] = TqJsonValue();
    object["sessionId"] = TqJsonValue(TqString("  s1\t"));
    object["ephemeralPubKey"] = TqJsonValue(TqJsonObject());
    object["signature"] = TqJsonValue(true);
    const SessionControlMessage m = SessionControlMessage::fromJson(object);
    EXPECT_EQ(m.action, ControlAction::None);
    // Non-string scalars read as their text (42, null and true become "42", "null" and "true"), an
    // object reads as empty, and strings are trimmed.
    EXPECT_EQ(m.sourceClientId, "42");
    EXPECT_EQ(m.targetClientId, "null");
    EXPECT_EQ(m.sessionId, "s1");
    EXPECT_EQ(m.ephemeralPubKey, "");
    EXPECT_EQ(m.signature, "true");
    EXPECT_EQ(m.staticKeyCiphertext, "");
    EXPECT_EQ(m.keyVersion, 0);
    EXPECT_FALSE(m.isValid());

    // An empty object gives action None and key version 0.
    const SessionControlMessage empty = SessionControlMessage::fromJson(TqJsonObject());
    EXPECT_EQ(empty.action, ControlAction::None);
    EXPECT_EQ(empty.keyVersion, 0);
}

TEST(MeshProtocolControl, QuotedScalarsFromText) {
    // The framework's reader types a quoted number, so "2" in the text is the integer 2 and counts.
    EXPECT_EQ(SessionControlMessage::fromJson(parsed(R"({"keyVersion": "2"})")).keyVersion, 2);
    // The quoted "true" is typed as a boolean and counts as 1, "v2" stays a string and gives 0,
    // and "2.9" truncates to 2.
    EXPECT_EQ(SessionControlMessage::fromJson(parsed(R"({"keyVersion": "true"})")).keyVersion, 1);
    EXPECT_EQ(SessionControlMessage::fromJson(parsed(R"({"keyVersion": "v2"})")).keyVersion, 0);
    EXPECT_EQ(SessionControlMessage::fromJson(parsed(R"({"keyVersion": "2.9"})")).keyVersion, 2);
    EXPECT_EQ(SessionControlMessage::fromJson(parsed(R"({"action": " Session-Close "})")).action,
              ControlAction::SessionClose);
    // Ids read back as their text either way; a leading zero keeps a digit string a string.
    const SessionControlMessage m =
        SessionControlMessage::fromJson(parsed(R"({"sourceClientId": "123", "targetClientId": "0123"})"));
    EXPECT_EQ(m.sourceClientId, "123");
    EXPECT_EQ(m.targetClientId, "0123");
    // The reader types the quoted "true" as a boolean, so the identity is read as capable.
    EXPECT_TRUE(DevicePublicIdentity::fromJson(parsed(R"({"e2eeCapable": "true"})")).e2eeCapable);
}

TEST(MeshProtocolControl, Validity) {
    // Open and Rekey need an ephemeral key and key version 1 or more. Ack needs all three key
    // fields, Finalize needs the static key and payload, Ready needs only the version, and Close
    // needs neither. Blank text counts as missing, and None or out-of-range actions are never
    // valid.
    struct Case {
        ControlAction action;
        const char* ephemeral;
        const char* staticKey;
        const char* payload;
        int keyVersion;
        bool valid;
    } cases[] = {
        {ControlAction::SessionOpen, "E", "", "", 1, true},
        {ControlAction::SessionOpen, " ", "", "", 1, false},
        {ControlAction::SessionOpen, "E", "", "", 0, false},
        {ControlAction::SessionRekey, "E", "", "", 2, true},
        {ControlAction::SessionRekey, "", "S", "P", 2, false},
        {ControlAction::SessionAck, "E", "S", "P", 1, true},
        {ControlAction::SessionAck, "E", "S", "\t", 1, false},
        {ControlAction::SessionAck, "", "S", "P", 1, false},
        {ControlAction::SessionAck, "E", "S", "P", 0, false},
        {ControlAction::SessionFinalize, "", "S", "P", 1, true},
        {ControlAction::SessionFinalize, "", "", "P", 1, false},
        {ControlAction::SessionFinalize, "", "S", "P", 0, false},
        {ControlAction::SessionReady, "", "", "", 1, true},
        {ControlAction::SessionReady, "", "", "", 0, false},
        {ControlAction::SessionClose, "", "", "", 0, true},
        {ControlAction::None, "E", "S", "P", 1, false},
        {static_cast<ControlAction>(7), "E", "S", "P", 1, false},
    };
    for (const Case& c : cases) {
        SessionControlMessage m = messageWith(c.action, c.keyVersion);
        m.ephemeralPubKey = c.ephemeral;
        m.staticKeyCiphertext = c.staticKey;
        m.payloadCiphertext = c.payload;
        EXPECT_EQ(m.isValid(), c.valid) << int(c.action) << " " << c.keyVersion;
    }
    // Every id is needed, after trimming.
    for (int blankField = 0; blankField < 3; ++blankField) {
        SessionControlMessage m = messageWith(ControlAction::SessionClose, 0);
        (blankField == 0 ? m.sourceClientId : blankField == 1 ? m.targetClientId : m.sessionId) = " \r\n";
        EXPECT_FALSE(m.isValid());
    }
    // Read without a key version, a message is valid only as a close.
    EXPECT_TRUE(SessionControlMessage::fromJson(parsed(
                                                    R"({"action": "session-close", "sourceClientId": "a",)"
                                                    R"( "targetClientId": "b", "sessionId": "s"})"))
                    .isValid());
    // A message read without keyVersion has version 0, which a ready message needs to be 1 or
    // more.
    EXPECT_FALSE(SessionControlMessage::fromJson(parsed(
                                                     R"({"action": "session-ready", "sourceClientId": "a",)"
                                                     R"( "targetClientId": "b", "sessionId": "s"})"))
                     .isValid());
}

TEST(MeshProtocolIdentity, WrittenMembers) {
    DevicePublicIdentity identity;
    identity.identityPublicKey = "ID";
    identity.staticEncryptionPublicKey = "ST";
    identity.fingerprint = "ab";
    identity.dataTransportPreference = " UDP";
    identity.supportedTransports = "udp, WSS, auto";
    identity.keyVersion = 1;
    identity.e2eeCapable = true;
    // The preference is trimmed and lowercased, and the supported list is normalized ("udp, WSS,
    // auto" becomes "udp,wss"). The unset timestamps are still written, as empty strings.
    EXPECT_EQ(compact(identity.toJson()),
              R"({"e2eeCapable": true,"e2eeDataTransportPreference": "udp","e2eeFingerprint": "ab",)"
              R"("e2eeIdentityPubKey": "ID","e2eeKeyVersion": 1,"e2eeRevokedAt": "","e2eeStaticEncPubKey": "ST",)"
              R"("e2eeSupportedTransports": "udp,wss","e2eeVerifiedAt": ""})");

    // A default-built identity prefers "auto" and supports only "wss".
    const DevicePublicIdentity defaults;
    EXPECT_EQ(defaults.dataTransportPreference, "auto");
    EXPECT_EQ(defaults.supportedTransports, "wss");
    EXPECT_EQ(compact(defaults.toJson()),
              R"({"e2eeCapable": false,"e2eeDataTransportPreference": "auto","e2eeFingerprint": "",)"
              R"("e2eeIdentityPubKey": "","e2eeKeyVersion": 0,"e2eeRevokedAt": "","e2eeStaticEncPubKey": "",)"
              R"("e2eeSupportedTransports": "wss","e2eeVerifiedAt": ""})");
}

TEST(MeshProtocolIdentity, Reading) {
    // The keys are trimmed on reading, the supported list is normalized, and an unknown preference
    // reads as an empty string rather than a default.
    const DevicePublicIdentity read = DevicePublicIdentity::fromJson(parsed(
        R"({"e2eeCapable": true, "e2eeIdentityPubKey": " ID ", "e2eeStaticEncPubKey": "ST\n",)"
        R"( "e2eeFingerprint": "fp", "e2eeVerifiedAt": "2024-01-01", "e2eeRevokedAt": "",)"
        R"( "e2eeDataTransportPreference": "pigeon", "e2eeSupportedTransports": "udp,UDP,auto", "e2eeKeyVersion": 1})"));
    EXPECT_TRUE(read.e2eeCapable);
    EXPECT_EQ(read.identityPublicKey, "ID");
    EXPECT_EQ(read.staticEncryptionPublicKey, "ST");
    EXPECT_EQ(read.verifiedAt, "2024-01-01");
    EXPECT_EQ(read.dataTransportPreference, ""); // names no transport, and is written back empty
    EXPECT_EQ(read.supportedTransports, "udp");
    EXPECT_EQ(read.toJson()["e2eeDataTransportPreference"].toString(), "");
    EXPECT_TRUE(read.isValid());

    // Missing members fall back to the defaults, unlike the unknown preference above, which came
    // back empty.
    const DevicePublicIdentity missing = DevicePublicIdentity::fromJson(TqJsonObject());
    EXPECT_EQ(missing.dataTransportPreference, "auto");
    EXPECT_EQ(missing.supportedTransports, "wss");
    EXPECT_FALSE(missing.e2eeCapable);
    EXPECT_EQ(missing.keyVersion, 0);

    // true and any nonzero number, 0.5 included, read as capable; 0, a non-boolean string and null
    // do not.
    struct Capable {
        TqJsonValue value;
        bool capable;
    } capables[] = {{TqJsonValue(true), true},      {TqJsonValue(1), true},
                    {TqJsonValue(0.5), true},       {TqJsonValue(0), false},
                    {TqJsonValue(TqString("yes")), false}, {TqJsonValue(), false}};
    for (const Capable& c : capables) {
        TqJsonObject object;
        object["e2eeCapable"] = c.value;
        EXPECT_EQ(DevicePublicIdentity::fromJson(object).e2eeCapable, c.capable);
    }
}

TEST(MeshProtocolIdentity, Validity) {
    // Each check starts from a fresh valid identity and spoils one field.
    const auto valid = [] {
        DevicePublicIdentity identity;
        identity.identityPublicKey = "ID";
        identity.staticEncryptionPublicKey = "ST";
        identity.fingerprint = "fp";
        identity.keyVersion = 1;
        identity.e2eeCapable = true;
        return identity;
    };
    EXPECT_TRUE(valid().isValid());
    DevicePublicIdentity d = valid();
    d.verifiedAt = "";
    EXPECT_TRUE(d.isValid()); // verification is the directory's question, not validity's
    d = valid();
    d.revokedAt = "2024-05-01";
    // A non-blank revokedAt makes the identity invalid, while whitespace alone counts as not
    // revoked.
    EXPECT_FALSE(d.isValid());
    d = valid();
    d.revokedAt = " \t";
    EXPECT_TRUE(d.isValid());
    d = valid();
    d.e2eeCapable = false;
    EXPECT_FALSE(d.isValid());
    d = valid();
    d.keyVersion = 0;
    EXPECT_FALSE(d.isValid());
    for (int field = 0; field < 3; ++field) {
        d = valid();
        (field == 0 ? d.identityPublicKey : field == 1 ? d.staticEncryptionPublicKey : d.fingerprint) = "\r\n";
        EXPECT_FALSE(d.isValid());
    }
}
