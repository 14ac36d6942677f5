/*
 * Tests how the agent handles its configuration keys. A fixture runs a real agent on its own loop
 * thread inside a sandboxed remote-object environment. It creates every state channel and RPC
 * request queue before the agent exists, and each per-key configuration channel right after the
 * agent is built. Tests touch agent members only through onLoop, so every read runs on the loop
 * thread. set() calls setRemoteConfig there, the way a remote call would. Effects are checked
 * through members, timers, the published configuration, the logLine channel, files in the working
 * directory and the secret stores under the fixture's home. Any stored file must be written before
 * start(). stop() destroys the agent on the loop before TearDown quits the loop.
 */
#include "agent/orvexvpnagent.h"

#include "core/fs/tqvolt.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqshmtest.h"
#include "support/tqslotio.h"
#include "support/tqwaitfor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace {

// Distinctive values that are only ever looked for as substrings; finding either one in the
// published document, the user file or the log file means a token leaked.
constexpr const char* kMcpToken = "mcp-7d1e55b0c2a94f";
constexpr const char* kDeviceToken = "dev-0a6c93f4e81b27";

// SetUp creates each of these channels in the sandbox before the agent is constructed, so
// lastMessage has a channel to read.
const char* const kStateChannels[] = {"logLine",         "stats",          "tunState",          "wsState",
                                      "clientConfigState", "assignedNetworkState", "authState", "vpnCatalogState",
                                      "vpnEndpointsState", "buildAgentState"};
// SetUp creates a request queue for each of these methods, named by rpcRequestQueueName.
const char* const kMethods[] = {"createTun",         "closeTun",         "connectWs",          "disconnectWs",
                                "clearLog",          "tunIsOpen",        "wsIsConnected",      "setRemoteConfig",
                                "loginUser",         "logoutUser",       "refreshVpnCatalog",  "refreshVpnEndpoints",
                                "setInspectedHotspot", "setEndpointVpnState", "connectHotspot", "disconnectHotspot",
                                "requestShutdown"};

using tqtest::lastMessage;

// Takes the newest message on the agent's published configuration channel and returns its text
// member, or an empty string when nothing was published yet.
std::string publishedConfig(const tq::ipc::Registry& address) {
    std::tuple<unsigned long, TqString> message;
    return lastMessage(address, "__config__|Agent", message) ? std::get<1>(message).toStdString() : std::string();
}

// A real agent on its own loop thread, in a temporary working directory (its configuration root)
// with a home of its own (its secret stores), its shared memory removed at the end.
class OrvexVpnAgentConfig : public ::testing::Test {
protected:
    // The registry address is set first because lastMessage reads through it; the loop starts
    // last, after all channels exist.
    void SetUp() override {
        address = tq::ipc::Registry{env.system(), "tunvpn/Agent"};
        env.adopt("tunvpn", "Agent");
        for (const char* channel : kStateChannels)
            env.sandbox().channel(env.system(), "tunvpn/Agent", channel);
        for (const char* method : kMethods)
            env.sandbox().channel(env.system(), "tunvpn/Agent", tq::ipc::rpcRequestQueueName(method));
        ASSERT_TRUE(loop.start());
    }
    // The agent is reset on the loop thread before the loop quits and joins, so its destructor
    // runs on the thread that owns its timers.
    void TearDown() override {
        stop();
        loop.quit();
        loop.join();
    }
    // The agent's bound keys are only known after construction, so their "__cfg__|" channels are
    // created inside the same loop call; drain then lets queued start-up work finish before the
    // test reads anything.
    void start() {
        ASSERT_TRUE(tqtest::runOn(loop, [this] {
            agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", "Agent");
            for (const auto& [fullName, entry] : TqRemoteObjectTestAccess::boundKeys(*agent))
                env.sandbox().channel(env.system(), "tunvpn/Agent", TqString("__cfg__|") + entry.key);
        }));
        tqtest::drain(loop);
    }
    void stop() {
        tqtest::runOn(loop, [this] { agent.reset(); });
    }
    // The result is value-initialized, so F's return type must be default-constructible; if runOn
    // fails, a failure is recorded and that default value is returned.
    template <typename F> auto onLoop(F f) {
        decltype(f()) result{};
        EXPECT_TRUE(tqtest::runOn(loop, [&] { result = f(); }));
        return result;
    }
    // A configuration change as another process's remote call makes it.
    bool set(const char* key, const char* value) {
        return onLoop([&] { return agent->setRemoteConfig(key, value); });
    }
    // Returns an empty string when no line has been published, which lets callers compare before
    // and after.
    std::string lastLogLine() {
        std::tuple<TqString> line;
        return lastMessage(address, "logLine", line) ? std::get<0>(line).toStdString() : std::string();
    }

