/*
 * Tests the store that keeps the mesh's offline data in one compact JSON file under the home
 * directory: per-hotspot peer lists plus the device's own assignment per hotspot. Peers survive
 * saving and loading only when their signed bundles verify against the own assignment of the same
 * hotspot. Assignments survive only when valid. The fixture gives each test a scoped home and a
 * store for fixed names. OfflineGroup issues a hotspot's own bundle and peers signed with one
 * issuer. Later tests cover file forms that still load, unparsable files moved aside, saves killed
 * midway, and how the path follows HOME and the names.
 */
#include "agent/mesh/orvexmeshofflinecache.h"

#include "agent/mesh/offlineprotocol_p.h"
#include "core/types/tqjsondocument.h"
#include "support/meshv2testissuer.h"
#include "support/tqhomedir.h"
#include "support/tqlogcapture.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using orvex::meshv2::OfflinePeerBundle;

namespace {

namespace fs = std::filesystem;

// Serializing with the compact writer lets two JSON values be compared as plain strings.
std::string compact(const TqJsonObject& object) {
    return TqJsonDocument(object).toJson(TqJsonDocument::Compact).toStdString();
}

std::string compact(const TqJsonArray& array) {
    return TqJsonDocument(array).toJson(TqJsonDocument::Compact).toStdString();
}

// A hotspot's offline group as the server would issue it: the own device's bundle and assignment,
// and peers signed with the same key.
class OfflineGroup {
public:
    explicit OfflineGroup(TqString hotspot = "hs1", const tqtest::MeshV2TestIssuer& issuer = tqtest::MeshV2TestIssuer())
        : hotspot_(std::move(hotspot)), issuer_(issuer) {
        own_ = issuer_.issue(hotspot_, "me", "10.6.7.2", tqtest::MeshV2TestIssuer::makeIdentity());
    }

    const tqtest::MeshV2TestIssuer& issuer() const { return issuer_; }
    const TqString& hotspot() const { return hotspot_; }
    OrvexMeshOfflineLocalAssignment assignment() const { return tqtest::assignmentFor(own_); }

    // Peer n is client "peer-n" at 10.6.7.(10+n), so n=3 gives peer-3 at 10.6.7.13. `adjust` lets
    // a case change the bundle's fields as it is issued.
    OfflinePeerBundle peerBundle(int n, const std::function<void(OfflinePeerBundle&)>& adjust = nullptr) const {
        return issuer_.issue(hotspot_, "peer-" + TqString::number(n), "10.6.7." + TqString::number(10 + n),
                             tqtest::MeshV2TestIssuer::makeIdentity(), adjust);
    }
    // Gives the peer in the object form a peer list holds, with its bundle embedded.
    TqJsonObject peer(int n) const { return tqtest::peerObjectFor(peerBundle(n)); }

private:
    TqString hotspot_;
    tqtest::MeshV2TestIssuer issuer_;
    OfflinePeerBundle own_;
};

class OrvexMeshOfflineCacheTest : public ::testing::Test {
protected:
    // This is where the store is expected to write for the names "ORVEX" and "OrvexVpnAgent" under
    // the scoped home.
    std::string cachePath() const { return home.file("ORVEX/OrvexVpnAgent/mesh-offline-cache.json"); }
    // "<missing>" makes an absent file compare unequal to any expected text instead of stopping
    // the test.
    std::string fileText() const { return tqtest::readFileBytes(cachePath()).value_or("<missing>"); }
    // The parent directory is created first because some tests write a file before any save has
    // made the directory.
    void writeFileText(const std::string& text) const {
        fs::create_directories(fs::path(cachePath()).parent_path());
        ASSERT_TRUE(tqtest::writeFileBytes(cachePath(), text));
    }
    // A sorted listing of the cache's directory, used to prove that no temporary files are left
    // beside the cache.
    std::vector<std::string> directoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(cachePath()).parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The home is declared before the store, so it is set up first. The store resolves its path
    // from HOME each time it is asked, as WhereTheFileLives shows.
    tqtest::ScopedHome home;
    OrvexMeshOfflineCacheStore store{"ORVEX", "OrvexVpnAgent"};
};

} // namespace

