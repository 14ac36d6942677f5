// The agent's per-packet work on its outbound path beside the least a hand-written loop does on the
// same packet. Filter: an IPv4 UDP packet through the filter in allow-list mode with 0, 10 and 100
// ranges (its destination in none, so every range is tested) against a plain scan of the same masks
// in an array. Log gate: the summary line the packet log writes at verbosity 3 or more, beside the
// cost of the gate alone when the verbosity keeps it closed (one compare of an int, as the agent's
// outbound path does before anything else). TUN (root only, in a private network namespace the
// program enters): datagrams routed into the agent's TUN, read on its loop and taken through
// onTunPacket_ (filter, gate, drop: no control channel) against a blocking read() loop on a second
// TUN; senders work in windows below the kernel buffers, so every figure counts handled packets.
#include "agent/orvexpacketinspect.h"
#include "agent/orvexvpnagent.h"
#include "core/loop/tqatomicthread.h"
#include "support/orvexagenttest.h"
#include "support/tqremoteobjectenv.h"
#include "tqbenchdatagrams.h"
#include "tqbenchrunon.h"
#include "tqbenchtun.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TqByteArray udpPacket() {
    std::string p(28, '\0');
    p[0] = 0x45;
    p[3] = 28;
    p[9] = 17;
    const unsigned char source[] = {10, 0, 0, 1};
    const unsigned char destination[] = {172, 20, 30, 40};
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = char(source[i]);
        p[16 + i] = char(destination[i]);
    }
    p[20] = char(40000 >> 8);
    p[21] = char(40000 & 0xff);
    p[23] = 53;
    return TqByteArray(p.data(), p.size());
}

// N ranges 10.i.0.0/16, none of which holds the packet's destination.
std::vector<OrvexVpnCidrRange> ranges(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ',';
        text.append("10.").append(std::to_string(i)).append(".0.0/16");
    }
    std::vector<OrvexVpnCidrRange> out;
    OrvexPacketInspect::parseRanges(TqString(text), out, nullptr);
    return out;
}

void BM_Filter(benchmark::State& state) {
    const TqByteArray packet = udpPacket();
    const std::vector<OrvexVpnCidrRange> allowed = ranges(int(state.range(0)));
    OrvexPacketInspect::Filter filter;
    filter.rangeMode = 1;
    filter.allowed = &allowed;
    for (auto _ : state)
        benchmark::DoNotOptimize(OrvexPacketInspect::matches(packet, filter));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Filter)->Arg(0)->Arg(10)->Arg(100);

// Baseline: the destination read from the header and a scan of plain {mask, network} pairs.
void BM_FilterBaselinePlainScan(benchmark::State& state) {
    const TqByteArray packet = udpPacket();
    const std::vector<OrvexVpnCidrRange> parsed = ranges(int(state.range(0)));
    std::vector<std::uint32_t> masks, networks;
    for (const OrvexVpnCidrRange& r : parsed) {
        masks.push_back(r.mask);
        networks.push_back(r.network);
    }
    for (auto _ : state) {
        const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
        benchmark::DoNotOptimize(p);
        const std::uint32_t destination =
            (std::uint32_t(p[16]) << 24) | (std::uint32_t(p[17]) << 16) | (std::uint32_t(p[18]) << 8) | p[19];
        bool pass = masks.empty();
        for (std::size_t i = 0; i < masks.size() && !pass; ++i)
            pass = (destination & masks[i]) == networks[i];
        benchmark::DoNotOptimize(pass);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterBaselinePlainScan)->Arg(0)->Arg(10)->Arg(100);

// The open gate: the summary line the log writes for the packet.
void BM_LogGateOpenSummary(benchmark::State& state) {
    const TqByteArray packet = udpPacket();
    const TqString label("VPN TX");
    for (auto _ : state)
        benchmark::DoNotOptimize(OrvexPacketInspect::summary(packet, label));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogGateOpenSummary);

// The closed gate as the outbound path has it: a verbosity below 3 formats nothing.
void BM_LogGateClosed(benchmark::State& state) {
    const TqByteArray packet = udpPacket();
    const TqString label("VPN TX");
    int verbosity = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(verbosity);
        if (verbosity > 2)
            benchmark::DoNotOptimize(OrvexPacketInspect::summary(packet, label));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogGateClosed);

// Baseline: the loop with nothing in it.
void BM_LogGateBaselineEmptyLoop(benchmark::State& state) {
    int verbosity = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(verbosity);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogGateBaselineEmptyLoop);

// ---- TUN read through the agent's packet path ----------------------------------------------------

using tqbench::Counter;
using tqbench::enterNamespace;
using tqbench::ipv4Address;
using tqbench::kPackets;
using tqbench::runOn;
using tqbench::sendWindows;

void BM_TunReadThroughAgentPacketPath(benchmark::State& state) {
    std::string why;
    if (!enterNamespace(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    tqtest::RemoteObjectEnv env;
    const TqString object("PacketPathBenchAgent");
    tq::atomic::Thread loop("agentPacketBench");
    loop.start();
    std::unique_ptr<OrvexVpnAgent> agent;
    Counter handled;
    runOn(loop, [&] {
        agent = std::make_unique<OrvexVpnAgent>(env.system(), "tunvpn", object);
        agent->startupConnectWs_ = false;
        agent->tunIp_ = "10.95.0.1";
        agent->tunAdapterName_ = "tqbenchagent";
        // Connected after the agent's own slot: when it runs, onTunPacket_ has taken every packet
        // read so far.
        OrvexVpnAgent* raw = agent.get();
        TqObject::connect(raw->tun_.get(), &TqTun::packetReceived,
                          [raw, &handled] { handled.set(static_cast<long long>(raw->tun_->packetsRead())); });
        raw->createTun();
    });
    tqtest::adoptAgentNames(env.sandbox(), env.system(), object, agent.get());
    bool open = false;
    for (int i = 0; i < 2000 && !open; ++i) {
        runOn(loop, [&] { open = agent->tunIsOpen() && !agent->tunTransition_.load(); });
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!open) {
        state.SkipWithError("TUN open failed");
    } else {
        const sockaddr_in to = ipv4Address("10.95.0.2", 9999);
        for (auto _ : state)
            sendWindows(to, handled, handled.value());
        state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    }
    runOn(loop, [&] { agent.reset(); });
    loop.quit();
    loop.join();
}
BENCHMARK(BM_TunReadThroughAgentPacketPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a blocking read() loop on a TUN of its own.
void BM_TunReadBaselinePlainRead(benchmark::State& state) {
    tqbench::blockingTunReadBaseline(state, "tqbenchread", "10.96.0.1", "10.96.0.2");
}
BENCHMARK(BM_TunReadBaselinePlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
