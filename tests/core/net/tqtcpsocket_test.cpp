/*
 * Tests TqTcpSocket against raw kernel peers on the IPv4 and IPv6 loopback. Each socket is
 * created, used and deleted on the test loop through on(), while the test thread drives the raw
 * peer descriptor with plain socket calls. The parameterized fixture listens on the family's
 * loopback address. connectSocket builds the socket on the loop and lets a test attach slots
 * before connectToHost, then accepts the peer and waits for the connected event. record turns
 * signals into EventLog entries, and Collector gathers readyRead data under a mutex that the test
 * thread polls.
 */
#include "core/net/tqtcpsocket.h"

#include "core/net/tqsockettrafficregistry.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using tqtest::EventLog;
using tqtest::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Notes every socket signal in `log`; readyRead also notes whether the peer had closed.
void record(TqTcpSocket* socket, EventLog& log) {
    // The lambdas capture the log by reference, so the log must outlive every signal the socket
    // can still emit.
    TqObject::connect(socket, &TqAbstractSocket::connected, [&log] { log.add("connected"); });
    TqObject::connect(socket, &TqAbstractSocket::disconnected, [&log] { log.add("disconnected"); });
    TqObject::connect(socket, &TqAbstractSocket::writeFinished, [&log] { log.add("writeFinished"); });
    // The code is appended as a number so tests can compare it with errno values such as
    // ECONNREFUSED or EPIPE.
    TqObject::connect(socket, &TqAbstractSocket::errorOccurred,
                      [&log](int code) { log.add("error:" + std::to_string(code)); });
}

// Collects everything the socket receives, reading until an empty text on every readyRead().
struct Collector {
    // Guards data, because the readyRead slot appends to it while the test thread calls size() and
    // get().
    std::mutex mutex;
    std::string data;
    // Set on a readyRead that finds the peer closed; atomic so another thread can read it without
    // the mutex.
    std::atomic<bool> remoteClosedSeen{false};

    void attach(TqTcpSocket* socket) {
        TqObject::connect(socket, &TqIODevice::readyRead, [this, socket] {
            // Drains everything readable in one turn: read(0) hands back at most one chunk, and an
            // empty result ends the loop.
            for (;;) {
                const TqString chunk = socket->read(0);
                if (chunk.isEmpty())
                    break;
                std::lock_guard<std::mutex> lock(mutex);
                data.append(chunk.data(), chunk.size());
            }
            // Checked only after draining, so a true value means the bytes before the end of
            // stream have already been appended.
            if (socket->isRemoteClosed())
                remoteClosedSeen = true;
        });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return data.size();
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
};

// The parameter is a loopback address literal, used both to listen and to connect.
class TqTcpSocketFamily : public tqtest::NetLoopTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // The skip comes before NetLoopTest::SetUp, so nothing is started for a family the machine
        // lacks.
        if (std::string(GetParam()) == "::1" && !tqtest::hasIpv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback";
        NetLoopTest::SetUp();
        // Backlog 16; rawListen writes the chosen port into port_.
        listener_ = tqtest::rawListen(GetParam(), 16, &port_);
        ASSERT_GE(listener_, 0);
    }
    void TearDown() override {
        // The socket is deleted on the loop that created it. Tests that delete it themselves set
        // socket_ to null first, so it is not deleted twice.
        if (socket_)
            on([this] { delete socket_; });
        if (peer_ >= 0)
            ::close(peer_);
        if (listener_ >= 0)
            ::close(listener_);
    }
    // Connects a new socket (created on the loop) and accepts its raw peer.
    void connectSocket(const std::function<void(TqTcpSocket*)>& prepare = {}) {
        bool started = false;
        on([&] {
            socket_ = new TqTcpSocket();
            record(socket_, log_);
            if (prepare)
                prepare(socket_);
            // prepare runs before connectToHost, so its slots are connected before the socket can
            // emit anything.
            started = socket_->connectToHost(GetParam(), port_);
        });
        ASSERT_TRUE(started);
        // The handshake completes in the listener's backlog, so accepting after the connect has
        // started is enough.
        peer_ = tqtest::rawAccept(listener_);
        ASSERT_GE(peer_, 0);
        ASSERT_TRUE(log_.waitFor("connected"));
    }

    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
    TqTcpSocket* socket_ = nullptr;
    EventLog log_;
};

