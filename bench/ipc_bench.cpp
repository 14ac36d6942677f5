// Cross-process IPC against a Unix datagram socket pair doing the same job.
// - Wake-up round trip: two processes through channel slots in shared memory and the wake-up
//   datagram, against a datagram ping-pong (one process blocked in recv, the other sending).
// - Publish-to-callback round trip through typed channels and their subscriptions.
// - Publish cost with 1, 10 and 80 channels registered and subscribed in the domain.
// Latency figures are the time from writing the ping to seeing the pong, with p50 and p99.
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqipcsignal.h"
#include "core/ipc/tqlooppoller.h"
#include "core/ipc/tqshmregion.h"
#include "core/loop/tqcoreapplication.h"

#include "tqbenchlatency.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Slot = tq::ipc::ShmSlotLayout<>;
using tq::ipc::detail::LoopPoller;

// Each round-trip benchmark runs exactly this many timed iterations, and its sample vector is
// reserved to this size up front.
constexpr int kIterations = 5000;

// Encodes the value into a stack buffer first, so only the copy, the size, the seq bump and the
// broadcast happen while the slot's mutex is held.
void publish(Slot* slot, unsigned long value) {
    unsigned char buffer[tq::ipc::detail::kPayloadCapacity];
    const std::size_t n = tq::ipc::detail::encodeMessage(buffer, sizeof buffer, value);
    // Passes true where take passes false; take treats a Busy result as "try later", while publish
    // goes on to write the slot.
    tq::ipc::detail::lockRegion(slot->header.mutex(), true);
    std::memcpy(slot->data, buffer, n);
    slot->size = static_cast<std::uint32_t>(n);
    // Data and size are written before seq moves, because take compares seq without the lock to
    // decide whether there is anything new at all.
    std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(slot->header.cond());
    tq::ipc::detail::unlockRegion(slot->header.mutex());
}

// The newest value when seq moved on and the lock is free.
bool take(Slot* slot, std::uint64_t& lastSeq, unsigned long& value) {
    // Unchanged seq means nothing new: return at once without touching the mutex.
    if (std::atomic_ref<std::uint64_t>(slot->seq).load(std::memory_order_acquire) == lastSeq)
        return false;
    // Busy: give up without waiting and leave lastSeq as it was, so the same value is still seen
    // as new on a later call.
    if (tq::ipc::detail::lockRegion(slot->header.mutex(), false) == tq::ipc::detail::RegionLock::Busy)
        return false;
    unsigned char copy[tq::ipc::detail::kPayloadCapacity];
    // Clamped to the local buffer, so a size larger than kPayloadCapacity cannot overrun copy.
    const std::uint32_t size = std::min<std::uint32_t>(slot->size, sizeof copy);
    std::memcpy(copy, slot->data, size);
    // Only the seq seen under the lock counts; if two publications land between calls, the earlier
    // value is never taken.
    lastSeq = slot->seq;
    tq::ipc::detail::unlockRegion(slot->header.mutex());
    std::tuple<unsigned long> decoded;
    // Decoding runs after unlocking; on failure lastSeq has already advanced, so that value is
    // dropped rather than retried.
    if (!tq::ipc::detail::decodeMessage(copy, size, decoded))
        return false;
    value = std::get<0>(decoded);
    return true;
}

