// The agent files the control server's peer lists in its offline cache: a list that changed nothing
// leaves the cache file as it was (the server repeats its list on every request), whatever text it
// came in; a new bundle is checked and written; and a repeated text is applied again once something
// else has changed the directory since. All of it holds whether the agent reads a list on its own
// thread or, as it does with large texts, on its worker; for the worker, also that control texts keep
// their order, that a list applied later is never overwritten by an older one that finished later,
// and that the agent can go while a list is being read.
//
// The file is written on the worker, changes gathered for a moment: none is written per message, the
// last state is on disk when the agent is gone (also when it goes while a write is under way), only
// hotspots with peers or an own assignment are kept, and no more than a bound of hotspots. A real
// agent process that a server floods with lists for ever new hotspots keeps answering its console.

#include "agent/mesh/orvexmeshofflinecache.h"
#include "support/meshagentpair.h"
#include "support/meshv2testissuer.h"
#include "support/orvexcontrolserver.h"
#include "support/tqagentprocess.h"
#include "support/tqnetns.h"
#include "support/tqrpccaller.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace {

class OfflineCacheOnTheAgent : public MeshSessionTest {
protected:
    void SetUp() override {
        MeshSessionTest::SetUp();
        agent = addAgent("cache-a", "10.6.0.2").agent.get();
        // Writes are queued at once: settle() then finds each change on disk.
        on([&] { agent->meshOfflineCacheWriteDelayMs_ = 0; });
        if (offThread())
            on([&] { agent->meshPeerListOffThreadBytes_ = 0; });
        for (int i = 0; i < 3; ++i)
            bundles.push_back(issuer.issue("hs-1", "cache-peer-" + TqString::number(i),
                                           "10.6.3." + TqString::number(i + 1),
                                           tqtest::MeshV2TestIssuer::makeIdentity()));
        const OrvexMeshOfflineLocalAssignment own =
            tqtest::assignmentFor(issuer.issue("hs-1", "cache-a", "10.6.0.2", tqtest::MeshV2TestIssuer::makeIdentity()));
        on([&] {
            tqtest::takeOwnAssignment(*agent, "hs-1", own);
            cacheFile = OrvexMeshOfflineCacheStore(TqString("ORVEX"), TqString("OrvexVpnAgent")).filePath().toStdString();
        });
        settle();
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
    virtual bool offThread() const { return false; }
    void receive(TqString const& text) {
        on([&] { agent->onWsTextReceived_(text); });
        settle();
    }
    // Every text read and applied, its cache changes handed to the worker, and the worker idle (the
    // file written).
    void settle() {
        bool idle = false;
        ASSERT_TRUE(tqtest::waitFor([&] {
            on([&] {
                idle = agent->meshPeerListJobsInFlight_ == 0 && agent->meshControlBacklog_.empty() &&
                       !agent->meshOfflineCacheWritePending_();
            });
            return idle;
        }));
        agent->meshPeerListPool_->waitForDone();
    }
    std::string stamp() const { return tqtest::fileStamp(cacheFile); }
    // The fingerprint each listed peer has in the agent's directory, in list order ("" when missing).
    std::vector<TqString> listed() { return directoryFingerprints(*agent, bundles); }
    std::vector<TqString> fingerprints() const { return bundleFingerprints(bundles); }

    tqtest::MeshV2TestIssuer issuer;
    std::vector<orvex::meshv2::OfflinePeerBundle> bundles;
    OrvexVpnAgent* agent = nullptr;
    std::string cacheFile;
};

class OfflineCacheInlineAndOffThread : public OfflineCacheOnTheAgent, public ::testing::WithParamInterface<bool> {
protected:
    bool offThread() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Reading, OfflineCacheInlineAndOffThread, ::testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "OffThread" : "Inline"); });

