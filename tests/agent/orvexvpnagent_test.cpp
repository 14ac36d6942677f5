#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"
#include "support/orvexagenttest.h"
#include "support/tqchildprocess.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrpccaller.h"
#include "support/tqrunon.h"
#include "support/tqwaitfor.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using tqtest::adoptAgentNames;

// A child prints "pid=<n>" first; its dispatch table is removed with the sandbox.
void adoptChildPid(tqtest::IpcSandbox& sandbox, const std::string& out) {
    const std::size_t at = out.find("pid=");
    if (at != std::string::npos)
        sandbox.adoptPid(static_cast<std::uint32_t>(std::stoul(out.substr(at + 4))));
}

void printPid() {
    std::printf("pid=%d\n", int(::getpid()));
    std::fflush(stdout);
}

TqString uniqueObjectName() {
    static std::atomic<int> counter{0};
    return TqString("Agent") + TqString::number(counter++);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// One agent on a loop thread of this process, in a sandboxed configuration root.
class OrvexVpnAgentTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.start()); }
    void TearDown() override {
        destroy();
        loop.quit();
        loop.join();
    }
    void construct() {
        ASSERT_TRUE(
            tqtest::runOn(loop, [this] { agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object); }));
        ASSERT_TRUE(agent);
        adoptAgentNames(env.sandbox(), env.system(), object, agent.get());
    }
    void destroy() {
        if (agent) {
            ASSERT_TRUE(tqtest::runOn(
                loop, [this] { agent.reset(); }, 30s));
        }
    }
    void on(std::function<void()> fn) { ASSERT_TRUE(tqtest::runOn(loop, std::move(fn))); }
    std::string userFile() const {
        return env.root("user/" + TqRemoteObject::sanitizeNsForFile_(env.system()).toStdString() + "_tunvpn_" +
                        object.toStdString() + ".json");
    }
    // Starts the log file, runs `fn` on the loop, waits for `until`, stops the log file and returns it.
    std::string logged(std::function<void()> fn, std::function<bool()> until) {
        const std::string path = env.dir().file("agent.log");
        bool opened = false;
        on([&] { opened = agent->openLogFile_(TqString(path)); });
        EXPECT_TRUE(opened);
        on(std::move(fn));
        EXPECT_TRUE(tqtest::waitFor([&] {
            bool done = false;
            tqtest::runOn(loop, [&] { done = until(); });
            return done;
        }));
        on([&] { agent->closeLogFile_(); });
        return tqtest::readText(path);
    }

    tqtest::RemoteObjectEnv env;
    TqString object = uniqueObjectName();
    tq::atomic::Thread loop{TqString("agent-loop")};
    std::unique_ptr<OrvexVpnAgent> agent;
};

} // namespace

// ---- State channels seen from another process

// Prints the newest values of the agent's client and network channels, the log line and the
// statistics, once each has one.
TQ_CHILD_ENTRY(agentChannelReader) {
    tqtest::IpcSandbox::joinFromEnvironment();
    tq::ipc::Registry registry{TqString(std::getenv("TQ_TEST_SYSTEM")), TqString(std::getenv("TQ_TEST_OBJECT"))};
    tq::ipc::Signal<TqString, bool> clientConfig(registry, "clientConfigState");
    tq::ipc::Signal<TqString, TqString, TqString> assigned(registry, "assignedNetworkState");
    tq::ipc::Signal<TqString> logLine(registry, "logLine");
    tq::ipc::Signal<int, int, int> stats(registry, "stats");
    printPid();
    TqCoreApplication app;
    std::string client, network, line, counters;
    auto check = [&] {
        if (!client.empty() && !network.empty() && !line.empty() && !counters.empty()) {
            std::printf("client=%s\nnetwork=%s\nline=%s\nstats=%s\n", client.c_str(), network.c_str(), line.c_str(),
                        counters.c_str());
            app.quit();
        }
    };
    auto s1 = clientConfig.connect(
        [&](TqString id, bool useServer) {
            client = id.toStdString() + "," + (useServer ? "true" : "false");
            check();
        },
        true);
    auto s2 = assigned.connect(
        [&](TqString ip, TqString subnet, TqString gateway) {
            network = "[" + ip.toStdString() + "|" + subnet.toStdString() + "|" + gateway.toStdString() + "]";
            check();
        },
        true);
    auto s3 = logLine.connect(
        [&](TqString text) {
            line = text.toStdString();
            check();
        },
        true);
    auto s4 = stats.connect(
        [&](int received, int sent, int drops) {
            counters = std::to_string(received) + "," + std::to_string(sent) + "," + std::to_string(drops);
            check();
        },
        true);
    app.exec(20'000'000);
    return client.empty() || network.empty() || line.empty() || counters.empty() ? 1 : 0;
}