TEST_F(OrvexMeshOfflineCacheTest, RoundTrip) {
    const OfflineGroup group;
    OrvexMeshOfflineCacheStore::Snapshot snapshot;
    TqJsonArray peers;
    for (int i = 0; i < 3; ++i)
        peers.append(group.peer(i));
    snapshot.peersByHotspot.insert("hs1", peers);
    OrvexMeshOfflineLocalAssignment own = group.assignment();
    // An empty gateway still counts as a valid assignment, so this assignment must be written and
    // read back.
    own.gateway = ""; // not required
    snapshot.localAssignmentsByHotspot.insert("hs1", own);
    ASSERT_TRUE(store.save(snapshot));

    EXPECT_EQ(store.filePath().toStdString(), cachePath());
    struct stat info {};
    ASSERT_EQ(::stat(cachePath().c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits, leaving permissions that must be owner read and
    // write only.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string text = fileText();
    // rfind at position 0 tests for a prefix. Keys come out sorted, so localAssignmentsByHotspot
    // precedes peersByHotspot, and "gateway" precedes "ip".
    EXPECT_EQ(text.rfind(R"({"localAssignmentsByHotspot": {"hs1": {"gateway": "","ip": "10.6.7.2",)", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    // A single entry means the save left no temporary file behind.
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"mesh-offline-cache.json"});

    // Clearing remembered verifications makes load() check every signature again rather than reuse
    // the results from save().
    orvex::meshv2::detail::forgetVerifiedBundles(); // what comes back is verified from scratch
    const OrvexMeshOfflineCacheStore::Snapshot loaded = store.load();
    ASSERT_EQ(loaded.peersByHotspot.size(), 1u);
    EXPECT_EQ(compact(loaded.peersByHotspot.value("hs1")), compact(peers));
    ASSERT_EQ(loaded.localAssignmentsByHotspot.size(), 1u);
    const OrvexMeshOfflineLocalAssignment back = loaded.localAssignmentsByHotspot.value("hs1");
    EXPECT_EQ(back.ip, own.ip);
    EXPECT_EQ(back.subnet, own.subnet);
    EXPECT_EQ(back.gateway, TqString());
    EXPECT_EQ(back.prefix, own.prefix);
    EXPECT_EQ(back.mtu, own.mtu);
    EXPECT_EQ(compact(back.offlineBundle), compact(own.offlineBundle));

    // An empty snapshot empties the file.
    ASSERT_TRUE(store.save(OrvexMeshOfflineCacheStore::Snapshot()));
    // Empty maps are still written, as empty objects, rather than left out.
    EXPECT_EQ(fileText(), R"({"localAssignmentsByHotspot": {},"peersByHotspot": {}})");
    EXPECT_TRUE(store.load().peersByHotspot.empty());
}

// The file text with a hotspot's list handed over as text is the text save() writes: as the whole
// document's writer gives it, for several hotspots and one whose name needs escapes.
TEST_F(OrvexMeshOfflineCacheTest, FileTextTakesAPreparedListAsItIs) {
    const OfflineGroup first("hs1");
    // A hotspot name with a quote and a backslash forces the writer to escape the key.
    const OfflineGroup second("h\"s\\2");
    TqMap<TqString, TqJsonArray> peers;
    TqMap<TqString, OrvexMeshOfflineLocalAssignment> assignments;
    for (const OfflineGroup* group : {&first, &second}) {
        TqJsonArray list;
        for (int i = 0; i < 2; ++i)
            list.append(group->peer(i));
        // Peer 5 comes from a fresh issuer, so it fails verification and each three-peer list
        // filters down to two, as checked below.
        list.append(OfflineGroup("hs1", tqtest::MeshV2TestIssuer()).peer(5)); // another signer: left out
        peers.insert(group->hotspot(), list);
        assignments.insert(group->hotspot(), group->assignment());
    }
    TqJsonObject expectedPeers;
    for (const auto& [hotspot, list] : peers)
        expectedPeers[hotspot] = OrvexMeshOfflineCacheStore::filterVerifiedPeers(list, hotspot, assignments.value(hotspot));
    ASSERT_EQ(expectedPeers["hs1"].toArray().size(), 2u);

    // Text built without prepared lists is the reference that the prepared variant must match byte
    // for byte.
    const TqString plain = OrvexMeshOfflineCacheStore::fileText(peers, assignments);
    TqMap<TqString, TqString> prepared;
    // Only hs1 is prepared, while the escaped hotspot is still computed. The prepared text must be
    // what the compact writer would give for the filtered list.
    prepared.insert("hs1", TqString(compact(expectedPeers["hs1"].toArray())));
    EXPECT_EQ(OrvexMeshOfflineCacheStore::fileText(peers, assignments, prepared), plain);
    TqJsonDocument parsed;
    TqString error;
    ASSERT_TRUE(parsed.loadFromJson(plain, error)) << error;
    ASSERT_TRUE(parsed.root().isObject());
    // Parsing the text back shows that the escaped key round-trips and that only the verified
    // peers were written.
    EXPECT_EQ(compact((*parsed.root().objectIfObject())["peersByHotspot"].toObject()), compact(expectedPeers));

    // writeFileText stores the given text unchanged, and loading it yields both hotspots.
    ASSERT_TRUE(store.writeFileText(plain));
    EXPECT_EQ(fileText(), plain.toStdString());
    EXPECT_EQ(store.load().peersByHotspot.size(), 2u);
}

TEST_F(OrvexMeshOfflineCacheTest, PeersAreAnchoredOnTheOwnAssignment) {
    const OfflineGroup group;
    const OrvexMeshOfflineLocalAssignment own = group.assignment();
    // No issuer is passed, so this group's bundles carry another signer's valid signatures.
    const OfflineGroup otherSigner("hs1");
    const OfflineGroup otherHotspot("hs2", group.issuer());
    // The same signing key is labelled with another key id, which must not verify against the own
    // assignment.
    const OfflineGroup otherKeyId("hs1", group.issuer().withKeyId("offline-signer-2"));

    // Edits the bundle inside an already issued peer object, so its signature no longer covers
    // what is checked.
    const auto flipped = [&](int n, const std::function<void(TqJsonObject&)>& change) {
        TqJsonObject peer = group.peer(n);
        TqJsonObject bundle = peer["offlineBundle"].toObject();
        change(bundle);
        peer["offlineBundle"] = bundle;
        return peer;
    };
    struct Case {
        const char* name;
        TqJsonObject peer;
        bool kept;
    };
    const Case cases[] = {
        {"signed by the own signer", group.peer(1), true},
        {"expired",
         tqtest::peerObjectFor(group.peerBundle(2,
                                                [](OfflinePeerBundle& b) {
                                                    // A bundle whose validity window (1000 to 2000) lies
                                                    // in the past is still kept: age is not one of the
                                                    // filter's reasons to drop a peer.
                                                    b.issuedAt = 1000;
                                                    b.expiresAt = 2000;
                                                })),
         true},
        {"another signer's own valid bundle", otherSigner.peer(3), false},
        {"another hotspot of the same signer", otherHotspot.peer(4), false},
        {"the same key under another key id", otherKeyId.peer(5), false},
        {"flipped signature byte",
         flipped(6,
                 [](TqJsonObject& b) {
                     TqString signature = b["signature"].toString();
                     // Swapping between 'A' and 'B' guarantees that the character at index 10
                     // really changes.
                     signature[10] = signature[10] == 'A' ? 'B' : 'A';
                     b["signature"] = signature;
                 }),
         false},
        {"changed covered field", flipped(7, [](TqJsonObject& b) { b["mtu"] = 1400; }), false},
        {"changed reserved address",
         [&] {
             TqJsonObject peer = group.peer(8);
             // A peer-level reserved address that differs from the signed one is rejected.
             peer["reservedIp"] = "10.6.7.99";
             return peer;
         }(),
         false},
        {"identity that differs from the bundle's",
         [&] {
             TqJsonObject peer = group.peer(9);
             // A fresh identity replaces the one the bundle was issued for.
             peer["meshV2"] = tqtest::MeshV2TestIssuer::makeIdentity().toJson();
             return peer;
         }(),
         false},
        {"key version that differs",
         [&] {
             TqJsonObject peer = group.peer(10);
             TqJsonObject identity = peer["meshV2"].toObject();
             // Only the key version changes, from the issued 1 to 2.
             identity["e2eeKeyVersion"] = 2;
             peer["meshV2"] = identity;
             return peer;
         }(),
         false},
        {"unverified identity",
         tqtest::peerObjectFor(group.peerBundle(11, [](OfflinePeerBundle& b) { b.identity.verifiedAt = ""; })), false},
        {"no bundle",
         [&] {
             TqJsonObject peer = group.peer(12);
             peer.remove("offlineBundle");
             return peer;
         }(),
         false},
    };
    // Each case is filtered alone, so one peer's result cannot mask another's.
    for (const Case& c : cases) {
        TqJsonArray peers;
        peers.append(c.peer);
        EXPECT_EQ(OrvexMeshOfflineCacheStore::filterVerifiedPeers(peers, "hs1", own).size(), c.kept ? 1u : 0u)
            << c.name;
        // Without a hotspot id the anchor's group still decides.
        EXPECT_EQ(OrvexMeshOfflineCacheStore::filterVerifiedPeers(peers, " ", own).size(), c.kept ? 1u : 0u) << c.name;
    }

    // Order kept; non-objects and failures dropped.
    TqJsonArray mixed;
    // Non-object entries must be skipped without disturbing the order of the objects that verify.
    mixed.append(TqJsonValue(5));
    mixed.append(group.peer(20));
    mixed.append(TqJsonValue("text"));
    mixed.append(otherSigner.peer(21));
    mixed.append(group.peer(22));
    const TqJsonArray kept = OrvexMeshOfflineCacheStore::filterVerifiedPeers(mixed, "hs1", own);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].toObject()["clientId"].toString(), TqString("peer-20"));
    EXPECT_EQ(kept[1].toObject()["clientId"].toString(), TqString("peer-22"));

    // Without a valid own assignment nothing is kept.
    OrvexMeshOfflineLocalAssignment broken = own;
    // An MTU of 575 makes the assignment invalid, as AssignmentValidity shows, so the filter has
    // no anchor to verify against.
    broken.mtu = 575;
    EXPECT_TRUE(OrvexMeshOfflineCacheStore::filterVerifiedPeers(mixed, "hs1", broken).empty());
    EXPECT_TRUE(
        OrvexMeshOfflineCacheStore::filterVerifiedPeers(mixed, "hs1", OrvexMeshOfflineLocalAssignment()).empty());
    // The hotspot id must match the bundles.
    EXPECT_TRUE(OrvexMeshOfflineCacheStore::filterVerifiedPeers(mixed, "hs2", own).empty());
}

