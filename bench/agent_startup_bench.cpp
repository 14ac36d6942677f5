// The agent program's start-up and idle footprint, beside wireguard-go (the userspace WireGuard
// daemon, Debian package "wireguard-go", installed by scripts/bench) on the same machine.
//
// Start-up to ready: from fork to the first answered remote method call ("tunIsOpen", made once the
// agent has registered that method's queue) for the agent; from fork to the UAPI socket of its
// interface for wireguard-go, which it creates once its TUN is up. Idle: both started with their
// defaults and left alone for ORVEX_BENCH_IDLE_S seconds (60 by default); the figures are the
// resident set at the end and its peak, the proportional and private sets (private: Private_Clean +
// Private_Dirty of smaps_rollup; private_dirty the part written since mapped; own: private and all
// of the program's own executable file resident, shared with another run of it or not), the thread
// count, the memory mappings and the CPU time spent over the idle period. wireguard-go runs in a
// network namespace of its own (root needed; without it its figures are skipped). Idle with two
// peers: the same figures for a program with tunnel sessions to two others (see below).

#include "tqbenchchild.h"
#include "tqbenchcpu.h"
#include "tqbenchnetns.h"
#include "tqbenchwireguard.h"

#include "support/meshudprelay.h"
#include "support/orvexcontrolserver.h"

#include "support/tqipcdomain.h"
#include "support/tqrpccaller.h"
#include "support/tqtempdir.h"

#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tqtest {
const char* testsSourceDir() {
    return ORVEX_TESTS_DIR;
}
} // namespace tqtest

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int idleSeconds() {
    const char* text = std::getenv("ORVEX_BENCH_IDLE_S");
    const int value = text ? std::atoi(text) : 60;
    return value > 0 ? value : 60;
}

bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

struct Footprint {
    double rssKib = 0;
    double peakRssKib = 0;
    double pssKib = 0;     // shared pages divided among the processes that map them
    double privateKib = 0; // pages no other process maps
    // Of those, the ones written since they were mapped (heap, stacks, shared memory, relocated
    // data): the rest are file pages, which the kernel can drop and read again.
    double privateDirtyKib = 0;
    // Private pages, and every resident page of the program's own executable file whether other
    // processes map it or not: another run of the same program (a system binary such as
    // wireguard-go may well have one) would otherwise make its code look like shared memory.
    double ownKib = 0;
    double threads = 0;
    double mappings = 0;
    double cpuMs = 0; // user + system, since start
};

Footprint footprintOf(pid_t pid) {
    Footprint f;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        double value = 0;
        words >> key >> value;
        if (key == "VmRSS:")
            f.rssKib = value;
        else if (key == "VmHWM:")
            f.peakRssKib = value;
        else if (key == "Threads:")
            f.threads = value;
    }
    std::ifstream rollup(base + "/smaps_rollup");
    while (std::getline(rollup, line)) {
        std::istringstream words(line);
        std::string key;
        double value = 0;
        words >> key >> value;
        if (key == "Pss:")
            f.pssKib = value;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            f.privateKib += value;
        if (key == "Private_Dirty:")
            f.privateDirtyKib = value;
    }
    char exe[4096] = {};
    const ssize_t exeLength = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string program = exeLength > 0 ? std::string(exe, std::size_t(exeLength)) : std::string();
    std::ifstream smaps(base + "/smaps");
    bool programMapping = false;
    double programPrivate = 0, programRss = 0;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash != std::string::npos && dash < space && std::isxdigit(static_cast<unsigned char>(line[0]))) {
            const std::size_t path = line.find('/');
            programMapping = !program.empty() && path != std::string::npos && line.substr(path) == program;
            continue;
        }
        if (!programMapping)
            continue;
        std::istringstream words(line);
        std::string key;
        double value = 0;
        words >> key >> value;
        if (key == "Rss:")
            programRss += value;
        else if (key == "Private_Clean:" || key == "Private_Dirty:")
            programPrivate += value;
    }
    f.ownKib = f.privateKib - programPrivate + programRss;
    std::ifstream maps(base + "/maps");
    while (std::getline(maps, line))
        ++f.mappings;
    f.cpuMs = tqbench::cpuSeconds(pid) * 1000.0;
    return f;
}

void reportIdle(benchmark::State& state, const Footprint& start, const Footprint& end, int seconds) {
    state.counters["rss_kib"] = end.rssKib;
    state.counters["peak_rss_kib"] = end.peakRssKib;
    state.counters["pss_kib"] = end.pssKib;
    state.counters["private_kib"] = end.privateKib;
    state.counters["private_dirty_kib"] = end.privateDirtyKib;
    state.counters["own_kib"] = end.ownKib;
    state.counters["threads"] = end.threads;
    state.counters["mappings"] = end.mappings;
    state.counters["idle_cpu_ms"] = end.cpuMs - start.cpuMs;
    state.counters["idle_cpu_pct"] = (end.cpuMs - start.cpuMs) / (seconds * 10.0);
}

