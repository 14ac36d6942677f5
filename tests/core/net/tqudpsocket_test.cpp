/*
 * Exercises TqUdpSocket over the loopback interface: binding and address families, round trips,
 * error reporting, receive queue limits and truncation, batched reads and sends, multicast in a
 * private network namespace, and sockets whose owning thread goes away. Most tests use the
 * NetLoopTest fixture, running every socket call on the loop thread through on() while the test
 * thread sends with plain POSIX sockets and polls with waitFor. Sink collects what each
 * readyRead() drains, under a mutex, so the test thread can read it. Tests outside the fixture
 * start their own threads and must delete each socket on a thread that is still alive.
 */
#include "core/net/tqudpsocket.h"

#include "core/loop/tqcoreapplication.h"
#include "core/threads/tqthread.h"

#include "support/tqlogcapture.h"
#include "support/tqloopbackpeer.h"
#include "support/tqnetloop.h"
#include "support/tqnetns.h"
#include "support/tqwaitfor.h"
#include "support/tqsanitizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tqtest::EventLog;
using tqtest::waitFor;

namespace {

// One drained datagram with the sender text and port that readDatagram() reported; port stays 0
// until it is filled in.
struct Received {
    std::string data;
    std::string sender;
    std::uint16_t port = 0;
};

// Drains the socket on every readyRead() into a thread-safe list.
struct Sink {
    // Guards items, which the loop thread fills while the test thread reads it through size() and
    // at().
    std::mutex mutex;
    std::vector<Received> items;
    // Counts readyRead() emissions rather than datagrams, so tests can tell how many readiness
    // passes were announced.
    std::atomic<int> signals{0};

    // The handler loops until hasPendingDatagrams() is false, so a single signal may yield many
    // items. The lock is taken only around the push, leaving readDatagram() outside it. The
    // captured socket must outlive the connection.
    void attach(TqUdpSocket* socket) {
        TqObject::connect(socket, &TqIODevice::readyRead, [this, socket] {
            ++signals;
            while (socket->hasPendingDatagrams()) {
                Received r;
                TqString sender;
                const TqByteArray bytes = socket->readDatagram(&sender, &r.port);
                r.data = bytes.toStdString();
                r.sender = sender.toStdString();
                std::lock_guard<std::mutex> lock(mutex);
                items.push_back(r);
            }
        });
    }
    // Copies the count under the lock, so the test thread never races the loop thread's push_back.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    // Returns a copy, so nothing points into items after the lock is released; an index past the
    // end throws std::out_of_range.
    Received at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return items.at(i);
    }
};

// Logs each errorOccurred code as "error:<code>". log is captured by reference and must outlive
// the socket's connection.
void recordErrors(TqUdpSocket* socket, EventLog& log) {
    TqObject::connect(socket, &TqUdpSocket::errorOccurred,
                      [&log](int code) { log.add("error:" + std::to_string(code)); });
}

// A plain socket that sends datagrams to the device under test.
int rawUdp(int family) {
    // SOCK_CLOEXEC keeps the descriptor out of child processes; a return of -1 means creation
    // failed, and only some callers check for it.
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// A host containing ':' is treated as IPv6, anything else as IPv4. The inet_pton result is not
// checked, and the result is true only when sendto() reports every byte of data as sent.
bool rawSendTo(int fd, const std::string& host, std::uint16_t port, const std::string& data) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), length) ==
           ssize_t(data.size());
}

// Reads the local port through a sockaddr_in, so it is meant for IPv4 descriptors. It returns 0 if
// getsockname fails, e.g. for an unbound or closed descriptor.
std::uint16_t boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

class TqUdpSocketTest : public tqtest::NetLoopTest {
protected:
    // The sockets are deleted inside on(), on the loop thread that made and watches them, before
    // the raw descriptors are closed.
    void TearDown() override {
        on([this] {
            delete a_;
            delete b_;
            a_ = b_ = nullptr;
        });
        for (int fd : raw_)
            ::close(fd);
    }
    // Records the descriptor in raw_ so that TearDown closes it even when an assertion ends the
    // test early.
    int raw(int family) {
        const int fd = rawUdp(family);
        raw_.push_back(fd);
        return fd;
    }

    TqUdpSocket* a_ = nullptr;
    TqUdpSocket* b_ = nullptr;
    std::vector<int> raw_;
    EventLog log_;
};

// Binding to port 0 lets the kernel choose the port; localPort() then reports it, and the test
// expects state() 1 after bind and 2 after connectToHost.
TEST_F(TqUdpSocketTest, LoopbackRoundTripKeepsBinaryDatagramsWhole) {
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        EXPECT_EQ(a_->state(), 1);
        port = a_->localPort();
        sink.attach(a_);
        b_ = new TqUdpSocket();
        ASSERT_TRUE(b_->connectToHost("127.0.0.1", port));
        EXPECT_EQ(b_->state(), 2);
    });
    ASSERT_NE(port, 0);
    // The explicit length of 6 keeps the embedded zero bytes, which a const char* constructor
    // would stop at.
    const std::string binary("ab\0cd\0", 6);
    std::uint16_t senderPort = 0;
    on([&] {
        // b_ was never bound, so its local port is read only after the sends have given it one.
        EXPECT_EQ(b_->writeDatagram(binary.data(), std::int64_t(binary.size())), 6);
        EXPECT_TRUE(b_->write(TqString("second")));
        senderPort = b_->localPort();
    });
    ASSERT_TRUE(waitFor([&] { return sink.size() == 2; }));
    EXPECT_EQ(sink.at(0).data, binary);
    EXPECT_EQ(sink.at(0).sender, "127.0.0.1");
    EXPECT_EQ(sink.at(0).port, senderPort);
    EXPECT_EQ(sink.at(1).data, "second");

    // read() hands datagrams over as they are, zero bytes included.
    on([&] {
        // With the sink's slot gone, the third datagram stays queued for read() instead of being
        // drained.
        a_->disconnectAllSlots();
        EXPECT_EQ(b_->writeDatagram(binary.data(), std::int64_t(binary.size())), 6);
    });
    ASSERT_TRUE(waitFor([&] { return a_->datagramsReceived() == 3; }));
    on([&] {
        const TqString text = a_->read(0);
        EXPECT_EQ(text.toStdString(), binary);
        // The queue is empty now, so a second read(0) is expected to return an empty string.
        EXPECT_EQ(a_->read(0).toStdString(), "");
    });
    on([&] {
        // 18 bytes is 6 binary bytes plus 6 for "second" plus 6 for the repeated binary datagram,
        // over 3 datagrams in all.
        EXPECT_EQ(b_->bytesSent(), 18u);
        EXPECT_EQ(b_->datagramsSent(), 3u);
        ASSERT_TRUE(b_->trafficEntry());
        EXPECT_EQ(b_->trafficEntry()->datagramsSent.load(), 3u);
        EXPECT_EQ(b_->trafficEntry()->peerPort, port);
    });
}

