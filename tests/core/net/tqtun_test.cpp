#include "core/net/tqtun.h"

#include "core/loop/tqcoreapplication.h"

#include "support/tqipv4packets.h"
#include "support/tqlogcapture.h"
#include "support/tqnetloop.h"
#include "support/tqnetns.h"
#include "support/tqwaitfor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using tqtest::waitFor;

namespace {

using tqtest::icmpEcho;
using tqtest::InterfaceCounts;
using tqtest::ipv4;
using tqtest::Ipv4View;
using tqtest::tcpSegment;

// A UDP datagram from this namespace towards `host`; it leaves through the interface routing it.
void sendUdp(const char* host, std::uint16_t port, const std::string& data) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &to.sin_addr);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

bool interfaceExists(const std::string& name) {
    return tqtest::runIp({"link", "show", "dev", name});
}

// No IPv6 in the test's namespace: only the test's own packets reach the device.
void quietIpv6() {
    for (const char* scope : {"all", "default"})
        std::ofstream("/proc/sys/net/ipv6/conf/" + std::string(scope) + "/disable_ipv6") << "1\n";
}

// Collects the packets the device announces, on the thread that delivers them.
struct PacketSink {
    std::mutex mutex;
    std::vector<std::string> packets;
    std::atomic<int> signals{0};
    std::atomic<int> udpBatches{0}; // emissions that brought UDP packets (the kernel sends others)
    std::atomic<tq::atomic::Thread*> deliveredOn{nullptr};

