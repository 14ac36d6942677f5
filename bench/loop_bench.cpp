// The application loop against its baselines: asio's io_context, a plain mutex + condition
// variable queue thread, a linear timer scan, and a raw epoll loop.
#include "core/loop/tqcoreapplication.h"

#include "tqbenchlatency.h"

#include <asio.hpp>
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kBatch = 256; // below the pool's admission limit of 500
constexpr int kLatencyIterations = 3000;

// Busy-waits rather than sleeping, so the thread stays occupied for the whole span as a running
// task would; the clock is read on every pass.
void spinFor(std::int64_t ns) {
    const std::int64_t until = tqbench::nowNs() + ns;
    while (tqbench::nowNs() < until) {
    }
}

// ---- A plain queue thread: the simplest cross-thread executor.
class CvQueue {
public:
    // The lock is dropped before notify_one, so a woken consumer can take the mutex at once; each
    // post wakes at most one waiter.
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        condition_.notify_one();
    }
    // Runs what is queued now, without waiting.
    void drain() {
        // Each task is moved out under the lock and run with it released, so a task may post to
        // this same queue without blocking on the mutex. Tasks posted while draining are also run
        // before the call returns, because the emptiness check repeats after every task.
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    // The lock is held except while a task runs. Once stop_ is set the loop returns even if tasks
    // are still queued, so those are never run.
    void runUntilStopped() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_)
                return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            // Destroys the finished callable and its captures before the lock is retaken, so that
            // destruction happens outside the mutex.
            task = nullptr;
            lock.lock();
        }
    }
    // The flag is set under the lock, so a waiter cannot test the predicate and then sleep through
    // the change; notify_all wakes every waiter.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
};

// ---- Same-thread post-to-run throughput.