TEST_F(OrvexVpnAgentTest, StateChannelsAreReadByAnotherProcess) {
    construct();
    // The statistics timer publishes after its first interval.
    ASSERT_TRUE(tqtest::waitFor([&] {
        bool active = false;
        tqtest::runOn(loop, [&] { active = agent->statsTimer_->isActive(); });
        return active;
    }));
    TqString clientId;
    on([&] { clientId = agent->clientId_; });

    auto childEnv = env.sandbox().env();
    childEnv.emplace_back("TQ_TEST_SYSTEM", env.system().toStdString());
    childEnv.emplace_back("TQ_TEST_OBJECT", TqRemoteObject::buildObjectFqn("tunvpn", object).toStdString());
    const tqtest::ChildResult result = tqtest::runChildEntry("agentChannelReader", childEnv);
    adoptChildPid(env.sandbox(), result.out);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("client=" + clientId.toStdString() + ",true\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("network=[||]\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  OrvexVpnAgent started\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("stats=0,0,0\n"), std::string::npos) << result.out;
}

// ---- Client identity

TEST(OrvexVpnAgentClientId, IsMadeFromTheMachineName) {
    struct Case {
        const char* machine;
        std::string host;
    } const cases[] = {
        {"Build Server.local", "build-server-local"},
        {"", "node"},
        {"UPPER_and-lower", "upper_and-lower"},
        {"caf\xc3\xa9", "caf--"},
        {"0123456789012345678901234567890123456789012345678901234567890123456789",
         "0123456789012345678901234567890123456789"},
    };
    for (const Case& c : cases) {
        const std::string id = OrvexVpnAgent::makeClientId_(TqString(c.machine), 7u).toStdString();
        const std::string prefix = "node-" + c.host + "-";
        ASSERT_EQ(id.size(), prefix.size() + 12) << c.machine << " -> " << id;
        EXPECT_EQ(id.substr(0, prefix.size()), prefix) << c.machine;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << id;
        EXPECT_LE(id.size(), 58u);
    }
    EXPECT_EQ(OrvexVpnAgent::makeClientId_("host", 7u), OrvexVpnAgent::makeClientId_("host", 7u));
    EXPECT_NE(OrvexVpnAgent::makeClientId_("host", 7u), OrvexVpnAgent::makeClientId_("host", 8u));
}

TEST_F(OrvexVpnAgentTest, GeneratedClientIdIsSavedAndKept) {
    construct();
    TqString first;
    on([&] { first = agent->clientId_; });
    EXPECT_TRUE(first.startsWith(TqString("node-")));
    destroy();
    // A save is written by the end of the object's life at the latest.
    EXPECT_NE(tqtest::readText(userFile()).find(first.toStdString()), std::string::npos);

    construct();
    TqString second;
    on([&] { second = agent->clientId_; });
    EXPECT_EQ(second, first);
}

TEST_F(OrvexVpnAgentTest, ConfiguredClientIdIsTrimmedNotReplaced) {
    std::filesystem::create_directories(env.root("user"));
    tqtest::writeText(userFile(), R"({"client": {"id": "  my-device  "}})");
    construct();
    TqString id;
    on([&] { id = agent->clientId_; });
    EXPECT_EQ(id.toStdString(), "my-device");
    destroy();
    const std::string saved = tqtest::readText(userFile());
    EXPECT_NE(saved.find("\"my-device\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("  my-device"), std::string::npos) << saved;
}

TEST_F(OrvexVpnAgentTest, StatusAndClassNames) {
    construct();
    on([&] {
        EXPECT_FALSE(agent->wsIsConnected());
        EXPECT_FALSE(agent->tunIsOpen());
        EXPECT_EQ(agent->className().toStdString(), "OrvexVpnAgent");
        const TqList<TqString> names = agent->classHierarchy();
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(names[0].toStdString(), "OrvexVpnAgent");
        EXPECT_EQ(names[1].toStdString(), "TqRemoteObject");
        EXPECT_EQ(names[2].toStdString(), "TqObject");
        EXPECT_EQ(agent->platform_.toStdString(), "linux");
        EXPECT_FALSE(agent->machineName_.isEmpty());
    });
}

// ---- Tunnel worker

TEST_F(OrvexVpnAgentTest, CloseThenOpenRunInOrderOnTheWorker) {
    construct();
    const std::string text = logged(
        [&] {
            agent->closeTun();
            agent->openTunWithAddress_("10.78.0.2", 24, 1400, false);
        },
        [&] { return !agent->tunTransition_.load(); });
    const std::size_t closeStarted = text.find("Async task started: close-tun");
    const std::size_t closeFinished = text.find("Async task finished: close-tun");
    const std::size_t openStarted = text.find("Async task started: open-tun");
    ASSERT_NE(closeStarted, std::string::npos) << text;
    ASSERT_NE(closeFinished, std::string::npos) << text;
    ASSERT_NE(openStarted, std::string::npos) << text;
    EXPECT_LT(closeStarted, closeFinished);
    EXPECT_LT(closeFinished, openStarted);

    // Both bodies ran on one thread, not the agent's.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::thread::id loopThread;
    on([&] {
        loopThread = std::this_thread::get_id();
        for (const char* name : {"first", "second"})
            agent->enqueueBlockingTunTask_(name, [&] {
                std::lock_guard<std::mutex> lock(mutex);
                threads.push_back(std::this_thread::get_id());
            });
    });
    ASSERT_TRUE(tqtest::waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size() == 2;
    }));
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], loopThread);
}

