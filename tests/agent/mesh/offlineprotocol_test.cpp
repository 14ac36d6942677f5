/*
 * Tests the offline peer bundle protocol: its canonical payload text, group and bundle hashes,
 * structural validity, JSON writing and reading, the four offline message kinds, and signature
 * verification with its process-wide cache of verified bundles. Plain tests build bundles with the
 * in-process test issuer. The fixture tests exchange JSON commands ("issuer", "identity", "issue",
 * "canonical", "verify") with the Python issuer through the bundle service. They compare its
 * answers with this side's canonical text, hashes and verification, in both directions. The
 * fixture skips when the service is unavailable; otherwise it starts the service before each test
 * and stops it afterwards.
 */
#include "agent/mesh/offlineprotocol.h"

#include "agent/mesh/offlineprotocol_p.h"
#include "agent/mesh/orvexmeshcrypto.h"
#include "core/types/tqjsondocument.h"
#include "support/meshv2bundleservice.h"
#include "support/meshv2testissuer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace orvex::meshv2;

namespace {

// Compact JSON text of an object, used both in failure messages and to send objects through text
// and back as a wire reader would see them.
std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

// A parse failure is recorded as a test failure carrying the parser's message, but the call still
// returns whatever object the document holds, so the caller keeps running.
TqJsonObject parseObject(const std::string& text) {
    TqJsonDocument document;
    TqString error;
    EXPECT_TRUE(document.loadFromJson(TqString(text), error)) << error;
    return document.object();
}

// The Python issuer, started once for the suite's tests that need it.
class OfflineBundleInterop : public ::testing::Test {
protected:
    // An unavailable service skips the test with its reason; a service that is available but fails
    // to start aborts the test through the assertion.
    void SetUp() override {
        if (!service_.available()) {
            GTEST_SKIP() << service_.unavailableReason();
        }
        ASSERT_TRUE(service_.start());
    }
    // A skipped test never started the service, so only tests that ran stop it; the stop call must
    // report 0.
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(service_.stop(), 0);
        }
    }

    // Parses the request text, sends it and expects "ok" to be true in the answer; the answer is
    // returned either way so the caller can read its members.
    TqJsonObject ask(const std::string& text) {
        const TqJsonObject answer = service_.request(parseObject(text));
        EXPECT_TRUE(answer["ok"].toBool()) << compact(answer);
        return answer;
    }
    // Sends a built object as it is, without checking "ok", for requests whose refusal the caller
    // checks itself.
    TqJsonObject ask(const TqJsonObject& request) { return service_.request(request); }

    tqtest::MeshV2BundleService service_;
};

// A bundle that satisfies every structural rule; the signature is a placeholder.
OfflinePeerBundle validBundle() {
    // One static issuer serves every call, so all bundles from this helper share the same signer
    // key, key id and group hash for "hs1".
    static const tqtest::MeshV2TestIssuer issuer;
    OfflinePeerBundle bundle = issuer.issue("hs1", "dev-7", "10.6.7.9", tqtest::MeshV2TestIssuer::makeIdentity());
    return bundle;
}

} // namespace

// Canonical text is a fixed prefix and version followed by '|'-separated parts: each text is
// written as its byte length, a colon and the text (so "hs1" becomes "3:hs1", and empty gateway
// becomes "0:"), and each number is written in decimal.
TEST(OfflineProtocolCanonical, GoldenPrefixAndParts) {
    OfflinePeerBundle bundle;
    bundle.hotspot = "hs1";
    bundle.groupHash = "ab";
    bundle.clientId = "dev-7";
    bundle.reservedIp = "10.6.7.9";
    bundle.subnet = "10.6.7.0";
    bundle.prefix = 24;
    bundle.mtu = 1320;
    bundle.identity.e2eeCapable = true;
    const TqString text = offlineBundleCanonicalPayload(bundle);
    EXPECT_TRUE(text.startsWith("orvex-mesh-offline-bundle|1|3:hs1|2:ab|5:dev-7|8:10.6.7.9|8:10.6.7.0|0:|24|1320|1|"))
        << text;
    // The rest of the defaults: empty keys and times, "auto" and "wss", version 0, default rights.
    EXPECT_TRUE(text.endsWith("|0:|0:|0:|0:|0:|4:auto|3:wss|0|15:mesh-v2-offline|0|0|0|0:|0:")) << text;

    // Parts carry any bytes; blanks around texts do not count; negative numbers keep their sign.
    bundle.hotspot = " a|b:c\n";
    // The padded hotspot " a|b:c\n" is trimmed to the five characters "a|b:c"; the length prefix
    // keeps its '|' and ':' from being read as separators.
    bundle.clientId = "0123456789";
    bundle.issuedAt = -5;
    bundle.identity.dataTransportPreference = "carrier pigeon";
    // The transport list is normalised: as the expected text shows, "UDP, auto, wss, udp" comes
    // out as "udp,wss", and the issue time -5 is written with its sign.
    bundle.identity.supportedTransports = "UDP, auto, wss, udp";
    const TqString odd = offlineBundleCanonicalPayload(bundle);
    EXPECT_TRUE(odd.startsWith("orvex-mesh-offline-bundle|1|5:a|b:c|2:ab|10:0123456789|")) << odd;
    EXPECT_NE(odd.indexOf("|0:|7:udp,wss|0|15:mesh-v2-offline|-5|"), -1) << odd;
}

