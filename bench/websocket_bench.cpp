// WebSocket echo round trips per second against a Node `ws` echo server on loopback: our client
// driven by the loop, beside a Node `ws` client doing the same round trips against the same server.
// Small (16 bytes) and 64 KiB binary messages, with and without permessage-deflate.
#include "core/net/tqwebsocket.h"
#include "core/loop/tqatomicthread.h"
#include "tqbenchrunon.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace {

const char* kServer = R"JS(
const { WebSocketServer } = require(process.argv[2] + '/node_modules/ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: process.argv[3] === 'on' });
wss.on('listening', () => console.log('PORT ' + wss.address().port));
wss.on('connection', (ws) => ws.on('message', (d, isBinary) => ws.send(d, { binary: isBinary })));
)JS";

// The Node baseline sends each message only after the previous echo arrives. After `count` echoes
// it prints "NS <nanoseconds>", timed from the open, so the connection handshake is not counted.
const char* kClient = R"JS(
const WebSocket = require(process.argv[2] + '/node_modules/ws');
const [url, size, comp, count] = [process.argv[3], +process.argv[4], process.argv[5] === 'on', +process.argv[6]];
const payload = Buffer.alloc(size); for (let i = 0; i < size; i++) payload[i] = 97 + (i * 31 + 7) % 26;
const ws = new WebSocket(url, { perMessageDeflate: comp });
let left = count, start;
ws.on('open', () => { start = process.hrtime.bigint(); ws.send(payload); });
ws.on('message', () => {
    if (--left > 0) { ws.send(payload); return; }
    console.log('NS ' + (process.hrtime.bigint() - start)); ws.close(); process.exit(0);
});
)JS";

