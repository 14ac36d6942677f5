// Control texts that wait behind a peer list read on the agent's worker, with the list held there by
// the job hook until the test lets it go: the connection ends meanwhile (what waited of it is
// dropped and changes nothing, the next connection's texts go on), and more waits than the bound
// allows (the newest list of each hotspot stays, then the oldest lists go, then the new text).

#include "support/meshagentpair.h"
#include "support/tqwaitfor.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

class ControlTextsBehindAList : public MeshSessionTest {
protected:
    void SetUp() override {
        MeshSessionTest::SetUp();
        agent = addAgent("texts-a", "10.6.0.2").agent.get();
        on([&] {
            // Lists go to the worker, welcomes and other short texts are handled on the agent's thread.
            agent->meshPeerListOffThreadBytes_ = 200;
            agent->assignedIp_ = "10.6.0.2";
            agent->meshPeerListJobHook_ = [gate = gate] {
                gate->entered.fetch_add(1);
                tqtest::waitFor([&] { return gate->open.load(); });
            };
        });
    }
    void TearDown() override {
        gate->open = true;
        MeshSessionTest::TearDown();
    }

    // A peer list for `hotspot` whose first device is `first`, padded to one length for all.
    static TqString list(const char* hotspot, const char* first) {
        std::string text = std::string(R"({"type":"mesh-v2-peers","hotspot":")") + hotspot + R"(","peers":[{"id":")" +
                           first + R"("}],"pad":")";
        text.resize(300, 'p');
        return TqString(text + "\"}");
    }
    // The first device of the list in force for `hotspot`, or empty.
    std::string listed(const char* hotspot) {
        std::string first;
        on([&] {
            const auto found = agent->vpnEndpointDevicesByHotspot_.find(hotspot);
            if (found != agent->vpnEndpointDevicesByHotspot_.end() && !found->second.empty())
                first = found->second[0].toObject()["id"].toString().toStdString();
        });
        return first;
    }
    // The first text is held on the worker; the others wait behind it.
    void receiveHeld(std::vector<TqString> const& texts) {
        gate->open = false;
        for (TqString const& text : texts)
            on([&] { agent->onWsTextReceived_(text); });
        ASSERT_TRUE(tqtest::waitFor([&] { return gate->entered.load() > 0; }));
    }
    void receive(TqString const& text) {
        on([&] { agent->onWsTextReceived_(text); });
    }
    void release() {
        gate->open = true;
        bool idle = false;
        ASSERT_TRUE(tqtest::waitFor([&] {
            on([&] { idle = agent->meshPeerListJobsInFlight_ == 0 && agent->meshControlBacklog_.empty(); });
            return idle;
        }));
    }
    // The texts waiting, by their first device (lists) or whole (other texts).
    std::vector<std::string> waiting() {
        std::vector<std::string> out;
        on([&] {
            std::uint64_t bytes = 0;
            for (auto const& text : agent->meshControlBacklog_) {
                const std::string whole = text.text.toStdString();
                const auto id = whole.find(R"("id":")");
                out.push_back(id == std::string::npos ? whole : whole.substr(id + 6, whole.find('"', id + 6) - id - 6));
                bytes += text.text.size();
            }
            EXPECT_EQ(bytes, agent->meshControlBacklogBytes_);
            EXPECT_LE(bytes, agent->meshControlBacklogMaxBytes_);
        });
        return out;
    }
    std::string log() const { return tqtest::readText(devices.front()->logPath); }

    struct Gate {
        std::atomic<int> entered{0};
        std::atomic<bool> open{true};
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    OrvexVpnAgent* agent = nullptr;
};

