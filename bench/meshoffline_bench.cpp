// The direct offline path: two agents on one LAN (the veth pair between their namespaces) whose
// control server has gone away carry iperf3 and ping over the session they formed on the LAN
// (announce, gossip with the server's signed bundles, negotiate, frames as UDP datagrams between
// them); beside wireguard-go between the same namespaces at the same tunnel MTU and the plain veth
// (see tqbenchmeshtraffic.h for the figures). Targets: TCP at least wireguard-go's, added RTT at
// most wireguard-go's. CPU time: this process (both agents); for wireguard-go, its two processes.
#include "tqbenchmeshtraffic.h"

namespace tqtest {
const char* testsSourceDir() {
    return ORVEX_TESTS_DIR;
}
} // namespace tqtest

namespace {

using namespace tqbench::traffic;

void BM_MeshOfflineDirect(benchmark::State& state) {
    if (!namespaces().ok) {
        state.SkipWithError("network namespaces need root and iproute2");
        return;
    }
    for (auto _ : state) {
        Mesh mesh(false, false, true);
        if (!mesh.failure.empty() || !mesh.goOffline()) {
            state.SkipWithError(mesh.failure.c_str());
            return;
        }
        const pid_t self = ::getpid();
        report(state, measure(mesh.target, [&] { return cpuSeconds(self); }));
        state.counters["tunnel_mtu"] = tunnelMtu();
    }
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
BENCHMARK(BM_MeshOfflineDirect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_WireGuardGo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