// Each row gives a bind address with flags and the family and dual-stack state expected. The rows
// show an empty address, "::", bracketed and bare "::1", the IPv4 wildcard, and an address padded
// with spaces.
TEST_F(TqUdpSocketTest, BindAddressFormsChooseFamilyAndDualStack) {
    if (!tqtest::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    struct Case {
        const char* address;
        std::uint32_t flags;
        int family;
        bool dual;
    } cases[] = {
        {"", 5, AF_INET6, true},
        {"::", 0, AF_INET6, true},
        {"[::1]", 0, AF_INET6, false},
        {"::1", 0, AF_INET6, false},
        {"0.0.0.0", 0, AF_INET, false},
        {" 127.0.0.1 ", 1, AF_INET, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        on([&] {
            // The socket lives on the stack inside the loop-thread lambda, so it is made and
            // destroyed on that thread in every iteration.
            TqUdpSocket socket;
            ASSERT_TRUE(socket.bind(c.address, 0, c.flags)) << socket.errorString().toStdString();
            EXPECT_EQ(socket.family(), c.family);
            EXPECT_EQ(socket.isDualStack(), c.dual);
            EXPECT_NE(socket.localPort(), 0);
        });
    }
}

TEST_F(TqUdpSocketTest, DualStackSocketServesBothFamilies) {
    if (!tqtest::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        // Same empty address and flags 5 as the first row of the bind table, which that table
        // expects to give a dual-stack IPv6 socket.
        ASSERT_TRUE(a_->bind("", 0, 5));
        ASSERT_TRUE(a_->isDualStack());
        port = a_->localPort();
        sink.attach(a_);
    });
    ASSERT_TRUE(rawSendTo(raw(AF_INET), "127.0.0.1", port, "from4"));
    ASSERT_TRUE(rawSendTo(raw(AF_INET6), "::1", port, "from6"));
    ASSERT_TRUE(waitFor([&] { return sink.size() == 2; }));
    // Sorted because the order in which the IPv4 and IPv6 datagrams arrive is not fixed.
    std::vector<std::string> senders{sink.at(0).sender, sink.at(1).sender};
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"127.0.0.1", "::1"}));

    // Sending to an IPv4 host goes out through the IPv4-mapped form.
    const int listener = raw(AF_INET);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const std::uint16_t listenerPort = tqtest::localPort(listener);
    on([&] { EXPECT_EQ(a_->writeDatagram("x4", 2, "127.0.0.1", listenerPort), 2); });
    char buffer[16];
    // A blocking recv of exactly 2 bytes shows that "x4" arrived.
    ASSERT_EQ(::recv(listener, buffer, sizeof buffer, 0), 2);
}

TEST_F(TqUdpSocketTest, FailuresRecordTheirErrors) {
    on([&] {
        a_ = new TqUdpSocket();
        recordErrors(a_, log_);
        // The bind fails on the address text, before any descriptor is made, so the following send
        // without a remote reports "No remote host set".
        EXPECT_FALSE(a_->bind("bad..name", 0));
        EXPECT_EQ(a_->errorString().toStdString(), "Invalid bind address");
        EXPECT_EQ(a_->writeDatagram("x", 1), -1);
        EXPECT_EQ(a_->errorString().toStdString(), "No remote host set");
        // A send with a null buffer and zero length is expected to return -1 as well.
        EXPECT_EQ(a_->writeDatagram(nullptr, 0, "127.0.0.1", 9), -1);
        EXPECT_FALSE(a_->connectToHost("bad..name", 9));
        EXPECT_EQ(a_->errorString().toStdString(), "Invalid host address");

        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        log_.clear();
        // Binding an already bound socket a second time fails; the test expects two "error:2"
        // events from this single call.
        EXPECT_FALSE(a_->bind("127.0.0.1", 0));
        EXPECT_EQ(a_->errorString().toStdString(), "Failed to bind socket");
        EXPECT_EQ(log_.count("error:2"), 2u);

        log_.clear();
        // The socket is IPv4, so an IPv6 remote is expected to fail with "Socket creation failed",
        // once for the connect and once for the send, giving two "error:1" events.
        EXPECT_FALSE(a_->connectToHost("::1", 9));
        EXPECT_EQ(a_->writeDatagram("x", 1, "::1", 9), -1);
        EXPECT_EQ(a_->errorString().toStdString(), "Socket creation failed");
        EXPECT_EQ(log_.count("error:1"), 2u);

        // The test expects state() 0 and isOpen() false after close.
        a_->close();
        EXPECT_EQ(a_->state(), 0);
        EXPECT_FALSE(a_->isOpen());
        // The last error outlives the close; a second close changes nothing and emits nothing.
        log_.clear();
        a_->close();
        EXPECT_EQ(a_->errorString().toStdString(), "Socket creation failed");
    });
    // The log was cleared before the second close, so this checks that neither the second close
    // nor reading errorString() emitted anything.
    EXPECT_TRUE(log_.events().empty());
}