// Padding around texts and any signature value leave the canonical text unchanged, so neither can
// alter what a signature covers.
TEST(OfflineProtocolCanonical, SignatureAndBlanksStayOut) {
    OfflinePeerBundle bundle = validBundle();
    OfflinePeerBundle padded = bundle;
    padded.hotspot = " " + bundle.hotspot + "\t";
    padded.signerKeyId = "\n" + bundle.signerKeyId;
    padded.identity.fingerprint = bundle.identity.fingerprint + "\r";
    padded.signature = "different";
    EXPECT_EQ(offlineBundleCanonicalPayload(padded), offlineBundleCanonicalPayload(bundle));

    // Writing keeps the untrimmed stored text while reading trims it, so a bundle read back has
    // the same canonical text as the unpadded original.
    const TqJsonObject written = padded.toJson();
    EXPECT_EQ(written["hotspot"].toString(), padded.hotspot) << "written as stored";
    const OfflinePeerBundle reread = OfflinePeerBundle::fromJson(written);
    EXPECT_EQ(reread.hotspot, bundle.hotspot) << "read trimmed";
    EXPECT_EQ(offlineBundleCanonicalPayload(reread), offlineBundleCanonicalPayload(bundle));
}

// Group hash: 64 characters, computed from trimmed hotspot and signer key, and empty whenever
// either input is empty or blank after trimming.
TEST(OfflineProtocolHashes, GroupAndBundleHashes) {
    const TqString group = offlineGroupHash(" hs1 ", " key ");
    EXPECT_EQ(group.size(), 64u);
    EXPECT_EQ(group, offlineGroupHash("hs1", "key"));
    EXPECT_NE(group, offlineGroupHash("hs2", "key"));
    EXPECT_TRUE(offlineGroupHash("", "key").empty());
    EXPECT_TRUE(offlineGroupHash("hs1", " \t").empty());

    // The bundle hash, unlike the canonical text, covers the signature (trimmed), and toJson
    // writes that same hash under "bundleHash".
    const OfflinePeerBundle bundle = validBundle();
    OfflinePeerBundle resigned = bundle;
    resigned.signature = " " + bundle.signature + " ";
    EXPECT_EQ(offlineBundleHash(resigned), offlineBundleHash(bundle)) << "the signature is trimmed";
    resigned.signature = "AAAA";
    EXPECT_NE(offlineBundleHash(resigned), offlineBundleHash(bundle));
    EXPECT_EQ(bundle.toJson()["bundleHash"].toString(), offlineBundleHash(bundle));
}