TEST_P(TqTcpSocketFamily, ConnectsAndExchangesBytes) {
    Collector in;
    connectSocket([&](TqTcpSocket* s) { in.attach(s); });

    bool open = false;
    int descriptorFlags = 0;
    tq_socket_traffic_monitor::SocketStatePtr entry;
    on([&] {
        open = socket_->isOpen();
        // The descriptor must carry FD_CLOEXEC, so child processes do not inherit it.
        descriptorFlags = ::fcntl(socket_->socketDescriptor(), F_GETFD);
        // The registry entry is kept so its counters can be read after the exchange, outside the
        // loop.
        entry = socket_->trafficEntry();
        EXPECT_TRUE(socket_->write(TqString("hello")));
    });
    EXPECT_TRUE(open);
    EXPECT_TRUE(descriptorFlags & FD_CLOEXEC);
    EXPECT_EQ(tqtest::recvUpTo(peer_, 5), "hello");
    EXPECT_TRUE(log_.waitFor("writeFinished"));

    ASSERT_TRUE(tqtest::sendAll(peer_, "world"));
    ASSERT_TRUE(waitFor([&] { return in.size() == 5; }));
    EXPECT_EQ(in.get(), "world");

    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->open.load());
    // Five bytes each way: "hello" out and "world" in.
    EXPECT_EQ(entry->bytesSent.load(), 5u);
    EXPECT_EQ(entry->bytesReceived.load(), 5u);
    EXPECT_GT(entry->lastActivityNs.load(), 0);
    // The address and port fields are not atomic and are read under the entry's own mutex.
    std::lock_guard<std::mutex> lock(entry->mutex);
    EXPECT_EQ(entry->peerAddress.toStdString(), GetParam());
    EXPECT_EQ(entry->peerPort, port_);
    EXPECT_EQ(entry->localAddress.toStdString(), GetParam());
    EXPECT_NE(entry->localPort, 0);
}

TEST_P(TqTcpSocketFamily, LargeTransfersBothWaysAtOnce) {
    // 8 << 20 is 8388608 bytes, sent in each direction at the same time.
    constexpr std::size_t kSize = 8 << 20;
    const std::string outbound = tqtest::patternBytes(kSize, 7);
    const std::string inbound = tqtest::patternBytes(kSize, 9);
    Collector in;
    connectSocket([&](TqTcpSocket* s) { in.attach(s); });

    std::string received;
    // The peer reads and writes on two threads, so neither side's buffers stay full while the loop
    // thread is busy writing.
    std::thread reader([&] { received = tqtest::recvUpTo(peer_, kSize); });
    std::thread writer([&] { tqtest::sendAll(peer_, inbound); });
    // Written in chunks of varied size while the inbound stream is being read.
    on([&] {
        std::size_t offset = 0;
        std::size_t chunk = 1;
        while (offset < kSize) {
            const std::size_t n = std::min(chunk, kSize - offset);
            ASSERT_TRUE(socket_->write(TqString(outbound.data() + offset, n)));
            offset += n;
            // The chunk sizes run 1, 4, 13, 40, 121, 364, … and always stay between 1 and 200003
            // because of the modulus.
            chunk = chunk * 3 % 200003 + 1;
        }
    });
    reader.join();
    writer.join();
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes; the message
    // prints the received size instead.
    EXPECT_TRUE(received == outbound) << "received " << received.size() << " bytes";
    // The 30 s limit leaves time for 8 MiB to arrive through readyRead turns.
    ASSERT_TRUE(waitFor([&] { return in.size() == kSize; }, std::chrono::seconds(30)));
    EXPECT_TRUE(in.get() == inbound);
    std::uint64_t sent = 0;
    // bytesSent must count every byte of the chunked writes, 8388608 in all.
    on([&] { sent = socket_->bytesSent(); });
    EXPECT_EQ(sent, kSize);
}