TEST_F(TqUdpSocketTest, QueueKeepsNewestAndCountsDrops) {
    TqLogCapture logs;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        // A 1 MiB kernel buffer holds each round of 100 small datagrams without kernel loss, so
        // every drop counted is the socket's own.
        a_->setReceiveBufferSize(1 << 20);
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        port = a_->localPort();
    });
    const int sender = raw(AF_INET);
    // Sent in rounds so the kernel buffer never overflows; nobody reads the queue meanwhile.
    const auto sending = std::chrono::steady_clock::now();
    // The waitFor in each round waits until the socket has taken in all 100 datagrams before the
    // next round is sent.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, "d" + std::to_string(round * 100 + i)));
        ASSERT_TRUE(waitFor([&] { return a_->datagramsReceived() == std::uint64_t(round + 1) * 100; }));
    }
    on([&] {
        // 600 datagrams arrive against a limit of 512, so 600 - 512 = 88 of the oldest are
        // dropped. The first one left is "d88", the peak depth is expected at 513, and the depth
        // settles at 512.
        EXPECT_EQ(a_->datagramsDropped(), 88u);
        EXPECT_EQ(a_->peakQueueDepth(), 513u);
        EXPECT_EQ(a_->trafficEntry()->queueDepth.load(), 512u);
        EXPECT_EQ(a_->readDatagram().toStdString(), "d88");
        // left starts at 1 to count the "d88" already read, so 1 + 511 remaining gives 512.
        int left = 1;
        while (a_->hasPendingDatagrams()) {
            a_->readDatagram();
            ++left;
        }
        EXPECT_EQ(left, 512);
    });
    // A sender decides how often the queue overflows: the first drop is told, then at most a line
    // a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sending);
    const std::size_t lines = logs.count("[TqUdpSocket] Dropping oldest datagram (");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, std::size_t(1 + seconds.count()));
    // Every drop line is expected to name the 512 limit as well.
    EXPECT_EQ(logs.count("due to queue pressure (limit=512)"), lines);
}

TEST_F(TqUdpSocketTest, BurstIsAnnouncedInBatchesAndLongDatagramsAreCut) {
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        // Attached in a separate on() call after binding, unlike the round-trip test, which
        // attaches inside the same call.
        a_->setReceiveBufferSize(1 << 20);
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        port = a_->localPort();
    });
    on([&] { sink.attach(a_); });
    const int sender = raw(AF_INET);
    {
        // The loop is held while the burst lands, so the readiness passes find all of it queued.
        tqtest::LoopGate gate(loop_);
        // The first datagram is 3000 bytes and the other 299 are 10 bytes each.
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, std::string(i == 0 ? 3000 : 10, 'x')));
    }
    ASSERT_TRUE(waitFor([&] { return sink.size() == 300; }));
    // The 3000-byte datagram is expected cut to 2048 bytes. The 299 that follow are still counted
    // in full, so the cut does not spill into its neighbours.
    EXPECT_EQ(sink.at(0).data.size(), 2048u);
    // Passes of 128, 128 and 44, each announced once.
    EXPECT_EQ(sink.signals.load(), 3);
    on([&] {
        // Everything was drained by the sink, so read() and readDatagram() find nothing, and
        // readDatagram() is expected to leave its address and port outputs as they were.
        EXPECT_EQ(a_->read(0).toStdString(), "");
        TqString address("unchanged");
        std::uint16_t senderPort = 7;
        EXPECT_TRUE(a_->readDatagram(&address, &senderPort).isEmpty());
        EXPECT_EQ(address.toStdString(), "unchanged");
        EXPECT_EQ(senderPort, 7);
    });
    // With no slot connected, the next datagram stays queued, so read(10) can be checked against
    // it.
    on([&] { a_->disconnectAllSlots(); });
    ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, std::string(100, 'y')));
    ASSERT_TRUE(waitFor([&] { return a_->datagramsReceived() == 301; }));
    // A limit of 10 on a 100-byte datagram returns its first 10 bytes. The check after it expects
    // the rest of that datagram to be gone rather than left queued.
    on([&] { EXPECT_EQ(a_->read(10).toStdString(), std::string(10, 'y')); });
    on([&] { EXPECT_FALSE(a_->hasPendingDatagrams()); });
}

