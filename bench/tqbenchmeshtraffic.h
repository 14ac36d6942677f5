#pragma once

// Traffic between two namespaces joined by a veth pair, for the benchmarks that carry iperf3 and
// ping through the agents' tunnel beside wireguard-go (configured with `wg`) between the same
// namespaces at the same tunnel MTU and beside the plain veth: the namespaces, the measurements, the
// two agents on loops of their own in those namespaces with the stand-in control server (Python,
// over TLS) and UDP relay (a thread of this process) in A's, and the two baselines.
//
// Figures of one path: iperf3 TCP from A to B for ORVEX_BENCH_TCP_S seconds (10 by default), UDP in
// 64-byte datagrams at full rate (received packets per second), the average ping RTT over the path
// and that RTT minus the veth's, and the CPU time per Gbit of the TCP run of the processes the
// benchmark names. Root, iperf3, wireguard-go and wg are needed (installed by scripts/bench). The
// program that includes this defines tqtest::testsSourceDir() (for the stand-in server's script).

#include "agent/orvexvpnagent.h"

#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqatomicthread.h"
#include "core/types/tqjsondocument.h"
#include "tqbenchchild.h"
#include "tqbenchcpu.h"
#include "tqbenchnetns.h"
#include "tqbenchwireguard.h"

#include "support/meshudprelay.h"
#include "support/orvexagenttest.h"
#include "support/orvexcontrolserver.h"
#include "support/tqchildprocess.h"
#include "support/tqhomedir.h"
#include "support/tqremoteobjectenv.h"
#include "support/tqrunon.h"
#include "support/tqtempdir.h"
#include "support/tqwaitfor.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tqbench::traffic {

using namespace std::chrono_literals;

inline constexpr const char* kVethA = "10.97.0.1";
inline constexpr const char* kVethB = "10.97.0.2";
inline constexpr const char* kWgA = "10.96.0.1";
inline constexpr const char* kWgB = "10.96.0.2";

inline int tcpSeconds() {
    const char* text = std::getenv("ORVEX_BENCH_TCP_S");
    const int value = text ? std::atoi(text) : 10;
    return value > 0 ? value : 10;
}

inline TqJsonObject json(std::string const& text) {
    TqJsonDocument document;
    TqString error;
    document.loadFromJson(TqString(text), error);
    return document.root().toObject();
}

using tqbench::cpuSeconds;

inline double cpuSeconds(std::vector<pid_t> const& pids) {
    double sum = 0;
    for (const pid_t pid : pids)
        sum += cpuSeconds(pid);
    return sum;
}

// Two namespaces joined by a veth pair; removed at exit.
class Namespaces {
public:
    Namespaces() {
        const std::string tag = std::to_string(::getpid());
        a = "mtb-a-" + tag;
        b = "mtb-b-" + tag;
        ok = ::geteuid() == 0 && command({"ip", "netns", "add", a}).succeeded() && command({"ip", "netns", "add", b}).succeeded() &&
             command({"ip", "link", "add", "mtbva", "netns", a, "type", "veth", "peer", "name", "mtbvb", "netns", b})
                 .succeeded() &&
             command({"ip", "-n", a, "addr", "add", std::string(kVethA) + "/24", "dev", "mtbva"}).succeeded() &&
             command({"ip", "-n", b, "addr", "add", std::string(kVethB) + "/24", "dev", "mtbvb"}).succeeded();
        for (std::string const& ns : {a, b})
            ok = ok && command({"ip", "-n", ns, "link", "set", "lo", "up"}).succeeded();
        ok = ok && command({"ip", "-n", a, "link", "set", "mtbva", "up"}).succeeded() &&
             command({"ip", "-n", b, "link", "set", "mtbvb", "up"}).succeeded();
    }
    ~Namespaces() {
        command({"ip", "netns", "del", a});
        command({"ip", "netns", "del", b});
    }

    std::string a;
    std::string b;
    bool ok = false;
};

inline Namespaces& namespaces() {
    static Namespaces instance;
    return instance;
}

