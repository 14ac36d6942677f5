// The agent program run as a real process: launcher arguments, node configuration, the ways it ends
// (run-time limit, SIGTERM, "requestShutdown" from another process) and its crash-test switches.

#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcnames.h"
#include "core/types/tqjsondocument.h"

#include "support/tqagentprocess.h"
#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqrpccaller.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tqtest::AgentProcess;
using tqtest::AgentWorld;
using tqtest::runText;

namespace {

TqJsonObject readJsonFile(const std::string& path) {
    return TqJsonDocument::fromJson(tqtest::readFileBytes(path).value_or("{}")).root().toObject();
}

TqString clientIdIn(const TqJsonObject& document) {
    return document.value(TqString("client")).toObject().value(TqString("id")).toString(TqString());
}

std::string userDocument(const AgentWorld& world, const std::string& root, const std::string& ns) {
    return world.file(root + "/user/" + TqRemoteObject::sanitizeNsForFile_(TqString(world.sys())).toStdString() +
                      "_" + ns + "_OrvexVpnAgent.json");
}

} // namespace

// The node configuration file sets the namespace, the limit and the parameters; the command line's
// root and save switch apply; the limit ends the loop with its exit code.
TEST(OrvexVpnAgentProgram, RunsFromArgumentsAndANodeConfigurationUntilItsLimit) {
    AgentWorld world;
    tqtest::writeFileBytes(world.file("node.json"),
                           R"({"ns": "nodens", "duration_ms": 300, "params": {"ws/port": 9443, "ws/auto_reconnect": false}})");
    const auto started = std::chrono::steady_clock::now();
    AgentProcess agent(world, {"--sys=" + world.sys(), "--config_file=" + world.file("node.json"),
                               "--config_root=" + world.file("alt"), "--save_to_disk=1"});
    ASSERT_TRUE(agent.wait(60s)) << runText(agent);
    EXPECT_TRUE(agent.exited()) << runText(agent);
    EXPECT_EQ(agent.exitCode(), 0) << runText(agent);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    const TqJsonObject user = readJsonFile(userDocument(world, "alt", "nodens"));
    EXPECT_EQ(user.value(TqString("ws")).toObject().value(TqString("port")).toInt(), 9443)
        << tqtest::readFileBytes(userDocument(world, "alt", "nodens")).value_or("(none)");
    EXPECT_FALSE(user.value(TqString("ws")).toObject().value(TqString("auto_reconnect")).toBool());

    // The constructor made a client id under the default root; the new root, which had none, keeps
    // that one (when it reached the default root's file at all, the two agree).
    const TqString kept = clientIdIn(user);
    EXPECT_TRUE(kept.startsWith("node-")) << kept.toStdString();
    const TqJsonObject defaults = readJsonFile(userDocument(world, "systemConfig", "nodens"));
    if (defaults.contains("client")) {
        EXPECT_EQ(clientIdIn(defaults).toStdString(), kept.toStdString());
    }
}

// A client id already kept under the new root is the one that holds.
TEST(OrvexVpnAgentProgram, ClientIdOfTheConfigurationRootWins) {
    AgentWorld world;
    const std::string sysFile = TqRemoteObject::sanitizeNsForFile_(TqString(world.sys())).toStdString();
    fs::create_directories(world.file("alt/user"));
    tqtest::writeFileBytes(userDocument(world, "alt", "tunvpn"), R"({"client": {"id": "node-kept-0123456789ab"}})");
    AgentProcess agent(world, {"--sys=" + world.sys(), "--config_root=alt", "--duration_ms=1"});
    ASSERT_TRUE(agent.wait(60s));
    EXPECT_EQ(agent.exitCode(), 0) << runText(agent);
    EXPECT_EQ(clientIdIn(readJsonFile(userDocument(world, "alt", "tunvpn"))).toStdString(), "node-kept-0123456789ab");
}