// Each case applies one change to a freshly issued valid bundle and names the expected isValid
// result.
TEST(OfflineProtocolBundle, Validity) {
    struct Case {
        const char* name;
        std::function<void(OfflinePeerBundle&)> change;
        bool valid;
    };
    // Rules the table pins down: the group hash must be exact lower-case and match the hotspot;
    // prefix only has a lower bound (99 passes); mtu must be at least 576; subnet and gateway are
    // optional; rights are trimmed before the comparison; epoch may be 0 but not negative; the
    // signature is only checked for presence; expiry is not part of validity.
    const Case cases[] = {
        {"as issued", [](OfflinePeerBundle&) {}, true},
        {"empty hotspot", [](OfflinePeerBundle& b) { b.hotspot = ""; }, false},
        {"blank group hash", [](OfflinePeerBundle& b) { b.groupHash = "  "; }, false},
        {"upper-case group hash", [](OfflinePeerBundle& b) { b.groupHash = b.groupHash.toUpper(); }, false},
        {"group hash with a blank", [](OfflinePeerBundle& b) { b.groupHash = b.groupHash + " "; }, false},
        {"empty signer key", [](OfflinePeerBundle& b) { b.signerPublicKey = ""; }, false},
        {"other hotspot than the hash", [](OfflinePeerBundle& b) { b.hotspot = "hs2"; }, false},
        {"blank client id", [](OfflinePeerBundle& b) { b.clientId = " "; }, false},
        {"no reserved address", [](OfflinePeerBundle& b) { b.reservedIp = ""; }, false},
        {"prefix 0", [](OfflinePeerBundle& b) { b.prefix = 0; }, false},
        {"prefix 99", [](OfflinePeerBundle& b) { b.prefix = 99; }, true},
        {"mtu 575", [](OfflinePeerBundle& b) { b.mtu = 575; }, false},
        {"mtu 576", [](OfflinePeerBundle& b) { b.mtu = 576; }, true},
        {"no subnet or gateway", [](OfflinePeerBundle& b) { b.subnet = b.gateway = ""; }, true},
        {"identity not verified", [](OfflinePeerBundle& b) { b.identity.verifiedAt = " "; }, false},
        {"identity revoked", [](OfflinePeerBundle& b) { b.identity.revokedAt = "2024-06-01"; }, false},
        {"identity key version 0", [](OfflinePeerBundle& b) { b.identity.keyVersion = 0; }, false},
        {"identity not capable", [](OfflinePeerBundle& b) { b.identity.e2eeCapable = false; }, false},
        {"other rights", [](OfflinePeerBundle& b) { b.rights = "mesh-v2-online"; }, false},
        {"rights with blanks", [](OfflinePeerBundle& b) { b.rights = " mesh-v2-offline "; }, true},
        {"issued at 0", [](OfflinePeerBundle& b) { b.issuedAt = 0; }, false},
        {"issued when it expires", [](OfflinePeerBundle& b) { b.expiresAt = b.issuedAt; }, false},
        {"epoch -1", [](OfflinePeerBundle& b) { b.epoch = -1; }, false},
        {"epoch 0", [](OfflinePeerBundle& b) { b.epoch = 0; }, true},
        {"no key id", [](OfflinePeerBundle& b) { b.signerKeyId = ""; }, false},
        {"no signature", [](OfflinePeerBundle& b) { b.signature = "\t"; }, false},
        {"any signature", [](OfflinePeerBundle& b) { b.signature = "not checked here"; }, true},
        {"long expired", [](OfflinePeerBundle& b) { b.issuedAt = 1, b.expiresAt = 2; }, true},
    };
    // A new bundle for every case keeps the changes from piling up.
    for (const Case& c : cases) {
        OfflinePeerBundle bundle = validBundle();
        c.change(bundle);
        EXPECT_EQ(bundle.isValid(), c.valid) << c.name;
    }

    OfflinePeerBundle bundle = validBundle();
    // Expiry is compared with the given time: one second before expiresAt is still valid.
    EXPECT_FALSE(bundle.isExpired(long(bundle.expiresAt - 1)));
    EXPECT_TRUE(bundle.isExpired(long(bundle.expiresAt))) << "expiry is inclusive";
}

