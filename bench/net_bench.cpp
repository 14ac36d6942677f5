// TCP through the loop against plain blocking sockets on loopback: bulk throughput with 64 KiB and
// 1 KiB writes, and the round trip of a small echo. Both sides of the framework's figures are
// framework sockets on loop threads (a TqTcpServer accepts the receiving end); the baseline is two
// threads with blocking send and recv on the same sizes.
#include "core/net/tqtcpserver.h"
#include "core/net/tqtcpsocket.h"
#include "core/loop/tqatomicthread.h"
#include "tqbenchrunon.h"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Each throughput iteration streams this many bytes, 64u << 20 = 67,108,864, and ends only when
// the receiving side has counted all of them.
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kEchoBytes = 64;
// One echo iteration is this many back-to-back round trips of a kEchoBytes message, with one
// message in flight at a time.
constexpr int kEchoRounds = 2000;

using tqbench::runOn;

// Counts down to zero and wakes the waiting benchmark thread.
class Countdown {
public:
    void reset(std::size_t amount) {
        std::lock_guard<std::mutex> lock(mutex_);
        left_ = amount;
    }
    void consume(std::size_t amount) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clamps at zero instead of wrapping: with 100 left, consuming 150 leaves 0 and wakes the
        // waiter.
        left_ = amount >= left_ ? 0 : left_ - amount;
        if (left_ == 0)
            condition_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers the count reaching zero before wait() is entered, so a fast
        // receiver cannot leave the benchmark thread blocked.
        condition_.wait(lock, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t left_ = 0;
};

// A connected pair of framework sockets: the client on one loop thread, the accepted end on another.
class FrameworkPair {
public:
    // The port is read after the first runOn returns, so the client's connect depends on that
    // lambda having already run; the accepted socket reaches this thread through the promise.
    FrameworkPair() {
        serverLoop_.start();
        clientLoop_.start();
        std::promise<TqTcpSocket*> accepted;
        auto acceptedFuture = accepted.get_future();
        unsigned short port = 0;
        runOn(serverLoop_, [&] {
            server_ = new TqTcpServer();
            TqObject::connect(server_, &TqTcpServer::newConnection, [this, &accepted] {
                if (TqTcpSocket* socket = server_->nextPendingConnection())
                    accepted.set_value(socket);
            });
            server_->listen("127.0.0.1", 0);
            // listen() was given port 0, so boundPort() reports the port the kernel picked.
            port = server_->boundPort();
        });
        runOn(clientLoop_, [&] {
            client_ = new TqTcpSocket();
            client_->connectToHost("127.0.0.1", port);
            client_->waitForConnected(5000);
        });
        // Blocks until the server loop's newConnection handler has handed over the accepted
        // socket.
        accepted_ = acceptedFuture.get();
    }
    // Each object is deleted on the loop thread that created it, before the loops are quit and
    // joined.
    ~FrameworkPair() {
        runOn(clientLoop_, [this] { delete client_; });
        runOn(serverLoop_, [this] {
            delete accepted_;
            delete server_;
        });
        clientLoop_.quit();
        serverLoop_.quit();
        clientLoop_.join();
        serverLoop_.join();
    }

    tq::atomic::Thread serverLoop_{"benchServer"};
    tq::atomic::Thread clientLoop_{"benchClient"};
    // The three raw pointers belong to the pair and are freed only by the destructor.
    TqTcpServer* server_ = nullptr;
    TqTcpSocket* client_ = nullptr;
    TqTcpSocket* accepted_ = nullptr;
};

// Streams `total` bytes in writes of `chunk`, keeping at most one write queued: the next writes go
// out when the queue has drained.
class Streamer {
public:
    Streamer(TqTcpSocket* socket, std::size_t chunk) : socket_(socket), payload_(chunk, 's') {
        // Every drained write queue calls pump() again, so the stream continues without the
        // caller's involvement.
        TqObject::connect(socket_, &TqAbstractSocket::writeFinished, [this] { pump(); });
    }
    void start(std::size_t total) {
        left_ = total;
        pump();
    }
    void pump() {
        // writeFinished() is often emitted inside write(); the outer loop carries on instead.
        if (pumping_)
            return;
        pumping_ = true;
        // At most one write is queued: once the socket reports pending writes the loop stops and
        // writeFinished resumes it. For 64 MiB, that is 1024 writes with 64 KiB chunks or 65,536
        // with 1 KiB chunks.
        while (left_ > 0 && !socket_->hasPendingWrites()) {
            // Only the last write can be shorter than the chunk, when left_ is smaller than the
            // payload.
            const std::size_t n = std::min(left_, payload_.size());
            left_ -= n;
            socket_->write(TqString(payload_.data(), n));
        }
        pumping_ = false;
    }

private:
    // Guards against re-entry when write() emits writeFinished synchronously.
    bool pumping_ = false;
    TqTcpSocket* socket_;
    std::string payload_;
    std::size_t left_ = 0;
};

void BM_LoopThroughput(benchmark::State& state) {
    const std::size_t chunk = std::size_t(state.range(0));
    FrameworkPair pair;
    Countdown countdown;
    runOn(pair.serverLoop_, [&] {
        TqTcpSocket* socket = pair.accepted_;
        // Drains the socket until read returns empty and reports the total in one consume call per
        // readyRead.
        TqObject::connect(socket, &TqIODevice::readyRead, [socket, &countdown] {
            std::size_t got = 0;
            for (;;) {
                const TqString data = socket->read(0);
                if (data.isEmpty())
                    break;
                got += data.size();
            }
            if (got)
                countdown.consume(got);
        });
    });
    // The streamer is created and destroyed on the client loop, the thread where its socket and
    // signal connection live.
    std::unique_ptr<Streamer> streamer;
    runOn(pair.clientLoop_, [&] { streamer = std::make_unique<Streamer>(pair.client_, chunk); });
    for (auto _ : state) {
        // The reset comes before the stream starts, so no counted bytes can land on the previous
        // iteration's count.
        countdown.reset(kBulkBytes);
        runOn(pair.clientLoop_, [&] { streamer->start(kBulkBytes); });
        countdown.wait();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBulkBytes));
    runOn(pair.clientLoop_, [&] { streamer.reset(); });
}