TEST_P(OfflineCacheInlineAndOffThread, AnUnchangedPeerListLeavesTheFileAloneAndANewBundleIsWritten) {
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

TEST_P(OfflineCacheInlineAndOffThread, ARepeatedListTextIsAppliedAgainOnceTheDirectoryChanged) {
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
    settle();
    EXPECT_EQ(listed(), std::vector<TqString>(bundles.size()));
    receive(text);
    EXPECT_EQ(listed(), fingerprints());

    // A repeated text is still logged as received, within the line's rate.
    const std::string log = tqtest::readText(devices.front()->logPath);
    EXPECT_NE(log.find("Mesh V2 peer directory received for hs-1: 3 devices"), std::string::npos) << log;
}

TEST_F(OfflineCacheOnTheAgent, ABundleAcceptedOnTheLocalNetworkReachesTheFile) {
    receive(listText());
    const orvex::meshv2::OfflinePeerBundle newcomer =
        issuer.issue("hs-1", "cache-newcomer", "10.6.3.7", tqtest::MeshV2TestIssuer::makeIdentity());
    bool accepted = false;
    on([&] { accepted = agent->acceptMeshOfflineBundle_(newcomer, TqString(), TqString("192.0.2.7"), 4000); });
    ASSERT_TRUE(accepted);
    settle();
    EXPECT_NE(tqtest::readText(cacheFile).find(newcomer.identity.fingerprint.toStdString()), std::string::npos);
}

// Lists read on the worker, held there by the job hook until the test lets them go.
class PeerListOffThread : public OfflineCacheOnTheAgent {
protected:
    bool offThread() const override { return true; }
    void SetUp() override {
        OfflineCacheOnTheAgent::SetUp();
        on([&] {
            agent->meshPeerListJobHook_ = [gate = gate] {
                gate->entered.fetch_add(1);
                tqtest::waitFor([&] { return gate->open.load(); });
            };
        });
    }
    void TearDown() override {
        gate->open = true;
        OfflineCacheOnTheAgent::TearDown();
    }
    // The texts go in while the first is held on the worker.
    void receiveHeld(std::vector<TqString> const& texts) {
        gate->open = false;
        for (TqString const& text : texts)
            on([&] { agent->onWsTextReceived_(text); });
        ASSERT_TRUE(tqtest::waitFor([&] { return gate->entered.load() > 0; }));
    }
    void release() {
        gate->open = true;
        settle();
    }
    std::string log() const { return tqtest::readText(devices.front()->logPath); }

    struct Gate {
        std::atomic<int> entered{0};
        std::atomic<bool> open{true};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(PeerListOffThread, TextsKeepTheirOrderBehindAListBeingRead) {
    const std::vector<TqString> before = fingerprints();
    const TqString first = listText();
    bundles[2] = issuer.issue("hs-1", bundles[2].clientId, bundles[2].reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
    const TqString second = listText();
    // An unknown kind of message is logged as it comes: it must come after the first list's line.
    receiveHeld({first, TqString(R"({"type": "order-probe"})"), second});
    // Nothing is applied while the first list is read, and the texts behind it wait.
    std::size_t waiting = 0;
    on([&] { waiting = agent->meshControlBacklog_.size(); });
    EXPECT_EQ(waiting, 2u);
    EXPECT_EQ(listed(), std::vector<TqString>(bundles.size()));
    EXPECT_EQ(log().find("order-probe"), std::string::npos);

    release();
    EXPECT_EQ(listed(), fingerprints());
    EXPECT_NE(before, fingerprints());
    const std::string text = log();
    const auto received = text.find("Mesh V2 peer directory received for hs-1: 3 devices");
    const auto probe = text.find("order-probe");
    ASSERT_NE(received, std::string::npos) << text;
    ASSERT_NE(probe, std::string::npos) << text;
    EXPECT_LT(received, probe);
    EXPECT_NE(tqtest::readText(cacheFile).find(bundles[2].identity.fingerprint.toStdString()), std::string::npos);
}

TEST_F(PeerListOffThread, AnOlderListThatFinishesLaterDoesNotOverwriteANewerOne) {
    receiveHeld({listText()});
    // A list filed another way while the first is read: the first, older, must not replace it.
    on([&] { agent->applyMeshPeerList_("hs-1", TqJsonArray()); });
    release();
    EXPECT_EQ(listed(), std::vector<TqString>(bundles.size()));
    std::uint64_t devices = 1;
    on([&] { devices = agent->meshPeerDirectory_.size(); });
    EXPECT_EQ(devices, 0u);

    // The next list goes through as usual.
    receive(listText());
    EXPECT_EQ(listed(), fingerprints());
}

TEST_F(PeerListOffThread, AListReadAgainstAnOwnAssignmentThatChangedIsCheckedAgainstTheNewOne) {
    receiveHeld({listText()});
    // The server moves to another signer: the list being read was checked against the old one.
    const tqtest::MeshV2TestIssuer other;
    const OrvexMeshOfflineLocalAssignment own =
        tqtest::assignmentFor(other.issue("hs-1", "cache-a", "10.6.0.2", tqtest::MeshV2TestIssuer::makeIdentity()));
    on([&] { agent->persistMeshOfflineLocalAssignment_("hs-1", own.offlineBundle); });
    release();
    // Listed (the directory takes the server's list), but none of its bundles is filed under the new
    // signer.
    EXPECT_EQ(listed(), fingerprints());
    std::size_t cached = 1;
    on([&] { cached = agent->meshOfflineCachedPeers_["hs-1"].size(); });
    EXPECT_EQ(cached, 0u);
}

TEST_F(PeerListOffThread, TheAgentCanGoWhileAListIsBeingReadAndAnAppliedListIsStillWritten) {
    bundles[1] = issuer.issue("hs-1", bundles[1].clientId, bundles[1].reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
    receiveHeld({listText(), listText(TqJsonDocument::Indented)});
    gate->open = true;
    // The first list is applied (its file write handed to the worker); the second goes to the
    // worker in turn. The agent is destroyed on its thread meanwhile: nothing of it may be touched
    // afterwards, and the write of the applied list is not lost.
    ASSERT_TRUE(tqtest::waitFor([&] { return listed() == fingerprints(); }));
    on([&] { devices.front()->agent.reset(); });
    agent = nullptr;
    EXPECT_NE(tqtest::readText(cacheFile).find(bundles[1].identity.fingerprint.toStdString()), std::string::npos);
}

// The hotspot ids of each member of the cache file ("localAssignmentsByHotspot" then
// "peersByHotspot"); a file that does not parse gives none.
std::pair<std::set<std::string>, std::set<std::string>> cachedHotspots(std::string const& path) {
    std::pair<std::set<std::string>, std::set<std::string>> out;
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(tqtest::readText(path)), error);
    const TqJsonObject root = document.root().toObject();
    for (auto const& [hotspot, value] : root["localAssignmentsByHotspot"].toObject())
        out.first.insert(hotspot.toStdString());
    for (auto const& [hotspot, value] : root["peersByHotspot"].toObject())
        out.second.insert(hotspot.toStdString());
    return out;
}

TEST_F(OfflineCacheOnTheAgent, ChangesAreWrittenTogetherOnceAndTheLastIsOnDiskWhenTheAgentGoes) {
    // Changes gather until the agent goes: none of them is written as it comes.
    on([&] { agent->meshOfflineCacheWriteDelayMs_ = 60 * 60 * 1000; });
    const std::string before = stamp();
    for (int round = 0; round < 3; ++round) {
        bundles[round] = issuer.issue("hs-1", bundles[round].clientId, bundles[round].reservedIp,
                                      tqtest::MeshV2TestIssuer::makeIdentity());
        on([&] { agent->onWsTextReceived_(listText()); });
    }
    EXPECT_EQ(listed(), fingerprints());
    EXPECT_EQ(stamp(), before);
    on([&] { devices.front()->agent.reset(); });
    agent = nullptr;
    const std::string content = tqtest::readText(cacheFile);
    for (auto const& bundle : bundles)
        EXPECT_NE(content.find(bundle.identity.fingerprint.toStdString()), std::string::npos) << content;
}

TEST_F(OfflineCacheOnTheAgent, ListsForHotspotsWithoutAnAssignmentAreNotKeptAndHotspotsAreBounded) {
    // Lists for many hotspots the device has no assignment in, naming peers with good bundles: none
    // of them is cached, and the agent keeps no more than its bound of hotspots' lists.
    TqJsonArray peers;
    for (auto const& bundle : bundles)
        peers.append(tqtest::peerObjectFor(bundle));
    constexpr int kHotspots = 300;
    for (int i = 0; i < kHotspots; ++i)
        on([&] { agent->applyMeshPeerList_("other-" + TqString::number(i), peers); });
    receive(listText());
    std::set<std::string> inMemory;
    std::size_t live = 0;
    std::size_t inputs = 0;
    on([&] {
        for (auto const& [hotspot, list] : agent->meshOfflineCachedPeers_)
            inMemory.insert(hotspot.toStdString());
        live = agent->vpnEndpointDevicesByHotspot_.size();
        inputs = agent->meshOfflinePeerInput_.size() + agent->meshPeerListAppliedTicket_.size();
    });
    EXPECT_EQ(inMemory, std::set<std::string>{"hs-1"});
    EXPECT_LE(live, OrvexVpnAgent::kMaxMeshHotspots_);
    EXPECT_LE(inputs, 2 * OrvexVpnAgent::kMaxMeshHotspots_);
    EXPECT_EQ(cachedHotspots(cacheFile), std::make_pair(std::set<std::string>{"hs-1"}, std::set<std::string>{"hs-1"}));
    EXPECT_EQ(listed(), fingerprints());
    // Forgetting is logged, within the line's rate.
    const std::string log = tqtest::readText(devices.front()->logPath);
    const std::size_t lines = tqtest::occurrences(log, " forgotten: more than 64 hotspots listed");
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LT(lines, 10u) << log;

    // The cached hotspot is not the one in use here: lists for other hotspots still never push it out.
    on([&] { tqtest::setConfig(*agent, "ws/hotspot", TqJsonValue(TqString("hs-elsewhere"))); });
    for (int i = kHotspots; i < 2 * kHotspots; ++i)
        on([&] { agent->applyMeshPeerList_("other-" + TqString::number(i), peers); });
    settle();
    bool kept = false;
    on([&] {
        kept = agent->meshOfflineLocalAssignments_.contains("hs-1") && !agent->meshOfflineCachedPeers_["hs-1"].empty();
    });
    EXPECT_TRUE(kept);
    EXPECT_EQ(cachedHotspots(cacheFile).second, std::set<std::string>{"hs-1"});
}

// Writes held on the worker by the write hook until the test lets them go.
class OfflineCacheWriteInFlight : public OfflineCacheOnTheAgent {
protected:
    struct Gate {
        std::atomic<int> entered{0};
        std::atomic<bool> open{false};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(OfflineCacheWriteInFlight, TheAgentCanGoWhileAWriteIsUnderWayAndTheLastChangeIsStillWritten) {
    on([&] {
        agent->meshOfflineCacheWriteHook_ = [gate = gate] {
            gate->entered.fetch_add(1);
            tqtest::waitFor([&] { return gate->open.load(); });
        };
    });
    bundles[0] =
        issuer.issue("hs-1", bundles[0].clientId, bundles[0].reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
    on([&] { agent->onWsTextReceived_(listText()); });
    ASSERT_TRUE(tqtest::waitFor([&] { return gate->entered.load() == 1; }));
    // A newer list while the first one's write is held; then the agent goes, its end waiting for the
    // write under way before it writes the newer list.
    bundles[1] =
        issuer.issue("hs-1", bundles[1].clientId, bundles[1].reservedIp, tqtest::MeshV2TestIssuer::makeIdentity());
    on([&] { agent->onWsTextReceived_(listText()); });
    std::thread goes([&] { on([&] { devices.front()->agent.reset(); }); });
    gate->open = true;
    goes.join();
    agent = nullptr;
    const std::string content = tqtest::readText(cacheFile);
    for (auto const& bundle : bundles)
        EXPECT_NE(content.find(bundle.identity.fingerprint.toStdString()), std::string::npos) << content;
}

// A real agent process aimed at a stand-in server that, once it has welcomed the device (with its
// signed assignment for "hs-1"), sends small peer lists for ever new hotspot ids as fast as the agent
// takes them.
class OfflineCacheFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tqtest::ControlServer::unavailableReason();
        if (why.empty() && !tqtest::runCommand({"/usr/bin/python3", "-c", "import cryptography"}).succeeded())
            why = "python3-cryptography is not installed";
        if (!why.empty())
            GTEST_SKIP() << why;
    }

    std::string cacheFile() const {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(world.path()))
            if (entry.path().filename() == "mesh-offline-cache.json")
                return entry.path().string();
        return std::string();
    }

    tqtest::AgentWorld world;
};

TEST_F(OfflineCacheFloodTest, TheAgentKeepsAnsweringAndCachesOnlyItsOwnHotspotWhileListsForNewHotspotsPourIn) {
    // In a network namespace of its own: the welcomed agent opens its TUN and routes there, not on
    // the machine's own network (and the stand-in server listens there too).
    std::string netnsError;
    const bool ran = tqtest::runInNetns(
        [&] {
            using namespace std::chrono_literals;
            tqtest::ControlServer server(true, "127.0.0.1", "orvex_hostile_control_server.py");
            ASSERT_TRUE(server.ok()) << server.failure();
            TqJsonObject settings = tqtest::meshRelaySettings("10.66.0.2", "10.66.0.0/24");
            settings["offline_bundles"] = TqJsonValue(true);
            settings["offline_hotspot"] = TqJsonValue(TqString("hs-1"));
            ASSERT_TRUE(server.configure(settings));

            TqJsonObject params;
            params["client/id"] = TqJsonValue(TqString("flooded-device"));
            params["ws/host"] = TqJsonValue(TqString("localhost"));
            params["ws/port"] = TqJsonValue(int(server.port()));
            params["ws/secure"] = TqJsonValue(true);
            params["ws/hotspot"] = TqJsonValue(TqString("hs-1"));
            params["ws/ca_file"] = TqJsonValue(TqString(server.caFile()));
            params["ws/device_token"] = TqJsonValue(TqString("tok-flooded"));
            params["startup/connect_ws"] = TqJsonValue(true);
            params["log/to_file"] = TqJsonValue(true);
            params["log/file_path"] = TqJsonValue(TqString(world.file("agent.log")));
            TqJsonObject node;
            node["params"] = TqJsonValue(params);
            ASSERT_TRUE(tqtest::writeFileBytes(world.file("node.json"),
                                               TqJsonDocument(node).toJson(TqJsonDocument::Compact).toStdString()));
            tqtest::AgentProcess agent(world, {"--sys=" + world.sys(), "--config_file=" + world.file("node.json")});
            tq::ipc::Registry address = world.address();
            ASSERT_TRUE(agent.waitReady(address, 60s)) << tqtest::runText(agent);
            // Welcomed, and the own assignment is on disk.
            ASSERT_TRUE(tqtest::waitFor(
                [&] { return !cacheFile().empty() && cachedHotspots(cacheFile()).first.count("hs-1"); }, 30s))
                << tqtest::runText(agent) << server.errors();

            TqJsonObject flood;
            flood["cmd"] = TqJsonValue(TqString("flood_peer_lists"));
            flood["seconds"] = TqJsonValue(30);
            flood["hotspot_of_peers"] = TqJsonValue(TqString("hs-1"));
            ASSERT_TRUE(server.commandOk(flood)) << server.errors();
            TqJsonObject state;
            state["cmd"] = TqJsonValue(TqString("flood_state"));
            auto sent = [&] { return server.command(state)["sent"].toLongLong(); };

            // The console's calls are answered while the lists pour in, each within a bound generous
            // enough for two loaded cores (tens of milliseconds on idle ones), where a loop blocked on
            // the file took tens of seconds.
            static std::atomic<unsigned long> callId{7100000};
            const auto flooding = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - flooding < 3s) {
                const auto asked = std::chrono::steady_clock::now();
                const auto reply = tqtest::callRemote(address, "tunIsOpen", callId++, 20s);
                const auto took = std::chrono::steady_clock::now() - asked;
                ASSERT_TRUE(reply.has_value()) << "no answer within 20 s while " << sent() << " lists were sent";
                EXPECT_LT(took, 15s) << "after " << sent() << " lists";
            }
            const long long before = sent();
            EXPECT_GT(before, 2000) << "the flood was too slow to show anything";
            const auto asked = std::chrono::steady_clock::now();
            const auto reply = tqtest::callRemote(address, "requestShutdown", callId++, 20s);
            ASSERT_TRUE(reply.has_value()) << "requestShutdown unanswered while the lists pour in";
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
            EXPECT_TRUE(reply->value);
            ASSERT_TRUE(agent.wait(20s)) << tqtest::runText(agent);
            EXPECT_TRUE(agent.exited() && agent.exitCode() == 0) << tqtest::runText(agent);
            EXPECT_EQ(agent.err().find("Sanitizer"), std::string::npos) << tqtest::runText(agent);

            // The file holds the one hotspot the device has an assignment in, with its peers.
            EXPECT_EQ(cachedHotspots(cacheFile()),
                      std::make_pair(std::set<std::string>{"hs-1"}, std::set<std::string>{"hs-1"}));
            EXPECT_NE(tqtest::readText(cacheFile()).find("\"clientId\": \"flooded-device\""), std::string::npos);
            const std::string log = tqtest::readText(world.file("agent.log"));
            EXPECT_NE(log.find("Mesh V2 peer directory received for flood-"), std::string::npos) << log.substr(0, 4096);
        },
        &netnsError);
    ASSERT_TRUE(ran) << netnsError;
}

} // namespace
