// A configuration value set by another process: the time from publishing a bound key's value on
// its channel to the remote object's change handler, measured as a round trip (the handler answers
// on a plain channel), against the same round trip through two plain channels, where each side's
// callback runs straight from its poll. Figures with their p50 and p99 over all iterations.
#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqipcsignal.h"
#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqcoreapplication.h"

#include "tqbenchlatency.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tq::ipc;

constexpr int kIterations = 3000;

// Removes a POSIX shared-memory object by name; both processes' leftover segments are cleaned up
// through it, and a failed unlink is ignored.
void unlinkName(const TqString& name) {
    ::shm_unlink(name.c_str());
}

// A node with one bound key whose change handler answers on "pong"; a value of -1 ends it.
class Node : public TqRemoteObject {
public:
    // The handler gets each new value of key "k" and echoes it as pong's number, which the parent
    // matches against the counter it sent; a negative value ends the child's loop instead.
    Node(const TqString& sys, TqCoreApplication& app)
        : TqRemoteObject(sys, "bench", "Node"), address_(registry()), pong_(address_, "pong") {
        ipcRegisterConfigT(value, "k", 0, [this, &app](const int& v) {
            if (v < 0)
                app.quit();
            else
                pong_.publish(static_cast<unsigned long>(v), TqString());
        });
    }
    // The field bound to key "k"; it starts at 0, the same default the binding registers.
    int value = 0;

private:
    // Declared before pong_ on purpose: members are built in declaration order, and pong_ is
    // constructed from address_.
    Registry address_;
    Signal<unsigned long, TqString> pong_;
};

enum class Path { BoundKey, PlainChannel };

// Forks a child that answers every ping with a pong, then times each ping-to-pong round trip in
// the parent.
void roundTrip(benchmark::State& state, Path path) {
    const std::string pidText = std::to_string(::getpid());
    // Tagging registry names with this process id keeps the shared-memory names of separate runs
    // apart; the forked child inherits the tag.
    detail::registryNameTag_() = TqString("cfgbench" + pidText);
    Registry address{TqString("cfgbench_" + pidText), "bench/Node"};
    // On the bound-key path the parent publishes on the key's config channel, which the Node's
    // binding listens to; otherwise it publishes on a plain "ping" channel.
    const TqString pingName = path == Path::BoundKey ? TqString("__cfg__|k") : TqString("ping");
    char dirTemplate[] = "/tmp/tq_cfgbench_XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate) ? dirTemplate : "";

    const pid_t child = ::fork();
    if (child == 0) {
        // The child works inside the scratch directory, so files it creates through relative paths
        // are removed at the end. Without that directory it exits with status 1.
        if (dir.empty() || ::chdir(dir.c_str()) != 0)
            ::_exit(1);
        {
            // This scope destroys the loop and its channels before heartbeats stop and the child's
            // dispatch table is unlinked. _exit then skips the parent's inherited static
            // destructors.
            TqCoreApplication app;
            if (path == Path::BoundKey) {
                Node node(address.domain, app);
                app.exec(120'000'000);
            } else {
                Signal<unsigned long, TqString> ping(address, "ping");
                Signal<unsigned long, TqString> pong(address, "pong");
                // The counter arrives as text; "-1" parses to a negative value and stops the loop.
                auto subscription = ping.connect([&](unsigned long, TqString text) {
                    const int v = text.toInt();
                    if (v < 0)
                        app.quit();
                    else
                        pong.publish(static_cast<unsigned long>(v), TqString());
                });
                app.exec(120'000'000);
            }
        }
        detail::stopAllHeartbeats_();
        unlinkName(detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())));
        ::_exit(0);
    }

    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    {
        TqCoreApplication app;
        Signal<unsigned long, TqString> ping(address, pingName);
        Signal<unsigned long, TqString> pong(address, "pong");
        // Matching on waitingFor ignores late answers to earlier sends. For example, a warm-up
        // pong for 3 arriving after counter became 4 leaves got false.
        unsigned long waitingFor = 0;
        bool got = false;
        auto subscription = pong.connect([&](unsigned long v, TqString) {
            if (v == waitingFor)
                got = true;
        });
        unsigned long counter = 0;
        // The 12345 field is ignored by both receivers; only the text carries the counter.
        auto send = [&] {
            got = false;
            waitingFor = ++counter;
            ping.publish(12345ul, TqString::number(static_cast<long long>(counter)));
        };
        // The other side is up once it answered (a value sent before it subscribed is not seen).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Resends every 200 non-blocking polls until one answer comes back or 30 s pass.
        while (!got && std::chrono::steady_clock::now() < deadline) {
            send();
            for (int i = 0; i < 200 && !got; ++i)
                app.processEvent(false);
        }
        for (auto _ : state) {
            const std::int64_t t0 = tqbench::nowNs();
            send();
            // Blocks in processEvent until the pong for this counter arrives.
            while (!got)
                app.processEvent(true);
            samples.push_back(tqbench::nowNs() - t0);
        }
        // Ends the child through its negative-value branch; waitpid then reaps it before cleanup.
        ping.publish(12345ul, TqString("-1"));
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    detail::stopAllHeartbeats_();
    // The names cover the channels of both paths, so one cleanup serves either.
    for (const char* name : {"__cfg__|k", "ping", "pong", "__config__|Node", "__rpc__|100|system/saveAsFactory",
                             "__rpc__|100|system/resetFactory"})
        unlinkName(detail::make_shm_name(address.domain, address.object, name));
    unlinkName(detail::RegistryTable::name(address.domain));
    unlinkName(detail::SubscribersRegistryTable::name(address.domain));
    unlinkName(detail::make_shm_name(address.domain, "__tq_ipc__", "__registryChanged__"));
    unlinkName(detail::AppsRegistryTable::name());
    unlinkName(detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())));
    // Both processes' dispatch tables are named by pid and are removed here.
    unlinkName(detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(child)));
    std::error_code ignored;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ignored);
    tqbench::reportLatency(state, samples);
}

void BM_KeyValueToChangeHandler_TqRemoteObject(benchmark::State& state) {
    roundTrip(state, Path::BoundKey);
}
// Real time is used because the parent mostly waits while the child works, so CPU time would
// undercount the round trip.
BENCHMARK(BM_KeyValueToChangeHandler_TqRemoteObject)->Iterations(kIterations)->UseRealTime();

void BM_PublishToCallback_TqIpcSignal(benchmark::State& state) {
    roundTrip(state, Path::PlainChannel);
}
BENCHMARK(BM_PublishToCallback_TqIpcSignal)->Iterations(kIterations)->UseRealTime();

} // namespace