// payloadJson holds exactly the signed members; iterating the object yields its keys in the sorted
// order listed here, and the test depends on that order.
TEST(OfflineProtocolBundle, WrittenAndRead) {
    const OfflinePeerBundle bundle = validBundle();
    const TqJsonObject payload = bundle.payloadJson();
    const std::vector<std::string> payloadKeys{
        "clientId", "epoch",  "expiresAt",  "gateway", "groupHash",   "hotspot",         "issuedAt", "meshV2",
        "mtu",      "prefix", "reservedIp", "rights",  "signerKeyId", "signerPublicKey", "subnet",   "version"};
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload)
        keys.push_back(key.toStdString());
    EXPECT_EQ(keys, payloadKeys);
    EXPECT_EQ(payload["version"].toInt(), 1);
    EXPECT_TRUE(payload["meshV2"].isObject());
    // toJson adds exactly two members to the payload: the signature and the bundle hash.
    const TqJsonObject whole = bundle.toJson();
    EXPECT_EQ(whole.size(), payload.size() + 2);
    EXPECT_EQ(whole["signature"].toString(), bundle.signature);

    // Through text and back: the same canonical text and validity.
    const OfflinePeerBundle reread = OfflinePeerBundle::fromJson(parseObject(compact(whole)));
    EXPECT_EQ(offlineBundleCanonicalPayload(reread), offlineBundleCanonicalPayload(bundle));
    EXPECT_TRUE(reread.isValid());
    EXPECT_EQ(reread.issuedAt, bundle.issuedAt);

    // Identity at the top level, defaults for what is missing, the number and text rules.
    TqJsonObject flat = bundle.identity.toJson();
    // Conversions read here: empty rights fall back to "mesh-v2-offline"; a null group hash
    // becomes the text "null"; 24.9 truncates to 24; true becomes 1; a string "3" gives 0 because
    // strings are not turned into numbers; large doubles and 64-bit integers keep their value.
    flat["hotspot"] = "hs1";
    flat["rights"] = "";
    flat["groupHash"] = TqJsonValue();
    flat["prefix"] = 24.9;
    flat["mtu"] = true;
    flat["epoch"] = TqString("3"); // built in code: the reader would type a quoted number
    flat["issuedAt"] = 1.0e12;
    flat["expiresAt"] = 5000000000LL;
    const OfflinePeerBundle read = OfflinePeerBundle::fromJson(flat);
    EXPECT_EQ(read.identity.identityPublicKey, bundle.identity.identityPublicKey);
    EXPECT_EQ(read.rights, TqString("mesh-v2-offline"));
    EXPECT_EQ(read.groupHash, TqString("null"));
    EXPECT_EQ(read.prefix, 24);
    EXPECT_EQ(read.mtu, 1);
    EXPECT_EQ(read.epoch, 0);
    EXPECT_EQ(read.issuedAt, 1000000000000LL);
    EXPECT_EQ(read.expiresAt, 5000000000LL);
    // A number where text is expected is written with six decimals, so 12.5 becomes "12.500000"; a
    // boolean prefix does not stop the reading.
    EXPECT_EQ(OfflinePeerBundle::fromJson(parseObject(R"({"prefix": true, "groupHash": 12.5})")).groupHash,
              TqString("12.500000"));
}

// An announce message writes its members in sorted key order, with protocol version 2 and its type
// text.
TEST(OfflineProtocolMessages, KindsAndWrittenMembers) {
    OfflineAnnounceMessage announce;
    announce.groupHash = std::string(32, 'a');
    announce.nonce = "n1";
    EXPECT_EQ(compact(announce.toJson()),
              R"({"groupHash": ")" + std::string(32, 'a') +
                  R"(","nonce": "n1","protocolVersion": 2,"type": "mesh-v2-offline-announce"})");

    // Type tests compare the trimmed "type" text case-sensitively; an object without "type"
    // matches no kind.
    const TqJsonObject announceJson = announce.toJson();
    EXPECT_TRUE(isOfflineAnnounceMessage(announceJson));
    EXPECT_FALSE(isOfflineNegotiateMessage(announceJson));
    EXPECT_FALSE(isOfflineGossipMessage(announceJson));
    EXPECT_FALSE(isOfflineRelayMessage(announceJson));
    EXPECT_TRUE(isOfflineRelayMessage(parseObject(R"({"type": " mesh-v2-offline-relay "})")));
    EXPECT_FALSE(isOfflineRelayMessage(parseObject(R"({"type": "MESH-V2-OFFLINE-RELAY"})")));
    EXPECT_FALSE(isOfflineGossipMessage(TqJsonObject()));

    // The relay writes "control" only for payload kind "control" and "dataFrameBase64" only for
    // "data"; ttl defaults to 4.
    OfflineRelayMessage relay;
    relay.groupHash = "g";
    relay.relayId = "r";
    relay.sourceClientId = "a";
    relay.targetClientId = "b";
    relay.control.action = ControlAction::SessionClose;
    relay.dataFrameBase64 = "T00yRA==";
    relay.payloadKind = "data";
    TqJsonObject written = relay.toJson();
    EXPECT_FALSE(written.contains("control"));
    EXPECT_EQ(written["dataFrameBase64"].toString(), TqString("T00yRA=="));
    EXPECT_EQ(written["ttl"].toInt(), 4);
    relay.payloadKind = "control";
    written = relay.toJson();
    EXPECT_TRUE(written["control"].isObject());
    EXPECT_FALSE(written.contains("dataFrameBase64"));
    // Kind matching is exact, so "Control" writes neither payload and leaves the nine common
    // members.
    relay.payloadKind = "Control";
    written = relay.toJson();
    EXPECT_FALSE(written.contains("control") || written.contains("dataFrameBase64"));
    EXPECT_EQ(written.size(), 9u);

    // Gossip defaults to a hop limit of 1, writes its peers array as given without reading it, and
    // always writes the source bundle as an object, even an empty one.
    OfflineGossipMessage gossip;
    gossip.groupHash = "g";
    gossip.peers.append(TqJsonValue("unread"));
    written = gossip.toJson();
    EXPECT_EQ(written["hopLimit"].toInt(), 1);
    EXPECT_EQ(written["peers"].toArray().size(), 1u);
    EXPECT_TRUE(written["sourceBundle"].isObject());

    OfflineNegotiateMessage negotiate;
    negotiate.control.action = ControlAction::SessionOpen;
    // Control actions are written as lower-case hyphenated text.
    EXPECT_EQ(negotiate.toJson()["control"].toObject()["action"].toString(), TqString("session-open"));
}

