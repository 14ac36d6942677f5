// Gossip on the offline LAN, which any host there can capture and send again at will: a bundle the
// agent holds already (or an older one of the same device) changes nothing and costs no rebuild of
// the directory; a newer one is filed, listed and written, the directory following for that peer
// alone exactly as a rebuild would; and gossip is handled only within a budget per sender.

#include "agent/mesh/offlineprotocol.h"
#include "agent/mesh/orvexmeshofflinecache.h"
#include "support/meshagentpair.h"
#include "support/meshv2testissuer.h"

#include <sys/stat.h>

namespace {

using orvex::meshv2::OfflineGossipMessage;
using orvex::meshv2::OfflinePeerBundle;

template <typename Json> std::string text(Json const& value) {
    return TqJsonDocument(value).toJson(TqJsonDocument::Compact).toStdString();
}

// An agent in offline mode for "hs-1" (no socket: gossip is handed to its handler as the receive
// loop would), with its own signed assignment and three peers filed from the server's list.
class OfflineGossip : public MeshSessionTest {
protected:
    void SetUp() override {
        MeshSessionTest::SetUp();
        agent = addAgent("gossip-a", "10.6.0.2").agent.get();
        // Cache writes are queued at once: settle() then finds each change on disk.
        on([&] { agent->meshOfflineCacheWriteDelayMs_ = 0; });
        for (int i = 0; i < 3; ++i)
            bundles.push_back(issue("gossip-peer-" + TqString::number(i), "10.6.3." + TqString::number(i + 1)));
        const OrvexMeshOfflineLocalAssignment own = tqtest::assignmentFor(issue("gossip-a", "10.6.0.2"));
        TqJsonArray peers;
        for (auto const& bundle : bundles)
            peers.append(tqtest::peerObjectFor(bundle));
        on([&] {
            tqtest::takeOwnAssignment(*agent, "hs-1", own);
            agent->persistMeshOfflinePeers_("hs-1", peers);
            agent->meshV2OfflineEnabled_ = true;
            agent->meshV2OfflineMulticastGroup_ = "239.77.0.1";
            agent->meshV2OfflineMulticastPort_ = 47011;
            agent->meshOfflineActive_ = true;
            agent->rebuildMeshPeerDirectory_();
            cacheFile =
                OrvexMeshOfflineCacheStore(TqString("ORVEX"), TqString("OrvexVpnAgent")).filePath().toStdString();
        });
        settle();
        ASSERT_EQ(fingerprints(), expected());
    }

    OfflinePeerBundle issue(TqString const& id, TqString const& ip,
                            std::function<void(OfflinePeerBundle&)> const& adjust = nullptr) const {
        return issuer.issue("hs-1", id, ip, tqtest::MeshV2TestIssuer::makeIdentity(), adjust);
    }
    // The agent handles a gossip with `bundle` as its sender's; each from a port of its own unless
    // given, so that the budget per sender stays out of the way. The handler's result.
    bool gossip(OfflinePeerBundle const& bundle, std::uint16_t port = 0, bool listed = false) {
        OfflineGossipMessage message;
        message.groupHash = bundle.groupHash;
        message.sourceBundle = bundle;
        message.hopLimit = 1;
        if (listed)
            message.peers.append(bundles[2].toJson());
        bool handled = false;
        on([&] { handled = agent->handleMeshOfflineGossip_(message, "10.97.0.12", port ? port : nextPort++); });
        settle();
        return handled;
    }
    // The cache changes handed to the writer, and the writer idle (the file written).
    void settle() {
        bool idle = false;
        ASSERT_TRUE(tqtest::waitFor([&] {
            on([&] { idle = !agent->meshOfflineCacheWritePending_(); });
            return idle;
        }));
        agent->meshPeerListPool_->waitForDone();
    }
    std::uint64_t generation() {
        std::uint64_t value = 0;
        on([&] { value = agent->meshDirectoryGeneration_; });
        return value;
    }
    TqJsonArray cached() {
        TqJsonArray list;
        on([&] { list = agent->meshOfflineCachedPeers_["hs-1"]; });
        return list;
    }
    // The fingerprint the directory holds for each of `bundles`, in order ("" when missing).
    std::vector<TqString> fingerprints() { return directoryFingerprints(*agent, bundles); }
    std::vector<TqString> expected() const { return bundleFingerprints(bundles); }
    // The directory answers as one rebuilt from the cached list would: every listed peer by id and
    // by address, with the same fields, and nothing more.
    ::testing::AssertionResult directoryAsRebuilt() {
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        on([&] {
            OrvexMeshPeerDirectory rebuilt;
            rebuilt.rebuild(agent->meshOfflineCachedPeers_["hs-1"], agent->clientId_);
            OrvexMeshPeerDirectory const& held = agent->meshPeerDirectory_;
            if (held.size() != rebuilt.size()) {
                result = ::testing::AssertionFailure() << held.size() << " records, " << rebuilt.size() << " rebuilt";
                return;
            }
            for (TqJsonValue const& element : agent->meshOfflineCachedPeers_["hs-1"]) {
                const TqString id = element.toObject()["clientId"].toString();
                OrvexMeshPeerRecord const* want = rebuilt.findByClientId(id);
                OrvexMeshPeerRecord const* have = held.findByClientId(id);
                OrvexMeshPeerRecord const* holder = held.findByOverlayIp(want->reservedIp);
                if (!have || have->reservedIp != want->reservedIp ||
                    have->identity.staticEncryptionPublicKey != want->identity.staticEncryptionPublicKey ||
                    have->identity.fingerprint != want->identity.fingerprint || text(have->json) != text(want->json) ||
                    !holder || holder->clientId != rebuilt.findByOverlayIp(want->reservedIp)->clientId) {
                    result = ::testing::AssertionFailure() << "the record of " << id << " differs";
                    return;
                }
            }
        });
        return result;
    }
    std::string stamp() const { return tqtest::fileStamp(cacheFile); }

