// Cost of a log site whose category is switched off, beside a relaxed atomic load: the site caches
// its decision per rule generation, so it should cost about as much as that load.

#include "core/base/tqdebug.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace {

// Default rules (debug off) plus a handful of rules that do not switch the bench category on, so the
// uncached path has a realistic list to scan.
void useBenchRules() {
    TqDebug::instance().setLoggingRules("tq.core.io.*=on;tq.core.runtime.tqthread.debug=on;*.warning=on;"
                                        "tq.core.remote.*.all=off;tq.core.types.tqstring.error=on");
}

void BM_RelaxedAtomicLoad(benchmark::State& state) {
    static std::atomic<std::uint32_t> flag{0};
    for (auto _ : state) {
        const std::uint32_t value = flag.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_DisabledLogSite(benchmark::State& state) {
    useBenchRules();
    std::int64_t i = 0;
    for (auto _ : state) {
        TQ_LOG_AT(TqDebugLevel::Debug, "tq.bench.disabled") << "never built " << i;
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_DisabledLogSite);

void BM_IsCategoryEnabledNoRules(benchmark::State& state) {
    TqDebug::instance().setLoggingRules(nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(TqDebug::isCategoryEnabled("tq.bench.disabled", TqDebugLevel::Debug));
}
BENCHMARK(BM_IsCategoryEnabledNoRules);

void BM_IsCategoryEnabledFiveRules(benchmark::State& state) {
    useBenchRules();
    for (auto _ : state)
        benchmark::DoNotOptimize(TqDebug::isCategoryEnabled("tq.bench.disabled", TqDebugLevel::Debug));
}
BENCHMARK(BM_IsCategoryEnabledFiveRules);

} // namespace
