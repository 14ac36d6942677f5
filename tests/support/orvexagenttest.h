#pragma once

// What the agent's tests share: the names of the agent's channels and remote methods, so that a
// sandbox removes everything an agent creates in shared memory; a look at a channel's newest value
// as any process of the host reads it; and the set-up of agents that talk to the stand-in control
// server from a network namespace of the test's own (AgentNetnsTest for one loop thread, the helpers
// it is made of for tests with more).

#include "agent/orvexvpnagent.h"
#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexcontrolserver.h"
#include "support/tqfilecontent.h"
#include "support/tqhomedir.h"
#include "support/tqipcsandbox.h"
#include "support/tqnetns.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqslotio.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tqtest {

inline constexpr const char* kAgentChannels[] = {
    "logLine",   "stats",           "tunState",          "wsState",        "clientConfigState", "assignedNetworkState",
    "authState", "vpnCatalogState", "vpnEndpointsState", "buildAgentState"};
inline constexpr const char* kAgentMethods[] = {"createTun",
                                                "closeTun",
                                                "connectWs",
                                                "disconnectWs",
                                                "clearLog",
                                                "tunIsOpen",
                                                "wsIsConnected",
                                                "setRemoteConfig",
                                                "loginUser",
                                                "logoutUser",
                                                "refreshVpnCatalog",
                                                "refreshVpnEndpoints",
                                                "setInspectedHotspot",
                                                "setEndpointVpnState",
                                                "connectHotspot",
                                                "disconnectHotspot",
                                                "requestShutdown",
                                                "system/saveAsFactory",
                                                "system/resetFactory"};

// Marks every shared-memory name an agent of this name creates for removal with the sandbox; with
// the agent, also the channels of its bound keys.
inline void adoptAgentNames(IpcSandbox& sandbox, const TqString& system, const TqString& object,
                            OrvexVpnAgent* agent = nullptr) {
    const TqString path = TqRemoteObject::buildObjectFqn("tunvpn", object);
    for (const char* channel : kAgentChannels)
        sandbox.channel(system, path, channel);
    for (const char* method : kAgentMethods)
        sandbox.channel(system, path, tq::ipc::rpcRequestQueueName(method));
    sandbox.channel(system, path, TqString("__config__|") + object);
    if (agent)
        for (const auto& [name, entry] : TqRemoteObjectTestAccess::boundKeys(*agent))
            sandbox.channel(system, path, TqString("__cfg__|") + entry.key);
}

// The newest message of a channel, as any process of the host reads it; false when none was
// published.
template <typename... Args>
bool lastMessage(const tq::ipc::Registry& address, const TqString& name, std::tuple<Args...>& out) {
    tq::ipc::Registry copy = address;
    tq::ipc::Signal<Args...> channel(copy, name);
    std::uint64_t seq = 0;
    return readSlot(channel.mapping()->layout(), seq, out);
}

// The states an agent publishes on "wsState", in order, as the events of its control socket leave
// them: read on the agent's thread right after the agent has handled each event (connected, a
// text, an error, the disconnect). A state that the next event replaces, an error's or a refusal's,
// is kept however soon a close or a reconnect follows; a look at the channel's newest value can
// come after it is gone, and a subscription is handed only the newest value when it runs. A state
// published outside those handlers (a connect's "Connecting...") shows only while it is still the
// newest at the next event. Made while the agent lives, from any thread; what it records stays with
// the socket's connections until the agent goes.
class WsStateTrail {
public:
    using State = std::pair<int, std::string>;

    WsStateTrail(OrvexVpnAgent& agent, const tq::ipc::Registry& address)
        : shared_(std::make_shared<Shared>(address)) {
        TqWebSocket* socket = agent.ws_.get();
        const auto record = [shared = shared_](auto&&...) { shared->record(); };
        constexpr auto direct = ConnectionType::Direct;
        TqObject::connect(socket, &TqWebSocket::connected, record, direct);
        TqObject::connect(socket, &TqWebSocket::textMessageReceived, record, direct);
        TqObject::connect(socket, &TqWebSocket::errorOccurred, record, direct);
        TqObject::connect(socket, &TqWebSocket::disconnected, record, direct);
    }

