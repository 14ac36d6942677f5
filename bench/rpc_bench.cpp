// Remote call round trip: a caller process pushes a request onto a remote object's request queue,
// the serving process runs the method on its loop and pushes the reply onto the caller's reply
// queue, and the caller's loop takes it; against a request and its response over a Unix datagram
// socket pair (one process blocked in recv, the other sending). Each figure is the time from
// sending the request to holding the reply, with its p50 and p99 over all iterations.
#include "core/remoteobject/tqremoteobject.h"
#include "core/ipc/tqipcnames.h"
#include "core/ipc/tqipcqueue.h"
#include "core/ipc/tqipcregistry.h"
#include "core/ipc/tqlooppoller.h"
#include "core/loop/tqcoreapplication.h"

#include "tqbenchlatency.h"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kIterations = 5000;

// The serving side: one method that answers at once and one that ends the loop.
class Echo : public TqRemoteObject {
public:
    Echo(const TqString& sys, TqCoreApplication& app) : TqRemoteObject(sys, "bench", "Echo"), app_(app) {
        ipcExposeRpcT("ping", this, &Echo::ping, true);
        ipcExposeRpcT("quit", this, &Echo::quit, true);
    }
    bool ping(TqString text) { return !text.isEmpty(); }
    bool quit() {
        app_.quit();
        return true;
    }

private:
    TqCoreApplication& app_;
};

void unlinkName(const TqString& name) {
    ::shm_unlink(name.c_str());
}

void BM_RemoteCallRoundTrip_TqRemoteObject(benchmark::State& state) {
    using namespace tq::ipc;
    detail::registryNameTag_() = TqString("bench") + TqString::number(static_cast<long long>(::getpid()));
    Registry address{TqString("rpcbench_") + TqString::number(static_cast<long long>(::getpid())), "bench/Echo"};

    const pid_t server = ::fork();
    if (server == 0) {
        {
            TqCoreApplication app;
            Echo echo(address.domain, app);
            app.exec(120'000'000);
        }
        detail::stopAllHeartbeats_();
        unlinkName(detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(::getpid())));
        ::_exit(0);
    }

    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    const auto pid = static_cast<unsigned int>(::getpid());
    {
        TqCoreApplication app;
        RingQueue<100, unsigned long, bool, TqString, bool> replies(address, rpcResponseQueueName("ping", pid));
        RingQueue<100, unsigned long, unsigned int, TqString, TqString> requests(address, rpcRequestQueueName("ping"));
        unsigned long waitingFor = 0;
        bool got = false;
        auto subscription = replies.connect([&](unsigned long callId, bool, TqString, bool) {
            if (callId == waitingFor)
                got = true;
        });
        unsigned long callId = 0;
        auto call = [&] {
            got = false;
            waitingFor = ++callId;
            while (requests.push(callId, pid, TqString(), TqString("ping")) !=
                   RingQueue<100, unsigned long, unsigned int, TqString, TqString>::PushResult::Queued)
                app.processEvent(false);
            while (!got)
                app.processEvent(true);
        };
        // The server is up once the first call is answered (its exposure drops what came earlier,
        // so the first request is pushed again until it is served).
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            got = false;
            while (!got && std::chrono::steady_clock::now() < deadline) {
                waitingFor = ++callId;
                requests.push(callId, pid, TqString(), TqString("ping"));
                for (int i = 0; i < 100 && !got; ++i)
                    app.processEvent(false);
            }
        }
        for (auto _ : state) {
            const std::int64_t t0 = tqbench::nowNs();
            call();
            samples.push_back(tqbench::nowNs() - t0);
        }
        RingQueue<100, unsigned long, unsigned int, TqString> quit(address, rpcRequestQueueName("quit"));
        quit.push(++callId, pid, TqString());
        int status = 0;
        ::waitpid(server, &status, 0);
    }

    detail::stopAllHeartbeats_();
    for (const TqString& name :
         {rpcRequestQueueName("ping"), rpcRequestQueueName("quit"), rpcResponseQueueName("ping", pid),
          rpcResponseQueueName("quit", pid), TqString("__config__|Echo")})
        unlinkName(detail::make_shm_name(address.domain, address.object, name));
    unlinkName(detail::RegistryTable::name(address.domain));
    unlinkName(detail::SubscribersRegistryTable::name(address.domain));
    unlinkName(detail::make_shm_name(address.domain, "__tq_ipc__", "__registryChanged__"));
    unlinkName(detail::AppsRegistryTable::name());
    unlinkName(detail::LoopPollerDispatchRegistry::tableName(pid));
    unlinkName(detail::LoopPollerDispatchRegistry::tableName(std::uint32_t(server)));
    tqbench::reportLatency(state, samples);
}
BENCHMARK(BM_RemoteCallRoundTrip_TqRemoteObject)->Iterations(kIterations)->UseRealTime();

// The same exchange over a datagram socket pair: the request carries what a remote call carries.
void BM_RemoteCallRoundTrip_UnixDatagram(benchmark::State& state) {
    struct Request {
        unsigned long callId;
        unsigned int pid;
        char text[8];
    };
    struct Reply {
        unsigned long callId;
        bool ok;
        bool value;
    };
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Request request{};
        while (::recv(fds[1], &request, sizeof request, 0) == ssize_t(sizeof request) && request.callId != 0) {
            const Reply reply{request.callId, true, request.text[0] != 0};
            ::send(fds[1], &reply, sizeof reply, 0);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::int64_t> samples;
    samples.reserve(kIterations);
    unsigned long callId = 0;
    for (auto _ : state) {
        const std::int64_t t0 = tqbench::nowNs();
        Request request{++callId, static_cast<unsigned int>(::getpid()), "ping"};
        ::send(fds[0], &request, sizeof request, 0);
        Reply reply{};
        ::recv(fds[0], &reply, sizeof reply, 0);
        samples.push_back(tqbench::nowNs() - t0);
    }
    Request stop{};
    ::send(fds[0], &stop, sizeof stop, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    tqbench::reportLatency(state, samples);
}
BENCHMARK(BM_RemoteCallRoundTrip_UnixDatagram)->Iterations(kIterations)->UseRealTime();

} // namespace