TEST(OrvexVpnAgentProgram, InvalidNodeConfigurationEndsWithExitCode2) {
    AgentWorld world;
    struct Case {
        std::string argument;
        std::string message;
    } cases[] = {
        {"--config_json=[1, 2]", "json root must be an object"},
        {"--config_file=" + world.file("missing.json"), "config_file not found: " + world.file("missing.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        AgentProcess agent(world, {"--sys=" + world.sys(), c.argument});
        ASSERT_TRUE(agent.wait(60s));
        EXPECT_EQ(agent.exitCode(), 2) << runText(agent);
        EXPECT_NE(agent.err().find("[TqNode] invalid config: " + c.message), std::string::npos) << runText(agent);
        EXPECT_FALSE(fs::exists(world.file("systemConfig"))) << "no agent was constructed";
    }
}

// SIGTERM skips the shutdown request: the loop ends, the agent is destroyed (its tunnel worker's
// loop has ended with the stop, so the destructor closes the tunnel itself), and the program
// returns the loop's exit code.
TEST(OrvexVpnAgentProgram, SigtermEndsTheLoopAndDestroysTheAgent) {
    AgentWorld world;
    AgentProcess agent(world, {"--sys=" + world.sys()});
    tq::ipc::Registry address = world.address();
    ASSERT_TRUE(agent.waitReady(address, 60s)) << runText(agent);
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.wait(30s)) << runText(agent);
    EXPECT_TRUE(agent.exited()) << runText(agent);
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_EQ(agent.err().find("[ERROR]"), std::string::npos) << runText(agent);
}

// "requestShutdown" called from a second process answers true and ends the program in order.
TEST(OrvexVpnAgentProgram, RequestShutdownFromAnotherProcessEndsIt) {
    AgentWorld world;
    AgentProcess agent(world, {"--sys=" + world.sys()});
    tq::ipc::Registry address = world.address();
    ASSERT_TRUE(agent.waitReady(address, 60s)) << runText(agent);

    const auto reply = tqtest::callRemote(address, "requestShutdown", 900001, 10s);
    ASSERT_TRUE(reply.has_value()) << runText(agent);
    EXPECT_TRUE(reply->ok);
    EXPECT_TRUE(reply->value);
    ASSERT_TRUE(agent.wait(30s)) << runText(agent);
    EXPECT_TRUE(agent.exited()) << runText(agent);
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_EQ(agent.err().find("[ERROR]"), std::string::npos) << runText(agent);
}

// The crash-test switches fault the process before anything else; the report is left even with
// TQ_CRASH_DUMPS=0. A switch with a value appended is none.
TEST(OrvexVpnAgentProgram, CrashTestSwitchesLeaveACrashReport) {
    for (const char* sw : {"--crash-test", "-crash_test", "--crash-handler-smoke"}) {
        SCOPED_TRACE(sw);
        AgentWorld world;
        AgentProcess agent(world, {"--sys=" + world.sys(), "--duration_ms=1", sw}, {{"TQ_CRASH_DUMPS", "0"}});
        ASSERT_TRUE(agent.wait(60s));
        EXPECT_FALSE(agent.exited()) << runText(agent);
        EXPECT_EQ(agent.termSignal(), SIGSEGV);
        EXPECT_FALSE(fs::exists(world.file("systemConfig"))) << "it faulted before the agent existed";
        const fs::path dir = world.path() / "TqCrashDumps" / "OrvexVpnAgent";
        const auto last = tqtest::readFileBytes((dir / "last_crash.txt").string());
        ASSERT_TRUE(last.has_value()) << "no report in " << dir;
        const std::size_t at = last->find("log=");
        ASSERT_NE(at, std::string::npos) << *last;
        const std::string report = last->substr(at + 4, last->find('\n', at) - at - 4);
        const std::string text = tqtest::readFileBytes(report).value_or("");
        EXPECT_EQ(text.rfind("OrvexVpnAgent crash (signal 11)", 0), 0u) << report << "\n" << text;
    }
    AgentWorld world;
    AgentProcess agent(world, {"--sys=" + world.sys(), "--duration_ms=1", "--crash-test=1"});
    ASSERT_TRUE(agent.wait(60s));
    EXPECT_TRUE(agent.exited()) << runText(agent);
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_FALSE(fs::exists(world.path() / "TqCrashDumps" / "OrvexVpnAgent" / "last_crash.txt"));
}
