/*
 * Tests the peer directory built from a JSON peer list. Each object becomes a record keyed by a
 * trimmed client id, taken from "id" or else "clientId". Records are also indexed by reserved
 * overlay address, both as text and as a 32-bit number, and the own id is left out. rebuild()
 * replaces every record, later entries win, and replacePeer() changes one peer only when the
 * result equals a full rebuild. Further tests check the predicates derived from each record's
 * identity and the choice of data transport per peer.
 */
#include "agent/mesh/orvexmeshpeerdirectory.h"

#include "agent/mesh/orvexmeshpacketpolicy.h"
#include "core/types/tqjsondocument.h"

#include <gtest/gtest.h>

#include <string>

using orvex::meshv2::DataTransport;

namespace {

// EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. A parse failure
// is reported and the test carries on.
TqJsonArray parseArray(const std::string& text) {
    TqJsonDocument document;
    TqString error;
    EXPECT_TRUE(document.loadFromJson(TqString(text), error)) << error;
    return document.array();
}

// The identity members of a valid peer; `extra` adds or replaces members.
TqJsonObject identityObject(const char* transports = "wss,udp", const char* verifiedAt = "2024-05-01") {
    // The defaults describe a valid, verified identity offering wss and udp.
    TqJsonObject identity;
    identity["e2eeCapable"] = true;
    identity["e2eeIdentityPubKey"] = "aWRlbnRpdHk=";
    identity["e2eeStaticEncPubKey"] = "c3RhdGlj";
    identity["e2eeFingerprint"] = "ab12";
    identity["e2eeVerifiedAt"] = verifiedAt;
    identity["e2eeSupportedTransports"] = transports;
    identity["e2eeKeyVersion"] = 1;
    return identity;
}

// A null reservedIp leaves the member out entirely rather than writing an empty text.
TqJsonObject peer(const TqJsonValue& id, const char* reservedIp, const TqJsonObject& identity = identityObject()) {
    TqJsonObject object;
    object["id"] = id;
    if (reservedIp)
        object["reservedIp"] = reservedIp;
    object["meshV2"] = identity;
    return object;
}

std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

TqString idOf(const OrvexMeshPeerRecord* record) {
    return record ? record->clientId : TqString("<none>");
}

} // namespace

TEST(OrvexMeshPeerDirectory, ClientIdComesFromIdThenClientId) {
    struct Case {
        const char* peers;
        const char* own;
        const char* found; // the one client id the directory then holds, or "" for none
    };
    // A non-blank "id" wins over "clientId", and a blank one falls back. Numbers, null and
    // booleans become their JSON text, but an object id falls back to "clientId". The own id is
    // not trimmed: " me" does not exclude "me".
    const Case cases[] = {
        {R"([{"id": "  a\t", "clientId": "b"}])", "", "a"},
        {R"([{"id": "", "clientId": "b"}])", "", "b"},
        {R"([{"id": "  ", "clientId": " b "}])", "", "b"},
        {R"([{"clientId": " "}])", "", ""},
        {R"([{"id": 42}])", "", "42"},
        {R"([{"id": null}])", "", "null"},
        {R"([{"id": true}])", "", "true"},
        {R"([{"id": {"x": 1}, "clientId": "c"}])", "", "c"},
        {R"([{"id": "me"}])", "me", ""},
        {R"([{"id": " me "}])", "me", ""},
        {R"([{"id": "me"}])", " me", "me"},
        {R"([{"id": "me"}])", "", "me"},
    };
    for (const Case& c : cases) {
        OrvexMeshPeerDirectory directory;
        directory.rebuild(parseArray(c.peers), c.own);
        // An empty `found` means the directory must end up empty.
        if (*c.found) {
            ASSERT_EQ(directory.size(), 1u) << c.peers;
            EXPECT_EQ(idOf(directory.findByClientId(c.found)), TqString(c.found)) << c.peers;
        } else {
            EXPECT_EQ(directory.size(), 0u) << c.peers;
        }
    }
}