    void attach(TqTun* tun) {
        TqObject::connect(tun, &TqTun::packetReceived, [this, tun] {
            ++signals;
            deliveredOn = tq::atomic::Thread::currentThread();
            bool udp = false;
            while (tun->hasPendingPackets()) {
                const TqByteArray packet = tun->readPacket();
                Ipv4View view(packet.toStdString());
                udp = udp || (view.valid && view.protocol == 17);
                std::lock_guard<std::mutex> lock(mutex);
                packets.push_back(packet.toStdString());
            }
            if (udp)
                ++udpBatches;
        });
    }
    // The first IPv4 packet of `protocol` from the index on, waiting for it.
    bool waitForIpv4(int protocol, std::string& out, std::size_t from = 0) {
        return waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            for (std::size_t i = from; i < packets.size(); ++i) {
                Ipv4View view(packets[i]);
                if (view.valid && view.protocol == protocol) {
                    out = packets[i];
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> udpPayloads() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        for (const std::string& packet : packets) {
            Ipv4View view(packet);
            if (view.valid && view.protocol == 17 && view.payload.size() >= 8)
                result.push_back(view.payload.substr(8));
        }
        return result;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
};

// Runs `body` in a private namespace, skipping when that cannot be had here.
#define TQ_IN_NETNS(...)                                                                                               \
    do {                                                                                                               \
        const std::string reason = tqtest::netnsUnavailableReason();                                                   \
        if (!reason.empty())                                                                                           \
            GTEST_SKIP() << reason;                                                                                    \
        if (::access("/dev/net/tun", R_OK | W_OK) != 0)                                                                \
            GTEST_SKIP() << "no /dev/net/tun";                                                                         \
        std::string error;                                                                                             \
        ASSERT_TRUE(tqtest::runInNetns(__VA_ARGS__, &error)) << error;                                                 \
    } while (0)

// ---- Tests ----------------------------------------------------------------------------------------

class TqTunValidation : public tqtest::NetLoopTest {};

TEST_F(TqTunValidation, RefusesBadNamesPrefixesAndAddressesBeforeTouchingTheSystem) {
    struct Case {
        std::string name;
        std::string address;
        int prefix;
        std::string message;
    } cases[] = {
        {"tq0", "10.0.0.1", 0, "[TqTun] Invalid prefix: 0"},
        {"tq0", "10.0.0.1", 33, "[TqTun] Invalid prefix: 33"},
        {"", "10.0.0.1", 24, "[TqTun] Invalid adapter name length"},
        {std::string(65, 'a'), "10.0.0.1", 24, "[TqTun] Invalid adapter name length"},
        {"tq.0", "10.0.0.1", 24, "[TqTun] Invalid character in adapter name: ."},
        {"tq;rm", "10.0.0.1", 24, "[TqTun] Invalid character in adapter name: ;"},
        {"tq0", "256.1.1.1", 24, "[TqTun] Invalid IPv4 address: 256.1.1.1"},
        {"tq0", "1.2.3", 24, "[TqTun] Invalid IPv4 address: 1.2.3"},
        {"tq0", "1.2.3.4 ", 24, "[TqTun] Invalid IPv4 address: 1.2.3.4 "},
        {"tq0", "1.2.3.4;reboot", 24, "[TqTun] Invalid IPv4 address: 1.2.3.4;reboot"},
        {"tq0", "1.2.3.4.5", 24, "[TqTun] Invalid IPv4 address: 1.2.3.4.5"},
        {"tq0", "1..3.4", 24, "[TqTun] Invalid IPv4 address: 1..3.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TqLogCapture logs;
        std::atomic<int> errors{0};
        on([&] {
            TqTun tun;
            TqObject::connect(&tun, &TqTun::errorOccurred, [&errors](int) { ++errors; });
            EXPECT_FALSE(tun.open(TqString(c.name), TqString(c.address), c.prefix));
            EXPECT_FALSE(tun.isOpen());
        });
        EXPECT_EQ(logs.count(c.message), 1u);
        EXPECT_EQ(errors.load(), 0);
    }
    on([&] {
        TqTun tun;
        EXPECT_FALSE(tun.openFromFileDescriptor(-1, "x", "10.0.0.1", 24, false));
        EXPECT_FALSE(tun.openFromFileDescriptor(0, "x", "10.0.0.1", 0, false));
        EXPECT_FALSE(tun.openFromFileDescriptor(0, "x", "10.0.0", 24, false));
        EXPECT_FALSE(tun.isOpen());
        EXPECT_TRUE(tun.readPacket().isEmpty());
        EXPECT_FALSE(tun.writePacket(TqByteArray("x")));
        tun.setMtu(100);
        EXPECT_EQ(tun.mtu(), 576);
        tun.setMtu(20000);
        EXPECT_EQ(tun.mtu(), 9000);
    });
}

TEST(TqTunNetns, PingThroughTheInterfaceAndAnswersFromTheKernel) {
    TQ_IN_NETNS([] {
        tq::atomic::Thread loop("tunLoop");
        ASSERT_TRUE(loop.start());
        TqTun* tun = nullptr;
        PacketSink sink;
        const std::string requested = "tqtun-twenty-chars!";
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun = new TqTun();
            tun->setMtu(1400);
            sink.attach(tun);
            // The kernel keeps 15 bytes of a name; the commands must use the kernel's name.
            EXPECT_FALSE(tun->open(TqString(requested), "10.77.0.1", 24)); // '!' is refused
            ASSERT_TRUE(tun->open("tqtun-twenty-chars", "10.77.0.1", 24));
            EXPECT_FALSE(tun->open("tqtun-other", "10.77.0.9", 24)); // already open
        }));
        ASSERT_TRUE(tun && tun->isOpen());
        EXPECT_EQ(tun->interfaceName().toStdString(), "tqtun-twenty-ch");
        EXPECT_EQ(tun->adapterName().toStdString(), "tqtun-twenty-chars");
        const tqtest::ChildResult shown =
            tqtest::runCommand({"ip", "-4", "-o", "addr", "show", "dev", "tqtun-twenty-ch"});
        EXPECT_NE(shown.out.find("10.77.0.1/24"), std::string::npos) << shown.out;
        const tqtest::ChildResult link = tqtest::runCommand({"ip", "-o", "link", "show", "dev", "tqtun-twenty-ch"});
        EXPECT_NE(link.out.find("mtu 1400"), std::string::npos) << link.out;
        EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;

        // A ping from the namespace to a peer behind the interface comes out of the device.
        const int icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(icmp, 0);
        const std::string request = icmpEcho(0, ipv4("10.77.0.2"), 8, 0x4242, "ping").substr(20);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.77.0.2", &peer.sin_addr);
        ASSERT_EQ(::sendto(icmp, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
                  ssize_t(request.size()));
        std::string packet;
        ASSERT_TRUE(sink.waitForIpv4(1, packet));
        Ipv4View seen(packet);
        EXPECT_EQ(seen.source, ipv4("10.77.0.1"));
        EXPECT_EQ(seen.destination, ipv4("10.77.0.2"));
        EXPECT_EQ(std::uint8_t(seen.payload[0]), 8);
        EXPECT_EQ(sink.deliveredOn.load(), &loop);

        // The peer's reply written into the device reaches the pinging socket.
        const std::string reply = icmpEcho(ipv4("10.77.0.2"), ipv4("10.77.0.1"), 0, 0x4242, "ping");
        EXPECT_TRUE(tun->writePacket(TqByteArray(reply)));
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            pollfd p{icmp, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::recv(icmp, buffer, sizeof buffer, 0);
            Ipv4View got(std::string(buffer, n > 0 ? std::size_t(n) : 0));
            answered = got.valid && got.source == ipv4("10.77.0.2") && std::uint8_t(got.payload[0]) == 0 &&
                       got.payload.substr(8) == "ping";
        }
        EXPECT_TRUE(answered);
        ::close(icmp);

        // An echo request written into the device is answered by the kernel, back through it.
        const std::size_t before = sink.size();
        EXPECT_TRUE(tun->writePacket(TqByteArray(icmpEcho(ipv4("10.77.0.2"), ipv4("10.77.0.1"), 8, 0x77, "knock"))));
        ASSERT_TRUE(sink.waitForIpv4(1, packet, before));
        Ipv4View answer(packet);
        EXPECT_EQ(answer.destination, ipv4("10.77.0.2"));
        EXPECT_EQ(std::uint8_t(answer.payload[0]), 0);
        EXPECT_EQ(answer.payload.substr(8), "knock");

        // Deleting the interface under the device hangs it up: it closes without an error.
        std::atomic<int> errors{0};
        ASSERT_TRUE(
            tqtest::runOn(loop, [&] { TqObject::connect(tun, &TqTun::errorOccurred, [&errors](int) { ++errors; }); }));
        ASSERT_TRUE(tqtest::runIp({"link", "del", "dev", "tqtun-twenty-ch"}));
        EXPECT_TRUE(waitFor([&] { return !tun->isOpen(); }));
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun->close();
            delete tun;
        }));
        EXPECT_EQ(errors.load(), 0);
    });
}