TEST_F(OrvexMeshOfflineCacheTest, AssignmentValidity) {
    const OfflineGroup group;
    struct Case {
        const char* name;
        std::function<void(OrvexMeshOfflineLocalAssignment&)> change;
        bool valid;
        bool validFromFile = valid; // the file's texts are read trimmed
    };
    const Case cases[] = {
        {"as issued", [](auto&) {}, true},
        {"no gateway", [](auto& a) { a.gateway = ""; }, true},
        {"ip other than the bundle's", [](auto& a) { a.ip = "10.6.7.3"; }, false},
        {"ip with a blank", [](auto& a) { a.ip = a.ip + " "; }, false, true},
        {"mtu 575", [](auto& a) { a.mtu = 575; }, false},
        {"no subnet", [](auto& a) { a.subnet = " "; }, false},
        {"prefix 0", [](auto& a) { a.prefix = 0; }, false},
        {"no bundle", [](auto& a) { a.offlineBundle = TqJsonObject(); }, false},
        {"bundle with a flipped signature",
         [](auto& a) {
             TqString signature = a.offlineBundle["signature"].toString();
             signature[3] = signature[3] == 'A' ? 'B' : 'A';
             a.offlineBundle["signature"] = signature;
         },
         false},
    };
    for (const Case& c : cases) {
        OrvexMeshOfflineLocalAssignment assignment = group.assignment();
        c.change(assignment);
        EXPECT_EQ(assignment.isValid(), c.valid) << c.name;

        // What is not valid is neither written nor read back.
        OrvexMeshOfflineCacheStore::Snapshot snapshot;
        snapshot.localAssignmentsByHotspot.insert("hs1", assignment);
        // save() still reports success when it drops an invalid assignment.
        ASSERT_TRUE(store.save(snapshot));
        EXPECT_EQ(store.load().localAssignmentsByHotspot.size(), c.valid ? 1u : 0u) << c.name;
        // The assignment is written by hand here, bypassing save's filter, so only the checks in
        // load() decide what comes back.
        TqJsonObject root;
        TqJsonObject assignments;
        TqJsonObject written;
        written["ip"] = assignment.ip;
        written["subnet"] = assignment.subnet;
        written["gateway"] = assignment.gateway;
        written["prefix"] = assignment.prefix;
        written["mtu"] = assignment.mtu;
        written["offlineBundle"] = assignment.offlineBundle;
        assignments["hs1"] = written;
        root["localAssignmentsByHotspot"] = assignments;
        writeFileText(compact(root));
        EXPECT_EQ(store.load().localAssignmentsByHotspot.size(), c.validFromFile ? 1u : 0u) << c.name << " (by hand)";
    }
}