// The connection ends while a list of it is read and a welcome of it waits (with another address).
// Neither may act afterwards: the address, the unauthenticated channel and the grace timer the end
// armed all stay. Texts of the next connection wait behind the dropped list and are handled.
TEST_F(ControlTextsBehindAList, TextsOfAnEndedConnectionAreDroppedAndTheNextConnectionsGoOn) {
    receiveHeld({list("hs-x", "x-1"), TqString(R"({"ok": true, "ip": "10.6.0.99", "subnet": "10.6.0.0/24"})"),
                 list("hs-y", "y-1")});
    EXPECT_EQ(waiting().size(), 2u);
    on([&] {
        agent->onWsDisconnected_();
        // What the end arms when the offline mesh can take over.
        agent->meshOfflineGraceTimer_->start(60000);
    });
    EXPECT_TRUE(waiting().empty());
    receive(TqString(R"({"type": "order-probe-next"})"));
    receive(list("hs-z", "z-1"));
    release();

    on([&] {
        EXPECT_EQ(agent->assignedIp_.toStdString(), "10.6.0.2");
        EXPECT_FALSE(agent->wsAuthenticated_);
        EXPECT_TRUE(agent->meshOfflineGraceTimer_->isActive());
    });
    EXPECT_EQ(listed("hs-x"), "");
    EXPECT_EQ(listed("hs-y"), "");
    EXPECT_EQ(listed("hs-z"), "z-1");
    const std::string text = log();
    EXPECT_EQ(text.find("10.6.0.99"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropped 2 control text(s) of an ended connection"), std::string::npos) << text;
    EXPECT_NE(text.find("order-probe-next"), std::string::npos) << text;
}

// Past the bound, a waiting list that a newer one of its hotspot replaces goes; texts that are no
// lists keep their place; the newest list of each hotspot is the one applied.
TEST_F(ControlTextsBehindAList, PastTheBoundOnlyTheNewestListOfEachHotspotWaits) {
    const TqString probe(R"({"type": "order-probe"})");
    on([&] { agent->meshControlBacklogMaxBytes_ = 3 * list("hs-a", "a-0").size() + probe.size(); });
    receiveHeld({list("hs-a", "a-1")});
    for (TqString const& text : {list("hs-a", "a-2"), list("hs-b", "b-1"), probe, list("hs-a", "a-3")})
        receive(text);
    // Within the bound, every list waits.
    EXPECT_EQ(waiting(), (std::vector<std::string>{"a-2", "b-1", probe.toStdString(), "a-3"}));
    receive(list("hs-b", "b-2"));
    EXPECT_EQ(waiting(), (std::vector<std::string>{probe.toStdString(), "a-3", "b-2"}));
    receive(list("hs-a", "a-4"));
    receive(list("hs-c", "c-1"));
    EXPECT_EQ(waiting(), (std::vector<std::string>{probe.toStdString(), "b-2", "a-4", "c-1"}));
    release();

    EXPECT_EQ(listed("hs-a"), "a-4");
    EXPECT_EQ(listed("hs-b"), "b-2");
    EXPECT_EQ(listed("hs-c"), "c-1");
    const std::string text = log();
    EXPECT_NE(text.find("Dropped 2 waiting control text(s)"), std::string::npos) << text;
    EXPECT_NE(text.find("order-probe"), std::string::npos) << text;
}

// When the newest lists of distinct hotspots alone pass the bound, the oldest go; a text that is no
// list and does not fit is dropped itself, and so is any text past the count bound.
TEST_F(ControlTextsBehindAList, PastTheBoundTheOldestListsGoAndThenTheNewText) {
    const TqString probe(R"({"type": "order-probe"})");
    on([&] {
        agent->meshControlBacklogMaxBytes_ = 2 * list("hs-a", "a-0").size() + probe.size() + 40;
        agent->meshControlBacklogMaxTexts_ = 4;
    });
    receiveHeld({list("hs-a", "a-1")});
    for (TqString const& text : {list("hs-b", "b-1"), probe, list("hs-c", "c-1"), list("hs-d", "d-1")})
        receive(text);
    EXPECT_EQ(waiting(), (std::vector<std::string>{probe.toStdString(), "c-1", "d-1"}));
    // A text that is no list and does not fit: dropped, the waiting lists stay.
    receive(TqString(R"({"type": "too-long", "pad": ")" + std::string(200, 'p') + "\"}"));
    EXPECT_EQ(waiting(), (std::vector<std::string>{probe.toStdString(), "c-1", "d-1"}));
    // Short texts up to the count: the fourth fits, the fifth does not.
    receive(TqString(R"({"type": "short-1"})"));
    receive(TqString(R"({"type": "short-2"})"));
    EXPECT_EQ(waiting(), (std::vector<std::string>{probe.toStdString(), "c-1", "d-1", R"({"type": "short-1"})"}));
    release();

    EXPECT_EQ(listed("hs-b"), "");
    EXPECT_EQ(listed("hs-c"), "c-1");
    EXPECT_EQ(listed("hs-d"), "d-1");
}

} // namespace
