// Real traffic between two agents: each runs on its own loop in a network namespace of its own with a
// real TUN device; the stand-in control server (over TLS) and the stand-in UDP relay live in A's
// namespace, B reaches them over a veth pair. Short iperf3 runs (TCP, then UDP in 64-byte packets)
// from A to B's overlay address cross the tunnel sealed, through the control channel or the relay.

#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "support/meshnetnspair.h"
#include "support/meshudprelay.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqchildprocess.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.98.0.1";

TqJsonObject json(std::string const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error);
    return document.root().toObject();
}

// What an iperf3 client reported (its JSON), as far as the tests look at it.
struct Iperf {
    bool ran = false;
    double receivedBytes = 0; // TCP: what the server received
    double packets = 0;       // UDP: datagrams sent
    double lostPercent = 100; // UDP: of those, lost on the way
    std::string text;
};

class MeshTrafficTest : public tqtest::MeshNetnsPairTest {
protected:
    MeshTrafficTest()
        : MeshNetnsPairTest({"tr", "traffic-a", "traffic-b", "TrafficAgent", kServerAddress, "10.98.0.2", "orvextr",
                             "10.67.0.250", "10.67.0.0/24", "iperf3"}) {}

    // One iperf3 test from A to an iperf3 server on B's overlay address. The server takes one test
    // and ends; the client is started again until the server answers (it listens once its process
    // runs, which nothing here can wait on).
    Iperf iperf(std::vector<std::string> const& clientOptions) {
        const std::string target = overlay(*b).toStdString();
        tqtest::ChildResult serverResult;
        std::thread serverThread(
            [&] { serverResult = runIn(*b, {"iperf3", "-s", "-1", "-B", target, "-p", "5311"}, 40s); });
        Iperf report;
        std::vector<std::string> argv = {"iperf3", "-c", target, "-p", "5311", "-J", "--connect-timeout", "3000"};
        argv.insert(argv.end(), clientOptions.begin(), clientOptions.end());
        tqtest::ChildResult client;
        TqJsonObject result;
        // iperf3 reports a refused connection in its JSON ("error") and may still exit with 0.
        const auto done = [&] { return client.succeeded() && !result.contains("error"); };
        tqtest::waitFor(
            [&] {
                client = runIn(*a, argv, 30s);
                result = json(client.out);
                return done() || client.timedOut;
            },
            30s, 100ms);
        serverThread.join();
        report.text = client.out + client.err + serverResult.err;
        if (!done())
            return report;
        report.ran = true;
        const TqJsonObject end = result["end"].toObject();
        report.receivedBytes = end["sum_received"].toObject()["bytes"].toDouble();
        const TqJsonObject sum = end["sum"].toObject();
        report.packets = sum["packets"].toDouble();
        report.lostPercent = sum["lost_percent"].toDouble();
        return report;
    }

    void runTraffic() {
        // TCP for two seconds: the stream crosses the tunnel both ways (data and acknowledgements).
        const std::uint64_t before = rx(*b);
        const Iperf tcp = iperf({"-t", "2"});
        ASSERT_TRUE(tcp.ran) << tcp.text << log(*a) << log(*b);
        EXPECT_GT(tcp.receivedBytes, 64.0 * 1024) << tcp.text;
        EXPECT_GT(rx(*b) - before, 50u);

        // UDP in 64-byte datagrams at a rate a loaded two-core machine under a sanitizer carries:
        // most must arrive (a few may be dropped on a full path, which the data plane allows).
        const Iperf udp = iperf({"-u", "-l", "64", "-b", "200k", "-t", "2"});
        ASSERT_TRUE(udp.ran) << udp.text << log(*a) << log(*b);
        EXPECT_GT(udp.packets, 100.0) << udp.text;
        EXPECT_LT(udp.lostPercent, 50.0) << udp.text;
    }
};

TEST_F(MeshTrafficTest, Iperf3ThroughTheControlChannel) {
    configureServer(false);
    bringUp();
    runTraffic();
    EXPECT_GT(server->relayedBinaries(), 100);
    EXPECT_EQ(relay->forwarded(), 0u);
}

TEST_F(MeshTrafficTest, Iperf3ThroughTheUdpRelay) {
    configureServer(true);
    bringUp();
    ASSERT_TRUE(tqtest::waitFor(
        [&] {
            return onLoop(*a, [&] { return a->agent->meshUdpReady_; }) &&
                   onLoop(*b, [&] { return b->agent->meshUdpReady_; });
        },
        20s))
        << log(*a) << log(*b);
    runTraffic();
    EXPECT_GT(relay->forwarded(), 100u);
    EXPECT_EQ(server->relayedBinaries(), 0) << "the data went by the relay";
}

} // namespace
