// TLS through the loop against a blocking client that links libssl directly, both talking to the
// same `openssl s_server` on loopback: full handshakes per second (with chain and host-name
// verification) and bulk encrypted throughput in 64 KiB writes.
#include "core/net/tqsslsocket.h"
#include "core/loop/tqatomicthread.h"
#include "tqbenchrunon.h"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Each throughput iteration sends 64 MiB in 64 KiB chunks, so 1024 writes per iteration.
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

using tqbench::runOn;

// Output is discarded, and the result is true only when the shell reports a zero exit status.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA, a leaf for localhost, and openssl s_server serving it on a free loopback port.
class OpensslServer {
public:
    // The certificate steps are joined with &&, so the first failing step skips the rest and
    // leaves ready_ false.
    OpensslServer() {
        char pattern[] = "/tmp/tqtlsbench-XXXXXX";
        // mkdtemp fills in the XXXXXX of the local array, and dir_ copies the resulting name so it
        // outlives the array.
        dir_ = ::mkdtemp(pattern);
        const std::string d = dir_;
        ready_ = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                     "/ca.pem -days 2 -subj /CN=bench-ca") &&
                 run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/s.key -out " + d +
                     "/s.csr -subj /CN=localhost") &&
                 run("sh -c 'echo subjectAltName=DNS:localhost > " + d + "/ext'") &&
                 run("openssl x509 -req -in " + d + "/s.csr -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + d + "/s.pem -days 2 -extfile " + d + "/ext");
        // Binding port 0 (the zeroed sin_port) lets the kernel choose a free loopback port, which
        // getsockname reads back before the probe is closed and the port is handed to s_server.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::close(probe);
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string cert = d + "/s.pem";
        const std::string key = d + "/s.key";
        // s_server reads commands from its standard input and may end the connection at its end, so it
        // gets a pipe that stays open for its whole life.
        int input[2] = {-1, -1};
        if (::pipe(input) != 0)
            ready_ = false;
        // In the child, the pipe's read end becomes standard input and output goes to /dev/null;
        // if exec fails, the child exits with 127.
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(input[0], 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                     key.c_str(), "-quiet", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        // The write end stays open until the destructor, so s_server never sees end-of-file on its
        // input.
        stdinFd_ = input[1];
        // Wait until it accepts.
        for (int i = 0; i < 500; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            address.sin_port = htons(port_);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGKILL, then waitpid to reap the child, before the pipe is closed and the temporary
    // certificate directory is removed.
    ~OpensslServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdinFd_ >= 0)
            ::close(stdinFd_);
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    std::string caFile() const { return dir_ + "/ca.pem"; }

private:
    std::string dir_;
    bool ready_ = false;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
};

// The function-local static starts the server once, on first use by any benchmark, and shares it
// until program exit.
OpensslServer& server() {
    static OpensslServer instance;
    return instance;
}

// ---- Through the loop.

void BM_LoopTlsHandshake(benchmark::State& state) {
    // Without the certificates there is no server to talk to, so every benchmark here skips.
    if (!server().ready()) {
        state.SkipWithError("no openssl");
        return;
    }
    tq::atomic::Thread loop("tlsBench");
    loop.start();
    for (auto _ : state) {
        bool ok = false;
        // Each iteration builds a fresh socket on the loop thread and does a full handshake with
        // CA and host-name checks; the socket is destroyed when the lambda ends.
        runOn(loop, [&] {
            TqSslSocket socket;
            socket.setCaFile(TqString(server().caFile()));
            socket.setPeerHostName("localhost");
            if (socket.connectToHostEncrypted("127.0.0.1", server().port()))
                ok = socket.waitForConnected(10000) && socket.isEncrypted();
        });
        // The first failed handshake ends the run.
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    loop.quit();
    loop.join();
}

void BM_LoopTlsThroughput(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("no openssl");
        return;
    }
    tq::atomic::Thread loop("tlsBench");
    loop.start();
    // Created and later deleted on the loop thread; the raw pointer is shared with the lambdas
    // below.
    TqSslSocket* socket = nullptr;
    bool ok = false;
    runOn(loop, [&] {
        socket = new TqSslSocket();
        socket->setCaFile(TqString(server().caFile()));
        socket->setPeerHostName("localhost");
        ok = socket->connectToHostEncrypted("127.0.0.1", server().port()) && socket->waitForConnected(10000);
    });
    const std::string payload(kChunk, 't');
    std::mutex mutex;
    std::condition_variable condition;
    std::size_t left = 0;
    bool pumping = false;
    // Runs on the loop thread. pumping is set before the mutex is taken, so a writeFinished
    // emitted from inside write() returns early instead of locking the non-recursive mutex a
    // second time.
    std::function<void()> pump = [&] {
        if (pumping)
            return;
        pumping = true;
        std::lock_guard<std::mutex> lock(mutex);
        // A chunk is written only while nothing is queued, so at most one chunk waits in the
        // socket; left counts down from 64 MiB by 65536 per write.
        while (left > 0 && !socket->hasPendingWrites()) {
            const std::size_t n = std::min(left, payload.size());
            left -= n;
            socket->write(TqString(payload.data(), n));
        }
        // Waiters are woken only once every byte has been handed over and the queue is empty.
        if (left == 0 && !socket->hasPendingWrites())
            condition.notify_all();
        pumping = false;
    };
    if (ok)
        runOn(loop, [&] { TqObject::connect(socket, &TqAbstractSocket::writeFinished, [&] { pump(); }); });
    for (auto _ : state) {
        if (!ok) {
            state.SkipWithError("connect failed");
            break;
        }
        {
            // left is set under the mutex before pump is started on the loop thread.
            std::lock_guard<std::mutex> lock(mutex);
            left = kBulkBytes;
        }
        runOn(loop, [&] { pump(); });
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate checks only left, so the wait can end once the last chunk is queued,
        // before it is written; the drain loop below covers that.
        condition.wait(lock, [&] { return left == 0; });
        lock.unlock();
        // The last write has been handed to the library when the queue is empty again.
        bool drained = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls the loop thread for up to 30 s until the write queue is empty or the socket has
        // closed.
        while (!drained && std::chrono::steady_clock::now() < deadline)
            runOn(loop, [&] { drained = !socket->hasPendingWrites() || !socket->isOpen(); });
        bool open = false;
        runOn(loop, [&] { open = socket->isOpen(); });
        // A closed socket counts as a failure even when the queue drained.
        if (!drained || !open) {
            state.SkipWithError("the connection stalled or closed");
            break;
        }
    }
    // With Iterations(8) this reports 8 × 64 MiB = 512 MiB.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBulkBytes));
    runOn(loop, [&] { delete socket; });
    loop.quit();
    loop.join();
}

// ---- Baseline: a blocking client over libssl directly.

struct BlockingClient {
    // One context is shared by every connection the client makes.
    SSL_CTX* ctx = nullptr;
    BlockingClient() {
        ctx = SSL_CTX_new(TLS_client_method());
        // Chain verification against the CA file written by the server setup.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(ctx, server().caFile().c_str(), nullptr);
    }
    ~BlockingClient() { SSL_CTX_free(ctx); }
    // A connected, verified TLS connection, or null.
    SSL* connect(int& fd) {
        // fd is passed back even when connect fails, so the caller can close it.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server().port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return nullptr;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_set1_host makes verification check the certificate name, and the next line sends the
        // name as SNI.
        SSL_set1_host(ssl, "localhost");
        SSL_set_tlsext_host_name(ssl, "localhost");
        // SSL_connect returns 1 only after a completed handshake; on any other result the SSL
        // object is freed here.
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }
};

void BM_BlockingTlsHandshake(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("no openssl");
        return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    BlockingClient client;
    for (auto _ : state) {
        int fd = -1;
        SSL* ssl = client.connect(fd);
        if (!ssl) {
            state.SkipWithError("handshake failed");
            ::close(fd);
            break;
        }
        // Sends close_notify and does not wait for the peer's reply before the SSL object is freed
        // and the socket closed.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BlockingTlsThroughput(benchmark::State& state) {
    if (!server().ready()) {
        state.SkipWithError("no openssl");
        return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    BlockingClient client;
    int fd = -1;
    // The connection is made once, outside the timed loop, as in the loop-based throughput
    // benchmark.
    SSL* ssl = client.connect(fd);
    const std::string payload(kChunk, 't');
    for (auto _ : state) {
        if (!ssl) {
            state.SkipWithError("connect failed");
            break;
        }
        for (std::size_t sent = 0; sent < kBulkBytes;) {
            // Any non-positive return ends the writing; sent advances by the count that SSL_write
            // reports.
            const int n = SSL_write(ssl, payload.data(), int(payload.size()));
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            sent += std::size_t(n);
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBulkBytes));
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
}

} // namespace

// Handshakes use real time in milliseconds; the two throughput benchmarks are fixed at 8
// iterations of 64 MiB each.
BENCHMARK(BM_LoopTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopTlsThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_BlockingTlsThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