TEST(OrvexMeshPeerDirectory, RebuildReplacesEverythingAndSkipsNonObjects) {
    OrvexMeshPeerDirectory directory;
    TqJsonArray first;
    first.append(peer("old", "10.1.0.9"));
    directory.rebuild(first, "me");
    ASSERT_NE(directory.findByOverlayIp("10.1.0.9"), nullptr);

    // Strings, numbers, arrays, null and booleans in the list are skipped.
    TqJsonArray peers = parseArray(R"(["x", 5, [1], null, true])");
    peers.append(peer(" a ", " 10.1.0.2 "));
    peers.append(TqJsonValue("between"));
    TqJsonObject withFields = peer("b", "10.1.0.3");
    withFields["currentIp"] = " 192.0.2.4 ";
    withFields["machineName"] = "laptop";
    // A numeric username is kept as its text, "7".
    withFields["username"] = 7;
    peers.append(withFields);
    directory.rebuild(peers, "me");

    EXPECT_EQ(directory.size(), 2u);
    EXPECT_EQ(directory.findByClientId("old"), nullptr);
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.9"), nullptr) << "nothing survives a rebuild";
    // Lookups trim their argument, so padded queries still match.
    const OrvexMeshPeerRecord* a = directory.findByOverlayIp(" 10.1.0.2\n");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->clientId, TqString("a"));
    EXPECT_EQ(a->reservedIp, TqString("10.1.0.2"));
    const OrvexMeshPeerRecord* b = directory.findByClientId("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->currentIp, TqString("192.0.2.4"));
    EXPECT_EQ(b->machineName, TqString("laptop"));
    EXPECT_EQ(b->username, TqString("7"));
    EXPECT_EQ(compact(b->json), compact(withFields)) << "the object as received";
    EXPECT_EQ(directory.findByClientId(" a\t"), a);
    // Client ids are compared case-sensitively.
    EXPECT_EQ(directory.findByClientId("A"), nullptr);

    directory.rebuild(TqJsonArray(), "me");
    EXPECT_EQ(directory.size(), 0u);
    directory.rebuild(peers, "me");
    directory.clear();
    EXPECT_EQ(directory.findByClientId("a"), nullptr);
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.2"), nullptr);
}