struct Figures {
    bool ok = false;
    std::string failure;
    double tcpGbps = 0;
    double tcpGbit = 0;
    double cpu = 0; // CPU seconds of the watched processes over the TCP run
    double udpPps = 0;
    double rttMs = 0;
};

// One iperf3 test from A to the server on `target` in B; the client's JSON, empty on failure.
inline std::string iperf(std::string const& target, std::vector<std::string> const& options) {
    Namespaces& ns = namespaces();
    tqtest::ChildResult server;
    std::thread serverThread([&] { server = inNetns(ns.b, {"iperf3", "-s", "-1", "-B", target, "-p", "5320"}, 90s); });
    std::vector<std::string> argv = {"iperf3", "-c", target, "-p", "5320", "-J", "--connect-timeout", "3000"};
    argv.insert(argv.end(), options.begin(), options.end());
    tqtest::ChildResult client;
    // iperf3 reports a refused connection in its JSON ("error") and may still exit with 0.
    const auto done = [&] { return client.succeeded() && !json(client.out).contains("error"); };
    tqtest::waitFor(
        [&] {
            client = inNetns(ns.a, argv, 90s);
            return done() || client.timedOut;
        },
        30s, 100ms);
    serverThread.join();
    return done() ? client.out : std::string();
}

// The average RTT from A to `target`.
inline double pingAverageMs(std::string const& target) {
    return tqbench::pingAverageMs(namespaces().a, target);
}

inline Figures measure(std::string const& target, std::function<double()> const& cpu) {
    Figures f;
    pingAverageMs(target); // warms the path (sessions, ARP)
    f.rttMs = pingAverageMs(target);
    const double before = cpu();
    const std::string tcp = iperf(target, {"-t", std::to_string(tcpSeconds())});
    f.cpu = cpu() - before;
    if (tcp.empty()) {
        f.failure = "iperf3 TCP failed";
        return f;
    }
    const TqJsonObject received = json(tcp)["end"].toObject()["sum_received"].toObject();
    const double seconds = received["seconds"].toDouble();
    f.tcpGbit = received["bytes"].toDouble() * 8 / 1e9;
    f.tcpGbps = seconds > 0 ? f.tcpGbit / seconds : 0;
    const std::string udp = iperf(target, {"-u", "-l", "64", "-b", "0", "-t", "5"});
    if (udp.empty()) {
        f.failure = "iperf3 UDP failed";
        return f;
    }
    const TqJsonObject sum = json(udp)["end"].toObject()["sum"].toObject();
    const double udpSeconds = sum["seconds"].toDouble();
    const double delivered = sum["packets"].toDouble() - sum["lost_packets"].toDouble();
    f.udpPps = udpSeconds > 0 ? delivered / udpSeconds : 0;
    f.ok = true;
    return f;
}

// Where iperf3 carries TCP while pingMedianMs pings from A to B.
enum class Load { None, SameWay, OtherWay };

