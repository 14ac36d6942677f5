// The agent's step for a control server's peer list of 1000 devices, each with an offline bundle
// signed by the tests' issuer, from the text message as the control channel hands it over to the
// directory, the offline cache and its file; timed on the agent's thread, where packets wait
// meanwhile. A text that large is read on the agent's peer-list worker and only applied on the
// agent's thread: the `OffThread` figures are the agent's thread's time (handing the text over plus
// applying the result; `worker_ms` is the worker's share), each beside the `Inline` figure of the
// same list read wholly on the agent's thread, as every list was before.
// - The same list again (nothing changed; the target is 5 ms), as the same text and as the same
//   peers in another text: against parsing the message's text alone, the least any reading of it
//   costs. `file_rewritten` counts repeats that replaced the cache file (it should stay 0).
// - The first list (every bundle checked, the cache file written): against libcrypto verifying the
//   same 1000 signatures directly.
// - The list with one device's bundle new (one check, one write of the file), and with one device's
//   listed name changed (no bundle check, no write).
// - The longest time a stream of work on the agent's loop (what packets are) waits while a list
//   with one new bundle is received the way the control channel hands it over: against the same
//   list read inline.
#include "agent/mesh/offlineprotocol_p.h"
#include "core/threads/tqrunnable.h"
#include "core/threads/tqtimer.h"
#include "tqbenchmeshpeeragent.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>

namespace {

constexpr const char* kHotspot = "hs-1";

// One agent (the pair's first) that holds its own signed assignment for the hotspot.
class Agent : public tqbench::MeshPeerAgent {
public:
    Agent()
        : MeshPeerAgent(TqString("bench-peerlist"), TqString("BenchPeerListAgent"), kHotspot,
                        // Cache writes queued at once, so each step's write is part of what settle()
                        // waits for.
                        [](OrvexVpnAgent& a, int) { a.meshOfflineCacheWriteDelayMs_ = 0; }) {
        on([&] {
            cacheFile =
                OrvexMeshOfflineCacheStore(TqString("ORVEX"), TqString("OrvexVpnAgent")).filePath().toStdString();
        });
        text = messageText(peers.peers);
    }

    static TqString messageText(TqJsonArray const& list) {
        TqJsonObject message;
        message["type"] = TqString("mesh-v2-peers");
        message["hotspot"] = TqString(kHotspot);
        message["peers"] = list;
        return TqJsonDocument(message).toJson(TqJsonDocument::Compact);
    }