// Reaps the child; one that has not ended after ten seconds is killed.
void waitChild(pid_t pid) {
    int status = 0;
    // A child that has not ended ten seconds from now is killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // WNOHANG returns 0 while the child is still running, so this loop polls every millisecond
    // until the child is reaped or the deadline passes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "child %d did not end and was killed\n", int(pid));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void BM_WakeupRoundTrip_TqIpc(benchmark::State& state) {
    // Names carry the pid, so two benchmark processes running at once use separate shared-memory
    // objects.
    const std::string prefix = "/tq_bench_" + std::to_string(::getpid());
    const TqString pingName(prefix + "_ping");
    const TqString pongName(prefix + "_pong");
    const std::uint64_t type = tq::ipc::detail::type_id<unsigned long>();
    // Both slots are mapped before fork, so the child inherits the same mappings.
    auto ping = tq::ipc::ShmMapping<>::openOrCreate(pingName, type);
    auto pong = tq::ipc::ShmMapping<>::openOrCreate(pongName, type);
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child == 0) {
        TqCoreApplication app;
        // take reports a value only once the slot's seq differs from 1; the parent's lastSeq below
        // starts the same way.
        std::uint64_t lastSeq = 1;
        LoopPoller::instance().add([&] {
            unsigned long value = 0;
            if (!take(ping->layout(), lastSeq, value))
                return;
            // Value 0 is the stop message sent after the timed loop.
            if (value == 0) {
                app.quit();
                return;
            }
            publish(pong->layout(), value);
            // Besides writing the slot, the parent's loop is woken through its pid so its poller
            // callback runs.
            LoopPoller::IpcWakeup::notifyPid(std::uint32_t(parent));
        });
        app.exec(120'000'000);
        ::shm_unlink(tq::ipc::detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
        ::_exit(0);
    }

    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    {
        TqCoreApplication app;
        std::uint64_t lastSeq = 1;
        bool got = false;
        // The id is kept so the callback can be removed before this scope's application is
        // destroyed.
        const std::uint64_t id = LoopPoller::instance().add([&] {
            unsigned long value = 0;
            if (take(pong->layout(), lastSeq, value))
                got = true;
        });
        unsigned long counter = 0;
        // One round trip: clear got, publish the next counter on ping, wake the child by pid, then
        // run the loop until the pong callback sets got.
        auto roundTrip = [&] {
            got = false;
            publish(ping->layout(), ++counter);
            LoopPoller::IpcWakeup::notifyPid(std::uint32_t(child));
            while (!got)
                app.processEvent(true);
        };
        // This untimed trip proves the child's poller is attached before any sample is taken.
        roundTrip(); // the child is attached once it answered
        for (auto _ : state) {
            const std::int64_t t0 = tqbench::nowNs();
            roundTrip();
            samples.push_back(tqbench::nowNs() - t0);
        }
        // Value 0 makes the child's callback call quit.
        publish(ping->layout(), 0);
        LoopPoller::IpcWakeup::notifyPid(std::uint32_t(child));
        waitChild(child);
        LoopPoller::instance().remove(id);
    }
    ::shm_unlink(pingName.c_str());
    ::shm_unlink(pongName.c_str());
    ::shm_unlink(tq::ipc::detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
    tqbench::reportLatency(state, samples);
}
BENCHMARK(BM_WakeupRoundTrip_TqIpc)->Iterations(kIterations)->UseRealTime();

void BM_WakeupRoundTrip_UnixDatagram(benchmark::State& state) {
    int fds[2];
    // A datagram pair keeps each send as one message, so each recv gets one whole unsigned long.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        unsigned long value = 0;
        // The child echoes each value until a short read or the value 0.
        while (::recv(fds[1], &value, sizeof value, 0) == ssize_t(sizeof value) && value != 0)
            ::send(fds[1], &value, sizeof value, 0);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    unsigned long counter = 0;
    for (auto _ : state) {
        const std::int64_t t0 = tqbench::nowNs();
        ++counter;
        ::send(fds[0], &counter, sizeof counter, 0);
        unsigned long answer = 0;
        ::recv(fds[0], &answer, sizeof answer, 0);
        samples.push_back(tqbench::nowNs() - t0);
    }
    // Zero ends the child's echo loop.
    const unsigned long stop = 0;
    ::send(fds[0], &stop, sizeof stop, 0);
    waitChild(child);
    ::close(fds[0]);
    tqbench::reportLatency(state, samples);
}
BENCHMARK(BM_WakeupRoundTrip_UnixDatagram)->Iterations(kIterations)->UseRealTime();

// ---- Typed channels

// Registry tables of the benchmarks are kept apart from the host's and removed at the end.
struct BenchTables {
    // Every run has its own names: a process keeps tables mapped by name, so a later run must not
    // meet the names of an earlier one that were unlinked meanwhile.
    BenchTables() {
        // Each BenchTables in a process gets a fresh serial; with pid 4321, the first gives tag
        // "b4321_0" and domain "bench_4321_0", and the second gives "b4321_1" and "bench_4321_1".
        static int serial = 0;
        const TqString id = TqString::number(int(::getpid())) + "_" + TqString::number(serial++);
        // Sets the process-wide tag that registry table names are built from; startChannelChild
        // passes it to the child as TQ_BENCH_TAG.
        tq::ipc::detail::registryNameTag_() = TqString("b") + id;
        domain = TqString("bench_") + id;
    }
    ~BenchTables() {
        using namespace tq::ipc::detail;
        // Heartbeats are stopped before their tables are unlinked below.
        stopAllHeartbeats_();
        for (const TqString& name : names)
            ::shm_unlink(name.c_str());
        ::shm_unlink(AppsRegistryTable::name().c_str());
        ::shm_unlink(RegistryTable::name(domain).c_str());
        ::shm_unlink(SubscribersRegistryTable::name(domain).c_str());
        ::shm_unlink(make_shm_name(domain, "__tq_ipc__", "__registryChanged__").c_str());
        ::shm_unlink(LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
    }
    // Records the shared-memory name of the channel for unlinking in the destructor, and returns
    // the short name unchanged for the Signal constructor.
    TqString channel(const TqString& object, const TqString& name) {
        names.push_back(tq::ipc::detail::make_shm_name(domain, object, name));
        return name;
    }
    TqString domain;
    std::vector<TqString> names;
};

// A child process (this program again, started fresh so that it shares no state with the
// benchmark's threads) that subscribes to "ping" and, when `echo`, publishes each value back on
// "pong"; it also subscribes to `extra` more channels. It ends on the value 0.
int channelChildMain(const char* mode) {
    // Tag, domain and extra-channel count come from the environment that startChannelChild builds.
    tq::ipc::detail::registryNameTag_() = TqString(std::getenv("TQ_BENCH_TAG"));
    const bool echo = std::string(mode) == "echo";
    const int extra = std::atoi(std::getenv("TQ_BENCH_EXTRA"));
    {
        tq::ipc::Registry registry{TqString(std::getenv("TQ_BENCH_DOMAIN")), TqString("obj")};
        tq::ipc::Signal<unsigned long> ping(registry, "ping");
        tq::ipc::Signal<unsigned long> pong(registry, "pong");
        std::vector<std::unique_ptr<tq::ipc::Signal<unsigned long>>> others;
        TqCoreApplication app;
        // Subscriptions are held here for the life of the loop and cleared before app, the signals
        // and the registry are destroyed.
        std::vector<tq::ipc::Signal<unsigned long>::Subscription> subscriptions;
        subscriptions.push_back(ping.connect([&](unsigned long v) {
            if (v == 0)
                app.quit();
            else if (echo)
                pong.publish(v);
        }));
        for (int i = 0; i < extra; ++i) {
            others.push_back(
                std::make_unique<tq::ipc::Signal<unsigned long>>(registry, TqString("other") + TqString::number(i)));
            subscriptions.push_back(others.back()->connect([](unsigned long) {}));
        }
        // The value 1 on pong tells the parent this child is subscribed and ready.
        pong.publish(1); // subscribed
        app.exec(300'000'000);
        subscriptions.clear();
    }
    ::shm_unlink(tq::ipc::detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
    return 0;
}

// Runs during static initialisation, before the benchmark main, in every process; when
// TQ_BENCH_IPC_CHILD is set, the process runs the child loop and exits, never reaching the
// benchmarks.
[[maybe_unused]] const bool kChannelChild = [] {
    if (const char* mode = std::getenv("TQ_BENCH_IPC_CHILD"))
        ::_exit(channelChildMain(mode));
    return false;
}();

pid_t startChannelChild(const BenchTables& tables, bool echo, int extra) {
    const std::string mode = std::string("TQ_BENCH_IPC_CHILD=") + (echo ? "echo" : "sink");
    const std::string tag = "TQ_BENCH_TAG=" + tq::ipc::detail::registryNameTag_().toStdString();
    const std::string domain = "TQ_BENCH_DOMAIN=" + tables.domain.toStdString();
    const std::string count = "TQ_BENCH_EXTRA=" + std::to_string(extra);
    char* const argv[] = {const_cast<char*>("ipc_bench"), nullptr};
    // The child's environment holds only these four variables.
    char* const envp[] = {const_cast<char*>(mode.c_str()), const_cast<char*>(tag.c_str()),
                          const_cast<char*>(domain.c_str()), const_cast<char*>(count.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve("/proc/self/exe", argv, envp);
        ::_exit(127);
    }
    return child;
}

// Runs the loop until `done` or the deadline; false on the deadline.
template <typename Done> bool runUntil(TqCoreApplication& app, Done done) {
    // Ten seconds, in nanoseconds.
    const std::int64_t deadline = tqbench::nowNs() + 10'000'000'000LL;
    while (!done()) {
        // Also false when the application has stopped running, for example after quit.
        if (tqbench::nowNs() > deadline || !app.isRunning())
            return false;
        app.processEvent(true);
    }
    return true;
}

void BM_PublishToCallbackRoundTrip_TqIpc(benchmark::State& state) {
    BenchTables tables;
    tq::ipc::Registry registry{tables.domain, TqString("obj")};
    tq::ipc::Signal<unsigned long> ping(registry, tables.channel("obj", "ping"));
    tq::ipc::Signal<unsigned long> pong(registry, tables.channel("obj", "pong"));
    std::vector<std::int64_t> samples;
    {
        TqCoreApplication app;
        unsigned long seen = 0;
        // Subscribed before the child starts, so its ready value 1 cannot be missed.
        auto subscription = pong.connect([&](unsigned long v) { seen = v; });
        const pid_t child = startChannelChild(tables, true, 0);
        if (!runUntil(app, [&] { return seen != 0; }))
            state.SkipWithError("child did not subscribe");
        // Starting from 1 makes the first timed value 2, so seen == counter never matches the
        // ready value 1.
        unsigned long counter = 1;
        samples.reserve(kIterations);
        for (auto _ : state) {
            const std::int64_t t0 = tqbench::nowNs();
            ping.publish(++counter);
            if (!runUntil(app, [&] { return seen == counter; })) {
                state.SkipWithError("no answer");
                break;
            }
            samples.push_back(tqbench::nowNs() - t0);
        }
        // Zero stops the child.
        ping.publish(0);
        waitChild(child);
    }
    tqbench::reportLatency(state, samples);
}
BENCHMARK(BM_PublishToCallbackRoundTrip_TqIpc)->Iterations(kIterations)->UseRealTime();

void BM_PublishToCallbackRoundTrip_UnixDatagram(benchmark::State& state) {
    // The same job over sockets: the value travels in the datagram itself.
    BM_WakeupRoundTrip_UnixDatagram(state);
}
BENCHMARK(BM_PublishToCallbackRoundTrip_UnixDatagram)->Iterations(kIterations)->UseRealTime();

// Publish cost with `channels` channels subscribed by another process in the domain; the
// publication goes to one of them and wakes that process.
void BM_Publish_TqIpc(benchmark::State& state) {
    // The domain holds `channels` channels besides pong: ping plus channels - 1 others, all
    // subscribed by the child.
    const int channels = int(state.range(0));
    BenchTables tables;
    tq::ipc::Registry registry{tables.domain, TqString("obj")};
    tq::ipc::Signal<unsigned long> ping(registry, tables.channel("obj", "ping"));
    tq::ipc::Signal<unsigned long> pong(registry, tables.channel("obj", "pong"));
    for (int i = 0; i < channels - 1; ++i)
        tables.channel("obj", TqString("other") + TqString::number(i));
    // pong is used only as the ready signal; its seq is read before the child starts, so any later
    // change shows the child's publish(1).
    const std::uint64_t pongStart = std::atomic_ref<std::uint64_t>(pong.mapping()->layout()->seq).load();
    const pid_t child = startChannelChild(tables, false, channels - 1);
    const std::int64_t deadline = tqbench::nowNs() + 10'000'000'000LL;
    // Spins on seq with yield instead of running an event loop, since this benchmark has no
    // application.
    while (std::atomic_ref<std::uint64_t>(pong.mapping()->layout()->seq).load() == pongStart) {
        if (tqbench::nowNs() > deadline) {
            state.SkipWithError("child did not subscribe");
            break;
        }
        std::this_thread::yield();
    }
    unsigned long counter = 1;
    // Nothing waits for delivery, so each iteration measures the publish call alone.
    for (auto _ : state)
        ping.publish(++counter);
    ping.publish(0);
    waitChild(child);
    // Items processed equals iterations, so the report shows publications per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_TqIpc)->Arg(1)->Arg(10)->Arg(80);

void BM_Publish_UnixDatagram(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        unsigned long value = 0;
        // The child only drains values, without answering, until 0 arrives.
        while (::recv(fds[1], &value, sizeof value, 0) == ssize_t(sizeof value) && value != 0) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    unsigned long counter = 0;
    for (auto _ : state) {
        ++counter;
        // Like a publication: never blocks; a full receive queue drops the value.
        ::send(fds[0], &counter, sizeof counter, MSG_DONTWAIT);
    }
    const unsigned long stop = 0;
    ::send(fds[0], &stop, sizeof stop, 0);
    waitChild(child);
    ::close(fds[0]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publish_UnixDatagram);

} // namespace