TEST_F(OrvexVpnAgentTest, PostToObjectThreadRunsAtOnceOnTheAgentsThread) {
    construct();
    on([&] {
        bool ran = false;
        agent->postToObjectThread_([&] { ran = true; });
        EXPECT_TRUE(ran);
    });
}

TEST_F(OrvexVpnAgentTest, QueueRefusesTheThirtyThirdWaitingTask) {
    construct();
    std::atomic<bool> release{false};
    std::atomic<bool> firstRunning{false};
    std::atomic<int> ran{0};
    std::atomic<bool> lastRan{false};
    on([&] {
        agent->enqueueBlockingTunTask_("blocker", [&] {
            firstRunning = true;
            tqtest::waitFor([&] { return release.load(); }, 20s);
        });
    });
    ASSERT_TRUE(tqtest::waitFor([&] { return firstRunning.load(); }));
    on([&] {
        for (int i = 0; i < 32; ++i)
            agent->enqueueBlockingTunTask_("waiting", [&] { ++ran; });
        agent->enqueueBlockingTunTask_("refused", [&] { lastRan = true; });
    });
    release = true;
    ASSERT_TRUE(tqtest::waitFor([&] { return ran.load() == 32; }));
    on([] {});
    destroy();
    EXPECT_FALSE(lastRan.load());
}

TEST_F(OrvexVpnAgentTest, ResultPostedAfterDestructionIsDropped) {
    construct();
    std::atomic<bool> resultRan{false};
    std::atomic<bool> posted{false};
    std::atomic<bool> started{false};
    OrvexVpnAgent* raw = agent.get();
    on([&] {
        raw->enqueueBlockingTunTask_("slow", [&, raw] {
            started = true;
            // Hold the worker until the destructor has begun (it waits for this task), then hand a
            // result back to a thread that will only run it after the agent is gone.
            tqtest::waitFor([&] { return raw->shuttingDown_.load(); }, 20s);
            raw->postToObjectThread_([&] { resultRan = true; });
            posted = true;
        });
    });
    ASSERT_TRUE(tqtest::waitFor([&] { return started.load(); }));
    destroy();
    EXPECT_TRUE(posted.load());
    ASSERT_TRUE(tqtest::drain(loop));
    EXPECT_FALSE(resultRan.load());
}

// Runs an agent on this process's main loop: a queued task is skipped once shutdown was requested,
// and two requests log once and stop the loop.
TQ_CHILD_ENTRY(agentShutdownTwice) {
    tqtest::IpcSandbox::joinFromEnvironment();
    printPid();
    TqCoreApplication app;
    auto agent = std::make_unique<OrvexVpnAgent>(TqString(std::getenv("TQ_TEST_SYSTEM")), "tunvpn",
                                                 TqString(std::getenv("TQ_TEST_OBJECT")));
    const std::string logPath = std::getenv("TQ_TEST_LOG");
    if (!agent->openLogFile_(TqString(logPath)))
        return 2;
    std::atomic<bool> release{false};
    std::atomic<bool> blockerRunning{false};
    std::atomic<bool> skippedRan{false};
    agent->enqueueBlockingTunTask_("blocker", [&] {
        blockerRunning = true;
        tqtest::waitFor([&] { return release.load(); }, 20s);
    });
    agent->enqueueBlockingTunTask_("skipped", [&] { skippedRan = true; });
    if (!tqtest::waitFor([&] { return blockerRunning.load(); }))
        return 3;
    const bool first = agent->requestShutdown();
    const bool second = agent->requestShutdown();
    release = true;
    agent->enqueueBlockingTunTask_("after", [&] { skippedRan = true; });
    const int code = app.exec(20'000'000);
    agent->tunWorkerPool_->waitForDone();
    const bool stillShuttingDown = agent->shuttingDown_.load();
    agent.reset();
    std::printf("first=%d second=%d skipped=%d flag=%d code=%d\n", first, second, int(skippedRan.load()),
                int(stillShuttingDown), code);
    return 0;
}

TEST_F(OrvexVpnAgentTest, ShutdownSkipsQueuedTasksAndLogsOnce) {
    // An agent of the same names here first, so that every name the child creates is known.
    construct();
    destroy();
    const std::string logPath = env.dir().file("shutdown.log");
    auto childEnv = env.sandbox().env();
    childEnv.emplace_back("TQ_TEST_SYSTEM", env.system().toStdString());
    childEnv.emplace_back("TQ_TEST_OBJECT", object.toStdString());
    childEnv.emplace_back("TQ_TEST_LOG", logPath);
    const tqtest::ChildResult result = tqtest::runChildEntry("agentShutdownTwice", childEnv);
    adoptChildPid(env.sandbox(), result.out);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("first=1 second=1 skipped=0 flag=1 code=0"), std::string::npos) << result.out;
    const std::string text = tqtest::readText(logPath);
    EXPECT_EQ(countOf(text, "Shutdown requested by ORVEX VPN Console"), 1u) << text;
    EXPECT_EQ(countOf(text, "Async task started: skipped"), 0u) << text;
    EXPECT_EQ(countOf(text, "Async task started: after"), 0u) << text;
}

// ---- Log