TEST_F(OrvexMeshOfflineCacheTest, FileFormsThatLoad) {
    const OfflineGroup group;
    OrvexMeshOfflineCacheStore::Snapshot snapshot;
    TqJsonArray peers;
    peers.append(group.peer(1));
    snapshot.peersByHotspot.insert("hs1", peers);
    // "lonely" has no own assignment to verify against, so its peer is dropped but the hotspot is
    // kept with an empty list.
    snapshot.peersByHotspot.insert("lonely", peers); // no own assignment there
    snapshot.localAssignmentsByHotspot.insert("hs1", group.assignment());
    ASSERT_TRUE(store.save(snapshot));
    const std::string good = fileText();
    EXPECT_NE(good.find(R"("lonely": [])"), std::string::npos) << "a hotspot without verifying peers keeps its entry";

    struct Case {
        const char* name;
        std::string text;
        std::size_t peers;       // peers of hs1 that load
        bool lonely;             // whether "lonely" loads (with an empty list)
        std::size_t assignments; // assignments that load
    };
    TqJsonObject assignmentAsText = TqJsonDocument::fromJson(good).object();
    TqJsonObject assignmentJson = assignmentAsText["localAssignmentsByHotspot"].toObject()["hs1"].toObject();
    // A fractional prefix still loads, as case "prefix 24.7" expects one assignment.
    assignmentJson["prefix"] = 24.7;
    TqJsonObject fractional = assignmentAsText;
    TqJsonObject fractionalAssignments;
    fractionalAssignments["hs1"] = assignmentJson;
    fractional["localAssignmentsByHotspot"] = fractionalAssignments;
    // A prefix given as a word drops the assignment. With no anchor left, hs1's peers fail too,
    // while "lonely" still loads with its empty list.
    assignmentJson["prefix"] = "twenty-four";
    TqJsonObject wordy = assignmentAsText;
    TqJsonObject wordyAssignments;
    wordyAssignments["hs1"] = assignmentJson;
    wordy["localAssignmentsByHotspot"] = wordyAssignments;

    // A byte-order mark and text after the root object are tolerated. Members of the wrong kind,
    // or a blank file, load nothing but are not moved aside.
    const Case cases[] = {
        {"as saved", good, 1, true, 1},
        {"byte-order mark", "\xEF\xBB\xBF" + good, 1, true, 1},
        {"text after the root object", good + " trailing", 1, true, 1},
        {"prefix 24.7", compact(fractional), 1, true, 1},
        {"prefix as a word", compact(wordy), 0, true, 0},
        {"members of the wrong kind", R"({"peersByHotspot": {"hs1": {}, "x": 5}, "localAssignmentsByHotspot": []})", 0,
         false, 0},
        {"blank", " \n", 0, false, 0},
    };
    for (const Case& c : cases) {
        writeFileText(c.text);
        const OrvexMeshOfflineCacheStore::Snapshot loaded = store.load();
        EXPECT_EQ(loaded.peersByHotspot.value("hs1").size(), c.peers) << c.name;
        EXPECT_EQ(loaded.peersByHotspot.contains("lonely"), c.lonely) << c.name;
        EXPECT_EQ(loaded.localAssignmentsByHotspot.size(), c.assignments) << c.name;
        // load() never rewrites or moves a file it could parse, even one from which nothing was
        // usable.
        EXPECT_EQ(fileText(), c.text) << c.name << ": a file that loads stays as it is";
    }
    // None of these forms may produce a ".corrupt" copy.
    if (fs::exists(cachePath() + ".corrupt"))
        ADD_FAILURE() << "nothing was kept aside";
}