TEST(OrvexMeshPeerDirectory, APeerListedAgainKeepsNothingOfItsOldRecord) {
    // Rebuilds take the previous records over where the same peers come again; what they held must
    // not show through.
    OrvexMeshPeerDirectory directory;
    TqJsonObject full = peer("a", "10.1.0.2");
    full["currentIp"] = "192.0.2.4";
    full["machineName"] = "laptop";
    full["username"] = "ann";
    full["extra"] = "kept only in the old json";
    TqJsonArray first;
    first.append(full);
    first.append(peer("b", "10.1.0.3"));
    first.append(peer("c", "10.1.0.4"));
    directory.rebuild(first, "me");
    // "a" must be strictly ready before the rebuild, so any readiness after it could only have
    // leaked from the old record.
    ASSERT_TRUE(directory.findByClientId("a")->isE2eeReady(true));

    // A bare object with only a client id must clear every field the old record for "a" held.
    TqJsonObject bare;
    bare["clientId"] = "a";
    TqJsonArray second;
    second.append(peer("c", "10.1.0.9"));
    second.append(bare);
    second.append(peer("new", "10.1.0.3"));
    directory.rebuild(second, "me");

    EXPECT_EQ(directory.size(), 3u);
    const OrvexMeshPeerRecord* a = directory.findByClientId("a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->currentIp.empty() && a->reservedIp.empty() && a->machineName.empty() && a->username.empty());
    EXPECT_FALSE(a->identity.isValid());
    EXPECT_TRUE(a->identity.identityPublicKey.empty());
    EXPECT_EQ(compact(a->json), compact(bare));
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.2"), nullptr);
    EXPECT_EQ(directory.findByClientId("b"), nullptr);
    // "b" is gone and "new" now holds its former address.
    EXPECT_EQ(idOf(directory.findByOverlayIp("10.1.0.3")), TqString("new"));
    EXPECT_EQ(idOf(directory.findByOverlayIp("10.1.0.9")), TqString("c"));
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.4"), nullptr);
}

TEST(OrvexMeshPeerDirectory, LaterEntriesWin) {
    OrvexMeshPeerDirectory directory;
    TqJsonArray peers;
    TqJsonObject first = peer("a", "10.1.0.2");
    first["machineName"] = "first";
    TqJsonObject second = peer("a", "10.1.0.3");
    peers.append(first);
    peers.append(second);
    peers.append(peer("c", "10.1.0.5"));
    peers.append(peer("d", "10.1.0.5"));
    directory.rebuild(peers, "");

    const OrvexMeshPeerRecord* a = directory.findByClientId("a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->machineName.empty()) << "the later element's fields win entirely";
    EXPECT_EQ(a->reservedIp, TqString("10.1.0.3"));
    // The earlier address of a repeated id stays indexed and leads to the surviving record.
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.2"), a) << "the earlier address still leads to the id";
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.3"), a);
    // Two peers on one address: the address goes to the later one, while the earlier one stays
    // findable by id.
    EXPECT_EQ(idOf(directory.findByOverlayIp("10.1.0.5")), TqString("d"));
    EXPECT_NE(directory.findByClientId("c"), nullptr);
}

TEST(OrvexMeshPeerDirectory, IdentityAndPredicates) {
    TqJsonArray peers;
    peers.append(peer("ready", "10.1.0.2"));
    peers.append(peer("unverified", "10.1.0.3", identityObject("wss,udp", "")));
    peers.append(peer("no-address", nullptr));
    TqJsonObject topLevel = identityObject();
    topLevel["id"] = "top";
    topLevel["reservedIp"] = "10.1.0.4";
    // With "meshV2" not an object, the identity members are read from the top level of the peer
    // object.
    topLevel["meshV2"] = "not an object";
    peers.append(topLevel);
    TqJsonObject revoked = identityObject();
    revoked["e2eeRevokedAt"] = "2024-06-01";
    peers.append(peer("revoked", "10.1.0.6", revoked));
    TqJsonObject bare;
    bare["id"] = "bare";
    bare["reservedIp"] = "10.1.0.7";
    peers.append(bare);
    OrvexMeshPeerDirectory directory;
    directory.rebuild(peers, "me");
    ASSERT_EQ(directory.size(), 6u) << "records without a usable identity are kept too";

    struct Case {
        const char* id;
        bool reachable;
        bool verified;
        bool readyLoose;
        bool readyStrict;
    };
    // An empty verifiedAt gives a loose but not a strict readiness. A peer without an address is
    // never ready. Revoked or absent identities are neither verified nor ready.
    const Case cases[] = {
        {"ready", true, true, true, true},         {"unverified", true, false, true, false},
        {"no-address", false, true, false, false}, {"top", true, true, true, true},
        {"revoked", true, false, false, false},    {"bare", true, false, false, false},
    };
    for (const Case& c : cases) {
        const OrvexMeshPeerRecord* record = directory.findByClientId(c.id);
        ASSERT_NE(record, nullptr) << c.id;
        EXPECT_EQ(record->isReachable(), c.reachable) << c.id;
        EXPECT_EQ(record->isVerified(), c.verified) << c.id;
        EXPECT_EQ(record->isE2eeReady(false), c.readyLoose) << c.id;
        EXPECT_EQ(record->isE2eeReady(true), c.readyStrict) << c.id;
    }
    EXPECT_EQ(directory.findByOverlayIp("10.1.0.2")->identity.fingerprint, TqString("ab12"));
    // A record without identity members defaults to supporting only "wss".
    EXPECT_EQ(directory.findByClientId("bare")->identity.supportedTransports, TqString("wss"));
}

TEST(OrvexMeshPeerDirectory, TransportChoice) {
    TqJsonArray peers;
    peers.append(peer("wss-only", "10.1.0.2", identityObject("wss")));
    peers.append(peer("both", "10.1.0.3", identityObject("udp, WSS")));
    peers.append(peer("udp-only", "10.1.0.4", identityObject("udp")));
    TqJsonObject invalid = identityObject();
    invalid["e2eeKeyVersion"] = 0;
    peers.append(peer("invalid", "10.1.0.5", invalid));
    OrvexMeshPeerDirectory directory;
    directory.rebuild(peers, "me");

    struct Case {
        const char* peer;
        const char* preference;
        const char* local;
        DataTransport expected;
    };
    // A preference the peer lacks falls back to the other shared transport. Preferences ignore
    // case, and unknown ones act like "auto", which picks udp. Empty preference and local lists
    // give wss. No shared transport, an invalid key version or an unknown peer gives None.
    const Case cases[] = {
        {"wss-only", "udp", "wss,udp", DataTransport::Wss},  {"wss-only", "udp", "udp", DataTransport::None},
        {"both", "auto", "wss,udp", DataTransport::Udp},     {"both", "WSS", "wss,udp", DataTransport::Wss},
        {"both", "nonsense", "wss,udp", DataTransport::Udp}, {"both", "", "", DataTransport::Wss},
        {"udp-only", "wss", "wss,udp", DataTransport::Udp},  {"udp-only", "wss", "wss", DataTransport::None},
        {"invalid", "auto", "wss,udp", DataTransport::None}, {"unknown", "auto", "wss,udp", DataTransport::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(directory.selectTransportForPeer(c.peer, c.preference, c.local), c.expected)
            << c.peer << " " << c.preference << " " << c.local;
}

namespace {

std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

} // namespace

// The per-packet lookup by the binary address answers exactly what the text lookup answers for the
// address's dotted text: only canonical reserved addresses are found, a later peer with the same
// address wins, and a copied directory answers with its own records.
TEST(OrvexMeshPeerDirectory, TheBinaryAddressIndexMatchesTheTextLookup) {
    TqJsonArray peers;
    peers.append(peer("plain", "10.1.0.2"));
    peers.append(peer("padded", " 10.1.0.3\t"));
    peers.append(peer("zeros", "10.1.0.04"));
    peers.append(peer("wide", "10.1.0.256"));
    peers.append(peer("short", "10.1.5"));
    peers.append(peer("first", "10.1.0.9"));
    peers.append(peer("second", "10.1.0.9"));
    peers.append(peer("top", "255.255.255.255"));
    peers.append(peer("bottom", "0.0.0.0"));
    OrvexMeshPeerDirectory directory;
    directory.rebuild(peers, "me");

    struct Case {
        std::uint32_t address;
        const char* clientId; // null: not found
    };
    for (const Case& c : {Case{address(10, 1, 0, 2), "plain"}, Case{address(10, 1, 0, 3), "padded"},
                          Case{address(10, 1, 0, 4), nullptr}, Case{address(10, 1, 0, 9), "second"},
                          Case{address(10, 1, 0, 5), nullptr}, Case{address(255, 255, 255, 255), "top"},
                          Case{address(0, 0, 0, 0), "bottom"}}) {
        const OrvexMeshPeerRecord* found = directory.findByOverlayAddress(c.address);
        // Rebuilds the dotted text from the packed octets, so both lookups answer the same
        // address.
        const OrvexMeshPeerRecord* byText = directory.findByOverlayIp(
            TqString::number(int(c.address >> 24)) + "." + TqString::number(int(c.address >> 16 & 255)) + "." +
            TqString::number(int(c.address >> 8 & 255)) + "." + TqString::number(int(c.address & 255)));
        EXPECT_EQ(found, byText) << c.address;
        if (c.clientId) {
            ASSERT_NE(found, nullptr) << c.clientId;
            EXPECT_EQ(found->clientId, TqString(c.clientId));
        } else {
            EXPECT_EQ(found, nullptr) << c.address;
        }
    }

    // Clearing the original must leave the copy's index intact and pointing at the copy's records,
    // not the original's.
    OrvexMeshPeerDirectory copy(directory);
    directory.clear();
    EXPECT_EQ(directory.findByOverlayAddress(address(10, 1, 0, 2)), nullptr);
    const OrvexMeshPeerRecord* copied = copy.findByOverlayAddress(address(10, 1, 0, 2));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied, copy.findByClientId("plain")) << "the copy's own record";
    OrvexMeshPeerDirectory assigned;
    assigned = copy;
    EXPECT_EQ(assigned.findByOverlayAddress(address(10, 1, 0, 2)), assigned.findByClientId("plain"));
    OrvexMeshPeerDirectory moved(std::move(assigned));
    EXPECT_EQ(moved.findByOverlayAddress(address(10, 1, 0, 2)), moved.findByClientId("plain"));

    // A rebuild of the copy must clear its binary index as well.
    copy.rebuild(TqJsonArray(), "me");
    EXPECT_EQ(copy.findByOverlayAddress(address(10, 1, 0, 2)), nullptr);
}

TEST(OrvexMeshPeerDirectory, ReplacePeerGivesWhatARebuildGivesOrRefuses) {
    const TqJsonArray base = parseArray(R"([{"id": "a", "reservedIp": "10.6.0.1"},
                                            {"id": "b", "reservedIp": "10.6.0.2"}])");
    struct Case {
        const char* peer;
        const char* own;
        bool done; // replaced; then the directory equals one rebuilt from the list with `peer` in it
    };
    // A replacement is refused when it would move an existing peer, take another peer's address,
    // use the own id or have no id.
    const Case cases[] = {
        {R"({"id": "a", "reservedIp": "10.6.0.1", "machineName": "renamed"})", "", true},
        {R"({"clientId": " c ", "reservedIp": "10.6.0.3"})", "", true},
        {R"({"id": "c"})", "", true},                               // no address: listed, not addressable
        {R"({"id": "a", "reservedIp": "10.6.0.9"})", "", false},    // another address than its own
        {R"({"id": "c", "reservedIp": "10.6.0.2"})", "", false},    // the address of "b"
        {R"({"id": "me", "reservedIp": "10.6.0.5"})", "me", false}, // the own id
        {R"({"reservedIp": "10.6.0.5"})", "", false},               // no id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        TqJsonDocument document;
        TqString error;
        ASSERT_TRUE(document.loadFromJson(TqString(c.peer), error)) << error;
        const TqJsonObject object = document.root().toObject();
        OrvexMeshPeerDirectory directory;
        directory.rebuild(base, c.own);
        // Taken before replacePeer(), this pointer must still be the record found for "a"
        // afterwards.
        const OrvexMeshPeerRecord* before = directory.findByClientId("a");
        EXPECT_EQ(directory.replacePeer(object, c.own), c.done);
        // Records stay where they are: a pointer taken before still finds "a".
        EXPECT_EQ(directory.findByClientId("a"), before);
        TqJsonArray list = base;
        // keyOf gives the same key rebuild() would use, so the expected list replaces "a" in place
        // or appends the new peer.
        const TqString key = OrvexMeshPeerDirectory::keyOf(object);
        if (key == "a")
            list[0] = object;
        else
            list.append(object);
        OrvexMeshPeerDirectory rebuilt;
        // A refused replacement must leave the directory equal to one rebuilt from the base list
        // alone.
        rebuilt.rebuild(c.done ? list : base, c.own);
        EXPECT_EQ(directory.size(), rebuilt.size());
        for (const char* id : {"a", "b", "c", "me"}) {
            const OrvexMeshPeerRecord* have = directory.findByClientId(id);
            const OrvexMeshPeerRecord* want = rebuilt.findByClientId(id);
            ASSERT_EQ(have == nullptr, want == nullptr) << id;
            if (have) {
                EXPECT_EQ(compact(have->json), compact(want->json)) << id;
                EXPECT_EQ(have->reservedIp, want->reservedIp) << id;
            }
        }
        // Text and binary lookups are checked against the rebuilt directory, including addresses
        // that should resolve to nothing.
        for (const char* ip : {"10.6.0.1", "10.6.0.2", "10.6.0.3", "10.6.0.5", "10.6.0.9"}) {
            EXPECT_EQ(idOf(directory.findByOverlayIp(ip)), idOf(rebuilt.findByOverlayIp(ip))) << ip;
            std::uint32_t address = 0;
            ASSERT_TRUE(orvexMeshParseIpv4(ip, address));
            EXPECT_EQ(idOf(directory.findByOverlayAddress(address)), idOf(rebuilt.findByOverlayAddress(address))) << ip;
        }
    }
}
