// The agent files the control server's peer lists in its offline cache: a list that changed nothing
// leaves the cache file as it was (the server repeats its list on every request), whatever text it
// came in; a new bundle is checked and written; and a repeated text is applied again once something
// else has changed the directory since.

#include "agent/mesh/orvexmeshofflinecache.h"
#include "support/meshagentpair.h"
#include "support/meshv2testissuer.h"

#include <sys/stat.h>

namespace {

class OfflineCacheOnTheAgent : public MeshSessionTest {
protected:
    void SetUp() override {
        MeshSessionTest::SetUp();
        agent = addAgent("cache-a", "10.6.0.2").agent.get();
        for (int i = 0; i < 3; ++i)
            bundles.push_back(issuer.issue("hs-1", "cache-peer-" + TqString::number(i),
                                           "10.6.3." + TqString::number(i + 1),
                                           tqtest::MeshV2TestIssuer::makeIdentity()));
        const OrvexMeshOfflineLocalAssignment own =
            tqtest::assignmentFor(issuer.issue("hs-1", "cache-a", "10.6.0.2", tqtest::MeshV2TestIssuer::makeIdentity()));
        on([&] {
            agent->assignedIp_ = own.ip;
            agent->assignedSubnet_ = own.subnet;
            agent->assignedGateway_ = own.gateway;
            agent->assignedPrefix_ = own.prefix;
            agent->assignedMtu_ = own.mtu;
            agent->persistMeshOfflineLocalAssignment_("hs-1", own.offlineBundle);
            cacheFile = OrvexMeshOfflineCacheStore(TqString("ORVEX"), TqString("OrvexVpnAgent")).filePath().toStdString();
        });
        ASSERT_FALSE(stamp().empty()) << "the own assignment was not written to " << cacheFile;
    }

    // The peer list message as the server sends it (peers with their bundles, as the stand-in lists them).
    // `extra` bundles are listed after the hotspot's own.
    TqString listText(TqJsonDocument::JsonFormat format = TqJsonDocument::Compact,
                      std::vector<orvex::meshv2::OfflinePeerBundle> const& extra = {}) const {
        TqJsonArray peers;
        for (auto const* list : {&bundles, &extra})
            for (auto const& bundle : *list) {
                TqJsonObject peer = tqtest::peerObjectFor(bundle);
                peer["id"] = bundle.clientId;
                peers.append(peer);
            }
        TqJsonObject message;
        message["type"] = TqString("mesh-v2-peers");
        message["hotspot"] = TqString("hs-1");
        message["peers"] = peers;
        return TqJsonDocument(message).toJson(format);
    }
    void receive(TqString const& text) {
        on([&] { agent->onWsTextReceived_(text); });
    }
    // A replaced file has a new inode (it is written beside and renamed over) and a new time.
    std::string stamp() const {
        struct stat st{};
        if (::stat(cacheFile.c_str(), &st) != 0)
            return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    // The fingerprint each listed peer has in the agent's directory, in list order ("" when missing).
    std::vector<TqString> listed() {
        std::vector<TqString> out;
        on([&] {
            for (auto const& bundle : bundles) {
                OrvexMeshPeerRecord const* record = agent->meshPeerDirectory_.findByClientId(bundle.clientId);
                out.push_back(record ? record->identity.fingerprint : TqString());
            }
        });
        return out;
    }
    std::vector<TqString> fingerprints() const {
        std::vector<TqString> out;
        for (auto const& bundle : bundles)
            out.push_back(bundle.identity.fingerprint);
        return out;
    }

    tqtest::MeshV2TestIssuer issuer;
    std::vector<orvex::meshv2::OfflinePeerBundle> bundles;
    OrvexVpnAgent* agent = nullptr;
    std::string cacheFile;
};

TEST_F(OfflineCacheOnTheAgent, AnUnchangedPeerListLeavesTheFileAloneAndANewBundleIsWritten) {
    receive(listText());
    const std::string first = stamp();
    const std::string content = tqtest::readText(cacheFile);
    for (auto const& bundle : bundles)
        EXPECT_NE(content.find(bundle.clientId.toStdString()), std::string::npos) << content;
    EXPECT_EQ(listed(), fingerprints());

    // The same list: in the same text, and in another text of the same peers.
    receive(listText());
    EXPECT_EQ(stamp(), first);
    receive(listText(TqJsonDocument::Indented));
    EXPECT_EQ(stamp(), first);
    receive(listText());
    EXPECT_EQ(stamp(), first);
    // Another list that files as the same: a device whose bundle another key signed is left out.
    const tqtest::MeshV2TestIssuer stranger;
    receive(listText(TqJsonDocument::Compact,
                     {stranger.issue("hs-1", "cache-stranger", "10.6.3.9", tqtest::MeshV2TestIssuer::makeIdentity())}));
    EXPECT_EQ(stamp(), first);
    EXPECT_EQ(tqtest::readText(cacheFile), content);
    EXPECT_EQ(listed(), fingerprints());

    // One device comes with a new identity and bundle: checked, listed and written.
    bundles[1] = issuer.issue("hs-1", bundles[1].clientId, bundles[1].reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
    receive(listText());
    const std::string second = stamp();
    EXPECT_NE(second, first);
    EXPECT_NE(tqtest::readText(cacheFile).find(bundles[1].identity.fingerprint.toStdString()), std::string::npos);
    EXPECT_EQ(listed(), fingerprints());
    receive(listText());
    EXPECT_EQ(stamp(), second);
}

TEST_F(OfflineCacheOnTheAgent, ARepeatedListTextIsAppliedAgainOnceTheDirectoryChanged) {
    const TqString text = listText();
    receive(text);
    EXPECT_EQ(listed(), fingerprints());

    // The directory is emptied (as a workspace reset does): the same text fills it again.
    on([&] { agent->clearMeshPeerDirectory_(); });
    EXPECT_EQ(listed(), std::vector<TqString>(bundles.size()));
    receive(text);
    EXPECT_EQ(listed(), fingerprints());

    // Another list of the hotspot came another way (a welcome's): the repeated text replaces it.
    on([&] { agent->applyMeshPeerList_("hs-1", TqJsonArray()); });
    EXPECT_EQ(listed(), std::vector<TqString>(bundles.size()));
    receive(text);
    EXPECT_EQ(listed(), fingerprints());

    // A repeated text is still logged as received, within the line's rate.
    const std::string log = tqtest::readText(devices.front()->logPath);
    EXPECT_NE(log.find("Mesh V2 peer directory received for hs-1: 3 devices"), std::string::npos) << log;
}

} // namespace