    tqtest::ScopedHome home;
    tqtest::RemoteObjectEnv env;
    tq::ipc::Registry address;
    tq::atomic::Thread loop{TqString("agent-keys")};
    std::unique_ptr<OrvexVpnAgent> agent;
};

} // namespace

// The file written here sets values whose handlers would act, such as opening a log file, so that
// seeing the values without those effects proves registration only stores them.
TEST_F(OrvexVpnAgentConfig, RegistrationTakesStoredValuesAndRunsNoHandler) {
    // Stored values, among them ones whose handlers would act (a log file, a URL, an interval).
    std::filesystem::create_directories(env.root("user"));
    tqtest::writeText(env.userFile(), R"({"log": {"to_file": true}, "ws": {"host": "h.example", "port": 443},
                                          "perf": {"stats_refresh_ms": 250}})");
    start();
    // The count of every key the agent binds; adding or removing a key changes it.
    EXPECT_EQ(TqRemoteObjectTestAccess::boundKeys(*agent).size(), 59u);
    EXPECT_TRUE(onLoop([&] { return agent->logToFile_; }));
    EXPECT_FALSE(onLoop([&] { return agent->logFileOpen_(); }));
    // The flag reads true, yet no file exists, so the to_file handler did not run during
    // registration.
    EXPECT_FALSE(std::filesystem::exists(env.dir().file("orvex_vpn_agent.log")));
    EXPECT_EQ(onLoop([&] { return agent->wsHost_; }), TqString("h.example"));
    EXPECT_EQ(onLoop([&] { return agent->wsPort_; }), 443);
    EXPECT_EQ(onLoop([&] { return agent->perfStatsRefreshMs_; }), 250);
    // Absent keys take the defaults.
    EXPECT_EQ(onLoop([&] { return agent->tunMtu_; }), 1320);
    EXPECT_EQ(onLoop([&] { return agent->logFilePath_; }), TqString("orvex_vpn_agent.log"));
    EXPECT_EQ(onLoop([&] { return agent->meshSupportedTransports_; }), TqString("wss,udp"));
    // Nothing stored: the secret stores were looked for, not created.
    for (const char* store : {"buildAgent", "vpnDeviceToken"}) {
        // rfind(prefix, 0) == 0 is a prefix test: each store's root must lie under the fixture's
        // home and must not have been created.
        const std::string root = TqVolt("ORVEX", "OrvexVpnAgent", store).rootPath().toStdString();
        EXPECT_EQ(root.rfind(home.path(), 0), 0u) << root;
        EXPECT_FALSE(std::filesystem::exists(root)) << root;
    }
}