    // The agent takes the message as it arrives; the seconds it spent on its thread in that call
    // (read inline, that is all of it). Whatever went to the worker is over when it returns.
    double feed(TqString const& message) {
        double seconds = 0;
        on([&] {
            const auto start = std::chrono::steady_clock::now();
            agent(0).onWsTextReceived_(message);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        settle();
        return seconds;
    }

    // Returns once the worker ran everything queued before (one worker: in order).
    void poolIdle() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        for (;;) {
            auto* marker =
                new TqCallableRunnable<std::function<void()>>(std::function<void()>([done] { done->set_value(); }));
            if (agent(0).meshPeerListPool_->tryStart(marker, 0))
                break;
            delete marker;
        }
        finished.wait();
    }

    void settle() {
        bool idle = false;
        while (!idle)
            on([&] {
                idle = agent(0).meshPeerListJobsInFlight_ == 0 && agent(0).meshControlBacklog_.empty() &&
                       !agent(0).meshOfflineCacheWritePending_();
            });
        poolIdle();
    }

    // The same through the worker, its two steps on the agent's thread timed; `worker` gets the
    // worker's seconds. The worker's own writes and frees are over when it returns.
    double feedOffThread(TqString const& message, double* worker = nullptr) {
        using Clock = std::chrono::steady_clock;
        double seconds = 0;
        std::shared_ptr<OrvexVpnAgent::MeshPeerListJob_> job;
        on([&] {
            const auto start = Clock::now();
            job = agent(0).prepareMeshPeerListJob_(message);
            ++agent(0).meshPeerListJobsInFlight_;
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
        });
        const auto start = Clock::now();
        job->run();
        if (worker)
            *worker = std::chrono::duration<double>(Clock::now() - start).count();
        on([&] {
            const auto start = Clock::now();
            agent(0).finishMeshPeerListJob_(std::move(job));
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
        });
        settle();
        return seconds;
    }

    // Every text read inline (true), or large ones on the worker as the agent does (false).
    void setInline(bool inlineOnly) {
        on([&] {
            agent(0).meshPeerListOffThreadBytes_ =
                inlineOnly ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(32 * 1024);
        });
    }

    // The longest gap, in seconds, between turns of a task that posts itself again and again on the
    // agent's loop while the message is received as the control channel hands it over and until
    // the agent is done with it.
    double longestGapWhileReceiving(TqString const& message) {
        using Clock = std::chrono::steady_clock;
        struct Stream {
            std::atomic<bool> running{true};
            std::atomic<bool> stopped{false};
            Clock::time_point last = Clock::now();
            double longest = 0;
        };
        auto stream = std::make_shared<Stream>();
        // A turn every millisecond, as packets that keep coming would ask for the loop.
        std::shared_ptr<std::function<void()>> turn = std::make_shared<std::function<void()>>();
        *turn = [stream, weak = std::weak_ptr<std::function<void()>>(turn)] {
            const auto now = Clock::now();
            stream->longest = std::max(stream->longest, std::chrono::duration<double>(now - stream->last).count());
            stream->last = now;
            auto next = weak.lock();
            if (!stream->running.load() || !next) {
                stream->stopped = true;
                return;
            }
            TqTimer::singleShot(1, [next] { (*next)(); });
        };
        on([&] {
            stream->last = Clock::now();
            (*turn)();
        });
        on([&] { agent(0).onWsTextReceived_(message); });
        settle();
        stream->running = false;
        while (!stream->stopped.load())
            on([] {});
        // The turns' own millisecond is not a wait.
        return std::max(0.0, stream->longest - 1e-3);
    }

    // The agent forgets the hotspot's peers and every bundle check it remembers.
    void forget() {
        on([&] {
            OrvexVpnAgent& a = agent(0);
            orvex::meshv2::detail::forgetVerifiedBundles();
            a.meshOfflinePeerInput_.erase(kHotspot);
            a.meshOfflineCachedPeers_.erase(kHotspot);
            a.meshOfflineCachedText_.erase(kHotspot);
            a.vpnEndpointDevicesByHotspot_.erase(kHotspot);
            a.rebuildMeshPeerDirectory_();
        });
    }

    // The cache file's identity: a replaced file has a new inode or a new modification time.
    std::string fileStamp() const {
        struct stat st {};
        if (::stat(cacheFile.c_str(), &st) != 0)
            return std::string();
        return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }

    TqString text;
    std::string cacheFile;
};

Agent& agent() {
    static Agent instance;
    return instance;
}

void BM_AgentPeerListRepeated(benchmark::State& state) {
    Agent& a = agent();
    a.forget();
    a.feed(a.text);
    int rewritten = 0;
    for (auto _ : state) {
        const std::string before = a.fileStamp();
        state.SetIterationTime(a.feed(a.text));
        rewritten += a.fileStamp() != before;
    }
    a.checkListed(state);
    state.counters["file_rewritten"] = rewritten;
}

// The agent with the whole list filed, reading lists on its worker when the range says so (then
// true) and on its own thread otherwise.
bool withListFiled(benchmark::State& state, Agent& a) {
    const bool offThread = state.range(0) != 0;
    a.setInline(!offThread);
    a.forget();
    a.feed(a.text);
    return offThread;
}

// The same peers in a text that differs from the last one (compact and indented in turn): the list
// goes the whole way (parse, the filed list compared, the directory rebuilt), its bundle checks
// remembered and the file not rewritten.
void BM_AgentPeerListSamePeersOtherText(benchmark::State& state) {
    Agent& a = agent();
    const bool offThread = withListFiled(state, a);
    TqJsonObject message;
    message["type"] = TqString("mesh-v2-peers");
    message["hotspot"] = TqString(kHotspot);
    message["peers"] = a.peers.peers;
    const TqString texts[2] = {TqJsonDocument(message).toJson(TqJsonDocument::Indented), a.text};
    int rewritten = 0;
    int turn = 0;
    for (auto _ : state) {
        const std::string before = a.fileStamp();
        TqString const& text = texts[turn++ % 2];
        state.SetIterationTime(offThread ? a.feedOffThread(text) : a.feed(text));
        rewritten += a.fileStamp() != before;
    }
    a.checkListed(state);
    state.counters["file_rewritten"] = rewritten;
    a.setInline(false);
}

void BM_ParsePeerListText(benchmark::State& state) {
    Agent& a = agent();
    for (auto _ : state) {
        TqJsonDocument document;
        TqString error;
        document.loadFromJson(a.text, error);
        benchmark::DoNotOptimize(document.root().toObject().size());
    }
}

void BM_AgentPeerListFirst(benchmark::State& state) {
    Agent& a = agent();
    const bool offThread = state.range(0) != 0;
    a.setInline(!offThread);
    double worker = 0;
    for (auto _ : state) {
        a.forget();
        double workerSeconds = 0;
        state.SetIterationTime(offThread ? a.feedOffThread(a.text, &workerSeconds) : a.feed(a.text));
        worker += workerSeconds;
    }
    a.checkListed(state);
    if (offThread)
        state.counters["worker_ms"] = 1e3 * worker / double(state.iterations());
    a.setInline(false);
}

void BM_RawEd25519Verify1000(benchmark::State& state) {
    tqbench::RawEd25519Check check(agent().peers);
    for (auto _ : state)
        if (!check.verifyAll())
            state.SkipWithError("raw verify failed");
}

// The device of `old` with a new identity and a new bundle for it.
TqJsonObject withNewIdentity(Agent& a, const orvex::meshv2::OfflinePeerBundle& old) {
    return tqtest::peerObjectFor(
        a.peers.issuer.issue(kHotspot, old.clientId, old.reservedIp, tqtest::MeshV2TestIssuer::makeIdentity()));
}

// The last device comes back with a new identity and a new bundle each time (range 1: the bundle
// stays, and the device's listed machine name changes instead).
void agentPeerListOneChanged(benchmark::State& state, bool newBundle) {
    Agent& a = agent();
    const bool offThread = withListFiled(state, a);
    TqJsonArray list = a.peers.peers;
    const std::size_t last = list.size() - 1;
    const orvex::meshv2::OfflinePeerBundle& old = a.peers.bundles[last];
    double worker = 0;
    int turn = 0;
    for (auto _ : state) {
        TqJsonObject peer;
        if (newBundle) {
            peer = withNewIdentity(a, old);
        } else {
            peer = list[last].toObject();
            peer["machineName"] = "renamed-" + TqString::number(turn++);
        }
        list[last] = peer;
        const TqString text = Agent::messageText(list);
        double workerSeconds = 0;
        state.SetIterationTime(offThread ? a.feedOffThread(text, &workerSeconds) : a.feed(text));
        worker += workerSeconds;
    }
    a.checkListed(state);
    if (offThread)
        state.counters["worker_ms"] = 1e3 * worker / double(state.iterations());
    a.forget();
    a.setInline(false);
}

void BM_AgentPeerListOneNew(benchmark::State& state) {
    agentPeerListOneChanged(state, true);
}

void BM_AgentPeerListOnePeerRenamed(benchmark::State& state) {
    agentPeerListOneChanged(state, false);
}

// The longest wait of work on the agent's loop (a turn due every millisecond) while a list with one
// new bundle is received; reported in milliseconds as the iteration time.
void BM_AgentLoopLongestGapDuringNewBundleList(benchmark::State& state) {
    Agent& a = agent();
    withListFiled(state, a);
    TqJsonArray list = a.peers.peers;
    const std::size_t last = list.size() - 1;
    const orvex::meshv2::OfflinePeerBundle& old = a.peers.bundles[last];
    double longest = 0;
    for (auto _ : state) {
        list[last] = withNewIdentity(a, old);
        const double gap = a.longestGapWhileReceiving(Agent::messageText(list));
        longest = std::max(longest, gap);
        state.SetIterationTime(gap);
    }
    a.checkListed(state);
    state.counters["worst_ms"] = 1e3 * longest;
    a.forget();
    a.setInline(false);
}

} // namespace

BENCHMARK(BM_AgentPeerListRepeated)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListSamePeersOtherText)
    ->ArgName("OffThread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePeerListText)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListFirst)->ArgName("OffThread")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawEd25519Verify1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListOneNew)->ArgName("OffThread")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentPeerListOnePeerRenamed)
    ->ArgName("OffThread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentLoopLongestGapDuringNewBundleList)
    ->ArgName("OffThread")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