// Input that the socket never read must not turn its close into a reset, which would drop the
// bytes the kernel had not sent yet. The peer (with a small receive buffer) takes all but the last
// MiB and waits for the close before it reads on, so most of that MiB still sits in the socket's
// send buffer when it closes: close() delivers all 4 MiB and an end of stream, every round;
// abort() resets and loses them.
TEST_P(TqTcpSocketFamily, CloseOverUnreadInputDeliversEverythingWrittenAndAbortResets) {
    // 4 MiB is written. The peer reads all but the last 1 MiB before the close, and 64 KiB of
    // input is left unread in the socket.
    constexpr std::size_t kSize = 4 << 20;
    constexpr std::size_t kHeldBack = 1 << 20;
    constexpr int kUnread = 64 << 10;
    const std::string data = tqtest::patternBytes(kSize);
    struct Case {
        const char* name;
        bool abort;
        int rounds;
    };
    // close is tried in 8 rounds and abort in 2.
    for (const Case& c : {Case{"close", false, 8}, Case{"abort", true, 2}}) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            // The log is cleared so connectSocket waits for this round's connected event, not an
            // earlier one.
            log_.clear();
            connectSocket();
            const int peerBuffer = 128 << 10;
            // A 128 KiB peer receive buffer keeps most of the held-back MiB on the socket's side.
            ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &peerBuffer, sizeof peerBuffer), 0);
            int fd = -1;
            on([&] {
                fd = socket_->socketDescriptor();
                const int sendBuffer = 2 << 20;
                // The socket's send buffer is set to 2 MiB so the kernel can take the held-back
                // bytes and the socket has nothing left pending.
                ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
            });
            ASSERT_TRUE(tqtest::sendAll(peer_, std::string(kUnread, 'u')));
            // FIONREAD on the socket's own descriptor shows the 64 KiB arrived and wait unread in
            // its receive queue.
            ASSERT_TRUE(waitFor([&] {
                int queued = 0;
                return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == kUnread;
            })) << "the input waits unread";

            std::string received;
            int error = 0;
            std::atomic<bool> heldBack{false};
            std::atomic<bool> closed{false};
            std::thread reader([&] {
                char buffer[65536];
                for (;;) {
                    std::size_t want = sizeof buffer;
                    if (!closed.load()) {
                        // The reader stops at kSize - kHeldBack, which is 3145728 bytes, until
                        // closed is set.
                        if (received.size() >= kSize - kHeldBack) {
                            heldBack = true;
                            waitFor([&] { return closed.load(); }, std::chrono::seconds(60));
                            continue;
                        }
                        // Caps each recv so the reader never reads past the 3 MiB mark before the
                        // close.
                        want = std::min(want, kSize - kHeldBack - received.size());
                    }
                    const ssize_t n = ::recv(peer_, buffer, want, 0);
                    if (n > 0) {
                        received.append(buffer, std::size_t(n));
                        continue;
                    }
                    if (n < 0 && errno == EINTR)
                        continue;
                    // n == 0 is an orderly end of stream and leaves error at 0; otherwise errno is
                    // kept.
                    error = n < 0 ? errno : 0;
                    return;
                }
            });
            on([&] { EXPECT_TRUE(socket_->write(TqString(data.data(), data.size()))); });
            bool pending = true;
            // Done only when the socket has handed everything to the kernel and the reader is
            // parked at its hold.
            const bool handedOver = waitFor(
                [&] {
                    on([&] { pending = socket_->hasPendingWrites(); });
                    return !pending && heldBack.load();
                },
                std::chrono::seconds(30));
            EXPECT_TRUE(handedOver) << "everything handed to the kernel, the last MiB not read yet";
            on([&] {
                if (c.abort)
                    socket_->abort();
                else
                    socket_->close();
            });
            // Set after close() or abort() returns, so the reader resumes and sees what the close
            // left behind.
            closed = true;
            reader.join();
            if (c.abort) {
                EXPECT_EQ(error, ECONNRESET);
                // A reset discards the bytes still in flight, so fewer than 4 MiB arrive.
                EXPECT_LT(received.size(), kSize);
            } else {
                EXPECT_EQ(error, 0) << "an end of stream, not " << std::strerror(error);
                EXPECT_EQ(received.size(), kSize);
                EXPECT_TRUE(received == data) << "the bytes arrived changed";
            }
            // socket_ and peer_ are reset so the next round and TearDown do not release them
            // again.
            on([&] {
                delete socket_;
                socket_ = nullptr;
            });
            ::close(peer_);
            peer_ = -1;
            // A failed handover ends the test, so later rounds do not each spend their own
            // timeouts.
            if (!handedOver)
                return;
        }
    }
}