// Datagrams from several senders that wait together are taken in batches: each keeps its place in
// the order, its own sender and its own bytes, whatever its neighbours' sizes. One longer than the
// maximum is cut to it without touching the next, and an empty one is passed over.
TEST_F(TqUdpSocketTest, WaitingDatagramsOfSeveralSendersKeepOrderSendersAndBytes) {
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        a_->setReceiveBufferSize(1 << 20);
        // Lowers the per-datagram maximum to 100 so the size table below can sit around it.
        a_->setMaxDatagramSize(100);
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        port = a_->localPort();
        sink.attach(a_);
    });
    const int senders[] = {raw(AF_INET), raw(AF_INET), raw(AF_INET)};
    struct Case {
        std::size_t size;
        std::size_t kept;
    };
    // Sizes around the maximum (100) and the slot beside a cut datagram.
    const Case sizes[] = {{1, 1}, {99, 99}, {100, 100}, {101, 100}, {3000, 100}, {0, 0}, {7, 7}, {64, 64}};
    struct Expected {
        std::string data;
        int sender;
    };
    std::vector<Expected> expected;
    {
        tqtest::LoopGate gate(loop_);
        // Three rounds of every size so that the later passes take full batches.
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                // (round + i) % 3 rotates the sender, so neighbouring datagrams come from
                // different senders and each round shifts the pattern by one.
                const int which = int((round + i) % 3);
                // The fill letter follows the count of datagrams expected so far, and the first
                // byte 'A' + i marks the size slot. A cut or a mix-up between neighbours then
                // shows up as wrong bytes. The empty datagram has no byte to mark.
                std::string data(sizes[i].size, char('a' + expected.size() % 26));
                if (!data.empty())
                    data[0] = char('A' + i);
                ASSERT_TRUE(rawSendTo(senders[which], "127.0.0.1", port, data)) << i;
                // 8 sizes over 3 rounds is 24 sends; the 3 empty ones are left out, so 21
                // datagrams are expected.
                if (sizes[i].kept > 0)
                    expected.push_back({data.substr(0, sizes[i].kept), which});
            }
        }
    }
    // Read after the sends, because each raw sender gets its port only on its first sendto.
    const std::uint16_t ports[] = {boundPort(senders[0]), boundPort(senders[1]), boundPort(senders[2])};
    ASSERT_TRUE(waitFor([&] { return sink.size() == expected.size(); }));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Received item = sink.at(i);
        EXPECT_EQ(item.data, expected[i].data) << "datagram " << i;
        EXPECT_EQ(item.sender, "127.0.0.1") << "datagram " << i;
        EXPECT_EQ(item.port, ports[expected[i].sender]) << "datagram " << i;
    }
    // All of them in one pass, announced once.
    EXPECT_EQ(sink.signals.load(), 1);
    on([&] {
        // The test expects datagramsReceived() to equal the 21 delivered datagrams, so the empty
        // ones do not count.
        EXPECT_EQ(a_->datagramsReceived(), std::uint64_t(expected.size()));
        EXPECT_FALSE(a_->hasPendingDatagrams());
    });
}

// A socket restricted to its remote sends on the connected descriptor and hears only that remote;
// naming another remote afterwards sends there.
TEST_F(TqUdpSocketTest, RestrictedSocketHearsOnlyItsRemoteAndFollowsANewOne) {
    Sink sink;
    std::uint16_t firstPort = 0, secondPort = 0, ownPort = 0;
    // Made with a_ as its constructor argument and never deleted by this test itself.
    TqUdpSocket* second = nullptr;
    Sink secondSink;
    on([&] {
        a_ = new TqUdpSocket();
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        firstPort = a_->localPort();
        sink.attach(a_);
        second = new TqUdpSocket(a_);
        ASSERT_TRUE(second->bind("127.0.0.1", 0));
        secondPort = second->localPort();
        secondSink.attach(second);
        b_ = new TqUdpSocket();
        // Expected to fail while no remote has been set, and to succeed once connectToHost has
        // named one.
        EXPECT_FALSE(b_->restrictToRemote());
        ASSERT_TRUE(b_->connectToHost("127.0.0.1", firstPort));
        ASSERT_TRUE(b_->restrictToRemote());
        ownPort = b_->localPort();
        EXPECT_EQ(b_->writeDatagram("one", 3), 3);
    });
    ASSERT_NE(ownPort, 0);
    ASSERT_TRUE(waitFor([&] { return sink.size() == 1; }));
    EXPECT_EQ(sink.at(0).data, "one");
    EXPECT_EQ(sink.at(0).port, ownPort);

    Sink replies;
    on([&] { replies.attach(b_); });
    const int stranger = raw(AF_INET);
    // The stranger's datagram is sent before the reply, so if the restricted socket heard it, it
    // would be the first item in replies, and the test would see "stranger" there instead of
    // "reply".
    ASSERT_TRUE(rawSendTo(stranger, "127.0.0.1", ownPort, "stranger"));
    on([&] { EXPECT_EQ(a_->writeDatagram("reply", 5, "127.0.0.1", ownPort), 5); });
    ASSERT_TRUE(waitFor([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies.at(0).data, "reply");
    // The reply comes from a_, so its source port is firstPort.
    EXPECT_EQ(replies.at(0).port, firstPort);

    on([&] {
        // A second connectToHost on the restricted socket is expected to move its sends to the new
        // port.
        ASSERT_TRUE(b_->connectToHost("127.0.0.1", secondPort));
        EXPECT_EQ(b_->writeDatagram("two", 3), 3);
    });
    ASSERT_TRUE(waitFor([&] { return secondSink.size() == 1; }));
    EXPECT_EQ(secondSink.at(0).data, "two");
    on([&] {
        EXPECT_EQ(b_->datagramsSent(), 2u);
        EXPECT_EQ(a_->datagramsReceived(), 1u);
        // Each of a_ and b_ has received exactly one datagram, which confirms the stranger's
        // datagram was never taken in.
        EXPECT_EQ(b_->datagramsReceived(), 1u);
    });
}

// A maximum raised after the socket was made (the receive buffer grows to it) takes datagrams of
// that size whole, and one byte more is cut.
TEST_F(TqUdpSocketTest, RaisedMaximumTakesLargeDatagramsWhole) {
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        a_->setReceiveBufferSize(1 << 20);
        // Setting 9000 and then 60000 checks that a later, larger maximum replaces the earlier
        // one.
        a_->setMaxDatagramSize(9000);
        a_->setMaxDatagramSize(60000);
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        port = a_->localPort();
    });
    on([&] { sink.attach(a_); });
    const int sender = raw(AF_INET);
    std::string large(60000, 'x');
    // Marker letters every 997 bytes make a shifted or damaged copy differ from large, not only a
    // short one.
    for (std::size_t i = 0; i < large.size(); i += 997)
        large[i] = char('a' + i % 26);
    ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, large));
    // One byte over the 60000 maximum is cut back to exactly large.
    ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, large + "!"));
    ASSERT_TRUE(rawSendTo(sender, "127.0.0.1", port, "small"));
    ASSERT_TRUE(waitFor([&] { return sink.size() == 3; }));
    EXPECT_EQ(sink.at(0).data, large);
    EXPECT_EQ(sink.at(1).data, large);
    EXPECT_EQ(sink.at(2).data, "small");
}