TEST(TqTunNetns, QueueKeepsTheNewestPacketsAndAnnouncesABatchOnce) {
    TQ_IN_NETNS([] {
        // Only the test's packets may reach the small queues.
        quietIpv6();
        tq::atomic::Thread loop("tunQueue");
        ASSERT_TRUE(loop.start());
        TqTun* tun = nullptr;
        PacketSink sink;
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun = new TqTun();
            sink.attach(tun);
            ASSERT_TRUE(tun->open("tqtunq", "10.78.0.1", 24));
        }));
        struct Case {
            std::uint64_t limit;
            std::vector<std::string> kept;
        } cases[] = {
            {3, {"p3", "p4", "p5"}},
            {1, {"p5"}},
            {0, {"p5"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.limit);
            ASSERT_TRUE(tqtest::runOn(loop, [&] {
                tun->setMaxPacketQueue(c.limit);
                std::lock_guard<std::mutex> lock(sink.mutex);
                sink.packets.clear();
                sink.udpBatches = 0;
            }));
            {
                tqtest::LoopGate gate(loop);
                // Each send hands its datagram to the device within the system call (a single sender
                // runs the interface's queue itself), so all five wait in the device before the
                // loop reads.
                for (int i = 1; i <= 5; ++i)
                    sendUdp("10.78.0.2", 9999, "p" + std::to_string(i));
            }
            ASSERT_TRUE(waitFor([&] { return sink.udpPayloads().size() >= c.kept.size(); }));
            ASSERT_TRUE(tqtest::drain(loop));
            EXPECT_EQ(sink.udpPayloads(), c.kept);
            EXPECT_EQ(sink.udpBatches.load(), 1);
        }
        ASSERT_TRUE(tqtest::runOn(loop, [&] { delete tun; }));
        EXPECT_FALSE(interfaceExists("tqtunq"));
    });
}