// Builds the same bytes as the client script, so both clients send identical payloads, which
// deflate's result depends on. Every byte is a lowercase letter: for i = 0, 97 + 7 = 104, 'h'.
std::string payloadOf(std::size_t size) {
    std::string p(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        p[i] = char(97 + (i * 31 + 7) % 26);
    return p;
}

// The process id in the name keeps concurrent runs from sharing a script; the callers remove the
// file.
std::string scriptFile(const char* name, const char* text) {
    const std::string path = std::string("/tmp/tqwsbench-") + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

// The Node echo server for one compression setting; killed at exit.
class NodeServer {
public:
    explicit NodeServer(bool compression) {
        script_ = scriptFile(compression ? "server-on.js" : "server-off.js", kServer);
        // The shell puts node in the background and echoes its pid first, so the first line read
        // is the pid to kill. `wait` keeps the shell, and so the pipe, alive while node runs.
        const std::string cmd = "node " + script_ + " " + TQ_WS_PEERS_DIR + (compression ? " on" : " off") +
                                " & echo $!; wait";
        pipe_ = ::popen(cmd.c_str(), "r");
        char line[256];
        // Reads until the PORT line. If node exits first, fgets reaches end of file and port_
        // stays 0, which both benchmarks treat as a server that did not start.
        while (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
            const std::string text = line;
            if (pid_ == 0)
                pid_ = std::atoi(line);
            else if (text.rfind("PORT ", 0) == 0) {
                port_ = std::atoi(line + 5);
                break;
            }
        }
    }
    // Killing node ends the shell's `wait`, so pclose, which waits for the shell, can return.
    ~NodeServer() {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
        if (pipe_ != nullptr)
            ::pclose(pipe_);
        std::remove(script_.c_str());
    }
    int port() const { return port_; }

private:
    std::string script_;
    FILE* pipe_ = nullptr;
    int pid_ = 0;
    int port_ = 0;
};

// Each server starts when the first benchmark asks for its setting and is reused by every later
// one until program exit.
NodeServer& server(bool compression) {
    static NodeServer on(true);
    static NodeServer off(false);
    return compression ? on : off;
}

using tqbench::runOn;

constexpr int kRoundTrips = 2000;

// With kRoundTrips at 2000, a 64 KiB batch is 500 round trips and a 16-byte batch is 2000.
int roundTrips(std::size_t size) {
    return size > 1024 ? kRoundTrips / 4 : kRoundTrips;
}

void BM_TqWebSocketEcho(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const bool compression = state.range(1) != 0;
    const int port = server(compression).port();
    if (port == 0) {
        state.SkipWithError("the Node ws echo server did not start (run ./scripts/bench, which installs ws)");
        return;
    }
    tq::atomic::Thread loop("wsBench");
    loop.start();
    TqWebSocket* ws = nullptr;
    auto connected = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> batchDone;
    // left, ws and batchDone are used by the loop thread's slots; runOn's wait orders each
    // hand-over between the two threads.
    int left = 0;
    const TqByteArray payload(payloadOf(size));
    // The socket is built and opened on the loop thread so that it belongs there. The slots
    // capture locals by reference, which holds because ws is deleted on the loop before this
    // function returns.
    runOn(loop, [&] {
        ws = new TqWebSocket();
        ws->setCompressionEnabled(compression);
        TqObject::connect(ws, &TqWebSocket::connected, [&] { connected->set_value(); });
        // One echo per decrement, so a batch is `count` strictly sequential round trips; the last
        // echo fulfils the current batch's promise.
        TqObject::connect(ws, &TqWebSocket::binaryMessageReceived, [&](const TqByteArray&) {
            if (--left > 0)
                ws->sendBinaryMessage(payload);
            else
                batchDone->set_value();
        });
        ws->open(TqString("ws://127.0.0.1:" + std::to_string(port) + "/"));
    });
    // On a handshake timeout the socket is still deleted on its own thread before returning.
    if (connected->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        state.SkipWithError("no connection to the Node ws echo server");
        runOn(loop, [&] { delete ws; });
        return;
    }
    const int count = roundTrips(size);
    for (auto _ : state) {
        // A fresh promise per iteration, set before runOn posts the first send, so the slot
        // fulfils this batch's promise.
        batchDone = std::make_shared<std::promise<void>>();
        auto finished = batchDone->get_future();
        const auto start = std::chrono::steady_clock::now();
        runOn(loop, [&] {
            left = count;
            ws->sendBinaryMessage(payload);
        });
        finished.wait();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Items are round trips, so items per second reads as round trips per second.
    state.SetItemsProcessed(state.iterations() * count);
    runOn(loop, [&] { delete ws; });
}

void BM_NodeWsEcho(benchmark::State& state) {
    const std::size_t size = std::size_t(state.range(0));
    const bool compression = state.range(1) != 0;
    const int port = server(compression).port();
    if (port == 0) {
        state.SkipWithError("the Node ws echo server did not start (run ./scripts/bench, which installs ws)");
        return;
    }
    const std::string script = scriptFile("client.js", kClient);
    const int count = roundTrips(size);
    const std::string cmd = "node " + script + " " + TQ_WS_PEERS_DIR + " ws://127.0.0.1:" + std::to_string(port) +
                            "/ " + std::to_string(size) + (compression ? " on " : " off ") + std::to_string(count);
    // Each iteration starts a new node process, but only its own NS figure is recorded, so process
    // start-up is not timed.
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[128] = {0};
        double ns = 0;
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
            if (std::string(line).rfind("NS ", 0) == 0)
                ns = std::atof(line + 3);
        if (p != nullptr)
            ::pclose(p);
        // A missing NS line marks the benchmark as failed and stops iterating.
        if (ns <= 0) {
            state.SkipWithError("the Node ws client failed");
            break;
        }
        state.SetIterationTime(ns / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * count);
    std::remove(script.c_str());
}

// Four cases: 16 bytes and 64 KiB, each without and with deflate. Manual time is used because each
// iteration sets its own measured time.
void sizes(benchmark::internal::Benchmark* b) {
    for (int compression : {0, 1})
        for (int size : {16, 64 << 10})
            b->Args({size, compression});
    b->ArgNames({"bytes", "deflate"})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_TqWebSocketEcho)->Apply(sizes);
BENCHMARK(BM_NodeWsEcho)->Apply(sizes);

} // namespace