TEST_F(OrvexMeshOfflineCacheTest, FilesThatDoNotParseAreKeptAside) {
    const OfflineGroup group;
    OrvexMeshOfflineCacheStore::Snapshot snapshot;
    snapshot.localAssignmentsByHotspot.insert("hs1", group.assignment());
    ASSERT_TRUE(store.save(snapshot));
    const std::string good = fileText();

    // The bad texts are a save cut in half, a root that is an array, and control bytes.
    for (const std::string& bad : {good.substr(0, good.size() / 2), std::string("[1, 2]"), std::string("\x01\x02")}) {
        writeFileText(bad);
        TqLogCapture log;
        const OrvexMeshOfflineCacheStore::Snapshot loaded = store.load();
        EXPECT_TRUE(loaded.localAssignmentsByHotspot.empty());
        EXPECT_TRUE(loaded.peersByHotspot.empty());
        // The unparsable file is moved away rather than left to fail on every load.
        EXPECT_FALSE(fs::exists(cachePath()));
        // The ".corrupt" copy holds exactly the bytes that failed.
        EXPECT_EQ(tqtest::readFileBytes(cachePath() + ".corrupt"), bad);
        // Exactly one log line names where the file was kept.
        EXPECT_EQ(log.count("kept as " + cachePath() + ".corrupt"), 1u);
        // The next save writes a whole new file.
        ASSERT_TRUE(store.save(snapshot));
        EXPECT_EQ(fileText(), good);
    }
}

