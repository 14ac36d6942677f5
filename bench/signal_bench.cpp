// Signals and slots: direct emission against Boost.Signals2 and libsigc++, queued cross-thread
// emission against a plain mutex + condition-variable hand-off, and isLive under contention against
// a single read-write lock over a hash set.
#include "core/object/tqobject.h"
#include "core/loop/tqatomicthread.h"
#include "core/loop/tqcoreapplication.h"

#include <benchmark/benchmark.h>
#include <boost/signals2.hpp>
#include <sigc++/sigc++.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Calling fired or named is the emission: emitSignal gets the member pointer, a name and the
// argument.
class Source : public TqObject {
public:
    void fired(int value) { emitSignal(&Source::fired, "fired", value); }
    void named(const TqString& value) { emitSignal(&Source::named, "named", value); }
};

// The trackable base lets sigc::mem_fun connections follow the sink's lifetime. total accumulates,
// so slot calls leave an observable effect.
class Sink : public TqObject, public sigc::trackable {
public:
    void onInt(int value) { total += value; }
    void onText(const TqString& value) { total += static_cast<long>(value.size()); }
    long total = 0;
};

// Direct emission needs the emitting thread to be the receivers' thread: the benchmark thread
// gets a core application, so its objects belong to it and automatic connections call at once.
void ensureApplication() {
    // The thread_local static makes the call once per benchmark thread, and every later call
    // reuses that pointer.
    static thread_local TqCoreApplication* application = TqCoreApplication::instance(true);
    benchmark::DoNotOptimize(application);
}

const TqString& shortText() {
    static const TqString text("short text"); // held inline by the string: copies do not allocate
    return text;
}

// ---------------------------------------------------------------------------------------------
// Direct emission, int argument.

void BM_Tq_EmitInt(benchmark::State& state) {
    ensureApplication();
    Source source;
    std::vector<std::unique_ptr<Sink>> sinks;
    // range(0) is 0, 1, 4 or 16 receivers; with 0, only the emission cost without slots is
    // measured.
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        TqObject::connect(&source, &Source::fired, sinks.back().get(), &Sink::onInt);
    }
    int value = 0;
    for (auto _ : state)
        source.fired(++value);
    // Reading every total after the timed loop keeps the slot work from being dropped as dead
    // code.
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Tq_EmitInt)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_Boost_EmitInt(benchmark::State& state) {
    boost::signals2::signal<void(int)> signal;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        Sink* sink = sinks.back().get();
        // The lambda holds a raw pointer. The sinks are destroyed before the signal, but nothing
        // emits after the loop.
        signal.connect([sink](int v) { sink->onInt(v); });
    }
    int value = 0;
    for (auto _ : state)
        signal(++value);
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Boost_EmitInt)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_Sigc_EmitInt(benchmark::State& state) {
    sigc::signal<void(int)> signal;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        // mem_fun binds the sink object by reference.
        signal.connect(sigc::mem_fun(*sinks.back(), &Sink::onInt));
    }
    int value = 0;
    for (auto _ : state)
        signal.emit(++value);
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Sigc_EmitInt)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// ---------------------------------------------------------------------------------------------
// Direct emission, TqString argument (each slot receives its own copy).

void BM_Tq_EmitString(benchmark::State& state) {
    ensureApplication();
    Source source;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        TqObject::connect(&source, &Source::named, sinks.back().get(), &Sink::onText);
    }
    for (auto _ : state)
        source.named(shortText());
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Tq_EmitString)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_Boost_EmitString(benchmark::State& state) {
    boost::signals2::signal<void(const TqString&)> signal;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        Sink* sink = sinks.back().get();
        signal.connect([sink](const TqString& v) { sink->onText(v); });
    }
    for (auto _ : state)
        signal(shortText());
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Boost_EmitString)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

void BM_Sigc_EmitString(benchmark::State& state) {
    sigc::signal<void(const TqString&)> signal;
    std::vector<std::unique_ptr<Sink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_unique<Sink>());
        signal.connect(sigc::mem_fun(*sinks.back(), &Sink::onText));
    }
    for (auto _ : state)
        signal.emit(shortText());
    for (auto& sink : sinks)
        benchmark::DoNotOptimize(sink->total);
}
BENCHMARK(BM_Sigc_EmitString)->Arg(0)->Arg(1)->Arg(4)->Arg(16);

// ---------------------------------------------------------------------------------------------
// Queued cross-thread emission: the benchmark thread emits, a loop thread runs the slots. One
// iteration is a batch of 256 emissions, timed until the last one has run. The batch stays below
// the receiving loop's admission limit (500 queued tasks); queued calls go beyond it anyway.

constexpr int kBatch = 256;

// The counting fields are reset by the arming task and advanced by the queued slot, both on the
// loop thread.
class CountingSink : public TqObject {
public:
    void onInt(int) {
        // Because of the == compare, done is set only when received reaches target, once per
        // batch. A second set_value on the same promise would throw.
        if (++received == target)
            done.set_value();
    }
    int received = 0;
    int target = 0;
    std::promise<void> done;
};

