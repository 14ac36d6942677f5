#pragma once

// The first agent of a pair (tqbench::MeshAgents) holding its own signed assignment in a hotspot of
// 1000 signed peers (tqbench::MeshPeers), for the benchmarks of what the agent does with peer lists
// and gossip.
//
// Example:
//     class Agent : public tqbench::MeshPeerAgent {
//     public:
//         Agent() : MeshPeerAgent(TqString("bench-x"), TqString("BenchXAgent"), "hs-1") {}
//     };
//     agent.checkListed(state); // after the timed loop
#include "tqbenchmeshagents.h"
#include "tqbenchmeshpeers.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

namespace tqbench {

class MeshPeerAgent : public MeshAgents {
public:
    // `configure` runs for each agent first, as MeshAgents runs it; then agent 0 takes the own
    // assignment in `hotspot` and keeps it in its offline cache.
    MeshPeerAgent(TqString const& loopName, TqString const& objectPrefix, TqString const& hotspot,
                  std::function<void(OrvexVpnAgent&, int)> const& configure = {})
        : MeshAgents(loopName, objectPrefix, configure), peers(hotspot, id(0), "10.6.0.2") {
        on([&] { tqtest::takeOwnAssignment(agent(0), hotspot, peers.own); });
    }

    // The devices agent 0's directory lists.
    std::uint64_t listed() {
        std::uint64_t count = 0;
        on([&] { count = agent(0).meshPeerDirectory_.size(); });
        return count;
    }

    // Fails the benchmark unless the directory lists every peer (the agent is not a peer of its own).
    void checkListed(benchmark::State& state) {
        if (listed() != std::uint64_t(MeshPeers::kCount))
            state.SkipWithError("the directory does not hold every peer");
    }

    MeshPeers peers;
};

} // namespace tqbench