TEST_P(TqTcpSocketFamily, ReadReturnsAtMostTheAskedSize) {
    connectSocket();
    ASSERT_TRUE(tqtest::sendAll(peer_, std::string(400000, 'x')));
    struct Case {
        long asked;
        std::size_t most;
    } cases[] = {{0, 65536}, {-1, 65536}, {100000, 65536}, {5000, 5000}, {10, 10}, {1, 1}};
    for (const Case& c : cases) {
        std::size_t got = 0;
        // The loop polls until data is readable. The cases use up at most 65536 × 3 + 5000 + 10 +
        // 1 = 201619 bytes, so the 400000 sent are enough for all of them.
        ASSERT_TRUE(waitFor([&] {
            on([&] { got = socket_->read(c.asked).size(); });
            return got > 0;
        }));
        EXPECT_LE(got, c.most) << "asked " << c.asked;
    }
}

TEST_P(TqTcpSocketFamily, PeerHalfCloseStillGetsTheQueuedAnswer) {
    // The consumer answers once it has read the whole request, which ends with the peer's end of
    // stream; the answer is larger than the socket buffers can take at once.
    const std::string answer = tqtest::patternBytes(6 << 20, 3);
    std::atomic<bool> answered{false};
    connectSocket([&](TqTcpSocket* s) {
        TqObject::connect(s, &TqIODevice::readyRead, [s, &answer, &answered] {
            while (!s->read(0).isEmpty()) {
            }
            // exchange() makes the answer written only once, even if readyRead fires again after
            // the peer has closed.
            if (s->isRemoteClosed() && !answered.exchange(true))
                s->write(TqString(answer.data(), answer.size()));
        });
    });
    ASSERT_TRUE(tqtest::sendAll(peer_, "request"));
    ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
    ASSERT_TRUE(waitFor([&] { return answered.load(); }));
    // The whole 6 MiB must arrive even though the peer shut its write side before the answer was
    // written.
    const std::string got = tqtest::recvUpTo(peer_, 0);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_TRUE(log_.waitFor("disconnected"));
    // One disconnected and one writeFinished show the socket disconnects only after it has flushed
    // the answer.
    EXPECT_EQ(log_.count("disconnected"), 1u);
    EXPECT_EQ(log_.count("writeFinished"), 1u);
}

