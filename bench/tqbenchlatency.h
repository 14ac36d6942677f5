#pragma once

// Round-trip latency figures shared by the benchmarks that time single calls: each iteration adds
// one sample in nanoseconds, and the run reports the median and the 99th percentile in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tqbench {

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void reportLatency(benchmark::State& state, std::vector<std::int64_t>& samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = double(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(samples[samples.size() * 99 / 100]) / 1000.0;
}

} // namespace tqbench