// A device opened on a worker (as the agent does, the `ip` commands block) is watched by its owner's
// own loop. Closed on the worker, it lets the interface go at once, so it can be made again under the
// same name right away, also before the owner has made the first watch.
TEST(TqTunNetns, OpenedOnAWorkerIsWatchedByTheOwnersLoopAndReopensAtOnce) {
    TQ_IN_NETNS([] {
        tq::atomic::Thread owner("tunOwner");
        tq::atomic::Thread worker("tunWorker");
        ASSERT_TRUE(owner.start());
        ASSERT_TRUE(worker.start());
        TqTun* tun = nullptr;
        PacketSink sink;
        const auto ownerLoopWatches = [&owner] {
            bool watched = false;
            EXPECT_TRUE(tqtest::runOn(
                owner, [&] { watched = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches(); }));
            return watched;
        };
        ASSERT_TRUE(tqtest::runOn(owner, [&] {
            tun = new TqTun();
            sink.attach(tun);
        }));
        ASSERT_TRUE(tqtest::runOn(worker, [&] { ASSERT_TRUE(tun->open("tqtunw", "10.79.0.1", 24)); }));
        EXPECT_TRUE(waitFor(ownerLoopWatches));
        sendUdp("10.79.0.2", 9999, "hello");
        ASSERT_TRUE(waitFor([&] { return sink.udpPayloads().size() == 1; }));
        EXPECT_EQ(sink.deliveredOn.load(), &owner);

        // Closed and opened again on the worker, with the owner held: the watch of the first
        // descriptor is still the owner's to end and the second one's is not made yet.
        {
            tqtest::LoopGate gate(owner);
            ASSERT_TRUE(tqtest::runOn(worker, [&] {
                tun->close();
                EXPECT_FALSE(interfaceExists("tqtunw"));
                ASSERT_TRUE(tun->open("tqtunw", "10.79.0.1", 24));
                tun->close();
                ASSERT_TRUE(tun->open("tqtunw", "10.79.0.1", 24));
            }));
            sendUdp("10.79.0.2", 9999, "again");
        }
        ASSERT_TRUE(waitFor([&] { return sink.udpPayloads().size() == 2; }));
        EXPECT_EQ(sink.udpPayloads().back(), "again");
        EXPECT_TRUE(ownerLoopWatches());

        // Closed on the owner thread: the watch ends there, then the descriptor is closed and the
        // interface goes away.
        ASSERT_TRUE(tqtest::runOn(owner, [&] { tun->close(); }));
        EXPECT_FALSE(tun->isOpen());
        EXPECT_TRUE(waitFor([&] { return !interfaceExists("tqtunw"); }));
        EXPECT_FALSE(ownerLoopWatches());
        // The device opens again, and its destructor on the owner thread releases it as well.
        ASSERT_TRUE(tqtest::runOn(worker, [&] { ASSERT_TRUE(tun->open("tqtunw", "10.79.0.1", 24)); }));
        ASSERT_TRUE(tqtest::runOn(owner, [&] { delete tun; }));
        EXPECT_TRUE(waitFor([&] { return !interfaceExists("tqtunw"); }));
        EXPECT_FALSE(ownerLoopWatches());
    });
}

TEST(TqTunNetns, FailuresOfTheSystemLeaveTheDeviceClosed) {
    TQ_IN_NETNS([] {
        tq::atomic::Thread loop("tunFail");
        ASSERT_TRUE(loop.start());
        // A persistent interface that already carries the address: "ip addr add" fails.
        ASSERT_TRUE(tqtest::runIp({"tuntap", "add", "dev", "tqtunp", "mode", "tun"}));
        ASSERT_TRUE(tqtest::runIp({"addr", "add", "10.81.0.1/24", "dev", "tqtunp"}));
        // An interface attached to another descriptor: TUNSETIFF fails.
        const int held = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "tqtunheld", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(held, TUNSETIFF, &request), 0);

        TqLogCapture logs;
        tqtest::EventLog log;
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            TqTun tun;
            TqObject::connect(&tun, &TqTun::errorOccurred, [&log](int code) { log.add(std::to_string(code)); });
            EXPECT_FALSE(tun.open("tqtunp", "10.81.0.1", 24));
            EXPECT_FALSE(tun.isOpen());
            EXPECT_FALSE(tun.open("tqtunheld", "10.82.0.1", 24));
            EXPECT_FALSE(tun.isOpen());
        }));
        EXPECT_EQ(logs.count("[TqTun] ip addr add returned 2"), 1u);
        EXPECT_EQ(logs.count("[TqTun] TUNSETIFF failed: "), 1u);
        EXPECT_EQ(log.events(), (std::vector<std::string>{std::to_string(EBUSY)}));
        ::close(held);
        tqtest::runIp({"tuntap", "del", "dev", "tqtunp", "mode", "tun"});
    });
}