// The median round trip in milliseconds of 60 pings 50 ms apart from A to `target` in B, alone or
// while iperf3 carries TCP for six seconds at a modest rate (ORVEX_BENCH_LOAD_MBPS, 20 by default,
// well below what every path carries, so that queues do not build up) from A to B, or from B to A:
// then frames flow both ways on each agent's socket. 0 on failure.
inline double pingMedianMs(std::string const& target, Load load) {
    const char* text = std::getenv("ORVEX_BENCH_LOAD_MBPS");
    const int mbps = text && std::atoi(text) > 0 ? std::atoi(text) : 20;
    std::vector<std::string> options = {"-t", "6", "-b", std::to_string(mbps) + "M"};
    if (load == Load::OtherWay)
        options.push_back("-R");
    std::string loaded;
    std::thread loader;
    if (load != Load::None) {
        loader = std::thread([&] { loaded = iperf(target, options); });
        // The pings start once the load runs and end before it does.
        std::this_thread::sleep_for(1500ms);
    }
    const tqtest::ChildResult pings =
        inNetns(namespaces().a, {"ping", "-n", "-c", "60", "-i", "0.05", "-W", "2", target}, 30s);
    if (loader.joinable())
        loader.join();
    if (load != Load::None && loaded.empty())
        return 0;
    std::vector<double> times;
    std::istringstream lines(pings.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("time=");
        if (at != std::string::npos)
            times.push_back(std::atof(line.c_str() + at + 5));
    }
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

inline double vethRttMs() {
    static const double rtt = [] {
        pingAverageMs(kVethB);
        return pingAverageMs(kVethB);
    }();
    return rtt;
}

inline void report(benchmark::State& state, Figures const& f) {
    if (!f.ok) {
        state.SkipWithError(f.failure.c_str());
        return;
    }
    state.counters["tcp_Gbps"] = f.tcpGbps;
    state.counters["udp64_pps"] = f.udpPps;
    state.counters["rtt_ms"] = f.rttMs;
    state.counters["rtt_added_ms"] = f.rttMs - vethRttMs();
    state.counters["cpu_s_per_Gbit"] = f.tcpGbit > 0 ? f.cpu / f.tcpGbit : 0;
}

// The tunnel MTU the agents' TUN devices got, which wireguard-go is given too.
inline int& tunnelMtu() {
    static int mtu = 0;
    return mtu;
}

// ---- The agents ----

struct Node {
    TqString id;
    TqString object;
    std::unique_ptr<tq::atomic::Thread> loop;
    std::unique_ptr<tqtest::TempDir> home;
    std::unique_ptr<OrvexVpnAgent> agent;
};

// The multicast group and port of the agents' offline mesh.
inline constexpr const char* kOfflineGroup = "239.77.0.9";
inline constexpr int kOfflinePort = 47019;

class Mesh {
public:
    // `udp`: the welcome announces the relay; `compression`: the agents ask for permessage-deflate;
    // `offline`: the server signs offline bundles for the hotspot, the agents keep an offline mesh on
    // the veth and have cached each other when the constructor returns (see goOffline()).
    Mesh(bool udp, bool compression, bool offline = false) {
        tq::ipc::detail::LoopPoller::IpcWakeup::notifyPid(static_cast<std::uint32_t>(::getpid()));
        Namespaces& ns = namespaces();
        for (int i = 0; i < 2; ++i) {
            Node& node = nodes[i];
            node.id = i == 0 ? "bench-a" : "bench-b";
            node.object = TqString("TrafficBenchAgent") + TqString::number(int(::getpid())) + TqString::number(i);
            node.home = std::make_unique<tqtest::TempDir>();
            node.loop = std::make_unique<tq::atomic::Thread>(TqString("mtb-") + node.id);
            node.loop->start();
            const std::string path = "/var/run/netns/" + (i == 0 ? ns.a : ns.b);
            on(node, [&] {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                    failure = "setns failed";
                if (fd >= 0)
                    ::close(fd);
            });
        }
        if (!failure.empty())
            return;
        on(nodes[0], [&] {
            server = std::make_unique<tqtest::ControlServer>(true, kVethA);
            relay = std::make_unique<tqtest::MeshUdpRelay>(kVethA);
        });
        if (!server->ok() || !relay->ok()) {
            failure = "the stand-in servers did not start";
            return;
        }
        TqJsonObject settings = tqtest::meshRelaySettings(offline ? "10.66.0.250" : "10.68.0.250",
                                                          offline ? "10.66.0.0/24" : "10.68.0.0/24", udp,
                                                          static_cast<long long>(relay->port()), kVethA);
        if (offline) {
            settings["offline_bundles"] = TqJsonValue(true);
            settings["offline_hotspot"] = TqJsonValue(TqString("hs-1"));
            // Each device keeps its address (and the bundle naming it) across reconnects.
            TqJsonObject addresses;
            addresses["bench-a"] = TqJsonValue(TqString("10.66.0.11"));
            addresses["bench-b"] = TqJsonValue(TqString("10.66.0.12"));
            settings["mesh_addresses"] = TqJsonValue(addresses);
            // The group is joined on the interface of the default route.
            for (std::string const& space : {ns.a, ns.b})
                inNetns(space, {"ip", "route", "replace", "default", "dev", space == ns.a ? "mtbva" : "mtbvb"});
        }
        if (!server->configure(settings)) {
            failure = "the control server took no settings";
            return;
        }
        for (Node& node : nodes)
            on(node, [&] {
                ::setenv("HOME", node.home->path().c_str(), 1);
                node.agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", node.object);
                OrvexVpnAgent& agent = *node.agent;
                const auto set = [&](const char* key, TqJsonValue const& value) {
                    agent.setConfigValue(key, value, false, false);
                };
                set("startup/connect_ws", TqJsonValue(false));
                set("client/id", TqJsonValue(node.id));
                set("ws/host", TqJsonValue(TqString(kVethA)));
                set("ws/port", TqJsonValue(int(server->port())));
                set("ws/secure", TqJsonValue(true));
                set("ws/hotspot", TqJsonValue(TqString("hs-1")));
                set("ws/ca_file", TqJsonValue(TqString(server->caFile())));
                set("ws/device_token", TqJsonValue(TqString("tok-") + node.id));
                set("ws/compression", TqJsonValue(compression));
                set("tun/adapter_name", TqJsonValue(TqString("orvexmb")));
                if (offline) {
                    set("mesh_v2/offline_enabled", TqJsonValue(true));
                    set("mesh_v2/offline_multicast_group", TqJsonValue(TqString(kOfflineGroup)));
                    set("mesh_v2/offline_multicast_port", TqJsonValue(kOfflinePort));
                    set("mesh_v2/offline_announce_interval_ms", TqJsonValue(300));
                    set("mesh_v2/offline_server_loss_grace_ms", TqJsonValue(1500));
                }
                agent.ensureMeshIdentity_();
                ::setenv("HOME", home.path().c_str(), 1);
                agent.connectWs();
                agent.createTunAfterWelcome_ = false;
            });
        for (Node& node : nodes) {
            tqtest::adoptAgentNames(env.sandbox(), env.system(), node.object, node.agent.get());
            if (!waitOn(node, [&] { return node.agent->wsAuthenticated_; })) {
                failure = "an agent was not welcomed";
                return;
            }
        }
        server->pushPeers("hs-1");
        for (int i = 0; i < 2; ++i) {
            Node& node = nodes[i];
            Node& other = nodes[1 - i];
            if (!waitOn(node, [&] { return node.agent->meshPeerDirectory_.findByClientId(other.id) != nullptr; })) {
                failure = "no peer list";
                return;
            }
            on(node, [&] { node.agent->createTun(); });
        }
        for (Node& node : nodes)
            if (!waitOn(node, [&] {
                    return node.agent->tun_->isOpen() && !node.agent->tunTransition_.load() &&
                           !node.agent->tunCreateQueued_.load();
                })) {
                failure = "no TUN device";
                return;
            }
        if (udp && !(waitOn(nodes[0], [&] { return nodes[0].agent->meshUdpReady_; }) &&
                     waitOn(nodes[1], [&] { return nodes[1].agent->meshUdpReady_; }))) {
            failure = "the relay did not answer";
            return;
        }
        on(nodes[1], [&] { target = nodes[1].agent->assignedIp_.toStdString(); });
        const tqtest::ChildResult link = inNetns(ns.a, {"ip", "-o", "link", "show", "orvexmb"});
        const std::size_t at = link.out.find(" mtu ");
        if (at != std::string::npos)
            tunnelMtu() = std::atoi(link.out.c_str() + at + 5);
        if (offline && !cacheEachOther())
            failure = "the agents did not cache each other's signed bundles";
    }

    // The server stops (its process ends, so the agents' reconnect attempts are refused at once); the
    // agents go offline after the grace and a ping from A reaches B over the session they form on the
    // veth (announce, gossip, negotiate). False on failure.
    bool goOffline() {
        on(nodes[0], [&] { server.reset(); });
        for (Node& node : nodes)
            if (!waitOn(node, [&] { return node.agent->meshOfflineActive_; })) {
                failure = "an agent did not go offline";
                return false;
            }
        const bool reached = tqtest::waitFor(
            [&] {
                return inNetns(namespaces().a, {"ping", "-n", "-q", "-c", "1", "-W", "1", target}, 10s).succeeded();
            },
            30s);
        bool direct = true;
        for (int i = 0; i < 2; ++i)
            on(nodes[i], [&] {
                auto const& sessions = nodes[i].agent->meshSessions_;
                const auto found = sessions.find(nodes[1 - i].id);
                direct = direct && found != sessions.end() && found->second.offline &&
                         found->second.offlineEndpointKnown && found->second.established;
            });
        if (!reached || !direct)
            failure = reached ? "the session is not a direct offline one" : "no ping over the offline session";
        return failure.empty();
    }

    // Each agent holds the signed bundles of both in its offline cache (the server lists the devices
    // it has welcomed; the list is asked for again until both are in it).
    bool cacheEachOther() {
        return tqtest::waitFor(
            [&] {
                server->pushPeers("hs-1");
                bool both = true;
                for (Node& node : nodes)
                    on(node, [&] {
                        auto const& cached = node.agent->meshOfflineCachedPeers_;
                        both = both && cached.contains("hs-1") && cached.at("hs-1").size() >= 2;
                    });
                return both;
            },
            30s, 500ms);
    }

    ~Mesh() {
        for (Node& node : nodes)
            if (node.loop)
                on(node, [&] { node.agent.reset(); });
        if (nodes[0].loop)
            on(nodes[0], [&] { server.reset(); });
        relay.reset();
        for (Node& node : nodes)
            if (node.loop) {
                node.loop->quit();
                node.loop->join();
            }
    }

    void on(Node& node, std::function<void()> fn) { tqtest::runOn(*node.loop, std::move(fn), 60s); }
    bool waitOn(Node& node, std::function<bool()> const& condition) {
        return tqtest::waitFor(
            [&] {
                bool value = false;
                on(node, [&] { value = condition(); });
                return value;
            },
            20s);
    }

    tqtest::ScopedHome home;
    tqtest::RemoteObjectEnv env;
    Node nodes[2];
    std::unique_ptr<tqtest::ControlServer> server;
    std::unique_ptr<tqtest::MeshUdpRelay> relay;
    std::string target;
    std::string failure;
};

// ---- The baselines ----

// The plain veth pair.
inline void vethRun(benchmark::State& state) {
    if (!namespaces().ok) {
        state.SkipWithError("network namespaces need root and iproute2");
        return;
    }
    for (auto _ : state)
        report(state, measure(kVethB, [] { return 0.0; }));
}

// wireguard-go in each namespace on interfaces "mwg<pid>a" and "mwg<pid>b", peers at the veth addresses,
// at the agents' tunnel MTU (1280 when no agent ran before).
// The control sockets' directory is shared by every namespace and benchmark program of the host: one
// name per side and process (at most 11 characters).
inline std::string wireGuardDevice(std::string const& side) {
    return "mwg" + std::to_string(::getpid() % 10000000) + side;
}

inline void wireGuardGoRun(benchmark::State& state) {
    Namespaces& ns = namespaces();
    if (!ns.ok || !WireguardGo::available()) {
        state.SkipWithError("wireguard-go needs root, the wireguard-go and wireguard-tools packages");
        return;
    }
    for (auto _ : state) {
        const int mtu = tunnelMtu() > 0 ? tunnelMtu() : 1280;
        WireguardGo wg({{ns.a, wireGuardDevice("a"), kVethA, kWgA}, {ns.b, wireGuardDevice("b"), kVethB, kWgB}});
        Figures f;
        if (wg.configure(0, {1}, mtu) && wg.configure(1, {0}, mtu)) {
            f = measure(kWgB, [&] { return cpuSeconds(wg.pids()); });
            state.counters["tunnel_mtu"] = mtu;
        } else {
            f.failure = wg.failure();
        }
        report(state, f);
    }
}

} // namespace tqbench::traffic
