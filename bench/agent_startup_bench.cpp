// The agent program's start-up and idle footprint, beside wireguard-go (the userspace WireGuard
// daemon, Debian package "wireguard-go", installed by scripts/bench) on the same machine.
//
// Start-up to ready: from fork to the first answered remote method call ("tunIsOpen", made once
// the agent has registered that method's queue) for the agent; from fork to the UAPI socket of its interface for wireguard-go, which it creates once its
// TUN is up. Idle: both started with their defaults and left alone for ORVEX_BENCH_IDLE_S seconds
// (60 by default); the figures are the resident set at the end and its peak, the proportional and
// private sets (private: Private_Clean + Private_Dirty of smaps_rollup; private_dirty the part
// written since mapped; own: private and all of the program's own executable file resident,
// shared with another run of it or not), the thread count, the memory mappings and the CPU time spent over the idle period. wireguard-go runs in a network
// namespace of its own (root needed; without it its figures are skipped).

#include "tqbenchchild.h"
#include "tqbenchcpu.h"

#include "support/tqipcdomain.h"
#include "support/tqrpccaller.h"
#include "support/tqtempdir.h"

#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    pid_t pid() const { return pid_; }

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

} // namespace