TEST(TqUdpSocketNetns, MulticastReachesJoinedSockets) {
    // An empty reason means network namespaces can be used here; otherwise the test is skipped
    // with that reason.
    const std::string reason = tqtest::netnsUnavailableReason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string error;
    const bool ran = tqtest::runInNetns(
        [] {
            // Routes the multicast range through the loopback device inside the private namespace,
            // so the group traffic stays on lo.
            ASSERT_TRUE(tqtest::runIp({"route", "add", "224.0.0.0/4", "dev", "lo"}));
            tq::atomic::Thread loop("mcastLoop");
            ASSERT_TRUE(loop.start());
            Sink member;
            Sink other;
            TqUdpSocket* a = nullptr;
            TqUdpSocket* b = nullptr;
            TqUdpSocket* c = nullptr;
            // A fixed port, chosen by the test, which both a and b bind together using flags 5.
            const std::uint16_t port = 45871;
            ASSERT_TRUE(tqtest::runOn(loop, [&] {
                a = new TqUdpSocket();
                b = new TqUdpSocket();
                c = new TqUdpSocket();
                ASSERT_TRUE(a->bind("0.0.0.0", port, 5));
                ASSERT_TRUE(b->bind("0.0.0.0", port, 5));
                // a joins with an empty interface text and b names 127.0.0.1. Joining an IPv6
                // group on this IPv4 socket is expected to fail.
                EXPECT_TRUE(a->updateMulticastMembership_("239.1.2.3", "", true));
                EXPECT_TRUE(b->updateMulticastMembership_("239.1.2.3", "127.0.0.1", true));
                EXPECT_FALSE(a->updateMulticastMembership_("ff02::1234", "", true));
                member.attach(a);
                other.attach(b);
                // c is never bound; its first send to the group is expected to reach both members.
                EXPECT_EQ(c->writeDatagram("hello", 5, "239.1.2.3", port), 5);
            }));
            EXPECT_TRUE(waitFor([&] { return member.size() == 1 && other.size() == 1; }));
            // Once both have left, the group is silent: a unicast datagram sent after it arrives
            // first (loopback keeps the order).
            ASSERT_TRUE(tqtest::runOn(loop, [&] {
                EXPECT_TRUE(a->updateMulticastMembership_("239.1.2.3", "", false));
                EXPECT_TRUE(b->updateMulticastMembership_("239.1.2.3", "127.0.0.1", false));
                EXPECT_EQ(c->writeDatagram("gone", 4, "239.1.2.3", port), 4);
                EXPECT_EQ(c->writeDatagram("sync", 4, "127.0.0.1", port), 4);
            }));
            // 2 copies of "hello" plus one "sync" make 3; the unicast "sync" lands on only one of
            // the two sockets sharing the port.
            EXPECT_TRUE(waitFor([&] { return member.size() + other.size() == 3; }));
            // Draining the loop after the wait lets any late "gone" delivery arrive before the
            // total of 3 is checked again.
            ASSERT_TRUE(tqtest::drain(loop));
            EXPECT_EQ(member.size() + other.size(), 3u);
            EXPECT_EQ(member.at(0).data, "hello");
            EXPECT_EQ(other.at(0).data, "hello");
            // Whichever socket took "sync" holds it as its second item.
            EXPECT_EQ(member.size() == 2 ? member.at(1).data : other.at(1).data, "sync");
            ASSERT_TRUE(tqtest::runOn(loop, [&] {
                delete a;
                delete b;
                delete c;
            }));
        },
        &error);
    ASSERT_TRUE(ran) << error;
}

} // namespace

// The thread a socket lives on is destroyed by another thread while readiness for the socket is
// being handed to it: the hand-off must never touch the destroyed thread object (the sanitizer
// builds catch a use after free), and the socket stays usable and deletable afterwards.
TEST(TqUdpSocketOwnerGone, ReadinessInFlightWhileOwnerThreadIsDeleted) {
    // Each round builds its own owner thread and socket and tears them down again.
    for (int round = 0; round < tqtest::raceRounds(12, 3); ++round) {
        auto* owner = new TqThread(TqString("udpOwnerGone"));
        ASSERT_TRUE(owner->start());
        std::atomic<TqUdpSocket*> socket{nullptr};
        std::atomic<std::uint16_t> port{0};
        std::atomic<int> signals{0};
        // The socket is created, connected and bound inside a task posted to the owner thread, so
        // the owner thread is the one that watches it.
        ASSERT_TRUE(owner->postTaskOnLane(
            [&] {
                auto* created = new TqUdpSocket;
                TqObject::connect(created, &TqIODevice::readyRead, [created, &signals] {
                    ++signals;
                    while (created->hasPendingDatagrams())
                        created->readDatagram();
                });
                // socket is published only after a successful bind, and a failed socket is deleted
                // on the spot, so the waitFor below times out in that case.
                if (created->bind(TqString("127.0.0.1"), 0)) {
                    port.store(created->localPort());
                    socket.store(created);
                }
                else
                    delete created;
            },
            TqFiberLane::Lane2));
        ASSERT_TRUE(waitFor([&] { return socket.load() != nullptr; }));

        const int fd = rawUdp(AF_INET);
        ASSERT_GE(fd, 0);
        std::atomic<bool> stop{false};
        // The sender keeps sending until stop is set, so readiness is still arriving while the
        // owner is deleted.
        std::thread sender([&] {
            while (!stop.load())
                rawSendTo(fd, "127.0.0.1", port.load(), "x");
        });
        // Deliveries are in flight to the owner when it goes.
        EXPECT_TRUE(waitFor([&] { return signals.load() > 0; }));
        // Deleted while datagrams are still arriving; the socket itself survives it and is deleted
        // afterwards on the test thread.
        delete owner;
        stop.store(true);
        sender.join();
        ::close(fd);
        delete socket.load();
    }
}