TEST_P(TqTcpSocketFamily, HalfClosedPeerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    // The write timeout is 300 ms.
    connectSocket([](TqTcpSocket* s) { s->setWriteTimeout(300); });
    // More than a small send buffer and the peer's unread receive buffer take together, so bytes
    // stay queued while nobody reads them (without making a loaded sanitizer build copy 32 MiB).
    const std::string big(8 << 20, 'q');
    bool queued = false;
    on([&] {
        const int sendBuffer = 65536;
        ::setsockopt(socket_->socketDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        socket_->write(TqString(big.data(), big.size()));
        queued = socket_->hasPendingWrites();
    });
    // Without queued bytes, the timeout would have nothing to drop.
    ASSERT_TRUE(queued);
    const auto start = Clock::now();
    ASSERT_EQ(::shutdown(peer_, SHUT_WR), 0);
    ASSERT_TRUE(log_.waitFor("disconnected"));
    const auto elapsed = Clock::now() - start;
    // Not before the timeout; the upper bound only tells a drop after the timeout from none at all.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // The queued bytes are dropped, not flushed, so writeFinished never comes and nothing stays
    // pending.
    EXPECT_EQ(log_.count("writeFinished"), 0u);
    bool pending = true;
    on([&] { pending = socket_->hasPendingWrites(); });
    EXPECT_FALSE(pending);
}

TEST_P(TqTcpSocketFamily, ShutdownWriteEndsOnlyTheSendingDirection) {
    Collector in;
    connectSocket([&](TqTcpSocket* s) { in.attach(s); });
    // More than a small send buffer and the peer's unread receive buffer take together.
    const std::string big(8 << 20, 'w');
    bool refusedWhileQueued = true;
    on([&] {
        const int sendBuffer = 65536;
        ::setsockopt(socket_->socketDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        socket_->write(TqString(big.data(), big.size()));
        // True only if writes are pending and shutdownWrite refuses while they are.
        refusedWhileQueued = socket_->hasPendingWrites() && !socket_->shutdownWrite();
    });
    EXPECT_TRUE(refusedWhileQueued);
    // Reading all 8 MiB on the peer drains the queue, which then brings writeFinished.
    EXPECT_EQ(tqtest::recvUpTo(peer_, big.size()).size(), big.size());
    ASSERT_TRUE(log_.waitFor("writeFinished"));

    bool shut = false;
    on([&] { shut = socket_->shutdownWrite(); });
    ASSERT_TRUE(shut);
    // The peer reads end of stream, and what it sends afterwards still arrives.
    pollfd readable{peer_, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char byte = 0;
    // recv returning 0 is the end of stream that shutdownWrite sent.
    EXPECT_EQ(::recv(peer_, &byte, 1, 0), 0);
    ASSERT_TRUE(tqtest::sendAll(peer_, "after"));
    ASSERT_TRUE(waitFor([&] { return in.get() == "after"; }));
    bool open = false;
    on([&] { open = socket_->isOpen(); });
    // Shutting only the sending side leaves the socket open for input.
    EXPECT_TRUE(open);
    ::shutdown(peer_, SHUT_WR);
    // The peer's own shutdown ends the other direction, and only then does the socket disconnect.
    EXPECT_TRUE(log_.waitFor("disconnected"));

    bool unconnected = true;
    on([&] { unconnected = socket_->shutdownWrite(); });
    // Once disconnected, shutdownWrite returns false.
    EXPECT_FALSE(unconnected);
}

TEST_P(TqTcpSocketFamily, EndOfStreamIsAnnouncedBeforeDisconnected) {
    // A consumer that reads once per readyRead(): the data, then one more readyRead() with the peer
    // closed, then disconnected().
    std::vector<std::string> seen;
    std::mutex mutex;
    connectSocket([&](TqTcpSocket* s) {
        TqObject::connect(s, &TqIODevice::readyRead, [&, s] {
            const TqString chunk = s->read(0);
            std::lock_guard<std::mutex> lock(mutex);
            // Each entry records the chunk and whether the peer had closed when it was read.
            seen.push_back("read:" + chunk.toStdString() + (s->isRemoteClosed() ? ":closed" : ""));
        });
        TqObject::connect(s, &TqAbstractSocket::disconnected, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back("disconnected");
        });
    });
    ASSERT_TRUE(tqtest::sendAll(peer_, "bye"));
    ::shutdown(peer_, SHUT_WR);
    // Waited for on the consumer's own list: the recorder hears disconnected() before this slot runs.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), "disconnected") != seen.end();
    }));
    on([] {}); // anything emitted after disconnected() would be in the list now
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), "disconnected");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "read:bye"), seen.end());
    // The entry just before disconnected must be a readyRead that already saw the peer closed.
    const std::string& last = seen[seen.size() - 2];
    EXPECT_TRUE(last.ends_with(":closed")) << last;
}