void BM_Tq_QueuedCrossThread(benchmark::State& state) {
    tq::atomic::Thread loop(TqString("bench-receiver"));
    loop.start();
    CountingSink* sink = nullptr;
    {
        std::promise<void> made;
        // sink is made on the loop thread; waiting on made guarantees it is non-null before
        // connect uses it.
        loop.postTask([&] {
            sink = new CountingSink();
            made.set_value();
        });
        made.get_future().wait();
    }
    Source source;
    // Queued is forced, so each emission is posted instead of being called in place.
    TqObject::connect(&source, &Source::fired, sink, &CountingSink::onInt, ConnectionType::Queued);
    for (auto _ : state) {
        std::promise<void> armed;
        std::future<void> finished;
        // The arming task resets the counters, installs a fresh promise and hands its future out
        // through finished.
        loop.postTask([&] {
            sink->received = 0;
            sink->target = kBatch;
            sink->done = std::promise<void>();
            finished = sink->done.get_future();
            armed.set_value();
        });
        // finished is written on the loop thread, so it is read only after armed is set.
        armed.get_future().wait();
        for (int i = 0; i < kBatch; ++i)
            source.fired(i);
        // This returns once the 256th slot has run.
        finished.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    std::promise<void> gone;
    // The sink is deleted on the loop thread, after every queued call of the last batch has run.
    loop.postTask([&] {
        delete sink;
        gone.set_value();
    });
    gone.get_future().wait();
}
BENCHMARK(BM_Tq_QueuedCrossThread)->UseRealTime();

// Baseline: a thread draining a mutex + condition-variable queue of std::function tasks.
class PlainQueueThread {
public:
    // thread_ is declared last, so the mutex, condition and queue exist before run() starts;
    // moving it up would let run touch unbuilt members.
    PlainQueueThread() : thread_([this] { run(); }) {}
    ~PlainQueueThread() {
        // An empty function is the stop marker. The queue is FIFO, so tasks posted earlier still
        // run first.
        post({});
        thread_.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(task));
        }
        condition_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The predicate covers spurious wakeups and tasks queued before the thread began
                // waiting.
                condition_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            if (!task)
                return;
            // The task runs after the lock is released, so post is not held up meanwhile.
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> queue_;
    std::thread thread_;
};

void BM_Baseline_MutexQueueCrossThread(benchmark::State& state) {
    PlainQueueThread worker;
    int received = 0;
    Sink sink;
    for (auto _ : state) {
        std::promise<void> done;
        for (int i = 0; i < kBatch; ++i) {
            // received is never reset, so the modulo fires at the end of every batch (256, 512,
            // ...). It is only touched on the worker thread.
            worker.post([&, i] {
                sink.onInt(i);
                if (++received % kBatch == 0)
                    done.set_value();
            });
        }
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Baseline_MutexQueueCrossThread)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// isLive from 1 and 4 threads at once, on one shared object and on one object per thread, among
// 1024 live objects.

struct LiveObjects {
    // 1024 live objects, so lookups run against a populated registry or set.
    LiveObjects() {
        for (int i = 0; i < 1024; ++i)
            objects.push_back(std::make_unique<TqObject>());
    }
    std::vector<std::unique_ptr<TqObject>> objects;
};

LiveObjects& liveObjects() {
    // Allocated once and never deleted, so the objects stay live for every benchmark and are not
    // destroyed at exit.
    static LiveObjects* objects = new LiveObjects();
    return *objects;
}

void BM_Tq_IsLiveSameObject(benchmark::State& state) {
    const TqObject* object = liveObjects().objects[0].get();
    for (auto _ : state)
        benchmark::DoNotOptimize(TqObject::isLive(object));
}
// Each benchmark runs once with 1 thread and once with 4, all threads querying the same object.
BENCHMARK(BM_Tq_IsLiveSameObject)->Threads(1)->Threads(4)->UseRealTime();

void BM_Tq_IsLiveOwnObject(benchmark::State& state) {
    // Index thread × 97 gives 0, 97, 194 and 291 for four threads: distinct objects, all below
    // 1024.
    const TqObject* object = liveObjects().objects[std::size_t(state.thread_index()) * 97].get();
    for (auto _ : state)
        benchmark::DoNotOptimize(TqObject::isLive(object));
}
BENCHMARK(BM_Tq_IsLiveOwnObject)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: the plain design, one process-wide read-write lock over a hash set of addresses.
struct LockedSet {
    std::shared_mutex mutex;
    std::unordered_set<const void*> set;
    bool contains(const void* p) {
        // Readers hold the lock in shared mode, so they do not exclude each other, but every
        // lookup still uses the one mutex.
        std::shared_lock<std::shared_mutex> lock(mutex);
        return set.count(p) != 0;
    }
};

LockedSet& lockedSet() {
    // The set holds the same 1024 addresses, so every lookup finds its object.
    static LockedSet* set = [] {
        auto* s = new LockedSet();
        for (const auto& object : liveObjects().objects)
            s->set.insert(object.get());
        return s;
    }();
    return *set;
}

void BM_Baseline_LockedSetSameObject(benchmark::State& state) {
    const void* object = liveObjects().objects[0].get();
    LockedSet& set = lockedSet();
    for (auto _ : state)
        benchmark::DoNotOptimize(set.contains(object));
}
BENCHMARK(BM_Baseline_LockedSetSameObject)->Threads(1)->Threads(4)->UseRealTime();

void BM_Baseline_LockedSetOwnObject(benchmark::State& state) {
    const void* object = liveObjects().objects[std::size_t(state.thread_index()) * 97].get();
    LockedSet& set = lockedSet();
    for (auto _ : state)
        benchmark::DoNotOptimize(set.contains(object));
}
BENCHMARK(BM_Baseline_LockedSetOwnObject)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
