// What the runtime profiler hooks cost the loop: post-to-run throughput with no session attached
// (the baseline: the hooks are one relaxed load each) beside the same work with sessions attached.
#include "core/loop/tqcoreapplication.h"
#include "core/loop/tqruntimeprofiler.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

namespace {

constexpr int kBatch = 256; // below the pool's admission limit of 500
constexpr int kChain = 100000;

class NullTelemetry : public TqRuntimeTelemetrySession {
public:
    void onDetached() override {}
    void updateIterationSnapshot(const TqRuntimeIterationSnapshot& snapshot) override {
        benchmark::DoNotOptimize(snapshot.loadPercentTotal);
    }
};

enum class Attached { None, ProfilerSession, TelemetrySession };

void attach(TqCoreApplication& app, Attached what) {
    if (what == Attached::ProfilerSession)
        app.attachProfilerSession(TqRuntimeProfilerSession::create(4096));
    else if (what == Attached::TelemetrySession)
        app.attachTelemetrySession(std::make_shared<NullTelemetry>());
}

// Same-thread post-to-run: a batch of posts, then turns until all of them ran. A capturing session
// records one span per task (its ring fills and then counts drops, the cheaper path).
void postToRun(benchmark::State& state, Attached what) {
    TqCoreApplication app;
    attach(app, what);
    long long ran = 0;
    long long target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            app.postEventOnLane([&ran] { ++ran; }, TqFiberLane::Lane2);
        target += kBatch;
        while (ran < target)
            app.processEvent(false);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PostToRun_NoSession(benchmark::State& state) {
    postToRun(state, Attached::None);
}
BENCHMARK(BM_PostToRun_NoSession);

void BM_PostToRun_OneProfilerSession(benchmark::State& state) {
    postToRun(state, Attached::ProfilerSession);
}
BENCHMARK(BM_PostToRun_OneProfilerSession);

void BM_PostToRun_OneTelemetrySession(benchmark::State& state) {
    postToRun(state, Attached::TelemetrySession);
}
BENCHMARK(BM_PostToRun_OneTelemetrySession);

// A chain through exec(): each task posts the next, so the loop's turn, its iteration booking and
// the snapshots published to the sessions are included.
void postChain(benchmark::State& state, Attached what) {
    for (auto _ : state) {
        state.PauseTiming();
        auto app = std::make_unique<TqCoreApplication>();
        attach(*app, what);
        int left = kChain;
        std::function<void()> step = [&] {
            if (--left > 0)
                app->postEventOnLane(step, TqFiberLane::Lane2);
            else
                app->quit();
        };
        app->postEventOnLane(step, TqFiberLane::Lane2);
        state.ResumeTiming();
        app->exec(0);
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}

void BM_PostChainExec_NoSession(benchmark::State& state) {
    postChain(state, Attached::None);
}
BENCHMARK(BM_PostChainExec_NoSession)->Unit(benchmark::kMillisecond);

void BM_PostChainExec_OneProfilerSession(benchmark::State& state) {
    postChain(state, Attached::ProfilerSession);
}
BENCHMARK(BM_PostChainExec_OneProfilerSession)->Unit(benchmark::kMillisecond);

void BM_PostChainExec_OneTelemetrySession(benchmark::State& state) {
    postChain(state, Attached::TelemetrySession);
}
BENCHMARK(BM_PostChainExec_OneTelemetrySession)->Unit(benchmark::kMillisecond);

} // namespace