// One agent run in a directory of its own (HOME and working directory) under a system of its own.
class AgentRun {
public:
    AgentRun() : sys_("orvexbench" + std::to_string(::getpid()) + "x" + std::to_string(serial_++)) {
        const std::string home = dir_.path().string();
        env_ = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
                "XDG_CACHE_HOME=" + home + "/.cache"};
        address_ = tq::ipc::Registry{TqString(sys_), TqRemoteObject::buildObjectFqn("tunvpn", "OrvexVpnAgent")};
    }
    ~AgentRun() {
        tqbench::stopProcess(pid_);
        tqtest::removeDomainSharedMemory(sys_, {pid_});
    }

    // Starts the agent and returns the time to its first answered call; negative on failure.
    double start() {
        const auto begin = Clock::now();
        pid_ = tqbench::startQuiet({ORVEX_AGENT_PROGRAM, "--sys=" + sys_}, env_, dir_.path().string());
        // A request pushed before the agent has opened its queue is taken for a leftover of an
        // earlier run and skipped: call once the agent has registered the queue.
        const std::string queue = tq::ipc::rpcRequestQueueName("tunIsOpen").toStdString();
        auto table = tq::ipc::detail::RegistryTable::openOrCreate_(TqString(sys_));
        const auto registered = [&] {
            if (!table)
                return false;
            for (const auto& entry : table->layout->entries)
                if (entry.ownerPid == static_cast<std::uint32_t>(pid_) && queue == entry.channel)
                    return true;
            return false;
        };
        while (!registered()) {
            if (!alive(pid_) || Clock::now() - begin > 60s)
                return -1;
            std::this_thread::sleep_for(100us);
        }
        if (!tqtest::callRemote(address_, "tunIsOpen", 1, 30s))
            return -1;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }
    // Starts the agent with `args` in the network namespace `ns` and returns at once (its remote
    // methods are not reached from here: the IPC wake-up socket is per namespace).
    bool launchIn(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, ORVEX_AGENT_PROGRAM, "--sys=" + sys_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = tqbench::startQuiet(argv, env_, dir_.path().string());
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    static inline int serial_ = 0;
    tqtest::TempDir dir_;
    std::string sys_;
    std::vector<std::string> env_;
    tq::ipc::Registry address_;
    pid_t pid_ = -1;
};