void BM_PostToRun_TqLoop(benchmark::State& state) {
    // Posting and running happen on this one thread. ran counts across iterations, and target
    // grows by 256 each iteration (768 after three). processEvent is called until ran catches up,
    // so one turn that runs only part of a batch simply repeats.
    TqCoreApplication app;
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
BENCHMARK(BM_PostToRun_TqLoop);

// A chain through exec(): each task posts the next one, so the loop's own turn and its per-turn
// bookkeeping are included.
constexpr int kChain = 100000;

// Creating and destroying the application are excluded with PauseTiming, so only exec() is timed.
// left starts at 100000 and each call decrements it, so exactly 100000 tasks run before quit(),
// matching the items reported.
void BM_PostChain_TqLoopExec(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto app = std::make_unique<TqCoreApplication>();
        int left = kChain;
        // step captures itself by reference and posts a copy of itself. It lives in the iteration
        // scope, so it outlives exec().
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
BENCHMARK(BM_PostChain_TqLoopExec)->Unit(benchmark::kMillisecond);

// Here no quit is needed: run() returns when the last step posts nothing and the context has no
// work left. The context is built inside the timed region.
void BM_PostChain_AsioIoContext(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context context;
        int left = kChain;
        std::function<void()> step = [&] {
            if (--left > 0)
                asio::post(context, step);
        };
        asio::post(context, step);
        context.run();
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}
BENCHMARK(BM_PostChain_AsioIoContext)->Unit(benchmark::kMillisecond);

void BM_PostToRun_AsioIoContext(benchmark::State& state) {
    asio::io_context context;
    long long ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            asio::post(context, [&ran] { ++ran; });
        // A run() that ended for lack of work leaves the context stopped. Without restart the next
        // run() would return at once and the batch would only pile up.
        context.restart();
        context.run();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostToRun_AsioIoContext);

// The queue is drained on the posting thread, so no thread ever waits; notify_one in each post
// finds no waiter.
void BM_PostToRun_MutexCvQueue(benchmark::State& state) {
    CvQueue queue;
    long long ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            queue.post([&ran] { ++ran; });
        queue.drain();
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostToRun_MutexCvQueue);

// ---- Cross-thread wake latency: from the post to the start of the task on the loop thread.
// Argument 0: the loop is idle when the post arrives; 1: the loop is busy with a chain of 2 µs
// tasks that re-post themselves.

struct Probe {
    // Zero means the task has not started yet. The task's release store pairs with the acquire
    // load in the spin.
    std::atomic<std::int64_t> startedNs{0};
};

// The sleep in the idle case happens before postedNs is read, and timing is manual, so the sleep
// is not counted. The time recorded is the loop thread's own start stamp minus the post stamp; for
// example, posted at 1,000,000 ns and started at 1,012,000 ns gives 12e-6 s.
template <typename PostFn> void measureWake(benchmark::State& state, PostFn&& post, bool loaded) {
    for (auto _ : state) {
        if (!loaded)
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // let the loop fall asleep
        Probe probe;
        const std::int64_t postedNs = tqbench::nowNs();
        post([&probe] { probe.startedNs.store(tqbench::nowNs(), std::memory_order_release); });
        while (probe.startedNs.load(std::memory_order_acquire) == 0) {
        }
        state.SetIterationTime(double(probe.startedNs.load() - postedNs) / 1e9);
    }
}

void BM_WakeLatency_TqLoop(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    // The loop thread publishes its application only after the busy chain is queued. The spin
    // below waits for it, so every post targets a live loop.
    std::atomic<TqCoreApplication*> loop{nullptr};
    std::atomic<bool> busy{loaded};
    std::thread thread([&] {
        TqCoreApplication app;
        std::function<void()> chain = [&] {
            spinFor(2000);
            if (busy.load(std::memory_order_relaxed))
                app.postEventOnLane(chain, TqFiberLane::Lane2);
        };
        if (loaded)
            app.postEventOnLane(chain, TqFiberLane::Lane2);
        loop = &app;
        app.exec(0);
    });
    while (!loop.load()) {
    }
    measureWake(
        state, [&](std::function<void()> task) { loop.load()->postEventOnLane(std::move(task), TqFiberLane::Lane2); },
        loaded);
    // Clearing busy makes the next chain task stop re-posting. quit is posted as a task so that it
    // runs on the loop thread; join then waits for exec() to return.
    busy = false;
    loop.load()->postEventOnLane([&] { loop.load()->quit(); }, TqFiberLane::Lane0);
    thread.join();
}
// Manual time with a fixed 3000 iterations gives each argument the same number of latency samples.
BENCHMARK(BM_WakeLatency_TqLoop)->Arg(0)->Arg(1)->UseManualTime()->Iterations(kLatencyIterations);

void BM_WakeLatency_AsioIoContext(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    asio::io_context context;
    // Without the guard, run() would return as soon as the idle queue emptied. Resetting it later
    // lets run() return once the chain stops.
    auto guard = asio::make_work_guard(context);
    std::atomic<bool> busy{loaded};
    std::function<void()> chain = [&] {
        spinFor(2000);
        if (busy.load(std::memory_order_relaxed))
            asio::post(context, chain);
    };
    if (loaded)
        asio::post(context, chain);
    std::thread thread([&] { context.run(); });
    measureWake(
        state, [&](std::function<void()> task) { asio::post(context, std::move(task)); }, loaded);
    busy = false;
    guard.reset();
    thread.join();
}
BENCHMARK(BM_WakeLatency_AsioIoContext)->Arg(0)->Arg(1)->UseManualTime()->Iterations(kLatencyIterations);

void BM_WakeLatency_MutexCvQueue(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    CvQueue queue;
    std::atomic<bool> busy{loaded};
    std::function<void()> chain = [&] {
        spinFor(2000);
        if (busy.load(std::memory_order_relaxed))
            queue.post(chain);
    };
    if (loaded)
        queue.post(chain);
    std::thread thread([&] { queue.runUntilStopped(); });
    measureWake(
        state, [&](std::function<void()> task) { queue.post(std::move(task)); }, loaded);
    busy = false;
    queue.stop();
    thread.join();
}
BENCHMARK(BM_WakeLatency_MutexCvQueue)->Arg(0)->Arg(1)->UseManualTime()->Iterations(kLatencyIterations);

// ---- Cost of one idle loop turn with N registered timers (none due).

void BM_TurnWithTimers_TqLoop(benchmark::State& state) {
    // With INT_MAX intervals no timer falls due during the run, so each turn measures only the
    // bookkeeping for 0, 100 or 10000 registered timers.
    TqCoreApplication app;
    for (int i = 0; i < state.range(0); ++i)
        app.addTimer([] {}, INT_MAX, false, TqFiberLane::Lane2);
    for (auto _ : state)
        benchmark::DoNotOptimize(app.processEvent(false));
}
BENCHMARK(BM_TurnWithTimers_TqLoop)->Arg(0)->Arg(100)->Arg(10000);

// Baseline: a timer table scanned linearly every turn, reading the clock per timer.
void BM_TurnWithTimers_LinearScan(benchmark::State& state) {
    struct Record {
        int intervalUs;
        bool running;
        std::int64_t referenceNs;
    };
    std::mutex mutex;
    std::map<int, std::unique_ptr<Record>> timers;
    for (int i = 0; i < state.range(0); ++i)
        timers.emplace(i, std::make_unique<Record>(Record{INT_MAX, false, tqbench::nowNs()}));
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        int next = INT_MAX;
        for (auto& [id, record] : timers) {
            // Microseconds elapsed since the reference; the clock is read once per timer, which
            // makes the cost of each turn grow with N.
            const std::int64_t elapsedUs = (tqbench::nowNs() - record->referenceNs) / 1000;
            if (elapsedUs >= record->intervalUs && !record->running)
                record->running = true;
            // For example, with an interval of 2147483647 and 5 µs elapsed, left is 2147483642,
            // which is below INT_MAX, so it becomes next. Overdue timers are clamped to 0.
            const std::int64_t left = record->intervalUs - elapsedUs;
            if (left < next)
                next = left < 0 ? 0 : int(left);
        }
        benchmark::DoNotOptimize(next);
    }
}
BENCHMARK(BM_TurnWithTimers_LinearScan)->Arg(0)->Arg(100)->Arg(10000);

// ---- Readiness to callback: a byte written to one end of a socket pair is read by the callback
// on the loop thread, which writes one back; the figure is the round trip.

struct Pair {
    Pair() {
        int fds[2];
        // If socketpair fails, both ends stay -1; the first write in roundTrip then fails, and the
        // benchmark is skipped with an error.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            loopSide = fds[0];
            benchSide = fds[1];
        }
    }
    ~Pair() {
        ::close(loopSide);
        ::close(benchSide);
    }
    // Each iteration writes one byte and blocks in read until the echo returns, so one iteration
    // is exactly one full round trip.
    void roundTrip(benchmark::State& state) {
        for (auto _ : state) {
            char byte = 'p';
            if (::write(benchSide, &byte, 1) != 1 || ::read(benchSide, &byte, 1) != 1)
                state.SkipWithError("socket pair failed");
        }
    }
    int loopSide = -1;
    int benchSide = -1;
};

