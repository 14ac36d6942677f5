// Traffic through the mesh tunnel between two agents, each in a network namespace of its own with a
// real TUN device, beside wireguard-go between the same namespaces at the same tunnel MTU and the
// plain veth pair that joins them (see tqbenchmeshtraffic.h for the figures).
//
// Paths: the control channel's WebSocket (with and without "ws/compression") and the UDP relay. The
// CPU time is this process's (both agents and the relay) plus the control server's on the WebSocket
// paths; for wireguard-go, its two processes. The WebSocket paths also give the median round trip
// alone and beside a modest TCP load the ping's way and the other way (frames then flow both ways).
#include "tqbenchmeshtraffic.h"

namespace tqtest {
const char* testsSourceDir() {
    return ORVEX_TESTS_DIR;
}
} // namespace tqtest

namespace {

using namespace tqbench::traffic;

void meshRun(benchmark::State& state, bool udp, bool compression) {
    if (!namespaces().ok) {
        state.SkipWithError("network namespaces need root and iproute2");
        return;
    }
    for (auto _ : state) {
        Mesh mesh(udp, compression);
        if (!mesh.failure.empty()) {
            state.SkipWithError(mesh.failure.c_str());
            return;
        }
        const pid_t self = ::getpid();
        const pid_t server = udp ? 0 : mesh.server->pid();
        report(state, measure(mesh.target, [&] { return cpuSeconds(self) + (server > 0 ? cpuSeconds(server) : 0.0); }));
        state.counters["tunnel_mtu"] = tunnelMtu();
        if (!udp) {
            // The control channel's round trip alone, and beside TCP the same way and the other way
            // (frames then flow both ways on each agent's control socket).
            state.counters["rtt_p50_ms"] = pingMedianMs(mesh.target, Load::None);
            state.counters["rtt_p50_load_same_way_ms"] = pingMedianMs(mesh.target, Load::SameWay);
            state.counters["rtt_p50_load_other_way_ms"] = pingMedianMs(mesh.target, Load::OtherWay);
        }
    }
}

void BM_MeshWss(benchmark::State& state) {
    meshRun(state, false, false);
}

void BM_MeshWssCompressed(benchmark::State& state) {
    meshRun(state, false, true);
}

void BM_MeshUdpRelay(benchmark::State& state) {
    meshRun(state, true, false);
}

void BM_Veth(benchmark::State& state) {
    vethRun(state);
}

void BM_WireGuardGo(benchmark::State& state) {
    wireGuardGoRun(state);
}

} // namespace

// The veth first (the RTT the others add to), the agents before wireguard-go (whose MTU they set).
BENCHMARK(BM_Veth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeshUdpRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeshWss)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MeshWssCompressed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WireGuardGo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