// A socket left behind by its deleted owner thread is deleted on another loop thread. Its watch
// went with the owner's loop; releasing it must not touch the watches of the deleting thread's
// loop, whose own socket keeps receiving.
TEST(TqUdpSocketOwnerGone, DeletingAnOrphanOnAnotherLoopLeavesThatLoopsWatches) {
    tq::atomic::Thread host("udpOrphanHost");
    ASSERT_TRUE(host.start());
    std::atomic<int> hostReads{0};
    TqUdpSocket* kept = nullptr;
    std::uint16_t keptPort = 0;
    ASSERT_TRUE(tqtest::runOn(host, [&] {
        kept = new TqUdpSocket;
        // kept is deleted only at the end of the test, on host, so the captured pointer stays
        // valid for every call of this slot.
        TqObject::connect(kept, &TqIODevice::readyRead, [&hostReads, kept] {
            while (kept->hasPendingDatagrams()) {
                kept->readDatagram();
                ++hostReads;
            }
        });
        ASSERT_TRUE(kept->bind(TqString("127.0.0.1"), 0));
        keptPort = kept->localPort();
    }));
    ASSERT_NE(keptPort, 0);

    auto* owner = new TqThread(TqString("udpOrphanOwner"));
    ASSERT_TRUE(owner->start());
    TqUdpSocket* orphan = nullptr;
    // The orphan is bound on the owner's own loop thread, which the following delete removes.
    ASSERT_TRUE(tqtest::runOn(*owner->thread(), [&] {
        orphan = new TqUdpSocket;
        ASSERT_TRUE(orphan->bind(TqString("127.0.0.1"), 0));
    }));
    ASSERT_NE(orphan, nullptr);
    delete owner;
    // The orphan is deleted on host, the thread whose loop also watches kept.
    ASSERT_TRUE(tqtest::runOn(host, [&] { delete orphan; }));

    const int fd = rawUdp(AF_INET);
    ASSERT_GE(fd, 0);
    // Each poll sends another datagram, so one lost before the watch is ready does not stall the
    // wait; it gives up after 5 seconds.
    EXPECT_TRUE(waitFor(
        [&] {
            rawSendTo(fd, "127.0.0.1", keptPort, "k");
            return hostReads.load() > 0;
        },
        std::chrono::seconds(5)));
    ::close(fd);
    ASSERT_TRUE(tqtest::runOn(host, [&] { delete kept; }));
}


// A socket created on a loop thread is watched by that loop itself. Datagrams from two senders in
// turn each name their own sender (the receive path keeps the last sender's text), and deleting the
// socket on its loop while datagrams keep coming ends its watch there.
TEST(TqUdpSocketOwnLoop, WatchedByItsLoopSendersStayApartAndDeletionEndsTheWatch) {
    tq::atomic::Thread loop(TqString("udpOwnLoop"));
    ASSERT_TRUE(loop.start());
    TqUdpSocket* socket = nullptr;
    Sink sink;
    std::uint16_t port = 0;
    bool loopWatched = false;
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        socket = new TqUdpSocket;
        // Attached before bind, so the slot is in place before any readiness can be reported.
        sink.attach(socket);
        ASSERT_TRUE(socket->bind(TqString("127.0.0.1"), 0));
        port = socket->localPort();
        // Checked on the loop thread itself, so it reports whether that loop's own dispatcher now
        // holds a watch.
        loopWatched = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches();
    }));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(loopWatched);

    const int first = rawUdp(AF_INET);
    const int second = rawUdp(AF_INET);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const int rounds = 20;
    // The two senders alternate, so consecutive datagrams come from different ports.
    for (int i = 0; i < rounds; ++i) {
        ASSERT_TRUE(rawSendTo(first, "127.0.0.1", port, "1"));
        ASSERT_TRUE(rawSendTo(second, "127.0.0.1", port, "2"));
    }
    const std::uint16_t firstPort = boundPort(first);
    const std::uint16_t secondPort = boundPort(second);
    ASSERT_NE(firstPort, secondPort);
    ASSERT_TRUE(waitFor([&] { return sink.size() == std::size_t(2 * rounds); }));
    for (std::size_t i = 0; i < sink.size(); ++i) {
        const Received item = sink.at(i);
        EXPECT_EQ(item.sender, "127.0.0.1");
        // Each datagram's text says which sender sent it, so its reported port must be that
        // sender's.
        EXPECT_EQ(item.port, item.data == "1" ? firstPort : secondPort) << "datagram " << i;
    }

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop.load())
            rawSendTo(first, "127.0.0.1", port, "x");
    });
    const std::size_t before = sink.size();
    // Waiting for new items proves the flood is being received before the socket is deleted.
    EXPECT_TRUE(waitFor([&] { return sink.size() > before; }));
    ASSERT_TRUE(tqtest::runOn(loop, [&] {
        delete socket;
        // Read right after the delete, inside the same loop task, while the flood is still
        // running; the watch is expected gone.
        loopWatched = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches();
    }));
    stop.store(true);
    flood.join();
    EXPECT_FALSE(loopWatched);
    // Lets any task still queued on the loop run before the sender descriptors are closed.
    ASSERT_TRUE(tqtest::drain(loop));
    ::close(first);
    ::close(second);
}

