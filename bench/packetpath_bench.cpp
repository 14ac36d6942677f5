// The agent's per-packet work on its outbound path beside the least a hand-written loop does on the
// same packet. Filter: an IPv4 UDP packet through the filter in allow-list mode with 0, 10 and 100
// ranges (its destination in none, so every range is tested) against a plain scan of the same masks
// in an array. Log gate: the summary line the packet log writes at verbosity 3 or more, beside the
// cost of the gate alone when the verbosity keeps it closed (one compare of an int, as the agent's
// outbound path does before anything else).
#include "agent/orvexpacketinspect.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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

} // namespace