// ---- Baseline: blocking sockets, one thread each side.

struct BlockingPair {
    // Listens on a kernel-chosen loopback port, learns it through getsockname, connects, then
    // accepts; a backlog of 1 suffices because only one connection arrives.
    BlockingPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~BlockingPair() {
        ::close(client);
        ::close(server);
    }
    int client = -1;
    int server = -1;
};

// Repeats send() over partial writes; on an error or a zero return it gives up silently.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= std::size_t(n);
    }
}

void BM_BlockingThroughput(benchmark::State& state) {
    const std::size_t chunk = std::size_t(state.range(0));
    BlockingPair pair;
    const std::string payload(chunk, 's');
    std::atomic<bool> stop{false};
    Countdown countdown;
    // The receiver thread exits when recv returns 0 after the client's SHUT_WR, or on an error.
    std::thread receiver([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            countdown.consume(std::size_t(n));
        }
    });
    for (auto _ : state) {
        countdown.reset(kBulkBytes);
        // The min() trims the last send when kBulkBytes is not a multiple of the chunk.
        for (std::size_t sent = 0; sent < kBulkBytes; sent += chunk)
            sendAll(pair.client, payload.data(), std::min(chunk, kBulkBytes - sent));
        countdown.wait();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBulkBytes));
    stop = true;
    ::shutdown(pair.client, SHUT_WR);
    // The join completes only after the shutdown above has made the receiver's recv return 0.
    receiver.join();
}

// ---- Echo round trip.

void BM_LoopEchoRoundTrip(benchmark::State& state) {
    FrameworkPair pair;
    // The server side echoes every byte back as it arrives.
    runOn(pair.serverLoop_, [&] {
        TqTcpSocket* socket = pair.accepted_;
        TqObject::connect(socket, &TqIODevice::readyRead, [socket] {
            for (;;) {
                const TqString data = socket->read(0);
                if (data.isEmpty())
                    break;
                socket->write(data);
            }
        });
    });
    Countdown countdown;
    const std::string message(kEchoBytes, 'e');
    std::atomic<int> rounds{0};
    runOn(pair.clientLoop_, [&] {
        TqTcpSocket* socket = pair.client_;
        // TCP_NODELAY keeps Nagle's algorithm from holding back the 64-byte messages.
        int one = 1;
        ::setsockopt(socket->socketDescriptor(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        TqObject::connect(socket, &TqIODevice::readyRead, [&, socket] {
            std::size_t got = 0;
            for (;;) {
                const TqString data = socket->read(0);
                if (data.isEmpty())
                    break;
                got += data.size();
            }
            // One message in flight at a time: the next goes out when the echo is complete.
            static thread_local std::size_t partial = 0;
            partial += got;
            while (partial >= kEchoBytes) {
                partial -= kEchoBytes;
                // With rounds at 2000, the first message from the benchmark thread plus 1999 sent
                // here make 2000 round trips; the last completed echo releases the countdown.
                if (--rounds > 0)
                    socket->write(TqString(message.data(), message.size()));
                else
                    countdown.consume(1);
            }
        });
    });
    for (auto _ : state) {
        countdown.reset(1);
        // rounds is set before the first message is written, because the client loop decrements it
        // from then on.
        rounds = kEchoRounds;
        runOn(pair.clientLoop_, [&] { pair.client_->write(TqString(message.data(), message.size())); });
        countdown.wait();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kEchoRounds);
    // kIsRate with kInvert turns the round count into seconds per round trip.
    state.counters["round_trip"] = benchmark::Counter(
        double(state.iterations()) * kEchoRounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BlockingEchoRoundTrip(benchmark::State& state) {
    BlockingPair pair;
    int one = 1;
    ::setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(pair.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            sendAll(pair.server, buffer, std::size_t(n));
        }
    });
    const std::string message(kEchoBytes, 'e');
    char buffer[kEchoBytes];
    for (auto _ : state) {
        for (int i = 0; i < kEchoRounds; ++i) {
            sendAll(pair.client, message.data(), message.size());
            std::size_t got = 0;
            // Reads exactly one message's worth before sending the next, never asking recv for
            // more than kEchoBytes - got bytes.
            while (got < kEchoBytes) {
                const ssize_t n = ::recv(pair.client, buffer, kEchoBytes - got, 0);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kEchoRounds);
    state.counters["round_trip"] = benchmark::Counter(
        double(state.iterations()) * kEchoRounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ::shutdown(pair.client, SHUT_WR);
    // The echo thread returns once the client's SHUT_WR makes its recv return 0.
    echo.join();
}

} // namespace

// The two arguments are the chunk sizes, 64 << 10 = 65,536 and 1 << 10 = 1024 bytes.
BENCHMARK(BM_LoopThroughput)->Arg(64 << 10)->Arg(1 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingThroughput)->Arg(64 << 10)->Arg(1 << 10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