// A negotiate message accepts its control members either under "control" or at the top level; both
// forms must give the same control.
TEST(OfflineProtocolMessages, Reading) {
    const TqJsonObject control = parseObject(R"({"action": "session-close", "sourceClientId": "a",
        "targetClientId": "b", "sessionId": "s"})");
    TqJsonObject nested;
    nested["groupHash"] = "g";
    nested["control"] = control;
    TqJsonObject flat = control;
    flat["groupHash"] = "g";
    const OfflineNegotiateMessage fromNested = OfflineNegotiateMessage::fromJson(nested);
    const OfflineNegotiateMessage fromFlat = OfflineNegotiateMessage::fromJson(flat);
    EXPECT_TRUE(fromNested.isValid());
    EXPECT_TRUE(fromFlat.isValid());
    EXPECT_EQ(compact(fromNested.control.toJson()), compact(fromFlat.control.toJson()));

    // A relay reads control only from a nested "control" object, so the same flat members leave
    // its action None and the message invalid.
    TqJsonObject relayFlat = flat;
    relayFlat["relayId"] = "r";
    relayFlat["payloadKind"] = "control";
    const OfflineRelayMessage relay = OfflineRelayMessage::fromJson(relayFlat);
    EXPECT_EQ(relay.control.action, ControlAction::None) << "no top-level fallback for relays";
    EXPECT_EQ(relay.ttl, 4);
    EXPECT_FALSE(relay.isValid());

    // A missing ttl gets the default 4, but a present ttl that is text or null reads as 0, and 2.9
    // truncates to 2.
    TqJsonObject stringTtl = relayFlat;
    stringTtl["ttl"] = TqString("3"); // built in code: the reader would type a quoted number
    EXPECT_EQ(OfflineRelayMessage::fromJson(stringTtl).ttl, 0);
    EXPECT_EQ(OfflineRelayMessage::fromJson(parseObject(R"({"ttl": null})")).ttl, 0);
    EXPECT_EQ(OfflineRelayMessage::fromJson(parseObject(R"({"ttl": 2.9})")).ttl, 2);

    // The same pattern holds for gossip: an absent hop limit gives 1, a text one gives 0.
    EXPECT_EQ(OfflineGossipMessage::fromJson(TqJsonObject()).hopLimit, 1);
    EXPECT_EQ(OfflineGossipMessage::fromJson(parseObject(R"({"hopLimit": "x", "peers": {}})")).hopLimit, 0);
    // Peers of any JSON kind are kept as they are (three here); a source bundle that is not an
    // object leaves a default, empty bundle.
    const OfflineGossipMessage gossip =
        OfflineGossipMessage::fromJson(parseObject(R"({"peers": [1, "two", {"three": 3}], "sourceBundle": 5})"));
    EXPECT_EQ(gossip.peers.size(), 3u);
    EXPECT_TRUE(gossip.sourceBundle.hotspot.empty());

    // The announce reader trims the group hash, turns a numeric nonce into text and ignores the
    // "type" member.
    const OfflineAnnounceMessage announce =
        OfflineAnnounceMessage::fromJson(parseObject(R"({"groupHash": "  g  ", "nonce": 7, "type": "x"})"));
    EXPECT_EQ(announce.groupHash, TqString("g"));
    EXPECT_EQ(announce.nonce, TqString("7"));
}

