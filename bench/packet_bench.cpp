// Datagrams and TUN packets through the loop against plain blocking loops on the same devices.
// UDP: 64-byte datagrams on loopback, received by a TqUdpSocket on a loop thread (its slot drains
// the queue) against a thread with blocking recv. TUN (root only, in a private network namespace the
// program enters): packets routed into the interface and read by a TqTun on a loop thread against a
// blocking read() on a second interface; and packets written with writePacket from a loop task
// against plain write() on the same descriptor. Senders work in windows below the kernel buffers, so
// no packet is lost and every figure counts delivered packets.
#include "core/net/tqtun.h"
#include "core/net/tqudpsocket.h"
#include "core/loop/tqatomicthread.h"
#include "tqbenchdatagrams.h"
#include "tqbenchrunon.h"
#include "tqbenchtun.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tqbench::Counter;
using tqbench::enterNamespace;
using tqbench::ipv4Address;
using tqbench::kPackets;
using tqbench::plainTun;
using tqbench::runOn;
using tqbench::sendWindows;

// ---- UDP ----------------------------------------------------------------------------------------

void BM_UdpReceiveThroughLoop(benchmark::State& state) {
    // The loop thread is started before any runOn, since tasks are posted to it.
    tq::atomic::Thread loop("udpBench");
    loop.start();
    TqUdpSocket* socket = nullptr;
    Counter received;
    std::uint16_t port = 0;
    // The socket is created, bound and connected inside a loop task, and port is read right after
    // runOn returns, so this relies on the task having finished by then.
    runOn(loop, [&] {
        socket = new TqUdpSocket();
        // 1 << 20 is a 1 MiB receive buffer.
        socket->setReceiveBufferSize(1 << 20);
        // Port 0 lets the kernel pick a free port; localPort reads it back.
        socket->bind("127.0.0.1", 0);
        port = socket->localPort();
        // One readyRead can stand for many datagrams, so the slot drains every pending one and
        // adds the whole count to the shared counter in a single step.
        TqObject::connect(socket, &TqIODevice::readyRead, [socket, &received] {
            int n = 0;
            while (socket->hasPendingDatagrams()) {
                socket->readDatagram();
                ++n;
            }
            received.add(n);
        });
    });
    const sockaddr_in to = ipv4Address("127.0.0.1", port);
    for (auto _ : state)
        sendWindows(to, received, received.value());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    // The socket is deleted on the loop thread, where it was made and where its slot runs.
    runOn(loop, [&] { delete socket; });
}
BENCHMARK(BM_UdpReceiveThroughLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UdpReceiveBlockingBaseline(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = ipv4Address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    Counter received;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        char buffer[2048];
        // recv blocks, so the thread only notices stop after one more datagram arrives.
        while (!stop) {
            if (::recv(fd, buffer, sizeof buffer, 0) > 0)
                received.add(1);
        }
    });
    for (auto _ : state)
        sendWindows(local, received, received.value());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    stop = true;
    // After stop is set, one datagram from a separate socket wakes the blocked recv so the loop
    // sees stop; without it join would never return.
    const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(waker, "x", 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local);
    reader.join();
    ::close(waker);
    ::close(fd);
}
BENCHMARK(BM_UdpReceiveBlockingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- TUN ----------------------------------------------------------------------------------------

// A UDP packet from 10.91.0.2 to `destination`, which the kernel drops after routing (not local).
std::string droppedPacket() {
    // 28 bytes are a 20-byte IPv4 header plus an 8-byte UDP header, followed by 64 payload bytes:
    // 92 in all.
    std::string p(28 + 64, '\0');
    auto* b = reinterpret_cast<unsigned char*>(p.data());
    // 0x45 is version 4 with a header of five 32-bit words.
    b[0] = 0x45;
    // 92 fits in the low byte of the total length; the high byte stays zero.
    b[3] = std::uint8_t(p.size());
    b[8] = 64;
    b[9] = 17;
    const unsigned char src[4] = {10, 91, 0, 2};
    const unsigned char dst[4] = {10, 92, 0, 9};
    std::memcpy(b + 12, src, 4);
    std::memcpy(b + 16, dst, 4);
    // The header checksum is the ones'-complement sum of ten 16-bit words, taken while bytes 10
    // and 11 are still zero. Carries are folded back in, and the inverted sum is stored
    // big-endian. The UDP checksum stays zero.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += std::uint32_t(b[i] << 8 | b[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    b[10] = std::uint8_t(~sum >> 8);
    b[11] = std::uint8_t(~sum);
    return p;
}

void BM_TunReadThroughLoop(benchmark::State& state) {
    std::string why;
    // On failure enterNamespace fills why, and the run is skipped with that text.
    if (!enterNamespace(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    tq::atomic::Thread loop("tunBench");
    loop.start();
    TqTun* tun = nullptr;
    Counter received;
    bool opened = false;
    runOn(loop, [&] {
        tun = new TqTun();
        opened = tun->open("tqbenchloop", "10.93.0.1", 24);
        TqObject::connect(tun, &TqTun::packetReceived, [tun, &received] {
            int n = 0;
            while (tun->hasPendingPackets()) {
                tun->readPacket();
                ++n;
            }
            received.add(n);
        });
    });
    // opened is read only after the task has run. On failure the TqTun is still deleted on the
    // loop.
    if (!opened) {
        state.SkipWithError("TUN open failed");
        runOn(loop, [&] { delete tun; });
        return;
    }
    const sockaddr_in to = ipv4Address("10.93.0.2", 9999);
    for (auto _ : state)
        sendWindows(to, received, received.value());
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    runOn(loop, [&] { delete tun; });
}
BENCHMARK(BM_TunReadThroughLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunReadBlockingBaseline(benchmark::State& state) {
    // The baseline gets its own interface name and subnet, so it never shares a device with the
    // loop benchmark.
    tqbench::blockingTunReadBaseline(state, "tqbenchplain", "10.94.0.1", "10.94.0.2");
}
BENCHMARK(BM_TunReadBlockingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunWriteThroughLoop(benchmark::State& state) {
    std::string why;
    if (!enterNamespace(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    tq::atomic::Thread loop("tunWriteBench");
    loop.start();
    TqTun* tun = nullptr;
    bool opened = false;
    runOn(loop, [&] {
        tun = new TqTun();
        opened = tun->open("tqbenchwloop", "10.91.0.1", 24);
    });
    if (!opened) {
        state.SkipWithError("TUN open failed");
        runOn(loop, [&] { delete tun; });
        return;
    }
    // The packet is built once, outside the timed loop.
    const TqByteArray packet(droppedPacket());
    for (auto _ : state) {
        // Each iteration posts a single task that writes all kPackets, so the cost of handing that
        // task to the loop is timed too.
        runOn(loop, [&] {
            for (int i = 0; i < kPackets; ++i)
                tun->writePacket(packet);
        });
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    runOn(loop, [&] { delete tun; });
}
BENCHMARK(BM_TunWriteThroughLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunWriteBlockingBaseline(benchmark::State& state) {
    std::string why;
    if (!enterNamespace(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // A negative value means the device could not be opened.
    const int fd = plainTun("tqbenchwplain", "10.91.1.1");
    if (fd < 0) {
        state.SkipWithError("TUN open failed");
        return;
    }
    const std::string packet = droppedPacket();
    for (auto _ : state) {
        // The return of write is not checked.
        for (int i = 0; i < kPackets; ++i)
            ::write(fd, packet.data(), packet.size());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kPackets);
    ::close(fd);
}
BENCHMARK(BM_TunWriteBlockingBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