// wireguard-go on interface `name` in a network namespace made for it.
class WireguardRun {
public:
    WireguardRun() {
        const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(serial_++);
        ns_ = "orvexwg" + tag;
        interface_ = "owg" + tag;
        usable_ = ::geteuid() == 0 && ::access("/usr/bin/wireguard-go", X_OK) == 0 &&
                  std::system(("ip netns add " + ns_ + " >/dev/null 2>&1").c_str()) == 0;
    }
    ~WireguardRun() {
        tqbench::stopProcess(pid_);
        if (usable_)
            (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
        ::unlink(socketPath_().c_str());
    }
    bool usable() const { return usable_; }

    double start() {
        const auto begin = Clock::now();
        pid_ = tqbench::startQuiet({"ip", "netns", "exec", ns_, "wireguard-go", "-f", interface_},
                     {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"}, "");
        struct stat info {};
        while (Clock::now() - begin < 60s) {
            if (!alive(pid_))
                return -1;
            if (::stat(socketPath_().c_str(), &info) == 0)
                return std::chrono::duration<double>(Clock::now() - begin).count();
            std::this_thread::sleep_for(100us);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    std::string socketPath_() const { return "/var/run/wireguard/" + interface_ + ".sock"; }
    static inline int serial_ = 0;
    std::string ns_;
    std::string interface_;
    bool usable_ = false;
    pid_t pid_ = -1;
};

template <typename Run> void startupToReady(benchmark::State& state) {
    std::vector<double> samples;
    for (auto _ : state) {
        Run run;
        if constexpr (std::is_same_v<Run, WireguardRun>) {
            if (!run.usable()) {
                state.SkipWithError("wireguard-go needs root, the package and a network namespace");
                return;
            }
        }
        const double seconds = run.start();
        if (seconds < 0) {
            state.SkipWithError("the program did not get ready");
            return;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1000.0;
    state.counters["max_ms"] = samples.back() * 1000.0;
}

template <typename Run> void idleFootprint(benchmark::State& state) {
    const int seconds = idleSeconds();
    for (auto _ : state) {
        Run run;
        if constexpr (std::is_same_v<Run, WireguardRun>) {
            if (!run.usable()) {
                state.SkipWithError("wireguard-go needs root, the package and a network namespace");
                return;
            }
        }
        if (run.start() < 0) {
            state.SkipWithError("the program did not get ready");
            return;
        }
        const Footprint begin = footprintOf(run.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (!alive(run.pid())) {
            state.SkipWithError("the program ended while idle");
            return;
        }
        const Footprint end = footprintOf(run.pid());
        state.SetIterationTime(seconds);
        reportIdle(state, begin, end, seconds);
    }
}

// ---- With two peers ----
//
// Three members of one LAN (a bridge in a namespace of its own), each in a network namespace of its
// own; the first has tunnel sessions with the other two, made by pinging each of them through the
// tunnel, and is then left alone for the idle period like the single programs above. For the agent:
// three agent programs, welcomed by the stand-in control server (Python, over TLS), which lists them
// to each other, with the stand-in UDP relay (a thread of this process) announced in the welcome;
// both live in the bridge's namespace. For wireguard-go: three daemons configured with `wg`, the
// first with the other two as peers, on the same LAN. "peers_after_idle" counts the peers that still
// answer through the tunnel after the figures were taken.

constexpr const char* kLanHub = "10.95.0.1";

tqbench::BridgedLan& peerLan() {
    static tqbench::BridgedLan lan("oib", kLanHub, {"10.95.0.11", "10.95.0.12", "10.95.0.13"});
    return lan;
}

// The tunnel MTU the agents' TUN devices got, which wireguard-go is given too (1320 when no agent
// ran before).
int& peerTunnelMtu() {
    static int mtu = 1320;
    return mtu;
}

// Pings each target from `ns` through the tunnel until one answers (within `timeout` each), then ten
// more; false when one never answered.
bool establish(const std::string& ns, const std::vector<std::string>& targets, std::chrono::seconds timeout,
               const std::function<void()>& retry = {}) {
    for (const std::string& target : targets) {
        const bool answered = tqtest::waitFor(
            [&] {
                if (retry)
                    retry();
                return tqbench::answersPing(ns, target, std::chrono::seconds(2));
            },
            timeout, std::chrono::milliseconds(10));
        if (!answered)
            return false;
        tqbench::pingAverageMs(ns, target, 10);
    }
    return true;
}

// Takes the footprint of `pid` at the start and the end of the idle period, then counts the targets
// that still answer.
void idleWithPeers(benchmark::State& state, pid_t pid, const std::string& ns, const std::vector<std::string>& targets) {
    const int seconds = idleSeconds();
    const Footprint begin = footprintOf(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (!alive(pid)) {
        state.SkipWithError("the program ended while idle");
        return;
    }
    const Footprint end = footprintOf(pid);
    state.SetIterationTime(seconds);
    reportIdle(state, begin, end, seconds);
    int answering = 0;
    for (const std::string& target : targets)
        answering += tqbench::answersPing(ns, target, std::chrono::seconds(10)) ? 1 : 0;
    state.counters["peers_after_idle"] = answering;
}

// The stand-in servers, made in the bridge's namespace on a thread that enters it.
struct PeerServers {
    PeerServers() {
        std::thread maker([this] {
            const int fd = ::open(("/var/run/netns/" + peerLan().hub()).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!entered)
                return;
            control = std::make_unique<tqtest::ControlServer>(true, kLanHub);
            relay = std::make_unique<tqtest::MeshUdpRelay>(kLanHub);
        });
        maker.join();
    }
    bool ok() const { return control && control->ok() && relay && relay->ok(); }

    std::unique_ptr<tqtest::ControlServer> control;
    std::unique_ptr<tqtest::MeshUdpRelay> relay;
};

void BM_AgentIdleWithTwoPeers(benchmark::State& state) {
    tqbench::BridgedLan& lan = peerLan();
    std::string why = tqtest::ControlServer::unavailableReason();
    if (why.empty() && !lan.ok())
        why = "network namespaces need root and iproute2";
    if (why.empty() && ::access("/dev/net/tun", R_OK | W_OK) != 0)
        why = "no /dev/net/tun";
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        PeerServers servers;
        if (!servers.ok()) {
            state.SkipWithError("the stand-in servers did not start");
            return;
        }
        const std::string ids[3] = {"idle-a", "idle-b", "idle-c"};
        const std::string overlay[3] = {"10.66.0.11", "10.66.0.12", "10.66.0.13"};
        TqJsonObject settings = tqtest::meshRelaySettings("10.66.0.250", "10.66.0.0/24", true,
                                                          static_cast<long long>(servers.relay->port()), kLanHub);
        TqJsonObject addresses;
        for (int i = 0; i < 3; ++i)
            addresses[TqString(ids[i])] = TqJsonValue(TqString(overlay[i]));
        settings["mesh_addresses"] = TqJsonValue(addresses);
        if (!servers.control->configure(settings)) {
            state.SkipWithError("the control server took no settings");
            return;
        }
        AgentRun agents[3];
        for (int i = 0; i < 3; ++i) {
            TqJsonObject params;
            params["client/id"] = TqJsonValue(TqString(ids[i]));
            params["ws/host"] = TqJsonValue(TqString(kLanHub));
            params["ws/port"] = TqJsonValue(int(servers.control->port()));
            params["ws/secure"] = TqJsonValue(true);
            params["ws/hotspot"] = TqJsonValue(TqString("hs-1"));
            params["ws/ca_file"] = TqJsonValue(TqString(servers.control->caFile()));
            params["ws/device_token"] = TqJsonValue(TqString("tok-" + ids[i]));
            params["startup/connect_ws"] = TqJsonValue(true);
            params["tun/adapter_name"] = TqJsonValue(TqString("orvexidle"));
            TqJsonObject node;
            node["params"] = TqJsonValue(params);
            const std::string config = agents[i].file("node.json");
            std::ofstream(config) << TqJsonDocument(node).toJson(TqJsonDocument::Compact).toStdString();
            if (!agents[i].launchIn(lan.member(i), {"--config_file=" + config})) {
                state.SkipWithError("the agent did not start");
                return;
            }
        }
        const auto welcomed = [&] {
            int count = 0;
            for (const auto& record : servers.control->received())
                count += record.auth && record.authOk;
            return count;
        };
        if (!tqtest::waitFor([&] { return welcomed() >= 3; }, 60s, 50ms)) {
            state.SkipWithError("the agents were not welcomed");
            return;
        }
        // A peer list names the devices connected when it is sent: sent again until both answer.
        int round = 0;
        const bool up = establish(lan.member(0), {overlay[1], overlay[2]}, 60s, [&] {
            if (round++ % 3 == 0)
                servers.control->pushPeers("hs-1");
        });
        if (!up) {
            state.SkipWithError("the peers did not answer through the tunnel");
            return;
        }
        const tqtest::ChildResult link = tqbench::inNetns(lan.member(0), {"ip", "-o", "link", "show", "orvexidle"});
        const std::size_t at = link.out.find(" mtu ");
        if (at != std::string::npos)
            peerTunnelMtu() = std::atoi(link.out.c_str() + at + 5);
        idleWithPeers(state, agents[0].pid(), lan.member(0), {overlay[1], overlay[2]});
        state.counters["relay_frames"] = double(servers.relay->forwarded());
        state.counters["tunnel_mtu"] = peerTunnelMtu();
    }
}

void BM_WireguardGoIdleWithTwoPeers(benchmark::State& state) {
    tqbench::BridgedLan& lan = peerLan();
    if (!lan.ok() || !tqbench::WireguardGo::available()) {
        state.SkipWithError("wireguard-go needs root, iproute2, the wireguard-go and wireguard-tools packages");
        return;
    }
    for (auto _ : state) {
        const std::string tunnel[3] = {"10.94.0.1", "10.94.0.2", "10.94.0.3"};
        const std::string tag = "oibwg" + std::to_string(::getpid());
        std::vector<tqbench::WireguardGo::Node> nodes;
        for (std::size_t i = 0; i < 3; ++i)
            nodes.push_back({lan.member(i), tag + std::to_string(i), lan.address(i), tunnel[i]});
        tqbench::WireguardGo wireguard(nodes);
        const int mtu = peerTunnelMtu();
        if (!wireguard.configure(0, {1, 2}, mtu) || !wireguard.configure(1, {0}, mtu) ||
            !wireguard.configure(2, {0}, mtu)) {
            state.SkipWithError(wireguard.failure().c_str());
            return;
        }
        if (!establish(lan.member(0), {tunnel[1], tunnel[2]}, 60s)) {
            state.SkipWithError("the peers did not answer through the tunnel");
            return;
        }
        idleWithPeers(state, wireguard.pid(0), lan.member(0), {tunnel[1], tunnel[2]});
        state.counters["tunnel_mtu"] = mtu;
    }
}

void BM_AgentStartupToReady(benchmark::State& state) {
    startupToReady<AgentRun>(state);
}
void BM_WireguardGoStartupToReady(benchmark::State& state) {
    startupToReady<WireguardRun>(state);
}
void BM_AgentIdle(benchmark::State& state) {
    idleFootprint<AgentRun>(state);
}
void BM_WireguardGoIdle(benchmark::State& state) {
    idleFootprint<WireguardRun>(state);
}

BENCHMARK(BM_AgentStartupToReady)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireguardGoStartupToReady)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WireguardGoIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// The agents first: wireguard-go gets their tunnel MTU.
BENCHMARK(BM_AgentIdleWithTwoPeers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WireguardGoIdleWithTwoPeers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