TEST(TqTunNetns, AdoptsADescriptorOpenedElsewhere) {
    TQ_IN_NETNS([] {
        // The platform layer stands in for the service that opens and configures the interface.
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, "tqtunadopt", IFNAMSIZ - 1);
        ASSERT_EQ(::ioctl(fd, TUNSETIFF, &request), 0);
        ASSERT_TRUE(tqtest::runIp({"addr", "add", "10.83.0.1/24", "dev", "tqtunadopt"}));
        ASSERT_TRUE(tqtest::runIp({"link", "set", "dev", "tqtunadopt", "up"}));

        tq::atomic::Thread loop("tunAdopt");
        ASSERT_TRUE(loop.start());
        TqTun* tun = nullptr;
        PacketSink sink;
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun = new TqTun();
            sink.attach(tun);
            ASSERT_TRUE(tun->openFromFileDescriptor(fd, "", "10.83.0.1", 24, false));
            EXPECT_FALSE(tun->openFromFileDescriptor(fd, "", "10.83.0.1", 24, false));
        }));
        EXPECT_EQ(tun->interfaceName().toStdString(), "tun-fd");
        EXPECT_EQ(tun->adapterName().toStdString(), "tun-fd");
        sendUdp("10.83.0.2", 9999, "adopted");
        ASSERT_TRUE(waitFor([&] { return !sink.udpPayloads().empty(); }));
        EXPECT_EQ(sink.udpPayloads().front(), "adopted");
        // Without the virtio-net header a queued packet is written at once, bare.
        EXPECT_FALSE(tun->hasOffload());
        const std::size_t before = sink.size();
        EXPECT_TRUE(tun->queueWrite(TqByteArray(icmpEcho(ipv4("10.83.0.2"), ipv4("10.83.0.1"), 8, 0x78, "bare"))));
        EXPECT_FALSE(tun->hasQueuedWrites());
        std::string answer;
        ASSERT_TRUE(sink.waitForIpv4(1, answer, before));
        EXPECT_EQ(Ipv4View(answer).payload.substr(8), "bare");
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun->close();
            delete tun;
        }));
        // The descriptor stays with its owner.
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        EXPECT_TRUE(interfaceExists("tqtunadopt"));
        ::close(fd);
    });
}

// ---- Segmentation offload --------------------------------------------------------------------

// The counts of an interface of the calling thread's namespace.
InterfaceCounts interfaceCounts(const std::string& name) {
    InterfaceCounts counts;
    if (!tqtest::interfaceCounts(name, counts))
        ADD_FAILURE() << "no counters for " << name;
    return counts;
}

std::string bulk(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 4093) & 0xff);
    return bytes;
}

int tcpListener(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next connection, or -1 after the deadline.
int acceptWithin(int listener, std::chrono::seconds patience = std::chrono::seconds(30)) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, int(std::chrono::milliseconds(patience).count())) <= 0)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads until `size` bytes, the end of the stream or a pause longer than the deadline.
std::string receiveUpTo(int fd, std::size_t size, std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::string data;
    std::vector<char> buffer(65536);
    while (data.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(patience).count())) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        data.append(buffer.data(), std::size_t(n));
    }
    return data;
}