// A peer sends 8 MiB and hangs up at once. An owner that reads until read() comes back empty gets at
// most a turn's share (1 MiB and a chunk) per readyRead(), so a fast sender cannot hold the loop; one
// that takes a single chunk per readyRead() still gets every byte before the end of stream, which
// comes only once the input before it has been read.
TEST_P(TqTcpSocketFamily, InputBeforeTheHangUpIsReadInSharesAndNoneIsLost) {
    constexpr std::size_t kSize = 8 << 20;
    // One turn's share is 1048576 + 65536 = 1114112 bytes.
    constexpr std::size_t kShare = (1 << 20) + (64 << 10);
    const std::string sent = tqtest::patternBytes(kSize, 5);
    for (const bool untilEmpty : {true, false}) {
        SCOPED_TRACE(untilEmpty ? "until empty" : "one chunk");
        std::mutex mutex;
        std::string received;
        std::size_t largestTurn = 0;
        bool endAfterData = false;
        connectSocket([&](TqTcpSocket* s) {
            TqObject::connect(s, &TqIODevice::readyRead, [&, s] {
                std::size_t turn = 0;
                for (;;) {
                    const TqString chunk = s->read(0);
                    std::lock_guard<std::mutex> lock(mutex);
                    received.append(chunk.data(), chunk.size());
                    turn += chunk.size();
                    // Without untilEmpty, the slot reads exactly one chunk per readyRead and
                    // relies on being signalled again.
                    if (chunk.isEmpty() || !untilEmpty)
                        break;
                }
                std::lock_guard<std::mutex> lock(mutex);
                largestTurn = std::max(largestTurn, turn);
                if (s->isRemoteClosed())
                    endAfterData = received.size() == kSize;
            });
        });
        std::thread sender([&] {
            tqtest::sendAll(peer_, sent);
            ::shutdown(peer_, SHUT_WR);
        });
        sender.join();
        EXPECT_TRUE(log_.waitFor("disconnected", 1, std::chrono::seconds(30)));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(received == sent) << received.size() << " of " << kSize << " bytes";
        EXPECT_TRUE(endAfterData);
        EXPECT_LE(largestTurn, kShare);
        // The socket is deleted on the loop, and the peer is closed before the next consumer
        // connects.
        on([this] { delete socket_; });
        socket_ = nullptr;
        ::close(peer_);
        peer_ = -1;
        // Cleared so the next pass waits for its own connected and disconnected events.
        log_.clear();
    }
}

TEST_P(TqTcpSocketFamily, WritesOnlyWhenConnected) {
    bool whileConnecting = true;
    on([&] {
        socket_ = new TqTcpSocket();
        record(socket_, log_);
        // A write before any connect is refused.
        EXPECT_FALSE(socket_->write(TqString("x")));
        ASSERT_TRUE(socket_->connectToHost(GetParam(), port_));
        // && short-circuits, so the write is tried only while the state is still SocketConnecting.
        whileConnecting = socket_->state() == TqAbstractSocket::SocketConnecting && socket_->write(TqString("x"));
        // With nothing queued, waitForBytesWritten returns true at once, even with a zero timeout.
        EXPECT_TRUE(socket_->waitForBytesWritten(0)) << "nothing queued";
    });
    EXPECT_FALSE(whileConnecting);
    peer_ = tqtest::rawAccept(listener_);
    ASSERT_TRUE(log_.waitFor("connected"));
    bool written = false;
    // Once connected, a one-byte write is flushed within 5000 ms.
    on([&] { written = socket_->write(TqString("y")) && socket_->waitForBytesWritten(5000); });
    EXPECT_TRUE(written);
    EXPECT_EQ(tqtest::recvUpTo(peer_, 1), "y");
}

TEST_P(TqTcpSocketFamily, PeerResetWhileWritingIsReportedNotFatal) {
    connectSocket();
    // SO_LINGER with a zero timeout makes close() send a reset instead of an end of stream.
    linger hard{1, 0};
    ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer_);
    peer_ = -1;
    const std::string chunk(1 << 20, 'r');
    // Writes keep going until disconnected, because the first writes can succeed before the reset
    // is noticed.
    ASSERT_TRUE(waitFor([&] {
        on([&] { socket_->write(TqString(chunk.data(), chunk.size())); });
        return log_.count("disconnected") == 1;
    }));
    bool hasError = false;
    for (const std::string& e : log_.events())
        hasError |= e == "error:" + std::to_string(EPIPE) || e == "error:" + std::to_string(ECONNRESET);
    EXPECT_TRUE(hasError);
}