    std::vector<State> states() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->states;
    }
    // Waits until `expected` follow one another in the trail from index `from` on (others may come
    // between); the index past the last of them, or npos when they did not all come in time.
    std::size_t waitFor(const std::vector<State>& expected, std::size_t from = 0,
                        std::chrono::milliseconds timeout = kPatience) const {
        std::size_t end = std::string::npos;
        tqtest::waitFor(
            [&] {
                const std::vector<State> seen = states();
                std::size_t at = from;
                for (const State& state : expected) {
                    while (at < seen.size() && seen[at] != state)
                        ++at;
                    if (at++ >= seen.size())
                        return false;
                }
                end = at;
                return true;
            },
            timeout);
        return end;
    }
    // The trail as text, for a failure's message.
    std::string text() const {
        std::string out;
        for (const State& state : states())
            out += std::to_string(state.first) + " " + state.second + "\n";
        return out;
    }

private:
    struct Shared {
        explicit Shared(const tq::ipc::Registry& at) : address(at), channel(address, "wsState") {}
        // On the agent's thread, after its own slots: a state published since the last look.
        void record() {
            std::tuple<int, TqString> message;
            if (!readSlot(channel.mapping()->layout(), seq, message, true))
                return;
            std::lock_guard<std::mutex> lock(mutex);
            states.emplace_back(std::get<0>(message), std::get<1>(message).toStdString());
        }
        tq::ipc::Registry address;
        tq::ipc::Signal<int, TqString> channel;
        std::uint64_t seq = 0;
        mutable std::mutex mutex;
        std::vector<State> states;
    };
    std::shared_ptr<Shared> shared_;
};

// A configuration value written the way the console writes one (bound members follow it), neither
// saved nor published.
inline void setConfig(OrvexVpnAgent& agent, const char* key, const TqJsonValue& value) {
    agent.setConfigValue(key, value, false, false);
}

// The agent holds `own` as its assignment in `hotspot`, as a welcome leaves it, and keeps it in its
// offline cache. On the agent's thread.
inline void takeOwnAssignment(OrvexVpnAgent& agent, const TqString& hotspot,
                              const OrvexMeshOfflineLocalAssignment& own) {
    agent.assignedIp_ = own.ip;
    agent.assignedSubnet_ = own.subnet;
    agent.assignedGateway_ = own.gateway;
    agent.assignedPrefix_ = own.prefix;
    agent.assignedMtu_ = own.mtu;
    agent.persistMeshOfflineLocalAssignment_(hotspot, own.offlineBundle);
}

inline TqJsonObject jsonObject(const char* text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error);
    return document.root().toObject();
}

// How often `needle` stands in `text` (a log line's count).
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// An object name for an agent, unique within the process.
inline TqString nextAgentObjectName(const char* prefix) {
    static std::atomic<int> counter{0};
    return TqString(prefix) + TqString::number(counter++);
}

// Aims the agent at the stand-in control server: `host` (a name or address its certificate names)
// and `port`, TLS with the server's CA, hotspot "hs-1" and `token` as the device token.
inline void aimAtServer(OrvexVpnAgent& agent, const TqString& host, int port, const std::string& caFile,
                        const TqString& token) {
    setConfig(agent, "ws/host", TqJsonValue(host));
    setConfig(agent, "ws/port", TqJsonValue(port));
    setConfig(agent, "ws/secure", TqJsonValue(true));
    setConfig(agent, "ws/hotspot", TqJsonValue(TqString("hs-1")));
    setConfig(agent, "ws/ca_file", TqJsonValue(TqString(caFile)));
    setConfig(agent, "ws/device_token", TqJsonValue(token));
}

