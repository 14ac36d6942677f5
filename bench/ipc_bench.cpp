// Cross-process wake-up latency: a round trip between two processes through channel slots in
// shared memory and the wake-up datagram, against the same round trip over a Unix datagram socket
// pair (one process blocked in recv, the other sending). Each figure is the time from writing the
// ping to seeing the pong, with its p50 and p99 over all iterations.
#include "core/remote/tqipcnames.h"
#include "core/remote/tqlooppoller.h"
#include "core/remote/tqshmregion.h"
#include "core/runtime/loop/tqcoreapplication.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Slot = tq::ipc::ShmSlotLayout<>;
using tq::ipc::detail::LoopPoller;

constexpr int kIterations = 5000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void publish(Slot* slot, unsigned long value) {
    unsigned char buffer[tq::ipc::detail::kPayloadCapacity];
    const std::size_t n = tq::ipc::detail::encodeMessage(buffer, sizeof buffer, value);
    tq::ipc::detail::lockRegion(slot->header.mutex(), true);
    std::memcpy(slot->data, buffer, n);
    slot->size = static_cast<std::uint32_t>(n);
    std::atomic_ref<std::uint64_t>(slot->seq).fetch_add(1, std::memory_order_release);
    pthread_cond_broadcast(slot->header.cond());
    tq::ipc::detail::unlockRegion(slot->header.mutex());
}

// The newest value when seq moved on and the lock is free.
bool take(Slot* slot, std::uint64_t& lastSeq, unsigned long& value) {
    if (std::atomic_ref<std::uint64_t>(slot->seq).load(std::memory_order_acquire) == lastSeq)
        return false;
    if (tq::ipc::detail::lockRegion(slot->header.mutex(), false) == tq::ipc::detail::RegionLock::Busy)
        return false;
    unsigned char copy[tq::ipc::detail::kPayloadCapacity];
    const std::uint32_t size = std::min<std::uint32_t>(slot->size, sizeof copy);
    std::memcpy(copy, slot->data, size);
    lastSeq = slot->seq;
    tq::ipc::detail::unlockRegion(slot->header.mutex());
    std::tuple<unsigned long> decoded;
    if (!tq::ipc::detail::decodeMessage(copy, size, decoded))
        return false;
    value = std::get<0>(decoded);
    return true;
}

void report(benchmark::State& state, std::vector<std::int64_t>& samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = double(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(samples[samples.size() * 99 / 100]) / 1000.0;
}

void waitChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_WakeupRoundTrip_TqIpc(benchmark::State& state) {
    const std::string prefix = "/tq_bench_" + std::to_string(::getpid());
    const TqString pingName(prefix + "_ping");
    const TqString pongName(prefix + "_pong");
    const std::uint64_t type = tq::ipc::detail::type_id<unsigned long>();
    auto ping = tq::ipc::ShmMapping<>::openOrCreate(pingName, type);
    auto pong = tq::ipc::ShmMapping<>::openOrCreate(pongName, type);
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child == 0) {
        TqCoreApplication app;
        std::uint64_t lastSeq = 1;
        LoopPoller::instance().add([&] {
            unsigned long value = 0;
            if (!take(ping->layout(), lastSeq, value))
                return;
            if (value == 0) {
                app.quit();
                return;
            }
            publish(pong->layout(), value);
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
        const std::uint64_t id = LoopPoller::instance().add([&] {
            unsigned long value = 0;
            if (take(pong->layout(), lastSeq, value))
                got = true;
        });
        unsigned long counter = 0;
        auto roundTrip = [&] {
            got = false;
            publish(ping->layout(), ++counter);
            LoopPoller::IpcWakeup::notifyPid(std::uint32_t(child));
            while (!got)
                app.processEvent(true);
        };
        roundTrip(); // the child is attached once it answered
        for (auto _ : state) {
            const std::int64_t t0 = nowNs();
            roundTrip();
            samples.push_back(nowNs() - t0);
        }
        publish(ping->layout(), 0);
        LoopPoller::IpcWakeup::notifyPid(std::uint32_t(child));
        waitChild(child);
        LoopPoller::instance().remove(id);
    }
    ::shm_unlink(pingName.c_str());
    ::shm_unlink(pongName.c_str());
    ::shm_unlink(tq::ipc::detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())).c_str());
    report(state, samples);
}
BENCHMARK(BM_WakeupRoundTrip_TqIpc)->Iterations(kIterations)->UseRealTime();

void BM_WakeupRoundTrip_UnixDatagram(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        unsigned long value = 0;
        while (::recv(fds[1], &value, sizeof value, 0) == ssize_t(sizeof value) && value != 0)
            ::send(fds[1], &value, sizeof value, 0);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    unsigned long counter = 0;
    for (auto _ : state) {
        const std::int64_t t0 = nowNs();
        ++counter;
        ::send(fds[0], &counter, sizeof counter, 0);
        unsigned long answer = 0;
        ::recv(fds[0], &answer, sizeof answer, 0);
        samples.push_back(nowNs() - t0);
    }
    const unsigned long stop = 0;
    ::send(fds[0], &stop, sizeof stop, 0);
    waitChild(child);
    ::close(fds[0]);
    report(state, samples);
}
BENCHMARK(BM_WakeupRoundTrip_UnixDatagram)->Iterations(kIterations)->UseRealTime();

} // namespace