TEST_P(TqTcpSocketFamily, DestroyingAConnectedSocketDisconnectsAndLeavesTheRegistry) {
    connectSocket();
    // Kept only to compare against the registry records after deletion; it is never dereferenced.
    TqObject* address = socket_;
    on([&] {
        delete socket_;
        socket_ = nullptr;
    });
    // disconnected is already logged when on() returns, so it is emitted while the socket is
    // destroyed.
    EXPECT_EQ(log_.count("disconnected"), 1u);
    for (const auto& record : tq_socket_traffic_monitor::records_())
        EXPECT_NE(record->object, address);
    EXPECT_EQ(tqtest::recvUpTo(peer_, 0), "") << "the peer sees the end of stream";
}

TEST_P(TqTcpSocketFamily, SocketDeletedInsideItsReadyReadSlot) {
    std::atomic<bool> deleted{false};
    connectSocket([&](TqTcpSocket* s) {
        TqObject::connect(s, &TqIODevice::readyRead, [&, s] {
            s->read(0);
            delete s;
            // Cleared on the loop thread so TearDown does not delete the socket again.
            socket_ = nullptr;
            deleted = true;
        });
    });
    // Data and the end of stream in one go, so the event run carries more bits after the slot.
    ASSERT_TRUE(tqtest::sendAll(peer_, "data"));
    ::shutdown(peer_, SHUT_WR);
    ASSERT_TRUE(waitFor([&] { return deleted.load(); }));
    // Draining runs the events still queued for the deleted socket, which must not touch it.
    ASSERT_TRUE(tqtest::drain(loop_));
    // disconnected comes exactly once, even though the socket was destroyed in the middle of
    // handling its events.
    EXPECT_EQ(log_.count("disconnected"), 1u);
}

TEST_P(TqTcpSocketFamily, ReconnectsFromItsDisconnectedSlot) {
    // Shared with the slot: the socket outlives this body, and the peer's close at its end reaches
    // the slot once more while the fixture tears down.
    const auto reconnects = std::make_shared<std::atomic<int>>(0);
    connectSocket([this, reconnects](TqTcpSocket* s) {
        TqObject::connect(s, &TqAbstractSocket::disconnected, [this, reconnects, s] {
            // Post-increment: only the first disconnected reconnects; later ones only count.
            if ((*reconnects)++ == 0)
                s->connectToHost(GetParam(), port_);
        });
    });
    // close() emits disconnected, and the slot starts the second connection from inside it.
    on([&] { socket_->close(); });
    const int second = tqtest::rawAccept(listener_);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(log_.waitFor("connected", 2));
    bool open = false;
    on([&] { open = socket_->isOpen(); });
    EXPECT_TRUE(open);
    // A count of 1 shows the reconnect did not fire again during this test.
    EXPECT_EQ(reconnects->load(), 1);
    ::close(second);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TqTcpSocketFamily, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "IPv6" : "IPv4"; });

class TqTcpSocketTest : public tqtest::NetLoopTest {};

TEST_F(TqTcpSocketTest, RefusedConnectReportsTheErrorThenDisconnects) {
    // closedPort gives a port with no listener, so the connect is refused.
    const std::uint16_t port = tqtest::closedPort("127.0.0.1");
    EventLog log;
    bool waited = true;
    Clock::duration took{};
    TqTcpSocket* socket = nullptr;
    on([&] {
        socket = new TqTcpSocket();
        record(socket, log);
        // connectToHost succeeds because the refusal is reported later; waitForConnected then
        // returns false.
        if (socket->connectToHost("127.0.0.1", port)) {
            const auto start = Clock::now();
            waited = socket->waitForConnected(5000);
            took = Clock::now() - start;
        }
    });
    EXPECT_FALSE(waited);
    // The refusal must end the wait well before its 5000 ms limit.
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_TRUE(log.waitFor("disconnected"));
    const auto events = log.events();
    // Exactly the error and then disconnected, with no connected in between.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "error:" + std::to_string(ECONNREFUSED));
    EXPECT_EQ(events[1], "disconnected");
    on([&] { delete socket; });
}