// ---- Batched sends

namespace {

// Datagram `i` of a test batch: its number, then bytes that differ per datagram (zero bytes
// included), so order and content are both seen.
std::string batchPayload(std::size_t i) {
    // For i = 0 this gives "#0:" then the 20 bytes 0..19. Length is 3 + digits + 20 + i % 37, so
    // sizes differ across the batch.
    std::string data = "#" + std::to_string(i) + ":";
    for (std::size_t k = 0; k < 20 + i % 37; ++k)
        data.push_back(char((i * 7 + k) & 0xff));
    return data;
}

// Each entry points into payloads, so payloads must outlive the list. Destinations cycle through
// to; an empty to gives a null destination, which the tests use for the default remote.
std::vector<TqUdpSocket::OutgoingDatagram> outgoing(const std::vector<std::string>& payloads,
                                                    const std::vector<const TqUdpSocket::ResolvedAddress*>& to) {
    std::vector<TqUdpSocket::OutgoingDatagram> list(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        list[i] = {payloads[i].data(), payloads[i].size(), to.empty() ? nullptr : to[i % to.size()]};
    return list;
}

} // namespace

// A batch larger than one system call takes arrives whole and in order on a connected socket and on
// one that only recorded its remote; explicit destinations in one batch each get theirs.
TEST_F(TqUdpSocketTest, BatchesArriveWholeInOrderAtTheirDestinations) {
    Sink first, second;
    std::uint16_t firstPort = 0, secondPort = 0;
    TqUdpSocket* other = nullptr;
    on([&] {
        a_ = new TqUdpSocket();
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        // The queue limit is raised to 1024 on both receivers before the batches are sent.
        a_->setMaxPendingDatagrams(1024);
        firstPort = a_->localPort();
        first.attach(a_);
        other = new TqUdpSocket(a_);
        ASSERT_TRUE(other->bind("127.0.0.1", 0));
        other->setMaxPendingDatagrams(1024);
        secondPort = other->localPort();
        second.attach(other);
    });
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < 150; ++i)
        payloads.push_back(batchPayload(i));
    // Sum of all payload sizes, checked against bytesSent() after each batch.
    std::uint64_t bytes = 0;
    for (const auto& p : payloads)
        bytes += p.size();

    // First pass uses a connected descriptor via restrictToRemote(); second only records the
    // remote with connectToHost.
    for (const bool restricted : {true, false}) {
        SCOPED_TRACE(restricted ? "connected" : "default remote");
        const std::size_t before = first.size();
        on([&] {
            // Deleting null on the first pass does nothing. Each pass starts from a fresh socket,
            // so the send counters cover only that pass.
            delete b_;
            b_ = new TqUdpSocket();
            ASSERT_TRUE(b_->connectToHost("127.0.0.1", firstPort));
            if (restricted) {
                ASSERT_TRUE(b_->restrictToRemote());
            }
            const auto list = outgoing(payloads, {});
            const TqUdpSocket::BatchResult result = b_->writeDatagrams(list.data(), list.size());
            EXPECT_EQ(result.taken, payloads.size());
            EXPECT_EQ(result.error, 0);
            EXPECT_EQ(b_->datagramsSent(), payloads.size());
            EXPECT_EQ(b_->bytesSent(), bytes);
            ASSERT_TRUE(b_->trafficEntry());
            EXPECT_EQ(b_->trafficEntry()->datagramsSent.load(), payloads.size());
        });
        ASSERT_TRUE(waitFor([&] { return first.size() == before + payloads.size(); }));
        for (std::size_t i = 0; i < payloads.size(); ++i)
            ASSERT_EQ(first.at(before + i).data, payloads[i]) << i;
    }

    // Alternating destinations, on an unbound socket that the first send binds.
    std::uint16_t senderPort = 0;
    on([&] {
        delete b_;
        b_ = new TqUdpSocket();
        TqUdpSocket::ResolvedAddress one, two;
        // resolveAddress_ is called on a_ only to fill the two address records; the batch itself
        // goes out through b_.
        ASSERT_TRUE(a_->resolveAddress_("127.0.0.1", firstPort, false, AF_INET, one));
        ASSERT_TRUE(a_->resolveAddress_("127.0.0.1", secondPort, false, AF_INET, two));
        // A descriptor is created for AF_INET without binding it, and the first send gives it a
        // port.
        ASSERT_TRUE(b_->ensureSocketForFamily_(AF_INET, false));
        const auto list = outgoing(payloads, {&one, &two});
        const TqUdpSocket::BatchResult result = b_->writeDatagrams(list.data(), list.size());
        EXPECT_EQ(result.taken, payloads.size());
        senderPort = b_->localPort();
    });
    EXPECT_NE(senderPort, 0);
    // first has already received 150 datagrams in each of the two passes, so new ones start at
    // index 300.
    const std::size_t before = 2 * payloads.size();
    // Even indices go to one and odd indices to two, so 150 datagrams split into 75 for each
    // receiver.
    ASSERT_TRUE(waitFor([&] { return first.size() == before + 75 && second.size() == 75; }));
    for (std::size_t i = 0; i < 75; ++i) {
        ASSERT_EQ(first.at(before + i).data, payloads[2 * i]) << i;
        ASSERT_EQ(second.at(i).data, payloads[2 * i + 1]) << i;
        ASSERT_EQ(second.at(i).port, senderPort);
    }
}