void echo(int fd) {
    char byte;
    if (::read(fd, &byte, 1) == 1) [[maybe_unused]]
        ssize_t n = ::write(fd, &byte, 1);
}

void BM_ReadinessRoundTrip_TqLoop(benchmark::State& state) {
    Pair pair;
    std::atomic<TqCoreApplication*> loop{nullptr};
    std::thread thread([&] {
        TqCoreApplication app;
        // The third argument receives each hand-off and posts it onto the loop's Lane2, so the
        // echo runs as a loop task. The watch is removed only after exec() returns.
        const unsigned long token = app.ioDispatcher().watchFd(
            pair.loopSide, TqIoDispatcher::Read,
            [&app](std::function<void()> handOff) { app.postEventOnLane(std::move(handOff), TqFiberLane::Lane2); },
            [&](unsigned int) { echo(pair.loopSide); });
        loop = &app;
        app.exec(0);
        app.ioDispatcher().remove(token);
    });
    while (!loop.load()) {
    }
    pair.roundTrip(state);
    loop.load()->postEventOnLane([&] { loop.load()->quit(); }, TqFiberLane::Lane0);
    thread.join();
}
// The work happens on another thread while this one blocks in read, so wall time is reported
// instead of this thread's CPU time.
BENCHMARK(BM_ReadinessRoundTrip_TqLoop)->UseRealTime();

void BM_ReadinessRoundTrip_TqEpollThread(benchmark::State& state) {
    Pair pair;
    TqIoDispatcher dispatcher;
    // With a null hand-off and no application, the figure covers the dispatcher alone.
    const unsigned long token =
        dispatcher.watchFd(pair.loopSide, TqIoDispatcher::Read, nullptr, [&](unsigned int) { echo(pair.loopSide); });
    pair.roundTrip(state);
    dispatcher.remove(token);
}
BENCHMARK(BM_ReadinessRoundTrip_TqEpollThread)->UseRealTime();

void BM_ReadinessRoundTrip_RawEpoll(benchmark::State& state) {
    Pair pair;
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pair.loopSide;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, pair.loopSide, &ev);
    int stopPipe[2];
    if (::pipe(stopPipe) != 0)
        return;
    ev.data.fd = stopPipe[0];
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopPipe[0], &ev);
    std::thread thread([&] {
        epoll_event events[8];
        for (;;) {
            const int n = ::epoll_wait(epollFd, events, 8, -1);
            for (int i = 0; i < n; ++i) {
                // The stop pipe is checked first; a write to it after the timed loop ends the
                // thread.
                if (events[i].data.fd == stopPipe[0])
                    return;
                echo(pair.loopSide);
            }
        }
    });
    pair.roundTrip(state);
    [[maybe_unused]] ssize_t n = ::write(stopPipe[1], "x", 1);
    thread.join();
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    ::close(epollFd);
}
BENCHMARK(BM_ReadinessRoundTrip_RawEpoll)->UseRealTime();

} // namespace