// Announce needs a group hash of at least 32 bytes (31 is refused, 32 accepted) and a non-blank
// nonce.
TEST(OfflineProtocolMessages, Validity) {
    OfflineAnnounceMessage announce;
    announce.nonce = "n";
    announce.groupHash = std::string(31, 'x');
    EXPECT_FALSE(announce.isValid()) << "31 bytes";
    announce.groupHash = std::string(32, 'x');
    EXPECT_TRUE(announce.isValid());
    announce.nonce = " ";
    EXPECT_FALSE(announce.isValid());

    const OfflinePeerBundle source = validBundle();
    struct GossipCase {
        int hopLimit;
        bool sameGroup;
        bool validSource;
        bool valid;
    };
    // Gossip is valid only with a hop limit from 0 to 4, a group hash equal to the source
    // bundle's, and a valid source bundle.
    for (const GossipCase& c :
         {GossipCase{1, true, true, true}, GossipCase{0, true, true, true}, GossipCase{4, true, true, true},
          GossipCase{-1, true, true, false}, GossipCase{5, true, true, false}, GossipCase{1, false, true, false},
          GossipCase{1, true, false, false}}) {
        OfflineGossipMessage gossip;
        gossip.sourceBundle = source;
        if (!c.validSource)
            gossip.sourceBundle.mtu = 100;
        // The other group uses the same signer key with another hotspot, so only the group
        // differs.
        gossip.groupHash = c.sameGroup ? source.groupHash : offlineGroupHash("hs2", source.signerPublicKey);
        gossip.hopLimit = c.hopLimit;
        EXPECT_EQ(gossip.isValid(), c.valid) << c.hopLimit << c.sameGroup << c.validSource;
    }

    struct RelayCase {
        const char* name;
        std::function<void(OfflineRelayMessage&)> change;
        bool valid;
    };
    // Relay rules: ttl from 1 to 4, distinct source and target, a relay id, kind exactly "data"
    // (with a non-blank frame) or "control" (with a valid control message); the previous hop is
    // optional.
    const RelayCase relayCases[] = {
        {"data", [](OfflineRelayMessage&) {}, true},
        {"data without frame", [](OfflineRelayMessage& m) { m.dataFrameBase64 = " "; }, false},
        {"ttl 0", [](OfflineRelayMessage& m) { m.ttl = 0; }, false},
        {"ttl 1", [](OfflineRelayMessage& m) { m.ttl = 1; }, true},
        {"ttl 5", [](OfflineRelayMessage& m) { m.ttl = 5; }, false},
        {"same source and target", [](OfflineRelayMessage& m) { m.targetClientId = m.sourceClientId; }, false},
        {"no relay id", [](OfflineRelayMessage& m) { m.relayId = ""; }, false},
        {"no previous hop", [](OfflineRelayMessage& m) { m.previousHopClientId = ""; }, true},
        {"kind in capitals", [](OfflineRelayMessage& m) { m.payloadKind = "DATA"; }, false},
        {"unknown kind", [](OfflineRelayMessage& m) { m.payloadKind = "video"; }, false},
        {"control, valid", [](OfflineRelayMessage& m) { m.payloadKind = "control"; }, true},
        {"control, invalid",
         [](OfflineRelayMessage& m) {
             m.payloadKind = "control";
             m.control.sessionId = "";
         },
         false},
    };
    for (const RelayCase& c : relayCases) {
        // The base message is valid as data and as control, so each case breaks one rule at a
        // time.
        OfflineRelayMessage relay;
        relay.groupHash = "g";
        relay.relayId = "r";
        relay.sourceClientId = "a";
        relay.targetClientId = "b";
        relay.previousHopClientId = "a";
        relay.payloadKind = "data";
        relay.dataFrameBase64 = "T00yRA==";
        relay.control.action = ControlAction::SessionClose;
        relay.control.sourceClientId = "a";
        relay.control.targetClientId = "b";
        relay.control.sessionId = "s";
        c.change(relay);
        EXPECT_EQ(relay.isValid(), c.valid) << c.name;
    }

    // A default control message is invalid, and so is a negotiate message carrying it.
    OfflineNegotiateMessage negotiate;
    negotiate.groupHash = "g";
    EXPECT_FALSE(negotiate.isValid()) << "empty control message";
}