// The agent's log goes to `path` unbuffered, so the test reads every line as soon as it is written.
inline void logUnbuffered(OrvexVpnAgent& agent, const std::string& path) {
    if (agent.openLogFile_(TqString(path)))
        ::setvbuf(agent.logFile_, nullptr, _IONBF, 0);
}

// Empty when agents can be tested in a private network namespace here; otherwise why not (for
// GTEST_SKIP). With `server`, the stand-in control server must run too; with `tun`, TUN devices must
// be available.
inline std::string agentNetnsUnavailableReason(bool server, bool tun) {
    std::string why = netnsUnavailableReason();
    if (why.empty() && server)
        why = ControlServer::unavailableReason();
    if (why.empty() && tun && ::access("/dev/net/tun", R_OK | W_OK) != 0)
        why = "no /dev/net/tun";
    return why;
}

// Moves a running loop thread into a network namespace of its own (only `lo`, up), so that agents,
// servers, sockets and TUN devices made on it live there. With `quietIpv6`, interfaces made there get
// no IPv6 (no router solicitations among the packets a test counts). `tid` receives the thread's id,
// which names its namespace to `ip ... netns`. Empty on success, otherwise what failed.
inline std::string moveIntoNewNetns(tq::atomic::Thread& loop, bool quietIpv6 = false, long* tid = nullptr) {
    // The process sends every IPC wake-up through one socket, made by its first send, and an
    // abstract socket name is looked up in that socket's network namespace: made here, it stays in
    // the process's own, so processes outside the test's namespace are still woken later.
    tq::ipc::detail::LoopPoller::IpcWakeup::notifyPid(static_cast<std::uint32_t>(::getpid()));
    std::string failure;
    const bool ran = runOn(
        loop,
        [&] {
            if (tid)
                *tid = static_cast<long>(::syscall(SYS_gettid));
            failure = enterNewNetns();
            // Never in the host's own namespace, when the new one could not be made.
            if (failure.empty() && quietIpv6) {
                std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
                std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
            }
        },
        std::chrono::seconds(30));
    return ran ? failure : "the loop thread did not run the namespace's set-up";
}

// One agent of a mesh test: its client id, object name, home directory (its identity's), agent and
// log.
struct MeshAgentNode {
    TqString id;
    TqString object;
    std::unique_ptr<TempDir> home;
    std::unique_ptr<OrvexVpnAgent> agent;
    std::string logPath;
};

// Makes the node's agent, aimed at `server` on `host` with the device token "tok-<id>", and has it
// connect (no TUN after the welcome); `configure` runs before its log opens. Its identity is made
// below the node's own home directory, so two agents of one process hold different keys; HOME then
// points at `restoreHome` again. On the loop thread the agent is to live on.
inline void makeConnectingMeshAgent(MeshAgentNode& node, RemoteObjectEnv& env, const std::string& restoreHome,
                                    const TqString& host, ControlServer& server,
                                    const std::function<void(OrvexVpnAgent&)>& configure = {}) {
    ::setenv("HOME", node.home->path().c_str(), 1);
    node.agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", node.object);
    OrvexVpnAgent& agent = *node.agent;
    setConfig(agent, "startup/connect_ws", TqJsonValue(false));
    setConfig(agent, "client/id", TqJsonValue(node.id));
    aimAtServer(agent, host, int(server.port()), server.caFile(), TqString("tok-") + node.id);
    if (configure)
        configure(agent);
    node.logPath = env.dir().file(node.object.toStdString() + ".log");
    logUnbuffered(agent, node.logPath);
    EXPECT_TRUE(agent.ensureMeshIdentity_());
    ::setenv("HOME", restoreHome.c_str(), 1);
    EXPECT_TRUE(agent.connectWs());
    agent.createTunAfterWelcome_ = false;
}