TEST_F(OrvexVpnAgentTest, LogFileGetsEscapedLinesAndClearLogResetsCounters) {
    construct();
    const std::string text = logged(
        [&] {
            agent->meshTxPackets_ = 5;
            agent->meshRxPackets_ = 7;
            agent->log_("two\nlines");
            agent->log_("");
            EXPECT_TRUE(agent->clearLog());
        },
        [&] { return true; });
    EXPECT_NE(text.find("  Logging to file: "), std::string::npos) << text;
    EXPECT_NE(text.find("  two\\nlines\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nlines"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2}  \n"))) << text;
    EXPECT_NE(text.find("  Log cleared, counters reset\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("File logging stopped"), std::string::npos) << text;
    on([&] { EXPECT_FALSE(agent->openLogFile_(TqString())); });
    on([&] {
        EXPECT_EQ(agent->meshTxPackets_, 0u);
        EXPECT_EQ(agent->meshRxPackets_, 0u);
    });
}

// ---- Control channel and ranges in their present form

TEST_F(OrvexVpnAgentTest, ConnectRefusesWithoutHostOrSecureTransport) {
    construct();
    on([&] {
        agent->wsHotspot_ = "hs-1";
        EXPECT_FALSE(agent->connectWs());
        EXPECT_TRUE(agent->wsUrl_.isEmpty());
        EXPECT_FALSE(agent->wsConnectQueued_.load());

        agent->wsHost_ = "server.example";
        agent->wsPort_ = 9800;
        agent->wsSecure_ = false;
        EXPECT_FALSE(agent->connectWs());
        EXPECT_EQ(agent->wsUrl_.toStdString(), "ws://server.example:9800/hs-1");

        agent->wsHost_ = "https://server.example//";
        agent->rebuildWsUrl_();
        EXPECT_EQ(agent->wsUrl_.toStdString(), "wss://server.example/hs-1");
    });
}

TEST_F(OrvexVpnAgentTest, UrlIsBuiltFromHostPortSecurityAndHotspot) {
    construct();
    struct Case {
        const char* host;
        int port;
        bool secure;
        const char* hotspot;
        const char* url;
    } const cases[] = {
        // Without a scheme: port and security count; a port written into the host is not noticed.
        {"10.0.0.5:443", 9800, false, "hs", "ws://10.0.0.5:443:9800/hs"},
        {" server.example ", 9443, true, " hs-2 ", "wss://server.example:9443/hs-2"},
        {"server.example", 9800, true, "", "wss://server.example:9800"},
        // With one: the scheme is mapped, trailing slashes go, the hotspot is appended once.
        {"HTTPS://10.0.0.5:8443/path///", 1, false, "hs", "wss://10.0.0.5:8443/path/hs"},
        {"HTTPS://10.0.0.5:8443/path///", 1, false, "path", "wss://10.0.0.5:8443/path"},
        {"http://Host.Example/", 1, true, "", "ws://Host.Example"},
        {"WSS://Host.Example:7/x", 1, false, "y", "WSS://Host.Example:7/x/y"},
        {"ws://h", 1, true, "h", "ws://h"}, // it ends with "/h" already
        {"wss:///", 1, false, "", "wss:"},
        {"wss:///", 1, false, "hs", "wss:/hs"},
        {" ", 9800, true, "hs", ""},
    };
    for (const Case& c : cases) {
        on([&] {
            agent->wsHost_ = c.host;
            agent->wsPort_ = c.port;
            agent->wsSecure_ = c.secure;
            agent->wsHotspot_ = c.hotspot;
            agent->rebuildWsUrl_();
            EXPECT_EQ(agent->wsUrl_.toStdString(), c.url) << c.host << " + " << c.hotspot;
        });
    }
    // A written URL does not last: its change handler builds it again from the host.
    on([&] {
        agent->setConfigValue("ws/port", TqJsonValue(7), false, false);
        agent->setConfigValue("ws/secure", TqJsonValue(true), false, false);
        agent->setConfigValue("ws/host", TqJsonValue(TqString("a.example")), false, false);
        agent->setConfigValue("ws/hotspot", TqJsonValue(TqString()), false, false);
        agent->setConfigValue("ws/url", TqJsonValue(TqString("wss://elsewhere.example/x")), false, false);
        EXPECT_EQ(agent->wsUrl_.toStdString(), "wss://a.example:7");
        agent->setConfigValue("ws/host", TqJsonValue(TqString()), false, false);
        agent->setConfigValue("ws/url", TqJsonValue(TqString("wss://elsewhere.example/x")), false, false);
        EXPECT_TRUE(agent->wsUrl_.isEmpty());
    });
}

TEST_F(OrvexVpnAgentTest, RangeListsAreParsedStrictly) {
    struct Case {
        const char* text;
        std::size_t count;
        std::vector<std::string> skipped;
    } const cases[] = {
        {"", 0, {}},
        {"10.0.0.0/8, 192.168.1.7", 2, {}},
        {"10.1.2.3/16", 1, {}},
        {"0.0.0.0/0", 1, {}},
        {"\t10.0.0.1/8 ,, ", 1, {}}, // outer spaces and tabs of an item, blank items
        {"300.1.1.1/8", 0, {"300.1.1.1/8"}},
        {"10.0.0.300", 0, {"10.0.0.300"}},
        {"abc/8", 0, {"abc/8"}},
        {"10.0.0.0/33", 0, {"10.0.0.0/33"}},
        {"10.0.0.0/+8", 0, {"10.0.0.0/+8"}},
        {"10.0.0.0/", 0, {"10.0.0.0/"}},
        {"0.0.0.0", 0, {"0.0.0.0"}},
        {"10.0.0.1 /8", 0, {"10.0.0.1 /8"}},
        {"10.0.0.0/8x, 172.16.0.0/12", 1, {"10.0.0.0/8x"}},
        {"10.0.0.0/33, ,abc,0.0.0.0", 0, {"10.0.0.0/33", "abc", "0.0.0.0"}},
        {"10.0.0.1x", 0, {"10.0.0.1x"}},
        {"10.0.0.1;10.0.0.2", 0, {"10.0.0.1;10.0.0.2"}}, // only a comma separates
    };
    for (const Case& c : cases) {
        std::vector<OrvexVpnCidrRange> ranges;
        std::vector<std::string> skipped;
        EXPECT_EQ(OrvexVpnAgent::parseRanges_(TqString(c.text), ranges, &skipped), c.skipped.empty()) << c.text;
        EXPECT_EQ(ranges.size(), c.count) << c.text;
        EXPECT_EQ(skipped, c.skipped) << c.text;
    }
    std::vector<OrvexVpnCidrRange> ranges;
    ASSERT_TRUE(OrvexVpnAgent::parseRanges_("10.1.2.3/16, 192.168.1.5,0.0.0.0/0", ranges));
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].network, 0x0A010000u);
    EXPECT_EQ(ranges[0].mask, 0xFFFF0000u);
    EXPECT_EQ(ranges[1].network, 0xC0A80105u);
    EXPECT_EQ(ranges[1].mask, 0xFFFFFFFFu);
    EXPECT_EQ(ranges[2].network, 0u);
    EXPECT_EQ(ranges[2].mask, 0u);

    // Skipped items are logged once per rebuild; a list that yields nothing logs no count.
    construct();
    const std::string text = logged(
        [&] {
            agent->vpnAllowedRanges_ = "10.0.0.0/33, ,abc,0.0.0.0";
            agent->vpnBlockedRanges_ = "10.0.0.0/8, 10.9.9.9";
            agent->rebuildRangeFilters_();
        },
        [] { return true; });
    EXPECT_EQ(countOf(text, "WARNING: Skipped invalid entries of vpn/allowed_ranges: 10.0.0.0/33, abc, 0.0.0.0"), 1u)
        << text;
    EXPECT_EQ(countOf(text, "Allowed ranges updated"), 0u) << text;
    EXPECT_EQ(countOf(text, "Blocked ranges updated (2 entries)"), 1u) << text;
    EXPECT_EQ(countOf(text, "vpn/blocked_ranges:"), 0u) << text;
}

// ---- Tunnel in a network namespace

namespace {

std::string routes() {
    const tqtest::ChildResult result = tqtest::runCommand({"ip", "-4", "route", "show", "table", "main"});
    return result.out;
}

bool linkExists(const std::string& name) {
    return tqtest::runCommand({"ip", "link", "show", "dev", name}).succeeded();
}

} // namespace

TEST_F(OrvexVpnAgentTest, TunnelOpensWithOverlayRoutesAndClosesInANamespace) {
    const std::string why = tqtest::netnsUnavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    std::string error;
    const bool ran = tqtest::runInNetns(
        [&] {
            // The loop, and with it the tunnel worker and its `ip` commands, live in the namespace.
            tq::atomic::Thread nsLoop{TqString("agent-netns")};
            ASSERT_TRUE(nsLoop.start());
            std::unique_ptr<OrvexVpnAgent> nsAgent;
            ASSERT_TRUE(tqtest::runOn(nsLoop, [&] {
                nsAgent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                nsAgent->tunIp_ = "10.77.0.2";
                nsAgent->tunMask_ = 24;
                nsAgent->tunAdapterName_ = "orvextest0";
            }));
            adoptAgentNames(env.sandbox(), env.system(), object, nsAgent.get());
            auto isOpen = [&] {
                bool open = false;
                tqtest::runOn(nsLoop, [&] { open = nsAgent->tunIsOpen() && !nsAgent->tunTransition_.load(); });
                return open;
            };
            auto settledClosed = [&] {
                bool closed = false;
                tqtest::runOn(nsLoop, [&] { closed = !nsAgent->tunIsOpen() && !nsAgent->tunTransition_.load(); });
                return closed;
            };

            ASSERT_TRUE(tqtest::runOn(nsLoop, [&] { EXPECT_TRUE(nsAgent->createTun()); }));
            ASSERT_TRUE(tqtest::waitFor(isOpen, 20s));
            EXPECT_TRUE(linkExists("orvextest0"));
            std::string table = routes();
            EXPECT_NE(table.find("10.77.0.0/24 dev orvextest0"), std::string::npos) << table;
            EXPECT_NE(table.find("224.0.0.0/4 dev orvextest0"), std::string::npos) << table;

            ASSERT_TRUE(tqtest::runOn(nsLoop, [&] { EXPECT_TRUE(nsAgent->closeTun()); }));
            ASSERT_TRUE(tqtest::waitFor(settledClosed, 20s));
            EXPECT_FALSE(linkExists("orvextest0"));
            table = routes();
            EXPECT_EQ(table.find("orvextest0"), std::string::npos) << table;

            // Opened again, then left to the destructor.
            ASSERT_TRUE(tqtest::runOn(nsLoop, [&] { nsAgent->createTun(); }));
            ASSERT_TRUE(tqtest::waitFor(isOpen, 20s));
            ASSERT_TRUE(tqtest::runOn(
                nsLoop, [&] { nsAgent.reset(); }, 30s));
            EXPECT_FALSE(linkExists("orvextest0"));
            table = routes();
            EXPECT_EQ(table.find("orvextest0"), std::string::npos) << table;
            nsLoop.quit();
            nsLoop.join();
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// ---- Remote configuration from text

TEST_F(OrvexVpnAgentTest, SetRemoteConfigConvertsTextToTheKeysType) {
    construct();
    on([&] {
        // Keys no member is bound to, holding values of each kind.
        agent->setConfigValue("custom/flag", TqJsonValue(false), false, false);
        agent->setConfigValue("custom/whole", TqJsonValue(3.0), false, false);
        agent->setConfigValue("custom/ratio", TqJsonValue(0.5), false, false);
        agent->setConfigValue("ws/hotspot", TqJsonValue(42), false, false);
    });
    struct Case {
        const char* key;
        const char* text;
        bool written;
        const char* stored; // compact JSON of the value afterwards
    } const cases[] = {
        {"tun/mtu", "1400", true, "1400"},
        {"tun/mtu", " 1_500 ", true, "1500"},
        {"tun/mtu", "abc", false, "1500"},
        {"tun/mtu", "", false, "1500"},
        {"tun/mtu", "99999999999", false, "1500"},
        {"ws/secure", "1", true, "true"},
        {"ws/secure", "off", true, "false"},
        {"ws/secure", "TRUE", true, "true"},
        {"ws/secure", "no", true, "false"},
        {"ws/secure", " yes ", true, "true"},
        {"ws/secure", "maybe", false, "true"},
        {"ws/host", "10.1.1.1", true, "\"10.1.1.1\""},
        {"ws/host", " a b ", true, "\" a b \""},
        // A text key keeps text, also where the stored value looked like a number.
        {"ws/hotspot", "hs-a", true, "\"hs-a\""},
        {"custom/flag", "on", true, "true"},
        {"custom/flag", "2", false, "true"},
        {"custom/whole", "7", true, "7"},
        // Read as the key's own channel reads integers: the leading number counts.
        {"custom/whole", "8.5", true, "8"},
        {"custom/whole", "x8", false, "8"},
        {"custom/ratio", "0.75", true, "\"0.75\""},
        {"custom/unknown", "42", true, "\"42\""},
    };
    for (const Case& c : cases) {
        on([&] {
            EXPECT_EQ(agent->setRemoteConfig(c.key, c.text), c.written) << c.key << " = " << c.text;
            TqJsonValue value;
            ASSERT_TRUE(TqRemoteObject::tryFindValueNoLog_(TqJsonValue(agent->mergedConfig()), c.key, value));
            TqJsonObject holder;
            holder["v"] = value;
            EXPECT_EQ(TqJsonDocument(holder).toJson().toStdString(), std::string("{\"v\": ") + c.stored + "}")
                << c.key << " = " << c.text;
        });
    }
    on([&] {
        EXPECT_EQ(agent->tunMtu_, 1500);
        EXPECT_TRUE(agent->wsSecure_);
        EXPECT_EQ(agent->wsHotspot_.toStdString(), "hs-a");
    });
}

// ---- The console's remote methods from another process

// Calls setRemoteConfig and clearLog on the agent named by the environment and prints each reply.
TQ_CHILD_ENTRY(agentRemoteConfigCaller) {
    tqtest::IpcSandbox::joinFromEnvironment();
    printPid();
    tq::ipc::Registry address{TqString(std::getenv("TQ_TEST_SYSTEM")), TqString(std::getenv("TQ_TEST_OBJECT"))};
    unsigned long callId = 1;
    auto call = [&](const char* key, const char* value) {
        const auto reply =
            tqtest::callRemote(address, "setRemoteConfig", callId++, 20s, TqString(key), TqString(value));
        std::printf("%s=%s:%s\n", key, value, !reply ? "none" : !reply->ok ? "failed" : reply->value ? "true" : "false");
    };
    call("ws/host", "console.example");
    call("ws/port", "9443");
    call("ws/port", "nine");
    call("ws/auto_reconnect", "no");
    call("console/new", "x y");
    const auto cleared = tqtest::callRemote(address, "clearLog", callId++, 20s);
    std::printf("clearLog:%s\n", !cleared ? "none" : cleared->ok && cleared->value ? "true" : "false");
    std::fflush(stdout);
    return 0;
}

TEST_F(OrvexVpnAgentTest, SetRemoteConfigAndClearLogFromAnotherProcess) {
    construct();
    const std::string path = env.dir().file("agent.log");
    on([&] {
        ASSERT_TRUE(agent->openLogFile_(TqString(path)));
        agent->meshTxPackets_ = 11;
        agent->meshRxPackets_ = 12;
        agent->lastTxPacketLogMs_ = 5;
        agent->suppressedRxPacketLogs_ = 6;
    });

    auto childEnv = env.sandbox().env();
    childEnv.emplace_back("TQ_TEST_SYSTEM", env.system().toStdString());
    childEnv.emplace_back("TQ_TEST_OBJECT", TqRemoteObject::buildObjectFqn("tunvpn", object).toStdString());
    const tqtest::ChildResult result = tqtest::runChildEntry("agentRemoteConfigCaller", childEnv);
    adoptChildPid(env.sandbox(), result.out);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("ws/host=console.example:true\nws/port=9443:true\nws/port=nine:false\n"
                              "ws/auto_reconnect=no:true\nconsole/new=x y:true\nclearLog:true\n"),
              std::string::npos)
        << result.out;

    on([&] {
        EXPECT_EQ(agent->wsHost_.toStdString(), "console.example");
        EXPECT_EQ(agent->wsPort_, 9443);
        // The change handlers of the keys ran: the URL follows host and port.
        EXPECT_EQ(agent->wsUrl_.toStdString(), "ws://console.example:9443");
        EXPECT_FALSE(agent->wsAutoReconnect_);
        TqJsonValue created;
        ASSERT_TRUE(TqRemoteObject::tryFindValueNoLog_(TqJsonValue(agent->mergedConfig()), "console/new", created));
        EXPECT_EQ(created.toString().toStdString(), "x y");
        EXPECT_EQ(agent->meshTxPackets_, 0u);
        EXPECT_EQ(agent->meshRxPackets_, 0u);
        EXPECT_EQ(agent->lastTxPacketLogMs_, 0);
        EXPECT_EQ(agent->suppressedRxPacketLogs_, 0u);
        agent->closeLogFile_();
    });
    const std::string text = tqtest::readText(path);
    EXPECT_NE(text.find("WARNING: Configuration value for ws/port refused: not an integer"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "Log cleared, counters reset"), 1u);
}

// ---- Destruction while a tunnel task runs long

TEST_F(OrvexVpnAgentTest, DestructorWaitsForATaskPastItsDeadline) {
    construct();
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    OrvexVpnAgent* raw = agent.get();
    on([&] {
        raw->enqueueBlockingTunTask_("long", [&, raw] {
            started = true;
            tqtest::waitFor([&] { return raw->shuttingDown_.load(); }, 20s);
            // A task that outlasts the destructor's 15 s wait, then still uses the configurator.
            tqtest::waitFor([] { return false; }, 16s);
            raw->networkConfigurator_->removeFullTunnel();
            ended = true;
        });
    });
    ASSERT_TRUE(tqtest::waitFor([&] { return started.load(); }));
    const auto before = std::chrono::steady_clock::now();
    destroy();
    EXPECT_TRUE(ended.load());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 15s);
}

TEST(OrvexVpnAgentServerAddress, IsTakenFromTheUrlsHost) {
    struct Case {
        const char* url;
        const char* address;
    } const cases[] = {
        {"wss://203.0.113.7:9800/hs-1", "203.0.113.7"},
        {"ws://198.51.100.2/x", "198.51.100.2"},
        {"wss://192.0.2.1", "192.0.2.1"},
        {"192.0.2.1:9800", ""}, // no scheme
        {"wss://[2001:db8::1]:9800/x", ""},
        {"wss://127.0.0.1:9800/hs", ""},
        {"wss://localhost:9800/hs", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvexVpnAgent::extractServerIpFromUrl_(c.url).toStdString(), c.address) << c.url;
}

TEST_F(OrvexVpnAgentTest, FullTunnelFromTheAssignedOverlayIsRemovedByTheDestructor) {
    const std::string why = tqtest::netnsUnavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    std::string error;
    const bool ran = tqtest::runInNetns(
        [&] {
            // A host uplink with a default route, for the server's exclusion route.
            ASSERT_TRUE(tqtest::runIp({"tuntap", "add", "dev", "twan0", "mode", "tun"}));
            ASSERT_TRUE(tqtest::runIp({"addr", "add", "198.51.100.2/24", "dev", "twan0"}));
            ASSERT_TRUE(tqtest::runIp({"link", "set", "dev", "twan0", "up"}));
            ASSERT_TRUE(tqtest::runIp({"route", "add", "default", "via", "198.51.100.1", "dev", "twan0"}));
            const std::string before = routes();

            tq::atomic::Thread nsLoop{TqString("agent-netns")};
            ASSERT_TRUE(nsLoop.start());
            std::unique_ptr<OrvexVpnAgent> nsAgent;
            ASSERT_TRUE(tqtest::runOn(nsLoop, [&] {
                nsAgent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                nsAgent->tunAdapterName_ = "orvextest1";
                nsAgent->vpnFullMode_ = true;
                nsAgent->wsUrl_ = "wss://203.0.113.5:9800/hs-1";
                nsAgent->applyAssignedOverlayFromWelcome_(
                    TqJsonDocument::fromJson(R"({"ip": "10.79.0.7", "subnet": "10.79.0.0/24", "gateway": "10.79.0.1",
                                                 "prefix": 24, "mtu": 1400})")
                        .object());
                EXPECT_TRUE(nsAgent->createTun());
            }));
            adoptAgentNames(env.sandbox(), env.system(), object, nsAgent.get());
            ASSERT_TRUE(tqtest::waitFor(
                [&] {
                    bool open = false;
                    tqtest::runOn(nsLoop, [&] { open = nsAgent->tunIsOpen() && !nsAgent->tunTransition_.load(); });
                    return open;
                },
                20s));
            const std::string table = routes();
            EXPECT_NE(table.find("0.0.0.0/1 via 10.79.0.1 dev orvextest1"), std::string::npos) << table;
            EXPECT_NE(table.find("128.0.0.0/1 via 10.79.0.1 dev orvextest1"), std::string::npos) << table;
            EXPECT_NE(table.find("203.0.113.5 via 198.51.100.1 dev twan0"), std::string::npos) << table;

            ASSERT_TRUE(tqtest::runOn(
                nsLoop, [&] { nsAgent.reset(); }, 30s));
            EXPECT_FALSE(linkExists("orvextest1"));
            EXPECT_EQ(routes(), before);
            nsLoop.quit();
            nsLoop.join();
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

// ---- Process stop without requestShutdown

// SIGTERM ends every loop of the process, the tunnel worker's included; the destructor still removes
// the routes and closes the TUN (with TQ_TEST_TUN set), and returns.
TQ_CHILD_ENTRY(agentStoppedBySigterm) {
    tqtest::IpcSandbox::joinFromEnvironment();
    printPid();
    const bool withTun = std::getenv("TQ_TEST_TUN") != nullptr;
    TqCoreApplication app;
    auto agent = std::make_unique<OrvexVpnAgent>(TqString(std::getenv("TQ_TEST_SYSTEM")), "tunvpn",
                                                 TqString(std::getenv("TQ_TEST_OBJECT")));
    agent->tunIp_ = "10.80.0.2";
    agent->tunAdapterName_ = "orvextest2";
    if (const char* log = std::getenv("TQ_TEST_LOG"))
        agent->openLogFile_(TqString(log));
    std::atomic<bool> workerUsed{false};
    if (withTun)
        agent->createTun();
    else
        agent->enqueueBlockingTunTask_("warm-up", [&] { workerUsed = true; });
    TqTimer poll;
    poll.setInterval(5);
    TqObject::connect(&poll, &TqTimer::timeout, [&] {
        const bool ready = withTun ? agent->tunIsOpen() && !agent->tunTransition_.load() : workerUsed.load();
        if (ready) {
            poll.stop();
            std::printf("ready\n");
            std::fflush(stdout);
            ::raise(SIGTERM);
        }
    });
    poll.start();
    app.exec(20'000'000);
    const bool stopped = TqCoreApplication::processStopRequested();
    const auto before = std::chrono::steady_clock::now();
    agent.reset();
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
    const bool linkGone = !tqtest::runCommand({"ip", "link", "show", "dev", "orvextest2"}).succeeded();
    const std::string table = tqtest::runCommand({"ip", "-4", "route", "show", "table", "main"}).out;
    std::printf("stopped=%d link-gone=%d routes-gone=%d fast=%d\n", int(stopped), int(linkGone),
                int(table.find("orvextest2") == std::string::npos), int(ms < 10000));
    return 0;
}

TEST_F(OrvexVpnAgentTest, SigtermWithoutShutdownRequestStillEndsInOrder) {
    construct();
    destroy();
    auto childEnv = env.sandbox().env();
    childEnv.emplace_back("TQ_TEST_SYSTEM", env.system().toStdString());
    childEnv.emplace_back("TQ_TEST_OBJECT", object.toStdString());
    const tqtest::ChildResult plain = tqtest::runChildEntry("agentStoppedBySigterm", childEnv);
    adoptChildPid(env.sandbox(), plain.out);
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("ready\nstopped=1 link-gone=1 routes-gone=1 fast=1"), std::string::npos) << plain.out;

    const std::string why = tqtest::netnsUnavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun";
    childEnv.emplace_back("TQ_TEST_TUN", "1");
    childEnv.emplace_back("TQ_TEST_LOG", env.dir().file("sigterm.log"));
    std::string error;
    tqtest::ChildResult withTun;
    ASSERT_TRUE(tqtest::runInNetns([&] { withTun = tqtest::runChildEntry("agentStoppedBySigterm", childEnv); }, &error))
        << error;
    adoptChildPid(env.sandbox(), withTun.out);
    ASSERT_EQ(withTun.exitCode, 0) << withTun.out << withTun.err;
    EXPECT_NE(withTun.out.find("ready\nstopped=1 link-gone=1 routes-gone=1 fast=1"), std::string::npos)
        << withTun.out << withTun.err << tqtest::readText(env.dir().file("sigterm.log"));
}
