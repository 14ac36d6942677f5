#include "core/net/tqtun.h"

#include "core/loop/tqcoreapplication.h"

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
#include <vector>

using tqtest::waitFor;

namespace {

// ---- IPv4 packets -------------------------------------------------------------------------------

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (size % 2)
        sum += std::uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(~sum);
}

std::uint32_t ipv4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// An ICMP echo (type 8 request, 0 reply) from `source` to `destination`.
std::string icmpEcho(std::uint32_t source, std::uint32_t destination, int type, std::uint16_t id,
                     const std::string& payload) {
    std::string packet(20 + 8 + payload.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(packet.data());
    p[0] = 0x45;
    p[2] = std::uint8_t(packet.size() >> 8);
    p[3] = std::uint8_t(packet.size());
    p[8] = 64;
    p[9] = 1;
    for (int i = 0; i < 4; ++i) {
        p[12 + i] = std::uint8_t(source >> (24 - 8 * i));
        p[16 + i] = std::uint8_t(destination >> (24 - 8 * i));
    }
    const std::uint16_t headerSum = checksum(p, 20);
    p[10] = std::uint8_t(headerSum >> 8);
    p[11] = std::uint8_t(headerSum);
    p[20] = std::uint8_t(type);
    p[24] = std::uint8_t(id >> 8);
    p[25] = std::uint8_t(id);
    p[27] = 1; // sequence
    std::memcpy(p + 28, payload.data(), payload.size());
    const std::uint16_t icmpSum = checksum(p + 20, packet.size() - 20);
    p[22] = std::uint8_t(icmpSum >> 8);
    p[23] = std::uint8_t(icmpSum);
    return packet;
}

struct Ipv4View {
    bool valid = false;
    int protocol = 0;
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::string payload; // after the IP header

    explicit Ipv4View(const std::string& packet) {
        if (packet.size() < 20 || (std::uint8_t(packet[0]) >> 4) != 4)
            return;
        const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
        const std::size_t header = std::size_t(p[0] & 0x0f) * 4;
        protocol = p[9];
        source = std::uint32_t(p[12]) << 24 | std::uint32_t(p[13]) << 16 | std::uint32_t(p[14]) << 8 | p[15];
        destination = std::uint32_t(p[16]) << 24 | std::uint32_t(p[17]) << 16 | std::uint32_t(p[18]) << 8 | p[19];
        payload = packet.substr(header);
        valid = true;
    }
};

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
#define TQ_IN_NETNS(...)                                                                                             \
    do {                                                                                                               \
        const std::string reason = tqtest::netnsUnavailableReason();                                                   \
        if (!reason.empty())                                                                                           \
            GTEST_SKIP() << reason;                                                                                    \
        if (::access("/dev/net/tun", R_OK | W_OK) != 0)                                                                \
            GTEST_SKIP() << "no /dev/net/tun";                                                                         \
        std::string error;                                                                                             \
        ASSERT_TRUE(tqtest::runInNetns(__VA_ARGS__, &error)) << error;                                                   \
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
        const tqtest::ChildResult shown = tqtest::runCommand({"ip", "-4", "-o", "addr", "show", "dev", "tqtun-twenty-ch"});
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
        ASSERT_TRUE(tqtest::runOn(loop, [&] {
            TqObject::connect(tun, &TqTun::errorOccurred, [&errors](int) { ++errors; });
        }));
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
        // Only the test's packets may reach the small queues: no IPv6 chatter on the interface.
        for (const char* scope : {"all", "default"})
            std::ofstream("/proc/sys/net/ipv6/conf/" + std::string(scope) + "/disable_ipv6") << "1\n";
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
            EXPECT_TRUE(tqtest::runOn(owner, [&] {
                watched = TqCoreApplication::instance(false)->ioDispatcher().hasLoopWatches();
            }));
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

} // namespace