TEST_F(OrvexMeshOfflineCacheTest, SavesKilledMidwayLeaveAWholeFile) {
    const OfflineGroup group;
    OrvexMeshOfflineCacheStore::Snapshot snapshot;
    TqJsonArray peers;
    // 100 peers under each of three hotspots make the file large, so a save takes longer and a
    // partly written file would be likelier to show.
    for (int i = 0; i < 100; ++i)
        peers.append(group.peer(i));
    for (const char* hotspot : {"hs1", "hs1-copy", "hs1-again"})
        snapshot.peersByHotspot.insert(hotspot, peers);
    snapshot.localAssignmentsByHotspot.insert("hs1", group.assignment());
    ASSERT_TRUE(store.save(snapshot));
    const std::string whole = fileText();

    for (int round = 0; round < 5; ++round) {
        // The child saves the same snapshot in an endless loop until it is killed.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                store.save(snapshot);
        }
        // Readers see one complete save at every moment.
        struct stat info {};
        ::stat(cachePath().c_str(), &info);
        // The inode is recorded first. A changed inode shows the child replaced the file with a
        // new one rather than writing into it.
        const ino_t first = info.st_ino;
        ASSERT_TRUE(tqtest::waitFor([&] {
            struct stat now {};
            return ::stat(cachePath().c_str(), &now) == 0 && now.st_ino != first;
        })) << "the child saves";
        // Every read made while the child keeps saving, more of them each round, must see the
        // whole text.
        for (int read = 0; read < 20 * (round + 1); ++read)
            ASSERT_EQ(fileText(), whole) << "round " << round << " read " << read;
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        EXPECT_EQ(fileText(), whole) << "round " << round;
        const OrvexMeshOfflineCacheStore::Snapshot loaded = store.load();
        EXPECT_EQ(loaded.peersByHotspot.value("hs1").size(), 100u);
        // "hs1-copy" has no own assignment, so none of its peers verify on load.
        EXPECT_EQ(loaded.peersByHotspot.value("hs1-copy").size(), 0u) << "no assignment of its own";
    }
    // What the killed saves left behind goes with the next save.
    ASSERT_TRUE(store.save(snapshot));
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"mesh-offline-cache.json"});
}

TEST_F(OrvexMeshOfflineCacheTest, WhereTheFileLives) {
    // The names are trimmed, '/' and '\\' become '_', and a blank application name becomes
    // "default".
    EXPECT_EQ(OrvexMeshOfflineCacheStore(" a/b\\c ", "\t").filePath().toStdString(),
              home.file("a_b_c/default/mesh-offline-cache.json"));

    // A trailing slash on HOME must not produce a double slash in the path.
    const std::string withSlash = home.path() + "/";
    ::setenv("HOME", withSlash.c_str(), 1);
    EXPECT_EQ(store.filePath().toStdString(), home.path() + "/ORVEX/OrvexVpnAgent/mesh-offline-cache.json");
    ::setenv("HOME", " ", 1);
    EXPECT_EQ(store.filePath(), TqString("/ORVEX/OrvexVpnAgent/mesh-offline-cache.json"));

    // A directory that cannot be made: nothing is written, and the save says so.
    const std::string file = home.file("plain-file");
    ASSERT_TRUE(tqtest::writeFileBytes(file, "x"));
    ::setenv("HOME", file.c_str(), 1);
    EXPECT_FALSE(store.save(OrvexMeshOfflineCacheStore::Snapshot()));
    EXPECT_EQ(tqtest::readFileBytes(file), std::string("x"));
    ::setenv("HOME", home.path().c_str(), 1);
    EXPECT_TRUE(store.save(OrvexMeshOfflineCacheStore::Snapshot()));
}
