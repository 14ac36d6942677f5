// The worker pool against its baselines: asio's thread_pool and a plain mutex + condition variable
// pool, with 1 and 4 workers. Tasks are tiny (one atomic increment), so the figures are the cost of
// the pool itself: submission, hand-over to a worker and the worker's wake-up.
//
// Throughput: a burst of kBatch tasks submitted at once, then waited for (kBatch stays within the
// pool's default queue limit of 32 per thread). Latency: one task at a time, from submission to
// the submitter seeing it done, the worker being idle (asleep) in between.
#include "core/threads/tqrunnable.h"
#include "core/threads/tqthreadpool.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 32;

void waitUntil(const std::atomic<std::int64_t>& counter, std::int64_t target) {
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

// ---- The plain pool: one shared queue, one mutex, one condition variable.
class CvPool {
public:
    explicit CvPool(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this] { loop(); });
    }
    ~CvPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

// A TqThreadPool with `threads` workers already running (workers are created on demand).
void warmUp(TqThreadPool& pool, int threads) {
    pool.setMaxThreadCount(threads);
    pool.setExpiryTimeout(-1);
    std::atomic<int> arrived{0};
    for (int i = 0; i < threads; ++i) {
        pool.start(new TqCallableRunnable([&arrived, threads] {
            arrived.fetch_add(1);
            while (arrived.load() < threads)
                std::this_thread::yield();
        }));
    }
    pool.waitForDone();
}

// ---- Throughput.

void BM_Throughput_TqThreadPool(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    TqThreadPool pool;
    warmUp(pool, threads);
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (!pool.start(new TqCallableRunnable([&done] { done.fetch_add(1, std::memory_order_release); })))
                state.SkipWithError("task refused");
        }
        target += kBatch;
        waitUntil(done, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_TqThreadPool)->Arg(1)->Arg(4)->UseRealTime();

void BM_Throughput_AsioThreadPool(benchmark::State& state) {
    asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            asio::post(pool, [&done] { done.fetch_add(1, std::memory_order_release); });
        target += kBatch;
        waitUntil(done, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    pool.join();
}
BENCHMARK(BM_Throughput_AsioThreadPool)->Arg(1)->Arg(4)->UseRealTime();

void BM_Throughput_CvPool(benchmark::State& state) {
    CvPool pool(static_cast<int>(state.range(0)));
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            pool.post([&done] { done.fetch_add(1, std::memory_order_release); });
        target += kBatch;
        waitUntil(done, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_CvPool)->Arg(1)->Arg(4)->UseRealTime();

// ---- Latency: one task, submitted to an idle pool, until it is seen done.

void BM_Latency_TqThreadPool(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    TqThreadPool pool;
    warmUp(pool, threads);
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        pool.start(new TqCallableRunnable([&done] { done.fetch_add(1, std::memory_order_release); }));
        waitUntil(done, ++target);
    }
}
BENCHMARK(BM_Latency_TqThreadPool)->Arg(1)->Arg(4)->UseRealTime();

void BM_Latency_AsioThreadPool(benchmark::State& state) {
    asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        asio::post(pool, [&done] { done.fetch_add(1, std::memory_order_release); });
        waitUntil(done, ++target);
    }
    pool.join();
}
BENCHMARK(BM_Latency_AsioThreadPool)->Arg(1)->Arg(4)->UseRealTime();

void BM_Latency_CvPool(benchmark::State& state) {
    CvPool pool(static_cast<int>(state.range(0)));
    std::atomic<std::int64_t> done{0};
    std::int64_t target = 0;
    for (auto _ : state) {
        pool.post([&done] { done.fetch_add(1, std::memory_order_release); });
        waitUntil(done, ++target);
    }
}
BENCHMARK(BM_Latency_CvPool)->Arg(1)->Arg(4)->UseRealTime();

} // namespace