// The host's TCP sends through the device, which splits its super-packets; a test in the middle
// checks every segment and reflects it back into the device with the addresses turned (the client's
// packets to 10.84.0.2 come back as from 10.84.0.3 to the server on 10.84.0.1, the server's answers
// to 10.84.0.3 as from 10.84.0.2), written in batches that merge runs again. The server's socket
// receiving every byte in order is the oracle for both directions.
TEST(TqTunNetns, TcpThroughTheDeviceIsSplitIntoValidSegmentsAndMergedBack) {
    TQ_IN_NETNS([] {
        quietIpv6();
        tq::atomic::Thread loop("tunTso");
        ASSERT_TRUE(loop.start());
        const int mtu = 1400;
        const std::uint32_t local = ipv4("10.84.0.1"), server = ipv4("10.84.0.2"), client = ipv4("10.84.0.3");
        TqTun* tun = nullptr;
        std::atomic<std::uint64_t> segments{0}, dataSegments{0}, oversized{0}, badChecksums{0}, written{0};
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun = new TqTun();
            tun->setMtu(mtu);
            TqObject::connect(tun, &TqTun::packetReceived, [&, tun] {
                while (tun->hasPendingPackets()) {
                    std::string packet = tun->readPacket().toStdString();
                    const Ipv4View view(packet);
                    if (!view.valid || view.protocol != 6)
                        continue;
                    ++segments;
                    if (packet.size() > std::size_t(mtu))
                        ++oversized;
                    if (!tqtest::ipv4ChecksumsHold(packet))
                        ++badChecksums;
                    if (view.payload.size() > std::size_t(std::uint8_t(view.payload[12]) >> 4) * 4)
                        ++dataSegments;
                    if (view.source != local || (view.destination != server && view.destination != client))
                        continue;
                    tqtest::put32(packet, 12, view.destination == server ? client : server);
                    tqtest::put32(packet, 16, local);
                    tqtest::fixIpv4TcpChecksums(packet);
                    EXPECT_TRUE(tun->queueWrite(TqByteArray(packet)));
                    ++written;
                }
                tun->flushWrites();
            });
            ASSERT_TRUE(tun->open("tqtuntso", "10.84.0.1", 24));
        }));
        ASSERT_TRUE(tun->hasOffload());
        const InterfaceCounts before = interfaceCounts("tqtuntso");

        const int listener = tcpListener("10.84.0.1", 5001);
        ASSERT_GE(listener, 0);
        const std::string sent = bulk(4 << 20);
        std::thread sender([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const timeval patience{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(5001);
            ::inet_pton(AF_INET, "10.84.0.2", &to.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                std::size_t at = 0;
                while (at < sent.size()) {
                    const ssize_t n = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    at += std::size_t(n);
                }
            }
            ::close(fd);
        });
        const int accepted = acceptWithin(listener);
        std::string received;
        if (accepted >= 0)
            received = receiveUpTo(accepted, sent.size());
        sender.join();
        EXPECT_GE(accepted, 0);
        EXPECT_EQ(received.size(), sent.size());
        EXPECT_TRUE(received == sent);
        const InterfaceCounts after = interfaceCounts("tqtuntso");
        ASSERT_TRUE(tqtest::drain(loop));

        EXPECT_EQ(oversized.load(), 0u);
        EXPECT_EQ(badChecksums.load(), 0u);
        // Fewer packets left the kernel than segments were read: it handed over super-packets. And
        // fewer went in than were written: runs were merged.
        EXPECT_LT(after.tx - before.tx, dataSegments.load());
        EXPECT_LT(after.rx - before.rx, written.load() * 3 / 4);
        EXPECT_EQ(tun->packetsRead(), segments.load());
        EXPECT_EQ(tun->packetsDropped(), 0u);
        if (accepted >= 0)
            ::close(accepted);
        ::close(listener);
        ASSERT_TRUE(tqtest::runOn(loop, [&] { delete tun; }));
    });
}