// The kernel refusing a datagram in the middle of a batch: the ones before it are taken and sent,
// the refusal's own errno is reported and recorded, and nothing after it is sent.
TEST_F(TqUdpSocketTest, ABatchStopsAtTheFirstRefusedDatagramAndReportsItsError) {
    Sink sink;
    std::uint16_t port = 0;
    on([&] {
        a_ = new TqUdpSocket();
        ASSERT_TRUE(a_->bind("127.0.0.1", 0));
        port = a_->localPort();
        sink.attach(a_);
        b_ = new TqUdpSocket();
        recordErrors(b_, log_);
        ASSERT_TRUE(b_->connectToHost("127.0.0.1", port));
        ASSERT_TRUE(b_->restrictToRemote());
    });
    // 70000 bytes exceeds the 65535-byte maximum that a UDP length field can carry, so the kernel
    // refuses it with EMSGSIZE.
    const std::string oversize(70000, 'x'); // beyond what one UDP datagram can carry
    struct Case {
        const char* name;
        std::size_t refusedAt; // of 5
        int error;
    };
    // The refused datagram sits at index 0, 3 or 2 of a batch of 5. Oversized data is expected to
    // fail with EMSGSIZE and a zero length with EINVAL.
    const Case cases[] = {{"first", 0, EMSGSIZE}, {"middle", 3, EMSGSIZE}, {"empty", 2, EINVAL}};
    std::size_t expected = 0;
    std::uint64_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> payloads;
        for (std::size_t i = 0; i < 5; ++i)
            payloads.push_back(batchPayload(i));
        auto list = outgoing(payloads, {});
        if (c.error == EMSGSIZE)
            list[c.refusedAt] = {oversize.data(), oversize.size(), nullptr};
        else
            list[c.refusedAt].length = 0;
        log_.clear();
        on([&] {
            const TqUdpSocket::BatchResult result = b_->writeDatagrams(list.data(), list.size());
            EXPECT_EQ(result.taken, c.refusedAt);
            EXPECT_EQ(result.error, c.error);
            EXPECT_EQ(b_->error(), TqUdpSocket::SendError);
            EXPECT_EQ(b_->errorNumber(), c.error);
            // sent accumulates over the cases: 0, then 0 + 3, then 3 + 2, for 5 in all.
            sent += c.refusedAt;
            EXPECT_EQ(b_->datagramsSent(), sent);
        });
        // Each refusal is expected to emit exactly one "error:4", which goes with error()
        // returning SendError.
        EXPECT_EQ(log_.count("error:4"), 1u);
        expected += c.refusedAt;
        ASSERT_TRUE(waitFor([&] { return sink.size() == expected; }));
        // Only the datagrams before the refusal reach the sink, and they arrive in batch order.
        for (std::size_t i = 0; i < c.refusedAt; ++i)
            EXPECT_EQ(sink.at(expected - c.refusedAt + i).data, payloads[i]);
    }
    // A marker proves that nothing after a refusal is still on its way.
    on([&] { EXPECT_EQ(b_->writeDatagram("end", 3), 3); });
    ASSERT_TRUE(waitFor([&] { return sink.size() == expected + 1; }));
    EXPECT_EQ(sink.at(expected).data, "end");

    // Without a default remote, or without a descriptor, nothing is taken and the cause is reported.
    on([&] {
        TqUdpSocket lone;
        ASSERT_TRUE(lone.bind("127.0.0.1", 0));
        const std::string p = "x";
        const TqUdpSocket::OutgoingDatagram one{p.data(), p.size(), nullptr};
        // lone is bound but has no remote, and a null destination needs one, so the result is
        // expected as ENOTCONN with nothing taken.
        TqUdpSocket::BatchResult result = lone.writeDatagrams(&one, 1);
        EXPECT_EQ(result.taken, 0u);
        EXPECT_EQ(result.error, ENOTCONN);
        EXPECT_EQ(lone.errorString().toStdString(), "No remote host set");
        lone.close();
        // After close there is no descriptor, so the result is expected as EBADF; an empty batch
        // takes nothing.
        result = lone.writeDatagrams(&one, 1);
        EXPECT_EQ(result.taken, 0u);
        EXPECT_EQ(result.error, EBADF);
        EXPECT_EQ(lone.writeDatagrams(nullptr, 0).taken, 0u);
    });
}

// A connected remote that refuses (ICMP port unreachable): the hard error reaches the batch that
// follows it, with nothing of that batch counted as sent.
TEST_F(TqUdpSocketTest, ABatchToAClosedPortReportsTheRefusal) {
    const int closed = raw(AF_INET);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const std::uint16_t port = boundPort(closed);
    ::close(closed); // the port is now free: datagrams to it draw ICMP port unreachable
    // The descriptor is already closed, so it is dropped from raw_ to keep TearDown from closing
    // that number again after it may have been reused.
    raw_.pop_back();
    on([&] {
        b_ = new TqUdpSocket();
        ASSERT_TRUE(b_->connectToHost("127.0.0.1", port));
        ASSERT_TRUE(b_->restrictToRemote());
        const std::string p = "probe";
        const TqUdpSocket::OutgoingDatagram list[3] = {
            {p.data(), p.size(), nullptr}, {p.data(), p.size(), nullptr}, {p.data(), p.size(), nullptr}};
        // The refusal comes back asynchronously; batches go on until one meets it (all on this
        // thread, so the socket's watch cannot close it in between).
        std::uint64_t taken = 0;
        TqUdpSocket::BatchResult result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Batches repeat until one reports an error, or for up to 10 seconds; taken sums every
        // datagram accepted along the way.
        while (result.error == 0 && std::chrono::steady_clock::now() < deadline) {
            result = b_->writeDatagrams(list, 3);
            taken += result.taken;
        }
        EXPECT_EQ(result.error, ECONNREFUSED);
        // The refused batch is expected to take fewer than all 3 datagrams, and datagramsSent()
        // must equal only the datagrams counted as taken.
        EXPECT_LT(result.taken, 3u);
        EXPECT_EQ(b_->errorNumber(), ECONNREFUSED);
        EXPECT_EQ(b_->datagramsSent(), taken);
    });
}