TEST_F(OrvexVpnAgentConfig, ChangesReachTheirEffects) {
    start();
    // The control channel runs the ping timer; here the test starts it.
    ASSERT_TRUE(tqtest::runOn(loop, [&] { agent->pingTimer_->start(); }));

    // Each effect runs on the loop right after its set, so it sees the state that the change
    // handler left behind.
    struct Case {
        const char* key;
        const char* value;
        std::function<bool()> effect;
    } cases[] = {
        {"ws/host", "vpn.example.net", [&] { return agent->wsUrl_.toStdString().find("vpn.example.net") != std::string::npos; }},
        {"ws/port", "9443", [&] { return agent->wsUrl_.toStdString().find(":9443") != std::string::npos; }},
        {"client/id", "node-x-1",
         [&] {
             // The first member of clientConfigState is the client id.
             std::tuple<TqString, bool> state;
             return lastMessage(address, "clientConfigState", state) && std::get<0>(state) == TqString("node-x-1");
         }},
        // A running timer takes a new interval at once.
        {"perf/stats_refresh_ms", "750",
         [&] { return agent->statsTimer_->isActive() && agent->statsTimer_->intervalUs() == 750'000; }},
        {"perf/stats_refresh_ms", "0",
         [&] { return agent->statsTimer_->isActive() && agent->statsTimer_->intervalUs() == 50'000; }},
        {"ws/ping_interval_s", "7",
         [&] { return agent->pingTimer_->isActive() && agent->pingTimer_->intervalUs() == 7'000'000; }},
        // Seconds far beyond a 32-bit count of milliseconds: capped, not wrapped round.
        {"ws/ping_interval_s", "2147483647",
         [&] { return agent->pingTimer_->isActive() && agent->pingTimer_->intervalUs() == std::int64_t(INT_MAX) * 1000; }},
        {"ws/ping_interval_s", "-5", [&] { return agent->pingTimer_->intervalUs() == 1'000'000; }},
        {"mesh_v2/offline_server_loss_grace_ms", "2500",
         [&] { return !agent->meshOfflineGraceTimer_->isActive() && agent->meshOfflineGraceTimer_->intervalUs() == 2'500'000; }},
        {"vpn/allowed_ranges", "10.1.0.0/16,10.2.0.0/16", [&] { return agent->allowedRanges_.size() == 2; }},
        {"vpn/blocked_ranges", "192.168.7.0/24", [&] { return agent->blockedRanges_.size() == 1; }},
        {"build_agent/port", "0",
         [&] {
             // The third member of buildAgentState is the port; zero is published as given.
             std::tuple<bool, TqString, int, TqString> state;
             return lastMessage(address, "buildAgentState", state) && std::get<2>(state) == 0;
         }},
    };
    for (const Case& c : cases) {
        // Compares core timer ids before and after each set; a new id means the timer was
        // restarted.
        const auto ids = [&] { return std::pair(agent->statsTimer_->timerId(), agent->pingTimer_->timerId()); };
        const auto before = onLoop(ids);
        ASSERT_TRUE(set(c.key, c.value)) << c.key;
        EXPECT_TRUE(onLoop(c.effect)) << c.key << " = " << c.value;
        // A running timer whose interval changed was started again: a new core timer serves it.
        const auto after = onLoop(ids);
        const std::string key = c.key;
        // Only the stats key restarts the stats timer, e.g. 750 ms then 50 ms each give a new id.
        // The grace timer is not running, so its key restarts nothing.
        EXPECT_EQ(after.first != before.first, key == "perf/stats_refresh_ms") << key;
        EXPECT_EQ(after.second != before.second, key == "ws/ping_interval_s") << key;
    }

    // Writing the value a key already has runs nothing: the running timer is not started again.
    const int timerId = onLoop([&] { return agent->statsTimer_->timerId(); });
    ASSERT_TRUE(set("perf/stats_refresh_ms", "0"));
    EXPECT_EQ(onLoop([&] { return agent->statsTimer_->timerId(); }), timerId);
    // With the TUN closed the full tunnel switch changes no route and queues no task.
    ASSERT_TRUE(set("vpn/full_mode", "true"));
    // A false tunTransition_ shows that no TUN task was queued.
    EXPECT_TRUE(onLoop([&] { return agent->vpnFullMode_ && !agent->tunTransition_.load(); }));
}

TEST_F(OrvexVpnAgentConfig, LogFileFollowsTheTwoKeys) {
    start();
    const std::string path = env.dir().file("agent.log");
    // Switched on without a path: nothing opens, nothing is logged.
    ASSERT_TRUE(set("log/file_path", ""));
    const std::string before = lastLogLine();
    ASSERT_TRUE(set("log/to_file", "true"));
    EXPECT_FALSE(onLoop([&] { return agent->logFileOpen_(); }));
    EXPECT_EQ(lastLogLine(), before);

    // A path while switched on opens the file, owner-only, with its first line.
    ASSERT_TRUE(set("log/file_path", path.c_str()));
    ASSERT_TRUE(onLoop([&] { return agent->logFileOpen_(); }));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits, which must be owner read/write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another path while open: the file stays open under its old name.
    ASSERT_TRUE(set("log/file_path", env.dir().file("other.log").c_str()));
    // The new path is only stored; the open file keeps its old name until it is reopened.
    EXPECT_FALSE(std::filesystem::exists(env.dir().file("other.log")));
    ASSERT_TRUE(tqtest::runOn(loop, [&] { agent->log_("line while open"); }));

    // Switched off: flushed and closed; the closing line reaches the channel only.
    ASSERT_TRUE(set("log/to_file", "false"));
    EXPECT_FALSE(onLoop([&] { return agent->logFileOpen_(); }));
    const std::string text = tqtest::readText(path);
    EXPECT_NE(text.find("Logging to file: " + path), std::string::npos) << text;
    EXPECT_NE(text.find("line while open"), std::string::npos) << text;
    EXPECT_EQ(text.find("File logging stopped"), std::string::npos) << text;
    EXPECT_NE(lastLogLine().find("File logging stopped"), std::string::npos);

    // A path that is a symbolic link is refused; its target is not touched.
    const std::string target = env.dir().file("target");
    tqtest::writeText(target, "keep");
    const std::string link = env.dir().file("link.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(set("log/file_path", link.c_str()));
    // "1" is accepted as true, just like "true".
    ASSERT_TRUE(set("log/to_file", "1"));
    EXPECT_FALSE(onLoop([&] { return agent->logFileOpen_(); }));
    EXPECT_NE(lastLogLine().find("ERROR: Cannot open log file: " + link), std::string::npos);
    EXPECT_EQ(tqtest::readText(target), "keep");
}

TEST_F(OrvexVpnAgentConfig, TokensStayOutOfTheConfigurationAndTheLog) {
    start();
    const std::string logPath = env.dir().file("secrets.log");
    ASSERT_TRUE(set("log/file_path", logPath.c_str()));
    ASSERT_TRUE(set("log/to_file", "true"));
    ASSERT_TRUE(set("build_agent/mcp_token", kMcpToken));
    // The device token goes straight to its store, not through a configuration key, yet must still
    // stay out of every text.
    ASSERT_TRUE(onLoop([&] { return agent->persistDeviceTokenSecret_(TqString(kDeviceToken)); }));
    EXPECT_EQ(onLoop([&] { return agent->buildAgentMcpToken_; }), TqString(kMcpToken));
    EXPECT_EQ(onLoop([&] { return agent->wsDeviceToken_; }), TqString(kDeviceToken));
    // Another key published afterwards carries the whole document again.
    ASSERT_TRUE(set("ws/host", "h2.example"));

    const std::string published = publishedConfig(address);
    ASSERT_NE(published.find("h2.example"), std::string::npos) << published;
    // The user file is written off the loop, so both its existence and its content are awaited.
    ASSERT_TRUE(tqtest::waitFor([&] { return std::filesystem::exists(env.userFile()); }));
    ASSERT_TRUE(tqtest::waitFor([&] { return tqtest::readText(env.userFile()).find("h2.example") != std::string::npos; }));
    // Switching off flushes and closes the log file before it is read.
    ASSERT_TRUE(set("log/to_file", "false"));
    for (const std::string& text : {published, tqtest::readText(env.userFile()), tqtest::readText(logPath)})
        for (const char* token : {kMcpToken, kDeviceToken})
            EXPECT_EQ(text.find(token), std::string::npos) << text;
    // The masked placeholder stands in for the token in the published document.
    EXPECT_NE(published.find(TqRemoteObject::kMaskedSecret), std::string::npos);

    // The secret stores hold them, and the next agent starts with them.
    TqString stored;
    EXPECT_TRUE(TqVolt("ORVEX", "OrvexVpnAgent", "buildAgent").readSecret("mcpToken", stored));
    EXPECT_EQ(stored, TqString(kMcpToken));
    EXPECT_TRUE(TqVolt("ORVEX", "OrvexVpnAgent", "vpnDeviceToken").readSecret("deviceToken", stored));
    EXPECT_EQ(stored, TqString(kDeviceToken));
    // A fresh agent must load both tokens from the stores alone.
    stop();
    start();
    EXPECT_EQ(onLoop([&] { return agent->buildAgentMcpToken_; }), TqString(kMcpToken));
    EXPECT_EQ(onLoop([&] { return agent->wsDeviceToken_; }), TqString(kDeviceToken));

    // Cleared: the store follows.
    ASSERT_TRUE(set("build_agent/mcp_token", ""));
    // An empty value removes the secret, so readSecret finds nothing.
    EXPECT_FALSE(TqVolt("ORVEX", "OrvexVpnAgent", "buildAgent").readSecret("mcpToken", stored));
}

TEST_F(OrvexVpnAgentConfig, ValueFromAnotherProcessReachesTheMemberAndTheTimer) {
    start();
    // The child publishes on the per-key channel through its own registry copy, just as another
    // process would.
    tqtest::ForkedChild child(loop, [&] {
        tq::ipc::Registry copy = address;
        tq::ipc::Signal<unsigned long, TqString> channel(copy, "__cfg__|perf/stats_refresh_ms");
        channel.publish(4242ul, "1250");
        return 0;
    });
    ASSERT_TRUE(child.succeeded());
    // Delivery from the child is asynchronous, so the member is polled until it reads 1250; the
    // timer interval follows as 1250 × 1000 µs.
    ASSERT_TRUE(tqtest::waitFor([&] { return onLoop([&] { return agent->perfStatsRefreshMs_; }) == 1250; }));
    EXPECT_TRUE(onLoop([&] { return agent->statsTimer_->isActive() && agent->statsTimer_->intervalUs() == 1'250'000; }));
}