// Only successful verifications enter the cache: the first success adds one entry, repeating it
// adds nothing, and failures leave the count unchanged. A success also clears an error text left
// from before.
TEST(OfflineProtocolSignatures, VerificationIsRememberedOnlyWhenItSucceeds) {
    const tqtest::MeshV2TestIssuer issuer;
    const tqtest::MeshV2TestIssuer other("other-signer");
    const OfflinePeerBundle bundle = issuer.issue("hs1", "dev-1", "10.6.7.2", tqtest::MeshV2TestIssuer::makeIdentity());
    // The cache is process-wide, so it is emptied first so that the counts do not depend on
    // earlier tests.
    detail::forgetVerifiedBundles();

    TqString error = "stale";
    EXPECT_TRUE(verifyOfflineBundleSignature(bundle, issuer.publicKey(), &error));
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(detail::verifiedBundleCount(), 1u);
    EXPECT_TRUE(verifyOfflineBundleSignature(bundle, issuer.publicKey(), &error));
    EXPECT_EQ(detail::verifiedBundleCount(), 1u);

    // Another key, a changed field or signature: verified in full, and refused every time.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(verifyOfflineBundleSignature(bundle, other.publicKey(), &error));
        EXPECT_EQ(error, TqString("Invalid Mesh V2 signature"));
        OfflinePeerBundle changed = bundle;
        changed.mtu = 1321;
        EXPECT_FALSE(verifyOfflineBundleSignature(changed, issuer.publicKey()));
        changed = bundle;
        // The sixth signature character becomes 'A' or 'B', whichever differs from it, so the
        // signature always changes.
        changed.signature[5] = changed.signature[5] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(verifyOfflineBundleSignature(changed, issuer.publicKey()));
    }
    EXPECT_EQ(detail::verifiedBundleCount(), 1u);
}