TEST_F(TqTcpSocketTest, UnresolvableHostFailsAtOnceWithoutDisconnected) {
    EventLog log;
    bool started = true;
    on([&] {
        TqTcpSocket socket;
        record(&socket, log);
        // The socket lives on the loop's stack. Failing at resolution reports one error and
        // returns false, with no disconnected.
        started = socket.connectToHost("no such host", 80);
    });
    EXPECT_FALSE(started);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("error:"));
}

TEST_F(TqTcpSocketTest, ConnectThatNeverCompletesTimesOut) {
    // A listener that never accepts and whose queue is full drops further handshakes, so the
    // connect stays pending.
    std::uint16_t port = 0;
    // Backlog 0, so the accept queue fills quickly.
    const int listener = tqtest::rawListen("127.0.0.1", 0, &port);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    // Four non-blocking connects fill the queue; their results are ignored.
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        socklen_t length;
        tqtest::loopbackAddress("127.0.0.1", port, address, length);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        fillers.push_back(fd);
    }
    // The queue is full before the connect below starts; else its handshake could overtake the
    // fillers' on a busy machine and be the one that gets in.
    ASSERT_TRUE(waitFor([&] { return tqtest::acceptQueueLength(port) == 1; }));
    bool connected = true;
    Clock::duration took{};
    TqAbstractSocket::SocketState state = TqAbstractSocket::SocketUnconnected;
    on([&] {
        TqTcpSocket socket;
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", port));
        const auto start = Clock::now();
        // The wait gives up after 300 ms.
        connected = socket.waitForConnected(300);
        took = Clock::now() - start;
        state = socket.state();
    });
    EXPECT_FALSE(connected);
    // A timed-out wait leaves the connect pending rather than aborting it.
    EXPECT_EQ(state, TqAbstractSocket::SocketConnecting);
    // 250 ms allows timer slack below the 300 ms limit; 5 s shows the wait ended by timeout.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST_F(TqTcpSocketTest, ThreadWithoutLoopCannotConnect) {
    std::uint16_t port = 0;
    const int listener = tqtest::rawListen("127.0.0.1", 4, &port);
    ASSERT_GE(listener, 0);
    EventLog log;
    bool started = true;
    std::thread bare([&] {
        TqTcpSocket socket;
        record(&socket, log);
        // The thread has no loop, so connectToHost fails and emits nothing.
        started = socket.connectToHost("127.0.0.1", port);
    });
    bare.join();
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.events().empty());
    ::close(listener);
}

TEST_F(TqTcpSocketTest, ByteArrayAndTextWritesQueueTheSameBytes) {
    std::uint16_t port = 0;
    const int listener = tqtest::rawListen("127.0.0.1", 4, &port);
    ASSERT_GE(listener, 0);
    // The bytes include NUL and 0xff, and both writes pass the length explicitly, so none are cut
    // or changed.
    const std::string bytes("a\0b\xff", 4);
    TqTcpSocket* socket = nullptr;
    on([&] {
        socket = new TqTcpSocket();
        ASSERT_TRUE(socket->connectToHost("127.0.0.1", port));
        // The socket must be connected first, because writes are refused before that.
        ASSERT_TRUE(socket->waitForConnected(5000));
        socket->write(TqByteArray(bytes.data(), bytes.size()));
        socket->write(TqString(bytes.data(), bytes.size()));
    });
    const int peer = tqtest::rawAccept(listener);
    // Both writes arrive back to back as 8 identical-in-pairs bytes.
    EXPECT_EQ(tqtest::recvUpTo(peer, 8), bytes + bytes);
    on([&] { delete socket; });
    ::close(peer);
    ::close(listener);
}

} // namespace