// Segments of two connections made by hand to a kernel socket, interleaved and written through the
// batch: the runs of each are merged, a segment with a bad checksum in the middle of one is dropped
// by the kernel rather than merged (its bytes never arrive), and once it is sent again intact both
// sockets receive their streams whole and in order.
TEST(TqTunNetns, MergedWritesReachAKernelSocketIntactAndInOrder) {
    TQ_IN_NETNS([] {
        quietIpv6();
        tq::atomic::Thread loop("tunMerge");
        ASSERT_TRUE(loop.start());
        TqTun* tun = nullptr;
        PacketSink sink;
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            tun = new TqTun();
            sink.attach(tun);
            ASSERT_TRUE(tun->open("tqtunmrg", "10.85.0.1", 24));
        }));
        ASSERT_TRUE(tun->hasOffload());
        const int listener = tcpListener("10.85.0.1", 5002);
        ASSERT_GE(listener, 0);

        const std::uint32_t peer = ipv4("10.85.0.2"), local = ipv4("10.85.0.1");
        struct Connection {
            std::uint16_t port = 0;
            std::uint32_t sequence = 1000;
            std::uint32_t acknowledgement = 0;
            std::string data;
            int socket = -1;
        } connections[2];
        connections[0].port = 40001;
        connections[1].port = 40002;
        const auto segment = [&](Connection& c, std::uint32_t offset, std::size_t size) {
            tqtest::TcpFields fields;
            fields.source = peer;
            fields.destination = local;
            fields.sourcePort = c.port;
            fields.destinationPort = 5002;
            fields.sequence = c.sequence + 1 + offset;
            fields.acknowledgement = c.acknowledgement;
            fields.window = 65535;
            fields.payload = c.data.substr(offset, size);
            return tcpSegment(fields);
        };
        for (Connection& c : connections) {
            tqtest::TcpFields syn;
            syn.source = peer;
            syn.destination = local;
            syn.sourcePort = c.port;
            syn.destinationPort = 5002;
            syn.sequence = c.sequence;
            syn.acknowledgement = 0;
            syn.flags = tqtest::kTcpSyn;
            syn.tcpOptions = std::string("\x02\x04\x05\xb4", 4); // MSS 1460
            const std::size_t from = sink.size();
            ASSERT_TRUE(tun->writePacket(TqByteArray(tcpSegment(syn))));
            ASSERT_TRUE(waitFor([&] {
                std::lock_guard<std::mutex> lock(sink.mutex);
                for (std::size_t i = from; i < sink.packets.size(); ++i) {
                    const std::string& p = sink.packets[i];
                    const Ipv4View view(p);
                    if (view.valid && view.protocol == 6 && tqtest::get16(view.payload, 2) == c.port &&
                        std::uint8_t(view.payload[13]) == (tqtest::kTcpSyn | tqtest::kTcpAck)) {
                        c.acknowledgement = tqtest::get32(view.payload, 4) + 1;
                        return true;
                    }
                }
                return false;
            }));
            tqtest::TcpFields ack = syn;
            ack.sequence = c.sequence + 1;
            ack.acknowledgement = c.acknowledgement;
            ack.flags = tqtest::kTcpAck;
            ack.tcpOptions.clear();
            ASSERT_TRUE(tun->writePacket(TqByteArray(tcpSegment(ack))));
            c.socket = acceptWithin(listener);
            ASSERT_GE(c.socket, 0);
        }
        connections[0].data = bulk(24 * 1000);
        connections[1].data = bulk(8 * 1000).substr(0, 7500);

        const InterfaceCounts before = interfaceCounts("tqtunmrg");
        std::string bad = segment(connections[0], 9000, 1000);
        bad.replace(40, 1000, std::string(1000, 'X')); // the checksum is the intact bytes'
        std::size_t queued = 0;
        for (int i = 0; i < 24; ++i) {
            const std::string packet = i == 9 ? bad : segment(connections[0], std::uint32_t(i * 1000), 1000);
            ASSERT_TRUE(tun->queueWrite(TqByteArray(packet)));
            ++queued;
            if (i % 3 == 2) {
                const int j = i / 3;
                ASSERT_TRUE(tun->queueWrite(
                    TqByteArray(segment(connections[1], std::uint32_t(j * 1000), j == 7 ? 500 : 1000))));
                ++queued;
            }
        }
        EXPECT_TRUE(tun->hasQueuedWrites());
        EXPECT_EQ(tun->flushWrites(), queued);
        EXPECT_FALSE(tun->hasQueuedWrites());
        const InterfaceCounts merged = interfaceCounts("tqtunmrg");
        // Flow A: segments 0-8, the bad 9, 10-23; flow B: 0-7 (its last one short).
        EXPECT_EQ(merged.rx - before.rx, 4u);
        // The bad segment sent again, intact, fills the hole.
        ASSERT_TRUE(tun->queueWrite(TqByteArray(segment(connections[0], 9000, 1000))));
        EXPECT_EQ(tun->flushWrites(), 1u);

        for (Connection& c : connections) {
            const std::string received = receiveUpTo(c.socket, c.data.size());
            EXPECT_EQ(received.size(), c.data.size());
            EXPECT_TRUE(received == c.data);
            ::close(c.socket);
        }
        ::close(listener);
        // Closed, the device takes nothing and forgets what was queued.
        ASSERT_TRUE(tqtest::runOn(loop, [&] { tun->close(); }));
        EXPECT_FALSE(tun->queueWrite(TqByteArray(segment(connections[0], 0, 10))));
        EXPECT_EQ(tun->flushWrites(), 0u);
        ASSERT_TRUE(tqtest::runOn(loop, [&] { delete tun; }));
    });
}

} // namespace