// Four threads verify eight genuine bundles and one forged copy at once, while thread 0 empties
// the cache on rounds 0, 5, 10 and 15.
TEST(OfflineProtocolSignatures, ManyThreadsVerifyAtOnce) {
    const tqtest::MeshV2TestIssuer issuer;
    std::vector<OfflinePeerBundle> bundles;
    for (int i = 0; i < 8; ++i)
        bundles.push_back(issuer.issue("hs1", "dev-" + TqString::number(i), "10.6.7." + TqString::number(i + 2),
                                       tqtest::MeshV2TestIssuer::makeIdentity()));
    // The forged copy keeps the first bundle's signature with another reserved address; it must be
    // refused even while the genuine bundle is cached.
    OfflinePeerBundle forged = bundles[0];
    forged.reservedIp = "10.6.7.200";
    // Counts unexpected results from all threads; any value but 0 means a refusal or an acceptance
    // went the wrong way.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                if (round % 5 == 0 && t == 0)
                    detail::forgetVerifiedBundles();
                for (const OfflinePeerBundle& bundle : bundles) {
                    if (!verifyOfflineBundleSignature(bundle, issuer.publicKey()))
                        ++wrong;
                }
                if (verifyOfflineBundleSignature(forged, issuer.publicKey()))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- against the Python issuer ---------------------------------------------------------------------

TEST_F(OfflineBundleInterop, BundlesOfThePythonIssuerVerifyHere) {
    // The issuer command returns the Python signer's public key for key id "k-2024"; the identity
    // command returns one identity used in every bundle issued below.
    const TqJsonObject issuer = ask(R"({"cmd": "issuer", "keyId": "k-2024"})");
    const TqJsonObject identity = ask(R"({"cmd": "identity"})")["identity"].toObject();

    // The Python issuer signs whatever it is given, so every case must verify here while isValid
    // follows the case's expected validity.
    struct Case {
        const char* name;
        std::string fields;    // issuer arguments
        std::string overrides; // members replaced before signing
        bool valid;
    };
    const Case cases[] = {
        {"plain", "{}", "{}", true},
        {"odd texts", R"({"gateway": " gw|1:2 ", "subnet": "10.6.7.0/24"})", R"({"hotspot": " hs1 "})", true},
        {"no gateway", R"({"gateway": ""})", "{}", true},
        {"epoch 0", R"({"epoch": 0})", "{}", true},
        {"negative epoch", R"({"epoch": -3})", "{}", false},
        {"expired", R"({"issued_at": 1000, "expires_at": 2000})", "{}", true},
        {"prefix 0", R"({"prefix": 0})", "{}", false},
        {"mtu 575", R"({"mtu": 575})", "{}", false},
        {"foreign rights", R"({"rights": "admin"})", "{}", false},
        {"no rights", "{}", R"({"rights": null})", true},
        {"upper-case group hash", "{}", R"({"groupHash": "AB"})", false},
        {"identity at the top level", "{}", R"({"meshV2": null})", true},
        {"no identity", "{}", R"({"meshV2": null, "e2eeCapable": true})", false},
        {"unicode hotspot", "{}", "{}", true},
    };
    for (const Case& c : cases) {
        TqJsonObject request;
        request["cmd"] = "issue";
        // The unicode case uses a non-ASCII UTF-8 hotspot, so both sides must count its length the
        // same way in the canonical text.
        request["hotspot"] = std::string(c.name) == "unicode hotspot" ? "h\xc3\xa9tspot-\xe2\x82\xac" : "hs1";
        request["clientId"] = "dev-7";
        request["reservedIp"] = "10.6.7.9";
        request["identity"] = identity;
        request["fields"] = parseObject(c.fields);
        TqJsonObject overrides = parseObject(c.overrides);
        // For this case the identity's members are put at the top level of the bundle, beside a
        // null "meshV2".
        if (std::string(c.name) == "identity at the top level") {
            for (const auto& [key, value] : identity)
                overrides[key] = value;
        }
        request["overrides"] = overrides;
        const TqJsonObject answer = ask(request);
        ASSERT_TRUE(answer["ok"].toBool()) << c.name << ": " << compact(answer);
        const TqJsonObject json = answer["bundle"].toObject();
        // Read the bundle back through compact text, as it would arrive from the wire.
        const OfflinePeerBundle bundle = OfflinePeerBundle::fromJson(parseObject(compact(json)));

        EXPECT_EQ(bundle.isValid(), c.valid) << c.name;
        TqString error;
        // Signature verification must pass even for structurally invalid bundles, since it covers
        // only the canonical text; on failure the message shows this side's canonical text.
        EXPECT_TRUE(verifyOfflineBundleSignature(bundle, issuer["publicKey"].toString(), &error))
            << c.name << ": " << error << "\n"
            << offlineBundleCanonicalPayload(bundle);
        EXPECT_EQ(offlineBundleHash(bundle), json["bundleHash"].toString()) << c.name;
        EXPECT_EQ(bundle.signerKeyId, TqString("k-2024"));

        TqJsonObject canonical;
        canonical["cmd"] = "canonical";
        canonical["bundle"] = json;
        // The Python canonical text of the same bundle must equal this side's text exactly.
        EXPECT_EQ(ask(canonical)["canonical"].toString(), offlineBundleCanonicalPayload(bundle)) << c.name;
    }
}

// The reverse direction: a bundle signed here with a fresh Ed25519 key must verify in Python,
// which also recomputes the group and bundle hashes.
TEST_F(OfflineBundleInterop, SignaturesMadeHereVerifyInPython) {
    OrvexMeshKeyPair signer;
    ASSERT_TRUE(OrvexMeshCrypto::generateEd25519KeyPair(signer));
    OfflinePeerBundle bundle = validBundle();
    bundle.signerPublicKey = signer.publicKey;
    // The group hash is recomputed for the new signer key, or the bundle would not match its
    // hotspot and key.
    bundle.groupHash = offlineGroupHash(bundle.hotspot, signer.publicKey);
    // Odd gateway text and transport values exercise the canonical rules that Python must
    // reproduce.
    bundle.gateway = " a|b:c ";
    bundle.identity.supportedTransports = "udp,wss";
    bundle.identity.dataTransportPreference = "bogus";
    bundle.expiresAt = 4102444800LL;
    ASSERT_TRUE(OrvexMeshCrypto::signEd25519(signer.privateKey, TqByteArray(offlineBundleCanonicalPayload(bundle)),
                                             bundle.signature));

    TqJsonObject request;
    request["cmd"] = "verify";
    request["bundle"] = bundle.toJson();
    const TqJsonObject answer = ask(request);
    EXPECT_TRUE(answer["ok"].toBool()) << compact(answer);
    EXPECT_EQ(answer["groupHash"].toString(), bundle.groupHash);
    EXPECT_EQ(answer["bundleHash"].toString(), offlineBundleHash(bundle));

    // Changing any signed member after signing must make Python refuse the bundle.
    bundle.epoch = 2; // the signature no longer covers the bundle
    request["bundle"] = bundle.toJson();
    EXPECT_FALSE(ask(request)["ok"].toBool());
}
