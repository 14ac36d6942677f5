// Fiber switches and pool dispatch, each beside a baseline in the same process:
//   - a switch round trip (there and back) through SwitchToFiber, a raw swapcontext pair and
//     boost.context's fiber;
//   - an empty task posted to the pool and dispatched on a pooled fiber, beside the same callable
//     queued in a mutex-guarded deque and called directly.
#include "core/loop/linux_fiber.h"
#include "core/loop/tqfiberpool.h"

#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <ucontext.h>

namespace {

struct PingPong {
    void* main = nullptr;
    void* fiber = nullptr;
};

void switchStraightBack(void* parameter) {
    auto* pair = static_cast<PingPong*>(parameter);
    for (;;)
        SwitchToFiber(pair->main);
}

void BM_TqFiberSwitchRoundTrip(benchmark::State& state) {
    PingPong pair;
    pair.main = ConvertThreadToFiber(nullptr);
    pair.fiber = CreateFiber(0, &switchStraightBack, &pair);
    for (auto _ : state)
        SwitchToFiber(pair.fiber);
    DeleteFiber(pair.fiber);
}
BENCHMARK(BM_TqFiberSwitchRoundTrip);

ucontext_t g_rawMain;
ucontext_t g_rawFiber;

void rawSwitchStraightBack() {
    for (;;)
        swapcontext(&g_rawFiber, &g_rawMain);
}

void BM_RawSwapcontextRoundTrip(benchmark::State& state) {
    static char stack[65536];
    getcontext(&g_rawFiber);
    g_rawFiber.uc_stack.ss_sp = stack;
    g_rawFiber.uc_stack.ss_size = sizeof stack;
    g_rawFiber.uc_link = nullptr;
    makecontext(&g_rawFiber, &rawSwitchStraightBack, 0);
    for (auto _ : state)
        swapcontext(&g_rawMain, &g_rawFiber);
}
BENCHMARK(BM_RawSwapcontextRoundTrip);

void BM_BoostContextRoundTrip(benchmark::State& state) {
    namespace ctx = boost::context;
    ctx::fiber fiber{[](ctx::fiber&& back) {
        for (;;)
            back = std::move(back).resume();
        return std::move(back);
    }};
    for (auto _ : state)
        fiber = std::move(fiber).resume();
}
BENCHMARK(BM_BoostContextRoundTrip);

void BM_TqFiberPoolDispatchRoundTrip(benchmark::State& state) {
    TqFiberPool pool;
    pool.setMainFiber(ConvertThreadToFiber(nullptr));
    pool.warmUp();
    for (auto _ : state) {
        pool.tryEnqueue([] {}, TqFiberLane::Lane2);
        pool.runNextWorkItem();
    }
    state.counters["completed"] = static_cast<double>(pool.stats().completedCount);
    pool.shutdown();
}
BENCHMARK(BM_TqFiberPoolDispatchRoundTrip);

void BM_MutexDequeDirectCall(benchmark::State& state) {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back([] {});
        }
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex);
            task = std::move(queue.front());
            queue.pop_front();
        }
        task();
    }
}
BENCHMARK(BM_MutexDequeDirectCall);

} // namespace