    tqtest::MeshV2TestIssuer issuer;
    std::vector<OfflinePeerBundle> bundles;
    OrvexVpnAgent* agent = nullptr;
    std::string cacheFile;
    std::uint16_t nextPort = 20000;
};

TEST_F(OfflineGossip, ABundleHeldAlreadyOrAnOlderOneChangesNothing) {
    const TqJsonArray before = cached();
    const std::string file = stamp();
    const std::uint64_t generationBefore = generation();
    // The peer's own gossip again and again, and a bundle of the same device issued before it.
    const OfflinePeerBundle older =
        issue(bundles[1].clientId, bundles[1].reservedIp, [](OfflinePeerBundle& b) { b.issuedAt -= 600; });
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(gossip(bundles[1]));
    EXPECT_TRUE(gossip(older));
    EXPECT_EQ(generation(), generationBefore);
    EXPECT_TRUE(text(cached()) == text(before));
    EXPECT_EQ(stamp(), file);
    EXPECT_EQ(fingerprints(), expected());
    // The sender is a peer met on the LAN all the same.
    on([&] {
        auto const& runtime = agent->meshOfflinePeers_[bundles[1].clientId];
        EXPECT_TRUE(runtime.bundleKnown && runtime.endpointKnown);
    });
}

TEST_F(OfflineGossip, ANewerBundleIsFiledListedAndWrittenAsARebuildWouldHaveIt) {
    struct Case {
        const char* what;
        std::size_t index;      // of `bundles`; one past the end adds a device
        const char* reservedIp; // null: the device's address as it was
    } const cases[] = {
        {"a renewed bundle of a listed device", 1, nullptr},
        {"a device the list does not name yet", 3, "10.6.3.9"},
        {"a listed device at another address", 0, "10.6.3.7"},
        {"a device at an address another device holds", 4, "10.6.3.3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        const TqString id =
            c.index < bundles.size() ? bundles[c.index].clientId : "gossip-new-" + TqString::number(int(c.index));
        const TqString ip = c.reservedIp ? TqString(c.reservedIp) : bundles[c.index].reservedIp;
        // Issued a second later than anything before: a newer bundle of its device.
        const OfflinePeerBundle fresh = issue(id, ip, [](OfflinePeerBundle& b) { b.issuedAt += 1; });
        if (c.index < bundles.size())
            bundles[c.index] = fresh;
        else
            bundles.push_back(fresh);
        const std::string file = stamp();
        EXPECT_TRUE(gossip(fresh));
        EXPECT_EQ(fingerprints(), expected());
        EXPECT_TRUE(directoryAsRebuilt());
        EXPECT_NE(stamp(), file);
        EXPECT_NE(tqtest::readText(cacheFile).find(fresh.identity.fingerprint.toStdString()), std::string::npos);
        // The live list is the cached list.
        on([&] {
            EXPECT_TRUE(text(agent->vpnEndpointDevicesByHotspot_["hs-1"]) ==
                        text(agent->meshOfflineCachedPeers_["hs-1"]));
        });
    }
}

TEST_F(OfflineGossip, GossipIsHandledWithinABudgetPerSender) {
    // A sender's turns an hour apart: the second gossip of a sender is refused however long the cache
    // writes and the key making between the two take.
    on([&] { agent->meshOfflineGossipBudget_.intervalMs = 3600 * 1000; });
    // Newer bundles one after the other, so that each one handled shows in the directory.
    const auto newer = [&](std::size_t index) {
        bundles[index] =
            issue(bundles[index].clientId, bundles[index].reservedIp, [](OfflinePeerBundle& b) { b.issuedAt += 1; });
        return bundles[index];
    };
    EXPECT_TRUE(gossip(newer(0), 30001));
    const std::vector<TqString> first = expected();
    // The same sender again at once: refused, nothing filed.
    EXPECT_FALSE(gossip(newer(0), 30001));
    EXPECT_EQ(fingerprints(), first);
    // Another sender, and the same sender with a peer list: each has a turn of its own.
    EXPECT_TRUE(gossip(newer(0), 30002));
    EXPECT_TRUE(gossip(bundles[1], 30001, true));
}

TEST(OfflineSenderBudget, OneTurnPerSenderPerIntervalWithinABudgetForAll) {
    OrvexVpnAgent::MeshOfflineSenderBudget_ budget(500, 4, 3);
    struct Step {
        std::int64_t at;
        const char* sender;
        bool allowed;
    } const steps[] = {
        {1000, "a", true},  {1100, "a", false}, {1499, "a", false},
        {1500, "a", true},  {1500, "b", true},  {1600, "c", true}, // the fourth turn of the second that began at 1000
        {1700, "d", false},                                        // over the budget of that second
        {2000, "d", true}, // a new second; "a" and "b", not heard for 500 ms, are forgotten
        {2100, "d", false}, {2100, "e", true},  {2200, "f", true}, // "c", "e", "f": "c" stale for "f"
        {2300, "g", true},  // "d", "e", "f" all recent: the oldest ("d") is forgotten
        {2400, "d", false}, // a new sender again, but over the budget of the second
        {3000, "d", true},  // a new second
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(std::string(step.sender) + " at " + std::to_string(step.at));
        EXPECT_EQ(budget.allow(step.sender, step.at), step.allowed);
        EXPECT_LE(budget.lastAt.size(), 3u);
    }
}

} // namespace