// An agent test on a loop thread in a network namespace of its own: the fixture's agent, the
// stand-in control server (started from that thread, so it lives in the namespace too) and any TUN
// device are made on the loop. Skips where such a namespace, or what `Needs` names, is missing. A
// fixture with agents of its own releases them in releaseAgents(), which runs before the server goes.
class AgentNetnsTest : public ::testing::Test {
protected:
    struct Needs {
        bool server = false;    // the stand-in control server
        bool tun = false;       // TUN devices
        bool quietIpv6 = false; // see moveIntoNewNetns
    };
    AgentNetnsTest(const char* loopName, const char* objectPrefix, Needs needs)
        : object(nextAgentObjectName(objectPrefix)), loop(TqString(loopName)), objectPrefix_(objectPrefix),
          needs_(needs) {}

    void SetUp() override {
        const std::string why = agentNetnsUnavailableReason(needs_.server, needs_.tun);
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(loop.start());
        started = true;
        const std::string failure = moveIntoNewNetns(loop, needs_.quietIpv6);
        ASSERT_TRUE(failure.empty()) << failure;
    }
    void TearDown() override {
        if (!started)
            return;
        if (agent) {
            EXPECT_TRUE(runOn(
                loop, [this] { agent.reset(); }, std::chrono::seconds(30)));
        }
        releaseAgents();
        if (server) {
            EXPECT_TRUE(runOn(
                loop, [this] { server.reset(); }, std::chrono::seconds(30)));
        }
        loop.quit();
        loop.join();
    }
    // Ends the agents a fixture holds beside `agent`, on the loop.
    virtual void releaseAgents() {}

    // The server (over TLS unless `tls` is false), started from the loop thread.
    void startServer(bool tls = true) {
        if (!needs_.server) {
            const std::string why = ControlServer::unavailableReason();
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        ASSERT_TRUE(runOn(
            loop, [&] { server = std::make_unique<ControlServer>(tls); }, std::chrono::seconds(120)));
        ASSERT_TRUE(server->ok()) << server->failure();
    }
    // The fixture's agent, made on the loop: `defaults` first, then its log opens, then `configure`.
    void makeAgent(const std::function<void(OrvexVpnAgent&)>& defaults,
                   const std::function<void(OrvexVpnAgent&)>& configure) {
        ASSERT_TRUE(runOn(
            loop,
            [&] {
                logPath = env.dir().file(object.toStdString() + ".log");
                agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
                defaults(*agent);
                logUnbuffered(*agent, logPath);
                if (configure)
                    configure(*agent);
            },
            std::chrono::seconds(30)));
        ASSERT_TRUE(agent);
        adoptAgentNames(env.sandbox(), env.system(), object, agent.get());
    }

    // For a test that makes several agents in turn: ends the fixture's agent, if any, and names the
    // next one afresh.
    void nextAgent() {
        if (agent)
            on([&] { agent.reset(); });
        object = nextAgentObjectName(objectPrefix_);
    }

    void on(std::function<void()> fn) { ASSERT_TRUE(runOn(loop, std::move(fn), std::chrono::seconds(30))); }
    template <typename F> auto onLoop(F f) {
        decltype(f()) result{};
        EXPECT_TRUE(runOn(
            loop, [&] { result = f(); }, std::chrono::seconds(30)));
        return result;
    }
    std::string log() const { return readText(logPath); }
    bool waitLog(const std::string& line, std::size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return waitFor([&] { return occurrences(log(), line) >= times; }, timeout);
    }
    // The address of the agent's channels.
    tq::ipc::Registry agentAddress() const {
        return tq::ipc::Registry{env.system(), TqRemoteObject::buildObjectFqn("tunvpn", object)};
    }

    ScopedHome home; // the agents' secret store
    RemoteObjectEnv env;
    TqString object;
    std::string logPath;
    tq::atomic::Thread loop;
    bool started = false;
    std::unique_ptr<ControlServer> server;
    std::unique_ptr<OrvexVpnAgent> agent;

private:
    const char* objectPrefix_;
    Needs needs_;
};

} // namespace tqtest
